#include "DateUtils.h"

#include <gtest/gtest.h>

namespace kuvo {
namespace {

TEST(StringsDateTest, KnownDayNumbers) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsDotDateValid(c.s), c.valid);
    EXPECT_DOUBLE_EQ(DotTextToDate(c.s), c.date);
  }
  EXPECT_EQ(DateToDotText(EncodeDate(2009, 3, 5)), "05.03.2009");
}

TEST(StringsDateTest, YMDTexts) {
  EXPECT_FALSE(IsYMDDateValid(""));
  EXPECT_TRUE(IsYMDDateValid("20090305"));
  EXPECT_FALSE(IsYMDDateValid("20090230"));
  EXPECT_EQ(DateToYMDText(EncodeDate(2009, 3, 5)), "20090305");
  TDateTime dt = *TryEncodeDateTime({2009, 3, 5, 14, 7, 9, 0});
  EXPECT_EQ(DateTimeToYMDText(dt), "20090305 14:07:09");
  EXPECT_EQ(DateTimeToYMDText(YMDTextToDateTime("20090305 14:07:09")), "20090305 14:07:09");
  EXPECT_DOUBLE_EQ(YMDTextToDateTime("20090305 25:07:09"), 0);
  EXPECT_DOUBLE_EQ(YMDTextToDateTime("2009"), 0);
}

TEST(StringsDateTest, LogTimeStamp) {
  EXPECT_EQ(FormatLogTimeStamp(*TryEncodeDateTime({2009, 3, 5, 14, 7, 2, 45})),
            "05-03-2009 14:07:02.045");
}

}  // namespace
}  // namespace kuvo
