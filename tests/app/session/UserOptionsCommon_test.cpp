// The per-user settings of section Common, kept in the database (uprofile).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AppTestSupport.h"
#include "DBUserIni.h"
#include "DatabaseError.h"
#include "DbTestSupport.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

class UserOptionsCommon : public AppDbTest {};

TEST_F(UserOptionsCommon, DefaultsWithoutStoredSettings) {
  auto user = NewSession(100);
  TUserOptions& o = user->Options();
  o.ReadInitParams(TStringList());
  o.ReadSettings();
  o.ShowDeleteMessage = false;  // the current value is the default
  o.LoadCommon(*user);
  EXPECT_FALSE(o.ShowDeleteMessage);
  EXPECT_TRUE(o.ShowRenameMessage);
  EXPECT_EQ(o.WorkDirImport, o.ApplHome);
  EXPECT_EQ(o.WorkDirExport, o.ApplHome);
  EXPECT_EQ(o.WorkDirAttach, o.ApplHome);
  EXPECT_TRUE(o.RememberLastUsed);
  EXPECT_TRUE(o.ValidationPaneDocked);
}

TEST_F(UserOptionsCommon, RoundTripUpdatesOneRow) {
  auto first = NewSession(100);
  TUserOptions& o = first->Options();
  o.ShowDeleteMessage = false;
  o.ShowRenameMessage = false;
  o.WorkDirImport = "C:\\import";
  o.WorkDirExport = "/home/u/export";
  o.WorkDirAttach = "attach dir";
  o.RememberLastUsed = false;  // never written
  o.SaveCommon(*first, true);
  o.WorkDirImport = "D:\\import2";
  o.SaveCommon(*first, true);
  o.WorkDirExport = "not written";
  o.SaveCommon(*first, false);

  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE WHERE UID = 100 AND UPTYPE = 102;"), Strings{"1"});
  EXPECT_EQ(IsqlValues(path_, "SELECT UPNAME FROM UPROFILE WHERE UID = 100;"), Strings{"DBUser.ini"});

  auto second = NewSession(100);
  TUserOptions& p = second->Options();
  p.ApplHome = "/home";
  p.LoadCommon(*second);
  EXPECT_FALSE(p.ShowDeleteMessage);
  EXPECT_FALSE(p.ShowRenameMessage);
  EXPECT_EQ(p.WorkDirImport, "D:\\import2");
  EXPECT_EQ(p.WorkDirExport, "/home/u/export");
  EXPECT_EQ(p.WorkDirAttach, "attach dir");
  EXPECT_TRUE(p.RememberLastUsed);

  // Another user's settings are another row.
  auto other = NewSession(1);
  other->Options().SaveCommon(*other, true);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"2"});
}

TEST_F(UserOptionsCommon, StoreFailureReachesTheCaller) {
  auto user = NewSession(100, MissingDatabase());
  user->Options().LoadCommon(*user);  // defaults
  EXPECT_TRUE(user->Options().ValidationPaneDocked);
  EXPECT_THROW(user->Options().SaveCommon(*user, true), EDatabaseError);
  // Without a connection there is nothing to store.
  user->FreeConnection();
  EXPECT_NO_THROW(user->Options().SaveCommon(*user, true));
}

// Sessions of one user logging in (reading section Common) and out (storing
// it) again and again at once, through a Firebird server: a read that
// another session's store overtakes must not give the defaults, and a store
// must neither fail nor drop the keys it does not write itself (RememberLastUsed
// is never written by a session) because a blob it read was replaced
// meanwhile ("BLOB not found"). The stored non-default values survive. The
// race shows only now and then: several threads and some hundred rounds.
using UserSettingsUnderConcurrentLogins = AppDbTest;

TEST_F(UserSettingsUnderConcurrentLogins, NonDefaultValuesSurviveThroughTheServer) {
  // The server holds the file for itself: the test's own connection lets
  // it go first.
  db_.reset();
  const std::string state = dir_ / "server";
  const std::string remote = "localhost/" + std::to_string(StartServer(state)) + ":" + path_;
  struct StopAtEnd {
    std::string state;
    ~StopAtEnd() { StopServer(state); }
  } stop{state};
  LogCapture log(dir_);
  auto seed = NewSession(100, remote);
  {
    TDBUserIni ini(seed->Connection(), 100);
    ini.WriteBool("Common", "ShowDeleteMessage", false);
    ini.WriteBool("Common", "RememberLastUsed", false);
    ini.Flush();
    ASSERT_TRUE(ini.LastFlushSucceeded());
  }
  auto session = [&] {
    auto user = NewSession(100, remote);
    user->Options().ReadInitParams(TStringList());
    user->Options().ReadSettings();
    user->Options().ShowDeleteMessage = false;
    return user;
  };
  // Three sessions that read, three that store.
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::vector<std::unique_ptr<TTestUser>> sessions;
  for (int i = 0; i < kThreads; ++i) sessions.push_back(session());
  std::atomic<int> defaultsRead{0}, stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      TTestUser& user = *sessions[i];
      TUserOptions& o = user.Options();
      for (int round = 0; round < kRounds; ++round) {
        if (i % 2 == 0) {
          o.ShowDeleteMessage = true;  // the defaults
          o.RememberLastUsed = true;
          o.LoadCommon(user);
          if (o.ShowDeleteMessage || o.RememberLastUsed) ++defaultsRead;
          continue;
        }
        o.WorkDirImport = "thread " + std::to_string(i) + " round " + std::to_string(round);
        try {
          o.SaveCommon(user, true);
          ++stored;
        } catch (const EDatabaseError&) {
          // Not stored (logged): counted below.
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(defaultsRead.load(), 0) << log.Text();
  EXPECT_EQ(log.Count("BLOB not found"), 0) << log.Text();
  // A store waits for the others' stores of the entry: none is lost.
  EXPECT_EQ(stored.load(), kThreads / 2 * kRounds) << log.Text();
  auto reader = session();
  reader->Options().ShowDeleteMessage = true;
  reader->Options().RememberLastUsed = true;
  reader->Options().LoadCommon(*reader);
  EXPECT_FALSE(reader->Options().ShowDeleteMessage);
  EXPECT_FALSE(reader->Options().RememberLastUsed);
  EXPECT_EQ(reader->Options().WorkDirImport.rfind("thread ", 0), 0u) << reader->Options().WorkDirImport;
  sessions.clear();
}

}  // namespace
}  // namespace kuvo::test
