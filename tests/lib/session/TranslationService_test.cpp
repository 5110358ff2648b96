// The process-wide translation service and the application's dictionary
// operations.
#include "TranslationService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "FileUtils.h"
#include "LangSession.h"
#include "LanguageTable.h"
#include "MultiLanguage.h"
#include "TranslationFixture.h"

namespace kuvo::test {
namespace {

class TranslationServiceTest : public TranslationTest {
 protected:
  // Three entries: one with a German text, one with only a Unitext text, and one whose German text
  // is "-".
  std::string Standard() {
    return ConfigLgf("std.lgf", StandardSpec({
                                    {"SRC.Save as", "", "Save as", "Speichern unter"},
                                    {"SRC.Fallback", "Fallback text", "", ""},
                                    {"SRC.Dash", "", "", "-"},
                                }));
  }
};

TEST_F(TranslationServiceTest, IdentifierMarking) {
  struct Case {
    const char* text;
    const char* identifier;
  } cases[] = {
      {"Save", "_Save"}, {"Save as", "Save_as"}, {"-", "-"}, {"", ""}, {"_Save", "_Save"}, {" lead", "_lead"},
  };
  EXPECT_EQ(TranslateByKey("SRC.Save", "Save", kLangUnilang, kGerman), "Save");  // not started: unmarked
  app_->InitDictionary();  // started, no dictionary loaded
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With the service started but no dictionary, a missing text becomes an identifier. Spaces
    // turn into "_", and a text without a space gets a leading "_". "-", the empty text and a text
    // already starting with "_" stay as they are.
    EXPECT_EQ(TranslateByKey("SRC.Key", c.text, kLangUnilang, kGerman), c.identifier);
  }
  EXPECT_EQ(MakeIdentifier("-"), "_-");  // only the translation turns "_-" back
  EXPECT_EQ(TranslateByKey("SRC.Key", "Save", kLangUnilang, 40), "_Save");  // id outside the table
}

TEST_F(TranslationServiceTest, FoundTextsExactlyAsStoredMissingOnesMarked) {
  StartWith({Standard()});
  EXPECT_EQ(TranslateByKey("SRC.Save as", "Save as", kLangUnilang, kGerman), "Speichern unter");
  // With no German text, the Unitext text "Fallback text" is used, marked as an identifier.
  EXPECT_EQ(TranslateByKey("SRC.Fallback", "Fallback", kLangUnilang, kGerman), "Fallback_text");
  EXPECT_EQ(TranslateByKey("SRC.Dash", "x", kLangUnilang, kGerman), "-");
  EXPECT_EQ(TranslateByKey("SRC.None", "Not there", kLangUnilang, kGerman), "Not_there");
  TStatusTranslate status;
  // Asking for English returns the stored English text and reports stOther as the status.
  EXPECT_EQ(TranslateByLangIds("SRC.Save as", "d", status, kLangUnilang, kLangEnglish), "Save as");
  EXPECT_EQ(status, TStatusTranslate::stOther);
  app_->DoneDictionary();
  EXPECT_EQ(TranslateByKey("SRC.Save as", "Save as", kLangUnilang, kGerman), "Save as");
  EXPECT_EQ(LangSession().Count(), 0);
}

TEST_F(TranslationServiceTest, ApplicationDictionaryOperations) {
  std::string path = Standard();
  app_->SetDictionaryFile(path);  // before the start: nothing
  EXPECT_EQ(LangSession().Count(), 0);
  app_->InitDictionary();
  ASSERT_NE(MainTranslation(), nullptr);
  // Right after InitDictionary, before any file is named, the main object already reports AllFind
  // and the main language "Unilang:".
  EXPECT_TRUE(MainTranslation()->AllFind());
  EXPECT_EQ(MainTranslation()->LangMainName(), "Unilang:");
  app_->SetDictionaryFile(path);
  std::string db = ConfigLgf("e3db.lgf", StandardSpec({{"DB.COUNTRY.DE", "", "Germany", "Deutschland"}}));
  app_->SetDbDictionaryFile(db);
  TMultiLanguage* first = DbTranslation();
  ASSERT_NE(first, nullptr);
  // Naming the same database file again keeps the same object.
  app_->SetDbDictionaryFile(db);
  EXPECT_EQ(DbTranslation(), first);
  // One session entry for the main dictionary and one for the database dictionary.
  EXPECT_EQ(LangSession().Count(), 2);
  // A missing dictionary file raises ELangException.
  EXPECT_THROW(app_->SetDictionaryFile(dir_ / "config/none.lgf"), ELangException);
  app_->DoneDictionary();
  EXPECT_EQ(MainTranslation(), nullptr);
  EXPECT_EQ(DbTranslation(), nullptr);
  // The dictionaries last named go; an earlier one of the main object stays.
  EXPECT_EQ(LangSession().Count(), 1);
  EXPECT_NE(LangSession().Find(path), nullptr);
  EXPECT_EQ(LangSession().Find(db), nullptr);
}

TEST_F(TranslationServiceTest, MLSwitchCreatesLngLog) {
  // lng.log is created in the current folder, and each case changes into a folder of its own, so
  // the starting folder is saved for the end.
  char* saved = getcwd(nullptr, 0);
  struct Case {
    std::vector<std::string> params;
    bool created;
  } cases[] = {{{"ML"}, true}, {{"ML", "-MLDEBUG"}, false}, {{"ml"}, false}, {{}, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string folder = dir_ / ("cwd" + std::to_string(i));
    ForceDirectories(folder);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    SetParams(cases[i].params);
    StartTranslation();
    EXPECT_EQ(FileExists(folder + "/lng.log"), cases[i].created);
    StopTranslation();
    if (cases[i].created) {
      // The file is created empty.
      EXPECT_EQ(FileSizeOf(folder + "/lng.log"), 0);
    }
  }
  EXPECT_EQ(chdir(saved), 0);
  // getcwd with a null buffer allocates the string with malloc, so it is released with free.
  free(saved);
}

}  // namespace
}  // namespace kuvo::test
