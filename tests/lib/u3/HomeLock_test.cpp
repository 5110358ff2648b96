#include "HomeLock.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "TempDir.h"

extern char** environ;

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;

class HomeLockTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir_ / "data"; }
  std::string File() const { return dir_ / "data/instance-lock"; }
  // In a child process (TChild): takes the home's lock and its claim, as the
  // program that runs the home holds them; both stay held until it ends.
  bool HoldTheHomeAndItsClaim() {
    static THomeLock lock(File());
    const int claim = ::open((dir_ / "data/lock-owner-id").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return lock.Acquire(1000) && claim >= 0 && ::flock(claim, LOCK_EX | LOCK_NB) == 0;
  }
  test::TempDir dir_;
};

// A live process of another program, killed and reaped with the object.
class TSleeper {
 public:
  TSleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~TSleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A process of this very program (a child of the test) that runs `body` and
// then waits to be killed; Ready() is what the body reported.
class TChild {
 public:
  explicit TChild(const std::function<bool()>& body) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char c = body() ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    char c = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  bool Ready() const { return ready_; }
  // Still running a moment after a signal sent earlier would have ended it.
  bool SurvivesAMoment() const {
    std::this_thread::sleep_for(200ms);
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // The signal that ended the child; 0 when it did not end within 10 s.
  int EndingSignal() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
};

// One holder per home, whichever path reaches it: a second lock of the home,
// also through a link to its data folder, names the holder and gets the lock
// once it is free.
TEST_F(HomeLockTest, OneHolderPerHomeWhateverThePath) {
  THomeLock first(File());
  ASSERT_TRUE(first.Acquire(100)) << first.Error();
  EXPECT_EQ(ReadFile(File()), std::to_string(::getpid()) + "\n");
  std::filesystem::create_directory_symlink(Data(), dir_ / "linked");
  THomeLock second(dir_ / "linked/instance-lock");
  EXPECT_FALSE(second.Acquire(100));
  EXPECT_EQ(second.Error(), "");
  EXPECT_EQ(second.Holder().pid, ::getpid());
  EXPECT_FALSE(HomeHeldByAnotherProcess(Data()));  // held, but by this process
  first.MarkStopping();
  EXPECT_EQ(ReadFile(File()), std::to_string(::getpid()) + "\nstopping\n");
  first.Release();
  EXPECT_TRUE(second.Acquire(100)) << second.Error();

  second.Release();
  TChild holder([&] {
    static THomeLock lock(dir_ / "data/instance-lock");
    return lock.Acquire(1000);
  });
  ASSERT_TRUE(holder.Ready());
  EXPECT_TRUE(HomeHeldByAnotherProcess(Data()));
  EXPECT_TRUE(HomeHeldByAnotherProcess(dir_ / "linked"));
}

// "/S" signals the program that holds the home, and only while its stop has
// not begun; a program that is stopping is named and left alone, and the
// wait for its end returns once it has ended.
TEST_F(HomeLockTest, StopSignalsTheHolderUnlessItIsStopping) {
  EXPECT_EQ(StopHomeProgram(File()).kind, TStopResult::kNoneRunning);  // no lock file
  auto holds = [this](bool stopping) {
    return [this, stopping] {
      static THomeLock lock(File());
      if (!lock.Acquire(1000)) return false;
      if (stopping) lock.MarkStopping();
      return true;
    };
  };
  {
    TChild running(holds(false));
    ASSERT_TRUE(running.Ready());
    const TStopResult stop = StopHomeProgram(File());
    EXPECT_EQ(stop.kind, TStopResult::kStopped) << stop.error;
    EXPECT_EQ(stop.pid, running.Pid());
    EXPECT_EQ(running.EndingSignal(), SIGTERM);
  }
  EXPECT_EQ(StopHomeProgram(File()).kind, TStopResult::kNoneRunning);  // left by a program that ended
  TChild stopping(holds(true));
  ASSERT_TRUE(stopping.Ready());
  const TStopResult stop = StopHomeProgram(File());
  EXPECT_EQ(stop.kind, TStopResult::kStopping) << stop.error;
  EXPECT_EQ(stop.pid, stopping.Pid());
  EXPECT_TRUE(stopping.SurvivesAMoment());
  EXPECT_FALSE(WaitForHomeProgramEnd(File(), stopping.Pid(), 100ms));
  ::kill(stopping.Pid(), SIGKILL);
  EXPECT_TRUE(WaitForHomeProgramEnd(File(), stopping.Pid(), 10s));
}

// A pid in the lock file is signalled only while the file is locked, only
// when it is a process of this program, and only when that process holds
// the file: never a stale pid, nor one that another holder planted.
TEST_F(HomeLockTest, StopSparesProcessesThatDoNotHoldTheHome) {
  struct Case {
    const char* what;
    bool locked;
    bool sameProgram;
    TStopResult::TKind kind;
  } cases[] = {{"stale pid, lock not held", false, false, TStopResult::kNoneRunning},
               {"pid of another program, lock held", true, false, TStopResult::kFailed},
               {"pid of this program that does not hold the lock", true, true, TStopResult::kFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSleeper other;
    TChild same([] { return true; });
    const pid_t victim = c.sameProgram ? same.Pid() : other.Pid();
    ASSERT_GT(victim, 0);
    dir_.Write("data/instance-lock", std::to_string(victim) + "\n");
    ::chmod(File().c_str(), 0644);
    const int fd = ::open(File().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.locked) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    const TStopResult stop = StopHomeProgram(File());
    EXPECT_EQ(stop.kind, c.kind) << stop.error;
    EXPECT_TRUE(same.SurvivesAMoment());
    int status = 0;
    EXPECT_EQ(::waitpid(other.Pid(), &status, WNOHANG), 0);
    ::close(fd);
  }
}

// A lock file someone planted is never written through, and a data folder
// other users may write is refused.
TEST_F(HomeLockTest, UnsafeLockFilesAreRefused) {
  const std::string target = dir_.Write("precious", "precious data");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { std::filesystem::create_symlink(target, File()); }},
      {"hard link", [&] { std::filesystem::create_hard_link(target, File()); }},
      {"FIFO", [&] { ::mkfifo(File().c_str(), 0600); }},
      {"world-writable file",
       [&] {
         dir_.Write("data/instance-lock", "");
         ::chmod(File().c_str(), 0666);
       }},
      {"data folder others may write", [&] { ::chmod(Data().c_str(), 0777); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(Data());
    c.plant();
    THomeLock lock(File());
    EXPECT_FALSE(lock.Acquire(100));
    EXPECT_NE(lock.Error(), "");
    EXPECT_EQ(ReadFile(target), "precious data");
    std::filesystem::remove_all(Data());
  }
}

// A start as root leaves the lock file to the home's user, and a lock file
// that user may read but not write (left by another user of the home) is
// replaced by one of its own: neither locks the home's user out.
TEST_F(HomeLockTest, TheHomesUserKeepsItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the home's user";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directories(Data());
  ASSERT_EQ(::chown(Data().c_str(), kUser, kGroup), 0);
  {
    THomeLock root(File());
    ASSERT_TRUE(root.Acquire(100)) << root.Error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  auto asTheUser = [&] {
    return TChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) return false;
      static THomeLock lock(File());
      return lock.Acquire(100);
    });
  };
  {
    TChild user = asTheUser();
    EXPECT_TRUE(user.Ready());
  }
  // An older root run's file: root's, readable by all, writable by root.
  ASSERT_EQ(::chown(File().c_str(), 0, 0), 0);
  ::chmod(File().c_str(), 0644);
  TChild user = asTheUser();
  EXPECT_TRUE(user.Ready());
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(ReadFile(File()), std::to_string(user.Pid()) + "\n");
}

// The pid of a process that has ended (and been reaped).
pid_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A start names a holder only when that process holds the lock: the file
// names an ended program while a program that has just taken the lock (and
// not yet written its pid) holds it, or while another process holds a
// shared lock on it (the file is readable to the home's group), which is
// refused with that process named instead.
TEST_F(HomeLockTest, AStartNamesOnlyAHolderThatLives) {
  struct Case {
    const char* what;
    int lock;
  } cases[] = {{"a program that has just taken the lock", LOCK_EX}, {"another process's shared lock", LOCK_SH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(Data());
    const pid_t ended = EndedPid();
    dir_.Write("data/instance-lock", std::to_string(ended) + "\n");
    ::chmod(File().c_str(), 0640);
    TChild holder([&] {
      const int fd = ::open(File().c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 && ::flock(fd, c.lock | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.Ready());
    THomeLock start(File());
    EXPECT_FALSE(start.Acquire(100));
    EXPECT_NE(start.Holder().pid, ended);
    if (c.lock == LOCK_EX) {
      EXPECT_EQ(start.Error(), "");
      EXPECT_EQ(start.Holder().pid, holder.Pid());
    } else {
      EXPECT_NE(start.Error().find("held with a shared lock by the process " + std::to_string(holder.Pid())),
                std::string::npos)
          << start.Error();
    }
    std::filesystem::remove_all(Data());
  }
}

// A program whose lock file is removed or replaced under it still holds
// the home through its claim (the data folder's lock-owner-id): "/S" finds
// it there and the wait for its end waits for it; the work folders stay
// its own.
TEST_F(HomeLockTest, TheClaimKeepsAHomeWhoseLockFileWasRemoved) {
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {{"removed", [&] { std::filesystem::remove(File()); }},
               {"replaced by another file", [&] {
                  dir_.Write("data/other", "an operator's notes\n");
                  std::filesystem::rename(dir_ / "data/other", File());
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(Data());
    TChild program([&] { return HoldTheHomeAndItsClaim(); });
    ASSERT_TRUE(program.Ready());
    c.act();
    EXPECT_TRUE(HomeHeldByAnotherProcess(Data()));
    EXPECT_FALSE(WaitForHomeProgramEnd(File(), program.Pid(), 100ms));
    const TRunningHome home = FindHomeProgram(File());
    EXPECT_EQ(home.pid, program.Pid()) << home.error;
    EXPECT_EQ(home.error, "");
    const TStopResult stop = StopHomeProgram(File());
    EXPECT_EQ(stop.kind, TStopResult::kStopped) << stop.error;
    EXPECT_EQ(program.EndingSignal(), SIGTERM);
    EXPECT_FALSE(HomeHeldByAnotherProcess(Data()));
    std::filesystem::remove_all(Data());
  }
}

// A program whose lock file and claim are both removed or replaced under it
// ("rm data/*lock*") still holds the home through the home folder's lock: a
// start names it and takes nothing, "/S" finds and stops it, and the home
// is free once it has ended. A process of another program that locks the
// home folder is named as such, not as the home's program.
TEST_F(HomeLockTest, TheHomeFolderKeepsAHomeWhoseLockFilesWereRemoved) {
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {{"rm data/*lock*",
                [&] {
                  std::filesystem::remove(File());
                  std::filesystem::remove(dir_ / "data/lock-owner-id");
                }},
               {"both replaced by other files", [&] {
                  dir_.Write("data/other", "an operator's notes\n");
                  std::filesystem::rename(dir_ / "data/other", File());
                  dir_.Write("data/other", "0123456789abcdef\n");
                  std::filesystem::rename(dir_ / "data/other", dir_ / "data/lock-owner-id");
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(Data());
    TChild program([&] { return HoldTheHomeAndItsClaim(); });
    ASSERT_TRUE(program.Ready());
    c.act();
    EXPECT_TRUE(HomeHeldByAnotherProcess(Data()));
    {
      THomeLock start(File());
      EXPECT_FALSE(start.Acquire(100));
      EXPECT_EQ(start.Error(), "");
      EXPECT_EQ(start.Holder().pid, program.Pid());
    }
    EXPECT_FALSE(WaitForHomeProgramEnd(File(), program.Pid(), 100ms));
    const TRunningHome home = FindHomeProgram(File());
    EXPECT_EQ(home.pid, program.Pid()) << home.error;
    const TStopResult stop = StopHomeProgram(File());
    EXPECT_EQ(stop.kind, TStopResult::kStopped) << stop.error;
    EXPECT_EQ(program.EndingSignal(), SIGTERM);
    EXPECT_FALSE(HomeHeldByAnotherProcess(Data()));
    THomeLock after(File());
    EXPECT_TRUE(after.Acquire(100)) << after.Error();
    after.Release();
    std::filesystem::remove_all(Data());
  }
  // Another program holds the home folder locked (as flock(1) on it would).
  const pid_t locker = ::fork();
  if (locker == 0) {
    const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char* argv[] = {"sleep", "60", nullptr};
    ::execvp("sleep", const_cast<char**>(argv));
    ::_exit(1);
  }
  THomeLock start(File());
  for (int i = 0; i < 1000 && ExclusiveFlockHolder(dir_.path()) != locker; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ExclusiveFlockHolder(dir_.path()), locker);
  EXPECT_FALSE(start.Acquire(100));
  EXPECT_NE(start.Error().find("is locked by the process " + std::to_string(locker)), std::string::npos)
      << start.Error();
  ::kill(locker, SIGKILL);
  ::waitpid(locker, nullptr, 0);
}


// A holder that has begun to end keeps its lock until its files are closed,
// and from the start of its end its program file can no longer be named (a
// large program giving back its memory stays so for a second or more). A
// start waits for it as for one that is stopping, and "/S" finds it
// stopping; neither takes it for another program. Here the holder's first
// thread has ended and its second keeps the process (and the lock) until
// told to end it.
TEST_F(HomeLockTest, AHolderInItsEndIsWaitedFor) {
  std::filesystem::create_directories(Data());
  int ready[2], end[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(end), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::close(end[1]);
    std::thread([fd = end[0]] {
      char c = 0;
      (void)!::read(fd, &c, 1);
      ::_exit(0);
    }).detach();
    (void)!::write(ready[1], "1", 1);
    ::syscall(SYS_exit, 0);  // this thread alone
  }
  ::close(end[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  for (int i = 0; i < 500 && !ProcessIsEnding(holder); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ProcessIsEnding(holder));
  ASSERT_EQ(ExclusiveFlockHolder(dir_.path()), holder);

  const TRunningHome home = FindHomeProgram(File());
  EXPECT_EQ(home.error, "");
  EXPECT_EQ(home.pid, holder);
  EXPECT_TRUE(home.stopping);
  THomeLock start(File());
  EXPECT_FALSE(start.Acquire(100));
  EXPECT_EQ(start.Error(), "");
  EXPECT_EQ(start.Holder().pid, holder);
  EXPECT_TRUE(start.Holder().stopping);
  // Its end comes: the start that waits gets the home.
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    ::close(end[1]);
  });
  EXPECT_TRUE(start.Acquire(10000)) << start.Error();
  ender.join();
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kuvo
