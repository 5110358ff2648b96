// TItemSession: construction, queries and the look-up of one key.
#include "Dictionary.h"

#include <cctype>

#include "FileUtils.h"
#include "Settings.h"
#include "StrUtils.h"
#include "UntranslatedLog.h"

namespace kuvo {

namespace {

// The cast to unsigned char keeps bytes above 127, such as those of UTF-8 text, from reaching
// isxdigit as negative values, which it does not accept.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }

// Checking the size first keeps substr in range; an empty prefix matches every word.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Skips leading blanks, reads one sign and an optional hex marker, then needs at least one digit
// and nothing else. Examples: "$FF" gives true; "0x" or "-" gives false because no digit follows;
// " -2147483648" gives true since a negative decimal may reach 0x80000000, while "2147483648"
// gives false.
bool IsIntegerKey(std::string_view key) {
  size_t i = 0;
  while (i < key.size() && key[i] == ' ') ++i;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  bool hex = false;
  if (i < key.size() && (key[i] == '$' || key[i] == 'x' || key[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < key.size() && key[i] == '0' && (key[i + 1] == 'x' || key[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= key.size()) return false;
  uint64_t value = 0;
  for (; i < key.size(); ++i) {
    char c = key[i];
    if (hex ? !IsHexDigit(c) : !IsDecDigit(c)) return false;
    // Hex letters map through toupper, so 'a' and 'A' both give 10.
    int digit = IsDecDigit(c) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checked after every digit, so the value never grows past 32 bits plus one digit and cannot
    // overflow uint64_t; "0x1FFFFFFFF" is rejected here.
    if (value > 0xFFFFFFFFull) return false;
  }
  if (hex) return true;  // hexadecimal literals fill all 32 bits
  return value <= (negative ? 0x80000000ull : 0x7FFFFFFFull);
}

// A name without a folder part skips the first check, so a bare "de.lgf" is tried beside the
// program first and only then in the current folder.
std::string FindDictionaryFile(const std::string& fileName) {
  std::string path = ToNativePath(fileName);
  std::string namePart = ExtractFileName(path);
  if (!ExtractFilePath(path).empty() && FileExists(path)) return path;
  if (namePart.empty()) return "";
  std::string beside = ExtractFilePath(GetExeName()) + namePart;
  if (FileExists(beside)) return beside;
  if (FileExists(namePart)) return namePart;
  return "";
}

// ---- construction and queries ------------------------------------------------------------

TItemSession::TItemSession() : debug_(HasCommandLineParam("-MLDEBUG")) {}

TItemSession::~TItemSession() = default;

int TItemSession::ColumnIndex(const TLanguage& column) const {
  int index = languages_.IndexOf(column.name);
  if (index < 0) ThrowLanguageNotRegistered(column.name);
  return index;
}

int TItemSession::WordCount(const TLanguage& column) const { return Words(ColumnIndex(column)).Count(); }

const std::string& TItemSession::GetWord(int wordIndex, const TLanguage& column) const {
  return Words(ColumnIndex(column)).Word(wordIndex);
}

// ColumnIndex runs first, so an unregistered column throws even when the item index is out of
// range; an item with no word in the column gives "".
std::string TItemSession::GetItemWord(int itemIndex, const TLanguage& column) const {
  int c = ColumnIndex(column);
  TLanguageItem* item = GetItem(itemIndex);
  if (!item) return "";
  int32_t position = item->Position(c);
  return position < 0 ? std::string() : Words(c).Word(position);
}

// Unlike GetItemWord this never throws: an unknown column or a position outside the word list
// gives "".
std::string TItemSession::ItemWord(const TLanguageItem& item, const TLanguage& column) const {
  int c = languages_.IndexOf(column.name);
  if (c < 0) return "";
  int32_t position = item.Position(c);
  if (position < 0 || position >= Words(c).Count()) return "";
  return Words(c).Word(position);
}

int TItemSession::IndexOfWord(std::string_view word, const TLanguage& column) const {
  int c = languages_.IndexOf(column.name);
  return c < 0 ? -1 : Words(c).IndexOf(word);
}

TLanguageItem* TItemSession::ItemOfWord(int wordIndex, const TLanguage& column) const {
  int c = languages_.IndexOf(column.name);
  return c < 0 ? nullptr : Words(c).Item(wordIndex);
}

// A missing word makes IndexOf return -1, which Item turns into nullptr.
TLanguageItem* TItemSession::FindItem(std::string_view word, const TLanguage& column) const {
  int c = ColumnIndex(column);
  return Words(c).Item(Words(c).IndexOf(word));
}

TLanguageItem* TItemSession::GetItem(int itemIndex) const {
  if (itemIndex < 0 || itemIndex >= ItemCount()) return nullptr;
  return items_[static_cast<size_t>(itemIndex)].get();
}

int TItemSession::IndexOfItem(const TLanguageItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == item) return static_cast<int>(i);
  }
  return -1;
}

int TItemSession::FindWordStart(std::string_view text, bool allColumns, bool itemIndex,
                                const TLanguage& column, const TLanguage& resultColumn) const {
  // With allColumns the column argument is not checked; resultColumn must be registered, and only
  // when a match needs it.
  int first = allColumns ? 0 : ColumnIndex(column);
  int last = allColumns ? LanguageCount() - 1 : first;
  for (int c = first; c <= last; ++c) {
    const TOneLangList& words = Words(c);
    for (int w = 0; w < words.Count(); ++w) {
      if (!StartsWithNoCase(words.Word(w), text)) continue;
      // A word without an entry gives IndexOfItem(nullptr), which is -1.
      if (itemIndex) return IndexOfItem(words.Item(w));
      if (!allColumns) return w;
      TLanguageItem* item = words.Item(w);
      return item ? item->Position(ColumnIndex(resultColumn)) : -1;
    }
  }
  return -1;
}

// Runs are counted only between neighbours, so the list a, a, b, c, c, c adds "  a:2" and "  c:3"
// under the caption.
void TItemSession::ListDuplicates(TStringList& out) const {
  for (int c = 0; c < LanguageCount(); ++c) {
    if (languages_.Item(c).remark) continue;
    int captionLine = out.Add(languages_.Item(c).caption);
    const TOneLangList& words = Words(c);
    for (int w = 0; w < words.Count();) {
      int run = 1;
      while (w + run < words.Count() && words.Word(w + run) == words.Word(w)) ++run;
      if (run > 1) out.Add("  " + words.Word(w) + ":" + IntToStr(run));
      w += run;
    }
    // Nothing was added after the caption, so the column had no runs and its caption is removed
    // again.
    if (out.Count() == captionLine + 1) out.Delete(captionLine);
  }
}

// ---- the look-up ------------------------------------------------------------------------------

std::string TItemSession::LookupWord(const TLookupOrigin* origin, std::string_view key, TStatusTranslate& status,
                                     const TLanguage& source, const TLanguage& target) const {
  // Every return below that does not set stOk reports stNo.
  status = TStatusTranslate::stNo;
  // Both columns are checked before the key is examined, so an unregistered column throws even for
  // integer or empty keys.
  const int s = ColumnIndex(source);
  const int t = ColumnIndex(target);
  if (IsIntegerKey(key)) return std::string(key);
  if (key.empty() || s == t) {
    status = TStatusTranslate::stOk;
    return std::string(key);
  }
  const TOneLangList& sourceWords = Words(s);
  const int found = sourceWords.IndexOf(key);
  if (found < 0) {
    // The miss is logged only with the debug switch on; the key itself is the result either way.
    if (debug_) ReportUntranslatedWord(*this, s, key, origin);
    return std::string(key);
  }
  // A word without an entry can only come from a damaged dictionary; it
  // translates to nothing rather than failing.
  const TLanguageItem* item = sourceWords.Item(found);
  const int32_t position = item ? item->Position(t) : -1;
  // A position outside the target list, or -1 for no word in that column, falls back to the key
  // with stNo, and so does an empty target word below.
  if (position < 0 || position >= Words(t).Count()) return std::string(key);
  const std::string& word = Words(t).Word(position);
  if (word.empty()) return std::string(key);
  status = TStatusTranslate::stOk;
  return word;
}

}  // namespace kuvo
