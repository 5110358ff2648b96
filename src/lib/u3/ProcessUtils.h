#pragma once
// Process services: the message pump (a no-op here), processes of this
// program, and the single-instance guard per display name.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kuvo {

// The window-message queue does not exist on this platform; returns false.
bool ProcessPendingMessages();
// What "/S" found and did (StopHomeProgram, HomeLock.h).
struct TStopResult {
  enum TKind {
    kStopped,      // the stop signal went to the running instance
    kNoneRunning,  // no program holds the home
    kStopping,     // the running instance is stopping already (not signalled again)
    kFailed,       // an instance holds the lock and was not signalled (error says why)
  };
  TKind kind = kNoneRunning;
  pid_t pid = 0;     // the instance's pid (kStopped, kStopping, and kFailed when known)
  std::string file;  // its lock file
  std::string error;
};
bool IsWindowsVistaOrLater();

// The process's soft limit of open descriptors; 0 when there is none to
// speak of (unlimited or beyond int).
int DescriptorLimit();
// Raises the soft descriptor limit to the hard one (a shell hands a program
// 1024, which its connections alone may use up). The new soft limit.
int RaiseDescriptorLimit();

// The bytes of address space the process may still map under its limit
// (RLIMIT_AS); UINT64_MAX without a limit. A thread started without room
// for its stack and its allocator's own state faults inside the allocator
// (which no handler catches), so threads are started only where this
// leaves room for them (kThreadAddressSpace and what they allocate).
uint64_t AddressSpaceLeft();
inline constexpr uint64_t kThreadAddressSpace = uint64_t{12} << 20;  // stack, allocator arena, slack

// Fills buf with n bytes from the kernel's random source; throws
// EEnvironmentError with `what` in the message when none are to be had.
void FillRandomBytes(unsigned char* buf, size_t n, const char* what);
// `bytes` random bytes as lower-case hex (twice as many digits); throws as
// FillRandomBytes does.
std::string RandomHexString(size_t bytes, const char* what);

// Takes the other users' bits out of the process's file-creation mask, so
// that nothing the program creates (its logs, the log and data folders, the
// sessions' work folders and files) is open to other users of the machine;
// the owner's and the group's bits stay as the mask had them, and no mode is
// ever widened. Called first thing in main, before any thread exists.
void KeepFilesFromOtherUsers();
// Makes the process run as the user uid for good (real, effective and saved
// user and group ids): its groups are the user's own (its primary group and
// supplementary groups) when the user database names it, else gid alone.
// The process stays dumpable, so that the user's own tools ("/S", "/B") see
// its entries in /proc; XDG_RUNTIME_DIR is dropped when it is not that
// user's folder, and HOME, USER and LOGNAME name the user. A user the user
// database does not name keeps nothing of root's: HOME is `home`, USER and
// LOGNAME are its uid (the caller drops the rest of root's values). "" when
// done, else why not (some ids may have changed by then: the caller ends
// the process). REQUIRES: effective user root, no other thread of the
// program started yet.
std::string RunAsUser(uid_t uid, gid_t gid, const std::string& home);

// Whether the signal sig was ignored when the process began (its parent set
// it so: nohup for SIGHUP, a script's background job for SIGINT): such a
// signal stays ignored, also where the program blocks it to take it on a
// thread of its own (the kernel queues a blocked signal even when it is
// ignored). Noted before main runs.
bool IgnoredAtStart(int sig);

// The process's file-creation mask as the kernel reports it (without
// changing it, so any thread may ask).
mode_t FileCreationMask();

// For a child made by fork, first thing: keeps the descriptor `keep` only
// (moved above the standard streams, which go to /dev/null) and closes
// every other descriptor of the program (listening sockets, the home's
// lock, pipes and files), so that a child left waiting (on a filesystem
// that does not answer) holds no port, lock or output of its parent or of
// the parent's caller. The descriptor now kept, or -1 (the child then
// ends). Plain system calls only (safe after fork in a program with
// threads).
int KeepOnlyDescriptor(int keep);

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

// True when no process pid exists on this machine, or only as a zombie (it
// ended and its parent has not waited for it yet); false for this process,
// for pids not above 0, and when the kernel does not say (a process of
// another user is alive).
bool ProcessIsGone(int64_t pid);

// True when process pid has begun to end (or has ended and waits for its
// parent): whatever it holds is let go soon, though its program file may no
// longer be named. False for this process and for pids not above 0.
bool ProcessIsEnding(int64_t pid);

// The stop signal during the start (noted by the watch of TStopSignals):
// the start's waits for the locks of an instance that is stopping end when
// it came, as its other waits do. Thread-safe; never throw.
void NoteTheStopSignal() noexcept;
bool TheStopSignalCame() noexcept;

// What the lock file says about the process that holds it.
struct TInstanceHolder {
  pid_t pid = 0;          // 0 when unknown
  bool stopping = false;  // the holder has begun to stop
};

// Holds the lock file "<display name> Mutex" with this process's pid while it
// lives (one instance per display name; one per home is THomeLock's). The
// file is opened without following a symbolic link and is used only when it
// is a regular file owned by this user and writable by nobody else, in a
// folder of this user or root that other users may not write.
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
