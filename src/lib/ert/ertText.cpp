/*
 * Implements the rule engine's UTF-8 text helpers and its date formatting and date arithmetic.
 * NextChar decodes one UTF-8 character at a time, and ByteOffset, ERTTextLength, ERTSubText,
 * ERTShortenText and the case mapping all walk text through it, so they count characters rather
 * than bytes. Case mapping uses per-language locales that LocaleOf creates once for the process
 * and shares between calls. TDateFormatter decodes a date into its parts once. It then scans the
 * format string, turning runs of format letters into tokens, and expands the fixed short and long
 * formats through Nested, at most two levels deep.
 */
#include "ertText.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cmath>
#include <mutex>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// The length in bytes of the UTF-8 character at text[i], and its code
// point; an invalid byte is one character with code point -1.
size_t NextChar(std::string_view text, size_t i, int32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  int32_t v = 0;
  // ASCII bytes decode to themselves. For other bytes, the high bits of the lead byte give the
  // sequence length (110xxxxx two, 1110xxxx three, 11110xxx four), and its low bits give the first
  // payload bits.
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07;
  } else {
    // A continuation byte (10xxxxxx), or a byte from 0xF8 up, cannot start a character, so it
    // counts as one invalid character.
    cp = -1;
    return 1;
  }
  // A sequence cut off by the end of the text counts its lead byte alone, so scanning resumes at
  // the next byte.
  if (i + len > text.size()) {
    cp = -1;
    return 1;
  }
  // Each continuation byte adds six bits: for E2 82 AC, v goes 0x2, then 0x82, then 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = -1;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives v = 0, below kMin[2] = 0x80), values above U+10FFFF and
  // surrogates; kMin is indexed by the sequence length.
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = -1;
    return 1;
  }
  cp = v;
  return len;
}

// The byte offset of the character after the first count characters.
size_t ByteOffset(std::string_view text, int64_t count) {
  size_t i = 0;
  int32_t cp = 0;
  // Stops at the end of the text, so a count beyond the text yields text.size(). An invalid byte
  // advances one byte and counts as one character.
  for (int64_t n = 0; n < count && i < text.size(); ++n) i += NextChar(text, i, cp);
  return i;
}

// ---- locales -------------------------------------------------------------------

enum { kLocC, kLocEN, kLocFR, kLocDE, kLocNL, kLocES, kLocCount };

locale_t LocaleOf(std::string_view code) {
  // One locale per supported language, created on first use and kept for the life of the process.
  // call_once runs the creation exactly once, even when several threads arrive together.
  static std::array<locale_t, kLocCount> locales{};
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr const char* kNames[kLocCount] = {"C.UTF-8", "en_US.UTF-8", "fr_FR.UTF-8",
                                                      "de_DE.UTF-8", "nl_NL.UTF-8", "es_ES.UTF-8"};
    // newlocale gives null for a locale the machine lacks. The language entries then borrow the
    // C.UTF-8 entry, which may itself be null; MapCase then maps ASCII only.
    for (int i = 0; i < kLocCount; ++i) locales[i] = newlocale(LC_CTYPE_MASK, kNames[i], static_cast<locale_t>(0));
    for (int i = 1; i < kLocCount; ++i)
      if (!locales[i]) locales[i] = locales[kLocC];
  });
  // An empty or unrecognised code selects C.UTF-8.
  int which = kLocC;
  if (SameText(code, "EN")) which = kLocEN;
  else if (SameText(code, "FR")) which = kLocFR;
  else if (SameText(code, "DE")) which = kLocDE;
  else if (SameText(code, "NL")) which = kLocNL;
  else if (SameText(code, "ES")) which = kLocES;
  return locales[which];
}

std::string MapCase(std::string_view text, std::string_view code, bool upper) {
  const locale_t loc = LocaleOf(code);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t cp = 0;
    const size_t len = NextChar(text, i, cp);
    // Invalid bytes are copied through unchanged. Without any locale, non-ASCII characters are
    // copied unchanged too.
    if (cp < 0 || (!loc && cp >= 0x80)) {
      out.append(text.substr(i, len));
    } else if (!loc) {  // no UTF-8 locale on the machine: ASCII only
      const char c = static_cast<char>(cp);
      out += upper ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c)
                   : (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else {
      // The mapped code point is re-encoded by AppendUtf8, so the output may differ from the input
      // in byte length.
      const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
      AppendUtf8(out, static_cast<char32_t>(mapped));
    }
    i += len;
  }
  return out;
}

// ---- dates ----------------------------------------------------------------------

constexpr const char* kShortDate = "dd.mm.yyyy";
// Together with kShortDate, these are the expansions of c, ddddd, dddddd, t and tt.
constexpr const char* kLongDate = "dddd, d mmmm yyyy";
constexpr const char* kShortTime = "hh:nn";
constexpr const char* kLongTime = "hh:nn:ss";
// Month names are indexed by month - 1; day names by DayOfWeek, where 0 is Sunday.
constexpr const char* kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Zero-pads on the left up to width and keeps a longer value whole: Pad(7, 2) is "07", Pad(2024,
// 2) is "2024".
std::string Pad(int value, int width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

bool DaysInMonthOk(int y, int m, int d) { return IsValidDate(y, m, d); }

// Tries 31, 30 and 29 in turn and returns the first valid day; February of a common year falls
// through to 28.
int DaysInMonth(int y, int m) {
  for (int d = 31; d > 28; --d)
    if (DaysInMonthOk(y, m, d)) return d;
  return 28;
}

char Upper(char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); }

class TDateFormatter {
 public:
  explicit TDateFormatter(TDateTime date) : date_(date), p_(DecodeDateTime(date)) {}

  void Format(std::string_view format, std::string& out, int depth = 0) {
    // Any am/pm marker anywhere in the format switches every hour field to the 12-hour clock, so
    // the format is checked once up front.
    const bool twelve = HasAmPm(format);
    bool afterHour = false;
    for (size_t i = 0; i < format.size();) {
      const char ch = format[i];
      const char up = Upper(ch);
      // Letters that take a run are gathered together, so "yyyy" is one token with run 4. Most
      // cases below clamp run, and what the clamp leaves, as in "dddddddd", is read again as a new
      // token.
      size_t run = 1;
      if (std::string_view("CDEMYHNSZT").find(up) != std::string_view::npos)
        while (i + run < format.size() && Upper(format[i + run]) == up) ++run;
      // Quoted text is copied without its quotes; an unclosed quote copies the rest of the format.
      if (ch == '"' || ch == '\'') {
        const size_t end = format.find(ch, i + 1);
        const size_t stop = end == std::string_view::npos ? format.size() : end;
        out.append(format.substr(i + 1, stop - i - 1));
        i = stop == format.size() ? stop : stop + 1;
        continue;
      }
      // An 'a' that starts none of the am/pm markers is copied as it is.
      if (up == 'A') {
        if (TryAmPm(format, i, out)) continue;
        out += ch;
        ++i;
        continue;
      }
      switch (up) {
        case 'C':
          Nested(kShortDate, out, depth);
          // The time is added only when the date has a fractional part, so midnight prints the
          // date alone.
          if (std::fabs(date_ - std::trunc(date_)) > 0) out += ' ', Nested(kLongTime, out, depth);
          run = 1;
          break;
        case 'D':
          run = std::min<size_t>(run, 6);
          if (run <= 2) out += Pad(p_.day, static_cast<int>(run));
          else if (run == 3) out += kDayShort[DayOfWeek()];
          else if (run == 4) out += kDayLong[DayOfWeek()];
          else Nested(run == 5 ? kShortDate : kLongDate, out, depth);
          break;
        case 'E':
          run = std::min<size_t>(run, 2);
          out += std::to_string(p_.year);
          break;
        case 'M':
          run = std::min<size_t>(run, 4);
          // An m or mm token directly after an h token means minutes. So "hh:mm" gives minutes,
          // while "hh:nn dd.mm" gives the month, because nn clears afterHour.
          if (afterHour && run <= 2) out += Pad(p_.minute, static_cast<int>(run));
          else if (run <= 2) out += Pad(p_.month, static_cast<int>(run));
          else out += (run == 3 ? kMonthShort : kMonthLong)[p_.month - 1];
          break;
        case 'Y':
          // y and yy give the last two digits (2024 gives "24"); three or more letters give four
          // digits, and the whole run is consumed.
          out += run <= 2 ? Pad(p_.year % 100, 2) : Pad(p_.year, 4);
          break;
        case 'H': {
          run = std::min<size_t>(run, 2);
          int h = p_.hour;
          // On the 12-hour clock, hours 0 and 12 both show 12, and 13 shows 1.
          if (twelve) h = h % 12 == 0 ? 12 : h % 12;
          out += Pad(h, static_cast<int>(run));
          break;
        }
        case 'N':
          run = std::min<size_t>(run, 2);
          out += Pad(p_.minute, static_cast<int>(run));
          break;
        case 'S':
          run = std::min<size_t>(run, 2);
          out += Pad(p_.second, static_cast<int>(run));
          break;
        case 'Z':
          // z gives the milliseconds unpadded and zzz gives three digits; zz is read as two single
          // z tokens.
          run = run >= 3 ? 3 : 1;
          out += Pad(p_.millisecond, run == 3 ? 3 : 1);
          break;
        case 'T':
          run = std::min<size_t>(run, 2);
          Nested(run == 1 ? kShortTime : kLongTime, out, depth);
          break;
        case '/':
          // '/' becomes the date separator '.'; ':' reaches the default case and is copied as the
          // time separator.
          out += '.';
          break;
        default:
          out += ch;
          break;
      }
      // Only letters update afterHour, so separators between an hour and the following minutes
      // keep it set.
      if (up >= 'A' && up <= 'Z') afterHour = up == 'H';
      i += run;
    }
  }

 private:
  void Nested(const char* format, std::string& out, int depth) {
    // Beyond two levels of expansion, nothing is written.
    if (depth < 2) Format(format, out, depth + 1);
  }

  static bool StartsWithNoCase(std::string_view s, size_t at, std::string_view what) {
    return s.size() >= at + what.size() && SameText(s.substr(at, what.size()), what);
  }

  static bool HasAmPm(std::string_view format) {
    for (size_t i = 0; i < format.size(); ++i)
      if (StartsWithNoCase(format, i, "am/pm") || StartsWithNoCase(format, i, "a/p") ||
          StartsWithNoCase(format, i, "ampm"))
        return true;
    return false;
  }

  bool TryAmPm(std::string_view format, size_t& i, std::string& out) const {
    const bool pm = p_.hour >= 12;
    if (StartsWithNoCase(format, i, "am/pm")) {
      // Copies the format's own letters, keeping their case: "am" for a morning hour, and the two
      // characters after the slash for an afternoon hour.
      const std::string_view word = format.substr(pm ? i + 3 : i, 2);
      out.append(word);
      i += 5;
      return true;
    }
    if (StartsWithNoCase(format, i, "a/p")) {
      // a/p writes the single character before or after the slash.
      out += format[pm ? i + 2 : i];
      i += 3;
      return true;
    }
    if (StartsWithNoCase(format, i, "ampm")) {
      out += pm ? "PM" : "AM";
      i += 4;
      return true;
    }
    return false;
  }

  int DayOfWeek() const {
    const int64_t day = static_cast<int64_t>(EncodeDate(p_.year, p_.month, p_.day));
    // Adding 6 maps day 0 to index 6. The outer +7 keeps negative days in range: day 1 gives 0
    // (Sunday), day -1 gives 5 (Friday).
    return static_cast<int>(((day + 6) % 7 + 7) % 7);  // 30 December 1899 was a Saturday
  }

  TDateTime date_;
  TDateParts p_;
};

}  // namespace

// Counts characters, so no multibyte character is split: a 31-character text gives 27 characters
// plus "...", 30 in all.
std::string ERTShortenText(std::string_view text) {
  if (ERTTextLength(text) <= 30) return std::string(text);
  return std::string(text.substr(0, ByteOffset(text, 27))) + "...";
}

TDateTime ERTTextToDate(std::string_view text) {
  // Positions are fixed byte offsets. A part starting past the end of the text reads 0, which
  // makes the date invalid and the result 0.
  if (Trim(text).empty()) return 0;
  auto part = [text](size_t from, size_t len) -> int {
    if (from >= text.size()) return 0;
    return StrToIntDef(text.substr(from, len), 0);
  };
  const int day = part(0, 2), month = part(3, 2), year = part(6, 4);
  return IsValidDate(year, month, day) ? EncodeDate(year, month, day) : 0;
}

std::string ERTPipeField(std::string_view text, int index) {
  // Fields are 1-based; an index below 1 yields "".
  if (index < 1) return {};
  size_t start = 0;
  for (int field = 1;; ++field) {
    const size_t bar = text.find('|', start);
    // The last field runs to the end of the text, since npos as a length takes the rest: "a|b"
    // gives "b" for index 2 and "" for index 3.
    if (field == index) return std::string(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) return {};
    start = bar + 1;
  }
}

std::string LocaleUpperCase(std::string_view text, std::string_view languageCode) {
  return MapCase(text, languageCode, true);
}

std::string LocaleLowerCase(std::string_view text, std::string_view languageCode) {
  return MapCase(text, languageCode, false);
}

int64_t ERTTextLength(std::string_view text) {
  int64_t n = 0;
  int32_t cp = 0;
  // n counts each step of NextChar, whatever its byte length.
  for (size_t i = 0; i < text.size(); ++n) i += NextChar(text, i, cp);
  return n;
}

std::string ERTSubText(std::string_view text, int64_t index, int64_t count) {
  if (count < 1) return {};
  if (index < 1) index = 1;
  // Skips index - 1 characters, then takes count characters, fewer if the text ends first:
  // ("häuser", 2, 3) gives "äus".
  const size_t from = ByteOffset(text, index - 1);
  if (from >= text.size()) return {};
  const std::string_view rest = text.substr(from);
  return std::string(rest.substr(0, ByteOffset(rest, count)));
}

std::string ERTEscapeMask(std::string_view text) {
  std::string s(text);
  // Each character is replaced over the whole text in turn. The inserted backslash is not in the
  // list, so nothing is escaped twice.
  for (const char* ch : {"L", "l", "C", "c", "A", "a", "0", "9", "!", "<", ">", "_"})
    s = ReplaceAll(s, ch, std::string("\\") + ch);
  return s;
}

TDateTime ERTDateOf(const Variant& value) {
  if (value.IsText()) {
    const std::string t = Trim(value.TextValue());
    // A numeric text is taken as the day number itself; only after that is the dd.mm.yyyy form
    // tried.
    if (auto d = TryTextToFloat(t)) return *d;
    if (!t.empty() && IsDotDateValid(t)) return DotTextToDate(t);
    throw EConvertError("Could not convert variant of type (String) into type (Date)");
  }
  if (value.IsNull() || value.IsArray() || value.VarType() == TVarType::varUnknown)
    throw EConvertError("Could not convert variant of type (" + VarTypeName(value.VarType()) + ") into type (Date)");
  return value.ToDouble();
}

std::string ERTFormatDateTime(std::string_view format, TDateTime date) {
  TDateFormatter f(date);
  std::string out;
  // An empty format means "c".
  f.Format(format.empty() ? std::string_view("c") : format, out);
  return out;
}

std::string ERTShortDateText(TDateTime date) { return ERTFormatDateTime(kShortDate, date); }

TDateTime ERTAddToDate(TDateTime date, int64_t count, int unit) {
  // Valid units are 0 (years), 1 (months) and 2 (days) only.
  if (unit != 0 && unit != 1 && unit != 2) throw EConvertError("Invalid date unit " + std::to_string(unit));
  const TDateParts p = DecodeDateTime(date);
  // The time of day is split off here so that it can be re-attached to the new date.
  const TDateTime time = EncodeTime(p.hour, p.minute, p.second, p.millisecond);
  if (unit == 2) {
    // The same time of day on the day count days later (day numbers before
    // 30 December 1899 count their time away from it).
    const double day = EncodeDate(p.year, p.month, p.day) + static_cast<double>(count);
    // Bounds the day number to the years 1 to 9999 before the time is re-attached.
    if (!(day >= -693593 && day <= 2958465)) throw EConvertError("Date out of range");
    // Day -1 at 06:00 becomes -1.25, not -0.75.
    return day < 0 ? day - time : day + time;
  }
  int64_t months = count;
  // Years are turned into months, so year and month steps are both done as one month count.
  if (unit == 0 && __builtin_mul_overflow(count, int64_t{12}, &months))
    throw EConvertError("Date out of range");
  int64_t total = 0;
  // Counts months from year 0: March 2024 is 2024 * 12 + 2 = 24290.
  if (__builtin_add_overflow(int64_t{p.year} * 12 + (p.month - 1), months, &total))
    throw EConvertError("Date out of range");
  // Floor division, also for negative totals: a total of -1 gives year -1 and month 12.
  const int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const int month = static_cast<int>(total - year * 12) + 1;
  if (year < 1 || year > 9999) throw EConvertError("Date out of range");
  const int y = static_cast<int>(year);
  // Clamps the day to the new month: 31 January plus one month gives 29 February in a leap year
  // and 28 February otherwise.
  const int day = std::min(p.day, DaysInMonth(y, month));
  const TDateTime whole = EncodeDate(y, month, day);
  return whole < 0 ? whole - time : whole + time;
}

}  // namespace kuvo
