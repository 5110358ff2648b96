/*
 * Converts between calendar dates and the day-count doubles declared in DateUtils.h, and between
 * those values and fixed texts. Encoding checks the fields, turns the date into days since 1970
 * with the March-based civil arithmetic below, and shifts by kUnixDateDelta. Decoding reverses
 * this and splits the fraction into milliseconds. The text readers return 0 for any text they
 * cannot make a valid date of; the writers throw through DecodeDateTime on values outside years 1
 * to 9999. Now reads a clock pointer that is held atomically and can be replaced.
 */
#include "DateUtils.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr double kMSecsPerDay = 86400000.0;
constexpr int kUnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so February and its leap day end the year, and January and
  // February belong to the year before. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // Inverse of DaysFromCivil: z is counted from the March-based start, split into 400-year eras,
  // then into the year of the era, and months again run from March (mp 0) to February (mp 11).
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// Wall-clock seconds split by the local time zone, with the nanoseconds truncated to milliseconds.
TDateTime RealNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateParts p{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
               local.tm_min,         local.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
  return *TryEncodeDateTime(p);
}

std::atomic<TClockFn> g_clock{nullptr};

[[noreturn]] void ThrowInvalidDateTime(TDateTime dt) {
  throw EConvertError("'" + FloatToDotText(dt) + "' is not a valid date and time");
}

// The integer in s (Delphi StrToIntDef with 0 as default).
int FieldInt(std::string_view s) { return StrToIntDef(s, 0); }

}  // namespace

bool IsValidDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

TDateTime EncodeDate(int year, int month, int day) {
  if (!IsValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(year, month, day) + kUnixDateDelta);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (!IsValidTime(hour, minute, second, millisecond))
    throw EConvertError("Invalid argument to time encode");
  return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMSecsPerDay;
}

// Both checks come first, so the Encode calls below cannot throw and invalid parts give nullopt.
std::optional<TDateTime> TryEncodeDateTime(const TDateParts& p) {
  if (!IsValidDate(p.year, p.month, p.day) ||
      !IsValidTime(p.hour, p.minute, p.second, p.millisecond))
    return std::nullopt;
  // Example: 29 December 1899 at 06:00 is -1 and 0.25, so -1.25; 30 December 1899 is day 0 and
  // takes the plus branch.
  double date = EncodeDate(p.year, p.month, p.day);
  double time = EncodeTime(p.hour, p.minute, p.second, p.millisecond);
  // Before 30 December 1899 the time counts away from zero, as the day does.
  return date < 0 ? date - time : date + time;
}

TDateParts DecodeDateTime(TDateTime dt) {
  // Only dates that EncodeDate can make (years 1 to 9999) are decoded; NaN
  // and larger values would not even fit the integers below.
  constexpr double kFirstDay = -693593;  // 1 January 0001
  constexpr double kLastDay = 2958465;   // 31 December 9999
  // The test is negated so that NaN, for which every comparison is false, is rejected as well; the
  // bounds admit the fractions of the first and last day.
  if (!(dt > kFirstDay - 1 && dt < kLastDay + 1)) ThrowInvalidDateTime(dt);
  TDateParts p;
  double whole = std::trunc(dt);
  // Milliseconds of the fraction's magnitude, because the time counts away from zero: -1.25 gives
  // whole -1 and 21600000 ms, which is 1899-12-29 06:00.
  int64_t ms = std::llround(std::fabs(dt - whole) * kMSecsPerDay);
  if (ms >= static_cast<int64_t>(kMSecsPerDay)) {  // rounding reached the next day
    ms -= static_cast<int64_t>(kMSecsPerDay);
    // Example: 25569.9999999999 rounds to 86400000 ms and becomes 1970-01-02 00:00:00.000.
    whole += dt < 0 ? -1 : 1;
    // The carry can step past the first or last day, so the range is checked again.
    if (whole < kFirstDay || whole > kLastDay) ThrowInvalidDateTime(dt);
  }
  CivilFromDays(static_cast<int64_t>(whole) - kUnixDateDelta, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.hour = static_cast<int>(ms / 3600000);
  return p;
}

TDateTime Now() {
  TClockFn clock = g_clock.load();
  return clock ? clock() : RealNow();
}

void SetClockForTesting(TClockFn clock) { g_clock.store(clock); }

std::string DateToDotText(TDateTime d) {
  TDateParts p = DecodeDateTime(d);
  char buf[32];
  // %.2d gives at least two digits, so 1 February 2024 reads 01.02.2024.
  std::snprintf(buf, sizeof buf, "%.2d.%.2d.%.2d", p.day, p.month, p.year);
  return buf;
}

TDateTime DotTextToDate(std::string_view s) {
  // Blank text is 0, the no-date value. A missing or non-numeric field reads as 0 and makes the
  // date invalid, which also gives 0. Example: "1.2.2024" gives 1 February 2024.
  if (Trim(s).empty()) return 0;
  int day = FieldInt(ExtractField(s, 0, "."));
  int month = FieldInt(ExtractField(s, 1, "."));
  int year = FieldInt(ExtractField(s, 2, "."));
  return IsValidDate(year, month, day) ? EncodeDate(year, month, day) : 0;
}

bool IsDotDateValid(std::string_view s) {
  // Blank text counts as valid. A date that encodes to 0 (30.12.1899) reads as invalid, since 0 is
  // the no-date value.
  return Trim(s).empty() || DotTextToDate(s) != 0;
}

std::string DateToYMDText(TDateTime d) {
  TDateParts p = DecodeDateTime(d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d", p.year, p.month, p.day);
  return buf;
}

TDateTime YMDTextToDate(std::string_view s) {
  // Digits are read at fixed places: YYYY at 0, MM at 4, DD at 6. Anything after the eighth
  // character is ignored.
  if (s.size() < 8) return 0;
  int year = FieldInt(s.substr(0, 4));
  int month = FieldInt(s.substr(4, 2));
  int day = FieldInt(s.substr(6, 2));
  return IsValidDate(year, month, day) ? EncodeDate(year, month, day) : 0;
}

bool IsYMDDateValid(std::string_view s) { return YMDTextToDate(s) != 0; }

std::string DateTimeToYMDText(TDateTime dt) {
  TDateParts p = DecodeDateTime(dt);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d %.2d:%.2d:%.2d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

TDateTime YMDTextToDateTime(std::string_view s) {
  // The characters at 8, 11 and 14 are not checked, the milliseconds are 0, and invalid parts give
  // 0.
  if (s.size() < 17) return 0;
  TDateParts p{FieldInt(s.substr(0, 4)),  FieldInt(s.substr(4, 2)),  FieldInt(s.substr(6, 2)),
               FieldInt(s.substr(9, 2)),  FieldInt(s.substr(12, 2)), FieldInt(s.substr(15, 2)),
               0};
  return TryEncodeDateTime(p).value_or(0);
}

std::string FormatLogTimeStamp(TDateTime dt) {
  TDateParts p = DecodeDateTime(dt);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2d-%.2d-%.4d %.2d:%.2d:%.2d.%.3d", p.day, p.month, p.year,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

}  // namespace kuvo
