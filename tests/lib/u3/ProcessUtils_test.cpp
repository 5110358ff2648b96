#include "ProcessUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StrUtils.h"
#include "TempDir.h"

extern char** environ;

namespace kuvo {
namespace {

using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KUVO_LOCK_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KUVO_LOCK_DIR"); }
  std::string LockFile(const std::string& name) const { return InstanceLockFile(name); }
  test::TempDir dir_;
};

// A live process of another program, killed and reaped with the object.
class TSleeper {
 public:
  TSleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~TSleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // Still running after a moment in which a signal sent earlier would have
  // ended it.
  bool SurvivesAMoment() const {
    std::this_thread::sleep_for(200ms);
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(InstanceLockTest, SecondInstanceOfSameNameIsRefused) {
  TSingleInstance first("Kuvo-Port test Server");
  ASSERT_TRUE(first.Acquire(500));
  EXPECT_EQ(test::ReadFile(LockFile("Kuvo-Port test Server")), std::to_string(::getpid()) + "\n");
  TSingleInstance second("Kuvo-Port test Server");
  EXPECT_FALSE(second.Acquire(100));
  EXPECT_EQ(second.Error(), "");
  EXPECT_EQ(second.Holder().pid, ::getpid());
  EXPECT_FALSE(second.Holder().stopping);
  TSingleInstance other("Kuvo-Port other Server");
  EXPECT_TRUE(other.Acquire(100));
  first.Release();
  EXPECT_TRUE(second.Acquire(100));
}

TEST_F(InstanceLockTest, StoppingMarkIsSeenByASecondInstance) {
  TSingleInstance first("Kuvo-Port test Server");
  ASSERT_TRUE(first.Acquire(500));
  first.MarkStopping();
  TSingleInstance second("Kuvo-Port test Server");
  int calls = 0;
  TInstanceHolder seen;
  EXPECT_FALSE(second.Acquire(100, [&](const TInstanceHolder& h) {
    ++calls;
    seen = h;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_TRUE(seen.stopping);
  EXPECT_TRUE(second.Holder().stopping);
  // A holder that stops within the waiting time hands the lock over.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    first.Release();
  });
  EXPECT_TRUE(second.Acquire(5000));
  releaser.join();
}

TEST_F(InstanceLockTest, StopExecuteSignalsTheHolder) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    TSingleInstance holder("Stop Me");
    bool ok = holder.Acquire(500);
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // ended by SIGTERM
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  const TStopResult stop = StopExecute("Stop Me", false);
  EXPECT_EQ(stop.kind, TStopResult::kStopped);
  EXPECT_EQ(stop.pid, child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A pid in a lock file is signalled only while the file is locked and only
// when it is a process of this program: never a stale pid, never one that
// another program's lock holder planted.
TEST_F(InstanceLockTest, StopExecuteSparesOtherProcesses) {
  EXPECT_EQ(StopExecute("Nobody", false).kind, TStopResult::kNoneRunning);  // no lock file
  struct Case {
    const char* what;
    bool locked;
    TStopResult::TKind kind;
  } cases[] = {{"stale pid, lock not held", false, TStopResult::kNoneRunning},
               {"pid of another program, lock held", true, TStopResult::kFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSleeper victim;
    ASSERT_GT(victim.Pid(), 0);
    std::string file = dir_.Write(LockFile(c.what).substr(dir_.path().size() + 1),
                                  std::to_string(victim.Pid()) + "\n");
    ::chmod(file.c_str(), 0644);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.locked) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(StopExecute(c.what, false).kind, c.kind);
    EXPECT_TRUE(victim.SurvivesAMoment());
    ::close(fd);
  }
}

// A lock file that someone else could have planted or may change is never
// opened for writing, so a link cannot make the lock truncate its target.
TEST_F(InstanceLockTest, UnsafeLockFilesAreRefused) {
  const std::string target = dir_.Write("precious", "precious data");
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> plant;
    bool needsRoot;
  } cases[] = {
      {"symbolic link", [&](const std::string& f) { std::filesystem::create_symlink(target, f); }, false},
      {"hard link", [&](const std::string& f) { std::filesystem::create_hard_link(target, f); }, false},
      {"world-writable file",
       [&](const std::string& f) {
         dir_.Write(f.substr(dir_.path().size() + 1), "");
         ::chmod(f.c_str(), 0666);
       },
       false},
      {"file of another user",
       [&](const std::string& f) {
         dir_.Write(f.substr(dir_.path().size() + 1), "");
         ::chmod(f.c_str(), 0644);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::string name = std::string("Planted ") + c.what;
    c.plant(LockFile(name));
    TSingleInstance instance(name);
    EXPECT_FALSE(instance.Acquire(100));
    EXPECT_FALSE(instance.Error().empty());
    EXPECT_EQ(test::ReadFile(target), "precious data");
  }
  // A lock folder that others may write is refused too.
  std::string open = dir_ / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  ::setenv("KUVO_LOCK_DIR", open.c_str(), 1);
  TSingleInstance instance("In an open folder");
  EXPECT_FALSE(instance.Acquire(100));
  EXPECT_NE(instance.Error().find("other users"), std::string::npos) << instance.Error();
}

TEST(InstanceLockDirTest, FollowsTheUserAndNeverTmp) {
  struct Case {
    uid_t euid;
    const char* xdg;
    const char* dir;
  } cases[] = {
      {0, "/run/user/0", "/run/kuvoport"},
      {1000, "/run/user/1000", "/run/user/1000"},
      {1000, "/run/user/1000/", "/run/user/1000"},
      {1000, nullptr, "/home/kuvo/log"},
      {1000, "", "/home/kuvo/log"},
      {1000, "relative/dir", "/home/kuvo/log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.euid) + " " + (c.xdg ? c.xdg : "(none)"));
    EXPECT_EQ(InstanceLockDirFor(c.euid, c.xdg, "/home/kuvo/log/"), c.dir);
  }
  ::unsetenv("KUVO_LOCK_DIR");
  EXPECT_NE(InstanceLockDir().rfind("/tmp", 0), 0u) << InstanceLockDir();
}

// Readers of the command line run beside a new one being set.
TEST(ProcessCommandLineTest, ReadersRaceSetCommandLine) {
  std::vector<std::string> long_args;
  for (int i = 0; i < 16; ++i) long_args.push_back("/argument-long-enough-for-the-heap-" + std::to_string(i));
  std::vector<const char*> argv = {"prog"};
  for (const auto& a : long_args) argv.push_back(a.c_str());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) SetCommandLine(static_cast<int>(argv.size()), argv.data());
    done = true;
  });
  bool consistent = true;
  while (!done) {
    std::vector<std::string> params = CommandLineParams();
    if (!params.empty() && params != long_args) consistent = false;
    // As long as the parameters, so that every letter is compared.
    if (HasCommandLineParam("/argument-long-enough-for-the-heap-99")) consistent = false;
  }
  writer.join();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(CommandLineParams(), long_args);
  EXPECT_TRUE(HasCommandLineParam("/ARGUMENT-LONG-ENOUGH-FOR-THE-HEAP-3"));
}

// The start-up clean-up takes the locks of a process that is gone: one that
// ended counts as gone also before its parent has waited for it (the
// program that ended while the new one's starter has not reaped it yet).
TEST(ProcessTest, AnEndedProcessIsGoneAlsoBeforeItIsWaitedFor) {
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(sleeper, 0);
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Ended, not waited for: a zombie once the kernel has finished it.
  bool zombie = false;
  for (int i = 0; i < 500 && !zombie; ++i) {
    siginfo_t info{};
    zombie = waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == ended;
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(ProcessIsGone(ended));
  EXPECT_FALSE(ProcessIsGone(sleeper));
  EXPECT_FALSE(ProcessIsGone(getpid()));
  waitpid(ended, nullptr, 0);
  EXPECT_TRUE(ProcessIsGone(ended));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

TEST(ProcessTest, MessagePumpAndVersion) {
  EXPECT_FALSE(ProcessPendingMessages());
  EXPECT_TRUE(IsWindowsVistaOrLater());
}

}  // namespace
}  // namespace kuvo
