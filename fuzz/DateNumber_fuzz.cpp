// The date and number text readers (dates and amounts from clients, files
// and settings). Decimal integers read exactly what a plain reference reads
// (or nothing on overflow); a date that reads is written and read back to
// the same day; any 8 bytes as a date value decode to a valid date or are
// refused, never with undefined behaviour; number texts written by the
// server read back.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "DateUtils.h"
#include "Errors.h"
#include "FuzzSupport.h"
#include "StrUtils.h"

namespace {

using kuvo::fuzz::Show;

// Blanks, an optional sign, decimal digits, nothing else: the value, or
// nullopt when the text is no such number or does not fit 64 bits.
std::optional<std::optional<int64_t>> ReferenceDecimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return std::optional<int64_t>();
  return std::optional<int64_t>(negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v));
}

void CheckIntegers(std::string_view s) {
  const std::optional<int32_t> i32 = kuvo::TryStrToInt(s);
  const std::optional<int64_t> i64 = kuvo::TryStrToInt64(s);
  if (i32) {
    FUZZ_CHECK(kuvo::TryStrToInt(kuvo::IntToStr(*i32)) == i32, Show(s));
    FUZZ_CHECK(kuvo::StrToIntDef(s, 7) == *i32, Show(s));
  }
  if (i64) FUZZ_CHECK(kuvo::TryStrToInt64(kuvo::IntToStr(*i64)) == i64, Show(s));
  if (const auto reference = ReferenceDecimal(s)) {
    FUZZ_CHECK(i64 == *reference, Show(s) + " read as " + (i64 ? std::to_string(*i64) : "nothing"));
    const bool fits32 = *reference && **reference >= INT32_MIN && **reference <= INT32_MAX;
    FUZZ_CHECK(i32.has_value() == fits32, Show(s));
    if (fits32) FUZZ_CHECK(*i32 == **reference, Show(s));
  }
}

void CheckFloats(std::string_view s) {
  FUZZ_CHECK(kuvo::NormalizeDecimalText(s).size() == s.size(), Show(s));
  const std::optional<double> d = kuvo::TryTextToFloat(s);
  if (d && std::isfinite(*d)) {
    const std::string text = kuvo::FloatToDotText(*d);
    const std::optional<double> back = kuvo::TryTextToFloat(text);
    FUZZ_CHECK(back.has_value(), Show(s) + " written as " + Show(text));
    FUZZ_CHECK(std::fabs(*back - *d) <= std::fabs(*d) * 1e-14, Show(s) + " written as " + Show(text));
  }
  kuvo::TextToFloatDef(s, 0.5);
  const int ranges = kuvo::CheckPageRanges(s);
  FUZZ_CHECK(ranges >= 0 && ranges <= 2, std::to_string(ranges));
  kuvo::SplitCommaText(s);
}

void CheckDates(std::string_view s) {
  const kuvo::TDateTime dot = kuvo::DotTextToDate(s);
  if (dot != 0) {
    FUZZ_CHECK(kuvo::DotTextToDate(kuvo::DateToDotText(dot)) == dot, Show(s));
    FUZZ_CHECK(kuvo::IsDotDateValid(s), Show(s));
  }
  const kuvo::TDateTime ymd = kuvo::YMDTextToDate(s);
  if (ymd != 0) FUZZ_CHECK(kuvo::YMDTextToDate(kuvo::DateToYMDText(ymd)) == ymd, Show(s));
  const kuvo::TDateTime stamp = kuvo::YMDTextToDateTime(s);
  if (stamp != 0) {
    const std::string text = kuvo::DateTimeToYMDText(stamp);
    FUZZ_CHECK(kuvo::YMDTextToDateTime(text) == stamp, Show(s) + " written as " + text);
  }
}

// Any double as a date value (the component stream and the database carry
// them): decoding gives a valid date and time of day, or refuses the value.
void CheckDateValue(const uint8_t* data, size_t size) {
  if (size < 8) return;
  double dt;
  std::memcpy(&dt, data, 8);
  kuvo::TDateParts p;
  try {
    p = kuvo::DecodeDateTime(dt);
  } catch (const kuvo::EConvertError&) {
    return;  // not a date (NaN, infinite or beyond the years a date has)
  }
  FUZZ_CHECK(kuvo::IsValidDate(p.year, p.month, p.day) && kuvo::IsValidTime(p.hour, p.minute, p.second, p.millisecond),
             std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day) + " " +
                 std::to_string(p.hour) + ":" + std::to_string(p.minute) + ":" + std::to_string(p.second));
  kuvo::FormatLogTimeStamp(dt);
  kuvo::DateToDotText(dt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  CheckIntegers(s);
  CheckFloats(s);
  CheckDates(s);
  CheckDateValue(data, size);
  return 0;
}
