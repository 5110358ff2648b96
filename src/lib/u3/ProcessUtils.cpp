#include "ProcessUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FileUtils.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr const char* kRootLockDir = "/run/kuvoport";
constexpr const char* kStoppingMark = "stopping";

// A folder fit for lock files: a folder of this user or root that nobody
// else may write (so nobody else can plant a file or link in it).
bool SafeLockDir(const std::string& dir, std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    error = "lock folder " + dir + " is missing: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "lock folder " + dir + " is not a folder";
    return false;
  }
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "lock folder " + dir + " may be written by other users";
    return false;
  }
  return true;
}

// The lock folder exists: root's folder under /run and the home's log folder
// are made when missing; $XDG_RUNTIME_DIR belongs to the session manager.
void MakeLockDir(const std::string& dir) {
  if (dir == kRootLockDir) {
    ::mkdir(dir.c_str(), 0755);
  } else if (!IsDirectory(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
}

// The opened lock file may be trusted: a regular file with one name, owned
// by `owner`, writable by nobody else.
bool SafeLockFile(int fd, const std::string& file, uid_t owner, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    error = "lock file " + file + " is not a plain file";
    return false;
  }
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "lock file " + file + " belongs to another user or may be written by others";
    return false;
  }
  return true;
}

// Opens the lock file without following a link; -1 with error set when it
// cannot be opened or is not safe.
int OpenLockFile(const std::string& file, bool create, std::string& error) {
  std::string dir = ExtractFilePath(file);
  if (create) MakeLockDir(RemoveTrailingDelimiter(dir));
  if (!SafeLockDir(RemoveTrailingDelimiter(dir), error)) return -1;
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (create ? O_RDWR | O_CREAT : O_RDONLY);
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == ELOOP) error = "lock file " + file + " is a symbolic link";
    else if (errno != ENOENT || create) error = "cannot open lock file " + file + ": " + std::strerror(errno);
    return -1;
  }
  if (!SafeLockFile(fd, file, ::geteuid(), error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads "<pid>\n" and an optional "stopping\n" line.
TInstanceHolder ReadHolder(int fd) {
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  size_t eol = text.find('\n');
  TInstanceHolder holder;
  auto pid = TryStrToInt(Trim(text.substr(0, eol)));
  if (pid && *pid > 0) holder.pid = static_cast<pid_t>(*pid);
  holder.stopping = eol != std::string::npos &&
                    Trim(text.substr(eol + 1)) == kStoppingMark;
  return holder;
}

bool WriteHolder(int fd, bool stopping) {
  std::string text = std::to_string(::getpid()) + "\n" + (stopping ? "stopping\n" : "");
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string ExeLink(const std::string& proc) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (ec) return std::string();
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

}  // namespace

bool ProcessPendingMessages() { return false; }

bool IsWindowsVistaOrLater() { return true; }

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
    return 0;
  return static_cast<int>(limit.rlim_cur);
}

uint64_t AddressSpaceLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<uint64_t>::max();
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const uint64_t used = uint64_t{pages} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (pages == 0) return std::numeric_limits<uint64_t>::max();  // not known: no check
  return used >= limit.rlim_cur ? 0 : limit.rlim_cur - used;
}

int RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return DescriptorLimit();
}

void FillRandomBytes(unsigned char* buf, size_t n, const char* what) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw EEnvironmentError(std::string("No random numbers for ") + what);
    got += static_cast<size_t>(r);
  }
}

std::string RandomHexString(size_t bytes, const char* what) {
  std::vector<unsigned char> buf(bytes);
  FillRandomBytes(buf.data(), buf.size(), what);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  for (unsigned char b : buf) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

void KeepFilesFromOtherUsers() {
  const mode_t mask = ::umask(0);
  ::umask(mask | S_IRWXO);
}

mode_t FileCreationMask() {
  // "Umask:\t0027" in the process's status; the strictest mask if unread.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6 && mask <= 0777) return static_cast<mode_t>(mask);
    break;
  }
  return 0077;
}

std::string InstanceLockDirFor(uid_t euid, const char* xdgRuntimeDir,
                               const std::string& homeLogDir) {
  if (euid == 0) return kRootLockDir;
  if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') return RemoveTrailingDelimiter(xdgRuntimeDir);
  return RemoveTrailingDelimiter(homeLogDir);
}

std::string InstanceLockDir() {
  const char* dir = std::getenv("KUVO_LOCK_DIR");
  if (dir && *dir) return RemoveTrailingDelimiter(dir);
  return InstanceLockDirFor(::geteuid(), std::getenv("XDG_RUNTIME_DIR"), GetAppLogDir());
}

std::string InstanceLockFile(const std::string& displayName) {
  return InstanceLockDir() + "/" + ReplaceNonAlphaNum(displayName + " Mutex") + ".lock";
}

bool IsProcessOfThisProgram(pid_t pid) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat mine {}, theirs {};
  if (::stat("/proc/self/exe", &mine) == 0 && ::stat((proc + "/exe").c_str(), &theirs) == 0 &&
      mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
    return true;
  // A program file replaced since that process started still has its path.
  std::string self = ExeLink("/proc/self");
  return !self.empty() && self == ExeLink(proc);
}

bool ProcessIsGone(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A process that has ended but was not yet waited for by its parent
  // (a zombie) holds nothing any more: its files and connections are closed.
  char state = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re")) {
    char line[512];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // "<pid> (<name>) <state> ...": the name may hold spaces and brackets.
    if (const char* close = std::strrchr(line, ')'); close && close[1] == ' ') state = close[2];
  }
  return state == 'Z';
}

std::vector<std::string> InstanceLockDirs() {
  const char* given = std::getenv("KUVO_LOCK_DIR");
  if (given && *given) return {RemoveTrailingDelimiter(given)};
  std::vector<std::string> dirs;
  auto add = [&](const std::string& dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  add(InstanceLockDir());
  add(kRootLockDir);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') add(RemoveTrailingDelimiter(xdg));
  add(RemoveTrailingDelimiter(GetAppLogDir()));
  return dirs;
}

namespace {

// The owner of a running process; -1 when it is gone or not to be seen.
int64_t ProcessOwner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return st.st_uid;
}

// Looks at one lock file for "/S". True when it names a running instance
// (result filled in, signalled or not); false when there is none there.
bool StopHolderOf(const std::string& dir, const std::string& name, TStopResult& result) {
  const std::string file = dir + "/" + name;
  struct stat dirStat {};
  if (::stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    result = {TStopResult::kFailed, 0, file,
              "cannot read the lock file " + file + ": " + std::strerror(errno) +
                  (errno == EACCES ? " (run /S as the instance's user or as root)" : "")};
    return true;
  }
  struct stat st {};
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (dirStat.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                       (dirStat.st_uid == st.st_uid || dirStat.st_uid == 0);
  // Only a file still locked by its holder names a running instance.
  const bool held = trusted && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  const TInstanceHolder holder = held ? ReadHolder(fd) : TInstanceHolder{};
  ::close(fd);
  if (!trusted) {
    result = {TStopResult::kFailed, 0, file,
              "lock file " + file + " is not safe to use (another user may write it or its folder)"};
    return true;
  }
  if (!held) return false;  // left by an instance that has ended
  result.file = file;
  result.pid = holder.pid;
  if (holder.pid <= 0 || holder.pid == ::getpid()) {
    result.kind = TStopResult::kFailed;
    result.error = "lock file " + file + " is held but names no process";
    return true;
  }
  if (ProcessOwner(holder.pid) != static_cast<int64_t>(st.st_uid)) {
    result.kind = TStopResult::kFailed;
    result.error = "the process " + std::to_string(holder.pid) + " that " + file +
                   " names does not belong to the lock file's owner";
    return true;
  }
  if (::geteuid() != 0 && st.st_uid != ::geteuid()) {
    result.kind = TStopResult::kFailed;
    result.error = "the instance runs as another user (uid " + std::to_string(st.st_uid) +
                   "): run /S as that user or as root";
    return true;
  }
  if (!IsProcessOfThisProgram(holder.pid)) {
    result.kind = TStopResult::kFailed;
    result.error = "the process " + std::to_string(holder.pid) + " that " + file +
                   " names is not this program (run /S with the program file the instance runs)";
    return true;
  }
  if (::kill(holder.pid, SIGTERM) != 0) {
    result.kind = TStopResult::kFailed;
    result.error = "cannot signal the process " + std::to_string(holder.pid) + ": " + std::strerror(errno);
    return true;
  }
  result.kind = TStopResult::kStopped;
  return true;
}

}  // namespace

TStopResult StopExecute(const std::string& caption, bool sendNotPost) {
  (void)sendNotPost;  // the signal is always delivered without waiting
  TStopResult result;
  try {
    const std::string name = ReplaceNonAlphaNum(caption + " Mutex") + ".lock";
    for (const std::string& dir : InstanceLockDirs()) {
      TStopResult found;
      if (!StopHolderOf(dir, name, found)) continue;
      // A folder this user may not read is no answer while another may
      // still hold the running instance.
      if (found.kind == TStopResult::kFailed && found.pid == 0 && result.kind == TStopResult::kNoneRunning) {
        result = found;
        continue;
      }
      result = found;
      break;
    }
  } catch (const std::exception& e) {
    result = {TStopResult::kFailed, 0, "", e.what()};
  }
  if (result.kind == TStopResult::kFailed)
    ApplicationLogger().Log(kLogError, "An error occured in StopExecute. Message: " + result.error);
  return result;
}

TInstanceHolder RunningInstance(const std::string& caption, std::string& error) {
  error.clear();
  const std::string file = InstanceLockFile(caption);
  // No lock folder: no instance has run since the machine started.
  struct stat st {};
  if (::lstat(RemoveTrailingDelimiter(ExtractFilePath(file)).c_str(), &st) != 0 && errno == ENOENT) return {};
  const int fd = OpenLockFile(file, false, error);
  if (fd < 0) return {};
  TInstanceHolder holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) holder = ReadHolder(fd);
  ::close(fd);
  if (holder.pid <= 0 || holder.pid == ::getpid() || !IsProcessOfThisProgram(holder.pid)) return {};
  return holder;
}

TSingleInstance::TSingleInstance(std::string displayName)
    : file_(InstanceLockFile(displayName)) {}

TSingleInstance::~TSingleInstance() { Release(); }

bool TSingleInstance::Acquire(int timeoutMs,
                              const std::function<void(const TInstanceHolder&)>& onBusy) {
  if (fd_ >= 0) return true;
  error_.clear();
  holder_ = {};
  int fd = OpenLockFile(file_, true, error_);
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool first = true;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    holder_ = ReadHolder(fd);
    if (first && onBusy) onBusy(holder_);
    first = false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  holder_ = {};
  if (!WriteHolder(fd, false)) {
    // The lock is held even when the pid could not be written; "/S" then
    // cannot find this instance, which is logged.
    ApplicationLogger().Log(kLogError, "Cannot write the instance lock file " + file_);
  }
  fd_ = fd;
  return true;
}

void TSingleInstance::MarkStopping() {
  if (fd_ >= 0 && !WriteHolder(fd_, true))
    ApplicationLogger().Log(kLogError, "Cannot write the instance lock file " + file_);
}

void TSingleInstance::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kuvo
