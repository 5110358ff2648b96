// The lifecycle of a session beside others on one database: a login and an
// initialisation happen once, a hidden session stores nothing on a form
// another holds, every end of a session (the client's logout, a transport's
// disconnect or destroy, a drop without either, a postponed initialisation
// that a destroy waited for) rolls back a save waiting for its warning and
// leaves no lock row and one logout row.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>

#include "DatabaseMemory.h"
#include "LifecycleTestSupport.h"
#include "LocalDataSet.h"
#include "SoapServerUser.h"

namespace kuvo::test {
namespace {

class SessionLifecycle : public LifecycleTest {};

// A second login names another form: the live session keeps its own.
TEST_F(SessionLifecycle, SecondLoginIsIgnored) {
  Command("mniSave");
  const int32_t mine = user_->Options().FormID;
  std::shared_ptr<TInitUser> other = Open("user=100||mode=-nw");
  ASSERT_TRUE(other && other->Application);
  const int32_t theirs = other->Options().FormID;
  const std::string before = Stored(theirs);

  EXPECT_EQ(Login(*user_, "user=100||mode=-ed||formid=" + std::to_string(theirs)), TEntries{});
  EXPECT_EQ(user_->Options().FormID, mine);
  Command("mniSave");
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  EXPECT_EQ(Stored(theirs), before);
  EXPECT_EQ(LockRows(theirs), 1);
  End(other);
}

// "OnClientInit_1" again and the back-office command in a logged-in
// session: no second connection, no placeholder, no login row.
TEST_F(SessionLifecycle, InitialisationRunsOnce) {
  WriteSettings("[Hox]\r\nHoxMode=1\r\n");
  TLocalDataSet* connection = user_->Connection();
  const int applications = Count("PatAppl");
  const int logins = JournalRows(0);
  struct Case {
    const char* event;
    const char* reply;  // the one entry expected, "" for none
  } cases[] = {{"OnClientInit_1", ""}, {"Client.OnHoxCommand", "HoxClient._Message"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const TEntries reply = Event(c.event, {{"Sender", "x"}});
    if (*c.reply) {
      EXPECT_EQ(ValueOf(reply, c.reply), "Error") << Lines(reply);
    } else {
      EXPECT_EQ(reply, TEntries{}) << Lines(reply);
    }
    EXPECT_EQ(user_->Connection(), connection);
    EXPECT_TRUE(user_->Application);
    EXPECT_EQ(Count("PatAppl"), applications);
    EXPECT_EQ(JournalRows(0), logins);
    EXPECT_FALSE(user_->LoggedOut());
  }
  Command("mniSave");
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
}

// A hidden session ("-rn") on the form the editor holds stores nothing and
// leaves the lock to its holder.
TEST_F(SessionLifecycle, HiddenSessionOnAHeldFormStoresNothing) {
  Command("mniSave");
  const int32_t form = user_->Options().FormID;
  const std::string before = Stored(form);
  std::shared_ptr<TInitUser> hidden = Open("user=100||mode=-rn||referencenumber=HIDDEN||formid=" + std::to_string(form));
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->HoldsFormLock(form));
  EXPECT_EQ(Stored(form), before);
  End(hidden);
  EXPECT_EQ(Stored(form), before);
  EXPECT_EQ(LockRows(form), 1);
  EXPECT_TRUE(user_->HoldsFormLock(form));
}

// Access rights "ro" on a new form: the session's placeholder is its own,
// but a read-only session deletes no stored application, so the placeholder
// stays at every end; an editing session's "exit without saving" removes its
// own. Neither leaves its lock behind.
TEST_F(SessionLifecycle, ReadOnlyRightsKeepTheirPlaceholder) {
  struct Case {
    const char* what;
    const char* params;
    bool exitWithoutSaving;  // the close query's "exit without saving" first
    bool kept;
  } cases[] = {
      {"ro, exit without saving", "user=100||mode=-nw||accessrights=ro", true, true},
      {"ro, logout", "user=100||mode=-nw||accessrights=ro", false, true},
      {"ro, transport end", "user=100||mode=-nw||accessrights=ro", false, true},
      {"editor, exit without saving", "user=100||mode=-nw", true, false},
  };
  const std::string none = "\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<TInitUser> session = Open(c.params);
    ASSERT_TRUE(session && session->Application);
    const int32_t form = session->Options().FormID;
    const std::string placeholder = Stored(form);
    ASSERT_NE(placeholder, none) << "a placeholder of the new form";
    if (c.exitWithoutSaving) {
      On(*session, "FormMain_OnCloseQuery_1");
      On(*session, "FormMain_OnCloseQuery_2", {{"FormClose.rbnNotSave.Checked", "True"}, {"ModalResult", "1"}});
    }
    if (std::string(c.what) == "ro, transport end") {
      EXPECT_TRUE(session->FinishSession());
      application_->RemoveUser(*session);
      session.reset();
    } else {
      End(session);
    }
    EXPECT_EQ(Stored(form), c.kept ? placeholder : none);
    EXPECT_EQ(LockRows(form), 0);
  }
}

// While the database client has too little memory left (the reserve
// refuses every call), a login is refused whole, whether the connection's
// open or a later step of the login met the want: the box says so, the
// client is sent to log out, no journal row is written, and a save the
// session is asked for says so again, nothing of "read-only". A session refused at
// the open keeps no connection. With memory back, a new login saves.
TEST_F(SessionLifecycle, LoginWithoutMemoryForTheDatabase) {
  End(user_);
  static std::atomic<bool> short_of_memory{false};
  SetDatabaseMemoryProbe([]() -> uint64_t { return short_of_memory ? 0 : std::numeric_limits<uint64_t>::max(); });
  struct TMemoryBack {
    ~TMemoryBack() { SetDatabaseMemoryProbe(nullptr); }
  } memoryBack;
  const struct {
    const char* name;
    bool soap;    // the initialisation postponed after the reply
    bool atOpen;  // the want begins before the connection's open, else after the user's row
  } rows[] = {
      {"the open, initialisation in the event", false, true},
      {"the open, postponed initialisation", true, true},
      {"the login's rows, initialisation in the event", false, false},
  };
  const int logins = JournalRows(0);
  const int logouts = JournalRows(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TEntries replies;
    {
      std::optional<Te3SOAPServerUser> transport;
      if (row.soap) transport.emplace("S1");
      user_ = row.soap ? std::dynamic_pointer_cast<TInitUser>(transport->User()) : NewInitUser(false);
      ASSERT_TRUE(user_);
      user_->SetPeerAddress("127.0.0.1");
      short_of_memory = row.atOpen;
      user_->after_load_user = [] { short_of_memory = true; };
      Login(*user_, "user=100||mode=-nw");
      replies = Event("OnClientInit_1");
      if (row.soap) {
        EXPECT_EQ(Poll(*user_), "resultcode=0||message=wait");
        ASSERT_TRUE(transport->RunPostponedCommand());
        replies = Event("OnClientInit_2");
      }
      const TEntries save = Command("mniSave");
      EXPECT_EQ(Lines(save).find("read-only"), std::string::npos) << Lines(save);
      EXPECT_EQ(CountOf(save, "Client._Message"), 0) << Lines(save);
      EXPECT_NE(Lines(save).find(kDatabaseMemoryMessage), std::string::npos) << Lines(save);
      if (row.atOpen) EXPECT_EQ(user_->Connection(), nullptr);
      End(user_);
      short_of_memory = false;
    }
    EXPECT_EQ(ValueOf(replies, "Client._ShowMessage"),
              std::string("Error<|>") + kDatabaseMemoryMessage + "<|>0<|>&OK<|>")
        << Lines(replies);
    EXPECT_EQ(ValueOf(replies, "Client._Callback"), "OnClientDone") << Lines(replies);
    EXPECT_EQ(JournalRows(0), logins);
    EXPECT_EQ(JournalRows(1), logouts);
  }
  user_ = NewInitUser(false);
  Login(*user_, "user=100||mode=-nw");
  Event("OnClientInit_1");
  ASSERT_TRUE(user_->Application);
  PrepareEditor();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(CountOf(Command("mniSave"), "Client._Message"), 1);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  EXPECT_EQ(JournalRows(0), logins + 1);
}

// Every road out of a session while a save waits for its warning's answer:
// the save is rolled back, the lock goes, one logout row is written.
enum class TEnd { kClientLogout, kTransportEnd, kDropped };

class SessionLifecycleEnd : public LifecycleTest, public ::testing::WithParamInterface<TEnd> {};

TEST_P(SessionLifecycleEnd, DropsASaveWaitingForItsWarning) {
  const int32_t form = user_->Options().FormID;
  const std::string before = Stored(form);
  const int logouts = JournalRows(1);
  PendingWarning();
  ASSERT_FALSE(HasFatalFailure());
  switch (GetParam()) {
    case TEnd::kClientLogout: End(user_); break;
    // A disconnect, a destroy event, idle expiry and the server's stop.
    case TEnd::kTransportEnd: EXPECT_TRUE(user_->FinishSession()); break;
    case TEnd::kDropped:
      application_->RemoveUser(*user_);
      user_.reset();
      break;
  }
  EXPECT_EQ(Stored(form), before);
  EXPECT_EQ(LockRows(), 0);
  EXPECT_EQ(JournalRows(1), logouts + 1);
}

std::string EndName(const ::testing::TestParamInfo<TEnd>& info) {
  static const char* const kNames[] = {"ClientLogout", "TransportEnd", "Dropped"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Roads, SessionLifecycleEnd,
                         ::testing::Values(TEnd::kClientLogout, TEnd::kTransportEnd, TEnd::kDropped), EndName);

class LockRowsEnd : public LifecycleTest {};

// A session that holds the lock of its new form, ended by each road without
// the client's logout: its lock rows go and one logout row is written.
TEST_F(LockRowsEnd, EveryEndOfASessionRemovesItsLocks) {
  End(user_);
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped by its last holder" : "FinishSession");
    std::shared_ptr<TInitUser> session = Open("user=100||mode=-nw");
    ASSERT_TRUE(session && session->Application);
    application_->RemoveUser(*session);
    ASSERT_EQ(LockRows(), 1);
    const int logouts = JournalRows(1);
    if (dropped) {
      session.reset();
    } else {
      session->FinishSession();
    }
    EXPECT_EQ(LockRows(), 0);
    EXPECT_EQ(JournalRows(1), logouts + 1);
    // A later logout of the same session writes nothing more.
    if (session) session->OnClientDone();
    EXPECT_EQ(JournalRows(1), logouts + 1);
  }
}

// The SOAP session's disconnect drops it at once; its logout runs then, or,
// while its postponed initialisation runs, right after it.
TEST_F(LockRowsEnd, SoapDisconnectLogsOut) {
  End(user_);
  for (bool duringInit : {false, true}) {
    SCOPED_TRACE(duringInit ? "during the postponed initialisation" : "after it");
    Te3SOAPServerUser soap("S1");
    auto session = std::dynamic_pointer_cast<TInitUser>(soap.User());
    ASSERT_TRUE(session);
    session->SetPeerAddress("127.0.0.1");
    Login(*session, "user=100||mode=-nw");
    On(*session, "OnClientInit_1");
    EXPECT_EQ(Poll(*session), "resultcode=0||message=wait");
    const int logouts = JournalRows(1);
    if (!duringInit) {
      ASSERT_TRUE(soap.RunPostponedCommand());
      EXPECT_EQ(LockRows(), 1);
    }
    soap.FreeUser();
    EXPECT_TRUE(soap.Finished());
    if (duringInit) {
      // The worker that runs the initialisation finishes the session after it.
      EXPECT_FALSE(session->LoggedOut());
      EXPECT_TRUE(session->RunPostponedCommand());
      EXPECT_TRUE(session->DestroyRequested());
      EXPECT_TRUE(session->FinishSession());
    }
    EXPECT_TRUE(session->LoggedOut());
    EXPECT_EQ(LockRows(), 0);
    EXPECT_EQ(JournalRows(1), logouts + 1);
  }
}

}  // namespace
}  // namespace kuvo::test
