// The logout of an editor session: once, not before a login, section Common
// written back only when it was read, and what it frees and tells the client.
#include <gtest/gtest.h>

#include "FileUtils.h"
#include "InitTestSupport.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

class Logout : public InitDbTest {
 protected:
  // Stores section Common of user 100 with ShowDeleteMessage off.
  void StoreUserSettings() {
    auto other = NewSession(100);
    other->Options().ShowDeleteMessage = false;
    other->Options().SaveCommon(*other, true);
  }
  bool StoredShowDeleteMessage() {
    auto reader = NewSession(100);
    reader->Options().LoadCommon(*reader);
    return reader->Options().ShowDeleteMessage;
  }
  Strings JournalTypes() { return IsqlValues(path_, "SELECT JNTYPE FROM JOURNAL ORDER BY JNTYPE;"); }
};

TEST_F(Logout, AfterInitialisationFreesFormsAndWritesOneLogoutRow) {
  auto user = NewInitUser(false);
  Login(*user, "user=100||mode=-nw");
  Event(*user, "OnClientInit_1");
  const std::string workDir = user->WorkDir;
  ASSERT_FALSE(workDir.empty());
  ASSERT_TRUE(IsDirectory(workDir));
  TEntries reply = Event(*user, "Client.OnClientDone");
  EXPECT_EQ(CountOf(reply, "FormSplash._Free"), 1);
  EXPECT_EQ(CountOf(reply, "FormIntNotes._Free"), 1);
  EXPECT_EQ(CountOf(reply, "FormMain._Free"), 1);
  EXPECT_FALSE(user->Application);
  EXPECT_FALSE(user->DataBaseClass);
  EXPECT_FALSE(IsDirectory(workDir));
  EXPECT_TRUE(user->LoggedOut());
  // The transport calls the logout again before it frees the session: it
  // runs once.
  user->Lock();
  user->OnClientDone();
  EXPECT_EQ(user->Output().Count(), 0);
  user->Unlock();
  EXPECT_EQ(JournalTypes(), (Strings{"0", "1"}));
  EXPECT_EQ(IsqlValues(path_, "SELECT JNDESCRIPTION IS NULL FROM JOURNAL WHERE JNTYPE = 1;"), Strings{"<true>"});
}

// Section Common is written back only by a session that read it: otherwise
// its defaults would replace the user's stored settings.
TEST_F(Logout, WritesCommonOnlyWhenItWasRead) {
  const struct {
    const char* name;
    bool initialise;  // a full initialisation reads section Common
    bool changeSetting;
    bool storedAfter;
  } cases[] = {
      {"connection without initialisation", false, false, false},
      {"initialised, setting changed", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreUserSettings();
    auto user = NewInitUser(false);
    Login(*user, "user=100||mode=-nw");
    if (c.initialise) {
      Event(*user, "OnClientInit_1");
      EXPECT_FALSE(user->Options().ShowDeleteMessage);
    } else {
      user->OpenConnection(path_);
      user->LoadUser(100);
    }
    if (c.changeSetting) user->Options().ShowDeleteMessage = true;
    Event(*user, "Client.OnClientDone");
    EXPECT_EQ(StoredShowDeleteMessage(), c.storedAfter);
    application_->RemoveUser(*user);
  }
}

// Two sessions of one user change different settings: each logout stores
// only what its own session changed, merged with what is stored, so the
// later logout never puts back the value the other one changed, whichever
// logs out first.
TEST_F(Logout, LogoutWritesOnlyItsChanges) {
  const struct {
    const char* name;
    bool folderFirst;           // the session that changed the folder logs out first
    bool showDeleteMessage;     // what the other session sets
    const char* exportFolder;   // what the folder's session sets
  } rounds[] = {
      {"the message's session logs out first", false, false, "/exports/first"},
      {"the folder's session logs out first", true, true, "/exports/second"},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    auto message = NewInitUser(false);
    auto folder = NewInitUser(false);
    for (TInitUser* user : {message.get(), folder.get()}) {
      Login(*user, "user=100||mode=-nw");
      Event(*user, "OnClientInit_1");
      ASSERT_TRUE(user->Application);
    }
    message->Options().ShowDeleteMessage = round.showDeleteMessage;
    folder->Options().WorkDirExport = round.exportFolder;
    TInitUser* order[] = {message.get(), folder.get()};
    if (round.folderFirst) std::swap(order[0], order[1]);
    for (TInitUser* user : order) Event(*user, "Client.OnClientDone");
    auto reader = NewSession(100);
    reader->Options().ShowDeleteMessage = !round.showDeleteMessage;
    reader->Options().LoadCommon(*reader);
    EXPECT_EQ(reader->Options().ShowDeleteMessage, round.showDeleteMessage);
    EXPECT_EQ(reader->Options().WorkDirExport, round.exportFolder);
    application_->RemoveUser(*message);
    application_->RemoveUser(*folder);
  }
}

// A session that never logged in has no editor's logout: no journal row,
// no settings written, no client forms freed.
TEST_F(Logout, NothingForASessionNeverLoggedIn) {
  StoreUserSettings();
  auto user = NewInitUser(false);
  user->OpenConnection(path_);
  user->LoadUser(100);
  user->Lock();
  user->OnClientDone();
  user->Unlock();
  EXPECT_TRUE(user->Output().Count() == 0);
  // The framework's logout still frees the connection.
  EXPECT_TRUE(user->LoggedOut());
  EXPECT_EQ(user->Connection(), nullptr);
  EXPECT_TRUE(JournalTypes().empty());
  EXPECT_FALSE(StoredShowDeleteMessage());
}

// After the logout a poll starts nothing and answers neutrally.
TEST_F(Logout, PollAfterLogoutStartsNothing) {
  auto user = NewInitUser(true);
  Login(*user, "user=100||mode=-nw");
  Event(*user, "Client.OnClientDone");
  EXPECT_EQ(Poll(*user), "");
  EXPECT_FALSE(user->HasPostponedCommand());
  EXPECT_EQ(user->init_count, 0);
}

}  // namespace
}  // namespace kuvo::test
