#pragma once
// Process services: the message pump (a no-op here), stopping a running
// instance, and the single-instance guard per display name.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kuvo {

// The window-message queue does not exist on this platform; returns false.
bool ProcessPendingMessages();
// Sends SIGTERM to the instance that holds the lock of `caption` (a display
// name). Does nothing when no instance runs, when the lock file is not safe
// (see TSingleInstance), or when the pid in it is not a process of this very
// program (a stale or planted pid is never signalled). Errors are logged,
// never thrown.
void StopExecute(const std::string& caption, bool sendNotPost);
bool IsWindowsVistaOrLater();

// The process's soft limit of open descriptors; 0 when there is none to
// speak of (unlimited or beyond int).
int DescriptorLimit();
// Raises the soft descriptor limit to the hard one (a shell hands a program
// 1024, which its connections alone may use up). The new soft limit.
int RaiseDescriptorLimit();

// Fills buf with n bytes from the kernel's random source; throws
// EEnvironmentError with `what` in the message when none are to be had.
void FillRandomBytes(unsigned char* buf, size_t n, const char* what);

// The folder that holds the instance lock files: KUVO_LOCK_DIR when set
// (tests), else InstanceLockDirFor the effective user, $XDG_RUNTIME_DIR and
// the home's log folder.
std::string InstanceLockDir();
// "/run/kuvoport" for root; else xdgRuntimeDir when it is an absolute path;
// else homeLogDir. Never a world-writable folder such as /tmp.
std::string InstanceLockDirFor(uid_t euid, const char* xdgRuntimeDir,
                               const std::string& homeLogDir);
std::string InstanceLockFile(const std::string& displayName);

// True when pid is a running process of the same program file as this one.
bool IsProcessOfThisProgram(pid_t pid);

// True when no process pid exists on this machine; false for this process,
// for pids not above 0, and when the kernel does not say (a process of
// another user is alive).
bool ProcessIsGone(int64_t pid);

// What the lock file says about the process that holds it.
struct TInstanceHolder {
  pid_t pid = 0;          // 0 when unknown
  bool stopping = false;  // the holder has begun to stop
};

// The instance of this very program that holds the lock of `caption` now:
// pid 0 when none runs (a stale pid left by a crashed process is not one).
// error says why when the lock file is not safe to use (see TSingleInstance);
// a lock folder that does not exist is no error (nothing runs).
TInstanceHolder RunningInstance(const std::string& caption, std::string& error);

// Holds the lock file "<display name> Mutex" with this process's pid while it
// lives. The file is opened without following a symbolic link and is used
// only when it is a regular file owned by this user and writable by nobody
// else, in a folder of this user or root that only its owner may write.
class TSingleInstance {
 public:
  explicit TSingleInstance(std::string displayName);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // Tries for timeoutMs; false when another process holds the lock (Holder()
  // names it) or the lock file is not safe to use (Error() says why). When
  // the first try finds the lock held, onBusy is called once with the holder
  // before the waiting goes on.
  bool Acquire(int timeoutMs = 500,
               const std::function<void(const TInstanceHolder&)>& onBusy = {});
  // Writes the stopping mark for a second instance to see. REQUIRES: Held().
  void MarkStopping();
  void Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& File() const { return file_; }
  const std::string& Error() const { return error_; }
  const TInstanceHolder& Holder() const { return holder_; }

 private:
  std::string file_;
  std::string error_;
  TInstanceHolder holder_;
  int fd_ = -1;
};

}  // namespace kuvo
