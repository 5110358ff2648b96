/*
 * Text helpers for the server: a process-wide copy of the command-line arguments, ASCII-only case
 * folding and comparison, trimming, 1-based searches, delimiter splitting, replacements, log
 * escaping and number/text conversions. SplitFields, ExtractField and CountDelimitedFields all
 * walk delimiters through ScanDelimiters, so they agree on where fields start. The integer readers
 * are layered: TryStrToInt64 parses, TryStrToInt narrows to 32 bits, and StrToInt or StrToIntDef
 * throw or fall back; the float readers follow the same pattern. CheckPageRanges builds on
 * SplitCommaText and StrToIntDef. Command-line queries see arguments only after SetCommandLine has
 * run.
 */
#include "StrUtils.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Errors.h"

namespace kuvo {
namespace {

std::mutex g_cmdline_lock;  // guards g_params
std::vector<std::string> g_params;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// Every byte from 0 to 32 counts as blank; bytes of 0x80 and above do not, so UTF-8 text is never
// trimmed.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Start positions (0-based) of the delimiters of s, found with the scan that
// continues after the character where a partial match failed.
template <typename Visit>
void ScanDelimiters(std::string_view s, std::string_view delimiter, Visit visit) {
  // An empty delimiter matches nowhere, so the splitting functions treat the whole text as one
  // field.
  if (delimiter.empty()) return;
  size_t i = 0;
  while (i < s.size()) {
    size_t k = 0;
    while (k < delimiter.size() && i + k < s.size() && s[i + k] == delimiter[k]) ++k;
    if (k == delimiter.size()) {
      visit(i);
      // Matched text is skipped whole, so matches never overlap: "aaaa" with delimiter "aa"
      // matches at 0 and 2.
      i += k;
    } else {
      i += k + 1;
    }
  }
}

}  // namespace

// Each call replaces the stored list; argv[0] is left out, so the list holds only the arguments.
void SetCommandLine(int argc, const char* const* argv) {
  std::scoped_lock guard(g_cmdline_lock);
  g_params.clear();
  for (int i = 1; i < argc; ++i) g_params.emplace_back(argv[i]);
}

std::vector<std::string> CommandLineParams() {
  std::scoped_lock guard(g_cmdline_lock);
  // A copy is returned under the lock, so callers can use it while another thread calls
  // SetCommandLine.
  return g_params;
}

// Whole-argument match with ASCII case folding: "-Debug" matches "-DEBUG" but not "-Debugger".
bool HasCommandLineParam(std::string_view param) {
  std::scoped_lock guard(g_cmdline_lock);
  for (const auto& p : g_params)
    if (SameText(p, param)) return true;
  return false;
}

// Only ASCII letters change; bytes of 0x80 and above pass through, so UTF-8 stays intact.
std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpperAscii(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowerAscii(c);
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Folded bytes compare as unsigned, and a proper prefix sorts first: CompareText("abc", "ABD") is
// -1, CompareText("ab", "abc") is -1.
int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
    unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}


std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

// The result views s, so it must not outlive the text it came from.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// Positions are 1-based, with 0 for not found: Pos("b", "abc", 1) searches from index 0, finds 1
// and returns 2.
size_t Pos(std::string_view sub, std::string_view s, size_t from) {
  if (sub.empty() || from == 0 || from > s.size()) return 0;
  size_t p = s.find(sub, from - 1);
  return p == std::string_view::npos ? 0 : p + 1;
}

// 1-based position of the last occurrence, or 0 when sub is empty or absent.
size_t LastPos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  size_t p = s.rfind(sub);
  return p == std::string_view::npos ? 0 : p + 1;
}

// Index of the first equal entry, or -1; without caseSensitive, ASCII letters compare folded.
int IndexOfString(std::string_view s, const std::vector<std::string_view>& values,
                  bool caseSensitive) {
  for (size_t i = 0; i < values.size(); ++i)
    if (caseSensitive ? values[i] == s : SameText(values[i], s)) return static_cast<int>(i);
  return -1;
}

int IndexOfChar(char ch, std::string_view chars) {
  size_t p = chars.find(ch);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// Empty fields are kept: "a;;b" gives "a", "", "b" and "a;" gives "a", "". Empty text gives no
// fields at all.
std::vector<std::string> SplitFields(std::string_view s, std::string_view delimiter) {
  std::vector<std::string> fields;
  if (s.empty()) return fields;
  size_t start = 0;
  ScanDelimiters(s, delimiter, [&](size_t at) {
    fields.emplace_back(s.substr(start, at - start));
    start = at + delimiter.size();
  });
  fields.emplace_back(s.substr(start));
  return fields;
}

// Returns the 0-based field index; "" when it is past the last field.
std::string ExtractField(std::string_view s, int index, std::string_view delimiter) {
  if (s.empty() || index < 0) return "";
  int current = 0;
  size_t start = 0;
  std::string result;
  bool found = false;
  ScanDelimiters(s, delimiter, [&](size_t at) {
    // Later delimiters are still visited after the match, but they change nothing.
    if (found) return;
    if (current == index) {
      result.assign(s.substr(start, at - start));
      found = true;
    }
    ++current;
    start = at + delimiter.size();
  });
  // No delimiter closed the wanted field, so it is the last one: "a;b;c" with index 2 ends with
  // current 2 and start 4, giving "c".
  if (!found && current == index) result.assign(s.substr(start));
  return result;
}

// Matches the number of fields SplitFields returns: the delimiters found plus one, or 0 for empty
// text.
int CountDelimitedFields(std::string_view s, std::string_view delimiter) {
  if (s.empty()) return 0;
  int n = 1;
  ScanDelimiters(s, delimiter, [&](size_t) { ++n; });
  return n;
}

// Spaces are ignored and empty items are not counted: "a, ,b," with "," counts 2.
int CountListItems(std::string_view s, char separator) {
  int count = 0;
  size_t itemLen = 0;
  for (char c : s) {
    if (c == ' ') continue;
    if (c == separator) {
      if (itemLen > 0) ++count;
      itemLen = 0;
    } else {
      ++itemLen;
    }
  }
  return itemLen > 0 ? count + 1 : count;
}

// Quotes are counted from the start of the text, so a ";" at or after fromPos ends the statement
// only when it is not inside quotes. For "a';';b;", the ";" at index 2 is quoted and the one at
// index 4 is not, so the result is 5. The result is the 1-based position of the ";", or 0 when
// there is none.
size_t FindStatementEnd(std::string_view sql, size_t fromPos) {
  size_t quotes = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\'') ++quotes;
    if (sql[i] == ';' && i + 1 > fromPos && quotes % 2 == 0) return i + 1;
  }
  return 0;
}

// Everything after the last ":", "\" or "/": "C:\dir\f.txt" gives "f.txt", and "dir/" gives "".
std::string ExtractNamePart(std::string_view path) {
  size_t p = path.find_last_of(":\\/");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText) {
  return FastReplaceAll(s, oldText, newText);
}

std::string FastReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText) {
  if (oldText.empty()) return std::string(s);
  size_t p = s.find(oldText);
  if (p == std::string_view::npos) return std::string(s);
  std::string out;
  // Extra room is reserved only when the text can grow; the string reallocates as needed beyond
  // that.
  out.reserve(s.size() + (newText.size() > oldText.size() ? 32 : 0));
  size_t from = 0;
  while (p != std::string_view::npos) {
    out.append(s.data() + from, p - from);
    out.append(newText);
    from = p + oldText.size();
    p = s.find(oldText, from);
  }
  out.append(s.data() + from, s.size() - from);
  return out;
}

// Two-character pairs are swapped in place from left to right without overlapping: "aaa" with "aa"
// to "bb" gives "bba". Any other lengths go to FastReplaceAll.
std::string QuickReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText) {
  if (oldText.size() != 2 || newText.size() != 2) return FastReplaceAll(s, oldText, newText);
  std::string out(s);
  for (size_t i = 0; i + 1 < out.size();) {
    if (out[i] == oldText[0] && out[i + 1] == oldText[1]) {
      out[i] = newText[0];
      out[i + 1] = newText[1];
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

// The first pass counts lone LFs, so the output is allocated once at its exact size and text with
// none is left untouched: "a\nb\r\n" becomes "a\r\nb\r\n".
void ConvertLFToCRLF(std::string& s) {
  size_t lone = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++lone;
  if (lone == 0) return;
  std::string out;
  out.reserve(s.size() + lone);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  s.swap(out);
}

namespace {

// The length of the valid UTF-8 sequence at s[i] that is no C1 control
// character; 0 when the byte there starts none.
size_t PlainUtf8Length(std::string_view s, size_t i) {
  // Reading past the end gives 0, which fails every continuation check, so a sequence cut off at
  // the end of the text returns 0.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  const unsigned c = at(i);
  // The lower bound 0xA0 after C2 leaves out U+0080 to U+009F. Lead bytes 0x80 to 0xC1 and above
  // 0xF4 fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1, c == 0xC2 ? 0xA0 : 0x80) ? 2 : 0;  // C2 80-9F: C1
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlong, no surrogate
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;  // U+10000 to U+10FFFF
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// Printable ASCII, including the backslash, is copied as it is. CR, LF and TAB become \r, \n and
// \t, and valid UTF-8 outside the C1 range is copied. Every other byte becomes \x with two
// lowercase digits, so 0x07 gives "\x07" and a lone 0xC3 gives "\xc3".
void AppendLogText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII goes over in one piece.
    size_t plain = i;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) - 0x20u < 0x5Fu) ++plain;
    // The unsigned subtraction wraps bytes below 0x20 to large values, so only 0x20 to 0x7E count
    // as printable and DEL is escaped.
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n' || c == '\t') {
      out += '\\';
      out += c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
      ++i;
    } else if (size_t n = c >= 0x80 ? PlainUtf8Length(s, i) : 0; n > 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++i;
    }
  }
}

std::string EscapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLogText(out, s);
  return out;
}

// ASCII letters and digits are kept and everything else becomes "_". A lead byte of 0xC0 or above
// also swallows its continuation bytes, so "é" (C3 A9) gives a single "_", while a stray
// continuation byte gives its own "_".
std::string ReplaceNonAlphaNum(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // One character of text is one "_", also when UTF-8 spends several bytes on it.
    if (c >= 0xC0)
      while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Text without spaces gets a leading "_", as in "Paris" to "_Paris". Otherwise spaces become "_"
// with no prefix, as in "New York" to "New_York".
std::string MakeWordKey(std::string_view s) {
  std::string out;
  if (s.find(' ') == std::string_view::npos) {
    // Appended, not "_" + std::string(s): GCC 12 warns (-Wrestrict) on the
    // inlined insertion at the front.
    out.reserve(s.size() + 1);
    out += '_';
    out.append(s);
    return out;
  }
  out.assign(s);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

std::string BoolToText(bool b) { return b ? "true" : "false"; }

// Values 0, 1 and 2 pass through unchanged; anything else maps to -1.
int TriStateToInt(int state) { return (state >= 0 && state <= 2) ? state : -1; }

// A null instance, a missing property and any exception all give "". Boolean values are
// normalized: "TRUE", "true" or "1" give "true", and any other text gives "false".
std::string GetPropertyText(const IPublishedProperties* instance, std::string_view propName,
                            bool preferStrings) {
  if (!instance) return "";
  try {
    auto value = instance->ReadPublishedProperty(propName, preferStrings);
    if (!value) return "";
    if (!value->isBoolean) return value->text;
    std::string t = LowerCase(value->text);
    return (t == "true" || t == "1") ? "true" : "false";
  } catch (...) {
    return "";
  }
}

// Only leading spaces are skipped; trailing text of any kind fails because from_chars must reach
// the end. A "$" or "0x" prefix after the sign selects base 16, so "-0x10" gives -16. Parsing
// unsigned, from_chars rejects a second sign.
std::optional<int64_t> TryStrToInt64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A bare sign or a bare prefix such as "0x" has no digits, so it is rejected here.
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // Decimal and hexadecimal texts alike: the signed value must fit 64 bits
  // ("$FFFFFFFFFFFFFFFF" is out of range, not -1).
  if (v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<int64_t>(v);
  // -v computed without signed overflow: v may be 2^63.
  return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
}

std::optional<int32_t> TryStrToInt(std::string_view s) {
  // Any "$", "x" or "X" in the text marks it as hexadecimal, and such values wrap into 32 bits:
  // "$80000000" gives INT32_MIN.
  bool hex = s.find_first_of("$xX") != std::string_view::npos;
  auto v = TryStrToInt64(s);
  if (!v) return std::nullopt;
  // Hexadecimal texts fill all 32 bits ("$FFFFFFFF" is -1), as the class library reads them.
  if (hex && *v >= 0 && *v <= 0xFFFFFFFFLL) return static_cast<int32_t>(static_cast<uint32_t>(*v));
  if (hex && *v < 0 && *v >= -0xFFFFFFFFLL)
    return static_cast<int32_t>(0u - static_cast<uint32_t>(-*v));
  // Decimal values outside the int32 range are rejected rather than wrapped.
  if (*v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// Throws EConvertError for text that TryStrToInt rejects; StrToIntDef returns def in that case.
int32_t StrToInt(std::string_view s) {
  auto v = TryStrToInt(s);
  if (!v) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return *v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) { return TryStrToInt(s).value_or(def); }

std::string IntToStr(int64_t v) { return std::to_string(v); }

// Upper-case digits, zero-padded to at least digits characters; longer values keep all their
// digits.
std::string IntToHex(uint64_t v, int digits) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string NormalizeDecimalText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == ',') c = '.';
  return out;
}

// Commas become dots, so "1,5" reads as 1.5. The pre-check allows only an optional sign, digits
// with an optional fraction and at least one digit, plus an optional exponent that has digits. It
// therefore rejects hex, "inf" and "nan", which from_chars would otherwise accept. ".5" and "5."
// are both accepted.
std::optional<double> TryTextToFloat(std::string_view s) {
  std::string t = Trim(NormalizeDecimalText(s));
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t mantissaStart = i, digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  // from_chars does not take a leading "+", so it is stepped over; a "-" is left for from_chars.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  (void)mantissaStart;
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
  // Overflowing values fail here with out-of-range or non-finite results, so "1e999" is rejected.
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double TextToFloat(std::string_view s) {
  // Only truly empty text reads as 0; blank text such as "  " fails the parse and throws.
  if (s.empty()) return 0;
  auto v = TryTextToFloat(s);
  if (!v) throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
  return *v;
}

double TextToFloatDef(std::string_view s, double def) { return TryTextToFloat(s).value_or(def); }

std::string LocalTimeText(std::time_t t, const char* format) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  // strftime returns 0 when the result does not fit in 64 bytes, so the text comes out empty.
  const size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// Rounds to 15 significant digits and drops trailing zeros. For 1234.5, "%.14e" gives
// "1.23450000000000e+03", so digits are "12345", exp10 is 3 and exponent is 4, which yields
// "1234.5". Plain notation covers 1e-4 up to below 1e15: 0.00012 gives "0.00012", 1e-5 gives
// "1E-5" and 1e15 gives "1E15".
std::string FloatToDotText(double x) {
  if (std::isnan(x)) return "NAN";
  if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
  if (x == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", x);  // d.dddddddddddddde±XX: 15 digits
  std::string_view t(buf);
  bool negative = t[0] == '-';
  if (negative) t.remove_prefix(1);
  size_t e = t.find('e');
  std::string digits;
  digits.push_back(t[0]);
  // Position 1 holds the decimal separator that snprintf wrote; it is skipped by position and
  // never copied.
  digits.append(t.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = std::atoi(std::string(t.substr(e + 1)).c_str());  // of the first digit
  int exponent = exp10 + 1;  // value = 0.d1d2... x 10^exponent
  std::string out = negative ? "-" : "";
  if (exponent > 15 || exponent < -3) {
    // Appended piece by piece: a literal + string here makes GCC 12 warn
    // (-Wrestrict) on the inlined insertion.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exp10);
    return out;
  }
  if (exponent <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent), '0');
    out += digits;
  } else if (static_cast<size_t>(exponent) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exponent) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent));
    out += '.';
    out.append(digits, static_cast<size_t>(exponent));
  }
  return out;
}

// Items end at a comma or at any blank, so "a b" gives "a" and "b". Quoted items keep blanks and
// commas, and a doubled quote stands for one quote. Adjacent commas give an empty item, and a
// final comma adds one more: `a,,"b ""c""",` gives "a", "", `b "c"`, "".
std::vector<std::string> SplitCommaText(std::string_view s) {
  std::vector<std::string> items;
  size_t p = 0;
  while (p < s.size() && IsBlankOrControl(s[p]) && s[p] != '\0') ++p;
  while (p < s.size()) {
    std::string item;
    if (s[p] == '"') {
      ++p;
      while (p < s.size()) {
        if (s[p] == '"') {
          if (p + 1 < s.size() && s[p + 1] == '"') {
            item.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item.push_back(s[p++]);
      }
    } else {
      size_t b = p;
      while (p < s.size() && !IsBlankOrControl(s[p]) && s[p] != ',') ++p;
      item.assign(s.substr(b, p - b));
    }
    items.push_back(std::move(item));
    while (p < s.size() && IsBlankOrControl(s[p])) ++p;
    if (p < s.size() && s[p] == ',') {
      // A comma at the very end adds the trailing empty item; no further pass of the loop would
      // add it.
      if (p + 1 == s.size()) items.emplace_back();
      do ++p;
      while (p < s.size() && IsBlankOrControl(s[p]));
    }
  }
  return items;
}

namespace {

// Returns 0 when the range "a-b" fits and covers only pages not yet marked. It returns 2 when a
// bound is not a non-negative integer, and 1 when there is no dash, the range is reversed, it runs
// past the total or a page repeats.
int CheckOneRange(const std::string& item, std::vector<bool>& flags) {
  size_t dash = item.find('-');
  if (dash == std::string::npos) return 1;
  int total = static_cast<int>(flags.size());
  int a = StrToIntDef(Trim(std::string_view(item).substr(0, dash)), -1);
  int b = StrToIntDef(Trim(std::string_view(item).substr(dash + 1)), -1);
  // Splitting at the first dash makes "-3" a missing lower bound of -1, so it gives 2.
  if (b > total || a > b || a < 1) return (a < 0 || b < 0) ? 2 : 1;
  for (int page = a; page <= b; ++page) {
    if (flags[static_cast<size_t>(page - 1)]) return 1;
    flags[static_cast<size_t>(page - 1)] = true;
  }
  return 0;
}

}  // namespace

// The first item is the page count, and each following "a-b" item must mark pages so that every
// page from 1 to the total is covered exactly once. "3,1-2,3-3" gives 0, "3,1-2" gives 1 because
// page 3 is not covered, and "3,1-x" gives 2. Empty text gives 0.
int CheckPageRanges(std::string_view s) {
  std::string text = Trim(s);
  if (text.empty()) return 0;
  // A trailing comma would become an empty final item, which has no dash and would give 1.
  if (text.find('-') != std::string::npos && text.back() == ',') text.pop_back();
  std::vector<std::string> items = SplitCommaText(Trim(text));
  if (items.empty()) return 0;
  int total = StrToIntDef(items[0], 0);
  // A negative total, or one larger than the text could ever cover, is malformed.
  if (total < 0 || total > 1000000) return 1;
  std::vector<bool> flags(static_cast<size_t>(total), false);
  for (size_t i = 1; i < items.size(); ++i) {
    int r = CheckOneRange(items[i], flags);
    if (r != 0) return r;
  }
  for (bool f : flags)
    if (!f) return 1;
  return 0;
}

// Encodes the code point as 1 to 4 bytes depending on its size: U+00E9 gives 0xC0|3 = C3, then
// 0x80|0x29 = A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kuvo
