#include "ProcessUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <cerrno>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

bool ProcessPendingMessages() { return false; }

bool IsWindowsVistaOrLater() { return true; }

void FillRandomBytes(unsigned char* buf, size_t n, const char* what) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw EEnvironmentError(std::string("No random numbers for ") + what);
    got += static_cast<size_t>(r);
  }
}

std::string InstanceLockDir() {
  const char* dir = std::getenv("KUVO_LOCK_DIR");
  return (dir && *dir) ? dir : "/tmp";
}

std::string InstanceLockFile(const std::string& displayName) {
  return InstanceLockDir() + "/" + ReplaceNonAlphaNum(displayName + " Mutex") + ".lock";
}

void StopExecute(const std::string& caption, bool sendNotPost) {
  (void)sendNotPost;  // the signal is always delivered without waiting
  try {
    std::string file = InstanceLockFile(caption);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Only a file still locked by its holder names a running instance; a
    // stale pid left by a crashed process must not be signalled.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    char buf[32] = {};
    ssize_t n = held ? ::read(fd, buf, sizeof buf - 1) : 0;
    ::close(fd);
    auto pid = TryStrToInt(Trim(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    if (held && pid && *pid > 0 && *pid != ::getpid()) ::kill(*pid, SIGTERM);
  } catch (const std::exception& e) {
    ApplicationLogger().Log(kLogError, std::string("An error occured in StopExecute. Message: ") +
                                           e.what());
  }
}

TSingleInstance::TSingleInstance(std::string displayName)
    : file_(InstanceLockFile(displayName)) {}

TSingleInstance::~TSingleInstance() { Release(); }

bool TSingleInstance::Acquire(int timeoutMs) {
  if (fd_ >= 0) return true;
  int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock is held even when the pid could not be written; "/S" then
    // cannot find this instance, which is logged.
    ApplicationLogger().Log(kLogError, "Cannot write the instance lock file " + file_);
  }
  fd_ = fd;
  return true;
}

void TSingleInstance::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kuvo
