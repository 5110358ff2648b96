// A login through a private Firebird server whose user could not be read,
// or whose login journal row could not be written (the server stopped, or
// frozen past the request time-out, or the database client short of
// memory), is refused whole: the box says why, the client is sent to log
// out, and nothing of it is written, neither a login row nor, at its
// logout, a logout row. Only a user id the database answered it does not
// know goes on, as user -1000, with that user's login and logout rows. A
// login row whose commit got no answer is looked for: the login goes on
// when the server committed it, and is refused whole when it did not.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "DbTestSupport.h"
#include "TempDir.h"
#include "LifecycleTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "TcpRelay.h"
#include "UserIdentity.h"

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;

enum class TFault { kNone, kStoppedAtTheLogin, kStoppedAfterTheUser, kOpenShortOfMemory, kUserShortOfMemory, kFrozen };

struct TLoginRow {
  const char* what;
  int uid;
  TFault fault;
  const char* box;  // a part of the box's text; nullptr: the login goes on
};

// While counting, the database calls the memory reserve lets through
// before it refuses every one (the test's probe of the address space left).
std::atomic<bool> g_counting{false};
std::atomic<int> g_calls_left{0};

uint64_t CountedProbe() {
  if (!g_counting || g_calls_left.fetch_sub(1) > 0) return std::numeric_limits<uint64_t>::max();
  return 0;
}

class LoginWholeOrRefused : public LifecycleTest {
 protected:
  // The count of the journal's rows by "uid:type", read through the server.
  std::map<std::string, std::string> JournalByUser() {
    std::map<std::string, std::string> rows;
    for (const std::string& value : IsqlValues(
             Reach(), "SELECT UID || ':' || JNTYPE || '=' || COUNT(*) FROM Journal GROUP BY UID, JNTYPE;")) {
      const size_t at = value.find('=');
      rows[value.substr(0, at)] = value.substr(at + 1);
    }
    return rows;
  }
};

TEST_F(LoginWholeOrRefused, NothingOfARefusedLoginIsWritten) {
  End(user_);
  const int port = ServeThroughPrivateServer();
  ASSERT_GT(port, 0);
  const std::string state = ServerState();
  SetDatabaseMemoryProbe(&CountedProbe);
  struct TRestore {
    int pid = 0;  // a server the test froze
    std::chrono::milliseconds timeout = DatabaseRequestTimeout();
    ~TRestore() {
      if (pid > 0) kill(pid, SIGCONT);
      SetDatabaseMemoryProbe(nullptr);
      SetDatabaseRequestTimeout(timeout);
    }
  } restore;
  // The server stopped by one row is still stopped at the next login, and
  // started once after it; the frozen server last (the time-out holds the
  // database's opens off for a while).
  const TLoginRow rows[] = {
      {"a user id without a user row", 999, TFault::kNone, nullptr},
      {"the open's thread refused for memory", 100, TFault::kOpenShortOfMemory, kDatabaseMemoryMessage},
      {"the user's row refused for memory", 100, TFault::kUserShortOfMemory, kDatabaseMemoryMessage},
      {"the server stopped after the user's row", 100, TFault::kStoppedAfterTheUser, "Cannot connect to database"},
      {"the server stopped at the login", 100, TFault::kStoppedAtTheLogin, "Cannot connect to database"},
      {"the server frozen past the time-out", 100, TFault::kFrozen, "did not answer"},
  };
  const std::map<std::string, std::string> before = JournalByUser();
  std::vector<std::shared_ptr<TInitUser>> sessions;
  for (const TLoginRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::shared_ptr<TInitUser> session = NewInitUser(false);
    ASSERT_TRUE(session);
    sessions.push_back(session);
    if (row.fault == TFault::kStoppedAfterTheUser) session->after_load_user = [&] { StopServer(state); };
    // The open's own check, then its thread's room, then the user's row.
    if (row.fault == TFault::kOpenShortOfMemory || row.fault == TFault::kUserShortOfMemory) {
      g_calls_left = row.fault == TFault::kOpenShortOfMemory ? 1 : 2;
      g_counting = true;
    }
    if (row.fault == TFault::kFrozen) {
      SetDatabaseRequestTimeout(2s);
      restore.pid = std::stoi(ReadFile(state + "/firebird.pid"));
      ASSERT_EQ(kill(restore.pid, SIGSTOP), 0);
    }
    Login(*session, "user=" + std::to_string(row.uid) + "||mode=-nw");
    const TEntries replies = On(*session, "OnClientInit_1");
    g_counting = false;
    if (row.fault == TFault::kFrozen) {
      ASSERT_EQ(kill(restore.pid, SIGCONT), 0);
      SetDatabaseRequestTimeout(restore.timeout);
    }
    if (row.fault == TFault::kStoppedAtTheLogin) ASSERT_EQ(StartServer(state), port);
    const std::string box = ValueOf(replies, "Client._ShowMessage");
    if (row.box == nullptr) {
      // The login goes on as nobody's.
      EXPECT_EQ(box, "<none>") << Lines(replies);
      EXPECT_TRUE(session->Application);
      EXPECT_EQ(session->UserID(), kNoUserID);
      continue;
    }
    EXPECT_EQ(box.rfind("Error<|>", 0), 0u) << Lines(replies);
    EXPECT_NE(box.find(row.box), std::string::npos) << Lines(replies);
    EXPECT_EQ(ValueOf(replies, "Client._Callback"), "OnClientDone") << Lines(replies);
    EXPECT_EQ(session->Connection(), nullptr);
    EXPECT_FALSE(session->Application);
  }
  // Every session logs out with the database back: the journal gains the
  // login and logout rows of the user without a row, under -1000, and
  // nothing of the refused logins.
  for (std::shared_ptr<TInitUser>& session : sessions) End(session);
  std::map<std::string, std::string> expected = before;
  expected["-1000:0"] = "1";
  expected["-1000:1"] = "1";
  EXPECT_EQ(JournalByUser(), expected);
}

// The relay the session reaches the server through, and how the login
// row's commit is cut: held on its way to the server, or carried out with
// its answer held; then the connection is reset.
TTcpRelay* g_relay = nullptr;
bool g_commit_reaches_server = false;
std::string g_reach;  // the database, straight through the server
std::thread g_cutter;

// The login row's count, read straight through the server.
int64_t LoginRows(TLocalDataSet& probe) {
  std::unique_ptr<TLocalQuery> query = probe.NewLocalQuery();
  query->SetSQLText("SELECT COUNT(*) FROM Journal WHERE UID = 100 AND JNTYPE = 0");
  query->Open();
  return query->Fields(0).Value().AsInt64();
}

void CutTheCommit() {
  auto probe = std::make_shared<TLocalDataSet>();
  probe->SetDatabasePath(g_reach);
  const int64_t before = probe->Connect() ? LoginRows(*probe) : -1;
  if (g_commit_reaches_server)
    g_relay->HoldFromServer(true);
  else
    g_relay->HoldToServer(true);
  std::this_thread::sleep_for(60ms);  // the relay's pumps look every 20 ms
  g_cutter = std::thread([probe, before] {
    // Once the server committed the row (its answer held), or a moment
    // after the commit went into the relay.
    for (int i = 0; i < 100 && g_commit_reaches_server && LoginRows(*probe) == before; ++i)
      std::this_thread::sleep_for(50ms);
    if (!g_commit_reaches_server) std::this_thread::sleep_for(300ms);
    g_relay->ResetAll();
    g_relay->HoldToServer(false);
    g_relay->HoldFromServer(false);
  });
}

TEST_F(LoginWholeOrRefused, ALoginRowWhoseCommitGotNoAnswer) {
  End(user_);
  const int port = ServeThroughPrivateServer();
  ASSERT_GT(port, 0);
  TTcpRelay relay(port);
  ASSERT_GT(relay.Port(), 0);
  g_relay = &relay;
  g_reach = Reach();
  WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=localhost/" +
            std::to_string(relay.Port()) + ":" + path_ + "\r\n");
  struct TNoHook {
    ~TNoHook() {
      SetLoginRowCommitHookForTesting(nullptr);
      if (g_cutter.joinable()) g_cutter.join();
    }
  } noHook;
  const struct {
    const char* what;
    bool reachesServer;
    const char* told;  // the log's line
  } rows[] = {{"the commit carried out, its answer lost", true, "got no answer; the row is stored"},
              {"the commit lost on its way", false, "got no answer; the row is not stored"}};
  const std::map<std::string, std::string> before = JournalByUser();
  std::vector<std::shared_ptr<TInitUser>> sessions;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_commit_reaches_server = row.reachesServer;
    SetLoginRowCommitHookForTesting(&CutTheCommit);
    std::shared_ptr<TInitUser> session = NewInitUser(false);
    ASSERT_TRUE(session);
    sessions.push_back(session);
    TempDir logDir;
    LogCapture log(logDir);
    Login(*session, "user=100||mode=-nw");
    const TEntries replies = On(*session, "OnClientInit_1");
    SetLoginRowCommitHookForTesting(nullptr);
    if (g_cutter.joinable()) g_cutter.join();
    EXPECT_EQ(log.Count(row.told), 1) << log.Text();
    const std::string box = ValueOf(replies, "Client._ShowMessage");
    if (row.reachesServer) {
      EXPECT_EQ(box, "<none>") << Lines(replies);
      EXPECT_TRUE(session->Application);
      EXPECT_EQ(session->UserID(), 100);
      continue;
    }
    EXPECT_EQ(box.rfind("Error<|>", 0), 0u) << Lines(replies);
    EXPECT_EQ(ValueOf(replies, "Client._Callback"), "OnClientDone") << Lines(replies);
    EXPECT_EQ(session->Connection(), nullptr);
  }
  // The login that went on has its login row and, at its logout, its
  // logout row; the refused one has neither.
  for (std::shared_ptr<TInitUser>& session : sessions) End(session);
  std::map<std::string, std::string> expected = before;
  expected["100:0"] = std::to_string(std::stoi(before.count("100:0") ? before.at("100:0") : "0") + 1);
  expected["100:1"] = std::to_string(std::stoi(before.count("100:1") ? before.at("100:1") : "0") + 1);
  EXPECT_EQ(JournalByUser(), expected);
}

}  // namespace
}  // namespace kuvo::test
