// The translation component: choosing dictionaries and columns, the Unitext
// fallback and references.
#include "MultiLanguage.h"

#include <gtest/gtest.h>

#include "LangSession.h"
#include "StrUtils.h"
#include "TranslationFixture.h"

namespace kuvo::test {
namespace {

// The first dictionary's rows carry, in order, a key, a Unitext text, an English text and a German
// text. A value written between backslashes names another key whose value is used instead. This
// gives self-references, mutual references and a missing target to follow.
class MultiLanguageTest : public TranslationTest {
 protected:
  void SetUp() override {
    TranslationTest::SetUp();
    first_ = ConfigLgf("first.lgf", StandardSpec({
                                        {"SRC.Save", "Save it", "Save", "Speichern"},
                                        {"SRC.OnlyUnitext", "Fallback text", "", ""},
                                        {"SRC.OnlyGerman", "", "", "Nur Deutsch"},
                                        {"SRC.Ref", "", "", "\\Shared\\"},
                                        {"\\Shared\\", "", "", "Gemeinsam"},
                                        {"SRC.RefMissing", "", "", "\\SRC.Nowhere\\"},
                                        {"SRC.Backslash", "", "", "\\"},
                                        {"SRC.Cycle", "", "", "\\SELF\\"},
                                        {"\\SELF\\", "", "", "\\SELF\\"},
                                        {"SRC.Mutual", "", "", "\\A\\"},
                                        {"\\A\\", "", "", "\\B\\"},
                                        {"\\B\\", "", "", "\\A\\"},
                                    }));
    second_ = ConfigLgf("second.lgf", StandardSpec({{"SRC.Second", "", "", "Zweites"}}));
  }
  std::string first_;
  std::string second_;
};

TEST_F(MultiLanguageTest, TranslationChain) {
  TMultiLanguage ml;
  // With all-find on, one component searches every loaded dictionary. The second SetFileName
  // changes FileName, yet SRC.Save from the first file is still found.
  ml.SetAllFind(true);
  ml.SetFileName(first_);
  ml.SetFileName(second_);
  EXPECT_EQ(ml.FileName(), second_);
  EXPECT_EQ(ml.MainLanguage().name, "Unilang:");
  struct Case {
    const char* key;
    const char* target;
    const char* result;
    TStatusTranslate status;
    const char* source = "Unilang:";
  } cases[] = {
      {"SRC.Save", "German:", "Speichern", TStatusTranslate::stOther},
      {"SRC.Second", "German:", "Zweites", TStatusTranslate::stOther},  // second dictionary
      {"SRC.OnlyUnitext", "German:", "Fallback text", TStatusTranslate::stNo},
      {"SRC.Nowhere", "German:", "the default", TStatusTranslate::stNo},
      {"SRC.OnlyGerman", "Unitext:", "the default", TStatusTranslate::stNo},  // no fallback into Unitext
      {"Nirgends", "Unilang:", "Nirgends", TStatusTranslate::stNo, "German:"},  // neither fallback nor default
      {"SRC.Ref", "German:", "Gemeinsam", TStatusTranslate::stOther},
      {"SRC.RefMissing", "German:", "the default", TStatusTranslate::stNo},
      {"SRC.Backslash", "German:", "\\", TStatusTranslate::stOther},
      {"SRC.Cycle", "German:", "\\SELF\\", TStatusTranslate::stOther},  // the chain ends
      {"SRC.Mutual", "German:", "\\A\\", TStatusTranslate::stOther},
      {"SRC.Save", "Klingon:", "the default", TStatusTranslate::stNo},  // no such language
  };
  // In this all-find component, a found key reports stOther. A key not found, or found only
  // through the Unitext fallback, reports stNo together with the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " to " + c.target);
    TStatusTranslate status = TStatusTranslate::stOk;
    // The status starts at stOk, so each case proves that Translate set it.
    EXPECT_EQ(ml.Translate(nullptr, c.key, "the default", status, c.source, c.target), c.result);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(MultiLanguageTest, OwnDictionaryOnlyWithoutAllFind) {
  TMultiLanguage all;
  all.SetAllFind(true);
  // Loading second.lgf through another component lists it in the session, but `own`, without
  // all-find, still does not find SRC.Second.
  all.SetFileName(second_);
  TMultiLanguage own;
  own.SetFileName(first_);
  TStatusTranslate status;
  EXPECT_EQ(own.Translate(nullptr, "SRC.Save", "d", status, "Unilang:", "German:"), "Speichern");
  EXPECT_EQ(status, TStatusTranslate::stOk);
  EXPECT_EQ(own.Translate(nullptr, "SRC.Second", "d", status, "Unilang:", "German:"), "d");
  EXPECT_EQ(status, TStatusTranslate::stNo);
  // Translates from the main language column into the English column.
  EXPECT_EQ(own.TranslateWordFromMain(nullptr, "SRC.Save", "d", status, "English:"), "Save");
  // Switching the current language; the previous one is remembered.
  own.ChangeLanguageByName("german:");
  EXPECT_EQ(own.CurrentName(), "German:");
  EXPECT_EQ(own.CurrentPosition(), 3);
  EXPECT_EQ(own.TranslateWordCurrent(nullptr, "SRC.Save", "d", status), "Speichern");
  try {
    own.ChangeLanguageByName("Klingon:");
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "Language \"Klingon:\" is not registered.");
  }
  // Changing by a number throws ELangException just as changing by an unknown name does.
  EXPECT_THROW(own.ChangeLanguageByNumber(4), ELangException);
}

TEST_F(MultiLanguageTest, LoadingDictionaries) {
  TMultiLanguage a;
  a.SetFileName(first_);
  TMultiLanguage b;
  // Paths are compared ignoring letter case, so the session keeps one entry for both components.
  b.SetFileName(UpperCase(first_));  // listed already: not read again
  EXPECT_EQ(LangSession().Count(), 1);
  EXPECT_EQ(b.MainLanguage().name, "Unilang:");

  // A name without folder is taken from the program folder.
  WriteLgf(dir_ / "bin/beside.lgf", StandardSpec({{"SRC.Save", "", "", "Sichern"}}));
  TMultiLanguage beside;
  beside.SetFileName("beside.lgf");
  // FileName reports the resolved path, not the name as given.
  EXPECT_EQ(beside.FileName(), dir_ / "bin/beside.lgf");

  TMultiLanguage missing;
  try {
    // A missing file throws, yet the component keeps the name and the session lists the path.
    missing.SetFileName(dir_ / "config/none.lgf");
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "No languages in dictionary.");
  }
  EXPECT_EQ(missing.FileName(), dir_ / "config/none.lgf");
  EXPECT_NE(LangSession().Find(dir_ / "config/none.lgf"), nullptr);
}

TEST_F(MultiLanguageTest, MissingMainLanguageIsReportedButStillSearched) {
  // This dictionary has no Unilang column. SetFileName throws, but the dictionary stays loaded and
  // is searched when names are given explicitly.
  std::string other = ConfigLgf("other.lgf", LgfSpec{{{"Keys:", "KE"}, {"German:", "DE"}}, {{"K.1", "Eins"}}, ""});
  TMultiLanguage ml;
  ml.SetAllFind(true);
  ml.SetLangMainName("Unilang:");
  try {
    ml.SetFileName(other);
    FAIL() << "no exception";
  } catch (const ELangException& e) {
    EXPECT_STREQ(e.what(), "Language \"Unilang:\" does not exist.");
  }
  TStatusTranslate status;
  EXPECT_EQ(ml.Translate(nullptr, "K.1", "d", status, "Keys:", "German:"), "Eins");
  EXPECT_EQ(status, TStatusTranslate::stOther);
  // A main number whose language this dictionary lacks leaves LangMainName empty.
  ml.SetLangMainNumber(1);
  EXPECT_EQ(ml.LangMainName(), "");
  TMultiLanguage byNumber;
  byNumber.SetLangMainNumber(7);
  // Number 7 is not a column of other.lgf, so loading by that main number throws.
  EXPECT_THROW(byNumber.SetFileName(other), ELangException);
}

TEST_F(MultiLanguageTest, LongReferenceChainsDoNotExhaustTheStack) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"SRC.Start", "", "", "\\R0\\"});
  // Following 20000 references, one per hop, must still reach "End" without running out of stack.
  constexpr int kHops = 20000;
  for (int i = 0; i < kHops; ++i)
    rows.push_back({"\\R" + std::to_string(i) + "\\", "", "", "\\R" + std::to_string(i + 1) + "\\"});
  rows.push_back({"\\R" + std::to_string(kHops) + "\\", "", "", "End"});
  TMultiLanguage ml;
  ml.SetFileName(ConfigLgf("chain.lgf", StandardSpec(rows)));
  TStatusTranslate status;
  EXPECT_EQ(ml.Translate(nullptr, "SRC.Start", "d", status, "Unilang:", "German:"), "End");
}

}  // namespace
}  // namespace kuvo::test
