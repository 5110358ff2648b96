/*
 * Tests the tagged binary value format written by TQorWriter and read by TQorReader. Each value is
 * a tag byte followed by its data, and integers and strings take the smallest tag that fits. 8-bit
 * texts are Windows-1252 on disk with a UTF-8 fallback, and floats are 10-byte extended values. A
 * table with one value per tag drives round trips, skipping and every truncation, while oversized
 * lengths, deep nesting and random bytes must end in EReadError rather than a crash or a huge
 * allocation.
 */
#include "Filer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace kuvo {
namespace {

// Builds a byte string from small integers so that expected encodings can be written out byte by
// byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(FilerTest, WriteFilerStringPicksTheTagByLength) {
  struct Case {
    size_t length;
    std::string header;
  } cases[] = {
      {0, Bytes({6, 0})},
      {255, Bytes({6, 255})},
      {256, Bytes({12, 0, 1, 0, 0})},
      {70000, Bytes({12, 0x70, 0x11, 1, 0})},
  };
  // Up to 255 bytes use the short tag with a one-byte length. From 256 the long tag has a
  // four-byte little-endian length, so 70000 = 0x11170 is written 70 11 01 00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    TQorWriter w;
    std::string text(c.length, 'x');
    WriteFilerString(w, text);
    EXPECT_EQ(w.Data(), c.header + text);
  }
}

TEST(FilerTest, IntegersUseTheSmallestTag) {
  struct Case {
    int64_t value;
    std::string bytes;
  } cases[] = {
      {0, Bytes({2, 0})},
      {-128, Bytes({2, 0x80})},
      {127, Bytes({2, 0x7F})},
      {128, Bytes({3, 0x80, 0})},
      {-32768, Bytes({3, 0, 0x80})},
      {32768, Bytes({4, 0, 0x80, 0, 0})},
      {INT32_MIN, Bytes({4, 0, 0, 0, 0x80})},
      {int64_t{INT32_MAX} + 1, Bytes({19, 0, 0, 0, 0x80, 0, 0, 0, 0})},
      {INT64_MIN, Bytes({19, 0, 0, 0, 0, 0, 0, 0, 0x80})},
  };
  // Each value takes the narrowest little-endian form of one, two, four or eight bytes that holds
  // it: 127 fits one byte, 128 needs two, and INT32_MAX + 1 needs eight.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TQorWriter w;
    w.WriteInteger(c.value);
    EXPECT_EQ(w.Data(), c.bytes);
    TQorReader r(w.Data());
    EXPECT_EQ(r.ReadInt64(), c.value);
    EXPECT_TRUE(r.AtEnd());
  }
}

// 300 characters, 600 bytes of UTF-8, 300 bytes on disk.
std::string LongText() {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
  return s;
}

// One value of every tag, written and checked by the same table.
struct TagCase {
  const char* name;
  std::function<void(TQorWriter&)> write;
  std::function<void(TQorReader&)> check;
};

// Each check reads exactly what its write wrote, so one list serves both single values and a
// buffer holding them all in order. The nil identifier reads back as an empty variant, and the
// null tag as the identifier Null.
std::vector<TagCase> EveryTag() {
  return {
      {"null", [](TQorWriter& w) { w.WriteValue(TValueType::vaNull); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadIdent(), "Null"); }},
      {"list", [](TQorWriter& w) { w.WriteListBegin(); w.WriteInteger(1); w.WriteListEnd(); },
       [](TQorReader& r) {
         r.ReadListBegin();
         EXPECT_FALSE(r.EndOfList());
         EXPECT_EQ(r.ReadInteger(), 1);
         EXPECT_TRUE(r.EndOfList());
         r.ReadListEnd();
       }},
      {"int8", [](TQorWriter& w) { w.WriteInteger(-7); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadInteger(), -7); }},
      {"int16", [](TQorWriter& w) { w.WriteInteger(-700); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadInteger(), -700); }},
      {"int32", [](TQorWriter& w) { w.WriteInteger(-70000); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadInteger(), -70000); }},
      {"extended", [](TQorWriter& w) { w.WriteFloat(-1234.5678); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadFloat(), -1234.5678); }},
      {"string", [](TQorWriter& w) { w.WriteString("caf\xC3\xA9 \xE2\x82\xAC"); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadString(), "caf\xC3\xA9 \xE2\x82\xAC"); }},
      {"ident", [](TQorWriter& w) { w.WriteIdent("clRed"); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadIdent(), "clRed"); }},
      {"false", [](TQorWriter& w) { w.WriteBoolean(false); },
       [](TQorReader& r) { EXPECT_FALSE(r.ReadBoolean()); }},
      {"true", [](TQorWriter& w) { w.WriteBoolean(true); },
       [](TQorReader& r) { EXPECT_TRUE(r.ReadBoolean()); }},
      {"binary", [](TQorWriter& w) { w.WriteBinary(Bytes({0, 1, 255})); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadBinary(), Bytes({0, 1, 255})); }},
      {"set", [](TQorWriter& w) { w.WriteSet({"fsBold", "fsItalic"}); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadSet(), (std::vector<std::string>{"fsBold", "fsItalic"})); }},
      {"long string", [](TQorWriter& w) { w.WriteString(LongText()); },
       [](TQorReader& r) {
         // 300 two-byte characters take 300 bytes on disk, over the 255 limit, so the long-string
         // tag is used.
         EXPECT_EQ(r.NextValue(), TValueType::vaLString);
         EXPECT_EQ(r.ReadString(), LongText());
       }},
      {"nil", [](TQorWriter& w) { w.WriteIdent("nil"); },
       [](TQorReader& r) { EXPECT_TRUE(r.ReadVariant().IsEmpty()); }},
      {"collection",
       [](TQorWriter& w) {
         w.WriteCollectionBegin();
         w.WriteListBegin();
         w.WritePropName("Caption");
         w.WriteString("A");
         w.WriteListEnd();
         w.WriteListEnd();
       },
       [](TQorReader& r) {
         r.ReadCollectionBegin();
         r.ReadListBegin();
         EXPECT_EQ(r.ReadPropName(), "Caption");
         EXPECT_EQ(r.ReadString(), "A");
         r.ReadListEnd();
         r.ReadListEnd();
       }},
      {"single", [](TQorWriter& w) { w.WriteSingle(0.1f); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadSingle(), 0.1f); }},
      {"currency", [](TQorWriter& w) { w.WriteCurrency(-123456789); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadCurrency(), -123456789); }},
      {"date", [](TQorWriter& w) { w.WriteDate(44196.75); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadDate(), 44196.75); }},
      {"wide string", [](TQorWriter& w) { w.WriteWideString("a\xF0\x9F\x98\x80z"); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadString(), "a\xF0\x9F\x98\x80z"); }},
      {"int64", [](TQorWriter& w) { w.WriteInteger(int64_t{-1} << 40); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadInt64(), int64_t{-1} << 40); }},
      {"utf8 string", [](TQorWriter& w) { w.WriteUTF8String("\xE6\x97\xA5"); },
       [](TQorReader& r) { EXPECT_EQ(r.ReadString(), "\xE6\x97\xA5"); }},
  };
}

TEST(FilerTest, EveryTagRoundTripsAndSkips) {
  TQorWriter all;
  for (const auto& c : EveryTag()) {
    SCOPED_TRACE(c.name);
    TQorWriter w;
    c.write(w);
    c.write(all);
    TQorReader r(w.Data());
    c.check(r);
    // A check must use up the whole value, and SkipValue must pass over exactly one value of any
    // tag, lists and collections included.
    EXPECT_TRUE(r.AtEnd());
    TQorReader skip(w.Data());
    skip.SkipValue();
    EXPECT_TRUE(skip.AtEnd());
  }
  // The whole sequence reads back in order from one buffer.
  TQorReader r(all.Data());
  for (const auto& c : EveryTag()) c.check(r);
  EXPECT_TRUE(r.AtEnd());
}

TEST(FilerTest, EveryTruncationIsAReadError) {
  for (const auto& c : EveryTag()) {
    TQorWriter w;
    c.write(w);
    const std::string& data = w.Data();
    // Every strict prefix, the empty one included, must fail rather than yield a partial value.
    for (size_t cut = 0; cut < data.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      std::string_view part(data.data(), cut);
      TQorReader skip(part);
      EXPECT_THROW(skip.SkipValue(), EReadError);
      TQorReader read(part);
      EXPECT_THROW(read.ReadVariant(), EReadError) << "variant";
    }
  }
}

TEST(FilerTest, LengthsBeyondTheDataAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"long string", Bytes({12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
      {"negative long string", Bytes({12, 0, 0, 0, 0x80})},
      {"wide string", Bytes({18, 0, 0, 0, 0x80, 'a', 0})},
      {"wide odd bytes", Bytes({18, 2, 0, 0, 0, 'a', 0, 'b'})},
      {"utf8 string", Bytes({20, 5, 0, 0, 0, 'a'})},
      {"binary", Bytes({10, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"short string", Bytes({6, 3, 'a', 'b'})},
      {"ident", Bytes({7, 9, 'a'})},
      {"set name", Bytes({11, 4, 'a'})},
      {"unclosed list", Bytes({1, 2, 1})},
  };
  // Each length field points past the data, is negative, or gives a wide string an odd byte count.
  // The reader must throw before reserving that much memory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQorReader r(c.data);
    EXPECT_THROW(r.SkipValue(), EReadError);
    try {
      TQorReader again(c.data);
      again.ReadVariant();
      FAIL() << "no error";
    } catch (const EReadError& e) {
      // Tags the variant reader does not take are "Invalid property value".
      EXPECT_TRUE(std::string(e.what()) == "Stream read error" ||
                  std::string(e.what()) == "Invalid property value");
    }
  }
}

TEST(FilerTest, TypedReadsAcceptTheirTagFamilies) {
  auto reads = [](const std::function<void(TQorWriter&)>& write,
                  const std::function<void(TQorReader&)>& read) {
    TQorWriter w;
    write(w);
    TQorReader r(w.Data());
    try {
      read(r);
      return r.AtEnd();
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Invalid property value");
      return false;
    }
  };
  auto readInt = [](TQorReader& r) { r.ReadInteger(); };
  auto readString = [](TQorReader& r) { r.ReadString(); };
  auto readFloat = [](TQorReader& r) { r.ReadFloat(); };
  auto readBool = [](TQorReader& r) { r.ReadBoolean(); };
  // ReadInteger takes integer tags up to 32 bits, so 2^33 is refused. ReadString takes the wide
  // and UTF-8 string tags but not an identifier. ReadFloat takes integers and currency but not
  // text.
  EXPECT_TRUE(reads([](TQorWriter& w) { w.WriteInteger(1000000); }, readInt));
  EXPECT_FALSE(reads([](TQorWriter& w) { w.WriteInteger(int64_t{1} << 33); }, readInt));
  EXPECT_FALSE(reads([](TQorWriter& w) { w.WriteString("1"); }, readInt));
  EXPECT_TRUE(reads([](TQorWriter& w) { w.WriteWideString("x"); }, readString));
  EXPECT_TRUE(reads([](TQorWriter& w) { w.WriteUTF8String("x"); }, readString));
  EXPECT_FALSE(reads([](TQorWriter& w) { w.WriteIdent("x"); }, readString));
  EXPECT_TRUE(reads([](TQorWriter& w) { w.WriteInteger(3); }, readFloat));
  EXPECT_TRUE(reads([](TQorWriter& w) { w.WriteCurrency(15000); }, readFloat));
  EXPECT_FALSE(reads([](TQorWriter& w) { w.WriteString("1.5"); }, readFloat));
  EXPECT_FALSE(reads([](TQorWriter& w) { w.WriteInteger(1); }, readBool));

  TQorWriter w;
  w.WriteCurrency(15000);
  w.WriteInteger(2);
  w.WriteSingle(2.5f);
  TQorReader r(w.Data());
  // Currency counts ten-thousandths, so 15000 is 1.5, the integer 2 becomes 20000 and the single
  // 2.5 becomes 25000.
  EXPECT_EQ(r.ReadFloat(), 1.5);
  EXPECT_EQ(r.ReadCurrency(), 20000);  // an integer is whole currency units
  EXPECT_EQ(r.ReadCurrency(), 25000);
  // A refused tag stays in place for another typed read.
  TQorWriter mixed;
  mixed.WriteString("7");
  TQorReader rm(mixed.Data());
  // A refused read leaves the position on the tag, so the string can still be read after two
  // failures.
  EXPECT_THROW(rm.ReadInteger(), EReadError);
  EXPECT_THROW(rm.ReadBoolean(), EReadError);
  EXPECT_EQ(rm.ReadString(), "7");

  TQorWriter chars;
  chars.WriteChar('2');
  chars.WriteString("ab");
  TQorReader rc(chars.Data());
  EXPECT_EQ(rc.ReadChar(), '2');
  // What WriteChar wrote reads back as a char, but the two-character string is refused.
  EXPECT_THROW(rc.ReadChar(), EReadError);
}

TEST(FilerTest, EightBitTextsAreWindows1252OnDisk) {
  TQorWriter w;
  w.WriteString("\xC3\xA9\xE2\x82\xAC");  // é€
  // é and € are one byte each in Windows-1252, 0xE9 and 0x80, so the length byte is 2.
  EXPECT_EQ(w.Data(), Bytes({6, 2, 0xE9, 0x80}));
  TQorReader raw(w.Data());
  EXPECT_EQ(raw.ReadStringRaw(), Bytes({0xE9, 0x80}));

  // The bytes Windows-1252 leaves undefined survive both ways.
  std::string undefined = Bytes({0x81, 0x8D, 0x8F, 0x90, 0x9D, 'a'});
  // These five bytes have no Windows-1252 character. Each becomes the code point of the same
  // value, two bytes in UTF-8, and maps back unchanged.
  std::string utf8 = Win1252ToUtf8(undefined);
  EXPECT_EQ(utf8, Bytes({0xC2, 0x81, 0xC2, 0x8D, 0xC2, 0x8F, 0xC2, 0x90, 0xC2, 0x9D, 'a'}));
  std::string back;
  ASSERT_TRUE(TryUtf8ToWin1252(utf8, back));
  EXPECT_EQ(back, undefined);

  // A text that Windows-1252 cannot hold goes as UTF-8 instead of being lost.
  TQorWriter cjk;
  WriteFilerString(cjk, "\xE6\x97\xA5");
  // The first byte is the UTF-8 string tag also used by badUtf8 below, chosen because the
  // character has no Windows-1252 byte.
  EXPECT_EQ(cjk.Data()[0], 20);
  EXPECT_EQ(TQorReader(cjk.Data()).ReadString(), "\xE6\x97\xA5");
  EXPECT_FALSE(TryUtf8ToWin1252("\xE6\x97\xA5", back));
  EXPECT_FALSE(TryUtf8ToWin1252("\xC3", back));  // truncated sequence

  // Invalid UTF-8 is written unchanged rather than refused.
  TQorWriter bad;
  bad.WriteString("\xFF");
  EXPECT_EQ(bad.Data(), Bytes({6, 1, 0xFF}));

  // A UTF-8 string of a stream that holds no UTF-8 reads as U+FFFD per bad
  // byte, so that writing it back and reading it again gives the same text
  // (read unchanged, 0x80 would come back as the 8-bit euro sign).
  const std::string badUtf8 = Bytes({20, 3, 0, 0, 0, 'a', 0x80, 0xC3});
  const std::string replaced = "a\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(TQorReader(badUtf8).ReadString(), replaced);
  EXPECT_EQ(TQorReader(badUtf8).ReadStringRaw(), Bytes({'a', 0x80, 0xC3}));
  TQorWriter again;
  again.WriteVariant(TQorReader(badUtf8).ReadVariant());
  EXPECT_EQ(TQorReader(again.Data()).ReadString(), replaced);
}

TEST(FilerTest, WideStringsAreUtf16LittleEndian) {
  TQorWriter w;
  w.WriteWideString("A\xC3\xA9\xF0\x9F\x98\x80");  // A é U+1F600
  // The length counts UTF-16 units, not characters: A, é and the surrogate pair of U+1F600 make 4.
  EXPECT_EQ(w.Data(), Bytes({18, 4, 0, 0, 0, 'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  // An unpaired surrogate reads as U+FFFD.
  std::string unpaired = Bytes({18, 2, 0, 0, 0, 0x3D, 0xD8, 'x', 0});
  TQorReader r(unpaired);
  EXPECT_EQ(r.ReadString(), "\xEF\xBF\xBDx");
}

TEST(FilerTest, IdentifiersAndVariantsKeepTheirKinds) {
  TQorWriter w;
  for (const char* id : {"FALSE", "true", "Nil", "null"}) w.WriteIdent(id);
  // Each of the four words is stored as a bare tag byte without its text, whatever its letter
  // case.
  EXPECT_EQ(w.Data(), Bytes({8, 9, 13, 0}));

  std::vector<Variant> values = {
      Variant(), Variant(int8_t{-3}), Variant(int16_t{300}), Variant(70000),
      Variant(int64_t{1} << 50), Variant(2.5), Variant(0.25f), Variant::Currency(12345),
      Variant::Date(40000.5), Variant(true), Variant("caf\xC3\xA9"),
      Variant::WideText("\xE6\x97\xA5"), Variant::Null(),
      Variant::Array({Variant(int8_t{1}), Variant("x"), Variant::Array({})}),
  };
  TQorWriter vw;
  for (const auto& v : values) WriteFilerVariant(vw, v);
  TQorReader r(vw.Data());
  for (const auto& v : values) {
    SCOPED_TRACE(VarTypeName(v.VarType()));
    // Every kind, nested arrays included, must come back equal, not merely as an equivalent number
    // or text.
    EXPECT_EQ(r.ReadVariant(), v);
  }
  EXPECT_TRUE(r.AtEnd());
  // Unsigned kinds read back as the signed kind of their smallest tag.
  TQorWriter u;
  u.WriteVariant(Variant(uint8_t{200}));
  // 200 does not fit a signed byte, so it takes the two-byte tag and returns as int16.
  EXPECT_EQ(TQorReader(u.Data()).ReadVariant(), Variant(int16_t{200}));

  TQorWriter refused;
  // Values with no form on disk throw EWriteError: an unknown kind, Null inside an array, an empty
  // set element and a property name over 255 bytes.
  EXPECT_THROW(refused.WriteVariant(Variant::Unknown()), EWriteError);
  EXPECT_THROW(refused.WriteVariant(Variant::Array({Variant::Null()})), EWriteError);
  EXPECT_THROW(refused.WriteSet({"a", ""}), EWriteError);
  EXPECT_THROW(refused.WritePropName(std::string(256, 'p')), EWriteError);
}

TEST(FilerTest, ExtendedFloatsConvertExactlyBothWays) {
  struct Case {
    double value;
    std::string bytes;
  } cases[] = {
      {1.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {-2.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0})},
      {0.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {3.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x40})},
      {INFINITY, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F})},
      {4.9406564584124654e-324, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    uint8_t ext[10];
    // There are eight mantissa bytes with an explicit leading 1 bit, then the sign and a 15-bit
    // exponent biased by 16383. So 1.0 is mantissa 0x8000000000000000 with exponent 0x3FFF, and
    // the smallest subnormal double, 2^-1074, is normal here with exponent 16383 - 1074 = 0x3BCD.
    DoubleToExtended(c.value, ext);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ext), 10), c.bytes);
    EXPECT_EQ(ExtendedToDouble(ext), c.value);
  }
  uint8_t ext[10];
  DoubleToExtended(std::nan(""), ext);
  EXPECT_TRUE(std::isnan(ExtendedToDouble(ext)));
  DoubleToExtended(-0.0, ext);
  EXPECT_TRUE(std::signbit(ExtendedToDouble(ext)));

  // Random doubles (subnormals included) survive the round trip bit for bit.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    // NaNs are left out of the bitwise loop; above, a NaN is only required to stay NaN.
    if (std::isnan(d)) continue;
    DoubleToExtended(d, ext);
    ASSERT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(ext)), std::bit_cast<uint64_t>(d));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// On x86 long double is the x87 format: its conversion to double is the
// reference for rounding, overflow and the subnormal range.
TEST(FilerTest, ExtendedToDoubleRoundsLikeTheFpu) {
  static_assert(LDBL_MANT_DIG == 64);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    uint8_t ext[10] = {};
    // The top bit is forced on, since a normal extended value has its explicit integer bit set.
    uint64_t mant = rng() | (uint64_t{1} << 63);
    // Exponents around the double range, its edges and subnormals.
    int exp = 16383 + static_cast<int>(rng() % 2300) - 1150;
    // Every seventh case takes an exponent at or below that of 2^-1022, the smallest normal
    // double, to reach subnormal results.
    if (i % 7 == 0) exp = 16383 - 1022 - static_cast<int>(rng() % 60);
    // A double keeps 53 of the 64 mantissa bits, so the low 11 are dropped; setting them to 0x400
    // puts the value exactly half way.
    if (i % 11 == 0) mant = (mant & ~uint64_t{0x7FF}) | 0x400;  // ties
    uint16_t se = static_cast<uint16_t>(exp | ((rng() & 1) << 15));
    std::memcpy(ext, &mant, 8);
    std::memcpy(ext + 8, &se, 2);
    long double ld;
    // long double occupies more than 10 bytes here, so the rest is zeroed before the 10 bytes are
    // copied in.
    std::memset(&ld, 0, sizeof ld);
    std::memcpy(&ld, ext, 10);
    double expected = static_cast<double>(ld);
    ASSERT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(ext)), std::bit_cast<uint64_t>(expected))
        << "exp " << exp << " mant " << mant;
  }
}
#endif

TEST(FilerTest, DeepNestingAndGarbageGiveErrorsNotCrashes) {
  // 100000 list-begin tags with no end must give EReadError without exhausting the stack.
  std::string nested(100000, '\x01');
  EXPECT_THROW(TQorReader(nested).SkipValue(), EReadError);
  EXPECT_THROW(TQorReader(nested).ReadVariant(), EReadError);

  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string data(rng() % 40, '\0');
    // Bytes below 24 are mostly valid tags, so parsing gets past the first byte. Any outcome other
    // than reaching the end or EReadError fails the test.
    for (char& c : data) c = static_cast<char>(rng() % 24);  // mostly valid tags
    TQorReader r(data);
    try {
      while (!r.AtEnd()) r.SkipValue();
    } catch (const EReadError&) {
    }
    TQorReader v(data);
    try {
      while (!v.AtEnd()) v.ReadVariant();
    } catch (const EReadError&) {
    }
  }
}

TEST(FilerTest, WriterAppendsToACallerBuffer) {
  std::string target = "head";
  // The writer appends to the given string in place, and TakeData hands the whole buffer out, head
  // included, leaving it empty.
  TQorWriter w(target);
  w.WriteBoolean(true);
  EXPECT_EQ(target, "head\x09");
  EXPECT_EQ(w.TakeData(), "head\x09");
  EXPECT_TRUE(target.empty());
  TQorReader r("ab");
  // A position may equal the size, which is the end, but may not pass it; asking for the next tag
  // at the end throws.
  EXPECT_THROW(r.SetPosition(3), EReadError);
  r.SetPosition(2);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_THROW(r.NextValue(), EReadError);
}

}  // namespace
}  // namespace kuvo
