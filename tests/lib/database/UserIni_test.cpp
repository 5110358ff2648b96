// Per-user settings: uprofile entries written and read through query by
// example, and the user's INI file kept in one of them.
#include "DBUserIni.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <latch>
#include <thread>

#include "ApplicationLogger.h"
#include "DatabaseWatch.h"
#include "DbTestSupport.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "UserProfile.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

TEST(UserIniTextTest, ReadsSectionsAndValuesAsTheIniRulesSay) {
  TMemIniFile ini;
  ini.SetText("; comment\r\nignored=before any section\r\n[Common]\r\n  WorkDirImport = /data/in  \r\n"
              "ShowDeleteMessage=0\n\n[common]\nRememberLastUsed=1\nHex=$10\nbare line\n");
  EXPECT_EQ(ini.ReadString("COMMON", "workdirimport", "-"), "/data/in");
  EXPECT_FALSE(ini.ReadBool("Common", "ShowDeleteMessage", true));
  EXPECT_TRUE(ini.ReadBool("Common", "RememberLastUsed", false));
  EXPECT_TRUE(ini.ReadBool("Common", "Missing", true));
  EXPECT_EQ(ini.ReadInteger("Common", "Hex", 0), 16);
  ini.WriteBool("Other", "Flag", true);
  ini.WriteString("Common", "WorkDirImport", "/x");
  EXPECT_EQ(ini.Text(),
            "[Common]\r\nWorkDirImport=/x\r\nShowDeleteMessage=0\r\nRememberLastUsed=1\r\nHex=$10\r\nbare line\r\n"
            "\r\n[Other]\r\nFlag=1\r\n\r\n");
}

class UserIniTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    old_log_ = ApplicationLogger().FileName();
    ApplicationLogger().SetFileName(dir_ / "ext.log");
  }
  void TearDown() override { ApplicationLogger().SetFileName(old_log_); }
  // upid, uid, uptype, upname, upext of every entry, in key order.
  Strings Entries() { return IsqlValues(path_, "SELECT UPID, UID, UPTYPE, UPNAME, UPEXT FROM UPROFILE ORDER BY UPID;"); }
  std::string old_log_;
};

TEST_F(UserIniTest, SettingsRoundTripUpdatingTheSameRow) {
  {
    TDBUserIni ini(db_.get(), 100);
    EXPECT_EQ(ini.Text(), "");
    ini.WriteString("Common", "WorkDirImport", "/home/demo/in");
    ini.WriteBool("Common", "ShowDeleteMessage", false);
    ini.Flush();
    EXPECT_TRUE(ini.LastFlushSucceeded());
  }
  const Strings first = Entries();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(Strings(first.begin() + 1, first.end()), (Strings{"100", "102", "DBUser.ini", ".ini"}));

  TDBUserIni again(db_.get(), 100);
  EXPECT_EQ(again.ReadString("Common", "WorkDirImport", ""), "/home/demo/in");
  EXPECT_FALSE(again.ReadBool("Common", "ShowDeleteMessage", true));
  again.WriteBool("Common", "RememberLastUsed", true);
  again.Flush();
  EXPECT_EQ(Entries(), first);  // the same row, updated
  std::string stored;
  ASSERT_TRUE(ReadUserProfile(db_.get(), 100, &stored, "dbuser.INI", 102));  // any letter case
  EXPECT_EQ(stored, again.Text());
  EXPECT_FALSE(ReadUserProfile(db_.get(), 101, nullptr, "DBUser.ini", 102));
  EXPECT_FALSE(ReadUserProfile(db_.get(), 100, nullptr, "DBUser.ini", 103));
}

TEST_F(UserIniTest, WritingMatchesTheNameExactly) {
  ASSERT_TRUE(WriteUserProfile(db_.get(), 7, "one", "/some/folder/Layout.cfg", 5, false));
  ASSERT_TRUE(WriteUserProfile(db_.get(), 7, "two", "layout.CFG", 5, false));
  Strings e = Entries();
  ASSERT_EQ(e.size(), 10u);
  EXPECT_EQ(e[3], "Layout.cfg");
  EXPECT_EQ(e[4], ".cfg");
  EXPECT_EQ(e[8], "layout.CFG");
  std::string content;
  ASSERT_TRUE(ReadUserProfile(db_.get(), 7, &content, "LAYOUT.cfg", 5));
  EXPECT_TRUE(content == "one" || content == "two");
}

TEST_F(UserIniTest, AWriteInsideTheCallersEditLeavesItRunning) {
  db_->StartEdit();
  ASSERT_TRUE(WriteUserProfile(db_.get(), 9, "data", "a.ini", 102, false));
  EXPECT_TRUE(db_->InEdit());
  EXPECT_TRUE(Entries().empty());  // not committed: another client sees nothing
  db_->RollbackEdit();
  EXPECT_FALSE(ReadUserProfile(db_.get(), 9, nullptr, "a.ini", 102));

  // A private connection commits on its own, even while an edit runs here.
  db_->StartEdit();
  ASSERT_TRUE(WriteUserProfile(db_.get(), 9, "data", "a.ini", 102, true));
  db_->RollbackEdit();
  EXPECT_EQ(Entries().size(), 5u);
}

TEST_F(UserIniTest, AFailedFlushIsLoggedAndKeepsTheSettings) {
  auto closed = Open();  // never connected
  EXPECT_FALSE(WriteUserProfile(closed.get(), 1, "x", "DBUser.ini", 102, false));
  TDBUserIni ini(closed.get(), 1);
  ini.WriteString("Common", "WorkDirExport", "/out");
  ini.Flush();
  EXPECT_FALSE(ini.LastFlushSucceeded());
  EXPECT_EQ(ini.ReadString("Common", "WorkDirExport", ""), "/out");
  EXPECT_NE(ReadFile(dir_ / "ext.log").find("An error occured in TDBUserIni.UpdateFile"), std::string::npos);
  EXPECT_TRUE(Entries().empty());
}

// One row per entry (uid, uptype, upname), whoever writes it and when.
using UserProfileUniqueTest = UserIniTest;

TEST_F(UserProfileUniqueTest, TheSchemaRefusesASecondRowForOneEntry) {
  const std::string insert = "INSERT INTO UPROFILE (UPID, UID, UPTYPE, UPNAME) VALUES ";
  ASSERT_TRUE(db_->ExecSQL(insert + "(1, 7, 102, 'DBUser.ini')"));
  EXPECT_FALSE(db_->ExecSQL(insert + "(2, 7, 102, 'DBUser.ini')"));
  EXPECT_TRUE(db_->ExecSQL(insert + "(3, 7, 102, 'dbuser.ini')"));  // names compare exactly
  EXPECT_TRUE(db_->ExecSQL(insert + "(4, 8, 102, 'DBUser.ini')"));
  EXPECT_TRUE(db_->ExecSQL(insert + "(5, 7, 103, 'DBUser.ini')"));
}

TEST_F(UserProfileUniqueTest, AWriterWhoseSearchMissedARowStoredSinceUpdatesThatRow) {
  // This session searches for the entry and finds none...
  std::unique_ptr<TFullQuery> q = NewUserProfileQuery(db_.get());
  ASSERT_NE(q, nullptr);
  db_->StartEdit();
  q->BeginSearch(true);
  q->FieldByName("uid").SetAsInteger(7);
  q->FieldByName("uptype").SetAsInteger(102);
  q->FieldByName("upname").SetAsString("DBUser.ini");
  q->ApplySearch();
  ASSERT_TRUE(q->IsEmpty());
  // ...another session stores it meanwhile...
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  ASSERT_TRUE(WriteUserProfile(other.get(), 7, "theirs", "DBUser.ini", 102, false));
  // ...and this session's new row becomes a write of that entry.
  q->Insert();
  q->FieldByName("upid").SetAsInteger(db_->NextId("uprofile", "upid"));
  q->FieldByName("uid").SetAsInteger(7);
  q->FieldByName("uptype").SetAsInteger(102);
  q->FieldByName("upname").SetAsString("DBUser.ini");
  q->FieldByName("updata").SetAsString("mine");
  q->Post();
  db_->CommitEdit();
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"1"});
  std::string content;
  ASSERT_TRUE(ReadUserProfile(db_.get(), 7, &content, "DBUser.ini", 102));
  EXPECT_EQ(content, "mine");
}

TEST_F(UserProfileUniqueTest, EightWritersOfOneEntryAtOnceLeaveOneRow) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<TLocalDataSet>> dbs;
  for (int i = 0; i < kWriters; ++i) {
    dbs.push_back(Open());
    ASSERT_TRUE(dbs.back()->Connect());
  }
  std::latch start(kWriters);
  std::vector<int> ok(kWriters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ok[i] = WriteUserProfile(dbs[i].get(), 7, "writer " + std::to_string(i), "DBUser.ini", 102,
                               false) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  // A writer that meets another's uncommitted row fails (logged); none adds
  // a row.
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"1"});
  ASSERT_GE(std::count(ok.begin(), ok.end(), 1), 1);
  std::string content;
  ASSERT_TRUE(ReadUserProfile(db_.get(), 7, &content, "DBUser.ini", 102));
  ASSERT_EQ(content.rfind("writer ", 0), 0u);
  EXPECT_EQ(ok.at(static_cast<size_t>(std::stoi(content.substr(7)))), 1) << content;
}

// Logouts of one user write the user's settings at once: a writer that
// meets another's uncommitted row waits a random pause and tries again, a
// few times; only when the last try fails too is the failure logged.
using LogoutSettingsRetry = UserIniTest;

TEST_F(LogoutSettingsRetry, AWriteMeetingAnUncommittedOneIsTriedAgain) {
  struct Case {
    const char* name;
    int commitAtRetry;  // the other writer commits before this retry; 0: never
    bool written;
    int retries;
    int logLines;
  } cases[] = {{"other commits at once", 1, true, 1, 0},
               {"other commits late", 5, true, 5, 0},
               {"other still running", 0, false, 7, 1}};
  int user = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++user;
    auto other = Open();
    ASSERT_TRUE(other->Connect());
    ASSERT_TRUE(WriteUserProfile(db_.get(), user, "old", "DBUser.ini", 102, false));
    other->StartEdit();
    ASSERT_TRUE(WriteUserProfile(other.get(), user, "theirs", "DBUser.ini", 102, false));
    int retries = 0;
    SetUserProfileRetryHookForTesting([&] {
      if (++retries == c.commitAtRetry) other->CommitEdit();
    });
    const std::string before = ReadFile(dir_ / "ext.log");
    EXPECT_EQ(WriteUserProfile(db_.get(), user, "mine", "DBUser.ini", 102, false), c.written);
    SetUserProfileRetryHookForTesting({});
    EXPECT_EQ(retries, c.retries);
    const std::string log = ReadFile(dir_ / "ext.log").substr(before.size());
    int lines = 0;
    for (size_t pos = log.find("WriteUserProfile"); pos != std::string::npos; pos = log.find("WriteUserProfile", pos + 1))
      ++lines;
    EXPECT_EQ(lines, c.logLines) << log;
    if (other->InEdit()) other->CommitEdit();
    std::string content;
    ASSERT_TRUE(ReadUserProfile(db_.get(), user, &content, "DBUser.ini", 102));
    EXPECT_EQ(content, c.written ? "mine" : "theirs");
  }
}

// Eight logouts of one user at the same moment, a few times over: every
// write is stored.
TEST_F(LogoutSettingsRetry, EightWritersAtOnceAllWrite) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 4;
  std::vector<std::unique_ptr<TLocalDataSet>> dbs;
  for (int i = 0; i < kWriters; ++i) {
    dbs.push_back(Open());
    ASSERT_TRUE(dbs.back()->Connect());
  }
  std::barrier start(kWriters);
  std::vector<int> ok(kWriters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        ok[i] += WriteUserProfile(dbs[i].get(), 7, "writer " + std::to_string(i), "DBUser.ini", 102, false) ? 1 : 0;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(kWriters, kRounds)) << ReadFile(dir_ / "ext.log");
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"1"});
}

// Logouts of one user at once through a Firebird server, each from a
// connection of its own (as sessions of two programs on one server): each
// store changes the user's ini as a logout does, a key every session
// writes and a key of its own. Every store is written, and every session's
// own key is kept by the stores of the others.
using ConcurrentLogoutsKeepTheirSettings = UserIniTest;

TEST_F(ConcurrentLogoutsKeepTheirSettings, EverySessionsKeysThroughTheServer) {
  constexpr int kSessions = 16;
  constexpr int kRounds = 25;
  db_.reset();  // the server holds the file for itself
  const std::string remote = "localhost/" + std::to_string(ServerPort()) + ":" + path_;
  std::vector<std::unique_ptr<TLocalDataSet>> dbs;
  for (int i = 0; i < kSessions; ++i) {
    dbs.push_back(Open(remote));
    ASSERT_TRUE(dbs.back()->Connect());
  }
  std::latch start(kSessions);
  std::vector<int> stored(kSessions, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        TDBUserIni ini(dbs[i].get(), 7, false);
        stored[i] += ini.Update([&](TMemIniFile& s) {
          s.WriteBool("Common", "ShowDeleteMessage", round % 2 == 0);
          s.WriteInteger("Common", "Session" + std::to_string(i), round);
        }) ? 1 : 0;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, std::vector<int>(kSessions, kRounds)) << ReadFile(dir_ / "ext.log");
  TDBUserIni after(dbs[0].get(), 7);
  ASSERT_TRUE(after.Loaded());
  for (int i = 0; i < kSessions; ++i)
    EXPECT_EQ(after.ReadInteger("Common", "Session" + std::to_string(i), -1), kRounds - 1) << "session " << i;
  EXPECT_EQ(IsqlValues(remote, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"1"});
}

// A store meets another transaction that holds the user's entry: one that
// stores the entry and ends (the ordinary case: another logout), one that
// makes the entry meanwhile, and one that never ends. The store never waits
// for the holder inside the database (a worker waiting there keeps a place
// that the holder may need): it pauses outside and tries again, so the
// holder here ends at the store's first retry, and the store keeps its
// keys; it gives up on the last before the request time-out, so the
// watchdog never ends its connection.
TEST_F(UserIniTest, AStoreMeetingAnotherHolderTriesAgainAndGivesUpBeforeTheTimeOut) {
  enum class Holder { Stores, MakesTheEntry, NeverEnds };
  struct Case {
    const char* name;
    Holder holder;
    int timeoutSeconds;
    bool stored;
  } cases[] = {{"another store of the entry ends", Holder::Stores, 20, true},
               {"another session makes the entry", Holder::MakesTheEntry, 20, true},
               {"another transaction never ends", Holder::NeverEnds, 3, false},
               {"a time-out of a second", Holder::Stores, 1, true}};
  const auto oldTimeout = DatabaseRequestTimeout();
  int user = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++user;
    SetDatabaseRequestTimeout(std::chrono::seconds(c.timeoutSeconds));
    if (c.holder != Holder::MakesTheEntry) {
      ASSERT_TRUE(WriteUserProfile(db_.get(), user, "[Common]\r\nOld=1\r\n", "DBUser.ini", 102, false));
    }
    auto other = Open();
    ASSERT_TRUE(other->Connect());
    other->StartEdit();
    {
      TDBUserIni theirs(other.get(), user, false);
      ASSERT_TRUE(theirs.Update([](TMemIniFile& s) { s.WriteString("Common", "Theirs", "1"); }));
    }
    int retries = 0;
    SetUserProfileRetryHookForTesting([&] {
      if (++retries == 1 && c.holder != Holder::NeverEnds) other->CommitEdit();
    });
    const uint64_t timeOuts = db_->TimeOuts();
    TDBUserIni mine(db_.get(), user, false);
    const bool stored = mine.Update([](TMemIniFile& s) { s.WriteString("Common", "Mine", "1"); });
    SetUserProfileRetryHookForTesting({});
    if (other->InEdit()) other->CommitEdit();
    EXPECT_EQ(stored, c.stored);
    EXPECT_GE(retries, 1);
    EXPECT_EQ(db_->TimeOuts(), timeOuts);  // no call outlived the request time-out
    EXPECT_FALSE(db_->Lost());
    TDBUserIni after(db_.get(), user);
    EXPECT_EQ(after.ReadString("Common", "Theirs", ""), "1");
    EXPECT_EQ(after.ReadString("Common", "Mine", ""), c.stored ? "1" : "");
    EXPECT_EQ(after.ReadString("Common", "Old", ""), c.holder == Holder::MakesTheEntry ? "" : "1");
  }
  SetDatabaseRequestTimeout(oldTimeout);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"4"});
}

}  // namespace
}  // namespace kuvo::test
