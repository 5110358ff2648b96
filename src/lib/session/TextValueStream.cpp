/*
 * Encodes values as lines of a TMemoryTextStream and reads them back, with the cursor moving one
 * line per value. Writers overwrite the line at the cursor, or append once the cursor is at or
 * past the end. Readers fetch the line at the cursor through CurrentLine, which throws before the
 * cursor moves. Line breaks inside a value are stored as "||" and read back as CR LF, and an empty
 * text is stored as "snil", so one value always takes one line.
 */
#include "TextValueStream.h"

#include <cstdint>

#include "Errors.h"
#include "StrUtils.h"
#include "StringList.h"

namespace kuvo {

namespace {

constexpr std::string_view kSnil = "snil";

// Position of the first CR or LF at or after `from`; npos when none. (A plain
// loop: the library's find_first_of searches the set once per character.)
size_t FindLineBreak(std::string_view text, size_t from = 0) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string EncodeLineBreaks(std::string_view text) {
  size_t first = FindLineBreak(text);
  // A text without a break is returned as a plain copy, with no character-by-character rebuild.
  if (first == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 8);
  for (size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "||";
      // A CR LF pair becomes a single "||": "a\r\nb" gives "a||b", while "a\n\rb" gives "a||||b".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "||";
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeLineBreaks(std::string_view text) {
  if (text.find("||") == std::string_view::npos) return std::string(text);
  // Every decoded break is CR LF, whatever it was before encoding, and a "||" that was part of the
  // value itself also comes back as CR LF.
  return ReplaceAll(text, "||", "\r\n");
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // An empty text gives no lines, and a final break adds no empty line because the loop stops once
  // start reaches the end.
  while (start < text.size()) {
    size_t end = FindLineBreak(text, start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // Skips the LF of a CR LF pair so that the pair ends one line: "a\r\n\nb" gives "a", "", "b".
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::string TMemoryTextStream::Text() const {
  size_t size = 0;
  // Sums the lengths first so the text is built with a single allocation.
  for (const auto& line : lines_) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TMemoryTextStream::SetText(std::string_view text) { lines_ = SplitLines(text); }

const std::string& TMemoryTextStream::CurrentLine() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int32_t>(lines_.size()))
    throw EListError("List index out of bounds (" + std::to_string(cursor_) + ")");
  return lines_[static_cast<size_t>(cursor_)];
}

void TMemoryTextStream::WriteLine(std::string_view text) { WriteOwnedLine(EncodeLineBreaks(text)); }

void TMemoryTextStream::WriteOwnedString(std::string text) {
  if (text.empty()) {
    WriteLine(kSnil);
  } else if (FindLineBreak(text) == std::string::npos) {
    WriteOwnedLine(std::move(text));
  } else {
    WriteLine(text);
  }
}

void TMemoryTextStream::WriteOwnedLine(std::string line) {
  // A cursor past the end still appends just one line, and the cursor then advances from its old
  // value: with 3 lines and the cursor at 5, the line lands at index 3 and the cursor becomes 6.
  if (cursor_ > static_cast<int32_t>(lines_.size()) - 1) {
    lines_.push_back(std::move(line));
  } else if (cursor_ >= 0) {
    lines_[static_cast<size_t>(cursor_)] = std::move(line);
  } else {
    // A cursor moved before the first line writes nowhere the class library's
    // list would accept; report it like a read outside the lines.
    CurrentLine();
  }
  Advance();
}

void TMemoryTextStream::ReadBegin() { Advance(); }
void TMemoryTextStream::ReadEnd() { Advance(); }

// Compares the trimmed line, so an indented "}" also ends a list.
bool TMemoryTextStream::IsEnd() const { return TrimView(CurrentLine()) == "}"; }

bool TMemoryTextStream::IsLine(std::string_view text) const { return TrimView(CurrentLine()) == text; }

bool TMemoryTextStream::ReadBoolean() {
  bool value = TrimView(CurrentLine()) == "1";
  Advance();
  return value;
}

int32_t TMemoryTextStream::ReadInteger() {
  int32_t value = StrToInt(TrimView(CurrentLine()));
  Advance();
  return value;
}

std::string TMemoryTextStream::ReadString() {
  const std::string& line = CurrentLine();
  Advance();
  // Only a line that is exactly "snil", untrimmed, reads as the empty text.
  if (line == kSnil) return std::string();
  return DecodeLineBreaks(line);
}

void TMemoryTextStream::ReadStrings(TStringList& list) {
  const std::string& line = CurrentLine();
  list.Clear();
  if (line != kSnil) {
    // Each "||" becomes CR LF and the result is split again, so "a||b" gives the items "a" and
    // "b".
    for (auto& item : SplitLines(DecodeLineBreaks(line))) list.Add(item);
  }
  Advance();
}

void TMemoryTextStream::WriteBoolean(bool value) { WriteLine(value ? "1" : "0"); }

void TMemoryTextStream::WriteInteger(int32_t value) { WriteLine(std::to_string(value)); }

void TMemoryTextStream::WriteString(std::string_view text) {
  // Only the empty text becomes "snil"; WriteLine encodes any line breaks in other texts.
  WriteLine(text.empty() ? kSnil : text);
}

void TMemoryTextStream::WriteStrings(const TStringList& list) {
  if (list.Count() == 0) {
    WriteLine(kSnil);
    return;
  }
  std::string joined;
  for (int i = 0; i < list.Count(); ++i) {
    // Items are joined with the same "||" that encodes line breaks, so an item holding a line
    // break of its own reads back as two items.
    if (i > 0) joined += "||";
    joined += list.Strings(i);
  }
  WriteLine(joined);
}

void TMemoryTextStream::WriteBegin() { WriteLine("{"); }
void TMemoryTextStream::WriteEnd() { WriteLine("}"); }

int32_t TMemoryTextStream::CopyFrom(TVirtualStream& source, int32_t count) {
  // Appends at the end whatever the cursor is, storing each value as ReadString returned it,
  // without re-encoding.
  for (int32_t i = 0; i < count; ++i) lines_.push_back(source.ReadString());
  return cursor_;
}

int32_t TMemoryTextStream::Seek(int32_t offset, uint16_t origin) {
  const auto count = static_cast<int64_t>(lines_.size());
  int64_t target = cursor_;
  switch (origin) {
    case 0:
      target = offset;
      // Clamped to the line count, one past the last line, where the next write appends. A
      // negative offset is kept, and the next read then throws.
      if (target >= count) target = count;
      break;
    case 1:
      target = static_cast<int64_t>(cursor_) + offset;
      if (target >= count) target = count;
      break;
    case 2:
      // The offset counts back from the end: Seek(1, 2) on 5 lines puts the cursor at 4, the last
      // line.
      target = count - offset;
      if (target < 0) target = 0;
      break;
    default:
      break;
  }
  // Keeps the result within int32_t; at INT32_MAX, Advance leaves the cursor where it is.
  if (target > INT32_MAX) target = INT32_MAX;
  cursor_ = static_cast<int32_t>(target);
  return cursor_;
}

}  // namespace kuvo
