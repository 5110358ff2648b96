/*
 * Tests the line-based value stream held in memory: each written value takes one line. Strings
 * code their line breaks as "||" and the empty text as "snil", while numbers and booleans are read
 * after trimming. A cursor counted in lines governs reads, writes and Seek. Reads outside the
 * lines raise EListError and leave the cursor where it was, and CopyFrom appends decoded texts to
 * another stream.
 */
#include "TextValueStream.h"

#include <gtest/gtest.h>

#include "Errors.h"
#include "StringList.h"

namespace kuvo {
namespace {

TMemoryTextStream StreamOf(std::initializer_list<std::string> lines) {
  TMemoryTextStream s;
  s.Lines().assign(lines);
  return s;
}

TEST(TextValueStreamTest, StringCodings) {
  struct Case {
    std::string written;
    std::string line;
    std::string readBack;
  } cases[] = {
      {"", "snil", ""},
      {"snil", "snil", ""},  // indistinguishable from the empty text
      {"a\r\nb\rc\nd", "a||b||c||d", "a\r\nb\r\nc\r\nd"},
      {"\r\n\n", "||||", "\r\n\r\n"},
      {" padded ", " padded ", " padded "},  // strings are not trimmed
  };
  // Each case writes one value, checks its single line, rewinds and reads it back; "\r", "\n" and
  // "\r\n" all become "||" and read back as "\r\n".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TMemoryTextStream s;
    s.WriteString(c.written);
    ASSERT_EQ(s.Lines().size(), 1u);
    EXPECT_EQ(s.Lines()[0], c.line);
    s.Seek(0, 0);
    EXPECT_EQ(s.ReadString(), c.readBack);
    EXPECT_EQ(s.Position(), 1);
  }
}

TEST(TextValueStreamTest, TrimmedReadsOfNumbersAndBooleans) {
  TMemoryTextStream s = StreamOf({" 1 ", " 1 ", "x", "true", "-42"});
  EXPECT_TRUE(s.ReadBoolean());
  EXPECT_EQ(s.ReadInteger(), 1);
  EXPECT_THROW(s.ReadInteger(), EConvertError);
  EXPECT_EQ(s.Position(), 2);  // a failed read does not advance
  s.Seek(1, 1);
  EXPECT_FALSE(s.ReadBoolean());  // only "1" is true
  EXPECT_EQ(s.ReadInteger(), -42);

  TMemoryTextStream w;
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  w.WriteInteger(-5);
  EXPECT_EQ(w.Text(), "1\r\n0\r\n-5\r\n");
}

TEST(TextValueStreamTest, LineTestsDoNotAdvance) {
  // The first line trims to "}", so it counts as the end; "}x" does not.
  TMemoryTextStream s = StreamOf({"  }  ", "}x"});
  EXPECT_TRUE(s.IsEnd());
  EXPECT_TRUE(s.IsLine("}"));
  EXPECT_EQ(s.Position(), 0);
  s.ReadEnd();
  EXPECT_FALSE(s.IsEnd());
  EXPECT_FALSE(s.IsLine("}"));
}

TEST(TextValueStreamTest, WritingAtTheCursorOverwrites) {
  TMemoryTextStream s;
  s.WriteBegin();
  s.WriteString("b");
  s.WriteEnd();
  s.Seek(0, 0);
  s.WriteString("new");
  EXPECT_EQ(s.Text(), "new\r\nb\r\n}\r\n");
}

TEST(TextValueStreamTest, SeekRules) {
  struct Case {
    int32_t start, offset;
    uint16_t origin;
    int32_t expected;
  } cases[] = {
      {1, 10, 0, 3}, {1, 2, 0, 2},  {1, -1, 0, -1},  // origin 0 sets no lower limit
      {1, 1, 1, 2},  {1, 5, 1, 3},  {2, -3, 1, -1},
      {1, 10, 2, 0}, {1, 1, 2, 2},  {1, -2, 2, 5},  // origin 2 sets no upper limit
      {1, 1, 7, 1},                                 // unknown origin keeps the cursor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " from " << c.origin);
    TMemoryTextStream s = StreamOf({"a", "b", "c"});
    s.Seek(c.start, 0);
    // With three lines, origin 0 counts from the start and origin 1 from the cursor, both capped
    // at 3; origin 2 counts back from the end: {1,-2,2} gives 3+2=5, and {1,10,2} gives 3-10, held
    // at 0.
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected);
    EXPECT_EQ(s.Position(), c.expected);
  }
  // The largest offsets: the cursor stays at the end of the range however
  // far it is then moved, and every read there is outside the lines.
  TMemoryTextStream s = StreamOf({"a"});
  // From the end, 1 - INT32_MIN exceeds int32; the result is held at INT32_MAX instead of
  // wrapping.
  EXPECT_EQ(s.Seek(INT32_MIN, 2), INT32_MAX);
  // ReadBegin and ReadEnd do not raise at this cursor and leave it at INT32_MAX.
  s.ReadBegin();
  s.ReadEnd();
  EXPECT_EQ(s.Position(), INT32_MAX);
  EXPECT_THROW(s.ReadString(), EListError);
  // INT32_MAX plus INT32_MAX is capped at the line count, 1, without overflowing.
  EXPECT_EQ(s.Seek(INT32_MAX, 1), 1);
}

TEST(TextValueStreamTest, StringListCodings) {
  TStringList two;
  two.Add("a");
  two.Add("b\r\nc");
  TStringList none;
  TStringList oneEmpty;
  oneEmpty.Add("");

  TMemoryTextStream s;
  s.WriteStrings(two);
  s.WriteStrings(none);
  s.WriteStrings(oneEmpty);
  // Items share one line joined by "||", so a break inside an item looks the same as a boundary
  // between items; no items give "snil", and one empty item gives an empty line.
  EXPECT_EQ(s.Text(), "a||b||c\r\nsnil\r\n\r\n");

  s.Seek(0, 0);
  TStringList back;
  s.ReadStrings(back);
  EXPECT_EQ(back.Count(), 3);  // a line break inside an item splits it
  EXPECT_EQ(back.Strings(2), "c");
  // The "snil" line reads back as an empty list.
  s.ReadStrings(back);
  EXPECT_EQ(back.Count(), 0);
  back.Add("stale");
  s.ReadStrings(back);  // the empty line: an empty list
  EXPECT_EQ(back.Count(), 0);
}

TEST(TextValueStreamTest, ReadingOutsideTheLinesRaisesTheIndexError) {
  TMemoryTextStream s = StreamOf({"a"});
  s.ReadString();
  try {
    s.ReadString();
    FAIL() << "no exception";
  } catch (const EListError& e) {
    // The message carries the rejected index, 1.
    EXPECT_STREQ(e.what(), "List index out of bounds (1)");
  }
  EXPECT_EQ(s.Position(), 1);
  EXPECT_THROW(s.IsEnd(), EListError);
  // Cursor -1 lies before the first line, and a read there raises as well.
  s.Seek(-1, 0);
  EXPECT_THROW(s.ReadBoolean(), EListError);
}

TEST(TextValueStreamTest, TextSplitsAtEveryLineBreak) {
  // A bare "\r" or "\n" also ends a line, so "\n\n" yields an empty line; Text() puts "\r\n" after
  // every line, including the last.
  TMemoryTextStream s("a\r\nb\n\nc\rd\r\n");
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"a", "b", "", "c", "d"}));
  EXPECT_EQ(s.Text(), "a\r\nb\r\n\r\nc\r\nd\r\n");
  EXPECT_TRUE(TMemoryTextStream("").Lines().empty());
}

TEST(TextValueStreamTest, CopyFromAppendsDecodedTextsWithoutMovingTheCursor) {
  TMemoryTextStream source = StreamOf({"x||y", "snil", "z"});
  TMemoryTextStream target = StreamOf({"first"});
  // Two values are read from the source's cursor and decoded: "x||y" becomes "x\r\ny" and "snil"
  // becomes the empty text. They are appended after "first", and the source cursor moves past
  // both.
  EXPECT_EQ(target.CopyFrom(source, 2), 0);
  EXPECT_EQ(target.Lines(), (std::vector<std::string>{"first", "x\r\ny", ""}));
  EXPECT_EQ(source.Position(), 2);
}

}  // namespace
}  // namespace kuvo
