/*
 * Checks that form descriptions are translated before a session sends them: text forms (.tfm) and
 * XML forms (.xml) go through IGetFile or the Translate* functions. Each translatable property is
 * asked for under a dotted key built from the form, parent and component names, and the result is
 * cached per language pair. The fixture replaces the key translator with a lambda over a small
 * dictionary, writes the form and ui-classes fixtures into the test folder, and logs in one user
 * set to the German id. Keys() and ForgetKeys() let a test check which keys were asked for, and
 * whether a repeated request came from the cache.
 */
#include "FormDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "ControlClass.h"
#include "Resources.h"
#include "TestApplication.h"
#include "XMLSimple.h"

namespace kuvo::test {
namespace {

// Language ids passed to SetLanguage. The translator lambda uses the dictionary only when the
// target equals kFormGerman, so a kFormFrench user gets every default back.
constexpr uint8_t kFormGerman = 4;
constexpr uint8_t kFormFrench = 3;

// Reads a fixture from the folder named by the KUVO_SESSION_FIXTURES macro.
std::string Fixture(const std::string& name) { return ReadFile(std::string(KUVO_SESSION_FIXTURES) + "/" + name); }

// A dictionary of this test: keys translated into German only; every key asked
// for is recorded.
class FormDescriptionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Both caches and the UI class registry outlive a single test. Clearing them keeps a form
    // translated earlier from being served from the cache and hiding the keys this test expects.
    TextFormCache().Clear();
    XmlFormCache().Clear();
    ResetUiClassesForTesting();
    // The lambda gets the key, the default, the source and the target language. It records every
    // key under keys_lock_, the same lock that Keys() and ForgetKeys() take.
    SetFormKeyTranslator([this](const std::string& key, const std::string& def, uint8_t, uint8_t target) {
      std::scoped_lock guard(keys_lock_);
      keys_.push_back(key);
      auto it = dictionary_.find(key);
      // For example, "FormAbout.Caption" with target 4 gives the dictionary text. The same key
      // with target 3, or any key missing from the map, gives def unchanged.
      return target == kFormGerman && it != dictionary_.end() ? it->second : def;
    });
    // IGetFile finds these under config/tfm: the .tfm for "FORM" requests and the .xml for "JFORM"
    // requests.
    dir_.Write("config/tfm/FormAbout.tfm", Fixture("FormAbout.tfm"));
    dir_.Write("config/tfm/FormAbout.xml", Fixture("FormAbout.xml"));
    dir_.Write("config/ui-classes.xml", Fixture("ui-classes.xml"));
    user_ = NewUser();
    Login(*user_);
    // The user's language becomes the target passed to the translator, so from here on the
    // dictionary applies.
    user_->SetLanguage(kFormGerman);
  }
  void TearDown() override {
    // Drops the lambda that captures this fixture before the fixture is destroyed.
    SetFormKeyTranslator(nullptr);
    ResetUiClassesForTesting();
    SessionTest::TearDown();
  }
  std::vector<std::string> Keys() {
    std::scoped_lock guard(keys_lock_);
    // Returns a copy, so callers compare without holding the lock.
    return keys_;
  }
  void ForgetKeys() {
    std::scoped_lock guard(keys_lock_);
    keys_.clear();
  }

  // Several entries exist only to prove they are never asked for. The edtUser.Text, lblInner and
  // appRef keys must not show up in Keys().
  std::map<std::string, std::string> dictionary_ = {
      {"FormAbout.Caption", "\xC3\x9C" "ber das Programm"},
      {"FormAbout.pnlBottom.spbOk.Caption", "&Schlie\xC3\x9F" "en"},
      {"FormAbout.pnlBottom.spbOk.Hint", "Fenster schlie\xC3\x9F" "en"},
      {"FormAbout.lblVersion.Caption", "Version\r\ndes Programms"},
      {"FormAbout.cbxLanguage.ItemsString.1_", "Englisch"},
      {"FormAbout.cbxLanguage.ItemsString.2_", "Deutsch"},
      {"FormAbout.edtUser.Hint", "Benutzername"},
      {"FormAbout.edtUser.Text", "not translatable"},
      {"FormAbout.pmAbout.mniCopy.Caption", "Kopieren"},
      {"FormAbout.lblInner.Caption", "never asked"},
      {"FormAbout.appRef.Caption", "never asked"},
  };
  std::mutex keys_lock_;
  std::vector<std::string> keys_;
  std::shared_ptr<TTestUser> user_;
};

TEST_F(FormDescriptionTest, TranslatedTextFormEqualsExpectedFile) {
  std::string sent = user_->IGetFile("FormAbout", "FORM", "");
  EXPECT_EQ(sent, Fixture("FormAbout.de.tfm"));
  // The form's own name is taken from the file with its extension too; the
  // cache name (the path) is the same, so no second translation runs.
  ForgetKeys();
  EXPECT_EQ(user_->IGetFile("FormAbout.tfm", "FORM", ""), sent);
  EXPECT_TRUE(Keys().empty());
}

TEST_F(FormDescriptionTest, KeysOfComponentsAndItemLists) {
  // Translates the fixture text directly, with no file lookup or cache, so every key of the form
  // is recorded once.
  TranslateTextFormDescription(*user_, FormFileText(Fixture("FormAbout.tfm")));
  // Keys follow the order of the components in the file. A key is asked for even when the
  // dictionary lacks it (FormAbout.Hint, pnlBottom.Caption, ItemsString.3_), and the default comes
  // back. edtUser.Text does not appear at all.
  std::vector<std::string> expected = {
      "FormAbout.Caption",
      "FormAbout.Hint",
      "FormAbout.pnlBottom.Caption",
      "FormAbout.pnlBottom.spbOk.Caption",
      "FormAbout.pnlBottom.spbOk.Hint",
      "FormAbout.lblVersion.Caption",
      "FormAbout.cbxLanguage.ItemsString.1_",
      "FormAbout.cbxLanguage.ItemsString.2_",
      "FormAbout.cbxLanguage.ItemsString.3_",
      "FormAbout.edtUser.Hint",
      "FormAbout.pmAbout.mniCopy.Caption",  // a component without parent belongs to the form
  };
  // Comparing whole vectors checks the order, and that no key is asked for twice.
  EXPECT_EQ(Keys(), expected);
}

TEST_F(FormDescriptionTest, DescriptionWithoutVersionSection) {
  // Three brace blocks separated by ";" lines, with the component sections in the first block.
  // lblA has Parent "snil", yet its key is still FrameX.lblA.Caption.
  const std::string text =
      "{\r\n[\r\nClassName\r\nTe3_ClientFrame\r\nParent\r\nnil\r\nName\r\nFrameX\r\nCaption\r\nAbout\r\n]\r\n"
      "[\r\nClassName\r\nTe3_Label\r\nParent\r\nsnil\r\nName\r\nlblA\r\nCaption\r\nA\r\n]\r\n}\r\n;\r\n{\r\n}\r\n;\r\n"
      "{\r\n}\r\n";
  dictionary_["FrameX.lblA.Caption"] = "A (de)";
  // Class names come back upper-cased and the line structure is kept. The frame's Caption stays
  // "About" because its key has no dictionary entry.
  EXPECT_EQ(TranslateTextFormDescription(*user_, text),
            "{\r\n[\r\nClassName\r\nTE3_CLIENTFRAME\r\nParent\r\nnil\r\nName\r\nFrameX\r\nCaption\r\nAbout\r\n]\r\n"
            "[\r\nClassName\r\nTE3_LABEL\r\nParent\r\nsnil\r\nName\r\nlblA\r\nCaption\r\nA (de)\r\n]\r\n}\r\n;\r\n"
            "{\r\n}\r\n;\r\n{\r\n}\r\n");
  // Only Caption is asked for; ClassName, Parent and Name are copied as they are.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"FrameX.Caption", "FrameX.lblA.Caption"}));
}

TEST_F(FormDescriptionTest, BadDescriptions) {
  // A class that the registry does not know fails the form; so does a text
  // that ends inside a section.
  const std::string unknown =
      "{\r\n[\r\nClassName\r\nTFancy\r\nParent\r\nsnil\r\nName\r\nF\r\nCaption\r\nx\r\n]\r\n}\r\n;\r\n{\r\n}\r\n;\r\n"
      "{\r\n}\r\n";
  EXPECT_THROW(TranslateTextFormDescription(*user_, unknown), EClassNotFound);
  // A text that stops before its section closes throws EListError.
  EXPECT_THROW(TranslateTextFormDescription(*user_, "{\r\nVersion\r\n0.80\r\n"), EListError);
  dir_.Write("config/tfm/Broken.tfm", unknown);
  // IGetFile does not pass the exception on. It logs it to the extended log and answers "snil".
  EXPECT_EQ(user_->IGetFile("Broken", "FORM", ""), "snil");
  EXPECT_NE(ExtendedLog().find("Error in TServerUser.IGetFile : Class TFancy not found"), std::string::npos);
}

TEST_F(FormDescriptionTest, ItemLists) {
  // An empty list asks for no key and gives "".
  EXPECT_EQ(TranslateItemsString(*user_, "K", ""), "");
  dictionary_["K.1_"] = "one";
  dictionary_["K.3_"] = "three";
  // Lines are numbered from 1 under "K.n_". "a" asks for K.1_ and becomes "one". "7<|>x<|>b" asks
  // for K.2_, finds nothing and stays whole. "c" asks for K.3_ and becomes "three". The input's
  // trailing CRLF is not in the result.
  EXPECT_EQ(TranslateItemsString(*user_, "K", "a\r\n7<|>x<|>b\r\nc\r\n"), "one\r\n7<|>x<|>b\r\nthree");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"K.1_", "K.2_", "K.3_"}));
}

TEST_F(FormDescriptionTest, CacheIsPerLanguagePair) {
  std::string german = user_->IGetFile("FormAbout", "FORM", "");
  size_t translated = Keys().size();
  // The count of recorded keys does not grow, so the repeated request was answered from the cache.
  EXPECT_EQ(user_->IGetFile("FormAbout", "FORM", ""), german);
  EXPECT_EQ(Keys().size(), translated);  // from the cache

  auto other = NewUser();
  Login(*other);
  other->SetLanguage(kFormFrench);
  std::string french = other->IGetFile("FormAbout", "FORM", "");
  // The French user triggers a full second translation with the same keys, so the cache entry
  // depends on the language.
  EXPECT_EQ(Keys().size(), 2 * translated);
  EXPECT_NE(french, german);
  // Every key falls back to its default for French, so the caption stays in English.
  EXPECT_NE(french.find("Caption\r\nAbout\r\n"), std::string::npos);
  EXPECT_EQ(TextFormCache().Count(), 2);
  // FormCacheKey combines the user's language with the form's file path.
  EXPECT_TRUE(TextFormCache().Find(FormCacheKey(*other, dir_.path() + "/config/tfm/FormAbout.tfm"), french));
}

TEST_F(FormDescriptionTest, FormFromResourceAndMissingForm) {
  // No FormRes file exists in config/tfm, so the registered resource is used. Its LF line ends
  // come back as CRLF and its class name upper-cased, just as a file's would.
  RegisterResource("FormRes_tfm",
                   "{\n[\nClassName\nTe3_ClientForm\nParent\nsnil\nName\nFormRes\n]\n}\n;\n{\n}\n;\n{\n}\n");
  EXPECT_EQ(user_->IGetFile("FormRes", "FORM", ""),
            "{\r\n[\r\nClassName\r\nTE3_CLIENTFORM\r\nParent\r\nsnil\r\nName\r\nFormRes\r\n]\r\n}\r\n;\r\n{\r\n}\r\n"
            ";\r\n{\r\n}\r\n");
  std::string key;
  // A form from a resource is cached under the resource name instead of a path.
  EXPECT_TRUE(TextFormCache().Find(FormCacheKey(*user_, "FormRes_tfm"), key));
  // With neither a file nor a resource, the answer is "snil" and the user's log file names the
  // missing form and type.
  EXPECT_EQ(user_->IGetFile("FormMissing", "FORM", ""), "snil");
  EXPECT_NE(ReadFile(user_->GetLogFileName()).find("Can not found file - FormMissing , type - FORM"),
            std::string::npos);
}

TEST_F(FormDescriptionTest, XmlFormTranslation) {
  // "JFORM" requests the .xml form instead of the .tfm.
  std::string sent = user_->IGetFile("FormAbout", "JFORM", "");
  auto doc = ParseSimpleXML(sent);
  TXMLTag* root = doc->Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetAttribute("Caption"), "\xC3\x9C" "ber das Programm");
  EXPECT_EQ(root->GetAttribute("Width"), "400");
  TXMLTag* button = root->FindTag("panel")->FindTag("button");
  EXPECT_EQ(button->GetAttribute("Caption"), "&Schlie\xC3\x9F" "en");
  // A CRLF inside a translation becomes "||" in the XML attribute.
  EXPECT_EQ(root->FindTag("label")->GetAttribute("Caption"), "Version||des Programms");
  // The items are translated through the numbered ItemsString keys, as in the text form.
  EXPECT_EQ(root->FindTag("combo")->GetAttribute("ItemsString"), "Englisch||DE<|>Deutsch||Portuguese");
  EXPECT_EQ(root->FindTag("edit")->GetAttribute("Text"), "User");  // not translatable
  EXPECT_EQ(root->FindTag("edit")->GetAttribute("Hint"), "Benutzername");
  // Without "Name", with "qor-appRef" and without a class nothing is asked.
  EXPECT_EQ(root->FindTag("group")->FindTag("label")->GetAttribute("Caption"), "About");
  EXPECT_EQ(root->FindTag("qor-appRef")->GetAttribute("Caption"), "About");
  // None of the skipped components had a key built for them.
  for (const std::string& key : Keys()) {
    EXPECT_EQ(key.find("lblInner"), std::string::npos);
    EXPECT_EQ(key.find("appRef"), std::string::npos);
    EXPECT_EQ(key.find("spcTop"), std::string::npos);
  }
  ForgetKeys();
  // The repeated JFORM request comes from the XML cache and asks for no key.
  EXPECT_EQ(user_->IGetFile("FormAbout", "JFORM", ""), sent);
  EXPECT_TRUE(Keys().empty());
}

TEST_F(FormDescriptionTest, XmlFormThatDoesNotParseGoesAsItCame) {
  const std::string broken = "<form Name=\"F\" Caption=\"About\"><label></form>";
  // XML that fails to parse comes back unchanged, whether translated directly or through IGetFile.
  EXPECT_EQ(TranslateXmlFormDescription(*user_, broken), broken);
  dir_.Write("config/tfm/Broken.xml", broken);
  EXPECT_EQ(user_->IGetFile("Broken", "JFORM", ""), broken);
}

TEST_F(FormDescriptionTest, UiClassesAreLoadedOnce) {
  std::vector<std::thread> threads;
  // Eight threads load the registry at the same time. Afterwards one table answers, and it answers
  // the same for "BUTTON" and "button".
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { LoadUiClasses(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(UiClassOf("BUTTON"), "Te3_SpeedButton");
  EXPECT_EQ(UiClassOf("spacer"), "");  // rows without a class are skipped
  // A changed file is not read again while the process runs.
  dir_.Write("config/ui-classes.xml", "<elements><element obj-el=\"button\" class=\"Te3_Label\"/></elements>");
  LoadUiClasses();
  EXPECT_EQ(UiClassOf("button"), "Te3_SpeedButton");
}

TEST_F(FormDescriptionTest, WithoutUiClassesXmlFormsPassUntranslated) {
  // SetUp already reset the registry, and with ui-classes.xml gone no element has a class. So no
  // key is asked for and the caption stays as written.
  std::remove((dir_.path() + "/config/ui-classes.xml").c_str());
  auto doc = ParseSimpleXML(TranslateXmlFormDescription(*user_, Fixture("FormAbout.xml")));
  EXPECT_EQ(doc->Root()->GetAttribute("Caption"), "About");
  EXPECT_TRUE(Keys().empty());
}

}  // namespace
}  // namespace kuvo::test
