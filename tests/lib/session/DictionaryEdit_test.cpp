// The editing operations of a dictionary keep entries and word lists
// consistent, so that look-ups keep working after an edit.
#include <gtest/gtest.h>

#include "Dictionary.h"
#include "TranslationFixture.h"

namespace kuvo::test {
namespace {

class DictionaryEditTest : public TranslationTest {
 protected:
  void SetUp() override {
    TranslationTest::SetUp();
    // The three entries have Unilang key, Unitext, English and German; SRC.Open and SRC.Open2
    // share the English word "Open", which gives the duplicate and delete cases.
    ASSERT_TRUE(dict_.LoadFromFile(ConfigLgf("edit.lgf", StandardSpec({
                                                             {"SRC.Save", "", "Save", "Speichern"},
                                                             {"SRC.Open", "", "Open", "Öffnen"},
                                                             {"SRC.Open2", "", "Open", "Aufmachen"},
                                                         }))));
  }
  // Every word belongs to exactly one entry, which points back at it.
  void ExpectConsistent() {
    for (int c = 0; c < dict_.LanguageCount(); ++c) {
      const TLanguage& column = dict_.Languages().Item(c);
      // A column's stored columnPosition must equal its index in the language list.
      EXPECT_EQ(column.columnPosition, c);
      for (int w = 0; w < dict_.WordCount(column); ++w) {
        TLanguageItem* item = dict_.ItemOfWord(w, column);
        ASSERT_NE(item, nullptr) << column.name << " word " << w;
        // Checked in both directions: each word index in a column leads to an entry whose Position
        // for that column is that index, and each entry's non-negative Position leads back to that
        // entry. A negative Position means the entry has no word in that column.
        EXPECT_EQ(item->Position(c), w) << column.name;
      }
    }
    for (int i = 0; i < dict_.ItemCount(); ++i) {
      TLanguageItem* item = dict_.GetItem(i);
      for (int c = 0; c < dict_.LanguageCount(); ++c) {
        if (item->Position(c) >= 0) {
          EXPECT_EQ(dict_.ItemOfWord(item->Position(c), dict_.Languages().Item(c)), item);
        }
      }
    }
  }
  std::string German(const std::string& key) {
    TStatusTranslate status;
    // Looks up by Unilang key and answers the German column; a missing key answers the key itself
    // (see SRC.Open below).
    return dict_.LookupWord(nullptr, key, status, Column("Unilang:"), Column("German:"));
  }
  TItemSession dict_;
};

TEST_F(DictionaryEditTest, AddingAndDeletingEntries) {
  ASSERT_NE(dict_.AddItem({"SRC.Add", "", "Add", "Hinzufügen"}), nullptr);
  ASSERT_NE(dict_.AddItem({"SRC.Zoom", "", "Zoom", "Vergrößern"}), nullptr);
  // Adding entries marks the dictionary as modified.
  EXPECT_TRUE(dict_.Modified());
  ExpectConsistent();
  EXPECT_EQ(German("SRC.Add"), "Hinzufügen");
  EXPECT_EQ(German("SRC.Save"), "Speichern");
  // Words are kept sorted, so "SRC.Add" becomes word 0 of the Unilang column.
  EXPECT_EQ(dict_.GetWord(0, Column("Unilang:")), "SRC.Add");  // placed in order

  // Both entries whose English word is "Open" are removed, which leaves 3 + 2 - 2 = 3 entries.
  dict_.DeleteItemsOfWord("Open", Column("English:"));  // both entries
  ExpectConsistent();
  EXPECT_EQ(dict_.ItemCount(), 3);
  EXPECT_EQ(German("SRC.Open"), "SRC.Open");
  EXPECT_EQ(German("SRC.Zoom"), "Vergrößern");

  // The entry is found by its Unilang key and all of its words are replaced.
  ASSERT_NE(dict_.ReplaceWord("SRC.Save", Column("Unilang:"), {"SRC.Save", "", "Save", "Sichern"}), nullptr);
  ExpectConsistent();
  EXPECT_EQ(German("SRC.Save"), "Sichern");

  // An entry made only of empty words is refused with nullptr, while one with fewer words than
  // columns throws.
  EXPECT_EQ(dict_.AddItem({"", "", "", ""}), nullptr);
  try {
    dict_.AddItem({"SRC.Short", "Short"});
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "Word not found. Operation aborted.");
  }
  // An out-of-range word index throws, but an out-of-range entry index answers nullptr.
  EXPECT_THROW(dict_.GetWord(99, Column("German:")), ELangException);
  EXPECT_EQ(dict_.GetItem(99), nullptr);
}

TEST_F(DictionaryEditTest, ColumnsAndRemarks) {
  TLanguage note = Column("Note:");
  note.remark = true;
  // Adding a name that already exists, compared ignoring case, answers the existing column instead
  // of adding another.
  EXPECT_EQ(dict_.AddLanguage(note), 5);
  EXPECT_EQ(dict_.AddLanguage(Column("NOTE:")), 5);  // the name is there already
  // Remark columns are numbered for display separately, starting at 0, while German keeps display
  // position 3.
  EXPECT_EQ(dict_.Languages().Item(4).displayPosition, 0);  // first remark column
  EXPECT_EQ(dict_.Languages().Item(3).displayPosition, 3);

  const int save = dict_.IndexOfItem(dict_.FindItem("SRC.Save", Column("Unilang:")));
  // SetRemarks takes one value per column, and only remark columns may be non-empty.
  dict_.SetRemarks(save, {"", "", "", "", "check this"});
  EXPECT_EQ(dict_.GetItemWord(save, note), "check this");
  dict_.SetRemarks(save, {"", "", "", "", "changed"});
  // Setting a remark again replaces the word, so the column still holds one word.
  EXPECT_EQ(dict_.WordCount(note), 1);
  ExpectConsistent();
  try {
    dict_.SetRemarks(save, {"x", "", "", "", ""});
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "Remark not found. Operation aborted.");
  }
  dict_.ClearRemarks(save);
  EXPECT_EQ(dict_.GetItemWord(save, note), "");
  ExpectConsistent();

  // Swapping two columns keeps look-ups by column name working.
  dict_.ExchangeLanguages(2, 3);
  ExpectConsistent();
  EXPECT_EQ(German("SRC.Save"), "Speichern");
  try {
    dict_.ExchangeLanguages(0, 9);
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    // An unknown column index is reported as "Number <index>".
    EXPECT_STREQ(e.what(), "Language \"Number 9\" is not registered.");
  }

  dict_.AddLanguage(Column("Statistics"));
  dict_.CountUse(save);
  dict_.CountUse(save);
  // Each CountUse adds one to the entry's Statistics word, stored as text, so two calls give "2";
  // the column is found ignoring case.
  EXPECT_EQ(dict_.GetItemWord(save, Column("STATISTICS")), "2");

  TLanguage first = Column("First:");
  first.visible = false;
  dict_.InsertLanguage(0, first);
  // An insert position beyond the end is ignored without an error.
  dict_.InsertLanguage(99, Column("Beyond:"));  // beyond the end: nothing
  EXPECT_EQ(dict_.Languages().Item(0).name, "First:");
  // A column inserted with visible false gets display position -1.
  EXPECT_EQ(dict_.Languages().Item(0).displayPosition, -1);
  EXPECT_FALSE(dict_.Languages().HasLanguage("Beyond:"));
  ExpectConsistent();
  EXPECT_EQ(German("SRC.Save"), "Speichern");

  dict_.RemoveLanguage(Column("German:"));
  ExpectConsistent();
  EXPECT_FALSE(dict_.Languages().HasLanguage("German:"));
  // After removal, asking for the column's word count throws.
  EXPECT_THROW(dict_.WordCount(Column("German:")), ELangException);
}

TEST_F(DictionaryEditTest, ToolQueries) {
  TStringList duplicates;
  dict_.ListDuplicates(duplicates);
  // Duplicates are listed per column, named without its colon, followed by lines of "word:count".
  EXPECT_EQ(duplicates.Text(), "English\r\n  Open:2\r\n");

  EXPECT_EQ(dict_.FindWordStart("spei", false, false, Column("German:"), Column("German:")),
            dict_.IndexOfWord("Speichern", Column("German:")));
  // Prefix matching folds ASCII case only, so "öff" does not find "Öffnen".
  EXPECT_EQ(dict_.FindWordStart("öff", false, false, Column("German:"), Column("German:")), -1);  // ASCII folding
  // With both flags true the answer is used as an entry index; no Unilang key starts with "AUF",
  // so the match comes from another column, the German "Aufmachen" of SRC.Open2.
  const int item = dict_.FindWordStart("AUF", true, true, Column("Unilang:"), Column("Unilang:"));
  EXPECT_EQ(dict_.GetItemWord(item, Column("Unilang:")), "SRC.Open2");
  // Across columns, the word index answered is the found entry's in the result column.
  const int word = dict_.FindWordStart("aufm", true, false, Column("Unilang:"), Column("English:"));
  ASSERT_NE(dict_.ItemOfWord(word, Column("English:")), nullptr);
  EXPECT_EQ(dict_.ItemWord(*dict_.ItemOfWord(word, Column("English:")), Column("Unilang:")), "SRC.Open2");
  EXPECT_EQ(dict_.FindWordStart("nothing", true, true, Column("Unilang:"), Column("Unilang:")), -1);

  dict_.ClearItems();
  // ClearItems empties every column but keeps all four columns, while ClearAll removes the columns
  // too.
  EXPECT_EQ(dict_.LanguageCount(), 4);
  EXPECT_EQ(dict_.WordCount(Column("German:")), 0);
  dict_.ClearAll();
  EXPECT_EQ(dict_.LanguageCount(), 0);
}

}  // namespace
}  // namespace kuvo::test
