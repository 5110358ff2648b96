// The stop's batch of the logouts' rows: every row handed over is written
// or reported lost once, on lent connections or new ones.
#include "StopWrites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "DBUserIni.h"
#include "DatabaseWatch.h"
#include "DbTestSupport.h"
#include "LocalQuery.h"
#include "TcpRelay.h"
#include "UserProfile.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

// One row: a journal row of uid `value` (or, with `update`, the journal rows
// of the key's uid get ID_LOCALIZE `value`), or a write that fails.
struct TRow {
  std::string key;
  int value = 0;
  bool update = false;
  bool fails = false;
};

// A session's connection lent to the batch; `gone`: the session no longer
// has it when the batch comes; `shut`: its attachment was ended before the
// batch (as an administrator deleting it from MON$ATTACHMENTS, or a server
// restart, would), and the session's connection does not know yet.
struct TLender {
  bool gone = false;
  bool shut = false;
};

struct TCase {
  std::string name;
  std::vector<TRow> rows;
  std::vector<TLender> lenders;
  bool reachable = true;
  Strings stored;  // UID, ID_LOCALIZE of the journal afterwards
  int lost = 0;
};

class StopWritesTest : public DbTest {
 protected:
  Strings Journal() {
    return IsqlValues(path_, "SELECT UID, ID_LOCALIZE FROM JOURNAL WHERE UID >= 9000 ORDER BY UID, ID_LOCALIZE;");
  }
};

TEST_F(StopWritesTest, EveryRowIsWrittenOrReportedLostOnce) {
  const std::vector<TCase> cases = {
      {"rows on new connections", {{"", 9001}, {"", 9002}, {"", 9003}}, {}, true,
       {"9001", "0", "9002", "0", "9003", "0"}, 0},
      {"a row that fails is lost alone", {{"", 9011}, {"", 0, false, true}, {"", 9012}}, {{}, {}}, true,
       {"9011", "0", "9012", "0"}, 1},
      {"rows of one key in their order", {{"u9021", 9021}, {"", 9022}, {"u9021", 5, true}, {"u9021", 7, true}},
       {{}, {}, {}}, true, {"9021", "7", "9022", "0"}, 0},
      {"a connection its session no longer has", {{"", 9031}, {"", 9032}}, {{true}}, true,
       {"9031", "0", "9032", "0"}, 0},
      {"a lent connection whose attachment is gone", {{"", 9051}, {"u9053", 9053}, {"", 9052}},
       {{false, true}}, true, {"9051", "0", "9052", "0", "9053", "0"}, 0},
      {"a database that cannot be reached", {{"", 9041}, {"", 9042}}, {}, false, {}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    IsqlValues(path_, "DELETE FROM JOURNAL WHERE UID >= 9000;");
    const std::string database = c.reachable ? path_ : (dir_ / "missing.fdb");
    std::mutex lock;
    std::map<int, int> lost;  // row -> reports
    int unknown = 0;
    EXPECT_FALSE(AddStopWrite({database, {}, "", [](TTransaction&) {}, {}})) << "not open before the stop";
    OpenStopWrites();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const TRow row = c.rows[i];
      auto write = [row](TTransaction& t) {
        if (row.fails) throw EDatabaseError("this row fails");
        std::unique_ptr<TLocalQuery> q = t.Database()->NewLocalQuery();
        q->SetTransaction(&t);
        q->SetSQLText(row.update ? "UPDATE JOURNAL SET ID_LOCALIZE = :V WHERE UID = :U"
                                 : "INSERT INTO JOURNAL (UID, ID_LOCALIZE) VALUES (:U, 0)");
        q->ParamByName("U").SetAsInteger(row.update ? std::stoi(row.key.substr(1)) : row.value);
        if (row.update) q->ParamByName("V").SetAsInteger(row.value);
        q->ExecSQL();
      };
      TStopWrite stop{database, {}, row.key, write, [&, i](const std::string& why) {
                        std::scoped_lock guard(lock);
                        EXPECT_FALSE(why.empty());
                        ++lost[static_cast<int>(i)];
                      }};
      stop.unknown = [&](const std::string&) {
        std::scoped_lock guard(lock);
        ++unknown;
      };
      ASSERT_TRUE(AddStopWrite(std::move(stop)));
    }
    std::vector<std::unique_ptr<TLocalDataSet>> lent;
    for (const TLender& l : c.lenders) {
      lent.push_back(Open());
      if (l.shut) {
        ASSERT_TRUE(lent.back()->Connect());
        ShutDownAttachment(*lent.back());
      }
      TLocalDataSet* connection = l.gone ? nullptr : lent.back().get();
      ASSERT_TRUE(LendStopConnection({database, {}, [connection](const std::function<void(TLocalDataSet&)>& body) {
                                        if (!connection) return false;
                                        body(*connection);
                                        return true;
                                      }}));
    }
    const TStopWritesResult result = WriteStopWrites();
    EXPECT_EQ(result.lost, c.lost);
    EXPECT_EQ(result.written, static_cast<int>(c.rows.size()) - c.lost);
    EXPECT_EQ(result.unknown, 0);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(static_cast<int>(lost.size()), c.lost);
    for (const auto& [row, reports] : lost) EXPECT_EQ(reports, 1) << "row " << row;
    EXPECT_EQ(Journal(), c.stored);
    EXPECT_FALSE(AddStopWrite({database, {}, "", [](TTransaction&) {}, {}})) << "closed once written";
  }
}

// Many sessions of one user hand over their changes of its settings entry
// (and their journal rows): the batch stores the entry once, each change
// applied in the order the rows came to the content as stored (the keys no
// session writes stay), and writes every row, also where its one
// connection commits them in several parts.
TEST_F(StopWritesTest, TheChangesOfOneEntryAreOneStore) {
  constexpr int kSessions = 40;
  ASSERT_TRUE(WriteUserProfile(db_.get(), 9100, "[Common]\r\nKept=1\r\n", "DBUser.ini", 102, false));
  IsqlValues(path_, "DELETE FROM JOURNAL WHERE UID >= 9000;");
  std::vector<int> calls(kSessions, 0);
  int lost = 0;
  OpenStopWrites();
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(AddStopWrite({path_, {}, "", [i](TTransaction& t) {
                                std::unique_ptr<TLocalQuery> q = t.Database()->NewLocalQuery();
                                q->SetTransaction(&t);
                                q->SetSQLText("INSERT INTO JOURNAL (UID, ID_LOCALIZE) VALUES (9100, :V)");
                                q->ParamByName("V").SetAsInteger(i);
                                q->ExecSQL();
                              },
                              [&](const std::string&) { ++lost; }}));
    ASSERT_TRUE(AddStopWrite({path_, {}, StopWriteKeyOfUser(9100), {}, [&](const std::string&) { ++lost; },
                              {9100, "DBUser.ini", 102},
                              [&calls, i](std::string& content) {
                                ++calls[i];
                                TDBUserIni::ChangeText(content, [i](TMemIniFile& ini) {
                                  ini.WriteInteger("Common", "Session" + std::to_string(i), i);
                                  ini.WriteInteger("Common", "Last", i);
                                });
                              }}));
  }
  auto lender = Open();
  ASSERT_TRUE(LendStopConnection({path_, {}, [&lender](const std::function<void(TLocalDataSet&)>& body) {
                                    body(*lender);
                                    return true;
                                  }}));
  const TStopWritesResult result = WriteStopWrites();
  EXPECT_EQ(result.written, 2 * kSessions);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(calls, std::vector<int>(kSessions, 1)) << "one store of the entry";
  TDBUserIni after(db_.get(), 9100);
  ASSERT_TRUE(after.Loaded());
  EXPECT_EQ(after.ReadString("Common", "Kept", ""), "1");
  EXPECT_EQ(after.ReadInteger("Common", "Last", -1), kSessions - 1);
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(after.ReadInteger("Common", "Session" + std::to_string(i), -1), i);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL WHERE UID = 9100;"), Strings{"40"});
}

// What the batch says of each row, and what the database holds: a user's
// logout (its journal row and its settings store, under its key) through a
// relay to the private server, on one lent connection that commits in parts
// of 16 writes (8 logouts, the last without settings). The answer to the
// first part's commit is kept back until the watchdog ends the call: the
// server committed that part, and the batch must not call its rows lost.
// One logout's journal row fails: its settings go with it. The rest is
// written on a new attachment.
// Each row's report is compared with the database: a row counted written
// is there, a row reported lost is not, a row reported unknown is
// either; each row is reported once, and a user's two rows go together.
TEST(StopReportsWhatTheDatabaseHolds, ACommitWithoutAnAnswerIsUnknownAndACutLosesWholeLogouts) {
  constexpr int kFirst = 9201;
  constexpr int kUsers = 24;
  constexpr int kHoldAfter = kFirst + 7;  // the last logout of the first part, without settings
  constexpr int kFails = kFirst + 12;     // its journal row fails
  TempDir dir;
  const std::string path = FreshDatabase(dir);
  const int server = ServerPort();
  ASSERT_GT(server, 0);
  TTcpRelay relay(server);
  ASSERT_GT(relay.Port(), 0);
  const std::string database = "localhost/" + std::to_string(relay.Port()) + ":" + path;
  const std::string direct = "localhost/" + std::to_string(server) + ":" + path;
  const auto timeout = DatabaseRequestTimeout();
  SetDatabaseRequestTimeout(std::chrono::seconds(2));
  LogCapture log(dir);

  enum class TSaid { kNothing, kLost, kUnknown };
  std::mutex lock;
  std::map<std::pair<int, char>, std::vector<TSaid>> said;  // (uid, 'j'ournal or 's'ettings) -> reports
  auto report = [&](int uid, char row, TSaid what) {
    return [&, uid, row, what](const std::string& why) {
      std::scoped_lock guard(lock);
      EXPECT_FALSE(why.empty());
      said[{uid, row}].push_back(what);
    };
  };
  OpenStopWrites();
  for (int uid = kFirst; uid < kFirst + kUsers; ++uid) {
    const uint64_t logout = NewStopLogout();
    if (uid != kHoldAfter) {
      TStopWrite settings{database, {}, StopWriteKeyOfUser(uid), {}, report(uid, 's', TSaid::kLost),
                          {uid, "DBUser.ini", 102}, [uid](std::string& content) {
                            TDBUserIni::ChangeText(content, [uid](TMemIniFile& ini) {
                              ini.WriteInteger("Common", "User", uid);
                            });
                          }};
      settings.unknown = report(uid, 's', TSaid::kUnknown);
      settings.logout = logout;
      ASSERT_TRUE(AddStopWrite(std::move(settings)));
    }
    TStopWrite journal{database, {}, StopWriteKeyOfUser(uid),
                       [&relay, uid](TTransaction& t) {
                         if (uid == kFails) throw EDatabaseError("this row fails");
                         std::unique_ptr<TLocalQuery> q = t.Database()->NewLocalQuery();
                         q->SetTransaction(&t);
                         q->SetSQLText("INSERT INTO JOURNAL (UID, ID_LOCALIZE, JNTYPE) VALUES (:U, 0, 1)");
                         q->ParamByName("U").SetAsInteger(uid);
                         q->ExecSQL();
                         // The part's commit comes next: its answer stays in the relay.
                         if (uid == kHoldAfter) relay.HoldFromServer(true);
                       },
                       report(uid, 'j', TSaid::kLost)};
    journal.unknown = report(uid, 'j', TSaid::kUnknown);
    journal.logout = logout;
    ASSERT_TRUE(AddStopWrite(std::move(journal)));
  }
  TLocalDataSet lender;
  lender.SetDatabasePath(database);
  ASSERT_TRUE(lender.Connect());
  ASSERT_TRUE(LendStopConnection({database, {}, [&lender](const std::function<void(TLocalDataSet&)>& body) {
                                    body(lender);
                                    return true;
                                  }}));
  // The answers flow again once the watchdog has ended the commit (and
  // with it the relay's pair of that attachment).
  std::atomic<bool> done{false};
  std::thread release([&] {
    while (!done && log.Count("A database call was ended") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    relay.HoldFromServer(false);
  });
  const TStopWritesResult result = WriteStopWrites();
  done = true;
  release.join();
  SetDatabaseRequestTimeout(timeout);

  const std::vector<std::string> journal =
      IsqlValues(direct, "SELECT UID FROM JOURNAL WHERE UID >= 9200 AND UID < 9300 ORDER BY UID;");
  const std::vector<std::string> settings =
      IsqlValues(direct, "SELECT UID FROM UPROFILE WHERE UPTYPE = 102 AND UID >= 9200 AND UID < 9300 ORDER BY UID;");
  const std::set<std::string> in_journal(journal.begin(), journal.end());
  const std::set<std::string> in_settings(settings.begin(), settings.end());
  EXPECT_EQ(journal.size(), in_journal.size()) << "one journal row per logout";
  int written = 0, lost = 0, unknown = 0;
  for (int uid = kFirst; uid < kFirst + kUsers; ++uid) {
    SCOPED_TRACE(uid);
    for (const char row : {'j', 's'}) {
      if (row == 's' && uid == kHoldAfter) continue;
      const std::vector<TSaid>& reports = said[{uid, row}];
      ASSERT_LE(reports.size(), 1u) << row << ": reported once";
      const TSaid what = reports.empty() ? TSaid::kNothing : reports.front();
      const bool stored = (row == 'j' ? in_journal : in_settings).count(std::to_string(uid)) != 0;
      if (what == TSaid::kNothing) {
        ++written;
        EXPECT_TRUE(stored) << row << ": counted written, so in the database";
      } else if (what == TSaid::kLost) {
        ++lost;
        EXPECT_FALSE(stored) << row << ": reported lost, so not in the database";
      } else {
        ++unknown;
      }
      // What this test knows of each logout.
      const TSaid expected = uid == kFails ? TSaid::kLost : uid <= kHoldAfter ? TSaid::kUnknown : TSaid::kNothing;
      EXPECT_EQ(what, expected) << row;
    }
    if (uid != kHoldAfter)
      EXPECT_EQ(in_journal.count(std::to_string(uid)), in_settings.count(std::to_string(uid)))
          << "a logout is written whole or not at all";
  }
  EXPECT_EQ(result.written, written);
  EXPECT_EQ(result.lost, lost);
  EXPECT_EQ(result.unknown, unknown);
  EXPECT_EQ(result.written + result.lost + result.unknown, 2 * kUsers - 1);
  // The first part is in the database: the server committed it.
  for (int uid = kFirst; uid <= kHoldAfter; ++uid) EXPECT_EQ(in_journal.count(std::to_string(uid)), 1u) << uid;
  EXPECT_EQ(log.Count("not known (their commit got no answer)"), 1) << log.Text();
}

// A part's commit that the client could not send (the link was reset after
// the part's last write: "Error writing data to the connection") never
// reached the server, which rolled the part back with the attachment: the
// batch writes the part again on a new attachment, and counts its rows
// written, not unknown.
TEST(StopReportsWhatTheDatabaseHolds, ACommitTheClientCouldNotSendIsWrittenAgain) {
  constexpr int kFirst = 9401;
  constexpr int kUsers = 4;
  TempDir dir;
  const std::string path = FreshDatabase(dir);
  const int server = ServerPort();
  ASSERT_GT(server, 0);
  TTcpRelay relay(server);
  ASSERT_GT(relay.Port(), 0);
  const std::string database = "localhost/" + std::to_string(relay.Port()) + ":" + path;
  const std::string direct = "localhost/" + std::to_string(server) + ":" + path;
  LogCapture log(dir);
  std::atomic<int> lost{0}, unknown{0}, resets{0};
  OpenStopWrites();
  for (int uid = kFirst; uid < kFirst + kUsers; ++uid) {
    TStopWrite journal{database, {}, StopWriteKeyOfUser(uid),
                       [&relay, &resets, uid](TTransaction& t) {
                         std::unique_ptr<TLocalQuery> q = t.Database()->NewLocalQuery();
                         q->SetTransaction(&t);
                         q->SetSQLText("INSERT INTO JOURNAL (UID, ID_LOCALIZE, JNTYPE) VALUES (:U, 0, 1)");
                         q->ParamByName("U").SetAsInteger(uid);
                         q->ExecSQL();
                         // The part's commit comes next, on a link that was reset.
                         if (uid == kFirst + kUsers - 1 && resets++ == 0) relay.ResetAll();
                       },
                       [&lost](const std::string&) { ++lost; }};
    journal.unknown = [&unknown](const std::string&) { ++unknown; };
    journal.logout = NewStopLogout();
    ASSERT_TRUE(AddStopWrite(std::move(journal)));
  }
  TLocalDataSet lender;
  lender.SetDatabasePath(database);
  ASSERT_TRUE(lender.Connect());
  ASSERT_TRUE(LendStopConnection({database, {}, [&lender](const std::function<void(TLocalDataSet&)>& body) {
                                    body(lender);
                                    return true;
                                  }}));
  const TStopWritesResult result = WriteStopWrites();
  EXPECT_EQ(resets.load(), 2) << "the part was written twice";
  EXPECT_EQ(result.written, kUsers) << log.Text();
  EXPECT_EQ(result.lost + result.unknown, 0) << log.Text();
  EXPECT_EQ(lost.load() + unknown.load(), 0);
  EXPECT_EQ(IsqlValues(direct, "SELECT COUNT(*) FROM JOURNAL WHERE UID >= 9400 AND UID < 9500;"), Strings{"4"});
  EXPECT_EQ(log.Count("a new connection is open"), 1) << log.Text();
}

// Whether the stop reached a session's database: the session names it as
// its settings do, the stop as the list of configured databases does; the
// same local file may stand under another name.
TEST(DatabaseAmong, KnowsALocalFileUnderAnotherName) {
  TempDir dir;
  const std::string file = dir / "kuvo.fdb";
  std::ofstream(file) << "x";
  std::ofstream(dir / "other.fdb") << "x";
  std::filesystem::create_symlink(file, dir / "link.fdb");
  const struct {
    std::string database;
    std::vector<std::string> paths;
    bool among;
  } rows[] = {
      {file, {file}, true},
      {dir / "link.fdb", {file}, true},
      {dir.path() + "/./kuvo.fdb", {dir / "other.fdb", file}, true},
      {dir / "other.fdb", {file}, false},
      {"localhost/3050:/srv/kuvo.fdb", {"localhost/3050:/srv/kuvo.fdb"}, true},
      {"localhost/3050:" + file, {file}, false},
      {dir / "missing.fdb", {dir / "missing.fdb"}, true},
      {file, {}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(DatabaseAmong(row.database, row.paths), row.among) << row.database;
}

// The batch locks users' settings entries in the order of their keys, which
// must be that of the uids (the order every store of several entries takes).
TEST(StopWriteKeyOfUser, FollowsTheOrderOfUids) {
  const std::vector<int32_t> uids = {INT32_MIN, -1, 0, 9, 10, 100, 2000, INT32_MAX};
  for (size_t i = 1; i < uids.size(); ++i)
    EXPECT_LT(StopWriteKeyOfUser(uids[i - 1]), StopWriteKeyOfUser(uids[i])) << uids[i - 1] << " " << uids[i];
}

}  // namespace
}  // namespace kuvo::test
