// The sample home in config/: its rule file is what the model built in code
// writes, it loads and its validation follows the title, and the forms,
// image and settings the walk of a session needs are there. Its English
// dictionary is what the texts in code write, and it reads the about box's
// contact lines as they are written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "LanguageTable.h"
#include "PaneTestSupport.h"
#include "SampleDictionary.h"
#include "SampleModel.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StrUtils.h"
#include "TranslationService.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo {
namespace {

const std::string kHome = std::string(KUVO_SOURCE_DIR) + "/config";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(SampleHomeTest, RuleFileIsWhatTheModelInCodeWrites) {
  const std::string committed = ReadBytes(kHome + "/kuvoport_en.bin");
  ASSERT_FALSE(committed.empty()) << "config/kuvoport_en.bin is missing; make_sample_rules writes it";
  EXPECT_TRUE(SampleRuleFileBytes() == committed)
      << "config/kuvoport_en.bin differs from the sample model: run make_sample_rules config/kuvoport_en.bin";
  const auto version = ReadRuleFileVersion(committed);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->Value(), kSampleRuleFileVersion);
}

TEST(SampleHomeTest, RuleFileLoadsAndItsValidationIsActiveWhileTheTitleIsEmpty) {
  const std::string bytes = ReadBytes(kHome + "/kuvoport_en.bin");
  InitRuleFileVersion(*ReadRuleFileVersion(bytes));
  To3Application app;
  TERTFactory factory(nullptr, &app);
  ASSERT_TRUE(factory.LoadCompiledFormFromBytes(bytes));
  app.FindTreeParts();
  ASSERT_NE(app.Pages(), nullptr);
  EXPECT_EQ(app.GetVisiblePageCount(), 2);
  To3Object* validation = app.FindByName(sample::kTitleValidation, true);
  To3Object* title = app.FindByControlName(sample::kTitleControl);
  ASSERT_NE(validation, nullptr);
  ASSERT_NE(title, nullptr);
  ASSERT_NE(app.FindByControlName(sample::kDateControl), nullptr);
  ASSERT_NE(app.FindByName("Notes", false), nullptr);
  EXPECT_EQ(validation->GetValue(), "true");

  struct Step {
    const char* title;
    const char* active;
  };
  for (const Step& step : {Step{"Folding chair", "false"}, Step{"", "true"}}) {
    SCOPED_TRACE(step.title);
    title->SetValue(step.title);
    for (int pass = 0; pass < 11 && factory.Properties().RecalculateDirty(); ++pass) {
    }
    EXPECT_EQ(validation->GetValue(), step.active);
  }
}

TEST(SampleHomeTest, FormDescriptionsAndFramesOfThePages) {
  struct Form {
    const char* file;
    const char* name;
    std::vector<std::string> controls;
  };
  const Form forms[] = {
      {"FrmMain", "FormMain", {"nvbMain", "mniPanes", "lblRed", "lblYellow", "lblGreen", "btnSubmit"}},
      {"FrmSplash", "FormSplash", {"imgSplashHeader"}},
      {"FrmIntNotes", "FormIntNotes", {"clcnIntNotes", "edtIntNoteAuthor", "memIntNoteRem"}},
      {"FrmValid", "FormValid", {"sgdValid"}},
      {sample::kFirstPageFrame, sample::kFirstPageFrame, {sample::kTitleControl}},
      {sample::kSecondPageFrame, sample::kSecondPageFrame, {sample::kDateControl}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.file);
    const std::vector<std::string> lines = Lines(ReadBytes(kHome + "/tfm/" + form.file + ".tfm"));
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"{", "Version", "0.80", "}", ";", "{"}));
    // The first component is the form itself, without a parent.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 13),
              (std::vector<std::string>{"[", "ClassName", lines[8], "Parent", "snil", "Name", form.name}));
    EXPECT_EQ(lines.back(), "}");
    for (const std::string& control : form.controls) {
      SCOPED_TRACE(control);
      bool named = false;
      for (size_t i = 0; i + 1 < lines.size(); ++i) named = named || (lines[i] == "Name" && lines[i + 1] == control);
      EXPECT_TRUE(named);
    }
  }
  // Each page of the model names a frame that is there.
  const auto model = BuildSampleModel();
  for (To3Object* child : model->application->Pages()->Children()) {
    auto* page = static_cast<To3Page*>(child);
    SCOPED_TRACE(page->Name());
    std::ifstream frame(kHome + "/tfm/" + page->ResourceName());
    EXPECT_TRUE(frame.good());
  }
}

TEST(SampleHomeTest, SettingsAndSplashImage) {
  const std::string conf = kHome + "/kuvoport.conf";
  for (const char* key :
       {"Localize", "FormType", "FormCode", "FormBuild", "software-version", "Languages", "Logoname"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(ReadIniString(conf, "General", key, ""), "");
  }
  EXPECT_NE(ReadIniString(conf, "Location", "ExchangeDir", ""), "");
  // The splash image the login finds for English: the logo name and "_en".
  const std::string png =
      ReadBytes(kHome + "/images/" + ReadIniString(conf, "General", "Logoname", "") + "_en.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
}

TEST(SampleHomeTest, DictionaryIsWhatTheTextsInCodeWrite) {
  const std::string committed = ReadBytes(kHome + "/kuvoport.lgf");
  ASSERT_FALSE(committed.empty()) << "config/kuvoport.lgf is missing; make_sample_dictionary writes it";
  EXPECT_TRUE(SampleDictionaryBytes() == committed)
      << "config/kuvoport.lgf differs from the sample texts: run make_sample_dictionary config/kuvoport.lgf";
  // Every entry reads back with its key, its identifier form and its text,
  // also for the dictionary editors' reader of every list.
  TItemSession dictionary;
  ASSERT_TRUE(dictionary.LoadFromFileAll(kHome + "/kuvoport.lgf"));
  const TLanguageList& columns = dictionary.Languages();
  ASSERT_EQ(columns.Count(), 3);
  const TLanguage& unilang = columns.Item(0);
  const TLanguage& unitext = columns.Item(1);
  const TLanguage& english = columns.Item(2);
  EXPECT_EQ(unilang.name, LanguageDictName(kLangUnilang));
  EXPECT_EQ(unitext.name, LanguageDictName(kLangUnitext));
  EXPECT_EQ(english.name, LanguageDictName(kLangEnglish));
  const std::vector<TSampleText>& texts = SampleDictionaryTexts();
  ASSERT_EQ(dictionary.ItemCount(), static_cast<int>(texts.size()));
  for (const TSampleText& t : texts) {
    SCOPED_TRACE(t.key + " " + t.text);
    TStatusTranslate status = TStatusTranslate::stNo;
    if (!t.key.empty()) {
      EXPECT_EQ(dictionary.LookupWord(nullptr, t.key, status, unilang, english), t.text);
      EXPECT_EQ(status, TStatusTranslate::stOk);
    }
    EXPECT_EQ(dictionary.LookupWord(nullptr, MakeWordKey(t.text), status, unitext, english), t.text);
    EXPECT_EQ(status, TStatusTranslate::stOk);
  }
}

// The about box shows each contact line of the settings through the
// session's text translation: with the home's dictionary it reads as
// written. A text without an entry keeps the identifier form.
TEST(SampleHomeTest, DictionaryReadsTheAboutBoxAsWritten) {
  StartTranslation();
  SetMainDictionaryFile(kHome + "/kuvoport.lgf");
  {
    TServerUser user;
    user.SetLanguage(kLangEnglish);
    EXPECT_EQ(ReadIniString(kHome + "/kuvoport.conf", "About", "PostAddress1", ""), "1 Example Street");
    EXPECT_EQ(user.TranslateText("1 Example Street"), "1 Example Street");
    int contacts = 0;
    for (const auto& [key, value] : ReadIniSectionLines(kHome + "/kuvoport.conf", "About")) {
      if (value.empty()) continue;
      SCOPED_TRACE(key);
      ++contacts;
      EXPECT_EQ(user.TranslateText(value), value);
    }
    EXPECT_GE(contacts, 5);
    EXPECT_EQ(user.TranslateText("No such line"), MakeIdentifier(MakeWordKey("No such line")));
  }
  StopTranslation();
}

// Every description goes through the framework's form download (which
// knows the client's control classes) as a session of the home asks for it.
class SampleHomeFormsTest : public test::PaneTest {};

TEST_F(SampleHomeFormsTest, EveryFormDescriptionIsServedByName) {
  int forms = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kHome + "/tfm")) {
    if (entry.path().extension() != ".tfm") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++forms;
    dir_.Write("config/tfm/" + name + ".tfm", ReadBytes(entry.path().string()));
    const std::string served = user_->IGetFile(name, "FORM", "");
    ASSERT_NE(served, "snil");
    const std::vector<std::string> lines = Lines(served);
    ASSERT_GE(lines.size(), 13u);
    const std::string form = name == "FMAddressBook" ? "FMFrmAddrBook" : "Form" + name.substr(3);
    EXPECT_EQ(lines[12], name.rfind("FrmPage", 0) == 0 ? name : form);
  }
  EXPECT_EQ(forms, 10);
}

}  // namespace
}  // namespace kuvo
