// The dispatch order, the login gate, the local-installation check, message
// routing and sessions running side by side.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "DataListTable.h"
#include "LanguageTable.h"
#include "LocalAddress.h"
#include "ServerForm.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

// A grid list that records the events it gets.
class RecordingList : public IDataListServer {
 public:
  void HandleGridEvent(const std::string& event) override { events.push_back(event); }
  std::vector<std::string> events;
};

class DispatchTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
  }
  TEventHandler Mark(std::string text) {
    return [this, text](TServerUser&) { ran_.push_back(text); };
  }
  std::shared_ptr<TTestUser> user_;
  std::vector<std::string> ran_;
};

TEST_F(DispatchTest, LoginGate) {
  user_->SetPeerAddress("127.0.0.1");
  user_->RegisterHandler("Test_OnRun", Mark("handler"));
  EXPECT_EQ(Event(*user_, "Test_OnRun"), "{\r\n;\r\n}\r\n");
  EXPECT_EQ(Event(*user_, "FormTest_OnShow"), "{\r\n;\r\n}\r\n");
  Event(*user_, "client.onclientinit");  // the gate compares with letter case
  EXPECT_FALSE(user_->LoggedIn());
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(user_->LastEventName(), "client.onclientinit");

  Event(*user_, "Client.OnClientInit");
  EXPECT_TRUE(user_->LoggedIn());
  Event(*user_, "CLIENT.ONCLIENTINIT");  // the fixed events ignore case
  EXPECT_EQ(user_->logins, 2);
  Event(*user_, "Test_OnRun");
  EXPECT_EQ(ran_, std::vector<std::string>{"handler"});

  // The back-office command passes the gate by its exact name, but logs in
  // only where the back office is enabled for the caller (HoxLoginTest).
  auto hox = NewUser();
  hox->SetPeerAddress("127.0.0.1");
  EXPECT_EQ(Event(*hox, "Client.OnHoxCommand"), kFixedEmptyReply);
  EXPECT_FALSE(hox->LoggedIn());
  WriteConf("[General]\nIPAddress=192.0.2.1\n[Hox]\nHoxMode=1\n");
  Event(*hox, "client.onhoxcommand");
  EXPECT_FALSE(hox->LoggedIn());
  Event(*hox, "Client.OnHoxCommand");
  EXPECT_TRUE(hox->LoggedIn());
  EXPECT_EQ(hox->logins, 0);  // the back-office command is no interactive login
}

// "Client.OnHoxCommand" logs a caller in only when the back office is enabled
// and the transport's peer is local, or every peer is allowed.
class HoxLoginTest : public SessionTest {};

TEST_F(HoxLoginTest, OnlyEnabledAndLocalCallersAreLoggedIn) {
  struct Case {
    const char* settings;
    std::string peer;
    bool accepted;
  } cases[] = {
      {"", "127.0.0.1", false},  // no HoxMode: off
      {"[Hox]\nHoxMode=0\n", "127.0.0.1", false},
      {"[Hox]\nHoxMode=\n", "127.0.0.1", false},
      {"[Hox]\nHoxMode=1\n", "127.0.0.1", true},
      {"[Hox]\nHoxMode=1\n", "::1", true},
      {"[Hox]\nHoxMode=1\n", "::ffff:127.0.0.1", true},
      {"[Hox]\nHoxMode=1\n", LocalHostAddress(), true},  // one of the host's own addresses
      {"[Hox]\nHoxMode=1\n", "192.0.2.10", false},
      {"[Hox]\nHoxMode=1\n", "", false},  // no peer known: not local
      {"[Hox]\nHoxMode=1\n[General]\nBackOfficeRemote=0\n", "192.0.2.10", false},
      {"[Hox]\nHoxMode=1\n[General]\nBackOfficeRemote=1\n", "192.0.2.10", true},
      {"[Hox]\nHoxMode=0\n[General]\nBackOfficeRemote=1\n", "192.0.2.10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " peer " + c.peer);
    WriteConf(std::string("[General]\nIPAddress=192.0.2.1\n") + c.settings);
    auto user = NewUser();
    user->SetPeerAddress(c.peer);
    std::string reply = Event(*user, "Client.OnHoxCommand");
    EXPECT_EQ(user->LoggedIn(), c.accepted);
    EXPECT_EQ(reply, c.accepted ? "{\r\n;\r\n}\r\n" : std::string(kFixedEmptyReply));
    // A refused caller reaches no form handler.
    std::string form = Event(*user, "FormTest_OnShow");
    EXPECT_EQ(form.find("Test form") != std::string::npos, c.accepted);
    bool logged = ServerLog().find("UID: " + user->UID() + " Client.OnHoxCommand refused for peer \"" + c.peer +
                                   "\"") != std::string::npos;
    EXPECT_EQ(logged, !c.accepted);
  }
}

TEST_F(HoxLoginTest, ARemoteClientRefusedAtLoginStaysOut) {
  WriteConf("[General]\nIPAddress=localhost\n[Hox]\nHoxMode=1\n");
  auto user = NewUser();
  user->SetPeerAddress("192.0.2.10");
  Event(*user, "Client.OnClientInit", {{"IPAddress", "127.0.0.1"}});
  ASSERT_FALSE(user->LoggedIn());
  EXPECT_EQ(Event(*user, "Client.OnHoxCommand"), kFixedEmptyReply);
  EXPECT_FALSE(user->LoggedIn());
  EXPECT_EQ(Event(*user, "FormTest_OnShow"), "{\r\n;\r\n}\r\n");
}

TEST_F(DispatchTest, LookUpOrder) {
  Login(*user_);
  app_->AddForm<TServerForm>("Second_");
  app_->AddForm<TServerForm>("Third_");
  auto* second = app_->FindForm("Second_");
  auto* third = app_->FindForm("Third_");
  second->RegisterHandler("Shared_OnClick", Mark("second form"));
  third->RegisterHandler("Shared_OnClick", Mark("third form"));
  third->RegisterHandler("Third_OnClick", Mark("third form"));
  user_->RegisterHandler("Client.OnHelp", Mark("session handler"));
  user_->RegisterHandler("DLS_grid_OnGetData", Mark("session handler"));
  RecordingList grid;
  user_->DataLists().Add("grid", &grid);

  struct Case {
    const char* event;
    std::vector<std::string> ran;
  } cases[] = {
      {"Client.OnHelp", {}},               // a fixed client event wins
      {"dls_GRID_OnGetData", {}},          // grid events go only to the grid
      {"shared_onclick", {"second form"}},  // the first form in registration order
      {"Third_OnClick", {"third form"}},
      {"Nobody_OnClick", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ran_.clear();
    EXPECT_EQ(Event(*user_, c.event), "{\r\n;\r\n}\r\n");
    EXPECT_EQ(ran_, c.ran);
  }
  EXPECT_EQ(grid.events, std::vector<std::string>{"OnGetData"});

  // A session handler overrides a form's until it is unregistered.
  user_->RegisterHandler("Shared_OnClick", Mark("session handler"));
  ran_.clear();
  Event(*user_, "Shared_OnClick");
  user_->UnregisterHandler("SHARED_ONCLICK");
  Event(*user_, "Shared_OnClick");
  EXPECT_EQ(ran_, (std::vector<std::string>{"session handler", "second form"}));
}

TEST_F(DispatchTest, GridEventsAreSplitAtTheLastUnderscore) {
  Login(*user_);
  RecordingList twoWords, other;
  user_->DataLists().Add("fee_list", &twoWords);
  user_->DataLists().Add("Other", &other);
  Event(*user_, "DLS_fee_list_OnGetData");
  Event(*user_, "DLS_FEE_LIST_OnSort");
  Event(*user_, "DLS_unknown_OnGetData");  // no grid of that name: nothing
  Event(*user_, "DLS_");
  EXPECT_EQ(twoWords.events, (std::vector<std::string>{"OnGetData", "OnSort"}));
  EXPECT_TRUE(other.events.empty());
  EXPECT_TRUE(user_->DataLists().Remove("FEE_LIST"));
  Event(*user_, "DLS_fee_list_OnGetData");
  EXPECT_EQ(twoWords.events.size(), 2u);
}

TEST_F(DispatchTest, LocalInstallationCheckTrustsOnlyThePeerAddress) {
  WriteConf("[General]\nIPAddress=localhost\n");
  struct Case {
    const char* peer;
    const char* reportedAddress;
    bool loggedIn;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"::1", "", true},
      {"::ffff:127.0.0.1", "", true},
      {"192.0.2.10", "127.0.0.1", false},  // what the client says of itself does not count
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto user = NewUser();
    user->SetPeerAddress(c.peer);
    std::string reply = Event(*user, "Client.OnClientInit", {{"IPAddress", c.reportedAddress}, {"Language", "de"}});
    EXPECT_EQ(user->LoggedIn(), c.loggedIn);
    if (!c.loggedIn) {
      EXPECT_EQ(reply,
                "{\r\n;\r\nClient._ShowMessage\r\nWarning<|>It is impossible to connect to the eQor3 server! "
                "Please check your settings.<|>0<|>&Ok<|>\r\n;\r\n}\r\n");
      EXPECT_EQ(user->LanguageId(), LanguageIdByCode("de", 0));
      EXPECT_EQ(user->ClientAddress(), c.peer);
    }
  }
  // A server for the network accepts any peer.
  WriteConf("[General]\nIPAddress=192.0.2.1\n");
  auto remote = NewUser();
  remote->SetPeerAddress("192.0.2.10");
  Event(*remote, "Client.OnClientInit");
  EXPECT_TRUE(remote->LoggedIn());
}

TEST_F(DispatchTest, LoginAndLogoutAreLogged) {
  Login(*user_);
  Event(*user_, "Client.OnClientDone");
  EXPECT_TRUE(user_->LoggedOut());
  EXPECT_TRUE(user_->LoggedIn());  // a direct call still dispatches
  std::string log = ServerLog();
  EXPECT_NE(log.find("L0 UID = " + user_->UID() + " Logged in \\r\\n\\r\\nUser Information: \\r\\n" +
                     user_->UID() + "="),
            std::string::npos);
  EXPECT_NE(log.find("L0 UID = " + user_->UID() + " Logged out"), std::string::npos);
}

TEST_F(DispatchTest, ClientMessagesReachOneOrAllSessions) {
  auto other = NewUser();
  auto third = NewUser();
  Login(*user_);
  struct Case {
    const char* mtype;
    int here, elsewhere;
  } cases[] = {{"", 1, 0}, {"3", 1, 0}, {"x", 1, 0}, {"7", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtype);
    int here = user_->messages, elsewhere = other->messages;
    Event(*user_, "Client.OnMessage", {{"MType", c.mtype}, {"MString", "hello"}});
    EXPECT_EQ(user_->messages - here, c.here);
    EXPECT_EQ(other->messages - elsewhere, c.elsewhere);
  }
  EXPECT_EQ(third->messages, 1);
  EXPECT_NE(ExtendedLog().find("Error in InternalOnMessage : 'x' is not a valid integer value"),
            std::string::npos);
}

TEST_F(DispatchTest, ClientErrorReportsAreLogged) {
  user_->SessionLog().SetLevel(3);
  EXPECT_EQ(user_->IOnMessage("clienterror", "boom"), "");
  EXPECT_EQ(user_->IOnMessage("Other", "quiet"), "");
  std::string log = ReadFile(user_->GetLogFileName());
  EXPECT_NE(log.find("OnMessage   clienterror\\r\\n\\r\\nInput parameters \\r\\nboom"), std::string::npos);
  EXPECT_EQ(log.find("quiet"), std::string::npos);
}

// A session whose last reference is a snapshot of the user table is freed
// outside every lock of the framework.
TEST_F(DispatchTest, SessionsAreFreedOutsideTheLocks) {
  struct Seen {
    bool destroyed = false;
    bool under_session_lock = false;
    bool under_application_lock = false;
  };
  auto watch = [this](TTestUser& user, Seen& seen) {
    user.on_destroy = [this, &seen] {
      seen.destroyed = true;
      seen.under_session_lock = TSessionLock::HeldByThisThread();
      seen.under_application_lock = app_->LockHeldByThisThread();
    };
  };
  Login(*user_);

  // Message routing: the other session's transport drops it during the walk.
  Seen routed;
  auto other = NewUser();
  watch(*other, routed);
  other->on_message = [&other] { other.reset(); };
  Event(*user_, "Client.OnMessage", {{"MType", "7"}});
  EXPECT_TRUE(routed.destroyed);
  EXPECT_FALSE(routed.under_session_lock);
  EXPECT_FALSE(routed.under_application_lock);

  // A transport that lists the sessions under the application lock.
  Seen listed;
  auto third = NewUser();
  watch(*third, listed);
  {
    TLockedUsers locked = app_->LockUsers();
    EXPECT_TRUE(app_->LockHeldByThisThread());
    EXPECT_EQ(locked.Find(third->UID()), third);
    third.reset();
    EXPECT_FALSE(listed.destroyed);
  }
  EXPECT_TRUE(listed.destroyed);
  EXPECT_FALSE(listed.under_application_lock);
  EXPECT_FALSE(app_->LockHeldByThisThread());
}

// Sessions run side by side while others come and go and a message walks
// them all; every reply must belong to its own session.
TEST_F(DispatchTest, ConcurrentSessions) {
  constexpr int kThreads = 8, kEvents = 150;
  std::vector<std::shared_ptr<TTestUser>> users;
  for (int i = 0; i < kThreads; ++i) {
    users.push_back(NewUser());
    Login(*users.back());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TServerUser& user = *users[t];
      for (int i = 0; i < kEvents; ++i) {
        std::string value = "s" + user.UID() + "e" + std::to_string(i);
        std::string reply = Event(user, "FormTest_btnEcho_OnClick", {{"Value", value}});
        if (reply != "{\r\n;\r\nVALUE\r\n" + value + "\r\n;\r\n}\r\n") ++failures;
        if (i % 50 == 0) Event(user, "Client.OnMessage", {{"MType", "9"}});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto transient = NewUser();
      app_->RemoveUser(*transient);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  for (const auto& user : users) EXPECT_EQ(user->messages, kThreads * 3);
}

}  // namespace
}  // namespace kuvo::test
