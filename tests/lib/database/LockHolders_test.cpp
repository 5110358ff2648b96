// Form locks held by other programs: a second program (lock_client) on the
// same database, through the private server (one program at a time opens a
// file embedded), that takes locks, races for them, is killed, or starts
// again on the same home; and the rule that keeps one lock manager per
// database file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "DbFiles.h"
#include "DbTestSupport.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "LockClientProcess.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;

// The test's connection and every program reach the database through the
// private server: the engine in Super mode holds a file for one process.
class LockHolders : public DbTest {
 protected:
  void SetUp() override {
    path_ = FreshDatabase(dir_);
    served_ = "localhost/" + std::to_string(ServerPort()) + ":" + path_;
    db_ = Open(served_);
    ASSERT_TRUE(db_->Connect());
  }
  std::vector<std::string> Owners() {
    return IsqlValues(served_, "SELECT LI_OWNER FROM LOCKINFO ORDER BY ID_LOCKINFO;");
  }
  std::string OwnerOf(int id) {
    auto v = IsqlValues(served_, "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO = " + std::to_string(id) + ";");
    return v.empty() ? "" : v[0];
  }
  std::string served_;
};

using DeadHolderLock = LockHolders;

// A killed program's lock goes to the next program that asks; a live
// holder in another program keeps its lock.
TEST_F(DeadHolderLock, AKilledHoldersLockIsTakenALiveOneIsKept) {
  {
    const std::string db = served_;
    const int form = 71;
    LockClient holder({db}), live({db}), other({db});
    ASSERT_EQ(holder.Read(), "ready");
    ASSERT_EQ(live.Read(), "ready");
    ASSERT_EQ(other.Read(), "ready");
    ASSERT_EQ(holder.Ask("lock " + std::to_string(form)), "1");
    ASSERT_EQ(live.Ask("lock " + std::to_string(form + 10)), "1");
    const std::string holderOwner = holder.Ask("owner");
    EXPECT_EQ(other.Ask("lock " + std::to_string(form)), "0");
    EXPECT_FALSE(db_->LockForms(form, 1, "", "R"));
    EXPECT_EQ(OwnerOf(form), holderOwner);

    holder.Kill();
    // A server notices the lost client at once; allow it a little time.
    std::string got;
    for (int i = 0; i < 100 && got != "1"; ++i) {
      got = other.Ask("lock " + std::to_string(form));
      if (got != "1") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, "1");
    EXPECT_EQ(OwnerOf(form), other.Ask("owner"));
    // The live program's lock stays with it, for every other program.
    EXPECT_EQ(other.Ask("lock " + std::to_string(form + 10)), "0");
    EXPECT_FALSE(db_->LockForms(form + 10, 1, "", "R"));
    EXPECT_EQ(OwnerOf(form + 10), live.Ask("owner"));
  }
}

// Rows without an attachment (written before the holder's attachment was
// recorded) are never taken over.
TEST_F(DeadHolderLock, ARowWithoutAttachmentStays) {
  Isql(served_, "INSERT INTO LOCKINFO (ID_LOCKINFO, LI_NAME, LI_ATTR, LI_OWNER) VALUES (5, 'FORMS', 'x', 'old');"
              "COMMIT;");
  EXPECT_FALSE(db_->LockForms(5, 1, "", "R"));
  EXPECT_EQ(OwnerOf(5), "old");
}

using LockRace = LockHolders;

// Two programs open one form at the same moment, 50 times: exactly one
// gets the lock each time, and the row names that one.
TEST_F(LockRace, TwoProgramsOneFormExactlyOneWinsEveryRound) {
  {
    const std::string db = served_;
    LockClient a({db}), b({db});
    ASSERT_EQ(a.Read(), "ready");
    ASSERT_EQ(b.Read(), "ready");
    const std::string ownerA = a.Ask("owner"), ownerB = b.Ask("owner");
    int winsA = 0, winsB = 0;
    std::vector<std::string> winners;  // the owner of each round's row
    const int first = 2000;
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(round);
      const int form = first + round;
      const std::string command = "lock " + std::to_string(form);
      if (round % 2) {
        a.Send(command);
        b.Send(command);
      } else {
        b.Send(command);
        a.Send(command);
      }
      const std::string ra = a.Read(), rb = b.Read();
      ASSERT_TRUE((ra == "1") != (rb == "1")) << ra << " " << rb;
      ASSERT_TRUE(ra == "0" || rb == "0");
      winners.push_back(ra == "1" ? ownerA : ownerB);
      (ra == "1" ? winsA : winsB)++;
    }
    EXPECT_EQ(winsA + winsB, 50);
    // The rows name the winners (one look for all rounds).
    EXPECT_EQ(IsqlValues(served_, "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO BETWEEN " + std::to_string(first) +
                                    " AND " + std::to_string(first + 49) + " ORDER BY ID_LOCKINFO;"),
              winners);
  }
}

// Two programs on the private server store new applications as fast as
// they can for a minute, side by side: every save a program confirmed is
// stored whole (its rows and its file, byte for byte), nothing else is, and
// Firebird's full validation finds no error in the database afterwards.
TEST_F(LockRace, TwoProgramsSavingForAMinute) {
  const std::string db = served_;
  LockClient a({db}), b({db});
  ASSERT_EQ(a.Read(), "ready");
  ASSERT_EQ(b.Read(), "ready");
  std::vector<int> confirmed;
  int failed = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Program a saves the even ids from 100000, b the odd ones.
  for (int id = 100000; std::chrono::steady_clock::now() < end; id += 2) {
    a.Send("save " + std::to_string(id));
    b.Send("save " + std::to_string(id + 1));
    for (auto [program, form] : {std::pair{&a, id}, std::pair{&b, id + 1}}) {
      const std::string answer = program->Read();
      ASSERT_TRUE(answer == "1" || answer == "0") << "form " << form << ": '" << answer << "'";
      if (answer == "1")
        confirmed.push_back(form);
      else
        ++failed;
    }
  }
  EXPECT_EQ(a.Ask("quit"), "");
  EXPECT_EQ(b.Ask("quit"), "");
  EXPECT_EQ(failed, 0);
  ASSERT_GT(confirmed.size(), 20u);
  std::vector<std::string> ids;
  for (int form : confirmed) ids.push_back(std::to_string(form));
  EXPECT_EQ(IsqlValues(db, "SELECT f.FormID FROM Forms f JOIN PatAppl p ON p.ApplSeqNo = f.ApplSeqNo "
                              "WHERE f.FormID >= 100000 AND p.RefNo = 'SAVE-' || f.FormID ORDER BY f.FormID;"),
            ids);
  EXPECT_EQ(IsqlValues(db, "SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo >= 100000;"),
            std::vector<std::string>{std::to_string(confirmed.size())});
  // Every stored file is whole (its clusters add up to the size written, the
  // same for every six-digit form); a spread of them, and the last one, read
  // back byte for byte.
  const auto bytes = [](int form) {
    const std::string line = "form " + std::to_string(form) + "\n";
    std::string text;
    while (text.size() <= static_cast<size_t>(DBChunkSize())) text += line;
    return text;
  };
  ASSERT_LT(confirmed.back(), 1000000);
  EXPECT_EQ(IsqlValues(db, "SELECT COUNT(*) FROM Directory d WHERE d.FormID >= 100000 AND d.FileSize = " +
                                  std::to_string(bytes(confirmed.front()).size()) +
                                  " AND d.FileSize = (SELECT SUM(OCTET_LENGTH(f.ClusterData)) FROM FAT f "
                                  "WHERE f.FormID = d.FormID AND f.FileID = d.FileID);"),
            std::vector<std::string>{std::to_string(confirmed.size())});
  const std::string folder = dir_ / "restored/";
  std::filesystem::create_directories(folder);
  std::vector<int> sample;
  for (size_t i = 0; i < confirmed.size(); i += 25) sample.push_back(confirmed[i]);
  if (sample.back() != confirmed.back()) sample.push_back(confirmed.back());
  for (int form : sample) {
    SCOPED_TRACE(form);
    const std::string target = folder + std::to_string(form);
    ASSERT_TRUE(RestoreFileFromDatabase(*db_, target, form, 0, false));
    EXPECT_TRUE(ReadFile(target) == bytes(form)) << "the stored bytes differ";
  }
  db_.reset();
  // The full validation, through the server, with both programs gone.
  TProcessResult check = RunProcess({"gfix", "-v", "-full", "-user", "SYSDBA", "-password", "masterkey", db}, "",
                                    std::chrono::seconds(120), (dir_ / "gfix.txt"));
  const std::string report = ReadFile(dir_ / "gfix.txt");
  EXPECT_TRUE(check.Succeeded()) << check.error << ": " << report;
  EXPECT_EQ(Trim(report), "") << "gfix -v -full reported errors";
}

using LockRowsEndAtStart = LockHolders;

// At its start a program removes the locks an earlier run of its own home
// left, never those of another home's running program, and nothing while
// another run of its home still lives.
TEST_F(LockRowsEndAtStart, AnEarlierRunsLocksOfThisHomeOnly) {
  TempDir homes;
  const std::string home1 = homes / "one", home2 = homes / "two";
  {
    LockClient first({served_, "--home", home1});
    ASSERT_EQ(first.Read(), "removed 0");
    ASSERT_EQ(first.Ask("lock 1"), "1");
    ASSERT_EQ(first.Ask("lock 2"), "1");
    first.Kill();  // no logout, no clean-up
  }
  LockClient otherHome({served_, "--home", home2});
  ASSERT_EQ(otherHome.Read(), "removed 0");
  ASSERT_EQ(otherHome.Ask("lock 3"), "1");
  ASSERT_TRUE(db_->LockForms(4, 1, "", "R"));  // a holder without a home
  ASSERT_EQ(Owners().size(), 4u);

  LockClient second({served_, "--home", home1});
  EXPECT_EQ(second.Read(), "removed 2");
  EXPECT_EQ(Owners(), (std::vector<std::string>{otherHome.Ask("owner"), db_->LockOwner()}));
  ASSERT_EQ(second.Ask("lock 5"), "1");
  // A run of the same home while the second lives claims nothing.
  LockClient third({served_, "--home", home1});
  EXPECT_EQ(third.Read(), "removed 0");
  EXPECT_EQ(OwnerOf(5), second.Ask("owner"));
  EXPECT_EQ(second.Ask("owner").find(third.Ask("owner").substr(2, 17)), std::string::npos);
}

// A run of the home that logs in as another database user (the home's
// DataBaseUser changed after a crash) sees only its own attachments: it
// leaves the rows of the earlier run held under SYSDBA, and its log names
// them and says what the administrator does about them.
TEST_F(LockRowsEndAtStart, RowsOfAnotherDatabaseUserAreNamed) {
  IsqlValues(served_,
             "CREATE OR ALTER USER KUVOTWO PASSWORD 'kuvotwo'; COMMIT; "
             "GRANT SELECT, DELETE ON LOCKINFO TO KUVOTWO; COMMIT;");
  TempDir homes;
  const std::string home = homes / "one";
  {
    LockClient first({served_, "--home", home});
    ASSERT_EQ(first.Read(), "removed 0");
    ASSERT_EQ(first.Ask("lock 1"), "1");
    first.Kill();  // no logout, no clean-up
  }
  homes.Write("program/config/lock_client.conf", "[Location]\nDataBaseUser=KUVOTWO\nDataBasePassword=kuvotwo\n");
  const std::string log = homes / "log.txt";
  {
    LockClient second({served_, "--home", home, "--exe", homes / "program/bin/lock_client", "--log", log});
    EXPECT_EQ(second.Read(), "removed 0");
  }
  EXPECT_EQ(Owners().size(), 1u);
  EXPECT_NE(ReadFile(log).find("1 form lock(s) left by an earlier run of this home in \"" + served_ +
                               "\" are held under the database user \"SYSDBA\", and this program logs in as "
                               "\"KUVOTWO\""),
            std::string::npos)
      << ReadFile(log);
}

using StopWithManySessionsLeavesNoLockRows = LockHolders;

// A run that ended while the server still lists its attachment (a server
// slow to see that the connection is gone; here a child keeps it open): for
// the database the attachment is live, so the next start of the home leaves
// its row, as it leaves a live copy's (CleanUpSparesACopiedHomesLiveRows);
// once the server has dropped the attachment, the next start removes it.
TEST_F(StopWithManySessionsLeavesNoLockRows, AnEndedRunsRowsGoOnceTheServerDropsItsAttachment) {
  TempDir homes;
  const std::string home = homes / "one";
  const std::string db = served_;
  pid_t orphan = -1;
  std::string owner;
  {
    LockClient first({db, "--home", home});
    ASSERT_EQ(first.Read(), "removed 0");
    ASSERT_EQ(first.Ask("lock 81"), "1");
    owner = first.Ask("owner");
    orphan = static_cast<pid_t>(std::stol("0" + first.Ask("orphan")));
    ASSERT_GT(orphan, 0);
  }
  const auto listed = [&] {
    auto q = db_->NewLocalQuery();
    q->SetSQLText("SELECT COUNT(*) FROM LOCKINFO L JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = L.LI_ATTACHMENT "
                  "WHERE L.ID_LOCKINFO = 81");
    q->Open();
    return q->Fields(0).AsInteger();
  };
  const int listedAtStart = listed();
  {
    LockClient second({db, "--home", home});
    EXPECT_EQ(second.Read(), "removed 0");
    EXPECT_EQ(second.Quit(), 0);
  }
  EXPECT_EQ(listedAtStart, 1) << "the server no longer listed the ended run's attachment";
  EXPECT_EQ(OwnerOf(81), owner);
  kill(orphan, SIGKILL);
  waitpid(orphan, nullptr, 0);
  for (int i = 0; i < 100 && listed() > 0; ++i) std::this_thread::sleep_for(100ms);
  LockClient third({db, "--home", home});
  EXPECT_EQ(third.Read(), "removed 1");
  EXPECT_EQ(OwnerOf(81), "");
}

using CopiedHome = LockHolders;

// A home copied to another machine at the same path (its id file names the
// same folder) starts while the program of the home it was copied from runs
// and holds a form: the copy makes a new home id and removes nothing. A copy
// whose machine reads the same (an image that kept the machine id and host
// name) keeps the id, and its clean-up still leaves the live holder's row.
TEST_F(CopiedHome, StartLeavesTheOriginalsLiveLocks) {
  struct Case {
    const char* name;
    const char* machine;  // the copy's machine; the source home runs on "machine-a"
  };
  const Case cases[] = {{"another machine", "machine-b"}, {"same machine id", "machine-a"}};
  int form = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++form;
    const std::string db = served_;
    TempDir homes;
    std::filesystem::create_directories(homes / "original");
    std::filesystem::create_directories(homes / "copy");
    const std::string original = std::filesystem::canonical(homes / "original").string();
    const std::string copy = std::filesystem::canonical(homes / "copy").string();
    LockClient holder({db, "--home", original, "--machine", "machine-a"});
    ASSERT_EQ(holder.Read(), "removed 0");
    ASSERT_EQ(holder.Ask("lock " + std::to_string(form)), "1");
    const std::string holderOwner = holder.Ask("owner");
    // The copy's id file is the source home's, with the copy's folder in
    // place of the source's, as a copy at the same path on another machine
    // would have it.
    std::string idFile = ReadFile(original + "/lock-owner-id");
    ASSERT_NE(idFile.find(original), std::string::npos) << idFile;
    idFile.replace(idFile.find(original), original.size(), copy);
    homes.Write("copy/lock-owner-id", idFile);

    LockClient copied({db, "--home", copy, "--machine", c.machine});
    EXPECT_EQ(copied.Read(), "removed 0");
    EXPECT_EQ(OwnerOf(form), holderOwner);
    EXPECT_EQ(copied.Ask("lock " + std::to_string(form)), "0");
    const bool sameId = copied.Ask("owner").substr(0, 19) == holderOwner.substr(0, 19);
    EXPECT_EQ(sameId, std::string(c.machine) == "machine-a") << holderOwner;
  }
}

// The saves of forms ids are stored whole in file, and nothing else above
// 500000; Firebird's full validation finds no error (nobody has it open).
void ExpectStoredAndSound(const std::string& file, const std::vector<std::string>& ids, const TempDir& dir) {
  EXPECT_EQ(IsqlValues(file, "SELECT f.FormID FROM Forms f JOIN PatAppl p ON p.ApplSeqNo = f.ApplSeqNo "
                             "WHERE f.FormID > 500000 ORDER BY f.FormID;"),
            ids);
  EXPECT_EQ(IsqlValues(file, "SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo > 500000;"),
            std::vector<std::string>{std::to_string(ids.size())});
  TProcessResult check = RunProcess({"gfix", "-v", "-full", "-user", "SYSDBA", "-password", "masterkey", file}, "",
                                    std::chrono::seconds(120), (dir / "gfix.txt"));
  EXPECT_TRUE(check.Succeeded()) << check.error;
  EXPECT_EQ(Trim(ReadFile(dir / "gfix.txt")), "") << "gfix -v -full reported errors";
}

// A second process reaching file (a program of this project, or a tool) by
// argv, whose output and log go to dir/<name>.txt: what it wrote.
std::string RunSecond(const std::vector<std::string>& argv, const std::string& out) {
  RunProcess(argv, "", std::chrono::seconds(60), out);
  return ReadFile(out);
}

// Whether this process may make pid namespaces (root, and not refused).
bool CanUnsharePids() {
  return geteuid() == 0 &&
         RunProcess({"unshare", "-p", "-f", "--mount-proc", "true"}, "", std::chrono::seconds(20), "").Succeeded();
}

using CleanUpSparesACopiedHomesLiveRows = LockHolders;

// Two programs whose homes share an id (a machine image cloned with the home
// and its id file, the machine id and the host name) reach the server from
// one address (NAT, containers on the host's network); the second starts in
// a pid namespace of its own, so the first's process is none it can see.
// Its start removes no live row of the first, and its locks are refused;
// the row of a run that has ended (its attachment gone) it removes, like
// any start of the home.
TEST_F(CleanUpSparesACopiedHomesLiveRows, ALiveRowStaysAnEndedRunsGoes) {
  if (!CanUnsharePids()) GTEST_SKIP() << "CleanUpSparesACopiedHomesLiveRows needs root and pid namespaces";
  struct Row {
    const char* name;
    bool holderEnded;  // the first program has ended before the copy starts
  };
  const Row rows[] = {{"the first program runs", false}, {"the first program has ended", true}};
  int form = 90;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++form;
    TempDir homes;
    std::filesystem::create_directories(homes / "original");
    std::filesystem::create_directories(homes / "copy");
    const std::string original = std::filesystem::canonical(homes / "original").string();
    const std::string copy = std::filesystem::canonical(homes / "copy").string();
    LockClient holder({served_, "--home", original, "--machine", "machine-a"});
    ASSERT_EQ(holder.Read(), "removed 0");
    ASSERT_EQ(holder.Ask("lock " + std::to_string(form)), "1");
    const std::string holderOwner = holder.Ask("owner");
    // The clone's id file names its own folder, on a machine that reads the
    // same: it keeps the id.
    std::string idFile = ReadFile(original + "/lock-owner-id");
    ASSERT_NE(idFile.find(original), std::string::npos) << idFile;
    idFile.replace(idFile.find(original), original.size(), copy);
    homes.Write("copy/lock-owner-id", idFile);
    if (row.holderEnded) {
      EXPECT_EQ(holder.Quit(), 0);  // its attachment ends with it; its row stays
      ASSERT_EQ(OwnerOf(form), holderOwner);
    }
    LockClient clone({"unshare", "-p", "-f", "--kill-child", "--mount-proc", KUVO_LOCK_CLIENT, served_, "--home", copy,
                      "--machine", "machine-a"},
                     {}, true);
    if (row.holderEnded) {
      EXPECT_EQ(clone.Read(), "removed 1");
      EXPECT_EQ(OwnerOf(form), "");
      EXPECT_EQ(clone.Ask("lock " + std::to_string(form)), "1");
    } else {
      EXPECT_EQ(clone.Read(), "removed 0");
      EXPECT_EQ(OwnerOf(form), holderOwner);
      EXPECT_EQ(clone.Ask("lock " + std::to_string(form)), "0");
      // The holder keeps its form: it can still write its lock.
      EXPECT_EQ(holder.Ask("lock " + std::to_string(form)), "1");
    }
    EXPECT_EQ(clone.Ask("owner").substr(0, 19), holderOwner.substr(0, 19)) << "the clone did not keep the home id";
  }
}

// A database file held by one program embedded has one lock manager:
// every other engine that reaches it, by any path, mount or namespace, with
// any lock folder or mode, or after the program's lock folder was emptied,
// is refused with the reason (never given a lock table of its own); the
// program keeps saving, and the file is sound at the end.
TEST(OneLockManagerPerFile, EveryOtherEngineIsRefusedWhateverReachesTheFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "db");
  const std::string file = FreshDatabase(dir, "db/held.fdb");
  const std::string source = KUVO_SOURCE_DIR;
  // A root of the engine in Classic mode (its own lock folder): what an
  // earlier version of the program or a tool with another configuration is.
  std::filesystem::create_directories(dir / "classic");
  for (const char* name : {"plugins", "intl", "firebird.msg"})
    std::filesystem::create_symlink(std::filesystem::read_symlink(source + "/db/firebird/" + name),
                                   dir / (std::string("classic/") + name));
  dir.Write("classic/firebird.conf", "ServerMode = Classic\n");
  std::filesystem::create_directories(dir / "classic-lock");
  std::filesystem::create_directory_symlink(dir / "db", dir / "link");
  std::filesystem::create_directories(dir / "mnt");
  const std::vector<std::string> env = EnvironmentWithoutFirebird();
  LockClient first({file, "--log", dir / "first.log"}, env);
  ASSERT_EQ(first.Read(), "ready");
  std::vector<std::string> stored;
  const std::string client = KUVO_LOCK_CLIENT;
  const std::string isql = "FIREBIRD=" + source + "/db/firebird";
  const std::string lockFolder = Trim(first.Ask("env").substr(first.Ask("env").find(' ') + 1));
  ASSERT_FALSE(lockFolder.empty());
  const bool unshare = CanUnshare();
  struct Row {
    const char* name;
    bool namespaces;       // needs root and mount namespaces
    std::string command;   // run by bash; $F is the file, $D the test's folder
    const char* reason;    // in the output or the log
  };
  const std::string second = "exec env -u FIREBIRD -u FIREBIRD_LOCK " + client;
  const std::string refused = "is held by the program \"lock_client\" of process ";
  const std::string engine = "Database already opened with engine instance, incompatible with current";
  const Row rows[] = {
      {"a second program, same path", false, second + " \"$F\" --log \"$D/log.txt\"", refused.c_str()},
      {"a second program through a link", false, second + " \"$D/link/held.fdb\" --log \"$D/log.txt\"",
       refused.c_str()},
      {"isql-fb as the recipe says", false,
       "echo 'SELECT COUNT(*) FROM RDB$DATABASE;' | env " + isql + " isql-fb -q -user SYSDBA \"$F\"", engine.c_str()},
      {"gfix -v -full", false, "env " + isql + " gfix -v -full -user SYSDBA \"$F\"", engine.c_str()},
      {"isql-fb in Classic mode with a lock folder of its own", false,
       "echo 'SELECT COUNT(*) FROM RDB$DATABASE;' | env FIREBIRD=\"$D/classic\" FIREBIRD_LOCK=\"$D/classic-lock\" "
       "isql-fb -q -user SYSDBA \"$F\"",
       engine.c_str()},
      {"a second program through a bind mount", true,
       "mount --bind \"$D/db\" \"$D/mnt\" && " + second + " \"$D/mnt/held.fdb\" --log \"$D/log.txt\"",
       refused.c_str()},
      {"a second program with a /dev/shm of its own", true,
       "mount -t tmpfs -o size=16m kuvo-shm /dev/shm && " + second + " \"$F\" --log \"$D/log.txt\"",
       refused.c_str()},
      {"isql-fb through a bind mount with a /dev/shm of its own", true,
       "mount --bind \"$D/db\" \"$D/mnt\" && mount -t tmpfs -o size=16m kuvo-shm /dev/shm && echo 'SELECT "
       "COUNT(*) FROM RDB$DATABASE;' | env " + isql + " isql-fb -q -user SYSDBA \"$D/mnt/held.fdb\"",
       engine.c_str()},
      {"a second program after the lock folder was emptied", false,
       "rm -f \"" + lockFolder + "\"/* && " + second + " \"$F\" --log \"$D/log.txt\"", refused.c_str()},
  };
  int id = 600000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.namespaces && !unshare) {
      std::printf("OneLockManagerPerFile: \"%s\" skipped (no root or no mount namespaces)\n", row.name);
      continue;
    }
    std::filesystem::remove(dir / "log.txt");
    std::string script = "F=\"" + file + "\"; D=\"" + dir.path() + "\"; " + row.command;
    std::vector<std::string> argv = {"bash", "-c", script};
    if (row.namespaces) argv = {"unshare", "-m", "--propagation", "private", "bash", "-c", script};
    const std::string out = RunSecond(argv, dir / "out.txt");
    const std::string log = ReadFile(dir / "log.txt");
    EXPECT_EQ(("\n" + out).find("\nready"), std::string::npos) << "the second engine opened the file: " << out;
    EXPECT_TRUE(out.find(row.reason) != std::string::npos || log.find(row.reason) != std::string::npos)
        << "output: " << out << "\nlog: " << log;
    EXPECT_EQ(first.Ask("save " + std::to_string(++id)), "1") << ReadFile(dir / "first.log");
    stored.push_back(std::to_string(id));
  }
  // A program whose Firebird root would share files (Classic mode) does
  // not open one embedded, even one nobody holds.
  const std::string other = FreshDatabase(dir, "db/other.fdb");
  std::filesystem::remove(dir / "log.txt");
  const std::string classic =
      RunSecond({"env", "-u", "FIREBIRD_LOCK", "FIREBIRD=" + (dir / "classic"), client, other, "--log", dir / "log.txt"},
                dir / "out.txt");
  EXPECT_EQ(("\n" + classic).find("\nready"), std::string::npos) << classic;
  EXPECT_NE(ReadFile(dir / "log.txt").find("sets ServerMode = Classic"), std::string::npos) << ReadFile(dir / "log.txt");
  // The operator's look names the holder and its lock folder.
  const std::string look = RunSecond({"bash", source + "/scripts/firebird-lock-dir.sh", file}, dir / "look.txt");
  EXPECT_NE(look.find("held by process " + first.Ask("pid") + " (lock_client)"), std::string::npos) << look;
  EXPECT_NE(look.find("lock folder: " + lockFolder + "\n"), std::string::npos) << look;
  EXPECT_EQ(first.Ask("quit"), "");
  ExpectStoredAndSound(file, stored, dir);
}

// The lock folder of a program that was killed (the engine's trace file of
// that run still in it) goes when the next program of the user starts; the
// next program makes a folder of its own.
TEST(EndedLockFolder, TheNextStartRemovesItWithTheTraceFiles) {
  TempDir dir;
  const std::string file = FreshDatabase(dir, "ended.fdb");
  const std::vector<std::string> env = EnvironmentWithoutFirebird();
  const auto folderOf = [](LockClient& program) {
    const std::string answer = program.Ask("env");
    return answer.substr(answer.find(' ') + 1);
  };
  std::string ended;
  {
    LockClient killed({file}, env);
    ASSERT_EQ(killed.Read(), "ready");
    ended = folderOf(killed);
    bool trace = false;
    for (const auto& entry : std::filesystem::directory_iterator(ended))
      trace = trace || entry.path().filename().string().rfind("fb_trace_", 0) == 0;
    EXPECT_TRUE(trace) << "no trace file in " << ended;
    killed.Kill();
  }
  ASSERT_TRUE(std::filesystem::exists(ended));
  LockClient next({file}, env);
  ASSERT_EQ(next.Read(), "ready");
  EXPECT_NE(folderOf(next), ended);
  EXPECT_FALSE(std::filesystem::exists(ended)) << ended;
  EXPECT_EQ(next.Ask("quit"), "");
}

// Another local user makes, before the program starts, the lock folders it
// could guess (the folder of the file's former name in /dev/shm, and one
// named by FIREBIRD_LOCK), each with links inside to a root-only file and to
// another database under the names the engine uses: the program never uses
// them (it makes a folder of its own, or refuses with the folder and what
// to do), and the victims stay as they were, byte for byte, owner and mode.
// Each program runs in a mount namespace of its own whose /dev/shm is a
// fresh memory filesystem, where that user plants the folders first: they
// go with the namespace, and nothing is left in the machine's /dev/shm.
TEST(LockFolderNobodyElseCanPlant, PlantedFoldersAndLinksAreNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "LockFolderNobodyElseCanPlant needs root to act as another user";
  if (!CanUnshare()) GTEST_SKIP() << "LockFolderNobodyElseCanPlant needs mount namespaces";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directories(dir / "db");
  ::chmod((dir / "db").c_str(), 0755);
  const std::string file = FreshDatabase(dir, "db/kuvo.fdb");
  const std::string victimDb = FreshDatabase(dir, "victim.fdb");
  const std::string victimFile = dir.Write("secret.txt", "root only\n");
  ::chmod(victimFile.c_str(), 0600);
  const FileState dbBefore = StateOf(victimDb), fileBefore = StateOf(victimFile);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The names the engine gives the file's lock files.
  char id[8];
  std::string hex;
  for (size_t i = 0; i < sizeof st.st_dev; ++i) {
    std::snprintf(id, sizeof id, "%02x", reinterpret_cast<const unsigned char*>(&st.st_dev)[i]);
    hex += id;
  }
  for (size_t i = 0; i < sizeof st.st_ino; ++i) {
    std::snprintf(id, sizeof id, "%02x", reinterpret_cast<const unsigned char*>(&st.st_ino)[i]);
    hex += id;
  }
  const std::string planted = "/dev/shm/kuvo-planted";
  const std::string links = "ln -s '" + victimFile + "' fb_init && ln -s '" + victimDb + "' fb_lock_" + hex +
                            " && ln -s '" + victimDb + "' fb12_monitor_" + hex + " && ln -s '" + victimFile +
                            "' fb12_trace";
  // As user nobody: the folder a path-named scheme would choose, and one for
  // FIREBIRD_LOCK.
  const std::string plant = "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c \"mkdir -m 1777 "
                            "/dev/shm/kuvo-firebird-lock && d=/dev/shm/kuvo-firebird-lock/db-\\$(printf %s '" +
                            (dir / "db") + "' | sha1sum | cut -c1-16) && mkdir -m 777 \\$d && cd \\$d && " + links +
                            " && mkdir -m 777 " + planted + " && cd " + planted + " && " + links + "\"";
  struct Row {
    const char* name;
    std::string lockVariable;  // FIREBIRD_LOCK of the program, "" none
    bool opens;
  };
  const Row rows[] = {{"the default place", "", true}, {"FIREBIRD_LOCK naming the planted folder", planted, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = EnvironmentWithoutFirebird();
    if (!row.lockVariable.empty()) env.push_back("FIREBIRD_LOCK=" + row.lockVariable);
    std::filesystem::remove(dir / "log.txt");
    const std::string script = "mount -t tmpfs -o size=64m,mode=1777 kuvo-test-shm /dev/shm && " + plant +
                               " && exec " + KUVO_LOCK_CLIENT + " '" + file + "' --log '" + (dir / "log.txt") +
                               "' --keep 1";
    LockClient program({"unshare", "-m", "--propagation", "private", "bash", "-c", script}, env, true);
    const std::string first = program.Read();
    if (row.opens) {
      EXPECT_EQ(first, "ready") << ReadFile(dir / "log.txt");
      EXPECT_EQ(program.Ask("save 700001"), "1");
      const std::string lockDir = program.Ask("env");
      EXPECT_EQ(lockDir.find("kuvo-firebird-lock"), std::string::npos) << lockDir;
    } else {
      EXPECT_EQ(first, "refused");
      const std::string log = ReadFile(dir / "log.txt");
      EXPECT_NE(log.find("\"" + planted + "\" cannot hold the lock folder"), std::string::npos) << log;
      EXPECT_NE(log.find("FIREBIRD_LOCK"), std::string::npos) << log;
    }
    EXPECT_EQ(program.Quit(), 0);
    EXPECT_TRUE(StateOf(victimDb) == dbBefore) << "the victim database changed";
    EXPECT_TRUE(StateOf(victimFile) == fileBefore) << "the victim file changed";
  }
}

// A small memory folder (/dev/shm of a private mount namespace) that is too
// small, full at start, or filled while the program saves: no signal ends
// the program; an open that has no room is refused with the folder and the
// room in the log, and once room returns a new session logs in and saves;
// the file stays sound.
TEST(SmallMemoryFolder, NoRoomIsARefusalAndEverythingGoesOnWhenRoomReturns) {
  if (!CanUnshare()) GTEST_SKIP() << "SmallMemoryFolder needs root and mount namespaces";
  struct Row {
    const char* name;
    const char* size;
    bool fullAtStart;
    bool opens;          // the first login opens
  };
  const Row rows[] = {{"64 KB", "64k", false, false},
                      {"128 KB", "128k", false, false},
                      {"2 MB", "2m", false, false},
                      {"8 MB, full at start", "8m", true, false},
                      {"8 MB, filled while saving", "8m", false, true}};
  TempDir dir;
  const std::string file = FreshDatabase(dir, "small.fdb");
  std::vector<std::string> stored;
  int id = 800000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir / "log.txt");
    const std::string fill = "head -c 100m /dev/zero > /dev/shm/filler 2>/dev/null; ";
    const std::string script = std::string("mount -t tmpfs -o size=") + row.size + " kuvo-small-shm /dev/shm && " +
                               (row.fullAtStart ? fill : "") + "exec env -u FIREBIRD -u FIREBIRD_LOCK " +
                               KUVO_LOCK_CLIENT + " '" + file + "' --log '" + (dir / "log.txt") + "' --keep 1";
    LockClient run({"unshare", "-m", "--propagation", "private", "bash", "-c", script}, {}, true);
    const std::string first = run.Read();
    const std::string log = ReadFile(dir / "log.txt");
    if (!row.opens) {
      EXPECT_EQ(first, "refused") << log;
      EXPECT_NE(log.find("lock folder \"/dev/shm/kuvo-firebird-"), std::string::npos) << log;
      EXPECT_NE(log.find("free space"), std::string::npos) << log;
      EXPECT_EQ(run.Ask("login"), "0");
    } else {
      ASSERT_EQ(first, "ready") << log;
      EXPECT_EQ(run.Ask("save " + std::to_string(++id)), "1");
      stored.push_back(std::to_string(id));
    }
    // Fill what is left (or keep it full), then work: every answer comes.
    const std::string pid = run.Ask("pid");
    const std::string shm = "/proc/" + pid + "/root/dev/shm";
    RunProcess({"bash", "-c", "head -c 100m /dev/zero >> '" + shm + "/filler2' 2>/dev/null; true"}, "",
               std::chrono::seconds(30), "");
    for (int i = 0; i < 3; ++i) {
      const std::string answer = run.Ask("save " + std::to_string(++id));
      ASSERT_TRUE(answer == "0" || answer == "1") << "the program ended: \"" << answer << "\"";
      if (answer == "1") stored.push_back(std::to_string(id));
    }
    const std::string again = run.Ask("login");
    ASSERT_TRUE(again == "0" || again == "1") << again;
    // Room again: a new session logs in and saves.
    std::filesystem::remove(shm + "/filler");
    std::filesystem::remove(shm + "/filler2");
    if (!row.opens && std::string(row.size) != "8m") {
      // Too small for any database: the refusal stays, and says so.
      EXPECT_EQ(run.Ask("login"), "0");
    } else {
      EXPECT_EQ(run.Ask("login"), "1") << ReadFile(dir / "log.txt");
      EXPECT_EQ(run.Ask("save " + std::to_string(++id)), "1") << ReadFile(dir / "log.txt");
      stored.push_back(std::to_string(id));
    }
    const int status = run.Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
  }
  ExpectStoredAndSound(file, stored, dir);
}

// One database file, a program through the private server and an embedded
// program: whichever opens the file second is refused
// at open with a message that names the holder, and every save confirmed on
// either side is stored in a file that stays sound.
TEST(EngineMix, AnEmbeddedProgramBesideTheServerIsRefusedAtOpen) {
  TempDir dir, state;
  const std::string file = FreshDatabase(dir, "mix.fdb");
  const std::string remote =
      "localhost/" + std::to_string(StartServer(state.path())) + ":" + file;
  const std::vector<std::string> env = EnvironmentWithoutFirebird();
  // A program that asks for "ready" until the other side has let the file go.
  const auto start = [](std::vector<std::string> args, const std::vector<std::string>& env) {
    std::unique_ptr<LockClient> client;
    for (int i = 0; i < 50; ++i) {
      client = std::make_unique<LockClient>(args, env);
      if (client->Read() == "ready") return client;
      std::this_thread::sleep_for(100ms);
    }
    return std::unique_ptr<LockClient>();
  };
  {
    std::unique_ptr<LockClient> served = start({remote}, {});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->Ask("save 500001"), "1");
    LockClient embedded({file, "--log", dir / "embedded.log"}, env);
    EXPECT_EQ(embedded.Read(), "");  // ended without opening the file
    const std::string serverPid = Trim(ReadFile(state / "firebird.pid"));
    EXPECT_NE(ReadFile(dir / "embedded.log").find("is held by the Firebird server of process " + serverPid),
              std::string::npos)
        << ReadFile(dir / "embedded.log");
    EXPECT_EQ(served->Ask("save 500002"), "1");
    EXPECT_EQ(served->Ask("quit"), "");
  }
  {
    std::unique_ptr<LockClient> embedded = start({file}, env);
    ASSERT_TRUE(embedded);
    EXPECT_EQ(embedded->Ask("save 500003"), "1");
    LockClient served({remote, "--log", dir / "served.log"});
    EXPECT_EQ(served.Read(), "");
    EXPECT_NE(ReadFile(dir / "served.log").find("The Firebird server cannot open the database"), std::string::npos)
        << ReadFile(dir / "served.log");
    EXPECT_EQ(embedded->Ask("save 500004"), "1");
    EXPECT_EQ(embedded->Ask("quit"), "");
  }
  StopServer(state.path());
  ExpectStoredAndSound(file, {"500001", "500002", "500003", "500004"}, dir);
}

// A small filesystem of the test's own under the database file (a tmpfs
// with a size, mounted by root), unmounted at the end.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::string& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = RunProcess({"mount", "-t", "tmpfs", "-o", "size=" + size, "kuvo-full-disk", dir_}, "",
                          std::chrono::seconds(20), "")
                   .Succeeded();
  }
  ~SmallFilesystem() {
    if (mounted_) RunProcess({"umount", "-l", dir_}, "", std::chrono::seconds(20), "");
  }
  bool Mounted() const { return mounted_; }
  // Fills the filesystem with one file, to the last byte it takes.
  void Fill() {
    std::FILE* f = std::fopen((dir_ + "/filler").c_str(), "ab");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    while (std::fwrite("x", 1, 1, f) == 1) {
    }
    std::fclose(f);
  }
  void Free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The database file's filesystem fills up while a program has it open
// embedded. The engine's lock files are memory-mapped and sparse; where they
// lay beside the file a lock-table page without a block ended the program
// with SIGBUS. Now: the saves that need space are refused (and rolled back),
// a new session logs in and both sessions go on taking locks, no signal ends
// the program, and once the space is back the next saves of both are stored,
// in a file that stays sound.
TEST(FullDatabaseDisk, SavesAreRefusedAndEverythingGoesOnWhenSpaceReturns) {
  if (geteuid() != 0) GTEST_SKIP() << "FullDatabaseDisk needs root to mount a small tmpfs under the database";
  TempDir dir;
  SmallFilesystem disk(dir / "disk", "24m");
  if (!disk.Mounted()) GTEST_SKIP() << "FullDatabaseDisk: this machine does not let the test mount a tmpfs";
  const std::string file = FreshDatabase(dir, "disk/full.fdb");
  const std::vector<std::string> env = EnvironmentWithoutFirebird();
  LockClient first({file, "--log", dir / "first.log"}, env);
  ASSERT_EQ(first.Read(), "ready");
  std::vector<std::string> stored;
  ASSERT_EQ(first.Ask("save 500001"), "1");
  stored.push_back("500001");

  disk.Fill();
  int refused = 0;
  for (int id = 500002; id <= 500006; ++id) {
    const std::string answer = first.Ask("save " + std::to_string(id));
    ASSERT_TRUE(answer == "0" || answer == "1") << "the program ended: \"" << answer << "\"";
    if (answer == "1") stored.push_back(std::to_string(id));
    refused += answer == "0";
  }
  EXPECT_GT(refused, 0) << "no save met the full filesystem";
  // A new login, and the work of both sessions, while the filesystem is full.
  ASSERT_EQ(first.Ask("login"), "1") << ReadFile(dir / "first.log");
  for (int form = 1; form <= 30; ++form) {
    SCOPED_TRACE(form);
    const std::string mine = first.Ask("lock " + std::to_string(form));
    ASSERT_EQ(first.Ask("use 0"), "1");
    const std::string other = first.Ask("lock " + std::to_string(form));
    ASSERT_EQ(first.Ask("use 1"), "1");
    ASSERT_TRUE((mine == "0" || mine == "1") && (other == "0" || other == "1")) << mine << " " << other;
    EXPECT_FALSE(mine == "1" && other == "1");
  }
  const std::string answer = first.Ask("save 500007");
  ASSERT_TRUE(answer == "0" || answer == "1") << answer;
  if (answer == "1") stored.push_back("500007");

  disk.Free();
  for (const char* session : {"0", "1"}) {
    const std::string id = std::string("50001") + session;
    ASSERT_EQ(first.Ask(std::string("use ") + session), "1");
    EXPECT_EQ(first.Ask("save " + id), "1") << ReadFile(dir / "first.log");
    stored.push_back(id);
  }
  const int status = first.Quit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
  ExpectStoredAndSound(file, stored, dir);
}

}  // namespace
}  // namespace kuvo::test
