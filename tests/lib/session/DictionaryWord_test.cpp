// The session's word translation: program texts through the cache, object
// names, database values, free texts and "Client.OnDictionaryWord".
#include <gtest/gtest.h>

#include "LanguageTable.h"
#include "SrcCache.h"
#include "TranslationFixture.h"
#include "TranslationService.h"

namespace kuvo::test {
namespace {

class DictionaryWordTest : public TranslationTest {
 protected:
  void SetUp() override {
    TranslationTest::SetUp();
    LgfSpec spec = StandardSpec({
        {"SRC.Save", "", "Save", "Speichern"},
        {"OBJ.btnSave", "", "Save button", "Knopf Speichern"},
        {"SRC.Hi", "_Hello", "", "Hallo"},  // free texts are looked up in Unitext
        {"SRC.Day", "Good_day", "", "Guten Tag"},
    });
    spec.columns.push_back({"Belarus:", "BE"});
    spec.columns.push_back({"Israel:", "IL"});
    for (auto& row : spec.rows) row.insert(row.end(), {"", ""});
    spec.rows.push_back({"SRC.Greeting", "", "Greeting", "Gruß", "Вітанне", "שלום"});
    spec.extra = "\"string_tag\": 20";  // texts beyond Windows-1252
    StartWith({ConfigLgf("words.lgf", spec)});
    app_->SetDbDictionaryFile(ConfigLgf("e3db.lgf", StandardSpec({{"DB.COUNTRY.DE", "", "Germany", "Deutschland"}})));
    user_ = NewUser();
    user_->SetLanguage(kGerman);
  }
  std::shared_ptr<TTestUser> user_;
};

TEST_F(DictionaryWordTest, SessionTranslations) {
  EXPECT_EQ(user_->DictionaryWord("Save", "Save"), "Speichern");
  EXPECT_EQ(user_->DictionaryWord("Missing", "Not there"), "Not_there");
  EXPECT_EQ(user_->OBJDictionaryWord("btnSave", "Save"), "Knopf Speichern");
  EXPECT_EQ(user_->OBJDictionaryWord("btnGone", "Gone"), "_Gone");
  EXPECT_EQ(user_->DBDictionaryWord("COUNTRY", "DE"), "Deutschland");
  EXPECT_EQ(user_->DBDictionaryWord("COUNTRY", "XX"), "XX");  // database values are not marked
  user_->SetLanguage(kLangEnglish);
  EXPECT_EQ(user_->DictionaryWord("Save", "x"), "Save");
  EXPECT_EQ(user_->DBDictionaryWord("COUNTRY", "DE"), "Germany");
  // The source language itself: everything unchanged, no look-up.
  user_->SetLanguage(kLangUnilang);
  EXPECT_EQ(user_->DictionaryWord("Save", "Save"), "Save");
  EXPECT_EQ(user_->OBJDictionaryWord("btnSave", "Save"), "Save");
  EXPECT_EQ(user_->DBDictionaryWord("COUNTRY", "DE"), "DE");
}

TEST_F(DictionaryWordTest, TranslateText) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"Hello", "Hallo"},            // key "_Hello"
      {"Good day", "Guten Tag"},     // key "Good_day"
      {"Unknown", "_Unknown"},       // missing: the key
      {"_Under", "__Under"},         // one more "_"
      {"Two words", "_Two_words"},   // the key, marked once more
  };
  for (const Case& c : cases) EXPECT_EQ(user_->TranslateText(c.text), c.result) << c.text;
}

TEST_F(DictionaryWordTest, CacheAnswersByLanguageAndKey) {
  auto second = NewUser();
  second->SetLanguage(kGerman);
  EXPECT_EQ(user_->DictionaryWord("Missing", "First default"), "First_default");
  EXPECT_EQ(second->DictionaryWord("Missing", "Other default"), "First_default");  // from the cache
  EXPECT_EQ(second->DictionaryWord("missing", "Other default"), "Other_default");  // keys keep their case
  // Belarus and Israel share the empty code; each keeps its own texts.
  user_->SetLanguage(7);
  second->SetLanguage(8);
  EXPECT_EQ(user_->DictionaryWord("Greeting", "Greeting"), "Вітанне");
  EXPECT_EQ(second->DictionaryWord("Greeting", "Greeting"), "שלום");
  EXPECT_EQ(DBSrcCash().LanguageCount(), 3);
  EXPECT_GE(user_->DictionaryCacheIndex(), 0);
  user_->SetLanguage(kGerman);
  EXPECT_EQ(user_->DictionaryCacheIndex(), -1);
  EXPECT_EQ(user_->DictionaryWord("Greeting", "Greeting"), "Gruß");
}

TEST_F(DictionaryWordTest, ClientAsksForAWord) {
  Login(*user_);
  user_->SetLanguage(kGerman);
  EXPECT_EQ(Event(*user_, "Client.OnDictionaryWord", {{"Unilang", "Save"}, {"Unitext", "Save"}}),
            "{\r\n;\r\nLangText\r\nSpeichern\r\n;\r\n}\r\n");
  EXPECT_EQ(Event(*user_, "Client.OnDictionaryWord", {{"Unilang", "Nothing"}}),
            "{\r\n;\r\nLangText\r\nsnil\r\n;\r\n}\r\n");
}

}  // namespace
}  // namespace kuvo::test
