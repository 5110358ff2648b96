#include "ProcessUtils.h"

#include <fcntl.h>
#include <signal.h>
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

// Under umask 002 (where every user has a group of its own) the lock folder
// is writable by its group, whether the lock made it or make-home.sh did
// (the home's log folder): the lock is taken there all the same.
TEST_F(InstanceLockTest, AFolderItsGroupMayWriteIsUsed) {
  const mode_t mask = ::umask(002);
  const std::string made = dir_ / "made by the lock";
  ::setenv("KUVO_LOCK_DIR", made.c_str(), 1);
  TSingleInstance first("Group one");
  EXPECT_TRUE(first.Acquire(100)) << first.Error();
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWGRP, 0u);
  const std::string log = dir_ / "log";
  std::filesystem::create_directories(log);
  ::chmod(log.c_str(), 0770);
  ::setenv("KUVO_LOCK_DIR", log.c_str(), 1);
  TSingleInstance second("Group two");
  EXPECT_TRUE(second.Acquire(100)) << second.Error();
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
