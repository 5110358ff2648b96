#pragma once
// One program per home. The home's lock is the file "instance-lock" in its
// data folder, held with an exclusive flock by the program that runs the
// home, from before it touches anything of the home until its process ends,
// and holding that program's pid (and "stopping" once its stop has begun).
// Every start, "/S" and "/B" of the home reaches that one file, whatever
// their user, environment (XDG_RUNTIME_DIR, KUVO_LOCK_DIR) or the path (a
// link, a bind mount) by which they reach the home: the lock belongs to the
// file, not to a name.
//
// The file is opened without following a link and used only when it is a
// regular file with one name that other users may not write, in a data
// folder that other users may not write. A file made or opened by root is
// given to the data folder's owner and group, so a start as root never
// locks the home's user out; a file this user may read but not write (left
// by another user of the home) is replaced, under its lock, by one of its
// own. A file system without file locks is refused with that reason.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "ProcessUtils.h"

namespace kuvo {

// The lock file of the home the settings name (the data folder's
// "instance-lock").
std::string HomeLockFile();

class THomeLock {
 public:
  explicit THomeLock(std::string file);
  ~THomeLock();
  THomeLock(const THomeLock&) = delete;
  THomeLock& operator=(const THomeLock&) = delete;

  // Tries for timeoutMs; false when another process holds the home (Holder()
  // names it) or the lock cannot be used (Error() says why). When the first
  // try finds the home held, onBusy is called once with the holder before
  // the waiting goes on. Makes the data folder when it is missing.
  bool Acquire(int timeoutMs = 500,
               const std::function<void(const TInstanceHolder&)>& onBusy = {});
  // Writes the stopping mark for a second start and "/S" to see.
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

// The program that holds the home of `lockFile`, as "/S" and "/B" see it.
struct TRunningHome {
  pid_t pid = 0;          // 0: no program holds the home (or error says why it is not known)
  bool stopping = false;  // its stop has begun
  uid_t user = 0;         // the user the program runs as
  std::string error;      // why the holder cannot be reached or trusted; "" when none
};
// A holder is named only when the lock is held, its pid is a process of this
// very program that has the lock file open, and this user may signal it
// (root, or the same user). Never throws.
TRunningHome FindHomeProgram(const std::string& lockFile);

// "/S": sends SIGTERM to the program FindHomeProgram finds, unless its stop
// has begun already (kStopping); does not wait for it to end. Never throws.
TStopResult StopHomeProgram(const std::string& lockFile);

// Waits until the program `pid` no longer holds the home of lockFile (its
// process has ended), at most `limit`; true when it has.
bool WaitForHomeProgramEnd(const std::string& lockFile, pid_t pid, std::chrono::milliseconds limit);

// True when a process other than this one holds the lock of the home whose
// data folder is dataDir (a program runs there that is not this one).
bool HomeHeldByAnotherProcess(const std::string& dataDir);

}  // namespace kuvo
