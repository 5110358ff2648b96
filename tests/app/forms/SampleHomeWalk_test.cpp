// The demo's walk (scripts/demo-session.py) on the sample home as it is
// shipped: its settings, forms, rule file and English dictionary, with a
// fresh embedded database. With the dictionary every text the walk shows
// reads as it does without one, and the about box's contact lines read as
// written ("1 Example Street", not the identifier form).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "FormDescription.h"
#include "InitTestSupport.h"
#include "MainWindowTestSupport.h"
#include "SampleDictionary.h"
#include "StrUtils.h"
#include "TranslationService.h"

namespace kuvo::test {
namespace {

const std::string kHome = std::string(KUVO_SOURCE_DIR) + "/config";

// One value the client saw: the step, the entry (or the line of a form
// description) and its text.
struct TSeen {
  std::string where;
  std::string value;
};

class SampleHomeWalkTest : public InitDbTest {
 protected:
  void SetUp() override {
    InitDbTest::SetUp();
    // The home's settings with the test's database.
    std::string conf = ReadFile(kHome + "/kuvoport.conf");
    conf = ReplaceAll(conf, "DataBaseProduction=data/kuvo.fdb", "DataBaseProduction=" + path_);
    conf = ReplaceAll(conf, "DataBaseDemo=data/kuvo.fdb", "DataBaseDemo=" + path_);
    WriteConf(conf);
    for (const auto& entry : std::filesystem::directory_iterator(kHome + "/tfm"))
      dir_.Write("config/tfm/" + entry.path().filename().string(), ReadFile(entry.path().string()));
    dir_.Write("config/kuvoport_en.bin", ReadFile(kHome + "/kuvoport_en.bin"));
    dir_.Write("config/images/splash_en.png", ReadFile(kHome + "/images/splash_en.png"));
    CloseApplication();
  }

  void CloseApplication() {
    SetServerApplication(nullptr);
    application_.reset();
    // Form descriptions are cached by language for the process.
    TextFormCache().Clear();
  }

  // A new application object: it loads config/kuvoport.lgf when it is there.
  void OpenApplication(const std::string& dictionary) {
    CloseApplication();
    if (dictionary.empty()) {
      std::remove((dir_ / "config/kuvoport.lgf").c_str());
    } else {
      dir_.Write("config/kuvoport.lgf", dictionary);
    }
    application_ = std::make_unique<TInitApplication>();
    SetServerApplication(application_.get());
  }

  void Add(std::vector<TSeen>& seen, const std::string& step, const TEntries& entries) {
    for (const auto& [name, value] : entries) seen.push_back({step + " " + name, value});
  }

  TEntries Step(std::vector<TSeen>& seen, TInitUser& user, const std::string& name, const TEntries& input = {}) {
    TEntries reply = Event(user, name, input);
    // The transport runs the postponed work after its reply.
    user.RunPostponedCommand();
    Add(seen, name, reply);
    return reply;
  }

  void Form(std::vector<TSeen>& seen, TInitUser& user, const std::string& name) {
    const std::string text = user.IGetFile(name, "FORM", "");
    std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) seen.push_back({name + "#" + std::to_string(i), lines[i]});
  }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  // Both passes of a click on a navigation button, as the demo client runs them.
  void ChangePage(std::vector<TSeen>& seen, TInitUser& user, int button) {
    TEntries first = Step(seen, user, "FormMain_nvbMain_OnClickLookBar",
                          {{"Sender", "nvbMain"}, {"Button", std::to_string(button)}});
    std::string callback = ValueOf(first, "Client._GetValues");
    if (callback == "<none>") callback = ValueOf(first, "Client._Callback");
    callback = callback.substr(0, callback.find("<|>"));
    if (callback == "GUIDataToBO_OnDone") {
      TEntries done = Step(seen, user, "GUIDataToBO_OnDone");
      callback = ValueOf(done, "Client._Callback");
    }
    ASSERT_TRUE(SameText(callback, "FormMain_nvbMain_OnClickLookBar")) << callback;
    Step(seen, user, callback);
    Step(seen, user, "FormMain_nvbMain_OnClickLookBar_1");
  }

  // The demo's walk: login and initialisation of a new form, the form
  // descriptions, the show, both page changes with Ctrl+Right, the about
  // box, the close query's dialog, then the logout.
  std::vector<TSeen> Walk() {
    std::vector<TSeen> seen;
    auto user = NewInitUser(true);
    EXPECT_TRUE(user);
    if (!user) return seen;
    user->ICommandGUIEngine("", "user=100||mode=-nw||proceedingslanguage=en", "", "InitStr");
    Step(seen, *user, "Client.OnClientInit", {{"WinUserName", "demo"}});
    Step(seen, *user, "OnClientInit_1");
    std::string answer = Poll(*user);
    for (int i = 0; i < 5 && answer.find("wait") != std::string::npos; ++i) {
      user->RunPostponedCommand();
      answer = Poll(*user);
    }
    EXPECT_EQ(answer.rfind("resultcode=1", 0), 0u) << answer;
    Step(seen, *user, "OnClientInit_2");
    Form(seen, *user, "FrmMain");
    Form(seen, *user, "FrmPageApplicant");
    Step(seen, *user, "FormMain_OnShow", {{"Resolution", "1280x1024"}});
    Step(seen, *user, "FormMain_OnShow_1");
    ChangePage(seen, *user, 0);
    Step(seen, *user, "FormMain_OnKeyUp", {{"ShortCut", "Ctrl+Right"}});
    ChangePage(seen, *user, 1);
    Form(seen, *user, "FrmPageDates");
    Step(seen, *user, "FormMain_OnKeyUp", {{"ShortCut", "Ctrl+Right"}});
    Step(seen, *user, "FormMain_mniAbout_OnClick");
    Form(seen, *user, "FrmAbout");
    Step(seen, *user, "FormAbout_OnShow");
    // The close query's dialog (the save itself needs the package files a
    // client's form brings).
    Step(seen, *user, "FormMain_OnCloseQuery");
    Step(seen, *user, "FormMain_OnCloseQuery_1");
    Form(seen, *user, "FrmClose");
    Step(seen, *user, "Client.OnClientDone");
    application_->RemoveUser(*user);
    return seen;
  }
};

// Every value the client sees reads as it does without a dictionary; only
// the free texts, which a session without dictionary answers in identifier
// form, now read as written.
TEST_F(SampleHomeWalkTest, WithTheDictionaryTheWalkReadsAsWithoutOne) {
  OpenApplication("");
  const std::vector<TSeen> plain = Walk();
  const std::string dictionary = ReadFile(kHome + "/kuvoport.lgf");
  ASSERT_FALSE(dictionary.empty());
  OpenApplication(dictionary);
  const std::vector<TSeen> translated = Walk();
  CloseApplication();
  ASSERT_EQ(plain.size(), translated.size());
  ASSERT_GT(plain.size(), 500u);
  int freeTexts = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(plain[i].where, translated[i].where);
    if (plain[i].value == translated[i].value) continue;
    ++freeTexts;
    EXPECT_EQ(plain[i].value, MakeWordKey(translated[i].value))
        << plain[i].where << ": " << translated[i].value << " (without dictionary: " << plain[i].value << ")";
  }
  EXPECT_GE(freeTexts, 6);
  // The about box's contact lines as the settings have them.
  const struct {
    const char* where;
    const char* text;
  } contacts[] = {
      {"FormAbout_OnShow e3_Label1.Caption", "Kuvo-Port service desk"},
      {"FormAbout_OnShow e3_Label2.Caption", "Kuvo-Port Filing Services"},
      {"FormAbout_OnShow e3_Label15.Caption", "1 Example Street"},
      {"FormAbout_OnShow e3_Label16.Caption", "Example City"},
      {"FormAbout_OnShow e3_Label6.Caption", "+1 555 0100"},
      {"FormAbout_OnShow e3_Label8.Caption", "servicedesk@example.org"},
  };
  for (const auto& c : contacts) {
    SCOPED_TRACE(c.where);
    int found = 0;
    for (const TSeen& seen : translated) {
      if (seen.where != c.where) continue;
      ++found;
      EXPECT_EQ(seen.value, c.text);
    }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
}  // namespace kuvo::test
