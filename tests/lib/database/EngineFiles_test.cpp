// The embedded engine's files beside other users and programs: the base of
// the lock folder that FIREBIRD_LOCK names, and a database file that another
// program holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "DbTestSupport.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "LockClientProcess.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

// What user nobody can do to the lock folder of a program that uses it: move
// it (or the base it is in) away and put one of its own in its place, with
// links under the names the engine gives its lock files (it follows them when
// it opens another database, and gives what it opens to its own group). Whether it got
// that far.
bool SwapAsNobody(const std::string& lockFolder, const std::string& otherDb, const std::string& victim) {
  const std::string id = EngineFileId(otherDb);
  return AsNobody("L='" + lockFolder + "'; B=$(dirname \"$L\"); { mv \"$L\" \"$L.gone\" || { mv \"$B\" \"$B.gone\" && "
                  "mkdir -m 777 \"$B\"; }; } && mkdir -m 777 \"$L\" && cd \"$L\" && ln -s '" + victim + "' fb_init && ln -s '" + victim + "' fb_lock_" +
                  id + " && ln -s '" + victim + "' fb12_monitor_" + id);
}

// FIREBIRD_LOCK names the base of the program's lock folder. A base that
// another user may change (a shared sticky folder of that user, a folder in
// that user's folder, a folder of that user) is refused: the log names the
// folder, why and what to do, and nothing opens. Where the program opens
// (the default, a private base, a shared sticky folder of root like /tmp),
// nobody cannot swap the lock folder, and the program's next open of another
// database leaves a root-only file as it was.
TEST(LockBaseOthersCanChange, RefusedWithTheReasonSafeBasesOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "LockBaseOthersCanChange needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string file = FreshDatabase(dir, "kuvo.fdb");
  const std::string other = FreshDatabase(dir, "other.fdb");
  const std::string victim = dir.Write("secret.txt", "root only\n");
  ::chmod(victim.c_str(), 0600);
  const FileState before = StateOf(victim);
  // The folders, of root or of nobody (65534), with their modes.
  for (const auto& [name, owner, mode] : {std::tuple{"shared-of-nobody", 65534, 01777},
                                          std::tuple{"nobodys", 65534, 0755}, std::tuple{"nobodys/base", 0, 0700},
                                          std::tuple{"base-of-nobody", 65534, 0700}, std::tuple{"private", 0, 0700},
                                          std::tuple{"shared-of-root", 0, 01777}}) {
    const std::string path = dir / name;
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  struct Row {
    const char* name;
    std::string base;    // FIREBIRD_LOCK; "" for none
    const char* reason;  // in the log of a refusal; nullptr: the program opens
  };
  const Row rows[] = {
      {"a shared sticky base of another user", dir / "shared-of-nobody", "belongs to nobody"},
      {"a base in another user's folder", dir / "nobodys/base", "above it belongs to nobody"},
      {"a base of another user", dir / "base-of-nobody", "it belongs to nobody"},
      {"the default", "", nullptr},
      {"a private base", dir / "private", nullptr},
      {"a shared sticky base of root", dir / "shared-of-root", nullptr},
  };
  int id = 900000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = EnvironmentWithoutFirebird();
    if (!row.base.empty()) env.push_back("FIREBIRD_LOCK=" + row.base);
    std::filesystem::remove(dir / "log.txt");
    LockClient program({file, "--log", dir / "log.txt", "--keep", "1"}, env);
    const std::string first = program.Read();
    const std::string log = ReadFile(dir / "log.txt");
    if (row.reason) {
      EXPECT_EQ(first, "refused") << log;
      EXPECT_NE(log.find("\"" + row.base + "\" cannot hold the lock folder"), std::string::npos) << log;
      EXPECT_NE(log.find(row.reason), std::string::npos) << log;
      EXPECT_NE(log.find("name in FIREBIRD_LOCK a folder that no other user may change"), std::string::npos) << log;
    } else {
      EXPECT_EQ(first, "ready") << log;
    }
    if (first == "ready") {
      const std::string answer = program.Ask("env");
      const std::string lockFolder = answer.substr(answer.find(' ') + 1);
      EXPECT_FALSE(SwapAsNobody(lockFolder, other, victim)) << "nobody swapped " << lockFolder;
      program.Ask("open " + other);
      EXPECT_EQ(program.Ask("save " + std::to_string(++id)), "1");
    }
    EXPECT_EQ(program.Quit(), 0);
    EXPECT_TRUE(StateOf(victim) == before) << "the root-only file changed";
  }
}

// A database file that another program has open embedded: the log of the
// program that is refused names the holder's process, its program and,
// for a program of this project, its home, and the remedy (one program per
// file, or both through a server); the connection's refusal, from which
// the user's box is made, names the program and its process. A Firebird
// server as the holder keeps its own text (EngineMix).
TEST(HeldFileNamesItsHolder, TheProgramItsHomeAndTheRemedy) {
  TempDir dir;
  const std::string file = FreshDatabase(dir, "held.fdb");
  const std::string home = dir / "home";
  std::filesystem::create_directories(dir / "isql-lock");
  const std::string source = KUVO_SOURCE_DIR;
  struct Row {
    const char* name;
    std::vector<std::string> command;  // the holder, with its pipes
    const char* program;
    std::string home;  // "" none told
  };
  const Row rows[] = {
      {"a program of this project with its home", {KUVO_LOCK_CLIENT, file, "--home", home}, "lock_client", home},
      {"isql-fb",
       {"env", "FIREBIRD=" + source + "/db/firebird", "FIREBIRD_LOCK=" + (dir / "isql-lock"), "isql-fb", "-q",
        "-user", "SYSDBA", file},
       "isql-fb",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LockClient holder(row.command, EnvironmentWithoutFirebird(), true);
    // The holder has the file open once it answers.
    if (row.home.empty()) {
      holder.Send("SELECT 'up' FROM RDB$DATABASE;");
      std::string line;
      for (int i = 0; i < 20 && Trim(line) != "up"; ++i) line = holder.Read();
      ASSERT_EQ(Trim(line), "up");
    } else {
      ASSERT_EQ(holder.Read(), "removed 0");
      ASSERT_NE(holder.Ask("owner"), "");  // answered once its connection is open
    }
    std::filesystem::remove(dir / "log.txt");
    RunProcess({"env", "-u", "FIREBIRD", "-u", "FIREBIRD_LOCK", KUVO_LOCK_CLIENT, file, "--log", dir / "log.txt"},
               "", std::chrono::seconds(60), dir / "out.txt");
    const std::string out = ReadFile(dir / "out.txt");
    const std::string log = ReadFile(dir / "log.txt");
    EXPECT_EQ(("\n" + out).find("\nready"), std::string::npos) << out;
    const TDatabaseRefusal refusal = HeldDatabaseRefusal(file);
    EXPECT_EQ(refusal.kind, TDatabaseRefusal::TKind::kHeldByProgram);
    EXPECT_EQ(refusal.program, row.program);
    EXPECT_EQ(refusal.file, "held.fdb");
    ASSERT_GT(refusal.holder, 0);
    const std::string named = "is held by the program \"" + std::string(row.program) + "\" of process " +
                              std::to_string(refusal.holder);
    EXPECT_NE(log.find(named), std::string::npos) << log;
    if (row.home.empty())
      EXPECT_EQ(log.find("its home"), std::string::npos) << log;
    else
      EXPECT_NE(log.find(named + " (its home \"" + row.home + "\")"), std::string::npos) << log;
    EXPECT_NE(log.find("one program at a time opens a database file embedded"), std::string::npos) << log;
    EXPECT_NE(log.find("through a Firebird server"), std::string::npos) << log;
    EXPECT_EQ(log.find("connect through that server"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kuvo::test
