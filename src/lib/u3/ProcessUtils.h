#pragma once
// Process services: the message pump (a no-op here), stopping a running
// instance, and the single-instance guard per display name.
#include <cstddef>
#include <string>

namespace kuvo {

// The window-message queue does not exist on this platform; returns false.
bool ProcessPendingMessages();
// Sends SIGTERM to the instance that holds the lock of `caption` (a display
// name). Does nothing when no instance runs. Errors are logged, never thrown.
void StopExecute(const std::string& caption, bool sendNotPost);
bool IsWindowsVistaOrLater();

// Fills buf with n bytes from the kernel's random source; throws
// EEnvironmentError with `what` in the message when none are to be had.
void FillRandomBytes(unsigned char* buf, size_t n, const char* what);

// The folder that holds the instance lock files (KUVO_LOCK_DIR, else /tmp).
std::string InstanceLockDir();
std::string InstanceLockFile(const std::string& displayName);

// Holds the lock file "<display name> Mutex" with this process's pid while it
// lives. Acquire tries for timeoutMs and returns false when another process
// holds it.
class TSingleInstance {
 public:
  explicit TSingleInstance(std::string displayName);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  bool Acquire(int timeoutMs = 500);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string file_;
  int fd_ = -1;
};

}  // namespace kuvo
