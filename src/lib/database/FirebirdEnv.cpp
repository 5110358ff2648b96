#include "FirebirdEnv.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "FbClient_internal.h"
#include "FileUtils.h"
#include "Sha1.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

std::mutex g_env_lock;  // guards the variables below and the setenv calls
bool g_root_set = false;        // FIREBIRD decided
bool g_lock_decided = false;    // FIREBIRD_LOCK decided
bool g_lock_dir_given = false;  // FIREBIRD_LOCK came from the environment or a caller
std::string g_lock_dir;         // FIREBIRD_LOCK as this process uses it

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

// The lock folder and, for one under the shared base, the base itself (open
// to every user, like /tmp, so programs of other users make their folders
// beside it). Failures are left to the engine, which names the folder.
void MakeLockDir(const std::string& dir) {
  const std::string base = kFirebirdLockBase;
  std::error_code ec;
  if (dir.rfind(base + "/", 0) == 0 && !std::filesystem::is_directory(base, ec)) {
    ForceDirectories(base);
    ::chmod(base.c_str(), 01777);
  }
  ForceDirectories(dir);
}

}  // namespace

bool SetFirebirdEnvironment(const std::string& root, const std::string& lockDir) {
  std::scoped_lock guard(g_env_lock);
  if (fb::ClientLoaded()) return false;
  if (!lockDir.empty()) MakeLockDir(lockDir);
  SetVariable("FIREBIRD", root);
  SetVariable("FIREBIRD_LOCK", lockDir);
  g_lock_dir = Variable("FIREBIRD_LOCK");
  g_lock_dir_given = !g_lock_dir.empty();
  g_root_set = g_lock_decided = true;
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
  g_lock_decided = true;
  g_lock_dir = Variable("FIREBIRD_LOCK");
  g_lock_dir_given = !g_lock_dir.empty();
  if (g_lock_dir_given) return;
  g_lock_dir = FileExists(databasePath) ? FirebirdLockDirFor(databasePath) : DefaultFirebirdLockDir();
  MakeLockDir(g_lock_dir);
  SetVariable("FIREBIRD_LOCK", g_lock_dir);
}

std::string FirebirdLockDirFor(const std::string& databaseFile) {
  std::error_code ec;
  std::filesystem::path file = std::filesystem::weakly_canonical(databaseFile, ec);
  if (ec) file = std::filesystem::absolute(databaseFile, ec);
  const std::filesystem::path folder = file.parent_path();
  if (!std::filesystem::is_directory(std::filesystem::path(kFirebirdLockBase).parent_path(), ec))
    return (folder / "firebird-lock").string();
  TSHA1Context sha;
  SHA1Init(sha);
  const std::string path = folder.string();
  SHA1Update(sha, path.data(), path.size());
  TSHA1Digest digest{};
  SHA1Final(sha, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 8; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  std::string name = folder.filename().string();
  if (name.empty()) name = "root";
  std::string dir = kFirebirdLockBase;
  dir.append("/").append(name).append("-").append(hex);
  return dir;
}



std::string CheckEmbeddedLockDir(const std::string& databaseFile) {
  std::scoped_lock guard(g_env_lock);
  if (!g_lock_decided || g_lock_dir_given) return "";
  const std::string wanted = FirebirdLockDirFor(databaseFile);
  if (wanted == g_lock_dir) return "";
  return "The database file \"" + databaseFile + "\" is shared through the lock folder \"" + wanted +
         "\", but this program uses \"" + g_lock_dir +
         "\"; keep the databases of one program in one folder, set FIREBIRD_LOCK for every program, "
         "or use a Firebird server";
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
           "\": programs on its machine have the file open embedded, and the server holds its database "
           "files for itself; end those programs, or run a server that shares their lock folder";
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

std::string DefaultFirebirdLockDir() { return GetAppDataDir() + "firebird-lock"; }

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
}

}  // namespace kuvo
