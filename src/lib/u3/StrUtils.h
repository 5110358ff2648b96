#pragma once
// String and number helpers with the server's fixed, locale-independent rules.
// Texts are UTF-8 std::strings; positions are 1-based where noted and 0 means
// "not found" (Delphi semantics). All functions are reentrant.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

// ---- command line ----------------------------------------------------------
// The program's parameters (program path excluded), set once by main().
// Thread-safe; the parameters are returned as a copy.
void SetCommandLine(int argc, const char* const* argv);
std::vector<std::string> CommandLineParams();
// True when one parameter equals param as a whole, ignoring letter case.
bool HasCommandLineParam(std::string_view param);

// ---- letter case and comparison (ASCII folding) ------------------------------
// Appends code point cp (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);  // <0, 0, >0
std::string Trim(std::string_view s);       // removes characters <= ' ' at both ends
std::string_view TrimView(std::string_view s);  // the same, without a copy
std::string TrimRight(std::string_view s);

// ---- searching and splitting ------------------------------------------------
// 1-based position of sub in s, searching from position `from`; 0 when absent
// or when sub is empty.
size_t Pos(std::string_view sub, std::string_view s, size_t from = 1);
size_t LastPos(std::string_view sub, std::string_view s);
int IndexOfString(std::string_view s, const std::vector<std::string_view>& values,
                  bool caseSensitive);
int IndexOfChar(char ch, std::string_view chars);
std::string ExtractField(std::string_view s, int index, std::string_view delimiter);
int CountDelimitedFields(std::string_view s, std::string_view delimiter);
// All fields of s at once (the same scan as ExtractField); empty s gives none.
std::vector<std::string> SplitFields(std::string_view s, std::string_view delimiter);
int CountListItems(std::string_view s, char separator);
size_t FindStatementEnd(std::string_view sql, size_t fromPos);
std::string ExtractNamePart(std::string_view path);

// ---- replacing and converting -----------------------------------------------
std::string ReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText);
std::string FastReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText);
std::string QuickReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText);
void ConvertLFToCRLF(std::string& s);
// Text as a log file shows it: CR, LF and TAB written as the two characters
// "\r", "\n" and "\t"; every other control character (C0, DEL, and C1 in
// its UTF-8 form) and every byte that is not part of a valid UTF-8 sequence
// written as "\x" and two lower-case hex digits. Outside text put into a log
// can neither start a line of its own nor reach a terminal or viewer as a
// control sequence. Linear in the length of s.
std::string EscapeLogText(std::string_view s);
// EscapeLogText(s) appended to out.
void AppendLogText(std::string& out, std::string_view s);
std::string ReplaceNonAlphaNum(std::string_view s);
std::string MakeWordKey(std::string_view s);
std::string BoolToText(bool b);
// 0, 1 and 2 unchanged; anything else -1.
int TriStateToInt(int state);

// ---- published properties ---------------------------------------------------
// What GetPropertyText needs of an object: its readable published properties.
struct TPropertyText {
  std::string text;
  bool isBoolean = false;
};
class IPublishedProperties {
 public:
  virtual ~IPublishedProperties() = default;
  // nullopt when there is no readable property of that name.
  virtual std::optional<TPropertyText> ReadPublishedProperty(std::string_view name,
                                                             bool preferStrings) const = 0;
};
// The property as text, Booleans as "true"/"false"; "" for no instance, no
// such property or any failure.
std::string GetPropertyText(const IPublishedProperties* instance, std::string_view propName,
                            bool preferStrings);

// ---- integers (Delphi StrToInt rules) ---------------------------------------
// Leading blanks, an optional sign, decimal digits or "$"/"0x" hex digits, and
// nothing after them; the value must fit 32 bits.
std::optional<int32_t> TryStrToInt(std::string_view s);
int32_t StrToInt(std::string_view s);  // throws EConvertError
int32_t StrToIntDef(std::string_view s, int32_t def);
std::optional<int64_t> TryStrToInt64(std::string_view s);
std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);  // upper case, at least `digits`

// ---- floating-point texts ---------------------------------------------------
// The decimal separator written is always "."; reading accepts "," or ".".
// NormalizeDecimalText maps both to "." and drops nothing else (the server's
// own locale has no thousand separator).
std::string NormalizeDecimalText(std::string_view s);
std::optional<double> TryTextToFloat(std::string_view s);
double TextToFloat(std::string_view s);  // "" gives 0; throws EConvertError
double TextToFloatDef(std::string_view s, double def);
// General format, 15 significant digits, "." as decimal separator.
std::string FloatToDotText(double x);

// ---- times --------------------------------------------------------------------
// t in the server's time zone, by strftime's format (at most 63 characters).
std::string LocalTimeText(std::time_t t, const char* format);

// ---- page ranges -------------------------------------------------------------
// 0 valid or blank, 1 malformed/overlap/gap/out of range, 2 a bound not a number.
int CheckPageRanges(std::string_view s);
// Splits like a comma text: items separated by "," and runs of blanks;
// double-quoted items may hold separators; a trailing "," adds an empty item.
std::vector<std::string> SplitCommaText(std::string_view s);

}  // namespace kuvo
