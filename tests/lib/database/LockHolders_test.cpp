// Form locks held by other programs: a second program (lock_client) on the
// same database, embedded or through the private server, that takes locks,
// races for them, is killed, or starts again on the same home.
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
#include "StrUtils.h"

extern char** environ;

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;

// One lock_client process with a pipe each way. Freed, it is told to end
// (the end of its input) and waited for; killed only when it does not end.
// A kill while it detaches can end it holding the engine's shared lock
// table, and every other program on the file then waits for ever.
class LockClient {
 public:
  // env: the environment of the child; this process's when empty.
  explicit LockClient(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{KUVO_LOCK_CLIENT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LockClient() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    Kill();
  }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next answer line; "" after 30 s or at the end of the output.
  std::string Read() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return "";
      char buf[256];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Read();
  }
  // Sends "quit" and waits up to 30 s for the end: the wait status (-1 when
  // it did not end).
  int Quit() {
    Send("quit");
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

struct Road {
  const char* name;
  bool server;
};
const Road kRoads[] = {{"embedded", false}, {"server", true}};

class LockHolders : public DbTest {
 protected:
  // The database as the given road reaches it.
  std::string Database(const Road& road) {
    return road.server ? "localhost/" + std::to_string(ServerPort()) + ":" + path_ : path_;
  }
  std::vector<std::string> Owners() {
    return IsqlValues(path_, "SELECT LI_OWNER FROM LOCKINFO ORDER BY ID_LOCKINFO;");
  }
  std::string OwnerOf(int id) {
    auto v = IsqlValues(path_, "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO = " + std::to_string(id) + ";");
    return v.empty() ? "" : v[0];
  }
};

using DeadHolderLock = LockHolders;

// A killed program's lock goes to the next program that asks; a live
// holder in another program keeps its lock.
TEST_F(DeadHolderLock, AKilledHoldersLockIsTakenALiveOneIsKept) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const std::string db = Database(road);
    const int form = road.server ? 71 : 70;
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
  Isql(path_, "INSERT INTO LOCKINFO (ID_LOCKINFO, LI_NAME, LI_ATTR, LI_OWNER) VALUES (5, 'FORMS', 'x', 'old');"
              "COMMIT;");
  EXPECT_FALSE(db_->LockForms(5, 1, "", "R"));
  EXPECT_EQ(OwnerOf(5), "old");
}

using LockRace = LockHolders;

// Two programs open one form at the same moment, 50 times: exactly one
// gets the lock each time, and the row names that one.
TEST_F(LockRace, TwoProgramsOneFormExactlyOneWinsEveryRound) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const std::string db = Database(road);
    LockClient a({db}), b({db});
    ASSERT_EQ(a.Read(), "ready");
    ASSERT_EQ(b.Read(), "ready");
    const std::string ownerA = a.Ask("owner"), ownerB = b.Ask("owner");
    int winsA = 0, winsB = 0;
    std::vector<std::string> winners;  // the owner of each round's row
    const int first = road.server ? 2000 : 1000;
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
    EXPECT_EQ(IsqlValues(path_, "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO BETWEEN " + std::to_string(first) +
                                    " AND " + std::to_string(first + 49) + " ORDER BY ID_LOCKINFO;"),
              winners);
  }
}

// Two programs on the private server store new applications as fast as
// they can for a minute, side by side: every save a program confirmed is
// stored whole (its rows and its file, byte for byte), nothing else is, and
// Firebird's full validation finds no error in the database afterwards.
TEST_F(LockRace, TwoProgramsSavingForAMinute) {
  const std::string db = Database(kRoads[1]);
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
  EXPECT_EQ(IsqlValues(path_, "SELECT f.FormID FROM Forms f JOIN PatAppl p ON p.ApplSeqNo = f.ApplSeqNo "
                              "WHERE f.FormID >= 100000 AND p.RefNo = 'SAVE-' || f.FormID ORDER BY f.FormID;"),
            ids);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo >= 100000;"),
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
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM Directory d WHERE d.FormID >= 100000 AND d.FileSize = " +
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
    LockClient first({path_, "--home", home1});
    ASSERT_EQ(first.Read(), "removed 0");
    ASSERT_EQ(first.Ask("lock 1"), "1");
    ASSERT_EQ(first.Ask("lock 2"), "1");
    first.Kill();  // no logout, no clean-up
  }
  LockClient otherHome({path_, "--home", home2});
  ASSERT_EQ(otherHome.Read(), "removed 0");
  ASSERT_EQ(otherHome.Ask("lock 3"), "1");
  ASSERT_TRUE(db_->LockForms(4, 1, "", "R"));  // a holder without a home
  ASSERT_EQ(Owners().size(), 4u);

  LockClient second({path_, "--home", home1});
  EXPECT_EQ(second.Read(), "removed 2");
  EXPECT_EQ(Owners(), (std::vector<std::string>{otherHome.Ask("owner"), db_->LockOwner()}));
  ASSERT_EQ(second.Ask("lock 5"), "1");
  // A run of the same home while the second lives claims nothing.
  LockClient third({path_, "--home", home1});
  EXPECT_EQ(third.Read(), "removed 0");
  EXPECT_EQ(OwnerOf(5), second.Ask("owner"));
  EXPECT_EQ(second.Ask("owner").find(third.Ask("owner").substr(2, 17)), std::string::npos);
}

using StopWithManySessionsLeavesNoLockRows = LockHolders;

// A run that ended while the server still lists its attachment (a server
// slow to see that the connection is gone): the next start of the home
// removes its lock, since its process is gone; a live holder's lock of the
// same home id (a copy that kept it) stays, as CopiedHome shows.
TEST_F(StopWithManySessionsLeavesNoLockRows, AnEndedRunsRowsGoAlsoWhileTheServerListsItsAttachment) {
  TempDir homes;
  const std::string home = homes / "one";
  const std::string db = Database(kRoads[1]);
  pid_t orphan = -1;
  {
    LockClient first({db, "--home", home});
    ASSERT_EQ(first.Read(), "removed 0");
    ASSERT_EQ(first.Ask("lock 81"), "1");
    orphan = static_cast<pid_t>(std::stol("0" + first.Ask("orphan")));
    ASSERT_GT(orphan, 0);
  }
  auto q = db_->NewLocalQuery();
  q->SetSQLText("SELECT COUNT(*) FROM LOCKINFO L JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = L.LI_ATTACHMENT "
                "WHERE L.ID_LOCKINFO = 81");
  q->Open();
  const int listed = q->Fields(0).AsInteger();
  q.reset();
  LockClient second({db, "--home", home});
  EXPECT_EQ(second.Read(), "removed 1");
  kill(orphan, SIGKILL);
  waitpid(orphan, nullptr, 0);
  EXPECT_EQ(listed, 1) << "the server no longer listed the ended run's attachment";
  EXPECT_EQ(OwnerOf(81), "");
}

using CopiedHome = LockHolders;

// A home copied to another machine at the same path (its id file names the
// same folder) starts while the program of the home it was copied from runs
// and holds a form: the copy makes a new home id and removes nothing. A copy
// whose machine reads the same (an image that kept the machine id and host
// name) keeps the id, and its clean-up still leaves the live holder's row,
// embedded or through the server.
TEST_F(CopiedHome, StartLeavesTheOriginalsLiveLocks) {
  struct Case {
    const char* name;
    bool server;
    const char* machine;  // the copy's machine; the source home runs on "machine-a"
  };
  const Case cases[] = {{"another machine", true, "machine-b"},
                        {"same machine id, server", true, "machine-a"},
                        {"same machine id, embedded", false, "machine-a"}};
  int form = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++form;
    const std::string db = Database(kRoads[c.server ? 1 : 0]);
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

// The environment of a program that chooses its Firebird root and lock
// folder itself: this one's without the FIREBIRD variables.
std::vector<std::string> EnvironmentWithoutFirebird() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("FIREBIRD", 0) != 0) env.push_back(*e);
  return env;
}

// Two programs with homes in different places (neither inside the project)
// open one database file embedded: both find the project's Firebird root and
// use the file's lock folder, so the engine sees both and they share the
// file safely. A program does not open a second file embedded that lives
// elsewhere (its lock folder would be another).
TEST(EmbeddedLockFolder, TwoHomesOnOneFileShareItsLockFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "db");
  std::filesystem::create_directories(dir / "elsewhere");
  const std::string file = FreshDatabase(dir, "db/shared.fdb");
  const std::string other = FreshDatabase(dir, "elsewhere/other.fdb");
  const std::vector<std::string> env = EnvironmentWithoutFirebird();
  LockClient one({file, "--exe", dir / "home1/bin/kuvoport"}, env);
  LockClient two({file, "--exe", dir / "home2/bin/kuvoport"}, env);
  ASSERT_EQ(one.Read(), "ready");
  ASSERT_EQ(two.Read(), "ready");
  // The folder's lock folder, in memory; the shell's helper names the same.
  const std::string lockDir = FirebirdLockDirFor(file);
  EXPECT_EQ(lockDir.rfind(std::string(kFirebirdLockBase) + "/db-", 0), 0u) << lockDir;
  EXPECT_EQ(FirebirdLockDirFor(other), FirebirdLockDirFor(dir / "elsewhere/third.fdb"));
  EXPECT_NE(FirebirdLockDirFor(other), lockDir);
  std::string shell;
  EXPECT_EQ(RunProcess({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/firebird-lock-dir.sh", file}, "",
                       std::chrono::seconds(20), dir / "shell.txt")
                .Succeeded(),
            true);
  EXPECT_EQ(Trim(ReadFile(dir / "shell.txt")), lockDir);
  const std::string expected = std::string(KUVO_SOURCE_DIR) + "/db/firebird " + lockDir;
  EXPECT_EQ(one.Ask("env"), expected);
  EXPECT_EQ(two.Ask("env"), expected);
  for (int form = 1; form <= 20; ++form) {
    SCOPED_TRACE(form);
    one.Send("lock " + std::to_string(form));
    two.Send("lock " + std::to_string(form));
    const std::string a = one.Read(), b = two.Read();
    EXPECT_TRUE((a == "1") != (b == "1")) << a << " " << b;
  }
  EXPECT_EQ(one.Ask("open " + other), "0");
  EXPECT_EQ(one.Ask("quit"), "");
  EXPECT_EQ(two.Ask("quit"), "");
  EXPECT_EQ(IsqlValues(file, "SELECT COUNT(*) FROM LOCKINFO;"), std::vector<std::string>{"20"});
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

// One database file, a program through the private server (started without
// a lock folder shared with embedded programs) and an embedded program (the
// lock folder beside the file): whichever opens the file second is refused
// at open with a message that names the holder, and every save confirmed on
// either side is stored in a file that stays sound.
TEST(EngineMix, AnEmbeddedProgramBesideTheServerIsRefusedAtOpen) {
  TempDir dir, state;
  const std::string file = FreshDatabase(dir, "mix.fdb");
  const std::string remote =
      "localhost/" + std::to_string(StartServerWithLockFolder(state.path(), "")) + ":" + file;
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

// A private server given the lock folder that embedded programs choose for
// the file (FirebirdLockDirFor) shares the file with them: both save
// side by side, and every confirmed save is stored in a sound file.
TEST(EngineMix, TheServerOnTheFilesLockFolderSharesItSafely) {
  TempDir dir, state;
  const std::string file = FreshDatabase(dir, "mix.fdb");
  const std::string lockDir = FirebirdLockDirFor(file);
  const std::string remote =
      "localhost/" + std::to_string(StartServerWithLockFolder(state.path(), lockDir)) + ":" + file;
  std::vector<std::string> ids;
  {
    LockClient served({remote}), embedded({file}, EnvironmentWithoutFirebird());
    ASSERT_EQ(served.Read(), "ready");
    ASSERT_EQ(embedded.Read(), "ready");
    for (int id = 500001; id <= 500040; id += 2) {
      served.Send("save " + std::to_string(id));
      embedded.Send("save " + std::to_string(id + 1));
      EXPECT_EQ(served.Read(), "1") << id;
      EXPECT_EQ(embedded.Read(), "1") << id + 1;
      ids.push_back(std::to_string(id));
      ids.push_back(std::to_string(id + 1));
    }
    EXPECT_EQ(served.Ask("quit"), "");
    EXPECT_EQ(embedded.Ask("quit"), "");
  }
  StopServer(state.path());
  ExpectStoredAndSound(file, ids, dir);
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

// The database file's filesystem fills up while two programs have it open
// embedded, each with the lock folder it chooses itself. The engine's lock
// files are memory-mapped and sparse; where they lay beside the file a
// lock-table page without a block ended the program with SIGBUS. Now: the
// saves that need space are refused (and rolled back), a new program logs in
// and both go on taking locks, no signal ends either, and once the space is
// back the next saves are stored, in a file that stays sound.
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
  // A new login, and the work of both, while the filesystem is full.
  LockClient second({file, "--log", dir / "second.log"}, env);
  ASSERT_EQ(second.Read(), "ready") << ReadFile(dir / "second.log");
  for (int form = 1; form <= 30; ++form) {
    SCOPED_TRACE(form);
    const std::string mine = second.Ask("lock " + std::to_string(form));
    const std::string other = first.Ask("lock " + std::to_string(form));
    ASSERT_TRUE((mine == "0" || mine == "1") && (other == "0" || other == "1")) << mine << " " << other;
    EXPECT_FALSE(mine == "1" && other == "1");
  }
  const std::string answer = second.Ask("save 500007");
  ASSERT_TRUE(answer == "0" || answer == "1") << answer;
  if (answer == "1") stored.push_back("500007");

  disk.Free();
  for (LockClient* client : {&first, &second}) {
    const std::string id = client == &first ? "500010" : "500011";
    EXPECT_EQ(client->Ask("save " + id), "1") << ReadFile(dir / (client == &first ? "first.log" : "second.log"));
    stored.push_back(id);
  }
  for (LockClient* client : {&first, &second}) {
    const int status = client->Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
  }
  ExpectStoredAndSound(file, stored, dir);
}

}  // namespace
}  // namespace kuvo::test
