#include "LockOwners.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "DatabaseWatch.h"
#include "FileUtils.h"
#include "HomeLock.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "ProcessUtils.h"
#include "Settings.h"
#include "StopWrites.h"
#include "ThreadBody.h"

namespace kuvo {

namespace {

std::mutex g_lock;          // guards the three below
bool g_token_fixed = false;  // ProcessLockToken() was called
std::string g_home_id;       // set by a successful claim
int g_claim_fd = -1;         // the id file, flocked for the life of the process

std::mutex g_machine_lock;          // guards the one below; taken inside g_lock
std::string g_machine_for_testing;  // MachineIdentity() when not empty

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

// The first line of file, its printable characters only, at most 256.
std::string FirstLine(const char* file) {
  std::string line;
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return line;
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i)
    if (buf[i] > ' ' && buf[i] < 127) line += buf[i];
  return line;
}

// Reads "<id>\n<machine>\n<folder>\n" from fd; the id when it names this
// machine and this folder. (Files written before the machine was named hold
// "<id>\n<folder>\n" and get a new id.)
std::string ReadId(int fd, const std::string& machine, const std::string& folder) {
  std::string text;
  char buf[512];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) return "";
  std::string id = text.substr(0, first);
  std::string named = text.substr(first + 1, second - first - 1);
  std::string rest = text.substr(second + 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return IsHexId(id) && named == machine && rest == folder ? id : "";
}

}  // namespace

bool ClaimHomeLockOwner(const std::string& dataDir, int waitMs, const std::function<void()>& onWait,
                        THomeClaimHeld* held) {
  std::scoped_lock guard(g_lock);
  if (!g_home_id.empty()) return true;
  if (g_token_fixed) return false;
  std::error_code ec;
  ForceDirectories(dataDir);
  const std::string folder = std::filesystem::weakly_canonical(dataDir, ec).string();
  const std::string file = (std::filesystem::path(folder) / "lock-owner-id").string();
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    if (held) {
      struct stat st {};
      std::string owner;
      if (e == EACCES && lstat(file.c_str(), &st) == 0 && st.st_uid != geteuid())
        owner = " (it belongs to uid " + std::to_string(st.st_uid) +
                ": give the home's files back to its user)";
      held->error = "cannot open the home's claim " + file + ": " + std::strerror(e) + owner;
      return false;
    }
    LogLine("The lock owner file \"" + file + "\" cannot be opened; locks of an earlier run stay");
    return false;
  }
  // A run of this home that is still ending (its sessions logging out)
  // holds the claim until its process ends: the wait is bounded, so a
  // program of another display name on the same home does not keep this
  // one from starting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool waited = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
         std::chrono::steady_clock::now() < deadline && !TheStopSignalCame()) {
    if (!waited && onWait) onWait();
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    const bool busy = e == EWOULDBLOCK;
    close(fd);
    if (held && !busy) {
      held->error = "cannot lock the home's claim " + file + ": " + std::strerror(e);
      return false;
    }
    const pid_t holder = ExclusiveFlockHolder(file);
    // The logs are the other program's: the caller that asked says why.
    if (held && busy) {
      *held = {true, holder > 0 ? holder : 0, file, ""};
      return false;
    }
    LogLine("Another program runs on this home (\"" + file + "\" is held" +
            (holder > 0 ? " by the process " + std::to_string(holder) : std::string()) +
            "); this one removes no locks at its start");
    return false;
  }
  const std::string machine = MachineIdentity();
  std::string id = ReadId(fd, machine, folder);
  if (id.empty()) {
    id = RandomHex(8);
    const std::string text = id + "\n" + machine + "\n" + folder + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      const int e = errno;
      close(fd);
      if (held) {
        held->error = "cannot write the home's claim " + file + ": " + std::strerror(e);
        return false;
      }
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
    token = g_home_id.empty() ? std::string("x") : g_home_id + ".";
    token += RandomHex(8);
  });
  return token;
}

std::string MachineIdentity() {
  {
    std::scoped_lock guard(g_machine_lock);
    if (!g_machine_for_testing.empty()) return g_machine_for_testing;
  }
  std::string id = FirstLine("/etc/machine-id");
  if (id.empty()) id = FirstLine("/var/lib/dbus/machine-id");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string name;
  for (const char* c = host; *c; ++c)
    if (*c > ' ' && *c < 127) name += *c;
  return id + " " + name;
}

void SetMachineIdentityForTesting(const std::string& identity) {
  std::scoped_lock guard(g_machine_lock);
  g_machine_for_testing = identity;
}

std::string ClaimedHomeId() {
  std::scoped_lock guard(g_lock);
  return g_home_id;
}

namespace {

// The rows of earlier runs of this home that another database user holds:
// a user other than SYSDBA sees only its own attachments, so whether their
// run has ended is not this program's to judge, and they stay. One log line
// per database user, with what the administrator does about them.
void ReportRowsOfOtherUsersOrThrow(TLocalQuery& query, const std::string& databasePath, const std::string& home) {
  query.SetSQLText(
      "SELECT L.LI_USER, COUNT(*) FROM LOCKINFO L "
      "WHERE L.LI_OWNER LIKE :Pattern AND L.LI_OWNER NOT LIKE :Own AND CURRENT_USER <> 'SYSDBA' "
      "AND L.LI_USER <> CURRENT_USER GROUP BY L.LI_USER");
  query.ParamByName("Pattern").SetAsString("%@" + home + ".%");
  query.ParamByName("Own").SetAsString("%@" + ProcessLockToken());
  struct Held {
    std::string user;
    int rows;
  };
  std::vector<Held> held;
  for (query.Open(); !query.Eof(); query.Next())
    held.push_back({query.Fields(0).AsString(), query.Fields(1).AsInteger()});
  query.Close();
  if (held.empty()) return;
  query.SetSQLText("SELECT CURRENT_USER FROM RDB$DATABASE");
  query.Open();
  const std::string self = query.Eof() ? std::string() : query.Fields(0).AsString();
  query.Close();
  for (const Held& h : held)
    LogLine(std::to_string(h.rows) + " form lock(s) left by an earlier run of this home in \"" + databasePath +
            "\" are held under the database user \"" + h.user + "\", and this program logs in as \"" + self +
            "\": it cannot tell whether that run has ended, and leaves them (their forms open read-only). When no "
            "program of this home runs as \"" + h.user + "\" any more, start the home once with DataBaseUser=" +
            h.user + " or as SYSDBA, or delete the rows of LOCKINFO whose LI_OWNER contains \"@" + home +
            ".\" and whose LI_USER is \"" + h.user + "\"");
}

void ReportRowsOfOtherUsers(TLocalQuery& query, const std::string& databasePath, const std::string& home) noexcept {
  try {
    ReportRowsOfOtherUsersOrThrow(query, databasePath, home);
  } catch (const std::exception& e) {
    // The rows removed before stay removed.
    LogLine("An error occured in ReportRowsOfOtherUsers(\"" + databasePath + "\"). Message: " + e.what());
  }
}

}  // namespace

int RemoveLocksOfEarlierRuns(const std::string& databasePath) {
  const std::string home = ClaimedHomeId();
  if (home.empty()) return 0;
  TLocalDataSet db;
  db.SetDatabasePath(databasePath);
  if (!db.Connect()) return -1;
  try {
    // This run's own token is excluded, although no session of it can hold
    // a lock yet when the program starts. A row whose attachment the
    // database still lists is live, whatever its owner's home id says: a
    // copy of this home elsewhere (a cloned machine image, a container on
    // this host's network) may run with the same id and reach the server
    // from the same address, and its processes are not this machine's to
    // judge. Only a row whose attachment is gone is an ended run's; one
    // whose attachment the server has not yet dropped goes at a later
    // start, or to the next program that asks for its form.
    db.StartEdit();
    std::unique_ptr<TLocalQuery> query = db.NewLocalQuery();
    query->SetSQLText(
        "SELECT L.ID_LOCKINFO, L.LI_NAME, L.LI_ATTACHMENT FROM LOCKINFO L "
        "WHERE L.LI_OWNER LIKE :Pattern AND L.LI_OWNER NOT LIKE :Own AND L.LI_ATTACHMENT IS NOT NULL "
        "AND (L.LI_USER = CURRENT_USER OR CURRENT_USER = 'SYSDBA') "
        "AND NOT EXISTS (SELECT 1 FROM MON$ATTACHMENTS A WHERE A.MON$ATTACHMENT_ID = L.LI_ATTACHMENT)");
    query->ParamByName("Pattern").SetAsString("%@" + home + ".%");
    query->ParamByName("Own").SetAsString("%@" + ProcessLockToken());
    struct Row {
      int id;
      std::string name;
      double attachment;
    };
    std::vector<Row> gone;
    for (query->Open(); !query->Eof(); query->Next())
      gone.push_back({query->Fields(0).AsInteger(), query->Fields(1).AsString(), query->Fields(2).AsFloat()});
    query->Close();
    query->SetSQLText(
        "DELETE FROM LOCKINFO WHERE ID_LOCKINFO = :LockID AND LI_NAME = :LockName "
        "AND LI_ATTACHMENT = :Attachment AND LI_OWNER LIKE :Pattern");
    int removed = 0;
    for (const Row& row : gone) {
      query->ParamByName("LockID").SetAsInteger(row.id);
      query->ParamByName("LockName").SetAsString(row.name);
      query->ParamByName("Attachment").SetAsFloat(row.attachment);
      query->ParamByName("Pattern").SetAsString("%@" + home + ".%");
      try {
        query->ExecSQL();
        removed += query->RowsAffected();
      } catch (const EDatabaseError&) {
        // Another program is taking this row over at the same moment.
      }
    }
    ReportRowsOfOtherUsers(*query, databasePath, home);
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

namespace {

// How long a database of the start may take before the start says that it
// waits for it: a healthy one answers well within it.
constexpr std::chrono::milliseconds kStartWaitNotice{1000};

// Says on the console and in the log that the start waits for the database
// at path, once it has not answered within kStartWaitNotice; nothing when it
// answered sooner, or when no thread can be had for the watch.
class TStartWaitNotice {
 public:
  explicit TStartWaitNotice(const std::string& path) {
    const int64_t seconds = (DatabaseRequestTimeout().count() + 999) / 1000;
    std::string text = "Waiting for the database \"" + path +
                       "\" to answer: the form locks of earlier runs of this home are removed before the SOAP "
                       "endpoint listens (each step at most " + std::to_string(seconds) +
                       " s, DatabaseRequestTimeout)";
    try {
      thread_ = std::thread([this, text = std::move(text)] {
        std::unique_lock guard(lock_);
        if (answered_cv_.wait_for(guard, kStartWaitNotice, [this] { return answered_; })) return;
        guard.unlock();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        RunThreadBody("ReleaseLocksOfEarlierRuns", [&] { LogLine(text); });
      });
    } catch (const std::system_error&) {
    }
  }
  ~TStartWaitNotice() {
    {
      std::scoped_lock guard(lock_);
      answered_ = true;
    }
    answered_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  TStartWaitNotice(const TStartWaitNotice&) = delete;
  TStartWaitNotice& operator=(const TStartWaitNotice&) = delete;

 private:
  std::mutex lock_;  // guards answered_; a leaf lock
  std::condition_variable answered_cv_;
  bool answered_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace

void ReleaseLocksOfEarlierRuns() {
  const bool claimed = ClaimHomeLockOwner(GetAppDataDir(), kHomeClaimWaitMs, [] {
    std::fprintf(stderr, "Waiting for the program that is ending on this home (at most %d s)\n",
                 kHomeClaimWaitMs / 1000);
    LogLine("Waiting for the program that is ending on this home");
  });
  if (!claimed) return;
  for (const std::string& db : ConfiguredDatabases(GetAppConfFile(), GetAppHomeDir())) {
    int removed = 0;
    {
      TStartWaitNotice notice(db);
      removed = RemoveLocksOfEarlierRuns(db);
    }
    if (removed > 0)
      LogLine("Removed " + std::to_string(removed) + " form lock(s) left by an earlier run of this home in \"" +
              db + "\"");
  }
}

namespace {

// The release's connection could not be opened.
struct EReleaseNotOpened : EDatabaseError {
  EReleaseNotOpened() : EDatabaseError("the database cannot be opened") {}
};

// Deletes the lock rows of token in the database at path on a connection of
// its own; the number removed. Raises EDatabaseError (the connection is
// then closed: the server drops the transaction with it), EReleaseNotOpened
// when it could not be opened.
int DeleteLocksOfRun(const std::string& path, const std::string& token) {
  TLocalDataSet db;
  db.SetDatabasePath(path);
  if (!db.Connect()) throw EReleaseNotOpened();
  try {
    db.StartEdit();
    std::unique_ptr<TLocalQuery> query = db.NewLocalQuery();
    query->SetSQLText("DELETE FROM LOCKINFO WHERE LI_OWNER LIKE :Own");
    query->ParamByName("Own").SetAsString("%@" + token);
    query->ExecSQL();
    const int rows = query->RowsAffected();
    query.reset();
    db.CommitEdit();
    return rows;
  } catch (const std::exception&) {
    try {
      db.RollbackEdit();
    } catch (const std::exception&) {
      // The connection is gone; the server dropped the transaction with it.
    }
    throw;
  }
}

}  // namespace

int ReleaseLocksOfThisRun(std::vector<std::string>* failed_paths, std::vector<std::string>* unknown_paths) {
  std::string token;
  {
    std::scoped_lock guard(g_lock);
    if (!g_token_fixed) return 0;
  }
  token = ProcessLockToken();
  int removed = 0;
  bool failed = false;
  for (const std::string& path : ConfiguredDatabases(GetAppConfFile(), GetAppHomeDir())) {
    if (!LockRowsOfThisProcessMayRemain(path)) continue;
    // A connection that turns out lost on the way (the server restarted
    // meanwhile) gives way to a new one while the stop's database bound
    // lasts: the server dropped the delete with the old one. An open that
    // fails (the server is starting again) is tried again after a pause.
    int opens = 0;
    for (int attempt = 1;; ++attempt) {
      try {
        const int rows = DeleteLocksOfRun(path, token);
        removed += rows;
        if (rows > 0)
          LogLine("Released " + std::to_string(rows) + " form lock(s) of the sessions at the stop in \"" + path +
                  "\"");
        break;
      } catch (const std::exception& e) {
        const auto* error = dynamic_cast<const EDatabaseError*>(&e);
        if (dynamic_cast<const EReleaseNotOpened*>(&e) && DatabaseStopping() && ++opens < kStopOpenTries &&
            std::chrono::steady_clock::now() + kStopOpenPause < DatabaseStopDeadline()) {
          --attempt;
          std::this_thread::sleep_for(kStopOpenPause);
          continue;
        }
        // A commit without an answer may have removed the rows: the next
        // try tells (it removes what is left, or nothing).
        if (attempt <= kStopReopens && error && error->ConnectionLost() &&
            std::chrono::steady_clock::now() < DatabaseStopDeadline()) {
          LogLine("The connection of ReleaseLocksOfThisRun(\"" + path + "\") was lost (" + e.what() +
                  "); a new one tries again");
          continue;
        }
        failed = true;
        if (failed_paths) failed_paths->push_back(path);
        if (unknown_paths && error && error->ConnectionLost()) unknown_paths->push_back(path);
        LogLine("An error occured in ReleaseLocksOfThisRun(\"" + path + "\"). Message: " + e.what());
        break;
      }
    }
  }
  return failed ? -1 : removed;
}

}  // namespace kuvo
