#include "HomeLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "ProcessUtils.h"
#include "ProcessUtils_internal.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLockName = "instance-lock";
constexpr const char* kClaimName = "lock-owner-id";
// Never through a link; a FIFO or device planted under the name is not
// waited on (and is refused once opened).
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// The home folder, opened as a folder (a link to it is followed: the
// folder's lock belongs to the folder, whatever names it).
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// How often a start opens the file again when it was replaced between its
// open and its lock.
constexpr int kMaxReopens = 16;

std::mutex g_held_mutex;  // guards the three below
bool g_held = false;      // this process holds a home lock
dev_t g_held_dev = 0;
ino_t g_held_ino = 0;

void NoteHeld(int fd) {
  struct stat st {};
  std::scoped_lock guard(g_held_mutex);
  g_held = fd >= 0 && ::fstat(fd, &st) == 0;
  g_held_dev = st.st_dev;
  g_held_ino = st.st_ino;
}

bool HeldHere(const struct stat& st) {
  std::scoped_lock guard(g_held_mutex);
  return g_held && g_held_dev == st.st_dev && g_held_ino == st.st_ino;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string FolderOf(const std::string& file) { return RemoveTrailingDelimiter(ExtractFilePath(file)); }

std::string NoFolderLocksText(const std::string& folder, int error) {
  return "the file system of the home folder " + folder + " keeps no locks on folders (flock: " +
         std::strerror(error) + "): the home is held by its lock file alone, which a removal of the home's "
         "files can take away; keep the home on a local file system";
}

// Who owns file, for a text that says why this user cannot open it: "" when
// it is this user's (or cannot be seen).
std::string OwnerHint(const std::string& file, int error) {
  struct stat st {};
  if (error != EACCES || ::lstat(file.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return "";
  return " (it belongs to uid " + std::to_string(st.st_uid) +
         ": give the home's files back to its user, or remove the file while no program runs on the home)";
}

std::string NoLocksText(const std::string& file, int error) {
  return "the file system of " + FolderOf(file) + " keeps no file locks (flock: " + std::strerror(error) +
         "), so one program per home cannot be ensured there: keep the home's data folder on a local file "
         "system (or a network one whose mount passes locks to its server)";
}

// The data folder may hold the lock: a folder other users may not write.
bool UsableFolder(const std::string& file, struct stat& dir, std::string& error) {
  const std::string folder = FolderOf(file);
  if (::stat(folder.c_str(), &dir) != 0) {
    error = "the home's data folder " + folder + " cannot be reached: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(dir.st_mode)) {
    error = "the home's data folder " + folder + " is not a folder";
    return false;
  }
  if ((dir.st_mode & S_IWOTH) != 0) {
    error = "the home's data folder " + folder + " may be written by other users (chmod o-w " + folder + ")";
    return false;
  }
  return true;
}

// An opened lock file may be used: a regular file with one name that other
// users may not write.
bool UsableFile(int fd, const std::string& file, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    error = "the home's lock file " + file + " is not a plain file with one name; remove it";
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    error = "the home's lock file " + file + " may be written by other users; remove it";
    return false;
  }
  return true;
}

// The lock file root holds is the home user's: the data folder's owner and
// group get it, so that user takes the lock again after root's run.
void GiveToTheHomeUser(int fd, const std::string& file) {
  struct stat dir {}, st {};
  if (::geteuid() != 0 || ::stat(FolderOf(file).c_str(), &dir) != 0 || ::fstat(fd, &st) != 0) return;
  if (st.st_uid != dir.st_uid || st.st_gid != dir.st_gid) (void)!::fchown(fd, dir.st_uid, dir.st_gid);
}

// Opens the lock file for a start (made when missing): read-write, else
// read-only when this user may only read it (writable false then). -1 with
// error set when it cannot be used.
int OpenForStart(const std::string& file, bool& writable, std::string& error) {
  ForceDirectories(FolderOf(file));
  struct stat dir {}, st {};
  if (!UsableFolder(file, dir, error)) return -1;
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = "the home's lock file " + file + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a plain file") +
            "; remove it";
    return -1;
  }
  writable = true;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0644);
  if (fd < 0 && errno == EACCES) {
    writable = false;
    fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
  }
  if (fd < 0) {
    const int e = errno;
    // A start of root has become the home's user by now: the file's owner
    // is what the operator mends.
    std::string hint = OwnerHint(file, e);
    if (hint.empty() && e == EACCES) hint = " (start the program as the home's user)";
    error = e == ELOOP ? "the home's lock file " + file + " is a symbolic link; remove it"
                       : "cannot open the home's lock file " + file + ": " + std::strerror(e) + hint;
    return -1;
  }
  if (!UsableFile(fd, file, error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t ProcessOwner(pid_t pid);

std::string ProcessText(pid_t pid) {
  if (pid <= 0) return "a process of another pid namespace";
  const int64_t owner = ProcessOwner(pid);
  return "the process " + std::to_string(pid) + (owner >= 0 ? " (uid " + std::to_string(owner) + ")" : "");
}

// Takes the lock of fd, trying until deadline. 0 when taken; EWOULDBLOCK
// when another process held it throughout (holder filled in); else the
// errno of a file system without locks.
int TakeLock(int fd, Clock::time_point deadline, TInstanceHolder& holder, bool& first,
             const std::function<void(const TInstanceHolder&)>& onBusy) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    holder = internal::ReadInstanceHolder(fd);
    if (first && onBusy) onBusy(holder);
    first = false;
    if (Clock::now() >= deadline || TheStopSignalCame()) return EWOULDBLOCK;
    std::this_thread::sleep_for(20ms);
  }
}

// A lock file this user may read but not write (another user of the home
// made it) is replaced by one of this user, locked before it takes the
// name, while this process holds the old one's lock: a start that opened
// the old file finds it no longer named and opens the new one. The new
// file's descriptor; -1 with error set. oldFd is closed either way.
int ReplaceHeldFile(int oldFd, const std::string& file, std::string& error) {
  struct stat old {};
  (void)::fstat(oldFd, &old);
  std::string temp;
  int fd = -1;
  try {
    temp = FolderOf(file) + "/." + kLockName + "." + RandomHexString(8, "the home's lock file");
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0644);
  } catch (const std::exception&) {
    fd = -1;
  }
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
    error = "the home's lock file " + file + " belongs to uid " + std::to_string(old.st_uid) +
            " and this user may not write it: remove it, or start the program as that user";
    if (fd >= 0) {
      ::unlink(temp.c_str());
      ::close(fd);
    }
    ::close(oldFd);
    return -1;
  }
  ::close(oldFd);
  return fd;
}

// The owner of a running process; -1 when it is gone or not to be seen.
int64_t ProcessOwner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return st.st_uid;
}

// True when the process pid has the file `file` open.
bool HasFileOpen(pid_t pid, const struct stat& file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((fds + "/" + entry->d_name).c_str(), &st) == 0 && SameFile(st, file)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Reads the holder of the lock file when the lock is held (st: the file);
// false when nothing holds it or it cannot be read (home.error says why).
bool ReadHeldLock(const std::string& file, TInstanceHolder& holder, struct stat& st, TRunningHome& home) {
  const int fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return false;  // no program has run on this home
    home.error = e == ELOOP ? "the home's lock file " + file + " is a symbolic link"
                            : "cannot read the home's lock file " + file + ": " + std::strerror(e) +
                                  (e == EACCES ? " (run it as the home's user or as root)" : "");
    return false;
  }
  bool held = false;
  if (UsableFile(fd, file, home.error) && ::fstat(fd, &st) == 0) {
    const int probe = ::flock(fd, LOCK_SH | LOCK_NB), probeError = errno;
    held = probe != 0 && probeError == EWOULDBLOCK;
    if (probe != 0 && !held) home.error = NoLocksText(file, probeError);
    if (held) holder = internal::ReadInstanceHolder(fd);
  }
  ::close(fd);  // the probe's own lock, if it got one, goes with it
  return held;
}

// The program that holds the home's claim when nothing holds its lock file
// (the file was removed or replaced under it): its pid in holder and the
// claim file in st; false when no process holds the claim (home.error set
// when one that cannot be named does).
bool ReadHeldClaim(const std::string& file, TInstanceHolder& holder, struct stat& st, TRunningHome& home) {
  const std::string claim = HomeClaimFileBeside(file);
  if (::lstat(claim.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const pid_t pid = ExclusiveFlockHolder(claim);
  if (pid < 0)
    home.error = "the home's claim " + claim + " is held by a process that this system does not name";
  if (pid <= 0 || pid == ::getpid()) return false;
  holder = {pid, false};
  return true;
}

// What the lock file says, read without taking its lock; {} when it cannot
// be read.
TInstanceHolder PeekLockFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return {};
  struct stat st {};
  TInstanceHolder holder;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) holder = internal::ReadInstanceHolder(fd);
  ::close(fd);
  return holder;
}

// The program that holds the home folder's lock when neither the lock file
// nor the claim is held (both were removed or replaced under it): its pid
// in holder (stopping when the lock file names it so) and the folder in st;
// false when no process holds the folder's lock exclusively (home.error set
// when one that cannot be named does).
bool ReadHeldFolder(const std::string& file, TInstanceHolder& holder, struct stat& st, TRunningHome& home) {
  const std::string folder = HomeFolderBeside(file);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const pid_t pid = ExclusiveFlockHolder(folder);
  if (pid < 0)
    home.error = "the home folder " + folder + " is held by a process that this system does not name";
  if (pid <= 0 || pid == ::getpid()) return false;
  const TInstanceHolder named = PeekLockFile(file);
  holder = {pid, named.pid == pid && named.stopping};
  return true;
}

// One look at the lock file for "/S" and "/B". again: the holder may not
// have written its pid yet (a program that has just taken the lock).
TRunningHome LookAtHolder(const std::string& file, bool& again) {
  TRunningHome home;
  TInstanceHolder holder;
  struct stat st {};
  again = false;
  std::string held = file;
  if (!ReadHeldLock(file, holder, st, home)) {
    if (!home.error.empty()) return home;
    if (ReadHeldClaim(file, holder, st, home)) {
      held = HomeClaimFileBeside(file);
    } else {
      if (!home.error.empty() || !ReadHeldFolder(file, holder, st, home)) return home;
      held = HomeFolderBeside(file);
    }
  }
  home.pid = holder.pid;
  home.stopping = holder.stopping;
  const std::string named = "the process " + std::to_string(holder.pid) + " that " + held + " names";
  const int64_t owner = holder.pid > 0 && holder.pid != ::getpid() ? ProcessOwner(holder.pid) : -1;
  again = true;
  if (owner < 0) {
    home.error = "the home's lock file " + held + " is held but names no running process";
    return home;
  }
  home.user = static_cast<uid_t>(owner);
  if (::geteuid() != 0 && home.user != ::geteuid()) {
    again = false;
    home.error = "the program of this home runs as another user (uid " + std::to_string(owner) +
                 "): run it as that user or as root";
  } else if (ProcessIsEnding(holder.pid)) {
    home.stopping = true;  // it lets the home go in a moment
    again = false;
  } else if (!IsProcessOfThisProgram(holder.pid)) {
    home.error = named + " is not this program (run it with the program file the instance runs)";
  } else if (!HasFileOpen(holder.pid, st)) {
    home.error = named + " does not hold it";
  } else {
    again = false;
  }
  return home;
}

}  // namespace

std::string HomeLockFile() { return RemoveTrailingDelimiter(GetAppDataDir()) + "/" + kLockName; }

std::string HomeClaimFileBeside(const std::string& lockFile) { return FolderOf(lockFile) + "/" + kClaimName; }

std::string HomeFolderBeside(const std::string& lockFile) {
  const std::string home = FolderOf(FolderOf(lockFile));
  return home.empty() ? "/" : home;
}

std::vector<TFlockHolder> FlockHolders(dev_t dev, ino_t ino) {
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(dev), minor(dev),
                static_cast<unsigned long long>(ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a request waiting for
  // the lock has "->" after the number.
  std::vector<TFlockHolder> out;
  std::ifstream locks("/proc/locks");
  std::string line;
  for (int n = 0; n < 100000 && std::getline(locks, line); ++n) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind != "FLOCK" || where != device) continue;
    out.push_back({static_cast<pid_t>(std::max(0, TryStrToInt(pid).value_or(0))), access == "WRITE"});
  }
  return out;
}

pid_t ExclusiveFlockHolder(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  for (const TFlockHolder& holder : FlockHolders(st.st_dev, st.st_ino))
    if (holder.exclusive) return holder.pid > 0 ? holder.pid : -1;
  return 0;
}

THomeLock::THomeLock(std::string file) : file_(std::move(file)) {}

THomeLock::~THomeLock() { Release(); }

bool THomeLock::TakeFolder(Clock::time_point deadline, bool& first,
                           const std::function<void(const TInstanceHolder&)>& onBusy) {
  const std::string folder = HomeFolderBeside(file_);
  const int fd = ::open(folder.c_str(), kFolderOpenFlags);
  if (fd < 0) {
    const int e = errno;
    error_ = "cannot open the home folder " + folder + ": " + std::strerror(e) + OwnerHint(folder, e);
    return false;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      folder_fd_ = fd;
      return true;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      if (KeepsNoFolderLocks(e)) {
        note_ = NoFolderLocksText(folder, e);
        return true;
      }
      error_ = "cannot lock the home folder " + folder + ": " + std::strerror(e);
      return false;
    }
    JudgeFolderHolder(fd);
    // Only a live holder that the kernel names is waited for aloud.
    if (first && onBusy && error_.empty() && holder_.pid > 0) onBusy(holder_);
    first = false;
    if (Clock::now() >= deadline || TheStopSignalCame()) {
      ::close(fd);
      return false;
    }
    error_.clear();
    std::this_thread::sleep_for(20ms);
  }
}

void THomeLock::JudgeFolderHolder(int folderFd) {
  holder_ = {};
  struct stat st {};
  if (::fstat(folderFd, &st) != 0) return;
  const std::string folder = HomeFolderBeside(file_);
  const std::vector<TFlockHolder> holders = FlockHolders(st.st_dev, st.st_ino);
  const TInstanceHolder named = PeekLockFile(file_);
  for (const TFlockHolder& holder : holders) {
    if (!holder.exclusive) continue;
    pid_t pid = holder.pid;
    // A process of another pid namespace: the pid the lock file names, if
    // that process lives.
    if (pid <= 0 && named.pid > 0 && !ProcessIsGone(named.pid)) pid = named.pid;
    if (pid <= 0) {
      error_ = "the home folder " + folder + " is held by a process that this system does not name";
      return;
    }
    // A process in its end lets the lock go in a moment, whatever it ran
    // (a program that has stopped: its program file can no longer be named
    // while it gives back its memory): waited for as one that is stopping.
    if (ProcessIsEnding(pid)) {
      holder_ = {pid, true};
      return;
    }
    // A process this user may look at and that is not this program (a user
    // who may read the home folder can lock it).
    const int64_t owner = ProcessOwner(pid);
    if (owner >= 0 && (::geteuid() == 0 || static_cast<uid_t>(owner) == ::geteuid()) &&
        !IsProcessOfThisProgram(pid)) {
      error_ = "the home folder " + folder + " is locked by " + ProcessText(pid) +
               ", which is not this program: end that process, then start again";
      return;
    }
    holder_ = {pid, named.pid == pid && named.stopping};
    return;
  }
  for (const TFlockHolder& holder : holders) {
    error_ = "the home folder " + folder + " is held with a shared lock by " + ProcessText(holder.pid) +
             ", which does not run this home (a user who may read the folder can lock it): end that process, "
             "then start again";
    return;
  }
  // Released between the try and the look: the next try takes it.
}

bool THomeLock::Acquire(int timeoutMs, const std::function<void(const TInstanceHolder&)>& onBusy) {
  if (fd_ >= 0) return true;
  error_.clear();
  holder_ = {};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool first = true;
  // The home folder first: whatever was removed or replaced in the home, a
  // program that runs on it holds this.
  if (folder_fd_ < 0 && !TakeFolder(deadline, first, onBusy)) return false;
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    bool writable = false;
    int fd = OpenForStart(file_, writable, error_);
    if (fd < 0) {
      Release();
      return false;
    }
    const int taken = TakeLock(fd, deadline, holder_, first, onBusy);
    if (taken != 0) {
      if (taken != EWOULDBLOCK) error_ = NoLocksText(file_, taken);
      if (taken == EWOULDBLOCK) JudgeHolder(fd);
      ::close(fd);
      Release();
      return false;
    }
    // Taken: the lock counts only while the name still leads to this file.
    struct stat atPath {}, mine {};
    if (::lstat(file_.c_str(), &atPath) != 0 || ::fstat(fd, &mine) != 0 || !SameFile(atPath, mine)) {
      ::close(fd);
      continue;
    }
    previous_ = internal::ReadInstanceHolder(fd);
    if (!writable && (fd = ReplaceHeldFile(fd, file_, error_)) < 0) {
      Release();
      return false;
    }
    GiveToTheHomeUser(fd, file_);
    holder_ = {};
    if (!internal::WriteInstanceHolder(fd, false)) {
      error_ = "cannot write the home's lock file " + file_ + ": " + std::strerror(errno);
      ::close(fd);
      Release();
      return false;
    }
    fd_ = fd;
    NoteHeld(fd_);
    return true;
  }
  error_ = "the home's lock file " + file_ + " was replaced at every try";
  Release();
  return false;
}

void THomeLock::JudgeHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::vector<TFlockHolder> holders = FlockHolders(st.st_dev, st.st_ino);
  const TFlockHolder* shared = nullptr;
  for (const TFlockHolder& holder : holders) {
    if (holder.exclusive) {
      // The kernel's word over the file's: a program that has just taken
      // the lock has not written its pid yet.
      if (holder.pid > 0 && holder.pid != holder_.pid) holder_ = {holder.pid, false};
      return;
    }
    if (!shared) shared = &holder;
  }
  if (shared) {
    holder_ = {};
    error_ = "the home's lock file " + file_ + " is held with a shared lock by " + ProcessText(shared->pid) +
             ", which does not run this home (a user who may read the file can lock it): end that process, "
             "then start again";
  } else if (holders.empty() && (holder_.pid <= 0 || ProcessIsGone(holder_.pid))) {
    error_ = "the home's lock file " + file_ + " is held by a process that this system does not name" +
             (holder_.pid > 0 ? " (not the process " + std::to_string(holder_.pid) + " it names, which has ended)"
                              : std::string());
    holder_ = {};
  }
}

void THomeLock::MarkStopping() {
  if (fd_ >= 0 && !internal::WriteInstanceHolder(fd_, true))
    ApplicationLogger().Log(kLogError, "Cannot write the home's lock file " + file_);
}

void THomeLock::Release() {
  if (fd_ >= 0) {
    NoteHeld(-1);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
  if (folder_fd_ >= 0) {
    ::flock(folder_fd_, LOCK_UN);
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
}

TRunningHome FindHomeProgram(const std::string& lockFile) {
  TRunningHome home;
  try {
    for (int attempt = 0;; ++attempt) {
      bool again = false;
      home = LookAtHolder(lockFile, again);
      if (!again || attempt >= 10) return home;
      std::this_thread::sleep_for(100ms);
    }
  } catch (const std::exception& e) {
    home = {};
    home.error = e.what();
  }
  return home;
}

TStopResult StopHomeProgram(const std::string& lockFile) {
  const TRunningHome home = FindHomeProgram(lockFile);
  TStopResult result{TStopResult::kNoneRunning, home.pid, lockFile, home.error};
  if (!home.error.empty()) {
    result.kind = TStopResult::kFailed;
  } else if (home.pid == 0) {
    result.kind = TStopResult::kNoneRunning;
  } else if (home.stopping) {
    result.kind = TStopResult::kStopping;
  } else if (::kill(home.pid, SIGTERM) != 0) {
    result.kind = TStopResult::kFailed;
    result.error = "cannot signal the process " + std::to_string(home.pid) + ": " + std::strerror(errno);
  } else {
    result.kind = TStopResult::kStopped;
  }
  if (result.kind == TStopResult::kFailed)
    ApplicationLogger().Log(kLogError, "An error occured in StopHomeProgram. Message: " + result.error);
  return result;
}

bool WaitForHomeProgramEnd(const std::string& lockFile, pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ProcessIsGone(pid)) return true;
    const int fd = ::open(lockFile.c_str(), O_RDONLY | kOpenFlags);
    bool free = fd < 0 ? errno == ENOENT : ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    // A program whose lock file was removed or replaced still holds its
    // claim, and whatever was removed, the home folder.
    free = free && ExclusiveFlockHolder(HomeClaimFileBeside(lockFile)) != pid &&
           ExclusiveFlockHolder(HomeFolderBeside(lockFile)) != pid;
    if (free) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool KeepsNoFolderLocks(int error) {
  return error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

bool HomeLockHeldHere() {
  std::scoped_lock guard(g_held_mutex);
  return g_held;
}

bool HomeHeldByAnotherProcess(const std::string& dataDir) {
  const std::string file = RemoveTrailingDelimiter(dataDir) + "/" + kLockName;
  // The home folder's lock first: it stays whatever files were removed.
  const pid_t folder = ExclusiveFlockHolder(HomeFolderBeside(file));
  if (folder != 0 && folder != ::getpid()) return true;
  // The claim says so too when the lock file was removed or replaced.
  const pid_t claim = ExclusiveFlockHolder(HomeClaimFileBeside(file));
  if (claim != 0 && claim != ::getpid()) return true;
  const int fd = ::open(file.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return false;
  struct stat st {};
  const bool held = ::fstat(fd, &st) == 0 && !HeldHere(st) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 &&
                    errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace kuvo
