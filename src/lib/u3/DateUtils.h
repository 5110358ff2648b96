#pragma once
// Date-time values are days since 30 December 1899 with the time of day as the
// fraction (TDateTime); 0 stands for "no date". The fixed texts exchanged with
// clients and files ("dd.mm.yyyy", "YYYYMMDD", "YYYYMMDD HH:MM:SS") are
// independent of the machine's locale.
#include <optional>
#include <string>
#include <string_view>

namespace kuvo {

using TDateTime = double;

struct TDateParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int millisecond);
// Throws EConvertError for an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
std::optional<TDateTime> TryEncodeDateTime(const TDateParts& parts);
// Throws EConvertError for a value outside the years 1 to 9999 (NaN and the
// infinities included); so do the texts below, which decode their value.
TDateParts DecodeDateTime(TDateTime dt);

// The local time now; tests may replace the clock.
TDateTime Now();
using TClockFn = TDateTime (*)();
void SetClockForTesting(TClockFn clock);  // nullptr restores the real clock

std::string DateToDotText(TDateTime d);
TDateTime DotTextToDate(std::string_view s);
bool IsDotDateValid(std::string_view s);
std::string DateToYMDText(TDateTime d);
TDateTime YMDTextToDate(std::string_view s);
bool IsYMDDateValid(std::string_view s);
std::string DateTimeToYMDText(TDateTime dt);
TDateTime YMDTextToDateTime(std::string_view s);

// "dd-mm-yyyy hh:nn:ss.zzz", the time stamp of log lines.
std::string FormatLogTimeStamp(TDateTime dt);

}  // namespace kuvo
