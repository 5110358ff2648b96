/*
 * Checks the conversions between calendar dates and TDateTime day numbers. It covers the zero day,
 * the accepted years 1 to 9999 and the conversion errors past them, and the dot, year-month-day
 * and log-stamp texts, including what each parser returns for empty or bad input.
 */
#include "DateUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Errors.h"

namespace kuvo {
namespace {

TEST(StringsDateTest, KnownDayNumbers) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
  // Day 0 is 30 December 1899, so 1 January 1900 is two days later.
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_DOUBLE_EQ(EncodeDate(2005, 1, 1), 38353);
  TDateParts p = DecodeDateTime(EncodeDate(2009, 3, 5) + EncodeTime(14, 7, 9, 500));
  EXPECT_EQ(p.year, 2009);
  EXPECT_EQ(p.month, 3);
  EXPECT_EQ(p.day, 5);
  EXPECT_EQ(p.hour, 14);
  EXPECT_EQ(p.second, 9);
  EXPECT_EQ(p.millisecond, 500);
}

// Only the years 1 to 9999 decode; NaN, the infinities and larger values
// are a conversion error, not a date with a seven-digit year.
TEST(IntRanges, DatesOutsideTheYears1To9999AreConversionErrors) {
  const TDateTime first = EncodeDate(1, 1, 1);
  const TDateTime last = EncodeDate(9999, 12, 31);
  EXPECT_EQ(DateToDotText(first), "01.01.01");
  // Half a day before the first day still decodes to that day at noon: below zero the fraction
  // counts as a time of day by its size.
  EXPECT_EQ(DateTimeToYMDText(first - 0.5), "00010101 12:00:00");
  EXPECT_EQ(DateToDotText(last), "31.12.9999");
  EXPECT_EQ(DateTimeToYMDText(last + 0.99999), "99991231 23:59:59");
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // 1e19 and -9.3e18 lie just past the range of a 64-bit integer. The last two lie within a
  // millisecond of the day beyond each end and are refused with it.
  for (double d : {1e300, -1e300, kNaN, kInf, -kInf, 1e19, -9.3e18, first - 1, last + 1,
                   last + 0.9999999999, first - 0.9999999999}) {
    SCOPED_TRACE(d);
    EXPECT_THROW(DecodeDateTime(d), EConvertError);
    EXPECT_THROW(DateToDotText(d), EConvertError);
    EXPECT_THROW(DateToYMDText(d), EConvertError);
    EXPECT_THROW(DateTimeToYMDText(d), EConvertError);
  }
  try {
    DateToDotText(1e300);
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1E300' is not a valid date and time");
  }
}

TEST(StringsDateTest, DotTexts) {
  struct Case {
    const char* s;
    bool valid;
    TDateTime date;
  } cases[] = {
      {"05.03.2009", true, EncodeDate(2009, 3, 5)},
      {"31.02.2009", false, 0},
      {"", true, 0},
      {"  ", true, 0},
      {"1.1.09", true, EncodeDate(9, 1, 1)},  // years are taken as written
      {"aa.bb.cc", false, 0},
  };
  // Empty and blank texts are valid and give 0. An impossible day such as 31 February is invalid
  // and also gives 0, so the result alone cannot tell them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsDotDateValid(c.s), c.valid);
    EXPECT_DOUBLE_EQ(DotTextToDate(c.s), c.date);
  }
  EXPECT_EQ(DateToDotText(EncodeDate(2009, 3, 5)), "05.03.2009");
}

TEST(StringsDateTest, YMDTexts) {
  // Unlike the dot form, an empty text is not a valid year-month-day date.
  EXPECT_FALSE(IsYMDDateValid(""));
  EXPECT_TRUE(IsYMDDateValid("20090305"));
  EXPECT_FALSE(IsYMDDateValid("20090230"));
  EXPECT_EQ(DateToYMDText(EncodeDate(2009, 3, 5)), "20090305");
  TDateTime dt = *TryEncodeDateTime({2009, 3, 5, 14, 7, 9, 0});
  EXPECT_EQ(DateTimeToYMDText(dt), "20090305 14:07:09");
  EXPECT_EQ(DateTimeToYMDText(YMDTextToDateTime("20090305 14:07:09")), "20090305 14:07:09");
  // An hour of 25, or a text holding only a year, gives 0 rather than an error.
  EXPECT_DOUBLE_EQ(YMDTextToDateTime("20090305 25:07:09"), 0);
  EXPECT_DOUBLE_EQ(YMDTextToDateTime("2009"), 0);
}

TEST(StringsDateTest, LogTimeStamp) {
  // The 45 milliseconds are padded to three digits after the seconds.
  EXPECT_EQ(FormatLogTimeStamp(*TryEncodeDateTime({2009, 3, 5, 14, 7, 2, 45})),
            "05-03-2009 14:07:02.045");
}

}  // namespace
}  // namespace kuvo
