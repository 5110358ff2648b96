#pragma once
// One program per home. What decides is an exclusive flock on the home
// folder itself (opened as a folder), which the program that runs the home
// holds from before it touches anything of the home until its process ends:
// no removal or replacement of files in the home takes it away, and every
// start reaches the same folder whatever the path (a link, a bind mount) by
// which it names the home. Beside it the program holds the file
// "instance-lock" in the data folder, with an exclusive flock too, holding
// its pid (and "stopping" once its stop has begun), for "/S", "/B" and the
// tools that read it; "/S" and "/B" find the program through the folder's
// lock when that file was removed or replaced.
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
#include <vector>

#include "ProcessUtils.h"

namespace kuvo {

// The lock file of the home the settings name (the data folder's
// "instance-lock").
std::string HomeLockFile();
// The file of the home's lock-owner claim (LockOwners.h) beside lockFile
// ("lock-owner-id"): the program that runs the home holds it locked for its
// whole run too, so the home stays held when its lock file is removed or
// replaced under the running program.
std::string HomeClaimFileBeside(const std::string& lockFile);

// A process that holds a flock on a file, as the kernel lists it
// (/proc/locks): pid 0 when the kernel does not name it (a process of
// another pid namespace).
struct TFlockHolder {
  pid_t pid = 0;
  bool exclusive = false;
};
// The flocks held on the file (dev, ino); waiting requests are left out.
std::vector<TFlockHolder> FlockHolders(dev_t dev, ino_t ino);
// The pid of the process that holds an exclusive flock on file: 0 when none
// is held, -1 when one is held by a process the kernel does not name.
pid_t ExclusiveFlockHolder(const std::string& file);
// The home folder of the home whose lock file is lockFile (the data folder's
// parent): the folder the running program holds locked.
std::string HomeFolderBeside(const std::string& lockFile);

class THomeLock {
 public:
  explicit THomeLock(std::string file);
  ~THomeLock();
  THomeLock(const THomeLock&) = delete;
  THomeLock& operator=(const THomeLock&) = delete;

  // Tries for timeoutMs; false when another process holds the home (Holder()
  // names it) or the lock cannot be used (Error() says why). The home
  // folder's lock comes first, then the lock file's. A holder is named only
  // when the kernel lists that very process as holding the lock (or, where
  // it names none, when the process the file names lives); another
  // process's shared lock on the folder or the file (a user who may read
  // them) is an Error() naming that process, and so is an exclusive lock on
  // the folder held by a process that is seen not to be this program. When
  // the first try finds the home held, onBusy is called once with the
  // holder before the waiting goes on. Makes the data folder when it is
  // missing, once the home folder is held.
  bool Acquire(int timeoutMs = 500,
               const std::function<void(const TInstanceHolder&)>& onBusy = {});
  // Writes the stopping mark for a second start and "/S" to see.
  void MarkStopping();
  void Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& File() const { return file_; }
  const std::string& Error() const { return error_; }
  // Set when the home folder's file system keeps no locks on folders: the
  // lock file alone holds the home (said once at the start).
  const std::string& Note() const { return note_; }
  const TInstanceHolder& Holder() const { return holder_; }
  // What the file said when this process took it: the program that ran the
  // home before (pid 0 when the file was new or empty).
  const TInstanceHolder& Previous() const { return previous_; }

 private:
  // Holder() and Error() for a lock that another process holds on fd.
  void JudgeHolder(int fd);
  // Takes the home folder's lock, trying until deadline; false with Holder()
  // or Error() set.
  bool TakeFolder(std::chrono::steady_clock::time_point deadline, bool& first,
                  const std::function<void(const TInstanceHolder&)>& onBusy);
  // Holder() and Error() for the folder's lock that another process holds.
  void JudgeFolderHolder(int folderFd);

  std::string file_;
  std::string error_;
  std::string note_;
  TInstanceHolder holder_;
  TInstanceHolder previous_;
  int fd_ = -1;
  int folder_fd_ = -1;  // the home folder, flock'ed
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
// (root, or the same user). When nothing holds the lock file (it was
// removed or replaced under the running program), the program that holds
// the home's lock-owner claim is found instead, and when nothing holds that
// either, the program that holds the home folder's lock, on the same terms.
// Never throws.
TRunningHome FindHomeProgram(const std::string& lockFile);

// "/S": sends SIGTERM to the program FindHomeProgram finds, unless its stop
// has begun already (kStopping); does not wait for it to end. Never throws.
TStopResult StopHomeProgram(const std::string& lockFile);

// Waits until the program `pid` no longer holds the home of lockFile (its
// process has ended: neither the lock file nor the home's claim is held by
// it), at most `limit`; true when it has.
bool WaitForHomeProgramEnd(const std::string& lockFile, pid_t pid, std::chrono::milliseconds limit);

// Whether a flock that failed with `error` failed because the file system
// keeps no locks on folders (NFS emulates flock with byte-range locks, which
// a folder opened for reading cannot take): a home there runs as before the
// folder's lock, held by its lock file alone, and so are its work folders.
bool KeepsNoFolderLocks(int error);

// True while this process holds the lock file of the home it runs.
bool HomeLockHeldHere();

// True when a process other than this one holds the lock of the home whose
// data folder is dataDir (a program runs there that is not this one): the
// home folder's, the lock file's or the claim's.
bool HomeHeldByAnotherProcess(const std::string& dataDir);

}  // namespace kuvo
