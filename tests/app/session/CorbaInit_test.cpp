// The login and initialisation of a CORBA session through the real omniORB
// client (a child process built from the server's IDL), on a fresh database:
// the initialisation runs inside the event "OnClientInit_1".
#include <gtest/gtest.h>

#include "CorbaServer.h"
#include "CorbaTestSupport.h"
#include "InitTestSupport.h"

namespace kuvo::test {
namespace {

constexpr const char* kEngineId = "IDL:GUIEngine:1.0";

class InitHandshakeCorba : public InitDbTest {
 protected:
  void SetUp() override {
    InitDbTest::SetUp();
    TCorbaOptions options;
    options.listenAddress = "127.0.0.1";
    server_.SetOptions(options);
    server_.Start(0);
  }
  void TearDown() override {
    server_.Stop();
    InitDbTest::TearDown();
  }
  TEntries Exec(TCorbaClientProcess& client, const std::string& name, const TClientEntries& input = {}) {
    return ReplyEntries(client.Call({"exec", "0", name, kuvo::test::EventText(input)}));
  }

  TCorbaServer server_;
};

TEST_F(InitHandshakeCorba, TheOmniOrbClientIsInitialisedInsideTheEvent) {
  TCorbaClientProcess client("@" + server_.IorFileName());
  ASSERT_EQ(client.Greeting(), "ready");
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  ASSERT_EQ(application_->UserCount(), 1);
  auto user = std::dynamic_pointer_cast<TInitUser>(application_->Users().at(0));
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->IsSOAP());

  client.Call({"cmd", "0", "", "user=100||mode=-nw", "", "InitStr"});
  TEntries login = Exec(client, "Client.OnClientInit", {{"WinUserName", "tester"}, {"WinDomainName", "DOM"}});
  EXPECT_EQ(ValueOf(login, "Client._GetIniFile").find("OnClientInit_1") != std::string::npos, true);

  TEntries init = Exec(client, "OnClientInit_1");
  EXPECT_EQ(user->init_count, 1);
  EXPECT_EQ(CountOf(init, "FormMain._ShowModal"), 1);
  EXPECT_EQ(CountOf(init, "Client._CommandGUIEngine"), 0);
  // A poll after the initialisation answers success and starts nothing.
  EXPECT_EQ(client.Call({"cmd", "0", "", "", "", "OnClientInit_1"}), TServerUser::FormatMessageResult(1, ""));
  EXPECT_EQ(user->init_count, 1);

  Exec(client, "Client.OnClientDone");
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL WHERE JNTYPE = 1 AND JNDESCRIPTION IS NULL;"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*), MIN(APPSTATUS) FROM PATAPPL;"), (std::vector<std::string>{"1", "0"}));
}

}  // namespace
}  // namespace kuvo::test
