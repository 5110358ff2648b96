#include "LanguageTable.h"

#include <gtest/gtest.h>

#include "Errors.h"

namespace kuvo {
namespace {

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
  for (int id : {0, 1, 7, 8, 15, 16, 33, 200, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LanguageCode(id), "");
  }
  EXPECT_EQ(LanguageCode(2), "en");
  EXPECT_EQ(LanguageCode(25), "lu");
  EXPECT_EQ(LanguageCode(31), "sk");
}

TEST(LanguageTableTest, RowsAndDictionaryNames) {
  const TAvailableLanguageList* list = AvailableLanguageList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), kLanguageCount);
  int withCode = 0;
  for (int i = 0; i < list->Count(); ++i) {
    const TAvailableLanguage& row = list->GetItem(i);
    EXPECT_EQ(row.id, i);
    EXPECT_EQ(row.dictName, row.name + ":");
    EXPECT_EQ(LanguageNameTable()[i], row.dictName);
    EXPECT_LE(LanguageNameTable()[i].size(), 15u);
    if (!row.code.empty()) ++withCode;
  }
  EXPECT_EQ(withCode, 27);
  EXPECT_EQ(LanguageNameTable()[0], "Unilang:");
  EXPECT_EQ(LanguageNameTable()[1], "Unitext:");
  EXPECT_EQ(LanguageNameTable()[2], "English:");
  EXPECT_EQ(LanguageNameTable()[7], "Belarus:");
  EXPECT_EQ(LanguageNameTable()[8], "Israel:");
  EXPECT_EQ(LanguageNameTable()[15], "remUser1:");
  EXPECT_EQ(LanguageNameTable()[25], "Luxembourgish:");
  EXPECT_EQ(list->FindByCode("DE")->name, "German");
  EXPECT_EQ(list->FindById(32)->name, "Turkish");
  EXPECT_EQ(list->FindById(40), nullptr);
  EXPECT_THROW(list->GetItem(33), EListError);
}

TEST(LanguageTableTest, WithoutTheListCodesRaiseAndIdsFallBack) {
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
