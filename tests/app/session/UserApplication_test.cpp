// The editor's application object: its shared forms, its sessions, the
// dictionaries and the crypto library's log line.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "LanguageTable.h"
#include "Pkcs7.h"
#include "ServerForm.h"
#include "UserApplication.h"

namespace kuvo::test {
namespace {

class UserApplicationTest : public AppDbTest {
 protected:
  // Each test here starts from a config holding only the IPAddress line; the dictionary test
  // rewrites the whole config with that line first.
  void SetUp() override {
    AppDbTest::SetUp();
    WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n");
  }
};

// Looking each name up must give the same form as its index, so the six shared forms sit in the
// order of kSharedFormNames.
TEST_F(UserApplicationTest, SixSharedFormsInOrderAndEditorSessions) {
  TUserApplication app;
  ASSERT_EQ(app.FormCount(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(kSharedFormNames[i]);
    EXPECT_EQ(app.FindForm(kSharedFormNames[i]), app.Form(i));
  }
  // The server application is set before AddUser, and cleared only after the user is released;
  // each test here keeps that order.
  SetServerApplication(&app);
  auto user = app.AddUser();
  EXPECT_NE(std::dynamic_pointer_cast<TUser>(user), nullptr);
  // The validation pane's handlers are those of "FormValid_".
  EXPECT_NE(app.FindFormHandler("FormValid_OnShow"), nullptr);
  user.reset();
  SetServerApplication(nullptr);
}

TEST_F(UserApplicationTest, DictionaryFilesMissingOrBroken) {
  struct Case {
    const char* name;
    const char* conf;
    const char* brokenFile;  // written into config/ when not null
    bool logged;
  };
  // Only a dictionary file that is present but unreadable writes the error line; a missing file,
  // whether configured or not, logs nothing.
  const Case cases[] = {
      {"none present", "", nullptr, false},
      {"address book file missing", "[Location]\r\nAddressbookLgf=/no/such/book.lgf\r\n", nullptr, false},
      {"broken source dictionary", "", "e3src.lgf", true},
      {"broken main dictionary", "", "kuvoport.lgf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(std::string("[General]\r\nIPAddress=192.0.2.1\r\n") + c.conf);
    // The log is emptied for each case, so the check below sees only this case's lines.
    dir_.Write("ext.log", "");
    if (c.brokenFile) dir_.Write(std::string("config/") + c.brokenFile, "this is no dictionary");
    {
      TUserApplication app;
      EXPECT_EQ(app.FormCount(), 6);
      // Without a dictionary every text keeps its built-in English form.
      SetServerApplication(&app);
      auto user = app.AddUser();
      user->SetLanguage(kLangEnglish);
      EXPECT_EQ(user->DictionaryWord("GUIUser.Some.Text", "Built in text"), "Built in text");
      user.reset();
      SetServerApplication(nullptr);
    }
    const std::string log = ExtendedLog();
    EXPECT_EQ(log.find("An error occured in TUserApplication.Create. Message: ") != std::string::npos, c.logged)
        << log;
    // The broken file is removed so the next case starts without it; for example, the main
    // dictionary case does not also meet the broken source dictionary.
    if (c.brokenFile) std::remove((dir_ / (std::string("config/") + c.brokenFile)).c_str());
  }
}

// With the crypto library marked as not loaded, the application is still built and still adds a
// session; only a log line records the failure.
TEST_F(UserApplicationTest, CryptoLibraryFailureIsLoggedAndSessionsStillOpen) {
  SetCryptoLibraryLoaded(false);
  {
    TUserApplication app;
    SetServerApplication(&app);
    EXPECT_NE(app.AddUser(), nullptr);
    SetServerApplication(nullptr);
  }
  SetCryptoLibraryLoaded(true);
  EXPECT_NE(ExtendedLog().find("TExampleApplication.Create : OpenSSL library " + CryptoLibraryPath() +
                               "initialisation failed."),
            std::string::npos);
  EXPECT_NE(CryptoLibraryPath().find("/lib/libeay32qor.dll"), std::string::npos);
  EXPECT_NE(SslLibraryPath().find("/lib/libssl32qor.dll"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
