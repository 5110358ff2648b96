// The field record and field-name list written with the component-stream
// codec.
#include "FieldRecord.h"

#include <gtest/gtest.h>

#include <cstring>

#include "DbTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StringList.h"

namespace kuvo::test {
namespace {

// Each int becomes one char, so values from 128 to 255, such as 0xFE, give that raw byte. The
// expected codec output can then be spelled byte by byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Every non-null record below starts with these three bytes. A NULL record is the same three bytes
// with '1' last and nothing after them.
const std::string kNotNull = Bytes({6, 1, '0'});

// Smallint, integer and word give 4; float and currency give 8; date, time and date-time give 9,
// 10 and 11. String, boolean, BCD, blob, memo, typed binary and ftUnknown give 1, and the rest
// give -1.
TEST(FullQueryFieldRecordTest, SQLTypeCodesOfFieldTypes) {
  struct Case {
    TFieldType type;
    int code;
  } cases[] = {
      {TFieldType::ftSmallint, 4},   {TFieldType::ftInteger, 4},    {TFieldType::ftWord, 4},
      {TFieldType::ftFloat, 8},      {TFieldType::ftCurrency, 8},   {TFieldType::ftDate, 9},
      {TFieldType::ftTime, 10},      {TFieldType::ftDateTime, 11},  {TFieldType::ftAutoInc, -1},
      {TFieldType::ftParadoxOle, -1}, {TFieldType::ftDBaseOle, -1}, {TFieldType::ftCursor, -1},
      {TFieldType::ftFixedChar, -1}, {TFieldType::ftLargeint, -1},  {TFieldType::ftFMTBcd, -1},
      {TFieldType::ftUnknown, 1},    {TFieldType::ftString, 1},     {TFieldType::ftBoolean, 1},
      {TFieldType::ftBCD, 1},        {TFieldType::ftBlob, 1},       {TFieldType::ftMemo, 1},
      {TFieldType::ftTypedBinary, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(FieldTypeToSQLType(c.type), c.code);
  }
}

// An empty list writes two bytes. In the two-name list, "ID" follows a one-byte length of 2, while
// "Größe", 7 bytes in UTF-8, follows a four-byte length written low byte first (7, 0, 0, 0) and is
// closed by a zero byte.
TEST(FullQueryFieldRecordTest, FieldNameLists) {
  TQorWriter empty;
  WriteStringList(empty, TStringList());
  EXPECT_EQ(empty.Data(), Bytes({1, 0}));
  TStringList names;
  names.Add("ID");
  names.Add("Größe");
  TQorWriter two;
  WriteStringList(two, names);
  EXPECT_EQ(two.Data(), Bytes({1, 6, 2, 'I', 'D', 20, 7, 0, 0, 0}) + "Größe" + Bytes({0}));
}

class FullQueryFieldRecordDbTest : public DbTest {
 protected:
  // The record of the single column of sql's first row.
  std::string Record(const std::string& sql) {
    // Only column 0 of the row current after Open is written, so each query selects a single value
    // from the one row of RDB$DATABASE.
    auto q = db_->NewLocalQuery();
    q->SetSQLText(sql);
    q->Open();
    TQorWriter writer;
    WriteField(writer, q->Fields(0));
    return writer.TakeData();
  }
};

TEST_F(FullQueryFieldRecordDbTest, RecordsOfNullTextAndNativeFields) {
  EXPECT_EQ(Record("SELECT CAST(NULL AS INTEGER) FROM RDB$DATABASE"), Bytes({6, 1, '1'}));
  // A fixed-length text loses its trailing blanks.
  EXPECT_EQ(Record("SELECT CAST('ab' AS CHAR(4)) FROM RDB$DATABASE"),
            kNotNull + Bytes({2, 1, 2, 5, 2, 2, 'a', 'b'}));
  // A VARCHAR keeps its trailing blanks, so the length is 4 here against 2 for the CHAR(4) above.
  EXPECT_EQ(Record("SELECT CAST('ab  ' AS VARCHAR(4)) FROM RDB$DATABASE"),
            kNotNull + Bytes({2, 1, 2, 5, 2, 4, 'a', 'b', ' ', ' '}));
  // 70000 is 0x00011170, so its four bytes appear low byte first.
  EXPECT_EQ(Record("SELECT CAST(70000 AS INTEGER) FROM RDB$DATABASE"),
            kNotNull + Bytes({2, 4, 2, 4, 2, 4, 0x70, 0x11, 0x01, 0x00}));
  // -2 as a 16-bit value is 0xFFFE, written low byte first as 0xFE, 0xFF.
  EXPECT_EQ(Record("SELECT CAST(-2 AS SMALLINT) FROM RDB$DATABASE"),
            kNotNull + Bytes({2, 4, 2, 2, 2, 2, 0xFE, 0xFF}));
  // A dialect-1 DATE is a date-time; its native form is the TDateTime double.
  double day = 2.5;  // 1 January 1900, noon
  // The expected bytes are the double's own in-memory bytes, so this check follows the host's byte
  // order.
  std::string native(8, '\0');
  std::memcpy(native.data(), &day, 8);
  EXPECT_EQ(Record("SELECT CAST('1900-01-01 12:00' AS DATE) FROM RDB$DATABASE"),
            kNotNull + Bytes({2, 11, 2, 8, 2, 8}) + native);
  // A memo carries its text; n is its length.
  std::string text(300, 'x');
  // 300 is 0x012C, written low byte first as 0x2C, 0x01; the 300 'x' characters follow unchanged.
  EXPECT_EQ(Record("SELECT CAST('" + text + "' AS BLOB SUB_TYPE 1) FROM RDB$DATABASE"),
            kNotNull + Bytes({2, 1, 2, 8, 3, 0x2C, 0x01}) + text);
}

}  // namespace
}  // namespace kuvo::test
