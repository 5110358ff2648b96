#include "FirebirdEnv.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "FbClient_internal.h"
#include "FileUtils.h"
#include "Settings.h"

namespace kuvo {

namespace {

std::mutex g_env_lock;  // guards g_env_set and the setenv calls
bool g_env_set = false;

bool HasConf(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "firebird.conf", ec);
}

void SetVariable(const char* name, const std::string& value) {
  if (!value.empty()) setenv(name, value.c_str(), 1);
}

}  // namespace

bool SetFirebirdEnvironment(const std::string& root, const std::string& lockDir) {
  std::scoped_lock guard(g_env_lock);
  if (fb::ClientLoaded()) return false;
  if (!lockDir.empty()) ForceDirectories(lockDir);
  SetVariable("FIREBIRD", root);
  SetVariable("FIREBIRD_LOCK", lockDir);
  g_env_set = true;
  return true;
}

void EnsureFirebirdEnvironment() {
  {
    std::scoped_lock guard(g_env_lock);
    if (g_env_set) return;
  }
  const char* root = std::getenv("FIREBIRD");
  const char* lock = std::getenv("FIREBIRD_LOCK");
  SetFirebirdEnvironment(root && *root ? std::string() : FindFirebirdRoot(),
                         lock && *lock ? std::string() : DefaultFirebirdLockDir());
}

std::string FindFirebirdRoot() {
  std::filesystem::path home = std::filesystem::path(GetAppHomeDir()) / "db" / "firebird";
  if (HasConf(home)) return home.string();
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(GetExeName()).parent_path();
  for (int depth = 0; depth < 8 && !dir.empty(); ++depth) {
    std::filesystem::path candidate = dir / "db" / "firebird";
    if (HasConf(candidate)) return std::filesystem::canonical(candidate, ec).string();
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return "";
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
