/*
 * Checks the string helpers, mostly through tables of input and expected output, each case named
 * by SCOPED_TRACE so a failure shows which row broke. Several tables run one input through sibling
 * functions that must agree, such as the three replace functions, or the field extractor against
 * the field counter and splitter. Tests that touch process-wide state, the numeric locale and the
 * stored command line, set it back at their end so later tests start from the usual state.
 * FakeObject answers property reads through IPublishedProperties so GetPropertyText can be checked
 * without real objects.
 */
#include "StrUtils.h"

#include <gtest/gtest.h>

#include <clocale>

#include "Errors.h"

namespace kuvo {
namespace {

// Fields count from 0, and an index past the end or below 0 gives "". A delimiter at the end adds
// an empty field, an empty string has no fields and an empty delimiter leaves the whole string as
// one field.
TEST(StringsTest, FieldsAndCounts) {
  struct Case {
    std::string s, delimiter;
    int index;
    std::string field;
    int count;
  } cases[] = {
      {"a,b,c", ",", 1, "b", 3},
      {"a,b,c", ",", 2, "c", 3},
      {"a,b,c", ",", 3, "", 3},
      {"a,b,c", ",", -1, "", 3},
      {"", ",", 0, "", 0},
      {"ab||cd", "||", 1, "cd", 2},
      {"x<<|>y", "<|>", 1, "", 1},  // a "<" right before "<|>" hides that delimiter
      {"x<|>y<|>", "<|>", 2, "", 3},
      {"abc", "", 0, "abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.delimiter);
    EXPECT_EQ(ExtractField(c.s, c.index, c.delimiter), c.field);
    EXPECT_EQ(CountDelimitedFields(c.s, c.delimiter), c.count);
    EXPECT_EQ(static_cast<int>(SplitFields(c.s, c.delimiter).size()), c.count);
  }
}

TEST(StringsTest, SearchHelpers) {
  // Pos and LastPos count from 1 and give 0 when nothing is found or the searched text is empty;
  // the last "aa" in "aaa" starts at 2.
  EXPECT_EQ(LastPos("aa", "aaa"), 2u);
  EXPECT_EQ(LastPos("", "aaa"), 0u);
  EXPECT_EQ(Pos("", "abc"), 0u);
  EXPECT_EQ(Pos("c", "abc"), 3u);
  EXPECT_EQ(IndexOfString("client.onhelp", {"Client.OnClientInit", "Client.OnHelp"}, false), 1);
  // With the third argument true, letter case counts, so "client.onhelp" no longer matches.
  EXPECT_EQ(IndexOfString("client.onhelp", {"Client.OnHelp"}, true), -1);
  // Unlike Pos, IndexOfChar counts from 0.
  EXPECT_EQ(IndexOfChar('c', "abc"), 2);
  // Blank items are skipped, so " a , , b ," holds 2.
  EXPECT_EQ(CountListItems(" a , , b ,", ','), 2);
  EXPECT_EQ(CountListItems("", ','), 0);
  // Either slash ends a folder part.
  EXPECT_EQ(ExtractNamePart("C:\\dir/sub\\file.txt"), "file.txt");
  EXPECT_EQ(ExtractNamePart("file"), "file");
}

TEST(StringsTest, FindStatementEnd) {
  // The ";" inside quotes is skipped; the result is one past the index of the ending ";" (17 gives
  // 18), or 0 when none follows.
  EXPECT_EQ(FindStatementEnd("select ';' from t; x", 0), 18u);
  EXPECT_EQ(FindStatementEnd("select ';' from t", 0), 0u);
  EXPECT_EQ(FindStatementEnd("a;b;", 2), 4u);
}

TEST(StringsTest, ReplaceFamilyAgrees) {
  struct Case {
    std::string s, from, to, expected;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
      {"abab", "ab", "xy", "xyxy"},
      {"aaa", "aa", "b", "ba"},      // no overlap, left to right
      {"abc", "", "x", "abc"},
      {"a\r\nb\r\n", "\r\n", "||", "a||b||"},
      {"AbA", "a", "x", "AbA"},      // case-sensitive
  };
  // All three replace functions must give the same result for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.expected);
    EXPECT_EQ(FastReplaceAll(c.s, c.from, c.to), c.expected);
    EXPECT_EQ(QuickReplaceAll(c.s, c.from, c.to), c.expected);
  }
}

TEST(StringsTest, Converters) {
  std::string s = "a\nb\r\nc\rd\n";
  // Bare LF becomes CRLF, while an existing CRLF and a lone CR stay as they are.
  ConvertLFToCRLF(s);
  EXPECT_EQ(s, "a\r\nb\r\nc\rd\r\n");
  EXPECT_EQ(ReplaceNonAlphaNum("a-b.9 Z"), "a_b_9_Z");
  EXPECT_EQ(ReplaceNonAlphaNum("\xc3\xa4x"), "_x");  // one character, one "_"
  EXPECT_EQ(MakeWordKey("two words"), "two_words");
  // A single word gets a leading "_", and empty text gives "_".
  EXPECT_EQ(MakeWordKey("word"), "_word");
  EXPECT_EQ(MakeWordKey(""), "_");
  EXPECT_EQ(BoolToText(true), "true");
  EXPECT_EQ(TriStateToInt(2), 2);
  // 2 stays 2, while 3 gives -1.
  EXPECT_EQ(TriStateToInt(3), -1);
}

TEST(StringsTest, Integers) {
  struct Case {
    const char* s;
    std::optional<int32_t> v;
  } cases[] = {
      {"42", 42},   {"  -7", -7},        {"+5", 5},       {"$FF", 255},  {"0x10", 16},
      {"$FFFFFFFF", -1}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
      {"", std::nullopt}, {"12 ", std::nullopt}, {"1a", std::nullopt}, {"-", std::nullopt},
  };
  // Leading blanks are allowed but trailing ones are not. "$" and "0x" mark hexadecimal, which may
  // fill all 32 bits ($FFFFFFFF is -1), while decimal text past INT32_MAX fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(TryStrToInt(c.s), c.v);
  }
  // StrToInt throws EConvertError where StrToIntDef returns the default.
  EXPECT_THROW(StrToInt("x"), EConvertError);
  EXPECT_EQ(StrToIntDef("x", 9), 9);
}

// Decimal and hexadecimal texts alike must give a value that fits 64 bits;
// the 32-bit reading keeps filling 32 bits from a hexadecimal text.
TEST(IntRanges, SixtyFourBitTextsAreRangeChecked) {
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  const struct {
    const char* s;
    std::optional<int64_t> v;
  } cases[] = {
      {"9223372036854775807", kMax},   {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin},  {"-9223372036854775809", std::nullopt},
      {"$7FFFFFFFFFFFFFFF", kMax},     {"0x7fffffffffffffff", kMax},
      {"-$8000000000000000", kMin},    {"-0X8000000000000000", kMin},
      {"$8000000000000000", std::nullopt}, {"$FFFFFFFFFFFFFFFF", std::nullopt},
      {"-$8000000000000001", std::nullopt}, {"-$FFFFFFFFFFFFFFFF", std::nullopt},
      {"$10000000000000000", std::nullopt}, {"-$1", -1}, {"-0", 0}, {"-$0", 0},
  };
  // Decimal and hexadecimal text with or without a sign must stay within INT64_MIN to INT64_MAX;
  // "-$1" is -1, and "-0" and "-$0" are 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(TryStrToInt64(c.s), c.v);
  }
  EXPECT_EQ(TryStrToInt("$FFFFFFFF"), -1);
  EXPECT_EQ(TryStrToInt("-$80000000"), INT32_MIN);
  // Hexadecimal text wider than 32 bits fails for the 32-bit reader, even if it is all F.
  EXPECT_EQ(TryStrToInt("$FFFFFFFFFFFFFFFF"), std::nullopt);
  EXPECT_EQ(TryStrToInt("$100000000"), std::nullopt);
}

TEST(StringsTest, FloatTextsIgnoreLocale) {
  // A locale with "," as decimal separator must change nothing.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(locale);
    // The expected decimal point for the locale; if setlocale fails or the locale uses another
    // point, the C locale is restored and the test is skipped.
    const char point = *locale == 'C' ? '.' : ',';
    if (!std::setlocale(LC_NUMERIC, locale) || std::localeconv()->decimal_point[0] != point) {
      std::setlocale(LC_NUMERIC, "C");
      GTEST_SKIP() << "locale " << locale
                   << " is not installed (scripts/install-deps.sh generates it): the locale half did not run";
    }
    // Either "," or "." is read as the decimal point in both locales. A text holding both,
    // letters, empty text and nan give the default, while TextToFloat reads empty text as 0 and
    // throws on letters.
    EXPECT_DOUBLE_EQ(TextToFloat("1,5"), 1.5);
    EXPECT_DOUBLE_EQ(TextToFloat("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(TextToFloat(""), 0);
    EXPECT_DOUBLE_EQ(TextToFloatDef("1.234,5", -1), -1);
    EXPECT_DOUBLE_EQ(TextToFloatDef("abc", -1), -1);
    EXPECT_DOUBLE_EQ(TextToFloatDef("", -1), -1);
    EXPECT_DOUBLE_EQ(TextToFloatDef("nan", -1), -1);
    EXPECT_DOUBLE_EQ(TextToFloatDef(" -2.5E3 ", 0), -2500);
    EXPECT_THROW(TextToFloat("x"), EConvertError);
    EXPECT_EQ(FloatToDotText(1234.5), "1234.5");
  }
  // Restores the C locale for later tests.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(StringsTest, FloatToDotTextGeneralFormat) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},           {1, "1"},           {-0.5, "-0.5"},     {0.1, "0.1"},
      {100, "100"},       {0.0001, "0.0001"}, {0.00001, "1E-5"},  {1e15, "1E15"},
      {123456789012345, "123456789012345"},   {1.5e20, "1.5E20"}, {1.0 / 3, "0.333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Up to 15 significant digits, with exponent form below 0.0001 (1E-5) and from 1e15 up (1E15);
    // 1/3 shows 15 threes.
    EXPECT_EQ(FloatToDotText(c.v), c.text);
  }
}

TEST(StringsTest, CheckPageRanges) {
  struct Case {
    const char* s;
    int result;
  } cases[] = {
      {"", 0},          {"10 1-4, 5-10", 0}, {"10,1-4,6-10", 1}, {"10,1-5,5-10", 1},
      {"10,1-4,5-10,", 0}, {"10,1-x,5-10", 2}, {"10", 1},         {"0", 0},
      {"10,1-11", 1},   {"10,5", 1},         {"-3", 1},          {"10,\"1-10\"", 0},
  };
  // Gaps, overlaps, a range past the page count, a single page, a lone number and a negative
  // number give 1; a letter in a range gives 2; the rest, empty text included, give 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(CheckPageRanges(c.s), c.result);
  }
}

TEST(StringsTest, CommaText) {
  // Commas and blanks separate items and quotes group "d e"; each comma with nothing after it adds
  // an empty item.
  EXPECT_EQ(SplitCommaText("a, b c,\"d e\",,"),
            (std::vector<std::string>{"a", "b", "c", "d e", "", ""}));
}

TEST(StringsTest, CommandLineParam) {
  const char* argv[] = {"prog", "/s", "/Stop"};
  // Parameters match whole and without regard to letter case, and argv[0] is not a parameter.
  SetCommandLine(3, argv);
  EXPECT_TRUE(HasCommandLineParam("/S"));
  EXPECT_FALSE(HasCommandLineParam("/St"));
  EXPECT_FALSE(HasCommandLineParam("prog"));
  // Clears the stored command line so other tests do not see it.
  SetCommandLine(0, nullptr);
}

class FakeObject : public IPublishedProperties {
 public:
  std::optional<TPropertyText> ReadPublishedProperty(std::string_view name,
                                                     bool) const override {
    // The second member is true for Enabled and Visible, whose values GetPropertyText returns as
    // lowercase true or false.
    if (name == "Caption") return TPropertyText{"Hello", false};
    if (name == "Enabled") return TPropertyText{"True", true};
    if (name == "Visible") return TPropertyText{"0", true};
    if (name == "Broken") throw std::runtime_error("read failed");
    return std::nullopt;
  }
};

TEST(StringsTest, PropertyText) {
  FakeObject obj;
  EXPECT_EQ(GetPropertyText(&obj, "Caption", true), "Hello");
  EXPECT_EQ(GetPropertyText(&obj, "Enabled", true), "true");
  EXPECT_EQ(GetPropertyText(&obj, "Visible", true), "false");
  // A read that throws, a missing property and a null object all give empty text.
  EXPECT_EQ(GetPropertyText(&obj, "Broken", true), "");
  EXPECT_EQ(GetPropertyText(&obj, "Missing", true), "");
  EXPECT_EQ(GetPropertyText(nullptr, "Caption", true), "");
}

// What a log shows of a text: control characters and bytes of broken UTF-8
// escaped, every character of UTF-8 that is no control kept.
TEST(LogControlCharacters, EscapeLogText) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text \\ / ~", "plain text \\ / ~"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1b\\x1f\\x7f"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},  // C1 controls; NBSP kept
      {"\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"\xc1\xbf\xe0\x9f\xbf", "\\xc1\\xbf\\xe0\\x9f\\xbf"},            // overlong
      {"\xed\xa0\x80\xf4\x90\x80\x80", "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},  // surrogate, beyond U+10FFFF
      {"\xf5\xff\x80", "\\xf5\\xff\\x80"},
      {"end\xe2\x82", "end\\xe2\\x82"},  // cut short
      {"\xe2\x82\x1b", "\\xe2\\x82\\x1b"},
      {"", ""},
  };
  // Each row's escaped form is also its trace label, so a failing row names itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(EscapeLogText(c.text), c.shown);
  }
  // One pass: a long text of broken sequences is escaped byte by byte.
  const std::string broken(1 << 20, '\xe2');
  // Each of the 2^20 bytes becomes a four-character \xNN escape.
  EXPECT_EQ(EscapeLogText(broken).size(), broken.size() * 4);
}

}  // namespace
}  // namespace kuvo
