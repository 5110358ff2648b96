#pragma once
// The validation messages of one page as the validation pane lists them:
// three groups, errors first, then warnings, then information, each under a
// header row that names the group's icon, states its count and folds the
// group. Lines() is always the error header, the error texts, the warning
// header, the warning texts, the information header, the information texts.
// The displayed rows leave out the header of a group without messages and
// the texts of a folded group.
//
// Levels are those of a validation message: 0 information, 1 warning,
// 2 error. A group's state: 0 open, 1 folded, 2 no messages yet. Reset keeps
// the states, so a group the user folded stays folded when its messages come
// back.
//
// Ownership: the page refers to its session (for translations), which
// outlives it. REQUIRES: the session lock held.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

class TServerUser;

inline constexpr int kValidationLevelCount = 3;
inline constexpr uint8_t kGroupOpen = 0;
inline constexpr uint8_t kGroupFolded = 1;
inline constexpr uint8_t kGroupEmpty = 2;

// Icon of a level ("infoSmall", "warningSmall", "errorSmall"); "" outside 0..2.
std::string_view ValidationLevelIcon(int level);
inline constexpr std::string_view kDisclosureOpen = "disclosure_open";
inline constexpr std::string_view kDisclosureClosed = "disclosure_closed";

class TValidationPage {
 public:
  TValidationPage(std::string name, TServerUser& session);

  // No messages, every group without messages (state 2).
  void Init();
  // No messages; the group states stay.
  void Reset();
  // Reset, handing back the messages the page held (to compare after a
  // refill).
  using TMessageGroups = std::array<std::vector<std::string>, kValidationLevelCount>;
  TMessageGroups TakeMessages();
  // Appends message to its level's group. A level outside 0..2 is ignored.
  void AddMessage(int level, std::string message);

  const std::string& Name() const { return name_; }
  // The count of a level; 0 outside 0..2.
  int Count(int level) const;
  int RowCount() const { return row_count_; }
  uint8_t State(int level) const { return states_[static_cast<size_t>(level)]; }
  // The highest level with a message; 0 when there is none.
  int WorstLevel() const;
  bool HasMessages() const;
  // The header text of a level, translated, with the severity number (1 for
  // errors, 2 for warnings, 3 for information) and the count filled in.
  std::string LevelText(int level) const;
  // The text of a displayed row's cell; "" for a row outside the displayed
  // rows, for column 1 and for every cell the row leaves blank.
  std::string GetCellText(int row, int col) const;
  // A click on the disclosure icon of a header row folds or opens its group;
  // any other row changes nothing.
  void Toggle(int row);

  // The lines in their fixed layout (see the file comment).
  std::vector<std::string> Lines() const;
  // The message texts by level.
  const TMessageGroups& Messages() const { return groups_; }

 private:
  // The displayed row: its level, and -1 for the header or the index of the
  // message. False for a row outside the displayed rows.
  bool LocateRow(int row, int& level, int& message) const;

  TServerUser& session_;
  std::string name_;
  // The message texts per level; Lines() puts them under the headers.
  TMessageGroups groups_;
  int row_count_ = 0;
  std::array<uint8_t, kValidationLevelCount> states_{};
};

}  // namespace kuvo
