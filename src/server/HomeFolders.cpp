#include "HomeFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "ProcessUtils.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr const char* kHomesFolder = "the home's folder";

TKeptFolder Folder(std::string path, std::string what) {
  TKeptFolder folder;
  folder.path = std::move(path);
  folder.what = std::move(what);
  return folder;
}

// The folders the home names, before anything is looked at; `listed` gets
// the folders whose own folders are taken too, each with whether those are
// the operator's.
std::vector<TKeptFolder> NamedFolders(std::vector<std::pair<std::string, bool>>& listed) {
  const std::string home = GetAppHomeDir();
  std::vector<TKeptFolder> folders = {Folder(RemoveTrailingDelimiter(home), "the home")};
  auto add = [&](const std::string& path, const std::string& what) {
    const std::string folder = RemoveTrailingDelimiter(path);
    for (const TKeptFolder& kept : folders)
      if (kept.path == folder) return;
    folders.push_back(Folder(folder, what));
  };
  add(GetAppDataDir(), kHomesFolder);
  add(GetAppTempDir(), kHomesFolder);
  add(GetAppConfigDir(), kHomesFolder);
  add(GetAppLogDir(), kHomesFolder);
  add(home + "/bin", kHomesFolder);
  add(home + "/db", kHomesFolder);
  add(ExtractFilePath(GetAppConfFile()), kHomesFolder);
  const std::string conf = GetAppConfFile();
  const std::string logs = LogFolderSetting();
  if (!logs.empty() && !ReadIniString(conf, ini::kLocation, "LogDir", "").empty())
    add(logs, "the log folder (section Location, LogDir)");
  add(ExtractFilePath(GetExeName()), "the program's folder");
  listed = {{RemoveTrailingDelimiter(home), true}, {RemoveTrailingDelimiter(GetAppDataDir()), true},
            {RemoveTrailingDelimiter(GetAppConfigDir()), false}};
  return folders;
}

// --- The child's side: plain system calls on memory made before the fork.

struct TChild {
  int fd;
  const std::vector<TKeptFolder>* named;
};

size_t Decimal(char* at, unsigned long long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
  return n;
}

// One record: a kind, its text, a NUL. False when the parent is gone.
bool Say(const TChild& child, char kind, const char* text, size_t length) {
  char record[PATH_MAX + 64];
  if (length + 2 > sizeof record) return true;  // a name too long to be a folder of the home
  record[0] = kind;
  std::memcpy(record + 1, text, length);
  record[length + 1] = '\0';
  size_t done = 0;
  while (done < length + 2) {
    const ssize_t n = ::write(child.fd, record + done, length + 2 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "<index or kind> <dev> <ino>" and, for a listed folder, " <path>".
bool SayFolder(const TChild& child, char kind, unsigned long long first, const struct stat& st, const char* path) {
  char text[PATH_MAX + 64];
  size_t n = Decimal(text, first);
  text[n++] = ' ';
  n += Decimal(text + n, st.st_dev);
  text[n++] = ' ';
  n += Decimal(text + n, st.st_ino);
  if (path) {
    const size_t length = std::strlen(path);
    if (n + 1 + length >= sizeof text) return true;
    text[n++] = ' ';
    std::memcpy(text + n, path, length);
    n += length;
  }
  return Say(child, kind, text, n);
}

bool IsNamed(const TChild& child, const char* path) {
  for (const TKeptFolder& folder : *child.named)
    if (std::strcmp(folder.path.c_str(), path) == 0) return true;
  return false;
}

// The folders in `dir` (through links too), at most kMaxListedFolders;
// names of files are passed over without a look.
void ListFolders(const TChild& child, const char* dir, bool operators) {
  if (!Say(child, '?', dir, std::strlen(dir))) return;
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char entries[16384];
  char path[PATH_MAX];
  const size_t base = std::strlen(dir);
  int found = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
      const size_t length = std::strlen(name);
      if (base + 1 + length >= sizeof path) continue;
      std::memcpy(path, dir, base);
      path[base] = '/';
      std::memcpy(path + base + 1, name, length + 1);
      if (IsNamed(child, path)) continue;
      if (!Say(child, '?', path, base + 1 + length)) return;
      struct stat st {};
      if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!SayFolder(child, 'S', operators ? 1 : 0, st, path)) return;
      if (++found >= kMaxListedFolders) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

[[noreturn]] void RunChild(const TChild& child, const std::vector<std::pair<std::string, bool>>& listed) {
  for (size_t i = 0; i < child.named->size(); ++i) {
    const std::string& path = (*child.named)[i].path;
    if (!Say(child, '?', path.c_str(), path.size())) ::_exit(1);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !SayFolder(child, 'K', i, st, nullptr)) ::_exit(1);
  }
  for (const auto& [dir, operators] : listed) ListFolders(child, dir.c_str(), operators);
  ::_exit(Say(child, 'E', "", 0) ? 0 : 1);
}

// --- The parent's side.

struct TReading {
  std::string last_looked;  // the path of the last '?' record
  size_t looks = 0;         // '?' records taken
  bool ended = false;       // the 'E' record came
  bool cancelled = false;   // the look was ended by its cancel
};

// Takes one record into `home`.
void Take(const std::string& record, const std::vector<TKeptFolder>& named, THomeFolders& home, TReading& reading) {
  if (record.empty()) return;
  const char kind = record[0];
  const std::string text = record.substr(1);
  if (kind == '?') {
    reading.last_looked = text;
    ++reading.looks;
  }
  if (kind == 'E') reading.ended = true;
  if (kind != 'K' && kind != 'S') return;
  unsigned long long first = 0, dev = 0, ino = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%llu %llu %llu%n", &first, &dev, &ino, &used) != 3) return;
  TKeptFolderId id{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
  if (kind == 'K' && first < named.size()) {
    home.folders[first].id = id;
    return;
  }
  if (kind != 'S' || static_cast<size_t>(used) + 1 > text.size()) return;
  TKeptFolder folder = Folder(text.substr(static_cast<size_t>(used) + 1), kHomesFolder);
  folder.operators = first == 1;
  if (folder.operators) folder.what = "a folder of the operator's inside the home";
  folder.looked = true;
  folder.id = id;
  home.folders.push_back(std::move(folder));
}

// Takes the child's records from fd until its last one, waiting at most
// `limit` seconds for each folder (from the record that names it) and
// looking at `cancel` meanwhile; true when the child closed the pipe
// before its last.
bool ReadRecords(int fd, int limit, const std::atomic<bool>* cancel, const std::vector<TKeptFolder>& named,
                 THomeFolders& home, TReading& reading) {
  constexpr std::chrono::milliseconds kSlice{100};
  std::string pending;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  bool closed = false;
  while (!reading.ended && !closed) {
    if (cancel && cancel->load()) {
      reading.cancelled = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    closed = n <= 0;
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    const size_t looks = reading.looks;
    for (size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1))
      Take(pending.substr(0, end), named, home, reading);
    if (reading.looks != looks) until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  }
  return closed && !reading.ended;
}

// A child that has not ended is reaped once it ends (the SIGKILL reaches
// it, or the folder answers at last), by a thread of its own that looks
// once a second for at most kReapLimit; one still there then stays until
// the process ends.
constexpr std::chrono::minutes kReapLimit{10};

// The thread blocks every signal: Ctrl-C and the stop signals go to the
// threads that take them (a "/B" takes them on a thread of its own, made
// after this one, and only while no other thread can receive them).
void Reap(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    std::thread([pid] {
      const auto until = std::chrono::steady_clock::now() + kReapLimit;
      while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
  } catch (const std::system_error&) {
    // No thread: it stays until the process ends.
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

THomeFolders LookAtHomeFolders(int limit, const std::atomic<bool>* cancel) {
  std::vector<std::pair<std::string, bool>> listed;
  const std::vector<TKeptFolder> named = NamedFolders(listed);
  THomeFolders home;
  home.folders = named;
  for (TKeptFolder& folder : home.folders) folder.looked = true;  // dev 0 until the child finds it
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    home.why = std::string("cannot look at the home's folders: ") + std::strerror(errno);
    return home;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int kept = KeepOnlyDescriptor(fds[1]);
    if (kept < 0) ::_exit(1);
    RunChild(TChild{kept, &named}, listed);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    home.why = std::string("cannot look at the home's folders: ") + std::strerror(errno);
    return home;
  }
  TReading reading;
  const bool closed = ReadRecords(fds[0], limit, cancel, named, home, reading);
  ::close(fds[0]);
  if (!reading.ended) {
    ::kill(pid, SIGKILL);  // ends it where the kernel lets it; else it ends when the folder answers
    if (reading.cancelled) {
      home.why = "the program stopped during its look at the home's folders (at " + reading.last_looked +
                 "); nothing was written";
    } else if (closed) {
      home.why = "cannot look at the home's folders (the look ended at " + reading.last_looked + ")";
    } else {
      home.no_answer = true;
      home.why = "the folder " + reading.last_looked + " of the home did not answer within " +
                 std::to_string(limit) +
                 " s (section Location, BackupStallTimeout; a backup looks at the home's folders first, so that "
                 "none is written into them); nothing was written";
    }
  }
  Reap(pid);
  return home;
}

}  // namespace kuvo
