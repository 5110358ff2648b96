// The ".lgf" reader and the look-up of one key, against files written by the
// independent writer tests/tools/make_lgf.py.
#include "Dictionary.h"

#include <gtest/gtest.h>

#include "FileUtils.h"
#include "TranslationFixture.h"

namespace kuvo::test {
namespace {

// Fixture whose Standard() writes one dictionary, std.lgf, that the look-up cases read; each row
// gives a word for each of the four columns of StandardSpec.
class DictionaryTest : public TranslationTest {
 protected:
  // The rows are built for LookupCases: SRC.Dup appears twice so that the first entry in file
  // order can be shown to win, SRC.NoGerman has an empty German word, and four keys only look like
  // numbers. Of those, 123 and $1F pass IsIntegerKey. 12a has a letter and 2147483648 overflows 32
  // bits, so both are looked up as words.
  std::string Standard() {
    return ConfigLgf("std.lgf", StandardSpec({
                                    {"SRC.Save", "Save", "Save", "Speichern"},
                                    {"SRC.Size", "", "Size", "Größe"},
                                    {"SRC.Dup", "", "Dup", "Erste"},
                                    {"SRC.Dup", "", "Dup", "Zweite"},
                                    {"SRC.NoGerman", "", "Only English", ""},
                                    {"123", "", "", "EinsZweiDrei"},
                                    {"$1F", "", "", "Hex"},
                                    {"12a", "", "", "Zwölf-a"},
                                    {"2147483648", "", "", "Zu groß"},
                                }));
  }
};

// A wrong header makes LoadFromFile throw with the full path in the message and leaves no columns
// registered. A stream has no path, so the same message carries an empty name between two spaces.
TEST_F(DictionaryTest, WrongHeaderIsRejectedWithTheFullPath) {
  LgfSpec spec = StandardSpec({{"SRC.Save", "", "Save", "Speichern"}});
  // extra carries further settings for the writer in its own key-value form; here it replaces the
  // header the reader expects.
  spec.extra = "\"header\": \"mlstream\"";
  std::string path = ConfigLgf("bad.lgf", spec);
  TItemSession dictionary;
  try {
    dictionary.LoadFromFile(path);
    // Reached only when the load returns instead of throwing.
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_EQ(std::string(e.what()), "File " + path + " is not MultiLanguage dictinary.");
  }
  EXPECT_EQ(dictionary.LanguageCount(), 0);
  // The first stream load only checks the exception type; the second catches it to compare the
  // text.
  EXPECT_THROW(dictionary.LoadFromStream(ReadFile(path)), ELangException);
  try {
    dictionary.LoadFromStream(ReadFile(path));
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "File  is not MultiLanguage dictinary.");
  }
}

// Each damaged file makes the load throw. The columns read before the damage stay registered, and
// not one entry survives.
TEST_F(DictionaryTest, DamagedFilesKeepTheColumnsReadAndNoEntries) {
  LgfSpec truncated = StandardSpec({{"SRC.Save", "", "Save", "Speichern"}});
  truncated.extra = "\"truncate\": 3";
  LgfSpec beyond = StandardSpec({});
  // Every column's word list holds one word, but the entry points at position 7 of the last list.
  beyond.extra = "\"entries\": [[0, 0, 0, 7]], \"words\": [[\"k\"], [\"u\"], [\"e\"], [\"g\"]]";
  // The two names differ only in letter case; the reader keeps just the first, so one column
  // remains.
  LgfSpec twice{{{"English:", "EN"}, {"ENGLISH:", "E2"}}, {{"Save", "Save"}}, ""};
  // Empty entry lists cost two bytes each in the file, but every entry holds
  // a position for each of the 200 columns: far more than the file is worth.
  LgfSpec empties;
  // 200 columns with empty word lists and 2000 empty entries ask for 2000 × 200 = 400,000 word
  // positions.
  std::string entries, words;
  for (int c = 0; c < 200; ++c) {
    empties.columns.push_back({"Column" + std::to_string(c), "", false});
    words += std::string(c ? ", " : "") + "[]";
  }
  for (int i = 0; i < 2000; ++i) entries += std::string(i ? ", " : "") + "[]";
  empties.extra = "\"entries\": [" + entries + "], \"words\": [" + words + "]";
  struct Case {
    const char* what;
    LgfSpec spec;
    // How many columns the reader has registered by the time it throws.
    int columns;
  } cases[] = {
      {"cut inside the word lists", truncated, 4},
      {"position beyond its word list", beyond, 4},
      {"second column of the same name", twice, 1},
      {"entries out of proportion to the file", empties, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes the same file name again and loads it into a fresh dictionary.
    std::string path = ConfigLgf("damaged.lgf", c.spec);
    TItemSession dictionary;
    EXPECT_THROW(dictionary.LoadFromFile(path), ELangException);
    EXPECT_EQ(dictionary.LanguageCount(), c.columns);
    EXPECT_EQ(dictionary.ItemCount(), 0);
  }
}

// Note: is a remark column, marked by its third field. LoadFromFile leaves it out, so English:
// moves up to position 1 and each key still finds its English word.
TEST_F(DictionaryTest, RemarkColumnBetweenLanguagesIsLeftOut) {
  LgfSpec spec{{{"Unilang:", "UL"}, {"Note:", "NO", true}, {"English:", "EN"}},
               {{"SRC.Save", "a remark", "Save"}, {"SRC.Open", "", "Open"}, {"SRC.Close", "other", "Close"}},
               "\"closing\": [\"x\", \"y\", \"z\"]"};
  std::string path = ConfigLgf("remark.lgf", spec);
  TItemSession dictionary;
  ASSERT_TRUE(dictionary.LoadFromFile(path));
  ASSERT_EQ(dictionary.LanguageCount(), 2);
  EXPECT_EQ(dictionary.Languages().Item(1).name, "English:");
  // English: is third in the file but second once the remark column is skipped.
  EXPECT_EQ(dictionary.Languages().Item(1).columnPosition, 1);
  EXPECT_EQ(dictionary.WordCount(Column("English:")), 3);
  for (const char* key : {"Save", "Open", "Close"}) {
    TStatusTranslate status;
    EXPECT_EQ(dictionary.LookupWord(nullptr, std::string("SRC.") + key, status, Column("Unilang:"), Column("English:")),
              key);
    EXPECT_EQ(status, TStatusTranslate::stOk);
  }
  // The all-columns reader keeps the remarks (and reads the closing list).
  ASSERT_TRUE(dictionary.LoadFromFileAll(path));
  ASSERT_EQ(dictionary.LanguageCount(), 3);
  EXPECT_TRUE(dictionary.Languages().Item(1).remark);
  TLanguageItem* item = dictionary.FindItem("SRC.Save", Column("Unilang:"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(dictionary.ItemWord(*item, Column("Note:")), "a remark");
  // Chosen columns by position and by name.
  ASSERT_TRUE(dictionary.LoadFromFileSelected(path, {2, 0}));
  EXPECT_EQ(dictionary.LanguageCount(), 2);
  EXPECT_TRUE(dictionary.Languages().HasLanguage("english:"));
  // Only the remark column is kept. SRC.Open has an empty remark, which is why two entries remain.
  ASSERT_TRUE(dictionary.LoadFromFileNamed(path, {"Note:"}));
  ASSERT_EQ(dictionary.LanguageCount(), 1);
  EXPECT_EQ(dictionary.ItemCount(), 2);  // the entry without a remark is gone
}

// All four string tags must give the same UTF-8 text, including €, „ and “, which lie outside
// Latin-1.
TEST_F(DictionaryTest, EveryStringTagReadsWindows1252AndUnicodeAsUtf8) {
  for (int tag : {6, 12, 18, 20}) {
    SCOPED_TRACE(tag);
    LgfSpec spec = StandardSpec({{"SRC.Size", "", "Size", "Größe €"}, {"SRC.Quote", "", "", "„Zitat“"}});
    spec.extra = "\"string_tag\": " + std::to_string(tag);
    TItemSession dictionary;
    ASSERT_TRUE(dictionary.LoadFromFile(ConfigLgf("tags.lgf", spec)));
    TStatusTranslate status;
    EXPECT_EQ(dictionary.LookupWord(nullptr, "SRC.Size", status, Column("Unilang:"), Column("German:")), "Größe €");
    // The column names are written in other letter cases and still resolve.
    EXPECT_EQ(dictionary.LookupWord(nullptr, "SRC.Quote", status, Column("unilang:"), Column("GERMAN:")), "„Zitat“");
  }
}

// The look-up rules in one table. Keys match exactly, so case and a trailing space both miss. A
// miss or an empty target word returns the key with stNo. The same source and target column
// returns the key with stOk, and so does an empty key.
TEST_F(DictionaryTest, LookupCases) {
  TItemSession dictionary;
  ASSERT_TRUE(dictionary.LoadFromFile(Standard()));
  struct Case {
    const char* key;
    const char* source;
    const char* target;
    const char* result;
    TStatusTranslate status;
  } cases[] = {
      {"SRC.Save", "Unilang:", "German:", "Speichern", TStatusTranslate::stOk},
      {"Speichern", "German:", "English:", "Save", TStatusTranslate::stOk},
      {"SRC.Dup", "Unilang:", "German:", "Erste", TStatusTranslate::stOk},  // first in file order
      {"SRC.save", "Unilang:", "German:", "SRC.save", TStatusTranslate::stNo},
      {"SRC.Save ", "Unilang:", "German:", "SRC.Save ", TStatusTranslate::stNo},
      {"SRC.NoGerman", "Unilang:", "German:", "SRC.NoGerman", TStatusTranslate::stNo},
      {"SRC.Save", "English:", "English:", "SRC.Save", TStatusTranslate::stOk},  // same column
      {"", "Unilang:", "German:", "", TStatusTranslate::stOk},
      // Integer literals are never looked up, even when present.
      {"123", "Unilang:", "German:", "123", TStatusTranslate::stNo},
      {"$1F", "Unilang:", "German:", "$1F", TStatusTranslate::stNo},
      {"12a", "Unilang:", "German:", "Zwölf-a", TStatusTranslate::stOk},
      {"2147483648", "Unilang:", "German:", "Zu groß", TStatusTranslate::stOk},  // beyond 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Starting from stOther shows that LookupWord sets the status in every case.
    TStatusTranslate status = TStatusTranslate::stOther;
    EXPECT_EQ(dictionary.LookupWord(nullptr, c.key, status, Column(c.source), Column(c.target)), c.result);
    EXPECT_EQ(status, c.status);
  }
  // Naming a column the dictionary lacks throws, and the message quotes the name.
  try {
    TStatusTranslate status;
    dictionary.LookupWord(nullptr, "SRC.Save", status, Column("Unilang:"), Column("French:"));
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "Language \"French:\" is not registered.");
  }
}

// An integer key may have leading spaces and a sign. Its digits are either decimal within the
// signed 32-bit range or hexadecimal after $, x, X or 0x, up to $FFFFFFFF. A trailing space, a
// missing digit, a ninth hex digit or 2147483648 make the key a word.
TEST_F(DictionaryTest, IntegerKeys) {
  for (const char* key : {"0", "-5", "+7", "  42", "$1f", "$FFFFFFFF", "x1F", "X1f", "0x10", "0X10", "-$10",
                          "2147483647", "-2147483648"})
    EXPECT_TRUE(IsIntegerKey(key)) << key;
  for (const char* key : {"", " ", "-", "$", "0x", "12a", "1 ", "$G", "$100000000", "2147483648",
                          "-2147483649", "1.5", "SRC.1"})
    EXPECT_FALSE(IsIntegerKey(key)) << key;
}

TEST_F(DictionaryTest, EmptyTargetWordGivesTheKey) {
  LgfSpec spec = StandardSpec({});
  // The -1 positions stand for the two columns whose word lists are empty, and the German word
  // itself is empty.
  spec.extra = "\"entries\": [[0, -1, -1, 0]], \"words\": [[\"SRC.Empty\"], [], [], [\"\"]]";
  TItemSession dictionary;
  ASSERT_TRUE(dictionary.LoadFromFile(ConfigLgf("empty.lgf", spec)));
  TStatusTranslate status;
  EXPECT_EQ(dictionary.LookupWord(nullptr, "SRC.Empty", status, Column("Unilang:"), Column("German:")), "SRC.Empty");
  EXPECT_EQ(status, TStatusTranslate::stNo);
}

// A missing file returns false rather than throwing. A file placed under bin/ is then found when
// it is asked for under elsewhere/.
TEST_F(DictionaryTest, FindingTheFile) {
  TItemSession dictionary;
  EXPECT_FALSE(dictionary.LoadFromFile(dir_ / "config/none.lgf"));
  EXPECT_EQ(dictionary.LanguageCount(), 0);
  // A folder that does not hold the file: the program folder is tried.
  WriteLgf(dir_ / "bin/beside.lgf", StandardSpec({{"SRC.Save", "", "Save", "Speichern"}}));
  EXPECT_TRUE(dictionary.LoadFromFile(dir_ / "elsewhere/beside.lgf"));
  EXPECT_EQ(dictionary.LanguageCount(), 4);
  // A fresh load leaves the dictionary unmodified.
  EXPECT_FALSE(dictionary.Modified());
}

}  // namespace
}  // namespace kuvo::test
