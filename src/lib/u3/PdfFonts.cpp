// Object texts by number and the font list of a PDF document.
#include <algorithm>
#include <unordered_map>

#include "Errors.h"
#include "PdfReader.h"
#include "Pdf_internal.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

bool InUse(std::string_view entry) {
  const std::string t = Trim(entry);
  return !t.empty() && t.back() != 'f';
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The entries in use, sorted by their text, cut the file into pieces from one
// offset to the next; a piece holding " obj" is the text of the object whose
// number begins it. The smallest text of the whole entry list is left out:
// an empty one (a number no table lists) unless every number from 0 up to
// the highest is listed, and then normally the free entry of object 0.
void TPDFDocument::CollectObjectTexts() {
  if (texts_collected_) return;
  texts_collected_ = true;
  std::vector<const TEntry*> inUse;
  for (const TEntry& e : xref_)
    if (InUse(e.Text())) inUse.push_back(&e);
  auto byText = [](const TEntry* a, const TEntry* b) { return CompareText(a->Text(), b->Text()) < 0; };
  std::stable_sort(inUse.begin(), inUse.end(), byText);
  const bool allListed = !xref_.empty() && xref_.front().number == 0 &&
                         xref_.back().number + 1 == static_cast<int64_t>(xref_.size());
  if (allListed && !inUse.empty()) {
    const TEntry* smallest = &xref_.front();
    for (const TEntry& e : xref_)
      if (byText(&e, smallest)) smallest = &e;
    if (InUse(smallest->Text())) inUse.erase(inUse.begin());
  }
  TPdfSource& src = file_->Source();
  for (size_t i = 0; i < inUse.size(); ++i) {
    // Checked to be numbers when the structure was read.
    const int64_t begin = StrToInt(inUse[i]->Text().substr(0, 10));
    const int64_t end = i + 1 < inUse.size() ? StrToInt(inUse[i + 1]->Text().substr(0, 10)) : src.Size();
    if (end <= begin || src.Find(" obj", begin, end) < 0) continue;
    const int64_t space = src.Find(" ", begin, end);
    const int number = TryStrToInt(src.Read(begin, (space < 0 ? end : space) - begin)).value_or(0);
    if (number >= 0) object_texts_[number] = TRange{begin, end};
  }
}

int TPDFDocument::GetFonts(TStringList& list) {
  CollectObjectTexts();
  if (object_texts_.empty()) return 0;
  ScannedObjects();  // a complete scan answers the descriptor look-ups at once
  struct TFont {
    int index;
    bool hasDescendants;
    std::string descendants;
  };
  std::vector<TFont> fonts;
  std::unordered_map<int64_t, int> indexByNumber;
  for (const auto& [number, range] : object_texts_) {
    if (number < 1) continue;
    const std::string text = file_->Source().Read(range.begin, range.end - range.begin);
    if (GetDictValue(text, "Type", "Font") != "Font") continue;
    const std::string subtype = GetDictValue(text, "Subtype", "");
    const std::string baseFont = GetDictValue(text, "BaseFont", "");
    std::string descriptor = GetDictValue(text, "FontDescriptor", "");
    descriptor.resize(descriptor.size() >= 2 ? descriptor.size() - 2 : 0);  // without " R"
    const std::string looked = descriptor.empty() ? text : GetObjectText(descriptor);
    const std::string line =
        (Contains(looked, "FontFile") ? "Embeded; " : "") + baseFont + "; " + subtype;
    TFont font{list.AddObject(line, std::make_shared<int64_t>(number)),
               Contains(text, "DescendantFonts"), ""};
    if (font.hasDescendants) font.descendants = GetDictValue(text, "DescendantFonts", "");
    indexByNumber.emplace(number, font.index);
    fonts.push_back(std::move(font));
  }
  // A composite font counts as embedded when all its descendants are.
  for (const TFont& font : fonts) {
    if (!font.hasDescendants) continue;
    bool embedded = true;
    std::string gathered;
    for (char c : font.descendants) {
      if (c == '[' || c == ']') continue;
      if (c != 'R') {
        gathered += c;
        continue;
      }
      gathered.resize(gathered.size() >= 3 ? gathered.size() - 3 : 0);
      auto it = indexByNumber.find(StrToInt(gathered));
      if (it == indexByNumber.end() || !Contains(list.Strings(it->second), "Embeded;")) embedded = false;
      gathered.clear();
    }
    if (embedded) list.SetStrings(font.index, "Embeded; " + list.Strings(font.index));
  }
  return static_cast<int>(fonts.size());
}

}  // namespace kuvo
