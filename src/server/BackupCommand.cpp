#include "BackupCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "ApplicationLogger.h"
#include "BackupExchange.h"
#include "BackupTarget.h"
#include "HomeFolders.h"
#include "DatabaseBackup.h"
#include "FileUtils.h"
#include "HomeLock.h"
#include "LocalDataSet.h"
#include "LockOwners.h"
#include "ProcessUtils.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace backup_exchange {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool WriteExchangeFile(const std::string& path, const std::string& text, std::string& error,
                       uid_t reader, int* held) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  if (::geteuid() == 0 && reader != static_cast<uid_t>(-1) && ::fchown(fd, reader, static_cast<gid_t>(-1)) != 0) {
    error = "cannot give " + temp + " to uid " + std::to_string(reader) + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int writeError = done == text.size() ? 0 : (errno ? errno : EIO);
  if (writeError == 0 && held && ::flock(fd, LOCK_EX | LOCK_NB) != 0) writeError = errno;
  const bool closed = held ? true : ::close(fd) == 0;
  if (!closed || writeError != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(writeError ? writeError : errno);
    if (held) ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  if (held) *held = fd;
  return true;
}

std::optional<std::string> ReadExchangeFile(const std::string& path, uid_t writer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == ::geteuid() || st.st_uid == 0 || st.st_uid == writer) &&
      static_cast<size_t>(st.st_size) <= kMaxExchangeFile) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxExchangeFile) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  }
  ::close(fd);
  return std::nullopt;
}

std::string FirstLine(const std::string& text, std::string* rest) {
  const size_t eol = text.find('\n');
  if (rest) *rest = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  return text.substr(0, eol);
}

int StallTimeout() {
  return std::max(1,
                  ReadIniInteger(GetAppConfFile(), ini::kLocation, "BackupStallTimeout", kDefaultBackupStallTimeout));
}

std::string SourceDatabase() {
  const std::vector<std::string> databases = ConfiguredDatabases(GetAppConfFile(), GetAppHomeDir());
  return databases.empty() ? std::string() : databases.front();
}

}  // namespace backup_exchange

namespace {

using namespace std::chrono_literals;
using namespace backup_exchange;

// How long the running instance has to take a request (it is woken at once;
// a program that does not serve requests never takes it).
constexpr auto kTakeLimit = 10s;
constexpr auto kPoll = 50ms;
// How often (in polls) a waiting "/B" looks whether the program has begun to stop.
constexpr int kPollsPerLook = 10;
// The longest wait for a backup's answer, by default (section Location, BackupTimeout).
constexpr int kDefaultBackupTimeout = 3600;

constexpr const char* kStoppedBeforeItsTurn =
    " stopped before it came to the backup request; nothing was written: run the backup again once the program "
    "runs, or when it has ended";

// How much longer than the stall limit a "/B" waits for a backup under way
// that shows no progress before it gives up (the instance itself abandons
// a stalled backup at the stall limit and answers).
constexpr auto kAnswerMargin = 60s;


bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The file named after "/B", as an absolute path ("" when none is given).
std::string TargetFromCommandLine() {
  const std::vector<std::string> params = CommandLineParams();
  for (size_t i = 0; i + 1 < params.size(); ++i) {
    if (!SameText(params[i], "/B") && !SameText(params[i], "-B")) continue;
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(params[i + 1], ec);
    return ec ? params[i + 1] : path.lexically_normal().string();
  }
  return "";
}



int Report(const std::string& caption, int code, const std::string& message) {
  std::fprintf(code == kBackupWritten ? stdout : stderr, "%s: %s\n", caption.c_str(), message.c_str());
  return code;
}

// True when the instance is busy with a backup (requests wait their turn).
bool BackupRunning(const std::string& lockFile) {
  const std::string prefix = ExtractFileName(lockFile) + ".backup-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ExtractFilePath(lockFile), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && EndsWith(name, kRunning)) return true;
  }
  return false;
}

// What a progress file says ("TAKEN SYNCED"), for the operator.
std::string ProgressText(const std::string& progress) {
  int64_t taken = 0, synced = 0;
  if (std::sscanf(progress.c_str(), "%" SCNd64 " %" SCNd64, &taken, &synced) != 2) return "under way";
  return std::to_string(taken) + " bytes written, " + std::to_string(synced) + " of them synced to its filesystem";
}

// The exit code of the instance's answer: "0" written, "3" a folder of the
// home that did not answer the instance's look, "4" a writer that made no
// progress, else not written.
int AnswerCode(const std::string& code) {
  if (code == "0") return kBackupWritten;
  if (code == "3") return kBackupNoAnswer;
  return code == "4" ? kBackupStalled : kBackupFailed;
}

// Asks the running instance of the home for the backup and waits for its
// answer; the request and answer files lie beside the home's lock.
int RequestBackup(const std::string& caption, const TRunningHome& home, const std::string& target) {
  const pid_t pid = home.pid;
  const std::string lockFile = HomeLockFile();
  const std::string base = lockFile + ".backup-" + std::to_string(::getpid()) + "-" +
                           RandomHexString(8, "a backup request");
  const std::string request = base + kRequest, result = base + kResult;
  std::string error;
  // Locked while this process waits: a request whose requester has ended
  // is not carried out.
  int held = -1;
  if (!WriteExchangeFile(request,
                         target + "\n" + std::to_string(::getpid()) + "\n" + std::to_string(::geteuid()) + "\n",
                         error, home.user, &held))
    return Report(caption, kBackupNoAnswer, "cannot ask the running instance (pid " + std::to_string(pid) +
                                                ") for a backup: " + error);
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closeAtEnd{held};
  ::kill(pid, SIGURG);
  const std::string who = "the running instance (pid " + std::to_string(pid) + ")";
  const int timeout =
      std::max(1, ReadIniInteger(GetAppConfFile(), ini::kLocation, "BackupTimeout", kDefaultBackupTimeout));
  const auto patience = std::chrono::seconds(StallTimeout()) + kAnswerMargin;
  const auto start = std::chrono::steady_clock::now();
  auto progressed = start;
  std::string progress;
  bool toldWaiting = false;
  int polls = 0;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    if (std::optional<std::string> answer = ReadExchangeFile(result, home.user)) {
      ::unlink(result.c_str());
      std::string message;
      const std::string code = FirstLine(*answer, &message);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      return Report(caption, AnswerCode(code), who + ": " + message);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto waited = now - start;
    // A request not yet taken when the program's stop begins is never taken.
    if (++polls % kPollsPerLook == 0 && Exists(request)) {
      const TRunningHome running = FindHomeProgram(lockFile);
      if ((running.pid != pid || running.stopping) && ::unlink(request.c_str()) == 0)
        return Report(caption, kBackupNoAnswer, who + kStoppedBeforeItsTurn);
    }
    if (waited > kTakeLimit && !BackupRunning(lockFile) && ::unlink(request.c_str()) == 0)
      return Report(caption, kBackupNoAnswer,
                    who + " did not take the backup request within " + std::to_string(kTakeLimit.count()) +
                        " s (a program that does not answer backup requests, or one that hangs); nothing was written");
    // The instance writes its answer before it removes the running mark.
    if (!Exists(request) && !Exists(base + kRunning)) {
      if (Exists(result)) continue;
      return Report(caption, kBackupNoAnswer,
                    who + " took the request but wrote no answer; its log says how the backup ended");
    }
    if (ProcessIsGone(pid)) {
      if (Exists(result)) continue;  // answered as it ended
      const bool untaken = ::unlink(request.c_str()) == 0;
      ::unlink((base + kRunning).c_str());
      return Report(caption, kBackupNoAnswer, untaken ? who + kStoppedBeforeItsTurn
                                                      : who + " ended before it answered; no backup was written");
    }
    // A request still waiting its turn goes with its requester.
    if (waited > std::chrono::seconds(timeout) && ::unlink(request.c_str()) == 0)
      return Report(caption, kBackupNoAnswer,
                    who + " did not come to the backup request within " + std::to_string(timeout) +
                        " s (section Location, BackupTimeout; other backups before it); the request is withdrawn "
                        "and nothing was written");
    if (Exists(request)) {
      progressed = now;  // the backup's progress is timed from its start
      continue;
    }
    // Taken: this waits for as long as the backup makes progress.
    if (std::optional<std::string> seen = ReadExchangeFile(base + kProgress, home.user); seen && *seen != progress) {
      progress = *seen;
      progressed = now;
    }
    if (waited > std::chrono::seconds(timeout) && !toldWaiting) {
      toldWaiting = true;
      Report(caption, kBackupWritten,
             who + ": the backup takes longer than " + std::to_string(timeout) +
                 " s (section Location, BackupTimeout) and makes progress (" + ProgressText(progress) +
                 "); waiting for it while it does");
      std::fflush(stdout);
    }
    if (now - progressed > patience) {
      // Nothing of this request stays in the home: the program, should it
      // come back to it, finds its requester gone.
      ::unlink((base + kRunning).c_str());
      ::unlink((base + kProgress).c_str());
      return Report(caption, kBackupNoAnswer,
                    who + " showed no progress of the backup and gave no answer for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                        " s (section Location, BackupStallTimeout, and " + std::to_string(kAnswerMargin.count()) +
                        " s more); the backup is abandoned and nothing was written");
    }
  }
}

// Why "/B" cannot read the home's settings file, or "".
std::string SettingsUnreadable() {
  const std::string conf = GetAppConfFile();
  const int fd = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return "cannot read the settings file " + conf + ": " + std::strerror(errno) +
         "; nothing was written (run /B as the home's user or as root)";
}

// While it lives, Ctrl-C and the stop signals (SIGINT, SIGTERM, SIGHUP)
// reach no handler (the engine's client library sets its own): they are
// blocked in this thread and every thread made meanwhile, and a thread of
// its own takes them and turns Cancel() true. One that the parent set to be
// ignored (nohup's SIGHUP, a script's background job's SIGINT) is taken and
// dropped: it stays ignored.
// REQUIRES: made before any other thread of the process exists.
class TSignalCancel {
 public:
  TSignalCancel() {
    ::sigemptyset(&signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&signals_, sig);
    ::pthread_sigmask(SIG_BLOCK, &signals_, &before_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TSignalCancel() {
    done_ = true;
    thread_.join();
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  TSignalCancel(const TSignalCancel&) = delete;
  TSignalCancel& operator=(const TSignalCancel&) = delete;

  const std::atomic<bool>* Cancel() const { return &cancel_; }
  // The signal taken, or 0.
  int Received() const { return received_; }
  // Ends the process by the signal taken, as that signal ends a process
  // that does not handle it (a shell sees the interrupt).
  [[noreturn]] void EndByTheSignal() {
    const int sig = received_;
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
  }

 private:
  void Run() {
    const timespec slice{0, 200 * 1000 * 1000};
    while (!done_) {
      const int sig = ::sigtimedwait(&signals_, nullptr, &slice);
      if (sig <= 0 || received_ != 0 || IgnoredAtStart(sig)) continue;
      received_ = sig;
      cancel_ = true;
    }
  }

  sigset_t signals_{};
  sigset_t before_{};
  std::atomic<bool> done_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<int> received_{0};
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

int RunBackupCommand(const std::string& caption) {
  const std::string named = TargetFromCommandLine();
  if (named.empty()) return Report(caption, kBackupRefused, "usage: /B FILE (the backup file to write)");
  if (named.find_first_of("\r\n") != std::string::npos)
    return Report(caption, kBackupRefused, "the backup file's name holds a line break");
  // Every setting below comes from this file: unread, each would be its
  // default, and the database none.
  if (std::string why = SettingsUnreadable(); !why.empty()) return Report(caption, kBackupRefused, why);
  // Before anything is followed: "/B /dev/stdout >> cron.log" must not
  // replace cron.log.
  if (NamesADescriptor(named))
    return Report(caption, kBackupFailed,
                  "no backup written: the backup file \"" + named +
                      "\" names a standard stream or an open file's descriptor, not a file; it was left as it is");
  const int stallTimeout = StallTimeout();
  // The home's folders first, within the bound: a backup is never written
  // into one, and one that does not answer ends the command.
  const THomeFolders home = LookAtHomeFolders(stallTimeout);
  if (!home.why.empty()) return Report(caption, home.no_answer ? kBackupNoAnswer : kBackupFailed, home.why);
  const std::vector<TKeptFolder>& keptFolders = home.folders;
  std::string why;
  switch (LookAtTarget(named, stallTimeout, keptFolders, why)) {
    case TLook::kWritable:
      break;
    case TLook::kRefused:
      return Report(caption, kBackupFailed, "no backup written: " + why + "; it was left as it is");
    case TLook::kNoAnswer:
      return Report(caption, kBackupNoAnswer, why);
  }
  const std::string database = SourceDatabase();
  if (database.empty())
    return Report(caption, kBackupRefused, "the settings name no database (section Location, DataBaseProduction)");
  if (IsServerConnectionString(database))
    return Report(caption, kBackupRefused,
                  "the database \"" + database +
                      "\" is reached through a Firebird server: back it up with that server's gbak, "
                      "e.g. gbak -b -user " + ReadDatabaseAccount().userName +
                      " -fetch_password <a file holding DataBasePassword> \"" + database + "\" FILE");
  // The instance is the program that holds the home, whoever started it.
  const TRunningHome holder = FindHomeProgram(HomeLockFile());
  if (!holder.error.empty())
    return Report(caption, kBackupNoAnswer, "cannot look for the running instance: " + holder.error);
  if (holder.pid > 0 && holder.stopping)
    return Report(caption, kBackupNoAnswer,
                  "the running instance (pid " + std::to_string(holder.pid) +
                      ") is stopping; run the backup again once it has ended");
  // The named file goes on: where its links lead is looked at where the
  // backup is written, one name at a time.
  if (holder.pid > 0) return RequestBackup(caption, holder, named);
  // No instance runs: this process opens the file itself, and a Ctrl-C or
  // stop signal abandons the backup.
  TBackupRules rules;
  rules.keep = HomeFiles();
  rules.keep_folders = keptFolders;
  rules.stall_limit = std::chrono::seconds(stallTimeout);
  // A name in the home's folders is refused as written, wherever its links
  // lead (the writer refuses the rest by the folders' identity).
  if (const std::string in = NamedInTheHome(named, keptFolders, rules.keep); !in.empty())
    return Report(caption, kBackupFailed, "no backup written: " + in + "; it was left as it is");
  TSignalCancel signals;
  const TBackupResult result = BackupDatabase(database, ReadDatabaseAccount(), named, rules, signals.Cancel());
  if (!result.ok && signals.Received() != 0) {
    Report(caption, kBackupFailed,
           "no backup written: the backup was ended by SIG" + std::string(::sigabbrev_np(signals.Received())) +
               " before it was complete; \"" + named + "\" was left as it was");
    signals.EndByTheSignal();
  }
  return Report(caption, result.ok ? kBackupWritten : result.stalled ? kBackupStalled : kBackupFailed,
                result.message);
}

}  // namespace kuvo
