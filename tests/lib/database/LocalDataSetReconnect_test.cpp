// A connection whose attachment went away (the server restarted, the
// connection was shut down) opens a new one on next use, once, with one log
// line, and never replays the caller's transaction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "DatabaseWatch.h"
#include "DetachReaper.h"
#include "DbTestSupport.h"
#include "Field.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "TcpRelay.h"

namespace kuvo::test {
namespace {

const char* const kReconnected = "was lost; a new connection is open";

// The database request time-out of the process for the test's scope.
class TRequestTimeout {
 public:
  explicit TRequestTimeout(std::chrono::milliseconds timeout) : old_(DatabaseRequestTimeout()) {
    SetDatabaseRequestTimeout(timeout);
  }
  ~TRequestTimeout() { SetDatabaseRequestTimeout(old_); }
  TRequestTimeout(const TRequestTimeout&) = delete;
  TRequestTimeout& operator=(const TRequestTimeout&) = delete;

 private:
  const std::chrono::milliseconds old_;
};

// Stops a private server of the test however the test ends.
struct TServerGuard {
  std::string state;
  ~TServerGuard() {
    if (!state.empty()) StopServer(state);
  }
};

// Lets a server the test stopped (SIGSTOP) go on however the test ends.
struct TThaw {
  int pid;
  ~TThaw() { kill(pid, SIGCONT); }
};

// Takes the test's wait hooks away however the test ends.
struct TNoHooks {
  ~TNoHooks() { SetDatabaseWaitHooks(nullptr, nullptr); }
};

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = FreshDatabase(dir_); }
  // The UIDs of UINHERIT as another client reads them, reaching the file as
  // database names it (through the server that holds it).
  std::vector<std::string> Uids(const std::string& database) {
    return IsqlValues(database, "SELECT UID FROM UINHERIT WHERE UID < 100 ORDER BY UID;");
  }
  static std::string Insert(int uid) {
    return "INSERT INTO UINHERIT (UID, UIDP) VALUES (" + std::to_string(uid) + ", 0)";
  }

  // A private server of the test's own (its state under the test's folder,
  // stopped however the test ends); its port, 0 when it did not start.
  int StartOwnServer() {
    server_.state = dir_ / "server";
    return StartServer(server_.state);
  }

  TempDir dir_;
  std::string path_;
  TServerGuard server_;  // stopped before dir_ goes
};

// How the attachment goes away, and the connection string that reaches it.
struct TLoss {
  const char* name;
  bool remote;  // through a private server of its own, else embedded
  std::function<void(TLocalDataSet&, const std::string& state)> drop;
};

const TLoss kLosses[] = {
    {"the server restarts", true,
     [](TLocalDataSet&, const std::string& state) {
       int port = std::stoi(ReadFile(state + "/port"));
       StopServer(state);
       EXPECT_EQ(StartServer(state), port);  // the same address again
     }},
    {"the connection is shut down", false,
     [](TLocalDataSet& db, const std::string&) { ShutDownAttachment(db); }},
};

TEST_F(ReconnectTest, TheCallersEditFailsAndTheNextOperationOpensANewConnection) {
  for (const TLoss& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    Isql(path_, "DELETE FROM UINHERIT; COMMIT;");
    const std::string state = dir_ / "server";
    TServerGuard guard{loss.remote ? state : ""};
    TLocalDataSet db;
    if (loss.remote) {
      int port = StartServer(state);
      ASSERT_GT(port, 0);
      db.SetDatabasePath("localhost/" + std::to_string(port) + ":" + path_);
    } else {
      db.SetDatabasePath(path_);
    }
    ASSERT_TRUE(db.Connect());
    ASSERT_TRUE(db.ExecSQL(Insert(1)));
    auto query = db.NewLocalQuery();
    query->SetSQLText("SELECT UDISABLED FROM EUSERS WHERE UID = :UID");
    query->ParamByName("UID").SetAsInteger(0);
    query->Open();
    TField& field = query->Fields(0);
    db.StartEdit();
    ASSERT_TRUE(db.ExecSQL(Insert(2)));  // the caller's uncommitted work

    loss.drop(db, state);
    TempDir logDir;
    LogCapture log(logDir);

    // The first statement finds the attachment gone; the caller's edit is
    // reported failed, never committed or replayed on a new connection.
    EXPECT_FALSE(db.ExecSQL(Insert(3)));
    EXPECT_TRUE(db.InEdit());
    EXPECT_THROW(db.CommitEdit(), EDatabaseError);
    EXPECT_FALSE(db.ExecSQL(Insert(4)));  // still inside the failed edit
    EXPECT_TRUE(db.InEdit());
    db.RollbackEdit();
    EXPECT_FALSE(db.InEdit());

    // Then everything works again on one new attachment.
    EXPECT_TRUE(db.ExecSQL(Insert(5)));
    EXPECT_TRUE(db.IsLoginEnabled());
    EXPECT_GT(db.NextId("uprofile", "upid"), 0);
    query->Close();
    query->Open();  // prepared again; the caller's field stays valid
    EXPECT_EQ(&query->Fields(0), &field);
    EXPECT_EQ(field.AsInteger(), 0);
    EXPECT_EQ(log.Count(kReconnected), 1) << log.Text();
    EXPECT_EQ(Uids(db.DatabasePath()), (std::vector<std::string>{"1", "5"}));
  }
}

// Work whose transaction the loss undid nothing of runs again once on a new
// connection when its first call finds the connection lost: a read, a lock
// taken in a transaction of its own, a statement in an edit of its own, and
// an edit begun before the loss was found, in which nothing ran yet (the
// edit's start finds a shut-down attachment, a statement a restarted
// server). Each answers at once, and what it wrote is there once.
TEST_F(ReconnectTest, WorkThatFindsTheLossFirstRunsAgainOnANewConnection) {
  struct TFirstAccess {
    const char* what;
    std::function<bool(TLocalDataSet&)> run;
  };
  const TFirstAccess accesses[] = {
      {"a read",
       [](TLocalDataSet& db) {
         try {
           return db.IsLoginEnabled();
         } catch (const EDatabaseError& e) {
           ADD_FAILURE() << e.what();
           return false;
         }
       }},
      {"a lock", [](TLocalDataSet& db) { return db.LockForms(77, 0, "holder", "x"); }},
      {"a statement in an edit of its own", [](TLocalDataSet& db) { return db.ExecSQL(Insert(21)); }},
      {"an edit begun before the loss was found",
       [](TLocalDataSet& db) {
         if (!db.ExecSQL(Insert(22))) return false;
         db.CommitEdit();
         return true;
       }},
  };
  for (const TLoss& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    Isql(path_, "DELETE FROM UINHERIT; DELETE FROM LOCKINFO; COMMIT;");
    const std::string state = dir_ / "server";
    TServerGuard guard{loss.remote ? state : ""};
    std::string path = path_;
    if (loss.remote) {
      const int port = StartServer(state);
      ASSERT_GT(port, 0);
      path = "localhost/" + std::to_string(port) + ":" + path_;
    }
    std::vector<std::unique_ptr<TLocalDataSet>> connections;
    for (size_t i = 0; i < std::size(accesses); ++i) {
      connections.push_back(std::make_unique<TLocalDataSet>());
      connections.back()->SetDatabasePath(path);
      ASSERT_TRUE(connections.back()->Connect());
      ASSERT_TRUE(connections.back()->IsLoginEnabled());
    }
    TempDir logDir;
    std::optional<LogCapture> log;
    if (loss.remote) {
      connections.back()->StartEdit();
      loss.drop(*connections[0], state);
      log.emplace(logDir);
    } else {
      for (auto& db : connections) loss.drop(*db, state);
      log.emplace(logDir);
      connections.back()->StartEdit();
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      SCOPED_TRACE(accesses[i].what);
      EXPECT_TRUE(accesses[i].run(*connections[i]));
      EXPECT_FALSE(connections[i]->InEdit());
    }
    EXPECT_EQ(log->Count(kReconnected), static_cast<int>(connections.size())) << log->Text();
    EXPECT_EQ(log->Count("An error occured"), 0) << log->Text();
    EXPECT_EQ(Uids(path), (std::vector<std::string>{"21", "22"}));
    EXPECT_EQ(IsqlValues(path, "SELECT COUNT(*) FROM LOCKINFO WHERE ID_LOCKINFO = 77;"), std::vector<std::string>{"1"});
  }
}

TEST_F(ReconnectTest, ConnectAfterALostConnectionOpensANewOneAndAFailedTryIsTriedAgain) {
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  const std::string& state = server_.state;
  TLocalDataSet db;
  db.SetDatabasePath("localhost/" + std::to_string(port) + ":" + path_);
  ASSERT_TRUE(db.Connect());
  ASSERT_TRUE(db.IsLoginEnabled());
  StopServer(state);
  LogCapture log(dir_);

  EXPECT_THROW(db.IsLoginEnabled(), EDatabaseError);  // the loss is noticed here
  EXPECT_TRUE(db.Connected());                        // to be opened on next use
  EXPECT_FALSE(db.Connect());                         // the server is still down
  EXPECT_FALSE(db.ExecSQL(Insert(6)));                // one try per call
  EXPECT_EQ(log.Count(kReconnected), 0);

  ASSERT_EQ(StartServer(state), port);
  EXPECT_TRUE(db.Connect());
  EXPECT_TRUE(db.Connect());  // open: nothing more to do
  EXPECT_TRUE(db.ExecSQL(Insert(7)));
  EXPECT_EQ(log.Count(kReconnected), 1) << log.Text();
  EXPECT_EQ(Uids(db.DatabasePath()), (std::vector<std::string>{"7"}));
}

// A server that stops answering (frozen with SIGSTOP): the call under way, a
// commit, and an open fail after the request time-out with its message
// instead of waiting for the thaw; the edit's work is gone, and after the
// thaw the same connection opens a new attachment and works.
TEST_F(ReconnectTest, DatabaseThatStopsAnsweringFailsTheCallAfterTheTimeout) {
  using namespace std::chrono_literals;
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  const std::string& state = server_.state;
  const int pid = std::stoi(ReadFile(state + "/firebird.pid"));
  TThaw thaw{pid};

  // The open and the write before the freeze take what a busy machine
  // needs; the short time-out bounds the calls to the frozen server only.
  TLocalDataSet db;
  db.SetDatabasePath("localhost/" + std::to_string(port) + ":" + path_);
  ASSERT_TRUE(db.Connect());
  db.StartEdit();
  ASSERT_TRUE(db.ExecSQL(Insert(8)));
  std::optional<TRequestTimeout> timeout(std::in_place, 2s);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  try {
    db.CommitEdit();
    ADD_FAILURE() << "the commit came back without an answer";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), DatabaseTimeoutMessage());
    EXPECT_TRUE(e.ConnectionLost());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s + 5s);
  db.RollbackEdit();
  EXPECT_THROW(db.IsLoginEnabled(), EDatabaseError);  // held off: no second wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s + 5s);

  TLocalDataSet fresh;  // a new connection to the frozen server
  fresh.SetDatabasePath(db.DatabasePath());
  LogCapture log(dir_);
  EXPECT_FALSE(fresh.Connect());
  // That open got no answer: for the hold-off, further opens of the
  // database on any connection fail with the time-out at once instead of
  // waiting a time-out each (a login opens it several times).
  TLocalDataSet another;
  another.SetDatabasePath(db.DatabasePath());
  EXPECT_FALSE(another.Connect());
  EXPECT_FALSE(fresh.Connect());
  EXPECT_EQ(log.Count("did not answer the open"), 1) << log.Text();
  EXPECT_EQ(another.TimeOuts(), 1u);

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  timeout.reset();  // the new attachment after the thaw, as a busy machine makes it
  bool answered = false;  // after the hold-off
  for (int i = 0; i < 100 && !answered; ++i) {
    try {
      answered = db.IsLoginEnabled();
    } catch (const EDatabaseError&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(db.ExecSQL(Insert(9)));
  EXPECT_EQ(Uids(db.DatabasePath()).back(), "9");
}

// A connection closed while its server does not answer the detach (the
// answer waits in the relay) returns at once: the detach runs apart, is
// counted until its answer comes, and is never ended by the watchdog (the
// client frees the connection inside its detach, and an abort meanwhile
// would use what was freed: the process died so at a stop through a slow
// link); past a time-out it is logged. Another connection opens, writes and
// closes meanwhile.
TEST_F(ReconnectTest, AClosedConnectionsDetachWithoutAnAnswerRunsApart) {
  using namespace std::chrono_literals;
  const std::string state = dir_ / "server";
  TServerGuard guard{state};
  const int port = StartServer(state);
  ASSERT_GT(port, 0);
  TTcpRelay relay(port);
  ASSERT_GT(relay.Port(), 0);
  const std::string direct = "localhost/" + std::to_string(port) + ":" + path_;

  auto db = std::make_unique<TLocalDataSet>();
  db->SetDatabasePath("localhost/" + std::to_string(relay.Port()) + ":" + path_);
  ASSERT_TRUE(db->Connect());
  ASSERT_TRUE(db->ExecSQL(Insert(8)));
  ASSERT_EQ(DetachesUnderWay(), 0);
  // The open and the write through the relay take what a busy machine
  // needs; the short time-out bounds the detach only.
  TRequestTimeout timeout(1s);
  LogCapture log(dir_);
  relay.HoldFromServer(true);  // the detach's answer waits in the relay
  // Whatever the close does, the answer comes after a while: a close that
  // waits for it is seen (the count is 0 when the close returns).
  std::atomic<bool> closed{false};
  std::thread answer([&relay, &closed] {
    for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2500ms);  // past the time-out: the line below
    relay.HoldFromServer(false);
  });
  db.reset();
  closed = true;
  const int underWay = DetachesUnderWay();
  {
    TLocalDataSet other;
    other.SetDatabasePath(direct);
    EXPECT_TRUE(other.Connect() && other.ExecSQL(Insert(9)));
  }
  answer.join();
  EXPECT_EQ(underWay, 1) << "the close waited for its detach";
  EXPECT_TRUE(WaitForDetaches(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(log.Count("A database call was ended"), 0) << log.Text();
  EXPECT_EQ(log.Count("has had no answer to its detach"), 1) << log.Text();
  EXPECT_EQ(Uids(direct), (std::vector<std::string>{"8", "9"}));
}

// Connections closed while their server holds the answer to their detach
// (in the relay) hold no other close: the connections closed after them on
// the same server, whose detaches are answered, leave no attachment within
// seconds. What the unanswered ones hold is bounded: with the reaper's
// threads all busy, a connection that waits is cut, and the server drops its
// attachment with the socket.
TEST_F(ReconnectTest, DetachesWithoutAnAnswerHoldNoOtherClose) {
  using namespace std::chrono_literals;
  struct TRow {
    const char* name;
    int held;      // closes through the relay, whose answers it holds
    int answered;  // closes on the server straight after them
    int running;   // detaches without an answer once the closes ran
    int cut;       // connections cut without waiting for their detach
    std::chrono::seconds bound;  // for the answered closes to leave no attachment
  };
  const TRow rows[] = {
      {"eight detaches without an answer", 8, 100, 8, 0, 5s},
      // Each waits its patience for a thread before it is cut.
      {"every thread held", kMaxDetachThreads + 4, 20, kMaxDetachThreads, 4 + 20, kDetachPatience + 10s},
  };
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  const std::string direct = "localhost/" + std::to_string(port) + ":" + path_;
  const std::string attachments =
      "SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
      "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION ORDER BY 1;";
  auto within = [](std::chrono::seconds bound, const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + bound; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log(dir_);
    const int cutBefore = DetachesCut();
    {
      TTcpRelay relay(port);
      ASSERT_GT(relay.Port(), 0);
      std::vector<std::unique_ptr<TLocalDataSet>> unanswered;
      for (int i = 0; i < row.held; ++i) {
        unanswered.push_back(std::make_unique<TLocalDataSet>());
        unanswered.back()->SetDatabasePath("localhost/" + std::to_string(relay.Port()) + ":" + path_);
        ASSERT_TRUE(unanswered.back()->Connect());
        ASSERT_TRUE(unanswered.back()->ExecSQL("UPDATE UINHERIT SET UIDP = 0 WHERE UID = -1"));
      }
      // What the server may still hold of them once their answers are held.
      const std::vector<std::string> theirs = IsqlValues(direct, attachments);
      relay.HoldFromServer(true);
      unanswered.clear();
      for (int i = 0; i < row.answered; ++i) {
        TLocalDataSet db;
        db.SetDatabasePath(direct);
        ASSERT_TRUE(db.Connect() && db.ExecSQL("UPDATE UINHERIT SET UIDP = 0 WHERE UID = -1"));
      }
      std::vector<std::string> left;
      EXPECT_TRUE(within(row.bound, [&] {
        left = IsqlValues(direct, attachments);
        return std::includes(theirs.begin(), theirs.end(), left.begin(), left.end());
      })) << left.size() << " attachment(s) left, " << theirs.size() << " of the unanswered closes; "
          << DetachesUnderWay() << " detaches under way, " << DetachesCut() - cutBefore << " cut";
      EXPECT_TRUE(within(30s, [&] {
        return DetachesUnderWay() == row.running && DetachesWithoutAnAnswer() == row.running;
      })) << DetachesUnderWay() << " under way, " << DetachesWithoutAnAnswer() << " without an answer";
      EXPECT_EQ(DetachesCut() - cutBefore, row.cut);
      EXPECT_EQ(log.Count("until one ends, a connection closed meanwhile is cut"), row.cut ? 1 : 0) << log.Text();
    }  // the relay's end ends the held detaches
    EXPECT_TRUE(WaitForDetaches(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(DetachesWithoutAnAnswer(), 0);
    EXPECT_EQ(log.Count(std::to_string(row.cut) + " closed database connection(s) were cut"), row.cut ? 1 : 0)
        << log.Text();
  }
}

// While an open of a server that does not answer waits for its time-out,
// a connection to another database opens, writes and closes; the second
// open of the silent database, behind the first and then beside it, fails
// as soon as the first found no answer
// with the hold-off's own text (it did not ask the database).
TEST_F(ReconnectTest, ASilentDatabaseHoldsOnlyItsOwnOpens) {
  using namespace std::chrono_literals;
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  const std::string& state = server_.state;
  const int pid = std::stoi(ReadFile(state + "/firebird.pid"));
  TThaw thaw{pid};
  // Long enough for the healthy database's first embedded open on a busy
  // machine (or under ThreadSanitizer) to end well inside it.
  TRequestTimeout timeout(15s);
  const std::string silentPath = "localhost/" + std::to_string(port) + ":" + path_;
  const std::string healthyPath = FreshDatabase(dir_, "healthy.fdb");
  ASSERT_EQ(kill(pid, SIGSTOP), 0);

  std::atomic<int> ended{0};
  TLocalDataSet first, second;
  first.SetDatabasePath(silentPath);
  second.SetDatabasePath(silentPath);
  std::thread opener([&] {
    EXPECT_FALSE(first.Connect());
    ++ended;
  });
  std::this_thread::sleep_for(300ms);  // the first open is under way
  std::thread follower([&] {
    EXPECT_FALSE(second.Connect());
    ++ended;
  });
  {
    TLocalDataSet healthy;
    healthy.SetDatabasePath(healthyPath);
    EXPECT_TRUE(healthy.Connect());
    EXPECT_TRUE(healthy.ExecSQL(Insert(11)));
    EXPECT_EQ(ended.load(), 0) << "the other database's open ended first";
  }
  EXPECT_EQ(ended.load(), 0);
  opener.join();
  follower.join();
  EXPECT_EQ(first.TimeOutText(), DatabaseTimeoutMessage());
  EXPECT_NE(second.TimeOutText().find("did not answer a moment ago"), std::string::npos) << second.TimeOutText();
  EXPECT_EQ(IsqlValues(healthyPath, "SELECT UID FROM UINHERIT WHERE UID = 11;"), std::vector<std::string>{"11"});
}

// A call of a thread that may never come back, waited for at most bound;
// the thread is left (with what it uses) when it does not end.
struct TLeftCall {
  std::shared_ptr<std::promise<bool>> result = std::make_shared<std::promise<bool>>();
  std::future<bool> ended = result->get_future();
  pthread_t thread{};
  template <typename F>
  explicit TLeftCall(F&& f) {
    std::thread t([result = result, f = std::forward<F>(f)] { result->set_value(f()); });
    thread = t.native_handle();
    t.detach();
  }
  bool EndsWithin(std::chrono::milliseconds bound) { return ended.wait_for(bound) == std::future_status::ready; }
};

// The sockets of this process connected to port on loopback.
std::vector<int> SocketsTo(int port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      fds.push_back(fd);
  }
  return fds;
}

// An open whose server stalls after its first answer (a server that dies in
// the middle of a handshake, as a client sees it) ends with the request
// time-out; the opens of the same database meanwhile do not wait for it and
// succeed, and after it the database is not held off (its server answers).
TEST_F(ReconnectTest, AnOpenStalledAfterTheServersFirstAnswerHoldsNoOther) {
  using namespace std::chrono_literals;
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  TTcpRelay relay(port);
  ASSERT_GT(relay.Port(), 0);
  const std::string path = "localhost/" + std::to_string(relay.Port()) + ":" + path_;
  TRequestTimeout timeout(3s);
  relay.StallNextAfterFirstAnswer();
  auto stalled = std::make_shared<TLocalDataSet>();  // left with its thread if the open never ends
  stalled->SetDatabasePath(path);
  const auto start = std::chrono::steady_clock::now();
  TLeftCall open([stalled] { return stalled->Connect(); });
  std::this_thread::sleep_for(300ms);
  TLocalDataSet next;
  next.SetDatabasePath(path);
  EXPECT_TRUE(next.Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the next open waited for the stalled one";
  ASSERT_TRUE(open.EndsWithin(10s)) << "the stalled open never ended";
  EXPECT_FALSE(open.ended.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s + 2s);
  TLocalDataSet after;
  after.SetDatabasePath(path);
  EXPECT_TRUE(after.Connect()) << "held off, though the server answers";
}

// A rollback that the wait hooks refuse (the workers' share inside the
// database is taken, or the stop's deadline has passed) is not sent, and
// the transaction's end waits for nothing of the server either: on a server
// that stopped answering it returns at once. The server rolls the
// transaction back when the connection goes, and the connection works
// again once the server answers.
void RefuseEveryCall() { throw EDatabaseError("refused for the test"); }

TEST_F(ReconnectTest, ARefusedRollbackWaitsForNothing) {
  using namespace std::chrono_literals;
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  const int pid = std::stoi(ReadFile(server_.state + "/firebird.pid"));
  TThaw thaw{pid};
  TNoHooks noHooks;  // taken away first
  auto db = std::make_shared<TLocalDataSet>();  // left with its thread if the rollback never ends
  db->SetDatabasePath("localhost/" + std::to_string(port) + ":" + path_);
  ASSERT_TRUE(db->Connect());
  db->StartEdit();
  ASSERT_TRUE(db->ExecSQL(Insert(8)));
  TRequestTimeout timeout(2s);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  SetDatabaseWaitHooks(RefuseEveryCall, nullptr);
  TLeftCall rollback([db] {
    try {
      db->RollbackEdit();
    } catch (const EDatabaseError&) {
    }
    return true;
  });
  ASSERT_TRUE(rollback.EndsWithin(10s)) << "the refused rollback waits for the server";
  SetDatabaseWaitHooks(nullptr, nullptr);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  bool answered = false;  // after a hold-off, if any
  for (int i = 0; i < 100 && !answered; ++i) {
    try {
      answered = db->ExecSQL(Insert(9));
    } catch (const EDatabaseError&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(answered);
  const std::vector<std::string> uids = Uids(db->DatabasePath());
  EXPECT_EQ(std::count(uids.begin(), uids.end(), "8"), 0) << "the refused transaction's row was stored";
  EXPECT_EQ(std::count(uids.begin(), uids.end(), "9"), 1);
}

// The clean-up of a connection found lost asks nothing of the database: a
// call there would take a place in the workers' database share (the wait
// hooks), and wait for one up to the time-out when the share is taken, once
// for each of the connection's statements and cursors. Only the call that
// found the loss passes the hooks.
std::atomic<int> g_entered{0};
void CountEntry() { ++g_entered; }

TEST_F(ReconnectTest, TheCleanUpOfALostConnectionTakesNoPlaceInTheShare) {
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  TNoHooks noHooks;
  TLocalDataSet db;
  db.SetDatabasePath("localhost/" + std::to_string(port) + ":" + path_);
  ASSERT_TRUE(db.Connect());
  std::vector<std::unique_ptr<TLocalQuery>> queries;
  for (int i = 0; i < 6; ++i) {
    queries.push_back(db.NewLocalQuery());
    queries.back()->SetSQLText("SELECT UID FROM EUSERS WHERE UID >= " + std::to_string(i));
    queries.back()->Open();  // a statement and an open cursor each
  }
  // An edit that wrote: the statement that finds the loss is not run again
  // (no new open passes the hooks).
  db.StartEdit();
  ASSERT_TRUE(db.ExecSQL(Insert(2)));
  StopServer(server_.state);
  SetDatabaseWaitHooks(CountEntry, nullptr);
  EXPECT_FALSE(db.ExecSQL(Insert(3)));  // finds the connection lost
  EXPECT_EQ(g_entered.load(), 1) << "the clean-up passed the hooks";
  SetDatabaseWaitHooks(nullptr, nullptr);
  db.RollbackEdit();
  ASSERT_GT(StartServer(server_.state), 0);
  EXPECT_TRUE(db.ExecSQL(Insert(4)));  // a new connection
  queries[0]->Close();
  queries[0]->Open();
  EXPECT_TRUE(queries[0]->Active());
}

// At the stop the calls of the threads that answer requests end by their
// own, earlier deadline, while the stop's own calls go on until the stop's:
// a request whose connection stalls ends in time for its session's rows to
// be written. Alone in its process: the stop is never undone.
TEST(StopDeadlines, ARequestsCallEndsBeforeTheStopsOwn) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string path = FreshDatabase(dir);
  TServerGuard server{dir / "server"};
  const int port = StartServer(server.state);
  ASSERT_GT(port, 0);
  // Left with their threads if a call never ends.
  auto request = std::make_shared<TLocalDataSet>();
  auto own = std::make_shared<TLocalDataSet>();
  for (const auto& db : {request, own}) {
    db->SetDatabasePath("localhost/" + std::to_string(port) + ":" + path);
    ASSERT_TRUE(db->Connect());
  }
  const int pid = std::stoi(ReadFile(server.state + "/firebird.pid"));
  TThaw thaw{pid};
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto call = [](const std::shared_ptr<TLocalDataSet>& db, bool answersRequests) {
    return [db, answersRequests] {
      if (answersRequests) MarkRequestThread();
      try {
        db->IsLoginEnabled();
      } catch (const EDatabaseError&) {
      }
      return true;
    };
  };
  TLeftCall requestCall(call(request, true));
  TLeftCall ownCall(call(own, false));
  std::this_thread::sleep_for(300ms);
  const auto now = std::chrono::steady_clock::now();
  BeginDatabaseStop(now + 5s, now + 1s);
  ASSERT_TRUE(requestCall.EndsWithin(4s)) << "the request's call did not end by its deadline";
  EXPECT_FALSE(ownCall.EndsWithin(0s)) << "the stop's own call ended with the request's";
  EXPECT_TRUE(ownCall.EndsWithin(10s)) << "the stop's own call did not end by the stop's deadline";
}

// The abort of a call on a server that stopped answering closes the
// connection's socket while the call waits on it; a descriptor that another
// thread opens at once takes the number. The call still ends (with the
// time-out), and the connection works again once the server answers.
sem_t g_in_handler;
sem_t g_leave_handler;
void HoldThread(int) {
  sem_post(&g_in_handler);
  while (sem_wait(&g_leave_handler) != 0) {
  }
}

TEST_F(ReconnectTest, AnAbortedCallEndsWhenAnotherDescriptorTakesItsNumber) {
  using namespace std::chrono_literals;
  const int port = StartOwnServer();
  ASSERT_GT(port, 0);
  const int pid = std::stoi(ReadFile(server_.state + "/firebird.pid"));
  TThaw thaw{pid};
  auto db = std::make_shared<TLocalDataSet>();  // left with its thread if the call never ends
  db->SetDatabasePath("localhost/" + std::to_string(port) + ":" + path_);
  ASSERT_TRUE(db->Connect());
  db->StartEdit();
  ASSERT_TRUE(db->ExecSQL(Insert(12)));
  const std::vector<int> sockets = SocketsTo(port);
  ASSERT_EQ(sockets.size(), 1u);
  const int fd = sockets[0];
  ASSERT_EQ(sem_init(&g_in_handler, 0, 0), 0);
  ASSERT_EQ(sem_init(&g_leave_handler, 0, 0), 0);
  struct sigaction hold {};
  hold.sa_handler = HoldThread;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &hold, &old), 0);
  TRequestTimeout timeout(1s);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  TLeftCall commit([db] {
    try {
      db->CommitEdit();
    } catch (const EDatabaseError&) {
    }
    return true;
  });
  std::this_thread::sleep_for(300ms);  // its wait for the answer has begun
  // The call's thread is held in a signal handler while the watchdog aborts
  // the attachment, and the number is taken before it waits again.
  const int event = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  ASSERT_EQ(pthread_kill(commit.thread, SIGUSR2), 0);
  ASSERT_EQ(sem_wait(&g_in_handler), 0);
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = fcntl(fd, F_GETFD) < 0;
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(closed) << "the watchdog did not abort the call";
  const int taken = fcntl(event, F_DUPFD_CLOEXEC, fd);
  EXPECT_EQ(taken, fd);
  sem_post(&g_leave_handler);
  const bool ended = commit.EndsWithin(10s);
  sigaction(SIGUSR2, &old, nullptr);
  ::close(event);
  EXPECT_TRUE(ended) << "the aborted call waits on the descriptor that took its number";
  if (!ended) return;  // the number stays taken: the call's thread waits on it
  ::close(taken);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  db->RollbackEdit();
  bool answered = false;  // after the hold-off
  for (int i = 0; i < 100 && !answered; ++i) {
    try {
      answered = db->IsLoginEnabled();
    } catch (const EDatabaseError&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kuvo::test
