/*
 * Keeps one page's messages in three per-level groups and maps the pane's displayed rows onto
 * them. row_count_ is kept in step by AddMessage, Toggle and TakeMessages. LocateRow walks the
 * groups from error down to information to turn a row number into a header or a message.
 * GetCellText and Toggle both go through LocateRow, so they agree on which row is which.
 */
#include "ValidationPage.h"

#include "MessageBox.h"
#include "ServerUser.h"

namespace kuvo {

namespace {

constexpr std::array<std::string_view, kValidationLevelCount> kLevelIcons = {"infoSmall", "warningSmall",
                                                                             "errorSmall"};

struct TLevelText {
  const char* key;
  const char* text;
};
constexpr std::array<TLevelText, kValidationLevelCount> kLevelTexts = {{
    {"FrmValidBase.FormLevelMessage3", "Severity %d: %d message(s)"},
    {"FrmValidBase.FormLevelMessage2", "Severity %d: %d warning(s)"},
    {"FrmValidBase.FormLevelMessage", "Severity %d: %d error(s)"},
}};

bool ValidLevel(int level) { return level >= 0 && level < kValidationLevelCount; }

}  // namespace

std::string_view ValidationLevelIcon(int level) {
  return ValidLevel(level) ? kLevelIcons[static_cast<size_t>(level)] : std::string_view();
}

TValidationPage::TValidationPage(std::string name, TServerUser& session)
    : session_(session), name_(std::move(name)) {
  Init();
}

void TValidationPage::Init() {
  Reset();
  states_.fill(kGroupEmpty);
}

void TValidationPage::Reset() { TakeMessages(); }

TValidationPage::TMessageGroups TValidationPage::TakeMessages() {
  TMessageGroups taken;
  taken.swap(groups_);
  row_count_ = 0;
  return taken;
}

void TValidationPage::AddMessage(int level, std::string message) {
  if (!ValidLevel(level)) return;
  auto& group = groups_[static_cast<size_t>(level)];
  uint8_t& state = states_[static_cast<size_t>(level)];
  // The first message of a group adds its header row. The message itself adds a row only when the
  // group is not folded, and a group still in state 2 becomes open here.
  if (group.empty()) ++row_count_;  // the header row shows
  group.push_back(std::move(message));
  if (state == kGroupFolded) return;
  state = kGroupOpen;
  ++row_count_;
}

int TValidationPage::Count(int level) const {
  return ValidLevel(level) ? static_cast<int>(groups_[static_cast<size_t>(level)].size()) : 0;
}

int TValidationPage::WorstLevel() const {
  // Level 0 is not tested, because 0 is returned anyway when no higher level has messages.
  for (int level = kValidationLevelCount - 1; level > 0; --level)
    if (Count(level) > 0) return level;
  return 0;
}

bool TValidationPage::HasMessages() const {
  for (const auto& group : groups_)
    if (!group.empty()) return true;
  return false;
}

std::string TValidationPage::LevelText(int level) const {
  if (!ValidLevel(level)) return "";
  const TLevelText& entry = kLevelTexts[static_cast<size_t>(level)];
  // The severity number counts down from the level: level 2 (error) gives 1, and level 0
  // (information) gives 3.
  std::vector<Variant> args = {Variant(int32_t{kValidationLevelCount - level}), Variant(int32_t{Count(level)})};
  try {
    return FormatWithArgs(session_.DictionaryWord(entry.key, entry.text), args);
  } catch (...) {
    // A translation whose format does not fit the two numbers.
    return FormatWithArgs(entry.text, args);
  }
}

bool TValidationPage::LocateRow(int row, int& level, int& message) const {
  if (row < 0 || row >= row_count_) return false;
  // Example with 2 errors open and 3 warnings folded: row 0 is the error header, rows 1 and 2 are
  // the errors, and row 3 is the warning header. row_count_ is 4, so row 4 was already rejected
  // above.
  for (level = kValidationLevelCount - 1; level >= 0; --level) {
    int count = Count(level);
    if (count == 0) continue;
    if (row == 0) {
      message = -1;
      return true;
    }
    --row;
    if (states_[static_cast<size_t>(level)] == kGroupFolded) continue;
    if (row < count) {
      message = row;
      return true;
    }
    row -= count;
  }
  return false;
}

std::string TValidationPage::GetCellText(int row, int col) const {
  int level = 0, message = 0;
  if (col == 1 || !LocateRow(row, level, message)) return "";
  // Message rows carry text only in column 5; header rows fill columns 0, 2 and 3.
  if (message >= 0) return col == 5 ? groups_[static_cast<size_t>(level)][static_cast<size_t>(message)] : "";
  switch (col) {
    case 0:
      return std::string(states_[static_cast<size_t>(level)] == kGroupFolded ? kDisclosureClosed
                                                                               : kDisclosureOpen);
    case 2: return std::string(ValidationLevelIcon(level));
    case 3: return LevelText(level);
    default: return "";
  }
}

void TValidationPage::Toggle(int row) {
  int level = 0, message = 0;
  if (!LocateRow(row, level, message) || message >= 0) return;
  uint8_t& state = states_[static_cast<size_t>(level)];
  if (state == kGroupOpen) {
    state = kGroupFolded;
    // The header row stays, so only the message rows are removed or restored. A state other than
    // open or folded changes nothing.
    row_count_ -= Count(level);
  } else if (state == kGroupFolded) {
    state = kGroupOpen;
    row_count_ += Count(level);
  }
}

std::vector<std::string> TValidationPage::Lines() const {
  std::vector<std::string> lines;
  for (int level = kValidationLevelCount - 1; level >= 0; --level) {
    // Every level yields its icon line even when its group is empty, which keeps the layout fixed.
    lines.emplace_back(ValidationLevelIcon(level));
    const auto& group = groups_[static_cast<size_t>(level)];
    lines.insert(lines.end(), group.begin(), group.end());
  }
  return lines;
}

}  // namespace kuvo
