#include "LockOwners.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "ProcessUtils.h"
#include "Settings.h"

namespace kuvo {

namespace {

std::mutex g_lock;          // guards the three below
bool g_token_fixed = false;  // ProcessLockToken() was called
std::string g_home_id;       // set by a successful claim
int g_claim_fd = -1;         // the id file, flocked for the life of the process

std::string RandomHex(size_t bytes) {
  std::string out;
  std::vector<unsigned char> buf(bytes);
  FillRandomBytes(buf.data(), buf.size(), "the lock owner token");
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool IsHexId(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void LogLine(const std::string& text) { ApplicationLogger().Log(kLogError, text); }

// Reads "<id>\n<folder>\n" from fd; the id when the folder is this one.
std::string ReadId(int fd, const std::string& folder) {
  std::string text;
  char buf[512];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return "";
  std::string id = text.substr(0, nl);
  std::string rest = text.substr(nl + 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return IsHexId(id) && rest == folder ? id : "";
}

}  // namespace

bool ClaimHomeLockOwner(const std::string& dataDir) {
  std::scoped_lock guard(g_lock);
  if (!g_home_id.empty()) return true;
  if (g_token_fixed) return false;
  std::error_code ec;
  ForceDirectories(dataDir);
  const std::string folder = std::filesystem::weakly_canonical(dataDir, ec).string();
  const std::string file = (std::filesystem::path(folder) / "lock-owner-id").string();
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LogLine("The lock owner file \"" + file + "\" cannot be opened; locks of an earlier run stay");
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    LogLine("Another program runs on this home (\"" + file +
            "\" is held); this one removes no locks at its start");
    return false;
  }
  std::string id = ReadId(fd, folder);
  if (id.empty()) {
    id = RandomHex(8);
    const std::string text = id + "\n" + folder + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      close(fd);
      LogLine("The lock owner file \"" + file + "\" cannot be written; locks of an earlier run stay");
      return false;
    }
  }
  g_claim_fd = fd;
  g_home_id = id;
  return true;
}

std::string ProcessLockToken() {
  static std::once_flag once;
  static std::string token;
  std::call_once(once, [] {
    std::scoped_lock guard(g_lock);
    g_token_fixed = true;
    token = g_home_id.empty() ? "x" + RandomHex(8) : g_home_id + "." + RandomHex(8);
  });
  return token;
}

std::string ClaimedHomeId() {
  std::scoped_lock guard(g_lock);
  return g_home_id;
}

int RemoveLocksOfEarlierRuns(const std::string& databasePath) {
  const std::string home = ClaimedHomeId();
  if (home.empty()) return 0;
  TLocalDataSet db;
  db.SetDatabasePath(databasePath);
  if (!db.Connect()) return -1;
  try {
    // This run's own token is excluded, although no session of it can hold
    // a lock yet when the program starts.
    db.StartEdit();
    std::unique_ptr<TLocalQuery> query = db.NewLocalQuery();
    query->SetSQLText("DELETE FROM lockinfo WHERE li_owner LIKE :Pattern AND li_owner NOT LIKE :Own");
    query->ParamByName("Pattern").SetAsString("%@" + home + ".%");
    query->ParamByName("Own").SetAsString("%@" + ProcessLockToken());
    query->ExecSQL();
    const int removed = query->RowsAffected();
    query.reset();
    db.CommitEdit();
    return removed;
  } catch (const std::exception& e) {
    LogLine("An error occured in RemoveLocksOfEarlierRuns(\"" + databasePath + "\"). Message: " + e.what());
    try {
      db.RollbackEdit();
    } catch (const std::exception&) {
      // The connection is gone; the server dropped the transaction with it.
    }
    return -1;
  }
}

std::vector<std::string> ConfiguredDatabases(const std::string& confFile, const std::string& home) {
  std::vector<std::string> out;
  for (const char* key : {ini::kDataBaseProduction, ini::kDataBaseDemo}) {
    std::string value = ToNativePath(ReadIniString(confFile, ini::kLocation, key, ""));
    if (value.empty()) continue;
    if (value.find(':') == std::string::npos && value.front() != '/')
      value = RemoveTrailingDelimiter(home) + "/" + value;
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == value;
    if (!seen) out.push_back(value);
  }
  return out;
}

void ReleaseLocksOfEarlierRuns() {
  if (!ClaimHomeLockOwner(GetAppDataDir())) return;
  for (const std::string& db : ConfiguredDatabases(GetAppConfFile(), GetAppHomeDir())) {
    const int removed = RemoveLocksOfEarlierRuns(db);
    if (removed > 0)
      LogLine("Removed " + std::to_string(removed) + " form lock(s) left by an earlier run of this home in \"" +
              db + "\"");
  }
}

}  // namespace kuvo
