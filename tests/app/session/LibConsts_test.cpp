// A session's constant texts: built-in texts, translations, and the keys
// looked up to fill the translation cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "AppTestSupport.h"
#include "LibConsts.h"
#include "Settings.h"
#include "TempDir.h"

namespace kuvo::test {
namespace {

// Sessions in a program folder of the test's own.
class LibConsts : public ::testing::Test {
 protected:
  // Each test gets a program folder of its own with an empty [General] section.
  void SetUp() override {
    SetExeNameForTesting(dir_ / "bin/kuvoport");
    dir_.Write("config/kuvoport.conf", "[General]\r\n");
  }
  void TearDown() override { SetExeNameForTesting(""); }

  TempDir dir_;
};

// The built-in values that any load without translations must give; a default-constructed table
// must give them too.
void ExpectBuiltIn(const TLibConsts& c) {
  EXPECT_EQ(c.PersonColumns, "Full name|Company");
  EXPECT_EQ(c.DefaultFolderName, "Pasta Padrão");
  EXPECT_EQ(c.TemplatesFolderName, "Templates");
  EXPECT_EQ(c.AboutVersionWord, "Versão");
  EXPECT_EQ(c.AboutApplicationName, "® Qorvane");
  EXPECT_EQ(c.AboutCaption, " About Tavlino® Qorvane");
  EXPECT_FALSE(c.AboutNotice.empty());
}

TEST_F(LibConsts, BuiltInTextsWithoutTranslation) {
  ExpectBuiltIn(TLibConsts());
  // TServerUser has no dictionaries, so every word is its built-in text.
  TServerUser session;  // no dictionaries: every word is its built-in text
  TLibConsts c;
  c.Load(session);
  ExpectBuiltIn(c);
  EXPECT_EQ(TLibConsts::RightName(session, 20312), "Edit Draft");
  EXPECT_EQ(TLibConsts::RightName(session, 20315), "Move Draft To \"Ready to Sign\"");
  // A right number with no entry gives an empty name.
  EXPECT_EQ(TLibConsts::RightName(session, 4711), "");
}

TEST_F(LibConsts, TranslatedFields) {
  // words maps translation keys to the texts the session answers.
  TTestUser session;
  session.words = {{"LibConst.Const.20", "Name"},
                   {"LibConst.Const.24", "Firma|Organisation"},  // would add a second "|"
                   {"LibConst.Const.8", "Vorlagen"},
                   {"FrmAbout.lblCopyright.Caption", "Alle Rechte vorbehalten."},
                   {"FrmAbout.lblApplication.Caption.2", "® Qorvane DE"},
                   {"FrmAbout.FormAbout.Caption.2", " Über"},
                   {"LibConst.Const.Right.20312", "Entwurf bearbeiten"}};
  TLibConsts c;
  c.Load(session);
  // The translated company column contains "|", which becomes "/", so PersonColumns keeps exactly
  // one separator between its two columns.
  EXPECT_EQ(c.PersonColumns, "Name|Firma/Organisation");
  EXPECT_EQ(std::count(c.PersonColumns.begin(), c.PersonColumns.end(), '|'), 1);
  EXPECT_EQ(c.TemplatesFolderName, "Vorlagen");
  EXPECT_EQ(c.AboutNotice, "Alle Rechte vorbehalten.");
  EXPECT_EQ(c.AboutApplicationName, "® Qorvane DE");
  EXPECT_EQ(c.AboutCaption, " Über");
  // The same in every language.
  EXPECT_EQ(c.DefaultFolderName, "Pasta Padrão");
  EXPECT_EQ(c.AboutVersionWord, "Versão");
  EXPECT_EQ(TLibConsts::RightName(session, 20312), "Entwurf bearbeiten");
  // Loading again refills the table.
  session.words.clear();
  // With no words left, Load gives the built-in texts again: translations from an earlier load are
  // not kept.
  c.Load(session);
  ExpectBuiltIn(c);
}

TEST_F(LibConsts, LooksUpTheKeysOfTheWindows) {
  TTestUser session;
  TLibConsts c;
  c.Load(session);
  // lookedUp records each key asked for with the built-in text passed as its default; the map
  // keeps the last text given for a key.
  std::map<std::string, std::string> seen;
  for (const auto& [key, text] : session.lookedUp) seen[key] = text;
  struct Case {
    std::string key;
    std::string builtIn;
  } cases[] = {
      {"LibConst.Const.Right.20000", "User Management"},
      {"LibConst.Const.Right.20312", "Edit Draft"},
      {"LibConst.Const.Right.20344", "Copy template"},
      {"LibConst.Const.Role.1", "Applicant"},
      {"LibConst.Const.Role.13", "Contact person"},
      {"LibConst.Const.35", "Patent application"},
      {"LibConst.Const.39", TLibConsts::FormKinds().back().text},
      {"LibConst.Const.40", ""},
      {"LibConst.Const.51", ""},
      {"LibConst.Const.pt", ""},
      {"LibConst.Const.tr", ""},
      {"LibConst.Const.7", ""},
      {"LibConst.Const.34", ""},
      {"LibConst.Const.60", ""},
      {"LibConst.Const.20", "Full name"},
      {"LibConst.Const.24", "Company"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    ASSERT_TRUE(seen.count(k.key));
    EXPECT_EQ(seen[k.key], k.builtIn);
  }
  // There are 65 rights, 13 roles and 5 form kinds, and the loop below checks that the key of
  // every right was looked up.
  EXPECT_EQ(TLibConsts::Rights().size(), 65u);
  EXPECT_EQ(TLibConsts::Roles().size(), 13u);
  EXPECT_EQ(TLibConsts::FormKinds().size(), 5u);
  for (const TNumberedText& right : TLibConsts::Rights()) EXPECT_TRUE(seen.count(TLibConsts::RightKey(right.number)));
  // The default folder name and the version word are never translated.
  for (const auto& [key, text] : session.lookedUp) {
    EXPECT_NE(text, "Pasta Padrão") << key;
    EXPECT_NE(text, "Versão") << key;
  }
}

}  // namespace
}  // namespace kuvo::test
