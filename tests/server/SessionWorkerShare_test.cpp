// One session's share of the SOAP workers: many requests of one session hold
// a few workers, the rest wait outside the pool in their order (up to a
// bound; beyond it the busy fault), and other sessions are served meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerApplication.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapSessionTurns.h"
#include "SoapTestSupport.h"
#include "SoapThread.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ClientEnvelope;
using test::ElementText;
using test::InputText;
using test::PostRequest;
using test::THttpResponse;
using test::THttpTestClient;
using test::TSoapTestHome;
using test::TSoapTestServer;
using test::WaitFor;
using test::kServicePath;

// The events "Test_Hold" that reached their handler, in their order; they
// stay there until the hold is released.
struct THold {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> ran;  // their TEXT values
};

THold* g_hold = nullptr;

class THoldingUser : public test::TTestUser {
 public:
  THoldingUser() {
    RegisterHandler("Test_Hold", [](TServerUser& u) {
      const std::string text = u.GetInputStr("TEXT");
      THold& h = *g_hold;
      {
        std::unique_lock guard(h.lock);
        h.ran.push_back(text);
        h.changed.notify_all();
        // Bounded: a test that fails does not hang here.
        h.changed.wait_for(guard, 60s, [&] { return h.released; });
      }
      u.SetOutputStr("Echo.Text", "<" + text + ">");
    });
  }
};

class THoldingApplication : public TServerApplication {
 public:
  std::shared_ptr<TServerUser> CreateUser() override { return std::make_shared<THoldingUser>(); }
};

// An endpoint with the given limits whose sessions hold their "Test_Hold"
// events; each event goes on a connection of its own.
class TShareFixture {
 public:
  explicit TShareFixture(const TSoapLimits& limits) : server_(limits) {
    g_hold = &hold_;
    SetServerApplication(&app_);
  }
  ~TShareFixture() {
    Release();
    clients_.clear();
  }

  uint16_t Port() const { return server_.Port(); }

  std::string Login() {
    THttpResponse r = test::Exchange(Port(), PostRequest(kServicePath,
        ClientEnvelope("ExecuteEvent", {{"EventName", "Client.OnClientInit"}})));
    return ElementText(r.body, "ServerUserID");
  }

  // Sends the event "Test_Hold" with TEXT text naming the session id;
  // returns the client to read its reply from.
  THttpTestClient& SendHold(const std::string& sessionId, const std::string& text, const std::string& requestId) {
    clients_.push_back(std::make_unique<THttpTestClient>(Port()));
    clients_.back()->Send(PostRequest(kServicePath,
        ClientEnvelope("ExecuteEvent", {{"ServerUserID", sessionId}, {"RequestID", requestId},
                                        {"EventName", "Test_Hold"},
                                        {"EventValues", InputText({{"TEXT", text}})}})));
    return *clients_.back();
  }

  // Waits until the session has running requests holding workers and
  // waiting ones outside the pool.
  bool WaitForLoad(const std::string& sessionId, int running, int waiting) {
    return WaitFor([&] {
      TSOAPSessionLoad load = SOAPSessionLoad(sessionId);
      return load.running == running && load.waiting == waiting;
    }, 20s);
  }

  std::vector<std::string> Ran() {
    std::scoped_lock guard(hold_.lock);
    return hold_.ran;
  }

  void Release() {
    std::scoped_lock guard(hold_.lock);
    hold_.released = true;
    hold_.changed.notify_all();
  }

 private:
  THold hold_;
  THoldingApplication app_;  // outlives the sessions, which home_ frees
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n", false};
  TSoapTestServer server_;
  std::vector<std::unique_ptr<THttpTestClient>> clients_;
};

bool Echoes(const THttpResponse& r, const std::string& text) {
  return r.body.find("&lt;" + text + "&gt;") != std::string::npos ||
         r.body.find("<" + text + ">") != std::string::npos;
}

int BusyWorkers() { return SOAPThreadCount() - IdleSOAPThreadCount(); }

// Eight held events of one session on a pool of six workers: two hold
// workers, three wait outside the pool, three get the busy fault; a request
// of another session is answered while they all still hold or wait.
TEST(SessionWorkerShare, OneSessionHoldsAtMostItsShareOfTheWorkers) {
  TSoapLimits limits;
  limits.maxWorkers = 6;
  limits.maxWorkersPerSession = 2;
  limits.maxWaitingPerSession = 3;
  TShareFixture f(limits);
  const std::string id = f.Login();
  ASSERT_FALSE(id.empty());
  std::vector<THttpTestClient*> accepted;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Every other one names the session in lower case: the same session.
    accepted.push_back(&f.SendHold(i % 2 ? LowerCase(id) : id, std::to_string(i), "r" + std::to_string(i)));
    EXPECT_TRUE(f.WaitForLoad(id, std::min(i + 1, 2), std::max(i - 1, 0)));
  }
  for (int i = 5; i < 8; ++i) {
    SCOPED_TRACE(i);
    THttpResponse r = f.SendHold(id, std::to_string(i), "r" + std::to_string(i)).Read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ElementText(r.body, "faultstring").rfind("Server busy:", 0), 0u) << r.body;
  }
  // Another session is served; the first one's events still hold or wait.
  THttpResponse other = test::Exchange(f.Port(), PostRequest(kServicePath, ClientEnvelope("Connect", {})));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(ElementText(other.body, "return"), "True");
  EXPECT_EQ(f.Ran(), std::vector<std::string>{"0"});
  TSOAPSessionLoad load = SOAPSessionLoad(id);
  EXPECT_EQ(load.running, 2);
  EXPECT_EQ(load.waiting, 3);
  // Only the session's two hold a worker (the others went back to sleep).
  EXPECT_TRUE(WaitFor([] { return BusyWorkers() == 2; }, 20s)) << BusyWorkers() << " busy";

  f.Release();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    THttpResponse r = accepted[i]->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Echoes(r, std::to_string(i))) << r.body;
  }
  std::vector<std::string> ran = f.Ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_TRUE(f.WaitForLoad(id, 0, 0));
}

// One worker a session: its waiting requests run one after the other in the
// order they came; a repeat of a RequestID that waited behind its first
// request gets that request's reply without running again.
TEST(SessionWorkerShare, WaitingRequestsRunInTheirOrder) {
  TSoapLimits limits;
  limits.maxWorkersPerSession = 1;
  limits.maxWaitingPerSession = 8;
  TShareFixture f(limits);
  const std::string id = f.Login();
  ASSERT_FALSE(id.empty());
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"0", "r0"}, {"1", "r1"}, {"2", "r2"}, {"3", "r2"}, {"4", "r4"}, {"5", "r5"}};
  std::vector<THttpTestClient*> clients;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    clients.push_back(&f.SendHold(id, requests[i].first, requests[i].second));
    ASSERT_TRUE(f.WaitForLoad(id, 1, static_cast<int>(i)));
  }
  EXPECT_EQ(f.Ran(), std::vector<std::string>{"0"});
  f.Release();
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    THttpResponse r = clients[i]->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ElementText(r.body, "RequestID"), requests[i].second);
    // The repeat carries the reply of the request it repeats.
    EXPECT_TRUE(Echoes(r, i == 3 ? "2" : requests[i].first)) << r.body;
  }
  EXPECT_EQ(f.Ran(), (std::vector<std::string>{"0", "1", "2", "4", "5"}));
  EXPECT_TRUE(f.WaitForLoad(id, 0, 0));
}

TEST(SessionWorkerShare, ShareFromTheSettings) {
  TSoapTestHome home;
  struct Case {
    const char* conf;
    int workers;
    int waiting;
  } cases[] = {
      {"", 2, 32},
      {"SOAPMaxWorkersPerSession=4\nSOAPMaxWaitingPerSession=100\n", 4, 100},
      {"SOAPMaxWorkersPerSession=0\nSOAPMaxWaitingPerSession=-3\n", 2, 32},
      {"SOAPMaxWorkersPerSession=x\n", 2, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    home.WriteSettings(std::string("[General]\n") + c.conf);
    const TSoapLimits limits = TSoapLimits::FromSettings(home.ConfFile());
    EXPECT_EQ(limits.maxWorkersPerSession, c.workers);
    EXPECT_EQ(limits.maxWaitingPerSession, c.waiting);
  }
}

// The table keeps the share of a session whose last turn ended and sweeps
// idle shares when many sessions came: a sweep never takes a session that
// holds a turn (the turn held is given back to it), and a returning session
// starts from no turn held.
TEST(SessionWorkerShare, TurnsOutliveManySessionsComingAndGoing) {
  TSOAPSessionTurns turns;
  auto key = [](int i) { return TSOAPSessionTurns::Key("{session-" + std::to_string(i) + "}"); };
  TSOAPWork work;
  std::vector<TSOAPTurn> held(100);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(turns.Enter(key(i), work, 1, 0, held[static_cast<size_t>(i)]), TSOAPSessionTurns::TEntry::kRun);
  // Thousands of other sessions, each with one request: every shard sweeps
  // its idle shares many times meanwhile.
  for (int round = 0; round < 2; ++round) {
    for (int i = 1000; i < 6000; ++i) {
      TSOAPTurn turn;
      ASSERT_EQ(turns.Enter(key(i), work, 1, 0, turn), TSOAPSessionTurns::TEntry::kRun) << i;
      EXPECT_FALSE(turns.PassTurn(turn, true).connection);
      EXPECT_TRUE(turn.empty());
      EXPECT_EQ(turns.Load(key(i)).running, 0) << i;
    }
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(turns.Load(key(i)).running, 1) << i;
    // Its one turn is held still: a second request of the session is refused.
    TSOAPTurn second;
    EXPECT_EQ(turns.Enter(key(i), work, 1, 0, second), TSOAPSessionTurns::TEntry::kRefused) << i;
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(turns.PassTurn(held[static_cast<size_t>(i)], true).connection);
    EXPECT_EQ(turns.Load(key(i)).running, 0) << i;
    EXPECT_EQ(turns.Enter(key(i), work, 1, 0, second), TSOAPSessionTurns::TEntry::kRun) << i;
    // Letter case of the id does not make another session.
    TSOAPTurn third;
    EXPECT_EQ(turns.Enter(TSOAPSessionTurns::Key("{SESSION-" + std::to_string(i) + "}"), work, 1, 0, third),
              TSOAPSessionTurns::TEntry::kRefused)
        << i;
  }
}

}  // namespace
}  // namespace kuvo
