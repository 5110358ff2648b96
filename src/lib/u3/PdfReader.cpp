// The structure of a PDF file: startxref, the cross-reference tables and
// trailers, object texts, dictionary values, page count and fonts.
#include "PdfReader.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "Errors.h"
#include "Pdf_internal.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

// Object numbers above the PDF format's own limit are not stored; no real
// file has them, and a table that claims them is damaged.
constexpr int64_t kMaxObjectNumber = 8388607;

size_t DigitCount(int64_t n) { return std::to_string(n).size(); }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An entry counts as in use unless it is empty or (trimmed) ends with "f".
bool InUse(std::string_view entry) {
  const std::string t = Trim(entry);
  return !t.empty() && t.back() != 'f';
}

}  // namespace

TPDFDocument::TPDFDocument(const std::string& fileName)
    : file_name_(fileName), file_(std::make_unique<TPDFFile>(fileName)) {
  ReadStructure();
}

TPDFDocument::~TPDFDocument() = default;

// ---- structure ----------------------------------------------------------------

void TPDFDocument::ReadStructure() {
  if (!file_->IsPDF()) return;
  int64_t pos = 0;
  if (FindStartXref(pos)) {
    TPdfSource::TLine line;
    do {
      line = file_->Source().ReadLine(pos, 20);
      pos = line.next;
    } while (line.read && line.text.empty());
    start_xref_ = StrToInt(line.text);
    // Sections already read end a "/Prev" chain that returns to them.
    std::set<int64_t> visited;
    for (int64_t offset = start_xref_; visited.insert(offset).second;) {
      int64_t prev = 0;
      if (!ReadSection(offset, prev)) break;
      offset = prev;
    }
  }
  FinishEntries();
}

namespace {

// True when the line [start, brk) reads as "startxref": at most maxLen
// characters kept, trailing blanks removed when a break ended it.
bool IsStartXrefLine(TPdfSource& src, int64_t start, int64_t brk, size_t maxLen) {
  constexpr std::string_view kWord = "startxref";
  const int64_t kept = std::min<int64_t>(brk - start, static_cast<int64_t>(maxLen));
  if (kept < static_cast<int64_t>(kWord.size())) return false;
  std::string_view text = src.Peek(start, static_cast<size_t>(kept));
  if (static_cast<int64_t>(text.size()) < kept) return false;
  text = text.substr(0, static_cast<size_t>(kept));
  if (brk < src.Size())
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text == kWord;
}

// The start of a line read at pos (one CR, then one LF skipped).
int64_t LineStart(TPdfSource& src, int64_t pos) {
  if (src.ByteAt(pos) == '\r') ++pos;
  if (src.ByteAt(pos) == '\n') ++pos;
  return pos;
}

}  // namespace

// Looks for a line "startxref" in the lines read from 30, 60, 90 ... bytes
// before the end. The lines that follow the first one from any start point
// form chains that merge; a break position already followed without success
// is not followed again, so the whole search stays linear in the file size.
bool TPDFDocument::FindStartXref(int64_t& after) {
  TPdfSource& src = file_->Source();
  const int64_t n = src.Size();
  const size_t maxLen = DigitCount(n) + 20;
  std::vector<bool> followed;  // index n - 1 - break position
  int64_t lastStart = -1, lastBreak = -1;
  for (int64_t d = 30; d < n; d += 30) {
    const int64_t s = LineStart(src, n - d);
    // The first line's break: the one found for the previous, later start
    // point unless a break comes before it.
    const bool near = lastStart >= 0 && s <= lastStart;
    int64_t brk = src.FindBreak(s, near ? lastStart : n);
    if (brk < 0) brk = near ? lastBreak : n;
    lastStart = s;
    lastBreak = brk;
    if (IsStartXrefLine(src, s, brk, maxLen)) {
      after = brk;
      return true;
    }
    for (int64_t b = brk; b < n;) {
      const auto index = static_cast<size_t>(n - 1 - b);
      if (index < followed.size() && followed[index]) break;
      if (index >= followed.size()) followed.resize(index + 1, false);
      followed[index] = true;
      const int64_t start = LineStart(src, b);
      int64_t next = src.FindBreak(start, n);
      if (next < 0) next = n;
      if (IsStartXrefLine(src, start, next, maxLen)) {
        after = next;
        return true;
      }
      b = next;
    }
  }
  return false;
}

// Reads the section at offset; true when its trailer names an older one.
bool TPDFDocument::ReadSection(int64_t offset, int64_t& prev) {
  TPdfSource& src = file_->Source();
  TPdfSource::TLine line = src.ReadLine(offset, 4);
  if (!line.read || line.text != "xref") return false;
  int64_t pos = line.next;
  for (bool first = true;; first = false) {
    line = src.ReadLine(pos, first ? 20 : 256);
    pos = line.next;
    if (!line.read) return false;  // a table without trailer: what was read stays
    const std::string trimmed = Trim(line.text);
    if (StartsWith(trimmed, "trailer")) break;
    if (trimmed.empty()) continue;
    const size_t space = line.text.find(' ');
    const int64_t number = StrToInt(line.text.substr(0, space));
    const int64_t count = StrToInt(space == std::string::npos ? "" : line.text.substr(space + 1));
    for (int64_t i = 0; i < count; ++i) {
      const TPdfSource::TLine entry = src.ReadLine(pos, 20);
      if (!entry.read) break;
      pos = entry.next;
      StoreEntry(number + i, entry.text);
    }
  }
  bool hasPrev = false;
  ReadTrailer(pos, line.text, prev, hasPrev);
  return hasPrev;
}

void TPDFDocument::ReadTrailer(int64_t pos, const std::string& firstLine, int64_t& prev,
                               bool& hasPrev) {
  auto examine = [&](const std::string& line) {
    if (root_.empty() && Contains(line, "/Root")) root_ = GetDictValue(line, "Root", "");
    if (encrypt_.empty() && Contains(line, "/Encrypt")) encrypt_ = GetDictValue(line, "Encrypt", "");
    if (Contains(line, "/Prev")) {
      prev = TryStrToInt(Trim(GetDictValue(line, "Prev", ""))).value_or(0);
      hasPrev = true;
    }
  };
  if (Trim(firstLine).size() > 7) examine(firstLine);
  for (;;) {
    const TPdfSource::TLine line = file_->Source().ReadLine(pos, 256);
    if (!line.read || line.text == "startxref" || line.text == "xref") break;
    pos = line.next;
    examine(line.text);
  }
}

void TPDFDocument::StoreEntry(int64_t number, const std::string& text) {
  if (text.empty()) return;  // the same as no entry
  if (number < 0) throw EListError("List index out of bounds (" + std::to_string(number) + ")");
  // Every stored entry took a line of at least two bytes of the file, and a
  // real entry takes twenty; the cap keeps a damaged table from costing more
  // memory than the file's size.
  const int64_t cap = file_->Size() / 16 + 1024;
  if (number > kMaxObjectNumber || static_cast<int64_t>(xref_.size()) >= cap) return;
  TEntry entry{};
  entry.number = number;
  entry.length = static_cast<uint8_t>(std::min<size_t>(text.size(), sizeof entry.text));
  std::memcpy(entry.text, text.data(), entry.length);
  xref_.push_back(entry);
}

// Keeps the newest entry of each number and checks that every entry in use
// begins with its offset.
void TPDFDocument::FinishEntries() {
  std::stable_sort(xref_.begin(), xref_.end(),
                   [](const TEntry& a, const TEntry& b) { return a.number < b.number; });
  xref_.erase(std::unique(xref_.begin(), xref_.end(),
                          [](const TEntry& a, const TEntry& b) { return a.number == b.number; }),
              xref_.end());
  for (const TEntry& e : xref_)
    if (InUse(e.Text())) StrToInt(e.Text().substr(0, 10));
}

std::string TPDFDocument::XrefEntry(int64_t number) const {
  auto it = std::lower_bound(xref_.begin(), xref_.end(), number,
                             [](const TEntry& e, int64_t n) { return e.number < n; });
  return it != xref_.end() && it->number == number ? std::string(it->Text()) : std::string();
}

std::vector<TPDFObject>& TPDFDocument::ScannedObjects() {
  std::vector<TPDFObject>& objects = file_->Objects();
  if (!filtered_ && !xref_.empty()) {
    std::vector<int64_t> offsets;
    for (const TEntry& e : xref_)
      if (auto off = TryStrToInt(e.Text().substr(0, 10))) offsets.push_back(*off);
    std::sort(offsets.begin(), offsets.end());
    std::erase_if(objects, [&](const TPDFObject& o) {
      return !std::binary_search(offsets.begin(), offsets.end(), o.Offset);
    });
  }
  filtered_ = true;
  return objects;
}

// ---- objects and values ------------------------------------------------------

std::string TPDFDocument::GetObjectText(std::string_view ref) {
  const size_t space = ref.find(' ');
  const int number = StrToInt(ref.substr(0, space));
  const std::string entry = XrefEntry(number);
  if (entry.empty())
    throw EConvertError("PDF object " + std::to_string(number) + " has no cross-reference entry");
  const int offset = StrToInt(std::string_view(entry).substr(0, 10));
  return file_->ContentAt(offset).value_or("");
}

// Every key found is looked at through views of the one copy of the text, so
// that an object of many keys is read in linear time.
std::string TPDFDocument::GetDictValue(std::string_view text, std::string_view name,
                                       std::string_view expected) {
  std::string s(text);
  s += '>';
  std::string key(1, '/');
  key += name;
  std::string result;
  size_t pos = 0;
  while (result.empty()) {
    const size_t found = s.find(key, pos);
    if (found == std::string::npos) break;
    pos = found + key.size() + 1;
    if (pos >= s.size()) throw EKuvoError("Operation aborted");
    if (s[pos] == '/') ++pos;
    std::string_view rest = std::string_view(s).substr(pos);
    if (!expected.empty()) {
      while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= ' ') rest.remove_prefix(1);
      if (rest.size() > expected.size() && StartsWith(rest, expected) &&
          std::string_view(">/\r\n ").find(rest[expected.size()]) != std::string_view::npos)
        result = Trim(expected);
    } else {
      result = Trim(rest.substr(0, rest.find_first_of("/>")));
    }
  }
  return result;
}

namespace {

// A count read from the file; -1 when it is no number or below zero (a file
// with "-2 pages" would pass for one whose pages are known).
int PageCountOf(const std::string& text) {
  const std::optional<int> count = TryStrToInt(text);
  return count && *count >= 0 ? *count : -1;
}

}  // namespace

int TPDFDocument::GetPageCount() {
  try {
    if (!file_->IsPDF()) return -1;
    if (xref_.empty()) return LinearizedPageCount();
    const std::string pages = GetDictValue(GetObjectText(root_), "Pages", "");
    return PageCountOf(GetDictValue(GetObjectText(pages), "Count", ""));
  } catch (...) {
    return -1;
  }
}

int TPDFDocument::LinearizedPageCount() {
  for (size_t i = 0;; ++i) {
    const TPDFObject* object = file_->ScannedObject(i);
    if (!object) return -1;
    if (Contains(object->Content, "/Linearized"))
      return PageCountOf(GetDictValue(object->Content, "N", ""));
  }
}

bool TPDFDocument::IsEncrypted() { return !encrypt_.empty() && !GetObjectText(encrypt_).empty(); }

}  // namespace kuvo
