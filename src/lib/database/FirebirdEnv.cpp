#include "FirebirdEnv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "FbClient_internal.h"
#include "FileUtils.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

std::mutex g_env_lock;        // guards the variables below and the setenv calls
bool g_root_set = false;      // FIREBIRD decided
bool g_lock_decided = false;  // the lock folder made (or tried)
std::string g_lock_base;      // where to make it; "" for the defaults
std::string g_lock_dir;       // FIREBIRD_LOCK as this process uses it
std::string g_lock_error;     // why there is none
int g_lock_fd = -1;           // the folder, flock'ed for the life of the process
bool g_trace_reserved = false;

// The engine's files, as Firebird 3 names and sizes them: per database
// file, the lock table (LockMemSize, 1 MiB unless the configuration says
// otherwise) and the monitoring area; per process, the trace area.
constexpr const char* kLockTableFile = "fb_lock_";
constexpr const char* kMonitorFile = "fb12_monitor_";
constexpr const char* kTraceFile = "fb12_trace";
constexpr int64_t kDefaultLockMemSize = 1 << 20;
constexpr int64_t kMonitorSize = 1 << 20;
constexpr int64_t kTraceSize = 8192;  // 4,192 bytes in whole pages

bool HasConf(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "firebird.conf", ec);
}

void SetVariable(const char* name, const std::string& value) {
  if (!value.empty()) setenv(name, value.c_str(), 1);
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The process that holds an exclusive flock on file: its pid, 0 when none is
// found (or it is this process).
int64_t ExclusiveHolderOf(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return 0;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a process waiting for
  // the lock has "->" after the number.
  std::ifstream locks("/proc/locks");
  std::string line;
  for (int n = 0; n < 100000 && std::getline(locks, line); ++n) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind != "FLOCK" || access != "WRITE" || where != device) continue;
    const int64_t holder = TryStrToInt64(pid).value_or(0);
    if (holder > 0 && holder != getpid()) return holder;
  }
  return 0;
}

std::string ErrnoText(int error) { return std::strerror(error); }

std::string Megabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// A setting of the engine's configuration ($FIREBIRD/firebird.conf,
// "Name = value", the last one counts): "" when it is not set.
std::string ConfSetting(const std::string& setting) {
  std::ifstream conf(Variable("FIREBIRD") + "/firebird.conf");
  std::string line, found;
  for (int n = 0; n < 10000 && std::getline(conf, line); ++n) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || Trim(line).rfind('#', 0) == 0) continue;
    if (!SameText(Trim(line.substr(0, equals)), setting)) continue;
    std::string value = line.substr(equals + 1);
    if (const size_t hash = value.find('#'); hash != std::string::npos) value.erase(hash);
    found = Trim(value);
  }
  return found;
}

// LockMemSize of the engine's configuration ("4M"); the engine's default
// when it is not set.
int64_t LockMemSize() {
  std::string value = ConfSetting("LockMemSize");
  if (value.empty()) return kDefaultLockMemSize;
  int64_t factor = 1;
  switch (value.back()) {
    case 'k': case 'K': factor = 1 << 10; break;
    case 'm': case 'M': factor = 1 << 20; break;
    case 'g': case 'G': factor = 1 << 30; break;
    default: break;
  }
  if (factor > 1) value.pop_back();
  const int64_t number = TryStrToInt64(Trim(value)).value_or(0);
  return number > 0 && number <= (int64_t{1} << 40) / factor ? number * factor : kDefaultLockMemSize;
}

// Why the engine would not hold a database file for itself: "" in Super
// mode (the default), else the mode and where it is set. In any other mode
// the engine shares the file with every process that opens it, and only
// the lock folder, which is this program's own, would keep their lock
// managers apart.
std::string NotSuperMode() {
  const std::string mode = ConfSetting("ServerMode");
  if (mode.empty() || SameText(mode, "Super") || SameText(mode, "ThreadedDedicated")) return "";
  return "the Firebird root \"" + Variable("FIREBIRD") + "\" sets ServerMode = " + mode +
         " in its firebird.conf, and an engine in that mode would share the file with other programs; set "
         "ServerMode = Super there (as the project's db/firebird/firebird.conf does)";
}

// The engine's name for a database file in its lock files: the bytes of the
// file's device and inode numbers, as hex.
std::string UniqueFileId(const struct stat& st) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[sizeof st.st_dev + sizeof st.st_ino];
  std::memcpy(bytes, &st.st_dev, sizeof st.st_dev);
  std::memcpy(bytes + sizeof st.st_dev, &st.st_ino, sizeof st.st_ino);
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Removes the files of a lock folder (the engine makes no sub-folders) and
// the folder, through dirFd.
void RemoveLockFolder(int dirFd, const std::string& path) {
  const int scan = dup(dirFd);
  if (scan < 0) return;
  DIR* dir = fdopendir(scan);
  if (!dir) {
    close(scan);
    return;
  }
  std::vector<std::string> names;
  for (int n = 0; n < 100000; ++n) {
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) unlinkat(dirFd, name.c_str(), 0);
  rmdir(path.c_str());
}

// The lock folders of this user in base whose process has ended (nobody
// holds their lock): the engine's files of an ended program (among them the
// trace files it makes anew in every run) go with them.
void RemoveEndedLockFolders(const std::string& base) {
  const std::string prefix = std::string(kFirebirdLockPrefix) + std::to_string(geteuid()) + "-";
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec), end;
  for (int n = 0; !ec && it != end && n < 10000; it.increment(ec), ++n) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string path = it->path().string();
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
      RemoveLockFolder(fd, path);
    close(fd);
  }
}

// Why base cannot hold a lock folder ("" when it can): it must be a real
// folder that other users cannot change entries of, that is one of this
// user's that only it may write, or a shared one with the sticky bit (like
// /tmp and /dev/shm), where nobody renames or removes another's entries.
std::string UnsafeBase(const std::string& base) {
  struct stat st {};
  if (lstat(base.c_str(), &st) != 0) return "it cannot be read (" + ErrnoText(errno) + ")";
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(st.st_mode & S_ISVTX)) return "other users may change its entries";
  if (st.st_uid != geteuid() && st.st_uid != 0 && !(st.st_mode & S_ISVTX))
    return "it belongs to another user";
  return "";
}

// Makes a fresh lock folder in base and takes its lock: "" and the folder,
// or why not.
std::string MakeLockFolderIn(const std::string& base, std::string& made, int& fd) {
  if (std::string why = UnsafeBase(base); !why.empty())
    return "the folder \"" + base + "\" cannot hold the lock folder: " + why;
  RemoveEndedLockFolders(base);
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string name = base + "/" + kFirebirdLockPrefix + std::to_string(geteuid()) + "-XXXXXX";
    if (!mkdtemp(name.data())) return "cannot make a folder in \"" + base + "\" (" + ErrnoText(errno) + ")";
    const int dirFd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    flock(dirFd, LOCK_EX);
    // Another program's clean-up may have taken it between mkdtemp and the
    // lock: the folder must still be this one, under its name.
    struct stat mine {}, named {};
    if (fstat(dirFd, &mine) == 0 && lstat(name.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino && mine.st_uid == geteuid() && (mine.st_mode & 0777) == 0700) {
      made = name;
      fd = dirFd;
      return "";
    }
    close(dirFd);
  }
  return "cannot make a folder of its own in \"" + base + "\"";
}

// Makes the process's lock folder (once) and sets FIREBIRD_LOCK to it.
void DecideLockFolder() {
  if (g_lock_decided) return;
  g_lock_decided = true;
  std::vector<std::string> bases;
  if (!g_lock_base.empty()) {
    bases.push_back(g_lock_base);
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(kFirebirdLockBase, ec)) bases.push_back(kFirebirdLockBase);
    std::string data = RemoveTrailingDelimiter(GetAppDataDir());
    ForceDirectories(data);
    bases.push_back(data);
  }
  std::string why;
  for (const std::string& base : bases) {
    why = MakeLockFolderIn(base, g_lock_dir, g_lock_fd);
    if (why.empty()) break;
  }
  if (!why.empty()) {
    g_lock_error = "The Firebird engine has no lock folder: " + why +
                   "; name a folder of this user (mode 0700) or a shared one with the sticky bit in "
                   "FIREBIRD_LOCK, or use a Firebird server";
    g_lock_dir.clear();
    return;
  }
  setenv("FIREBIRD_LOCK", g_lock_dir.c_str(), 1);
}

// Reserves the blocks of file in the lock folder: size bytes (its length,
// unless it is longer), and headroom bytes beyond its end for the engine to
// grow it into (kept when the engine lengthens the file); "" or why not. A
// new file is made here, before the engine maps it; one the engine has made
// is only filled out (fallocate never writes over its pages).
std::string ReserveFile(const std::string& file, int64_t size, int64_t headroom) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "cannot open \"" + file + "\" (" + ErrnoText(errno) + ")";
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "\"" + file + "\" is not a file";
  }
  const int64_t length = std::max<int64_t>(size, st.st_size);
  int error = fallocate(fd, 0, 0, length) == 0 ? 0 : errno;
  if ((error == EOPNOTSUPP || error == ENOSYS) && made) {
    // A filesystem without fallocate: write the new file's blocks.
    const std::string zeros(64 * 1024, '\0');
    error = 0;
    for (int64_t at = 0; at < length && error == 0; at += static_cast<int64_t>(zeros.size())) {
      const size_t part = static_cast<size_t>(std::min<int64_t>(length - at, static_cast<int64_t>(zeros.size())));
      if (pwrite(fd, zeros.data(), part, at) != static_cast<ssize_t>(part)) error = errno ? errno : ENOSPC;
    }
  } else if (error == EOPNOTSUPP || error == ENOSYS) {
    error = 0;  // the engine's own file, on a filesystem without fallocate
  }
  if (error == 0 && headroom > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length + headroom) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    error = errno;
  close(fd);
  if (error != 0) {
    if (made) unlink(file.c_str());
    return ErrnoText(error);
  }
  return "";
}

}  // namespace

bool SetFirebirdEnvironment(const std::string& root, const std::string& lockBase) {
  std::scoped_lock guard(g_env_lock);
  if (fb::ClientLoaded()) return false;
  SetVariable("FIREBIRD", root);
  g_root_set = !Variable("FIREBIRD").empty();
  if (!lockBase.empty()) {
    ForceDirectories(lockBase);
    ::chmod(lockBase.c_str(), 0700);
    g_lock_base = lockBase;
    DecideLockFolder();
  }
  return true;
}

void EnsureFirebirdEnvironment(const std::string& databasePath) {
  std::scoped_lock guard(g_env_lock);
  // The engine reads its configuration when the client library starts, and
  // the lock folder at its first embedded attachment.
  if (!g_root_set) {
    if (Variable("FIREBIRD").empty()) SetVariable("FIREBIRD", FindFirebirdRoot());
    g_root_set = true;
  }
  if (databasePath.empty() || g_lock_decided) return;
  if (g_lock_base.empty()) g_lock_base = Variable("FIREBIRD_LOCK");
  DecideLockFolder();
}

std::string PrepareEmbeddedOpen(const std::string& databaseFile) {
  std::scoped_lock guard(g_env_lock);
  if (std::string why = NotSuperMode(); !why.empty())
    return "The database \"" + databaseFile + "\" is not opened embedded: " + why;
  DecideLockFolder();
  if (g_lock_dir.empty()) return g_lock_error;
  struct stat st {};
  if (stat(databaseFile.c_str(), &st) != 0) return "";  // the engine names what is missing
  const std::string id = UniqueFileId(st);
  // The engine grows its lock table by LockMemSize and its monitoring
  // area by a whole megabyte when they fill: each file keeps one such step
  // reserved beyond its end, topped up at every open.
  struct TFile {
    std::string path;
    int64_t size;
    int64_t headroom;
  };
  const int64_t lockMem = LockMemSize();
  std::vector<TFile> files = {{g_lock_dir + "/" + kLockTableFile + id, lockMem, lockMem},
                              {g_lock_dir + "/" + kMonitorFile + id, kMonitorSize, kMonitorSize}};
  if (!g_trace_reserved) files.push_back({g_lock_dir + "/" + kTraceFile, kTraceSize, 0});
  // The blocks still to reserve, against what the folder's filesystem has free.
  int64_t needed = 0;
  for (const TFile& f : files) {
    struct stat have {};
    const bool exists = lstat(f.path.c_str(), &have) == 0;
    const int64_t length = std::max<int64_t>(f.size, exists ? have.st_size : 0);
    const int64_t allocated = exists ? static_cast<int64_t>(have.st_blocks) * 512 : 0;
    needed += std::max<int64_t>(0, length + f.headroom - allocated);
  }
  struct statvfs fs {};
  int64_t free = -1;
  if (statvfs(g_lock_dir.c_str(), &fs) == 0)
    free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  const auto noRoom = [&](const std::string& detail) {
    return "The Firebird engine's lock folder \"" + g_lock_dir + "\" has " +
           (free >= 0 ? Megabytes(free) : std::string("too little room")) + " free; opening the database \"" +
           databaseFile + "\" embedded needs " + Megabytes(needed) + " more there (" + detail +
           "): free space on that filesystem (or make it larger) and open the database again";
  };
  if (free >= 0 && free < needed) return noRoom("its lock files, and room for them to grow once");
  for (const TFile& f : files) {
    if (std::string why = ReserveFile(f.path, f.size, f.headroom); !why.empty()) return noRoom(why);
  }
  g_trace_reserved = true;
  return "";
}

std::string FindFirebirdRoot() {
  std::filesystem::path home = std::filesystem::path(GetAppHomeDir()) / "db" / "firebird";
  if (HasConf(home)) return home.string();
  std::error_code ec;
  std::string found = FindFirebirdRootAbove(GetExeName());
  if (!found.empty()) return found;
#ifdef KUVO_FIREBIRD_ROOT
  // The project's root of this build, for a home anywhere else.
  if (HasConf(KUVO_FIREBIRD_ROOT)) return std::filesystem::canonical(KUVO_FIREBIRD_ROOT, ec).string();
#endif
  return "";
}

std::string FindFirebirdRootAbove(const std::string& program) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(program).parent_path();
  for (int depth = 0; depth < 8 && !dir.empty(); ++depth) {
    std::filesystem::path candidate = dir / "db" / "firebird";
    if (HasConf(candidate)) return std::filesystem::canonical(candidate, ec).string();
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return "";
}

TDatabaseRefusal HeldDatabaseRefusal(const std::string& name) {
  TDatabaseRefusal refusal;
  if (!FileExists(name)) {
    // "host/port:path": the file after the server's part.
    refusal.kind = TDatabaseRefusal::TKind::kHeldEmbedded;
    const size_t colon = name.find(':');
    refusal.file = ExtractFileName(colon == std::string::npos ? name : name.substr(colon + 1));
    return refusal;
  }
  refusal.kind = TDatabaseRefusal::TKind::kHeldByServer;
  refusal.file = ExtractFileName(name);
  refusal.holder = ExclusiveHolderOf(name);
  return refusal;
}

std::string HeldDatabaseMessage(const std::string& name) {
  if (!FileExists(name))
    return "The Firebird server cannot open the database \"" + name +
           "\": a program on its machine has the file open embedded, and an engine holds its database "
           "files for itself; end that program, or let it reach the file through this server";
  std::string holder = "a Firebird server (or another engine that holds its database files for itself)";
  if (const int64_t pid = ExclusiveHolderOf(name); pid > 0) {
    std::string program;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, program);
    holder = (program == "firebird" ? "the Firebird server" : "the Firebird engine of \"" + program + "\"") +
             " of process " + std::to_string(pid);
  }
  return "The database file \"" + name + "\" is held by " + holder +
         ", which opens it for itself: connect through that server (\"host/port:" + name +
         "\"), or stop it to open the file embedded";
}

void ShutdownFirebird() {
  if (!fb::ClientLoaded()) return;
  fb::TStatus status;
  Firebird::IProvider* dispatcher = fb::Master()->getDispatcher();
  try {
    dispatcher->shutdown(status(), 0, fb_shutrsn_app_stopped);
  } catch (const Firebird::FbException&) {
    // Nothing is left to clean up at the end of the process.
  }
  dispatcher->release();
  // The engine has let its files go: the lock folder goes with them.
  std::scoped_lock guard(g_env_lock);
  if (g_lock_fd >= 0) {
    RemoveLockFolder(g_lock_fd, g_lock_dir);
    close(g_lock_fd);
    g_lock_fd = -1;
  }
}

}  // namespace kuvo
