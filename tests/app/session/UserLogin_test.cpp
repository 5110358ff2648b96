// The login of an editor session: flags by mode, client forms, splash
// picture, polling values, and events before the login.
#include <gtest/gtest.h>

#include "InitTestSupport.h"

namespace kuvo::test {
namespace {

class UserLogin : public InitDbTest {};

// Each row is one login's parameters and the flags it should leave. The modes -rn, -ca, -ct and
// -eff, and accessrights=hi without a mode, send no client forms. -iff sends the three forms and
// sets ImportMode. -unknown sends the three forms but leaves every flag false, NewForm included.
TEST_F(UserLogin, ModesSetFlagsAndClientForms) {
  struct Case {
    const char* params;
    int forms;  // "Client._CreateFormModal" entries
    bool newForm, copy, hidden, keepReference, import, exportMode;
  };
  const Case cases[] = {
      {"user=100", 3, true, false, false, false, false, false},
      {"user=100||mode=-nw", 3, true, false, false, false, false, false},
      {"user=100||mode=-NT", 3, true, false, false, false, false, false},
      {"user=100||mode=-rn", 0, false, false, true, true, false, false},
      {"user=100||mode=-ca", 0, false, true, false, false, false, false},
      {"user=100||mode=-ct", 0, false, true, false, false, false, false},
      {"user=100||mode=-eff", 0, false, false, false, false, false, true},
      {"user=100||mode=-iff", 3, true, false, false, false, true, false},
      {"user=100||accessrights=hi", 0, true, false, true, false, false, false},
      {"user=100||mode=-unknown", 3, false, false, false, false, false, false},
  };
  // Every row logs in a new user and removes it at the end, so no row sees the state of an earlier
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto user = NewInitUser(true);
    ASSERT_TRUE(user);
    TEntries reply = Login(*user, c.params);
    EXPECT_TRUE(user->LoggedIn());
    EXPECT_EQ(CountOf(reply, "Client._CreateFormModal"), c.forms);
    // The splash is shown once exactly when the forms were created, and never when the mode sends
    // none.
    EXPECT_EQ(CountOf(reply, "FormSplash._Show"), c.forms ? 1 : 0);
    EXPECT_EQ(user->NewForm, c.newForm);
    EXPECT_EQ(user->CopyMode, c.copy);
    EXPECT_EQ(user->Hidden, c.hidden);
    EXPECT_EQ(user->KeepReferenceNumber, c.keepReference);
    EXPECT_EQ(user->ImportMode, c.import);
    EXPECT_EQ(user->ExportMode, c.exportMode);
    // The polling values and the ini-file request are the same in every row, whatever the mode.
    EXPECT_EQ(ValueOf(reply, "Client.CommandGUIEngineCount"), "120");
    EXPECT_EQ(ValueOf(reply, "Client.CommandGUIEngineTimeout"), "1000");
    EXPECT_EQ(ValueOf(reply, "Client._GetIniFile"), "<|>Common<|><|><|>OnClientInit_1");
    // The login itself leaves init_count at zero in every mode.
    EXPECT_EQ(user->init_count, 0);
    application_->RemoveUser(*user);
  }
}

// The splash picture is chosen in this order: the configured logo of the language (logo_en), the
// logo itself, the splash of the language (splash_en), and otherwise "splash_pt". In the "logo
// missing" row, Logoname=logo names no file, so the choice falls through to splash_en.
TEST_F(UserLogin, ClientFormsAndSplashPicture) {
  struct Case {
    const char* name;
    const char* settings;
    std::vector<const char*> images;
    const char* splash;
  };
  const Case cases[] = {
      {"no image", "", {}, "splash_pt"},
      {"language image", "", {"splash_en"}, "splash_en"},
      {"logo", "Logoname=logo\r\n", {"splash_en", "logo"}, "logo"},
      {"logo of the language", "Logoname=logo\r\n", {"logo", "logo_en"}, "logo_en"},
      {"logo missing", "Logoname=logo\r\n", {"splash_en"}, "splash_en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the images an earlier row wrote, so each row sees only its own set.
    std::remove((dir_ / "config/images/splash_en.png").c_str());
    std::remove((dir_ / "config/images/logo.png").c_str());
    std::remove((dir_ / "config/images/logo_en.png").c_str());
    // The content does not matter here; only the file's existence does.
    for (const char* image : c.images) dir_.Write(std::string("config/images/") + image + ".png", "png");
    WriteSettings(c.settings);
    auto user = NewInitUser(true);
    TEntries reply = Login(*user, "user=100||mode=-nw");
    // Guards the fixed indexes below, which read the first six entries in the order they are sent.
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(reply[0], TEntry("Client._CreateFormModal", "FrmMain<|>FormMain"));
    EXPECT_EQ(reply[1], TEntry("Client._CreateFormModal", "FrmSplash<|>FormSplash"));
    EXPECT_EQ(reply[2], TEntry("Client._CreateFormModal", "FrmIntNotes<|>FormIntNotes"));
    // The picture is set before the splash is shown, so the client has it when the form appears.
    EXPECT_EQ(reply[3], TEntry("FormSplash.imgSplashHeader.Picture", c.splash));
    EXPECT_EQ(reply[4], TEntry("FormSplash.imgSplashHeader.Visible", "1"));
    EXPECT_EQ(reply[5].first, "FormSplash._Show");
    application_->RemoveUser(*user);
  }
}

// FormFileName and ImageFileName map a name to config/tfm/<name>.tfm or config/images/<name>.png.
// They give an empty string when the file is absent, or when the name climbs out of the folder,
// even though "../tfm/FrmMain" leads to an existing file.
TEST_F(UserLogin, FormAndImageFilesOfTheConfigFolder) {
  dir_.Write("config/tfm/FrmMain.tfm", "object FrmMain\r\nend\r\n");
  dir_.Write("config/images/splash_en.png", "png");
  auto user = NewInitUser(true);
  EXPECT_EQ(user->FormFileName("FrmMain"), dir_ / "config/tfm/FrmMain.tfm");
  EXPECT_EQ(user->FormFileName("FrmNone"), "");
  EXPECT_EQ(user->FormFileName("../tfm/FrmMain"), "");
  EXPECT_EQ(user->ImageFileName("splash_en"), dir_ / "config/images/splash_en.png");
  EXPECT_EQ(user->ImageFileName("splash_de"), "");
  EXPECT_TRUE(ImageExists("splash_en"));
  EXPECT_FALSE(ImageExists("splash_de"));
  // An empty name is never an existing image.
  EXPECT_FALSE(ImageExists(""));
}

// Before the login no event and no poll starts anything; the login then
// works as usual.
TEST_F(UserLogin, EventAndPollBeforeLoginGetNeutralReplies) {
  auto user = NewInitUser(true);
  // Before the login an event gets an empty reply, and it does not raise init_count.
  EXPECT_TRUE(Event(*user, "OnClientInit_1").empty());
  EXPECT_EQ(Poll(*user), "");
  EXPECT_FALSE(user->HasPostponedCommand());
  EXPECT_TRUE(Event(*user, "OnClientInit_2").empty());
  EXPECT_EQ(user->init_count, 0);
  Login(*user, "user=100||mode=-nw");
  EXPECT_TRUE(user->LoggedIn());
  // After the login a poll gets the "wait" result with code 0, not the empty reply of before.
  EXPECT_EQ(Poll(*user), TServerUser::FormatMessageResult(0, "wait"));
}

}  // namespace
}  // namespace kuvo::test
