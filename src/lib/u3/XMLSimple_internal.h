#pragma once
// Helpers shared by the simple XML model, parser and writer. Not part of the
// library's interface.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kuvo::xml_internal {

// Character classes of the tokenizer.
enum : uint8_t { kOther = 0, kBlank = 1, kSymbol = 2, kQuote = 3 };

inline constexpr std::array<uint8_t, 256> kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : std::string_view(" \t\r\n", 4)) t[c] = kBlank;
  t[0] = kBlank;
  for (unsigned char c : std::string_view("<>!?/=")) t[c] = kSymbol;
  t['\''] = kQuote;
  t['"'] = kQuote;
  return t;
}();

// Characters that end a word: blanks and symbols.
inline constexpr std::array<bool, 256> kEndsWord = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = kCharClass[c] == kBlank || kCharClass[c] == kSymbol;
  return t;
}();

inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

inline std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = FoldAscii(c);
  return r;
}

// True when some character is above code 32 (the rest are "blank" for the
// writer's tests).
inline bool HasNonBlank(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 32) return true;
  }
  return false;
}

inline std::string_view TrimLeftBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
  return s.substr(i);
}

inline std::string_view TrimBlank(std::string_view s) {
  s = TrimLeftBlank(s);
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 32) --n;
  return s.substr(0, n);
}

// The first CR or LF in s, or npos.
inline size_t FindLineBreak(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  size_t limit = lf ? static_cast<size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
  const void* cr = std::memchr(s.data(), '\r', limit);
  if (cr) return static_cast<size_t>(static_cast<const char*>(cr) - s.data());
  return lf ? limit : std::string_view::npos;
}

// Appends raw to out with every line end (CR LF, CR or LF) written as CR LF.
// With text (an element's text, whose references are decoded later), a raw
// line end right after a reference to CR ("&#13;", "&#xD;") is written as LF
// alone, so that the pair decodes to one CR LF, as an XML parser reads it
// (toolkits write a value's CR LF as "&#13;" and a raw LF).
void AppendCRLFLines(std::string& out, std::string_view raw, bool text = false);
// True when s ends with a character reference to CR ("&#13;", "&#xd;", with
// or without leading zeros).
bool EndsWithCRReference(std::string_view s);

// A character that XML 1.0 allows in a document.
bool IsXmlChar(uint32_t cp);
// s starts with "&#": true when a character reference to an XML character
// starts there ("&#" and decimal digits, or "&#x" and hexadecimal digits,
// then ";"), with its code point and its length.
bool ParseCharRef(std::string_view s, uint32_t& cp, size_t& length);
// The character of the named entity of XMLReservedSymbols ("&amp;", "&apos;",
// "&gt;", "&lt;", "&quot;") that s starts with, with its length; 0 when s
// starts with none.
char NamedEntity(std::string_view s, size_t& length);

}  // namespace kuvo::xml_internal
