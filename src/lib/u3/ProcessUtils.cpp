#include "ProcessUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "ProcessUtils_internal.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr const char* kRootLockDir = "/run/kuvoport";
constexpr const char* kStoppingMark = "stopping";

// A folder fit for lock files: a folder of this user or root that other
// users may not write (so they cannot plant a file or link in it). Its group
// may: the program makes its folders with the group's bits of the umask it
// is started with (002 where every user has a group of its own), and that
// group is the home's.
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
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0) {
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

namespace internal {

// "<pid>\n" and, once the holder's stop has begun, "stopping\n".
TInstanceHolder ReadInstanceHolder(int fd) {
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

bool WriteInstanceHolder(int fd, bool stopping) {
  std::string text = std::to_string(::getpid()) + "\n" + (stopping ? "stopping\n" : "");
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace internal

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

std::string RunAsUser(uid_t uid, gid_t gid, const std::string& home) {
  std::vector<char> buf(1 << 16);
  passwd entry {};
  passwd* user = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &user) != 0) user = nullptr;
  const gid_t group = user ? user->pw_gid : gid;
  auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  if (user ? ::initgroups(user->pw_name, group) != 0 : ::setgroups(1, &group) != 0) return failed("setgroups");
  if (::setresgid(group, group, group) != 0) return failed("setresgid");
  if (::setresuid(uid, uid, uid) != 0) return failed("setresuid");
  uid_t r = 0, e = 0, s = 0;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid)
    return "the user ids did not all change";
  // A process whose ids changed is made undumpable by the kernel, and its
  // /proc entries become root's.
  (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  struct stat runtime {};
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && (::stat(dir, &runtime) != 0 || runtime.st_uid != uid))
    ::unsetenv("XDG_RUNTIME_DIR");
  if (user) {
    ::setenv("HOME", user->pw_dir, 1);
    ::setenv("USER", user->pw_name, 1);
    ::setenv("LOGNAME", user->pw_name, 1);
  } else {
    // Root's values would name root's folders and root to the user.
    const std::string name = std::to_string(uid);
    if (home.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", name.c_str(), 1);
    ::setenv("LOGNAME", name.c_str(), 1);
  }
  return "";
}

namespace {

// The dispositions of the stop signals as the parent left them, taken
// before main (and before any library sets a handler of its own).
struct TStartDispositions {
  bool ignored[NSIG] = {};
  TStartDispositions() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction now {};
      ignored[sig] = ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
    }
  }
};
const TStartDispositions g_start_dispositions;

}  // namespace

bool IgnoredAtStart(int sig) { return sig > 0 && sig < NSIG && g_start_dispositions.ignored[sig]; }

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

namespace {

// The state letter and the kernel's flags of process pid (fields 3 and 9 of
// /proc/PID/stat); false when the kernel does not tell them.
bool ReadProcessState(int64_t pid, char& state, unsigned long& flags) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return false;
  char line[512];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> <tty> <tpgid> <flags>
  // ...": the name may hold spaces and brackets.
  const char* close = std::strrchr(line, ')');
  if (!close || close[1] != ' ') return false;
  int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  return std::sscanf(close + 2, "%c %d %d %d %d %d %lu", &state, &ppid, &pgrp, &session, &tty, &tpgid,
                     &flags) == 7;
}

}  // namespace

bool ProcessIsGone(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A process that has ended but was not yet waited for by its parent
  // (a zombie) holds nothing any more: its files and connections are closed.
  char state = 0;
  unsigned long flags = 0;
  return ReadProcessState(pid, state, flags) && state == 'Z';
}

namespace {
std::atomic<bool> g_stop_signal_came{false};
}  // namespace

void NoteTheStopSignal() noexcept { g_stop_signal_came.store(true); }
bool TheStopSignalCame() noexcept { return g_stop_signal_came.load(); }

bool ProcessIsEnding(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
  // The kernel's PF_EXITING: set when the process begins to end, before it
  // gives up its memory (its program file can no longer be named from then
  // on) and long before it closes its files, which for a large process may
  // take a second or more.
  constexpr unsigned long kExiting = 0x4;
  char state = 0;
  unsigned long flags = 0;
  return ReadProcessState(pid, state, flags) && (state == 'Z' || (flags & kExiting) != 0);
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
    holder_ = internal::ReadInstanceHolder(fd);
    if (first && onBusy) onBusy(holder_);
    first = false;
    if (std::chrono::steady_clock::now() >= deadline || TheStopSignalCame()) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  holder_ = {};
  if (!internal::WriteInstanceHolder(fd, false)) {
    // The lock is held even when the pid could not be written; a second
    // start of the display name then names no pid, which is logged.
    ApplicationLogger().Log(kLogError, "Cannot write the instance lock file " + file_);
  }
  fd_ = fd;
  return true;
}

void TSingleInstance::MarkStopping() {
  if (fd_ >= 0 && !internal::WriteInstanceHolder(fd_, true))
    ApplicationLogger().Log(kLogError, "Cannot write the instance lock file " + file_);
}

void TSingleInstance::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

int KeepOnlyDescriptor(int keep) {
  const int kept = ::fcntl(keep, F_DUPFD, 3);
  if (kept < 0) return -1;
  if (::close_range(3, static_cast<unsigned>(kept) - 1, 0) != 0 && kept > 3) {
    for (int fd = 3; fd < kept; ++fd) ::close(fd);
  }
  if (::close_range(static_cast<unsigned>(kept) + 1, ~0U, 0) != 0) {
    struct rlimit limit {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(kept) + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
    } else if (null < 0) {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
  return kept;
}

}  // namespace kuvo
