// What keeps one client from filling the SOAP session table: a request whose
// method no session answers opens none, a cap per client address, and the
// logout of sessions left idle.
#include <gtest/gtest.h>

#include <thread>

#include "CurlClient.h"
#include "Errors.h"
#include "ServerUser.h"
#include "SoapHttpServer.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ClientEnvelope;
using test::CurlPost;
using test::ElementText;
using test::TSoapTestHome;
using test::TSoapTestServer;

class SessionCapsSoap : public ::testing::Test {
 protected:
  ~SessionCapsSoap() override {
    SOAPUserList().SetMaxSessionsPerAddress(1000);
    SOAPUserList().SetMaxWaitingSessionsPerAddress(100);
    SOAPUserList().SetMaxSessions(10000);
  }
  static std::shared_ptr<Te3SOAPServerUser> Open(const std::string& peer) {
    Te3SOAPParser p;
    p.SetMethodName("Connect");
    return SOAPUserList().FindOrCreate("", kSoapServicePath, p, peer);
  }
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n"};
};

// The first request of a client opens its session whatever its method (any
// case), but one that no session could answer opens none.
TEST_F(SessionCapsSoap, OnlyKnownMethodsOpenASession) {
  TSoapTestServer server;
  struct Case {
    std::string body;
    const char* fault;  // "" when a session opens
  } cases[] = {
      {ClientEnvelope("Launch", {}), "Method Launch is not supported!"},
      {"<Envelope><Body><ConnectResponse><return>x</return></ConnectResponse></Body></Envelope>",
       "Method  is not supported!"},
      {"<Envelope><Body/></Envelope>", "Method  is not supported!"},
      {ClientEnvelope("OnMessage", {{"MessageType", "1"}}), ""},
      {ClientEnvelope("executeevent", {{"EventName", "Test_Echo"}}), ""},
  };
  int open = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::TCurlReply r = CurlPost(server.Port(), c.body);
    if (*c.fault) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(ElementText(r.body, "faultstring"), c.fault);
      EXPECT_EQ(ElementText(r.body, "faultactor"), "");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(ElementText(r.body, "ServerUserID").size(), 32u);
      ++open;
    }
    EXPECT_EQ(SOAPUserList().Count(), open);
  }
}

TEST_F(SessionCapsSoap, EachAddressHoldsAtMostItsShare) {
  // Sessions not logged in are held by the cap of the door.
  SOAPUserList().SetMaxSessionsPerAddress(3);
  SOAPUserList().SetMaxWaitingSessionsPerAddress(3);
  std::vector<std::shared_ptr<Te3SOAPServerUser>> a;
  for (int i = 0; i < 3; ++i) a.push_back(Open("10.0.0.1"));
  try {
    Open("10.0.0.1");
    ADD_FAILURE() << "a fourth session opened";
  } catch (const ESoapLimitError& e) {
    EXPECT_STREQ(e.what(), "Too many open SOAP sessions from this address");
  }
  EXPECT_EQ(SOAPUserList().CountFrom("10.0.0.1"), 3);
  // Other addresses, and callers in the process, are not held back.
  EXPECT_TRUE(Open("10.0.0.2"));
  EXPECT_TRUE(Open(""));
  EXPECT_TRUE(Open(""));
  EXPECT_TRUE(Open(""));
  EXPECT_TRUE(Open(""));
  // An ended session frees its share.
  SOAPUserList().Remove(a[0]->Id());
  EXPECT_TRUE(Open("10.0.0.1"));
  EXPECT_EQ(SOAPUserList().Count(), 8);
}

// Over HTTP: one client keeps opening sessions; its share ends it, and
// another client still gets one.
TEST_F(SessionCapsSoap, OneClientCannotTakeTheTable) {
  SOAPUserList().SetMaxSessionsPerAddress(5);
  SOAPUserList().SetMaxWaitingSessionsPerAddress(5);
  TSoapTestServer server;
  std::string id;
  for (int i = 0; i < 5; ++i) {
    test::TCurlReply r = CurlPost(server.Port(), ClientEnvelope("Connect", {}));
    ASSERT_EQ(r.status, 200);
    id = ElementText(r.body, "ServerUserID");
  }
  test::TCurlReply refused = CurlPost(server.Port(), ClientEnvelope("Connect", {}));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ElementText(refused.body, "faultstring"), "Too many open SOAP sessions from this address");
  EXPECT_EQ(SOAPUserList().CountFrom("127.0.0.1"), 5);
  // The client's sessions still answer; other clients still get one.
  test::TCurlReply again = CurlPost(server.Port(), ClientEnvelope("Connect", {{"ServerUserID", id}}));
  EXPECT_EQ(ElementText(again.body, "return"), "True");
  EXPECT_TRUE(Open("192.0.2.7"));
}

class SessionExpiry : public ::testing::Test {
 protected:
  ~SessionExpiry() override { SOAPUserList().SetIdleTimeout(0ms); }
  static std::shared_ptr<Te3SOAPServerUser> Open() {
    Te3SOAPParser p;
    p.SetMethodName("Connect");
    return SOAPUserList().FindOrCreate("", kSoapServicePath, p, "127.0.0.1");
  }
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\nDebugMode=1\n"};
};

TEST_F(SessionExpiry, IdleSessionsAreLoggedOutAndBusyOnesStay) {
  using TClock = TSOAPUserList::TClock;
  SOAPUserList().SetIdleTimeout(std::chrono::hours(12));
  const TClock::time_point start = TClock::now();
  std::shared_ptr<Te3SOAPServerUser> idle = Open(), used = Open(), busy = Open();
  for (auto* s : {&idle, &used, &busy}) (*s)->Touch(start);
  std::shared_ptr<TServerUser> idleUser = idle->User();
  const std::string idleId = idle->Id(), usedId = used->Id();
  idle.reset();
  used.reset();
  ASSERT_EQ(home_.Application()->UserCount(), 3);

  // Not yet.
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + std::chrono::hours(12) - 1s), 0);
  // A request of the second session (its look-up) counts as a use; the third
  // is held by a request that runs.
  SOAPUserList().Find(usedId)->Touch(start + std::chrono::hours(6));
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + std::chrono::hours(12)), 1);
  EXPECT_FALSE(SOAPUserList().Find(idleId));
  EXPECT_TRUE(idleUser->LoggedOut());
  EXPECT_EQ(home_.Application()->UserCount(), 2);
  EXPECT_NE(test::ReadFile(home_.Dir() / "log/kuvoport.log")
                .find("SOAP session " + idleId + " logged out after 43200 s without a request"),
            std::string::npos);
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + std::chrono::hours(24)), 1);
  EXPECT_TRUE(busy);
  EXPECT_EQ(SOAPUserList().Count(), 1);
  busy.reset();
  // Timeout 0: never.
  SOAPUserList().SetIdleTimeout(0ms);
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + std::chrono::hours(1000)), 0);
  EXPECT_EQ(SOAPUserList().Count(), 1);
}

// The list's own thread logs an idle session out; the client's next request
// finds no session.
TEST_F(SessionExpiry, ARealClientFindsItsIdleSessionGone) {
  TSoapTestServer server;
  SOAPUserList().SetIdleTimeout(300ms);
  test::TCurlReply r = CurlPost(server.Port(), ClientEnvelope("Connect", {}));
  const std::string id = ElementText(r.body, "ServerUserID");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(test::WaitFor(
      [&] { return SOAPUserList().Count() == 0 && home_.Application()->UserCount() == 0; }, 20s));
  EXPECT_NE(test::ReadFile(home_.Dir() / "log/kuvoport.log").find("SOAP session " + id + " logged out after"),
            std::string::npos);
  test::TCurlReply after = CurlPost(server.Port(), ClientEnvelope("Connect", {{"ServerUserID", id}}));
  EXPECT_EQ(ElementText(after.body, "faultstring"), "SOAP session not found");
}

}  // namespace
}  // namespace kuvo
