// The initialisation's hand-shake (the event "OnClientInit_1", the polling
// command, the postponed work and "OnClientInit_2") and the full
// initialisation on a fresh database.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "ApplicationLogger.h"
#include "DbTestSupport.h"
#include "DetachReaper.h"
#include "InitTestSupport.h"
#include "LockClientProcess.h"
#include "StrUtils.h"
#include "ertFactory.h"
#include "o3Application.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

const std::string kWait = TServerUser::FormatMessageResult(0, "wait");
const std::string kDone = TServerUser::FormatMessageResult(1, "");

class InitHandshake : public InitDbTest {};

// A SOAP session: wait, wait (the work not yet run), then the success text
// for every later poll; the kept output goes out with "OnClientInit_2".
TEST_F(InitHandshake, SoapPollsWaitThenSuccessForEveryLaterPoll) {
  auto user = NewInitUser(true);
  Login(*user, "user=100||mode=-nw");
  TEntries reply = Event(*user, "OnClientInit_1");
  EXPECT_EQ(reply, (TEntries{{"Client._CommandGUIEngine", "OnClientInit_1"}, {"Client._Callback", "OnClientInit_2"}}));
  EXPECT_EQ(user->init_count, 0);

  const struct {
    bool runBefore;  // the transport runs the postponed work before this poll
    std::string answer;
  } polls[] = {{false, kWait}, {false, kWait}, {true, kDone}, {false, kDone}, {true, kDone}, {false, kDone}};
  for (const auto& p : polls) {
    if (p.runBefore) user->RunPostponedCommand();
    EXPECT_EQ(Poll(*user), p.answer);
  }
  EXPECT_EQ(user->init_count, 1);
  EXPECT_TRUE(user->ApplicationLoaded());

  TEntries kept = Event(*user, "OnClientInit_2");
  EXPECT_EQ(ValueOf(kept, "Client._Callback"), "OnClientInit_EventsOn");
  EXPECT_EQ(ValueOf(kept, "FormSplash.Visible"), "0");
  EXPECT_EQ(CountOf(kept, "FormMain._ShowModal"), 1);
  // The kept output goes out once.
  EXPECT_EQ(CountOf(Event(*user, "OnClientInit_2"), "FormMain._ShowModal"), 0);
}

TEST_F(InitHandshake, TwoConcurrentPollsGiveOneLoginRowAndOnePlaceholder) {
  auto user = NewInitUser(true);
  Login(*user, "user=100||mode=-nw");
  Event(*user, "OnClientInit_1");
  std::string answers[2];
  {
    std::thread a([&] { answers[0] = Poll(*user); });
    std::thread b([&] { answers[1] = Poll(*user); });
    a.join();
    b.join();
  }
  EXPECT_EQ(answers[0], kWait);
  EXPECT_EQ(answers[1], kWait);
  {
    std::thread a([&] { user->RunPostponedCommand(); });
    std::thread b([&] { user->RunPostponedCommand(); });
    a.join();
    b.join();
  }
  EXPECT_EQ(Poll(*user), kDone);
  EXPECT_EQ(user->init_count, 1);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL WHERE JNTYPE = 0;"), Strings{"1"});
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*), MIN(APPSTATUS) FROM PATAPPL;"), (Strings{"1", "0"}));
  EXPECT_EQ(Count("FORMS"), 1);
}

// A CORBA session, and a SOAP session with OldServerInitProcess, initialise
// inside the event; a later poll answers success and starts nothing.
TEST_F(InitHandshake, CorbaAndOldServerInitProcessInitialiseInTheEvent) {
  const struct {
    const char* name;
    bool soap;
    const char* settings;
  } cases[] = {
      {"CORBA", false, ""},
      {"CORBA, old process off", false, "OldServerInitProcess=0\r\n"},
      {"SOAP, old process", true, "OldServerInitProcess=1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    auto user = NewInitUser(c.soap);
    Login(*user, "user=100||mode=-nw");
    TEntries reply = Event(*user, "OnClientInit_1");
    EXPECT_EQ(user->init_count, 1);
    EXPECT_EQ(CountOf(reply, "FormMain._ShowModal"), 1);
    EXPECT_EQ(CountOf(reply, "Client._CommandGUIEngine"), 0);
    EXPECT_FALSE(user->HasPostponedCommand());
    EXPECT_EQ(Poll(*user), kDone);
    EXPECT_FALSE(user->HasPostponedCommand());
    EXPECT_EQ(user->init_count, 1);
    Event(*user, "Client.OnClientDone");
    application_->RemoveUser(*user);
  }
}

// Any exception of the postponed work leaves a result text: no later poll
// starts the initialisation again.
TEST_F(InitHandshake, FailedPostponedInitLeavesResultText) {
  const struct {
    int throwKind;
    std::string prefix;
  } cases[] = {{1, "resultcode=0||message=rule engine out of order"}, {2, "resultcode=0||message="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throwKind);
    auto user = NewInitUser(true);
    Login(*user, "user=100||mode=-nw");
    user->throw_kind = c.throwKind;
    EXPECT_EQ(Poll(*user), kWait);
    EXPECT_TRUE(user->RunPostponedCommand());
    for (int i = 0; i < 3; ++i) {
      std::string answer = Poll(*user);
      EXPECT_EQ(answer.rfind(c.prefix, 0), 0u) << answer;
      EXPECT_GT(answer.size(), std::string("resultcode=0||message=").size()) << answer;
    }
    EXPECT_FALSE(user->HasPostponedCommand());
    EXPECT_EQ(user->init_count, 1);
    application_->RemoveUser(*user);
  }
}

// After the logout (the client's, or the one a destroy during the postponed
// initialisation starts) every poll still answers the stored result.
TEST_F(InitHandshake, PollAfterLogoutAnswersTheStoredResult) {
  enum class TEnd { kClientDone, kDestroyWhileWaiting };
  const struct {
    const char* name;
    bool soap;
    TEnd end;
  } cases[] = {
      {"SOAP, client logout", true, TEnd::kClientDone},
      {"SOAP, destroy while the initialisation waits", true, TEnd::kDestroyWhileWaiting},
      {"CORBA, client logout", false, TEnd::kClientDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = NewInitUser(c.soap);
    Login(*user, "user=100||mode=-nw");
    Event(*user, "OnClientInit_1");
    if (c.soap) {
      ASSERT_EQ(Poll(*user), kWait);
      if (c.end == TEnd::kDestroyWhileWaiting) {
        EXPECT_FALSE(user->FinishSession());
        EXPECT_TRUE(user->DestroyRequested());
      }
      ASSERT_TRUE(user->RunPostponedCommand());
    }
    if (c.end == TEnd::kDestroyWhileWaiting) {
      EXPECT_TRUE(user->FinishSession());
    } else {
      Event(*user, "Client.OnClientDone");
    }
    ASSERT_TRUE(user->LoggedOut());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Poll(*user), kDone);
    EXPECT_FALSE(user->HasPostponedCommand());
    EXPECT_EQ(user->init_count, 1);
    application_->RemoveUser(*user);
  }
}

class InitBegin : public InitDbTest {};

TEST_F(InitBegin, NewFormMakesApplicationRowsAndLoginRow) {
  auto user = NewInitUser(false);
  Login(*user, "user=100||mode=-nw||referencenumber=REF-1");
  Event(*user, "OnClientInit_1");
  ASSERT_TRUE(user->Application);
  EXPECT_EQ(user->Application->ReferenceNumber(), "REF-1");
  EXPECT_EQ(user->Application->FormTypeInt(), "1");
  EXPECT_TRUE(user->FreshModel);
  EXPECT_GE(user->Options().FormID, 0);
  EXPECT_TRUE(user->CommonLoaded());
  EXPECT_TRUE(user->ValidationsManager);
  EXPECT_TRUE(user->IntNotesManager);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM PATAPPL WHERE APPSTATUS = '0';"), Strings{"1"});
  EXPECT_EQ(Count("FORMS"), 1);
  EXPECT_EQ(IsqlValues(path_, "SELECT UID, JNTYPE, JNDESCRIPTION IS NULL FROM JOURNAL;"),
            (Strings{"100", "0", "<false>"}));
}

TEST_F(InitBegin, ErrorsEndWithTheirBox) {
  const struct {
    const char* name;
    const char* params;
    bool missingDatabase;
    const char* ruleFile;  // written as config/kuvoport_en.bin when not null
    const char* box;
  } cases[] = {
      {"no database", "user=100||mode=-nw", true, nullptr, "Database error: Cannot connect to database."},
      {"refused rule file", "user=100||mode=-nw", false, "no rule file at all",
       "Application can not be opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir_ / "config/kuvoport_en.bin").c_str());
    if (c.ruleFile) dir_.Write("config/kuvoport_en.bin", c.ruleFile);
    WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=" +
              (c.missingDatabase ? MissingDatabase() : path_) + "\r\n");
    const int rowsBefore = Count("PATAPPL");
    auto user = NewInitUser(false);
    Login(*user, c.params);
    TEntries reply = Event(*user, "OnClientInit_1");
    EXPECT_EQ(ValueOf(reply, "Client._ShowMessage"), std::string("Error<|>") + c.box + "<|>0<|>&OK<|>");
    EXPECT_EQ(CountOf(reply, "FormMain._ShowModal"), 0);
    EXPECT_FALSE(user->ValidationsManager);
    EXPECT_EQ(Count("PATAPPL"), rowsBefore);
    if (c.ruleFile) {
      EXPECT_FALSE(user->Application);
    }
    // The session stays usable: it logs out.
    Event(*user, "Client.OnClientDone");
    EXPECT_TRUE(user->LoggedOut());
    application_->RemoveUser(*user);
  }
}

// isql-fb with the file open embedded (held for itself, as the engine in
// Super mode does), until it is freed: its process id, 0 when it did not open.
class IsqlHolder {
 public:
  IsqlHolder(const std::string& file, const TempDir& dir)
      : isql_({"env", "FIREBIRD=" + std::string(KUVO_SOURCE_DIR) + "/db/firebird", "FIREBIRD_LOCK=" + dir.path(),
               "bash", "-c", "echo $$; exec isql-fb -q -user SYSDBA \"$0\"", file},
              {}, true) {
    pid_ = std::stol("0" + Trim(isql_.Read()));
    isql_.Send("SELECT 'up' FROM RDB$DATABASE;");
    std::string line;
    for (int i = 0; i < 20 && Trim(line) != "up"; ++i) line = isql_.Read();
    if (Trim(line) != "up") pid_ = 0;
  }
  long pid() const { return pid_; }

 private:
  LockClient isql_;
  long pid_ = 0;
};

// A database file that another holder keeps for itself: the box says who
// holds it and what to do, naming the file but none of the server's folders.
// A private server in Super mode holds the files it has open; an engine in
// this process holding the file keeps the server out; another program with
// the file open embedded (isql-fb) is named with its process, and the box
// says that one program at a time opens the file.
TEST_F(InitBegin, DatabaseHeldElsewhereIsToldWithItsHolder) {
  TempDir state, isqlLock;
  const int port = StartServer(state.path());
  const std::string held = FreshDatabase(dir_, "held.fdb");
  const std::string remote = "localhost/" + std::to_string(port) + ":" + held;
  const std::string serverPid = Trim(ReadFile(state / "firebird.pid"));
  const struct {
    const char* name;
    std::string holder;    // the connection that holds the file; "" isql-fb
    std::string database;  // the session's
    std::string reason;    // "%s": the holding process
  } cases[] = {
      {"held by the server", remote, held,
       "The database file held.fdb is held by the Firebird server of process " + serverPid +
           "; connect through that server."},
      {"held embedded", held, remote,
       "The Firebird server cannot open the database file held.fdb: programs on its machine have it open "
       "embedded."},
      {"held by another program", "", held,
       "The database file held.fdb is held by the program isql-fb of process %s, which has it open embedded "
       "(the server's log names its home): one program at a time opens a database file; stop that program, or "
       "let both programs reach the file through a Firebird server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lets the file go once the last case's connections have
    // detached (their detaches run apart).
    ASSERT_TRUE(WaitForDetaches(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    TLocalDataSet holder;
    std::unique_ptr<IsqlHolder> isql;
    std::string reason = c.reason;
    if (c.holder.empty()) {
      isql = std::make_unique<IsqlHolder>(held, isqlLock);
      ASSERT_GT(isql->pid(), 0);
      reason = ReplaceAll(reason, "%s", std::to_string(isql->pid()));
    } else {
      holder.SetDatabasePath(c.holder);
      ASSERT_TRUE(holder.Connect());
    }
    WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=" + c.database + "\r\n");
    auto user = NewInitUser(false);
    Login(*user, "user=100||mode=-nw");
    TEntries reply = Event(*user, "OnClientInit_1");
    EXPECT_EQ(ValueOf(reply, "Client._ShowMessage"),
              "Error<|>Database error: Cannot connect to database. " + reason + "<|>0<|>&OK<|>");
    EXPECT_EQ(CountOf(reply, "FormMain._ShowModal"), 0);
    Event(*user, "Client.OnClientDone");
    application_->RemoveUser(*user);
  }
  StopServer(state.path());
}

// The server's clock time of t as the boxes name it ("HH:MM:SS").
std::string ClockTime(std::chrono::system_clock::time_point t) {
  return LocalTimeText(std::chrono::system_clock::to_time_t(t), "%H:%M:%S");
}

// A server that refuses the settings' account: each login's box says that
// the login was refused and when the server is asked again (the refusal
// holds for a while: an account the administrator corrects on the server
// meanwhile is not tried before then), and each refused login writes one
// log line of the refusal, not one per step that wanted the database.
TEST_F(InitBegin, ARefusedServerLoginSaysWhenItIsTriedAgainAndIsLoggedOnce) {
  using Clock = std::chrono::system_clock;
  TempDir state;
  const int port = StartServer(state.path());
  const std::string remote = "localhost/" + std::to_string(port) + ":" + FreshDatabase(dir_, "refusing.fdb");
  const std::string logFile = ApplicationLogger().FileName();
  ApplicationLogger().SetFileName(dir_ / "log/ext.log");
  WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=" + remote +
            "\r\nDataBasePassword=Wr0ngPassw0rd\r\n");
  const std::string refused =
      "Error<|>Database error: Cannot connect to database. The database server refused the program's login to "
      "refusing.fdb: the user name or password in the program's settings is wrong. Please tell the "
      "administrator. The program asks the database server again from ";
  std::string firstRetry;
  for (int login = 1; login <= 2; ++login) {
    SCOPED_TRACE("login " + std::to_string(login));
    const auto before = Clock::now();
    auto user = NewInitUser(false);
    Login(*user, "user=100||mode=-nw");
    TEntries reply = Event(*user, "OnClientInit_1");
    const auto after = Clock::now();
    const std::string box = ValueOf(reply, "Client._ShowMessage");
    ASSERT_EQ(box.substr(0, refused.size()), refused) << box;
    const std::string retry = box.substr(refused.size(), 8);
    EXPECT_EQ(box.substr(refused.size() + 8), " (the server's clock) on.<|>0<|>&OK<|>") << box;
    if (login == 1) {
      // The hold-off from the refusal, rounded up to the second.
      // Every whole second from the earliest to the latest it can be.
      bool within = false;
      const auto first = std::chrono::floor<std::chrono::seconds>(before + TLocalDataSet::kLoginRefusalHoldOff);
      const auto last = std::chrono::ceil<std::chrono::seconds>(after + TLocalDataSet::kLoginRefusalHoldOff);
      for (auto t = first; t <= last; t += std::chrono::seconds(1)) within = within || ClockTime(t) == retry;
      EXPECT_TRUE(within) << retry << " for a refusal between " << ClockTime(before) << " and " << ClockTime(after);
      firstRetry = retry;
    } else {
      EXPECT_EQ(retry, firstRetry);  // the refusal's hold-off is not drawn out
    }
    Event(*user, "Client.OnClientDone");
    application_->RemoveUser(*user);
    const std::string log = ReadFile(dir_ / "log/ext.log");
    size_t lines = 0;
    for (size_t at = log.find("refused the login of user"); at != std::string::npos;
         at = log.find("refused the login of user", at + 1))
      ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(login)) << log;
    EXPECT_EQ(log.find("Wr0ngPassw0rd"), std::string::npos);
  }
  ApplicationLogger().SetFileName(logFile);
  StopServer(state.path());
}

// A rule file of another version than the process's is refused with the
// box and no application row; one written with the process's version loads.
TEST_F(InitBegin, RuleFileOfAnotherVersionIsRefused) {
  auto writeRuleFile = [&] {
    To3Application model;
    TERTFactory factory(nullptr, &model);
    factory.SaveCompiledForm(dir_ / "config/kuvoport_en.bin");
  };
  writeRuleFile();  // the version of a process that read none: 0
  ASSERT_TRUE(InitRuleFileVersion(TRuleFileVersion::FromDouble(2.5)));
  const struct {
    const char* name;
    bool rewrite;  // written again with the process's version
    bool loads;
  } cases[] = {{"other version", false, false}, {"same version", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rewrite) writeRuleFile();
    const int rowsBefore = Count("PATAPPL");
    auto user = NewInitUser(false);
    Login(*user, "user=100||mode=-nw");
    TEntries reply = Event(*user, "OnClientInit_1");
    EXPECT_EQ(user->Application != nullptr, c.loads);
    EXPECT_EQ(CountOf(reply, "FormMain._ShowModal"), c.loads ? 1 : 0);
    EXPECT_EQ(ValueOf(reply, "Client._ShowMessage"),
              c.loads ? "<none>" : "Error<|>Application can not be opened.<|>0<|>&OK<|>");
    EXPECT_EQ(Count("PATAPPL"), rowsBefore + (c.loads ? 1 : 0));
    Event(*user, "Client.OnClientDone");
    application_->RemoveUser(*user);
  }
}

// A mode outside the table is no new form: without a form id nothing is
// created, and the session goes on and logs out.
TEST_F(InitBegin, UnknownModeCreatesNothingAndStaysUsable) {
  auto user = NewInitUser(false);
  Login(*user, "user=100||mode=-zz");
  EXPECT_FALSE(user->NewForm);
  Event(*user, "OnClientInit_1");
  EXPECT_EQ(user->init_count, 1);
  EXPECT_EQ(Count("PATAPPL"), 0);
  EXPECT_EQ(Poll(*user), kDone);
  Event(*user, "Client.OnClientDone");
  EXPECT_TRUE(user->LoggedOut());
  EXPECT_EQ(IsqlValues(path_, "SELECT JNTYPE FROM JOURNAL ORDER BY JNTYPE;"), (Strings{"0", "1"}));
}

}  // namespace
}  // namespace kuvo::test
