/*
 * Checks the fixed language table: converting between numeric ids and two-letter codes, the
 * contents of each row of AvailableLanguageList and LanguageNameTable, and the behaviour once the
 * list is freed. kExpectedRows restates the table by hand, and each row is compared with the live
 * list through every lookup function.
 */
#include "LanguageTable.h"

#include <gtest/gtest.h>

#include <iterator>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

// Codes are matched ignoring letter case. An unknown code gives back the default passed in.
TEST(LanguageTableTest, CodeToId) {
  struct Case {
    const char* code;
    int def;
    int expected;
  } cases[] = {
      {"EN", 9, 2}, {"en", 9, 2}, {"En", 9, 2},
      {"lu", 9, 25},  // Luxembourgish is "lu" ...
      {"lb", 9, 9},   // ... not "lb"
      {"ga", 0, 22}, {"el", 0, 20}, {"cs", 0, 14}, {"tr", 0, 32},
      {"", 9, 0},  // the first row without a code, not the default
      {"xx", 77, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(LanguageIdByCode(c.code, c.def), c.expected);
  }
}

TEST(LanguageTableTest, IdToCode) {
  // Ids of rows without a code and ids outside 0..32 all give "" instead of throwing.
  for (int id : {0, 1, 7, 8, 15, 16, 33, 200, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LanguageCode(id), "");
  }
  EXPECT_EQ(LanguageCode(2), "en");
  EXPECT_EQ(LanguageCode(25), "lu");
  EXPECT_EQ(LanguageCode(31), "sk");
}

// The fixed table, written out independently of the code that builds it:
// id, name as stored, code ("" for the rows without one).
struct LanguageRow {
  int id;
  const char* name;
  const char* code;
};
constexpr LanguageRow kExpectedRows[] = {
    {0, "Unilang", ""},         {1, "Unitext", ""},        {2, "English", "en"},
    {3, "German", "de"},        {4, "Russian", "ru"},      {5, "French", "fr"},
    {6, "Spanish", "es"},       {7, "Belarus", ""},        {8, "Israel", ""},
    {9, "Italian", "it"},       {10, "Chinese", "zh"},     {11, "Finnish", "fi"},
    {12, "Japanese", "ja"},     {13, "Swedish", "sv"},     {14, "Czech", "cs"},
    {15, "remUser1", ""},       {16, "remUser2", ""},      {17, "Bulgarian", "bg"},
    {18, "Danish", "da"},       {19, "Estonian", "et"},    {20, "Greek", "el"},
    {21, "Hungarian", "hu"},    {22, "Irish", "ga"},       {23, "Icelandic", "is"},
    {24, "Lithuanian", "lt"},   {25, "Luxembourgish", "lu"}, {26, "Dutch", "nl"},
    {27, "Polish", "pl"},       {28, "Portuguese", "pt"},  {29, "Romanian", "ro"},
    {30, "Slovenian", "sl"},    {31, "Slovak", "sk"},      {32, "Turkish", "tr"},
};

TEST(LanguageTableTest, EveryRowMatchesTheFixedTable) {
  // Ties the hand-written table to kLanguageCount at compile time, so a language added without a
  // row here fails to build.
  static_assert(std::size(kExpectedRows) == kLanguageCount);
  const TAvailableLanguageList* list = AvailableLanguageList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), kLanguageCount);
  int withCode = 0;
  for (const LanguageRow& expected : kExpectedRows) {
    SCOPED_TRACE(expected.name);
    const TAvailableLanguage& row = list->GetItem(expected.id);
    EXPECT_EQ(row.id, expected.id);
    EXPECT_EQ(row.name, expected.name);
    EXPECT_EQ(row.code, expected.code);
    // dictName is the stored name plus a colon, e.g. "German:", the form of language name used by
    // the dictionary tests.
    EXPECT_EQ(row.dictName, std::string(expected.name) + ":");
    EXPECT_EQ(LanguageNameTable()[expected.id], std::string(expected.name) + ":");
    // The longest entry, "Luxembourgish:", is exactly 14 characters.
    EXPECT_LE(LanguageNameTable()[expected.id].size(), 14u);
    EXPECT_EQ(LanguageCode(expected.id), expected.code);
    ASSERT_NE(list->FindById(expected.id), nullptr);
    EXPECT_EQ(list->FindById(expected.id)->name, expected.name);
    if (*expected.code) {
      ++withCode;
      EXPECT_EQ(LanguageIdByCode(expected.code, 99), expected.id);
      EXPECT_EQ(LanguageIdByCode(UpperCase(expected.code), 99), expected.id);
    }
  }
  // 33 rows minus the six without a code (ids 0, 1, 7, 8, 15, 16) gives 27.
  EXPECT_EQ(withCode, 27);
  EXPECT_EQ(list->FindById(40), nullptr);
  // Past the end, GetItem throws EListError while FindById returns nullptr.
  EXPECT_THROW(list->GetItem(33), EListError);
}

TEST(LanguageTableTest, WithoutTheListCodesRaiseAndIdsFallBack) {
  // Once the list is freed, LanguageIdByCode falls back to its default while LanguageCode throws.
  // Recreating the list afterwards leaves it in place for later tests.
  FreeAvailableLanguageList();
  EXPECT_EQ(LanguageIdByCode("en", 5), 5);
  try {
    LanguageCode(2);
    ADD_FAILURE() << "no exception";
  } catch (const EKuvoError& e) {
    EXPECT_STREQ(e.what(), "AvailableLanguageList is not assigned");
  }
  CreateAvailableLanguageList();
  EXPECT_EQ(LanguageIdByCode("en", 5), 2);
}

}  // namespace
}  // namespace kuvo
