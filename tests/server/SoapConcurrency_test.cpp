// Many connections on few sessions at once: what the threading of the
// endpoint must keep whatever it does with its threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServerApplication.h"
#include "SoapHttpServer.h"
#include "SoapTestSupport.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::ElementText;
using test::InputText;
using test::PostRequest;
using test::THttpResponse;
using test::THttpTestClient;
using test::TSoapTestHome;
using test::TSoapTestServer;

constexpr int kConnections = 64;
constexpr int kSessions = 8;
constexpr int kRounds = 12;
constexpr int kPipelined = 3;  // requests sent together on a connection per round
constexpr auto kReplyWait = std::chrono::seconds(5);

// What the handlers saw, shared by every session of the test.
struct TRecorder {
  std::mutex lock;
  std::condition_variable replyRead;
  std::map<const TServerUser*, int> running;  // events running per session
  std::map<int, int> lastSeq;                 // per connection
  std::set<std::string> ran;                  // tags of the events that ran
  std::set<std::string> repliesRead;          // RequestIDs whose reply the client has
  std::set<std::string> postponedDone;        // RequestIDs whose postponed work ended
  std::vector<std::string> faults;
  int postponedRun = 0;
};

TRecorder* g_recorder = nullptr;

// "Test_Record" records the event (TEXT "<connection>:<seq>") and echoes it;
// the command "Later" (ParamString: its RequestID) postpones work that waits
// until the client has read the command's reply.
class TRecordingUser : public test::TTestUser {
 public:
  TRecordingUser() {
    RegisterHandler("Test_Record", [](TServerUser& u) {
      std::string text = u.GetInputStr("TEXT");
      TRecorder& r = *g_recorder;
      size_t colon = text.find(':');
      int connection = std::stoi(text.substr(0, colon));
      int seq = std::stoi(text.substr(colon + 1));
      {
        std::scoped_lock guard(r.lock);
        if (++r.running[&u] > 1) r.faults.push_back("two events at once on a session: " + text);
        auto last = r.lastSeq.find(connection);
        if (last != r.lastSeq.end() && last->second >= seq)
          r.faults.push_back("event " + text + " after seq " + std::to_string(last->second));
        r.lastSeq[connection] = seq;
        r.ran.insert(text);
      }
      // A window for another event of the session to run beside this one.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::scoped_lock guard(r.lock);
        --r.running[&u];
      }
      u.SetOutputStr("Echo.Text", "<" + text + ">");
    });
  }

 protected:
  std::string OnCommand(const std::string& engineName, const std::string& paramString,
                        const std::string& idEngine, const std::string& command) override {
    if (command != "Later") return TTestUser::OnCommand(engineName, paramString, idEngine, command);
    std::string requestId = paramString;
    SetPostponedCommand([requestId](TServerUser&) {
      TRecorder& r = *g_recorder;
      std::unique_lock guard(r.lock);
      if (!r.replyRead.wait_for(guard, kReplyWait, [&] { return r.repliesRead.count(requestId) != 0; }))
        r.faults.push_back("postponed command of " + requestId + " ran before its reply was read");
      ++r.postponedRun;
      r.postponedDone.insert(requestId);
    });
    return FormatMessageResult(0, "wait");
  }
};

class TRecordingApplication : public TServerApplication {
 public:
  std::shared_ptr<TServerUser> CreateUser() override { return std::make_shared<TRecordingUser>(); }
};

class SoapConcurrencyTest : public ::testing::Test {
 protected:
  SoapConcurrencyTest() {
    g_recorder = &recorder_;
    SetServerApplication(&app_);
  }
  ~SoapConcurrencyTest() override { g_recorder = nullptr; }

  std::string Login() {
    THttpResponse r = test::Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service",
        ClientEnvelope("ExecuteEvent", {{"EventName", "Client.OnClientInit"}})));
    return ElementText(r.body, "ServerUserID");
  }

  TRecorder recorder_;
  TRecordingApplication app_;  // outlives the sessions, which home_ frees
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n", false};
  TSoapTestServer server_;
};

// Each connection pipelines events of its session and now and then a command
// with postponed work; replies must answer their own requests, a session's
// events never overlap and run in the order each connection sent them, and
// postponed work starts only after its reply is out.
TEST_F(SoapConcurrencyTest, InterleavedSessionsKeepOrderAndReplies) {
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(Login());
    ASSERT_EQ(sessions.back().size(), 32u);
  }
  std::mutex errorsLock;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& what) {
    std::scoped_lock guard(errorsLock);
    errors.push_back(what);
  };
  int commands = 0;
  auto runConnection = [&](int c) {
    const std::string& id = sessions[c % kSessions];
    THttpTestClient client(server_.Port());
    int seq = 0;
    std::string lastCommand;
    for (int round = 0; round < kRounds; ++round) {
      if (c < kSessions && round % 4 == 3) {
        // The session takes a command again once the last one's work ended.
        if (!lastCommand.empty() && !test::WaitFor([&] {
              std::scoped_lock guard(recorder_.lock);
              return recorder_.postponedDone.count(lastCommand) != 0;
            }, std::chrono::milliseconds(10000)))
          return fail("postponed work of " + lastCommand + " did not end");
        std::string rid = "L" + std::to_string(c) + "_" + std::to_string(round);
        client.Send(PostRequest("/soap/IIeQor3Service",
            ClientEnvelope("CommandGUIEngine", {{"ServerUserID", id}, {"RequestID", rid},
                                                {"Command", "Later"}, {"ParamString", rid}})));
        THttpResponse r = client.Read();
        if (r.status != 200 || ElementText(r.body, "RequestID") != rid)
          return fail("command " + rid + ": status " + std::to_string(r.status) + " " + r.body);
        lastCommand = rid;
        std::scoped_lock guard(recorder_.lock);
        recorder_.repliesRead.insert(rid);
        recorder_.replyRead.notify_all();
        continue;
      }
      std::string batch;
      std::vector<std::string> rids, texts;
      for (int k = 0; k < kPipelined; ++k) {
        std::string text = std::to_string(c) + ":" + std::to_string(++seq);
        rids.push_back("R" + std::to_string(c) + "_" + std::to_string(seq));
        texts.push_back(text);
        batch += PostRequest("/soap/IIeQor3Service",
            ClientEnvelope("ExecuteEvent", {{"ServerUserID", id}, {"RequestID", rids.back()},
                                            {"EventName", "Test_Record"},
                                            {"EventValues", InputText({{"TEXT", text}})}}));
      }
      client.Send(batch);
      for (int k = 0; k < kPipelined; ++k) {
        THttpResponse r = client.Read();
        if (r.status != 200 || ElementText(r.body, "RequestID") != rids[k])
          return fail("event " + rids[k] + ": status " + std::to_string(r.status) + " " + r.body);
        bool ran;
        {
          std::scoped_lock guard(recorder_.lock);
          ran = recorder_.ran.count(texts[k]) != 0;
        }
        // An event that met the session's postponed work is answered
        // without running; one that ran carries its own text back.
        bool echoed = r.body.find("&lt;" + texts[k] + "&gt;") != std::string::npos ||
                      r.body.find("<" + texts[k] + ">") != std::string::npos;
        if (ran != echoed) fail("event " + rids[k] + " ran=" + std::to_string(ran) + ": " + r.body);
      }
    }
  };
  for (int c = 0; c < kSessions; ++c) commands += kRounds / 4;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) threads.emplace_back(runConnection, c);
  for (auto& t : threads) t.join();

  EXPECT_TRUE(errors.empty()) << errors.size() << " client errors, first: " << errors.front();
  EXPECT_TRUE(test::WaitFor([&] {
    std::scoped_lock guard(recorder_.lock);
    return recorder_.postponedRun == commands;
  }, std::chrono::milliseconds(10000)));
  std::scoped_lock guard(recorder_.lock);
  EXPECT_TRUE(recorder_.faults.empty()) << recorder_.faults.size() << " faults, first: "
                                        << recorder_.faults.front();
  // Most events ran (only those meeting a postponed command were skipped).
  EXPECT_GT(recorder_.ran.size(), static_cast<size_t>(kConnections * kRounds));
}

}  // namespace
}  // namespace kuvo
