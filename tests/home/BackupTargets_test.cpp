// "kuvoport /B FILE" against what a careless caller or a failing share puts
// in its way: a FILE that is a device node, a FIFO, a socket or a link to one
// is left as it is (by the command and by the running program that writes
// the backup); a request whose requester ended before its turn is not
// carried out; a share that stops answering in the middle of a backup holds
// up neither the program's stop nor its next start.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "HomeTestSupport.h"

namespace kuvo::test::backup_targets {
namespace {

using namespace std::chrono_literals;

const std::string kSource = KUVO_SOURCE_DIR;

// A file under dir whose name ends with tail (a backup request of "/B").
std::string FindFile(const std::string& dir, const std::string& tail) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      return it->path().string();
  }
  return "";
}

// The file type and, for a link, where it leads: what the test compares
// before and after a backup.
std::string Describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISCHR(st.st_mode)) return "character device " + std::to_string(st.st_rdev);
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISREG(st.st_mode)) return "file of " + std::to_string(st.st_size) + " bytes";
  return "other";
}

class BackupTargetsTest : public HomeTest {
 protected:
  // The lock rows in the home's database (the program stopped).
  std::string LockRows(const THome& home) {
    std::string output;
    const std::string script = dir_ / "locks.sql";
    std::ofstream(script, std::ios::trunc) << "SET HEADING OFF;\nSELECT COUNT(*) FROM LOCKINFO;\n";
    EXPECT_EQ(Tool(home, {"isql-fb", "-q", "-user", "SYSDBA", "-i", script, home.dir + "/data/kuvo.fdb"}, &output), 0)
        << output;
    output.erase(std::remove_if(output.begin(), output.end(), ::isspace), output.end());
    return output;
  }
};

// Each of these is refused with exit code 1 and the reason, and is left as
// it is: by the command that makes the backup itself (no program runs) and
// by the command that asks the running program. The link to the caller's
// standard output is followed through a pipe, as in "/B /dev/stdout | wc".
TEST_F(BackupTargetsTest, BackupTargetThatIsNotARegularFile) {
  THome home = Make("home");
  const std::string folder = dir_ / "targets";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder + "/other.fifo").c_str(), 0600), 0);
  struct TCase {
    std::string name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
    std::string says;
  };
  const std::vector<TCase> cases = {
      {"device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "is a character device, not a regular file"},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "is a FIFO, not a regular file"},
      {"socket",
       [](const std::string& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (p.size() >= sizeof addr.sun_path) return false;
         std::strcpy(addr.sun_path, p.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return made;
       },
       "is a socket, not a regular file"},
      {"stdout", [](const std::string& p) { return ::symlink("/proc/self/fd/1", p.c_str()) == 0; },
       "is a link to /proc/self/fd/1, which is a FIFO, not a regular file"},
      {"to-fifo", [&](const std::string& p) { return ::symlink((folder + "/other.fifo").c_str(), p.c_str()) == 0; },
       "is a link to " + folder + "/other.fifo, which is a FIFO, not a regular file"},
  };
  auto check = [&](const TCase& c, const std::string& who) {
    const std::string target = folder + "/" + c.name;
    SCOPED_TRACE(target + " " + who);
    const std::string before = Describe(target);
    std::string output;
    // Through a pipe, with the command's exit code.
    EXPECT_EQ(Run({"bash", "-c", "\"$@\" | cat; exit ${PIPESTATUS[0]}", "backup", home.dir + "/bin/kuvoport", "/B",
                   target},
                  &output),
              1)
        << output;
    EXPECT_NE(output.find("no backup written: the backup file \"" + target + "\" " + c.says), std::string::npos)
        << output;
    EXPECT_EQ(Describe(target), before);
    EXPECT_TRUE(PartialFiles(folder).empty());
  };
  std::vector<const TCase*> made;
  for (const TCase& c : cases) {
    if (c.make(folder + "/" + c.name)) {
      made.push_back(&c);
    } else {
      std::printf("row %s skipped: it cannot be made here (%s)\n", c.name.c_str(), std::strerror(errno));
    }
  }
  for (const TCase* c : made) check(*c, "");
  auto program = Start(home);
  for (const TCase* c : made) check(*c, "while the program runs");
  EXPECT_TRUE(Stops(*program, home));
}

// The running program writes the backup and checks the target itself: a
// FIFO that takes a regular file's place after the command looked at it
// (the program stopped meanwhile) is refused there and left as it is.
TEST_F(BackupTargetsTest, TheProgramRefusesATargetSwappedAfterTheRequest) {
  THome home = Make("home");
  auto program = Start(home);
  const std::string target = dir_ / "swapped.fbk";
  std::ofstream(target) << "old backup";
  program->Signal(SIGSTOP);
  auto backup = StartBackup(home, target, "swapped.txt");
  const bool asked = WaitFor([&] { return !FindFile(dir_.path(), ".request").empty(); }, 30s);
  std::filesystem::remove(target);
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  program->Signal(SIGCONT);
  ASSERT_TRUE(asked) << ReadFile(dir_ / "swapped.txt");
  EXPECT_EQ(backup->Wait(120s), 1) << ReadFile(dir_ / "swapped.txt");
  EXPECT_NE(ReadFile(dir_ / "swapped.txt")
                .find("the running instance (pid " + std::to_string(program->Pid()) + "): no backup written: the "
                      "backup file \"" + target + "\" exists and is not a regular file"),
            std::string::npos)
      << ReadFile(dir_ / "swapped.txt");
  EXPECT_EQ(Describe(target), "fifo");
  EXPECT_TRUE(PartialFiles(dir_.path()).empty());
  EXPECT_TRUE(Stops(*program, home));
}

// A "/B" ended while its request waited (the program did not take it yet:
// stopped here, busy with another backup in life): the program drops the
// request when its turn comes and says so; it writes no backup for it, and
// answers the next request as usual.
TEST_F(BackupTargetsTest, BackupRequesterGone) {
  THome home = Make("home");
  auto program = Start(home);
  const std::string withdrawn = dir_ / "withdrawn.fbk";
  program->Signal(SIGSTOP);
  auto backup = StartBackup(home, withdrawn, "withdrawn.txt");
  const bool asked = WaitFor([&] { return !FindFile(dir_.path(), ".request").empty(); }, 30s);
  backup->Signal(SIGKILL);
  backup->Wait(10s);
  program->Signal(SIGCONT);
  ASSERT_TRUE(asked) << ReadFile(dir_ / "withdrawn.txt");
  // Taken and answered (or dropped) once no request or running mark is left.
  EXPECT_TRUE(WaitFor([&] { return FindFile(dir_.path(), ".request").empty() &&
                                   FindFile(dir_.path(), ".running").empty(); },
                      120s));
  EXPECT_FALSE(std::filesystem::exists(withdrawn));
  EXPECT_TRUE(PartialFiles(dir_.path()).empty());
  EXPECT_NE(Logs(home).find(" dropped: that process ended before the backup's turn came"), std::string::npos)
      << Logs(home);

  const std::string next = dir_ / "next.fbk";
  std::string output;
  EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", next}, &output), 0) << output;
  EXPECT_TRUE(std::filesystem::exists(next));
  EXPECT_FALSE(std::filesystem::exists(withdrawn));
  EXPECT_TRUE(Stops(*program, home));
}

// The backup's target is a share that stops answering half way (a FUSE
// mount whose daemon stops: tests/home/tools/stalled_fuse.py), with the
// writer's request taken and unanswered (no signal ends the writer then) or
// left unread (as on a network share: SIGKILL ends it). With a session
// holding its form's lock row, the stop signal ends the program within its
// bound all the same, no lock row is left, "/B" hears that the backup ended
// unfinished, the program starts again at once, and the backup's writer,
// which a stop signal (a service manager sends it too) does not end, is
// ended with the program as soon as the kernel lets it: at once, or when
// the share answers again. The log says which, and names the partial file
// it leaves. A "/B" waiting behind that backup hears that the program
// stopped.
class StalledTarget : public BackupTargetsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledTarget, BackupOnAStalledTarget) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  const bool unread = GetParam();
  THome home = Make("home");
  const std::string mount = dir_ / "share";
  auto program = Start(home);
  TShare share(mount, dir_ / "share-state.txt", 1, false, unread);  // before the programs end: they may wait on it
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  auto live = std::make_unique<TLiveSession>(home.port);
  ASSERT_EQ(live->Initialised().rfind("resultcode=1", 0), 0u) << live->Initialised();
  auto backup = StartBackup(home, mount + "/kuvo.fbk", "stalled.txt");
  ASSERT_TRUE(WaitFor([&] { return share.State().rfind("stalled", 0) == 0; }, 120s))
      << share.State() << ReadFile(dir_ / "stalled.txt");
  EXPECT_NE(share.State().find(".partial"), std::string::npos) << share.State();
  auto queued = StartBackup(home, dir_ / "queued.fbk", "queued.txt");
  ASSERT_TRUE(WaitFor([&] { return !FindFile(home.dir + "/data", ".request").empty(); }, 30s));

  // As a service manager stops a service: every process of it gets the signal.
  const std::vector<pid_t> writers = WritersOf(home.dir);
  program->Signal(SIGTERM);
  for (pid_t writer : writers) ::kill(writer, SIGTERM);
  const std::optional<int> code = program->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running 30 s after the stop signal\n"
                                << program->Stacks() << Logs(home);
  EXPECT_EQ(*code, 0) << Logs(home);
  EXPECT_EQ(backup->Wait(30s), 1) << ReadFile(dir_ / "stalled.txt");
  EXPECT_NE(ReadFile(dir_ / "stalled.txt").find("the backup was ended before it was complete"), std::string::npos)
      << ReadFile(dir_ / "stalled.txt");
  // The request waiting behind the backup hears that the program stopped.
  EXPECT_EQ(queued->Wait(30s), 3) << ReadFile(dir_ / "queued.txt");
  EXPECT_NE(ReadFile(dir_ / "queued.txt").find(") stopped before it came to the backup request; nothing was written"),
            std::string::npos)
      << ReadFile(dir_ / "queued.txt");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "queued.fbk"));
  live.reset();  // its program is gone: its logout finds no one
  EXPECT_EQ(LockRows(home), "0");
  EXPECT_EQ(writers.size(), 1u);
  // The log says what became of the writer, and that is so: ended with the
  // program (gone now), or waiting in the kernel, where a write the share
  // took and does not answer holds it whatever signal it gets.
  auto writersGone = [&] { return WritersOf(home.dir).empty(); };
  const std::string partial = "its file " + mount + "/.kuvo.fbk.";
  const bool ended = Logs(home).find(") was ended with the program; " + partial) != std::string::npos;
  const bool waits = Logs(home).find(") still waits in the kernel on the filesystem of " + mount + "/.kuvo.fbk.") !=
                     std::string::npos;
  EXPECT_NE(ended, waits) << Logs(home);
  if (ended) {
    EXPECT_TRUE(writersGone()) << "the log says the writer was ended";
  }
  // A write the share took and holds keeps the writer whatever signal it
  // gets; one left unread lets SIGKILL end it, as soon as the kernel has
  // undone the process (which may take longer than the program waits).
  if (!unread) {
    EXPECT_TRUE(waits) << Logs(home);
    EXPECT_EQ(WritersOf(home.dir), writers) << "the log says the writer waits in the kernel";
  }

  auto again = Start(home);
  EXPECT_TRUE(Stops(*again, home));

  share.Answer();
  EXPECT_TRUE(WaitFor(writersGone, 30s)) << share.State();
  EXPECT_NE(share.State().find(".partial"), std::string::npos) << share.State();
}

INSTANTIATE_TEST_SUITE_P(Shares, StalledTarget, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RequestUnread" : "RequestTaken");
                         });

// A share whose filesystem knows only plain renames (no "replace nothing",
// no exchange; as many network filesystems): the backup is written there
// all the same, a new file and over an old backup, by the command and by
// the running program.
TEST_F(BackupTargetsTest, BackupToAShareWithPlainRenamesOnly) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  THome home = Make("home");
  const std::string mount = dir_ / "share";
  TShare share(mount, dir_ / "share-state.txt", -1, true);
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  auto check = [&](const std::string& name, const std::string& who) {
    SCOPED_TRACE(name + who);
    std::string output;
    EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", mount + "/" + name}, &output), 0) << output;
    EXPECT_NE(output.find(who + "backup of \"" + home.dir + "/data/kuvo.fdb\" written to " + mount + "/" + name),
              std::string::npos)
        << output;
    EXPECT_GT(std::filesystem::file_size(mount + "/" + name), 1000u);
    EXPECT_EQ(share.State().find(".partial"), std::string::npos) << share.State();
  };
  check("new.fbk", "");
  std::ofstream(mount + "/old.fbk") << "old backup";
  check("old.fbk", "");
  auto program = Start(home);
  const std::string who = "the running instance (pid " + std::to_string(program->Pid()) + "): ";
  check("new-while-running.fbk", who);
  check("old.fbk", who);
  EXPECT_TRUE(Stops(*program, home));
}


// Root's "/B" into a folder another user may change, as the README's cron
// line runs it: a link that user planted (or swaps in and out while the
// backups run), a link of root's in that user's folder, and a standard
// stream redirected to a file ("/B /dev/stdout >> cron.log") lead nowhere:
// the victim file is never replaced, by the command that makes the backup
// itself nor by the running program.
TEST_F(BackupTargetsTest, BackupNeverFollowsAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody here";
  const uid_t other = pw->pw_uid;
  THome home = Make("home");
  const std::string victim = dir_ / "victim.log";
  std::ofstream(victim) << "cron's lines\n";
  struct stat was {};
  ASSERT_EQ(::stat(victim.c_str(), &was), 0);
  auto victimUnchanged = [&] {
    struct stat now {};
    return ::stat(victim.c_str(), &now) == 0 && now.st_ino == was.st_ino && ReadFile(victim) == "cron's lines\n";
  };
  // Their folder, open to root's backups, and their link in it.
  const std::string theirs = dir_ / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), other, pw->pw_gid), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (theirs + "/kuvo.fbk").c_str()), 0);
  ASSERT_EQ(::lchown((theirs + "/kuvo.fbk").c_str(), other, pw->pw_gid), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (theirs + "/roots.fbk").c_str()), 0);
  struct TCase {
    std::string target;
    bool redirected;  // standard output goes to the victim
    std::string says;
  };
  const std::vector<TCase> cases = {
      {theirs + "/kuvo.fbk", false, "leads through a link of another user (uid " + std::to_string(other) + ")"},
      {theirs + "/roots.fbk", false, "leads through a link in a folder that other users may change"},
      {"/dev/stdout", true, "names a standard stream or an open file's descriptor"},
      {"/proc/self/fd/1", true, "names a standard stream or an open file's descriptor"},
      {"/dev/fd/1", true, "names a standard stream or an open file's descriptor"},
  };
  auto check = [&](const TCase& c, const std::string& who) {
    SCOPED_TRACE(c.target + who);
    std::string output;
    const std::string kuvoport = home.dir + "/bin/kuvoport";
    const int code = c.redirected ? Run({"bash", "-c", "v=$1; shift; \"$@\" >> \"$v\"", "backup", victim, kuvoport,
                                         "/B", c.target},
                                        &output)
                                  : Run({kuvoport, "/B", c.target}, &output);
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find(who + "no backup written: the backup file \"" + c.target + "\" " + c.says),
              std::string::npos)
        << output;
    EXPECT_TRUE(victimUnchanged()) << ReadFile(victim);
    EXPECT_TRUE(PartialFiles(theirs).empty());
  };
  for (const TCase& c : cases) check(c, "");
  auto program = Start(home);
  const std::string who = "the running instance (pid " + std::to_string(program->Pid()) + "): ";
  for (const TCase& c : cases) check(c, c.redirected ? "" : who);

  // The race: the name swapped between a file, their link and a FIFO while
  // the program writes backups there. A backup lands on the file or nowhere.
  const std::string raced = theirs + "/raced.fbk";
  std::atomic<bool> racing{true};
  std::thread swapper([&] {
    const std::string next = theirs + "/next";
    for (int i = 0; racing; ++i) {
      std::filesystem::remove(next);
      if (i % 3 == 0) {
        std::ofstream(next) << "their file";
      } else if (i % 3 == 1) {
        if (::symlink(victim.c_str(), next.c_str()) != 0 || ::lchown(next.c_str(), other, pw->pw_gid) != 0) continue;
      } else if (::mkfifo(next.c_str(), 0600) != 0) {
        continue;
      }
      ::rename(next.c_str(), raced.c_str());
    }
  });
  for (int i = 0; i < 12; ++i) {
    std::string output;
    const int code = Run({home.dir + "/bin/kuvoport", "/B", raced}, &output);
    EXPECT_TRUE(code == 0 || code == 1) << output;
    EXPECT_TRUE(victimUnchanged()) << "backup " << i << " went to the victim: " << output;
  }
  racing = false;
  swapper.join();
  EXPECT_TRUE(Stops(*program, home));
}

// A "/B" ended (Ctrl-C, a stop signal) while the program writes its backup,
// here to a share that holds the write until the test lets it go: the
// program abandons the backup and says so; FILE keeps its old backup, the
// partial file goes once the share answers, and the next "/B" is written.
class RequesterEndsDuringItsBackup : public BackupTargetsTest, public ::testing::WithParamInterface<int> {};

TEST_P(RequesterEndsDuringItsBackup, BackupRequesterEndsDuringItsBackup) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  THome home = Make("home");
  const std::string mount = dir_ / "share";
  auto program = Start(home);
  TShare share(mount, dir_ / "share-state.txt", 1, false);
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  std::ofstream(mount + "/kuvo.fbk") << "old backup";
  auto backup = StartBackup(home, mount + "/kuvo.fbk", "ended.txt");
  ASSERT_TRUE(WaitFor([&] { return share.State().rfind("stalled", 0) == 0; }, 120s))
      << share.State() << ReadFile(dir_ / "ended.txt");
  backup->Signal(GetParam());
  EXPECT_EQ(backup->Wait(30s), -1);
  EXPECT_TRUE(WaitFor([&] { return Logs(home).find(" abandoned: that process ended during the backup; " + mount +
                                                   "/kuvo.fbk was left as it was") != std::string::npos; },
                      60s))
      << Logs(home);
  share.Answer();
  EXPECT_TRUE(WaitFor([&] { return WritersOf(home.dir).empty(); }, 60s)) << share.State();
  EXPECT_EQ(share.State().find(".partial"), std::string::npos) << share.State();
  EXPECT_EQ(ReadFile(mount + "/kuvo.fbk"), "old backup");

  std::string output;
  EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", dir_ / "next.fbk"}, &output), 0) << output;
  EXPECT_EQ(ReadFile(mount + "/kuvo.fbk"), "old backup");
  EXPECT_TRUE(Stops(*program, home));
}

INSTANTIATE_TEST_SUITE_P(Signals, RequesterEndsDuringItsBackup, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "CtrlC" : "Sigterm");
                         });

// A share that stops answering while the program writes a backup there
// (its write taken and held, or left unread): after BackupStallTimeout the
// program abandons that backup, ends its writer or says that it still
// waits in the kernel, names the partial file, tells its "/B" (exit code
// 4), and writes the backup that waited behind it.
class StallsWhileTheProgramRuns : public BackupTargetsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StallsWhileTheProgramRuns, BackupThatStallsWhileTheProgramRuns) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  const bool unread = GetParam();
  THome home = Make("home");
  SetLocation(home, "BackupStallTimeout=2");
  const std::string mount = dir_ / "share";
  auto program = Start(home);
  TShare share(mount, dir_ / "share-state.txt", 1, false, unread);
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  auto stalled = StartBackup(home, mount + "/kuvo.fbk", "stalled.txt");
  ASSERT_TRUE(WaitFor([&] { return share.State().rfind("stalled", 0) == 0; }, 120s))
      << share.State() << ReadFile(dir_ / "stalled.txt");
  auto next = StartBackup(home, dir_ / "next.fbk", "next.txt");

  EXPECT_EQ(stalled->Wait(120s), 4) << ReadFile(dir_ / "stalled.txt");
  EXPECT_NE(ReadFile(dir_ / "stalled.txt").find("made no progress for 2 s (section Location, BackupStallTimeout)"),
            std::string::npos)
      << ReadFile(dir_ / "stalled.txt");
  EXPECT_EQ(next->Wait(120s), 0) << ReadFile(dir_ / "next.txt");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "next.fbk"));
  const std::string partial = mount + "/.kuvo.fbk.";
  const bool ended = Logs(home).find(") was ended; its file " + partial) != std::string::npos;
  const bool waits = Logs(home).find(") still waits in the kernel on the filesystem of " + partial) !=
                     std::string::npos;
  EXPECT_NE(ended, waits) << Logs(home);
  if (ended) {
    EXPECT_TRUE(WritersOf(home.dir).empty()) << "the log says the writer was ended";
  }
  if (!unread) {
    EXPECT_TRUE(waits) << "the share holds the write it took: " << Logs(home);
  }
  share.Answer();
  EXPECT_TRUE(WaitFor([&] { return WritersOf(home.dir).empty(); }, 60s)) << share.State();
  EXPECT_TRUE(Stops(*program, home));
}

INSTANTIATE_TEST_SUITE_P(Shares, StallsWhileTheProgramRuns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RequestUnread" : "RequestTaken");
                         });

// "/B" into a share that answers nothing at all (the command's own look at
// FILE included, whose request the share took: no signal ends it) ends with
// exit code 3 and says why, with the program running and without it; its
// caller, who reads its output through a pipe (v=$(kuvoport /B FILE 2>&1)),
// has it when "/B" ends, though the look still waits on the share.
TEST_F(BackupTargetsTest, BackupCommandOnADeadShare) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  THome home = Make("home");
  SetLocation(home, "BackupStallTimeout=2");
  const std::string mount = dir_ / "share";
  TShare share(mount, dir_ / "share-state.txt", -1, false);
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  share.Hang();
  auto check = [&](const std::string& who) {
    SCOPED_TRACE(who);
    std::string output;
    EXPECT_EQ(RunCaptured({home.dir + "/bin/kuvoport", "/B", mount + "/kuvo.fbk"}, &output, 30s), 3) << output;
    EXPECT_NE(output.find("the filesystem of the backup file \"" + mount + "/kuvo.fbk\" did not answer within 2 s"),
              std::string::npos)
        << output;
  };
  check("no program runs");
  auto program = Start(home);
  check("the program runs");
  EXPECT_TRUE(Stops(*program, home));
  share.Answer();
}

}  // namespace
}  // namespace kuvo::test::backup_targets
