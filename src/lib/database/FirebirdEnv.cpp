#include "FirebirdEnv.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "FbClient_internal.h"
#include "FileUtils.h"
#include "FirebirdEnv_internal.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

using fbenv::ErrnoText;

// Guarded by EnvLock().
bool g_root_set = false;      // FIREBIRD decided
bool g_lock_decided = false;  // the lock folder made (or tried)
std::string g_lock_base;      // where to make it; "" for the defaults
std::string g_lock_dir;       // FIREBIRD_LOCK as this process uses it
std::string g_lock_error;     // why there is none
int g_lock_fd = -1;           // the folder, flock'ed for the life of the process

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

// The name of the user uid, else its number.
std::string UserName(uid_t uid) {
  char buffer[4096];
  struct passwd entry {}, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "user " + std::to_string(uid);
}

// Why a user other than this one and root may rename or replace entries of
// a folder ("" when none may; `name`: the folder in the text). Its owner
// may; so may every user that may write to it, unless it has the sticky
// bit (like /tmp and /dev/shm: there only an entry's owner, the folder's
// owner and root rename or remove the entry).
std::string OthersMayChange(const struct stat& st, const std::string& name) {
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return name + " belongs to " + UserName(st.st_uid) + ", who may move what is in it away and put another "
           "folder in its place";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return "other users may write to " + name + " (without the sticky bit), so they may move what is in it away "
           "and put another folder in its place";
  return "";
}

// Why base cannot hold a lock folder ("" when it can; then `real` is its
// path without links). Nobody but this user and root may change the base or
// any folder above it: the engine reaches its lock files by their path
// whenever it opens one, and a user who could move the lock folder, or a
// folder above it, could put one of theirs in its place with links that the
// engine follows (it gives the files it makes there to its own group).
std::string UnsafeBase(const std::string& base, std::string& real) {
  struct stat st {};
  if (lstat(base.c_str(), &st) != 0) return "it cannot be read (" + ErrnoText(errno) + ")";
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  std::error_code ec;
  std::filesystem::path walk = std::filesystem::canonical(base, ec);
  if (ec) return "it cannot be read (" + ec.message() + ")";
  real = walk.string();
  for (int depth = 0; depth < 1024; ++depth) {
    if (lstat(walk.c_str(), &st) != 0) return "\"" + walk.string() + "\" cannot be read (" + ErrnoText(errno) + ")";
    std::string name = "it";
    if (depth > 0) {
      name = "the folder \"";
      name += walk.string();
      name += "\" above it";
    }
    const std::string why = OthersMayChange(st, name);
    if (!why.empty()) return why;
    if (walk == walk.parent_path()) break;
    walk = walk.parent_path();
  }
  return "";
}

// Makes a fresh lock folder in base and takes its lock: "" and the folder,
// or why not.
std::string MakeLockFolderIn(const std::string& named, std::string& made, int& fd) {
  std::string base;
  if (std::string why = UnsafeBase(named, base); !why.empty())
    return "the folder \"" + named + "\" cannot hold the lock folder: " + why;
  RemoveEndedLockFolders(base);
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string name = base + "/" + kFirebirdLockPrefix + std::to_string(geteuid()) + "-XXXXXX";
    if (!mkdtemp(name.data())) return "cannot make a folder in \"" + base + "\" (" + ErrnoText(errno) + ")";
    const int dirFd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    flock(dirFd, LOCK_EX);
    // Another program's clean-up may have taken it between mkdtemp and the
    // lock: the folder must still be this one, under its name.
    struct stat mine {}, current {};
    if (fstat(dirFd, &mine) == 0 && lstat(name.c_str(), &current) == 0 && mine.st_dev == current.st_dev &&
        mine.st_ino == current.st_ino && mine.st_uid == geteuid() && (mine.st_mode & 0777) == 0700) {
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
                   "; name in FIREBIRD_LOCK a folder that no other user may change (this user's, mode 0700, "
                   "with every folder above it this user's or root's, and none open to other users' writes "
                   "without the sticky bit), or leave FIREBIRD_LOCK unset (the program then uses " +
                   kFirebirdLockBase + "), or use a Firebird server";
    g_lock_dir.clear();
    return;
  }
  setenv("FIREBIRD_LOCK", g_lock_dir.c_str(), 1);
}

}  // namespace

namespace fbenv {

std::mutex& EnvLock() {
  static auto* lock = new std::mutex;  // never destroyed, as what it guards
  return *lock;
}

std::string LockFolder(std::string* why) {
  DecideLockFolder();
  if (g_lock_dir.empty() && why) *why = g_lock_error;
  return g_lock_dir;
}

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

std::string ErrnoText(int error) { return std::strerror(error); }

std::string Megabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace fbenv

bool SetFirebirdEnvironment(const std::string& root, const std::string& lockBase) {
  std::scoped_lock guard(fbenv::EnvLock());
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
  std::scoped_lock guard(fbenv::EnvLock());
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
  std::scoped_lock guard(fbenv::EnvLock());
  if (g_lock_fd >= 0) {
    RemoveLockFolder(g_lock_fd, g_lock_dir);
    close(g_lock_fd);
    g_lock_fd = -1;
  }
}

}  // namespace kuvo
