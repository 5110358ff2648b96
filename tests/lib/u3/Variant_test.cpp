/*
 * Checks the Variant value type: which kind each constructor produces, conversions to text,
 * integer, double and boolean, loose comparison through VarCompare and VarEquals, strict equality
 * through ==, and arrays with their bounds. Failed conversions throw EConvertError, payload access
 * of the wrong kind ELogicError, and out-of-bounds elements EListError. Tables of cases drive most
 * tests, with SCOPED_TRACE naming the failing case.
 */
#include "Variant.h"

#include <gtest/gtest.h>

#include <cmath>

#include "DateUtils.h"
#include "Errors.h"

namespace kuvo {
namespace {

TEST(VariantTest, ConstructorsKeepTheKindAndWidth) {
  // Overloads pick the kind from the argument's C++ type, so int8_t gives varShortInt and plain
  // int varInteger; named factories make the kinds that share a C++ type with another, such as
  // Currency, Date, WideText and Null.
  struct Case {
    Variant v;
    TVarType type;
  } cases[] = {
      {Variant(), TVarType::varEmpty},
      {Variant::Null(), TVarType::varNull},
      {Variant(int8_t{-5}), TVarType::varShortInt},
      {Variant(uint8_t{200}), TVarType::varByte},
      {Variant(int16_t{-300}), TVarType::varSmallint},
      {Variant(uint16_t{60000}), TVarType::varWord},
      {Variant(7), TVarType::varInteger},
      {Variant(uint32_t{4000000000u}), TVarType::varLongWord},
      {Variant(int64_t{1} << 40), TVarType::varInt64},
      {Variant(1.5f), TVarType::varSingle},
      {Variant(1.5), TVarType::varDouble},
      {Variant::Currency(12345), TVarType::varCurrency},
      {Variant::Date(44000.5), TVarType::varDate},
      {Variant(true), TVarType::varBoolean},
      {Variant("text"), TVarType::varString},
      {Variant(std::string("text")), TVarType::varString},
      {Variant::WideText("text"), TVarType::varOleStr},
      {Variant::Array({Variant(1)}), TVarType::varArray},
      {Variant::Unknown(), TVarType::varUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(VarTypeName(c.type));
    EXPECT_EQ(c.v.VarType(), c.type);
  }
  // Unsigned kinds widen without sign: 4000000000 stays positive.
  EXPECT_EQ(Variant(uint8_t{200}).IntegerValue(), 200);
  EXPECT_EQ(Variant(uint32_t{4000000000u}).IntegerValue(), 4000000000LL);
}

TEST(VariantTest, ToTextAndVarToText) {
  struct Case {
    Variant v;
    const char* text;     // VarToStr / ToText
    const char* varText;  // VarToText
  } cases[] = {
      {Variant(), "", ""},
      {Variant::Null(), "", ""},
      {Variant(true), "True", "true"},
      {Variant(false), "False", "false"},
      {Variant(-42), "-42", "-42"},
      {Variant(int64_t{-9000000000}), "-9000000000", "-9000000000"},
      {Variant(uint32_t{4000000000u}), "4000000000", "4000000000"},
      {Variant(2.5), "2.5", "2.5"},
      {Variant(0.1f), "0.1", "0.1"},  // 7 digits for a single, not 0.100000001490116
      {Variant::Currency(125000), "12.5", "12.5"},
      {Variant::Currency(-1), "-0.0001", "-0.0001"},
      {Variant::Currency(30000), "3", "3"},
      {Variant::Date(EncodeDate(2020, 12, 31)), "31.12.2020", "31.12.2020"},
      {Variant::Date(EncodeDate(2020, 12, 31) + EncodeTime(13, 5, 9, 0)), "31.12.2020 13:05:09",
       "31.12.2020 13:05:09"},
      {Variant("abc"), "abc", "abc"},
      {Variant::WideText("\xC3\xA9"), "\xC3\xA9", "\xC3\xA9"},
  };
  // Currency is stored times 10000: 125000 prints 12.5, -1 prints -0.0001 and 30000 prints 3 with
  // no trailing zeros. Dates print day.month.year, adding the time only when there is one.
  // Booleans are the only difference: capitalised for ToText and VarToStr, lower case for
  // VarToText.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v.ToText(), c.text);
    EXPECT_EQ(VarToStr(c.v), c.text);
    EXPECT_EQ(VarToText(c.v), c.varText);
  }
  // Arrays and Unknown have no text form.
  EXPECT_THROW(Variant::Array({}).ToText(), EConvertError);
  EXPECT_THROW(Variant::Unknown().ToText(), EConvertError);
}

TEST(VariantTest, ToInteger) {
  // Empty gives 0 and true gives -1, but Null fails. Floats and currency round half to even: 2.5
  // gives 2, 3.5 gives 4, -2.5 gives -2, Currency 25000 (2.5) gives 2, and -15001 is -1.5001, past
  // the half, so -2.
  struct Case {
    Variant v;
    std::optional<int32_t> expected;  // nullopt: EConvertError
  } cases[] = {
      {Variant(), 0},
      {Variant::Null(), std::nullopt},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant(int8_t{-128}), -128},
      {Variant(uint32_t{4000000000u}), std::nullopt},  // out of range
      {Variant(int64_t{1} << 40), std::nullopt},
      {Variant(2.5), 2},  // half to even
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(1e300), std::nullopt},
      {Variant::Currency(25000), 2},  // 2.5
      {Variant::Currency(35000), 4},
      {Variant::Currency(-15001), -2},
      {Variant("17"), 17},
      {Variant(" -17"), -17},
      {Variant("$FF"), 255},
      {Variant("$FFFFFFFF"), -1},
      {Variant("1,5"), 2},
      {Variant("1.5"), 2},
      {Variant(""), std::nullopt},
      {Variant("abc"), std::nullopt},
      {Variant("true"), std::nullopt},  // a text must read as a number
      {Variant::Array({}), std::nullopt},
  };
  // Text must parse as a number, leading spaces allowed: a leading '$' reads hex, so "$FF" is 255
  // and "$FFFFFFFF" wraps to -1 in 32 bits, and "1,5" and "1.5" both read as 1.5 and round to 2.
  // TryToInteger gives an empty optional wherever ToInteger throws.
  for (const auto& c : cases) {
    SCOPED_TRACE(VarTypeName(c.v.VarType()) + " " +
                 (c.v.IsText() ? c.v.TextValue() : std::string()));
    if (c.expected) {
      EXPECT_EQ(c.v.ToInteger(), *c.expected);
      EXPECT_EQ(c.v.TryToInteger(), c.expected);
    } else {
      EXPECT_THROW(c.v.ToInteger(), EConvertError);
      EXPECT_FALSE(c.v.TryToInteger());
    }
  }
  // ToInt64 accepts values ToInteger rejects as out of range, from an integer or from text.
  EXPECT_EQ(Variant(int64_t{1} << 40).ToInt64(), int64_t{1} << 40);
  EXPECT_EQ(Variant("9000000000").ToInt64(), 9000000000LL);
}

TEST(VariantTest, ToDoubleAndToBoolean) {
  EXPECT_EQ(Variant().ToDouble(), 0.0);
  // true is -1 here too, and Currency 12345 divided by 10000 is 1.2345.
  EXPECT_EQ(Variant(true).ToDouble(), -1.0);
  EXPECT_EQ(Variant::Currency(12345).ToDouble(), 1.2345);
  EXPECT_EQ(Variant("2,25").ToDouble(), 2.25);
  EXPECT_EQ(Variant(1.25f).ToDouble(), 1.25);
  EXPECT_THROW(Variant::Null().ToDouble(), EConvertError);
  EXPECT_THROW(Variant("x").ToDouble(), EConvertError);

  // Boolean text is read regardless of case and surrounding spaces, numeric text is true unless
  // zero, and any other text fails, as does Null.
  struct Case {
    Variant v;
    std::optional<bool> expected;
  } cases[] = {
      {Variant(), false},          {Variant(true), true},       {Variant(0), false},
      {Variant(-3), true},         {Variant(0.0), false},       {Variant("TRUE"), true},
      {Variant(" false "), false}, {Variant("0"), false},       {Variant("2"), true},
      {Variant("yes"), std::nullopt}, {Variant::Null(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.IsText() ? c.v.TextValue() : VarTypeName(c.v.VarType()));
    if (c.expected) {
      EXPECT_EQ(c.v.ToBoolean(), *c.expected);
    } else {
      EXPECT_THROW(c.v.ToBoolean(), EConvertError);
    }
  }
}

TEST(VariantTest, CompareFollowsTheClassLibraryRules) {
  using R = TVarCompareResult;
  // An integer meets a float by value, so 2 is greater than 1.5. Between two texts byte order puts
  // lower case after upper case, so "abc" is greater than "ABC". Empty equals 0, "" and false and
  // is less than any other text; true equals -1 and "true"; Currency 15000 is 1.5; a date compares
  // by its number. Null equals only Null, and against anything else, Empty included, the result is
  // vrNotEqual rather than less or greater.
  struct Case {
    Variant a, b;
    R expected;
  } cases[] = {
      {Variant(1), Variant(2), R::vrLessThan},
      {Variant(int8_t{5}), Variant(int64_t{5}), R::vrEqual},  // width does not matter
      {Variant(2), Variant(1.5), R::vrGreaterThan},
      {Variant("10"), Variant(9), R::vrGreaterThan},  // text against number: numeric
      {Variant("10"), Variant("9"), R::vrLessThan},   // text against text: by bytes
      {Variant("abc"), Variant("ABC"), R::vrGreaterThan},
      {Variant::WideText("x"), Variant("x"), R::vrEqual},
      {Variant(), Variant(0), R::vrEqual},
      {Variant(), Variant(""), R::vrEqual},
      {Variant(), Variant(false), R::vrEqual},
      {Variant(), Variant("a"), R::vrLessThan},
      {Variant(true), Variant(-1), R::vrEqual},
      {Variant(true), Variant("true"), R::vrEqual},
      {Variant(false), Variant(true), R::vrLessThan},
      {Variant::Currency(15000), Variant(1.5), R::vrEqual},
      {Variant::Currency(1), Variant::Currency(2), R::vrLessThan},
      {Variant::Date(10.0), Variant(10), R::vrEqual},
      {Variant::Null(), Variant::Null(), R::vrEqual},
      {Variant::Null(), Variant(0), R::vrNotEqual},
      {Variant(), Variant::Null(), R::vrNotEqual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.ToText() + " vs " + c.b.ToText());
    EXPECT_EQ(VarCompare(c.a, c.b), c.expected);
    // VarEquals agrees with VarCompare wherever VarCompare returns.
    EXPECT_EQ(VarEquals(c.a, c.b), c.expected == R::vrEqual);
  }
  // A text that is not a number cannot meet a number: an error, and not equal.
  EXPECT_THROW(VarCompare(Variant("x"), Variant(1)), EConvertError);
  // The empty text is no number either, so it fails against 0 even though Empty equals 0.
  EXPECT_THROW(VarCompare(Variant(""), Variant(0)), EConvertError);
  // VarEquals reports a failed conversion as not equal instead of throwing.
  EXPECT_FALSE(VarEquals(Variant("x"), Variant(1)));
  EXPECT_THROW(VarCompare(Variant::Unknown(), Variant(1)), EConvertError);
  // Arrays compare element by element under the loose rules, so 1 equals 1.0.
  EXPECT_TRUE(VarEquals(Variant::Array({Variant(1), Variant("a")}),
                        Variant::Array({Variant(1.0), Variant("a")})));
  // Equal elements with different low bounds still make unequal arrays.
  EXPECT_FALSE(VarEquals(Variant::Array({Variant(1)}, 0), Variant::Array({Variant(1)}, 1)));
}

TEST(VariantTest, IdentityComparesKindAndValue) {
  EXPECT_EQ(Variant(1), Variant(1));
  // == also requires the same kind, so int and int64_t 1 differ, as do the two text kinds.
  EXPECT_FALSE(Variant(1) == Variant(int64_t{1}));
  EXPECT_FALSE(Variant("a") == Variant::WideText("a"));
  // NaN equals NaN under ==, unlike a plain double comparison.
  EXPECT_EQ(Variant(std::nan("")), Variant(std::nan("")));
  EXPECT_EQ(Variant::Null(), Variant::Null());
}

TEST(VariantTest, ArraysAreCopiedByValueWithTheirBounds) {
  Variant a = Variant::Array({Variant(1), Variant("two"), Variant::Array({Variant(true)})}, 5);
  Variant copy = a;
  // Low bound 5 with three elements gives high bound 7; 4 and 8 lie outside and throw.
  EXPECT_EQ(copy.ArrayLowBound(), 5);
  EXPECT_EQ(copy.ArrayHighBound(), 7);
  EXPECT_EQ(copy.Element(6), Variant("two"));
  EXPECT_EQ(copy.Element(7).Element(0), Variant(true));
  EXPECT_THROW(copy.Element(4), EListError);
  EXPECT_THROW(copy.Element(8), EListError);
  EXPECT_EQ(Variant::Array({}).ArrayHighBound(), -1);

  a = Variant(3);  // the copy does not share the elements
  EXPECT_EQ(copy.Element(5), Variant(1));
  // Moving hands over the elements and leaves the source Empty.
  Variant moved = std::move(copy);
  EXPECT_TRUE(copy.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from is Empty
  EXPECT_EQ(moved.ArrayElements().size(), 3u);
}

TEST(VariantTest, PayloadAccessChecksTheKind) {
  // Typed accessors check the kind and never convert.
  EXPECT_THROW(Variant("1").IntegerValue(), ELogicError);
  EXPECT_THROW(Variant(1).TextValue(), ELogicError);
  EXPECT_THROW(Variant(1).ArrayElements(), ELogicError);
  // CurrencyFromDouble scales by 10000 and rounds: 1.23456 becomes 12345.6, then 12346; 1e300 does
  // not fit and throws.
  EXPECT_EQ(Variant::CurrencyFromDouble(1.23456).CurrencyScaled(), 12346);
  EXPECT_THROW(Variant::CurrencyFromDouble(1e300), EConvertError);
}

}  // namespace
}  // namespace kuvo
