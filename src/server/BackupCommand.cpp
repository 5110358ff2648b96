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
namespace {

using namespace std::chrono_literals;

// How long the running instance has to take a request (it is woken at once;
// a program that does not serve requests never takes it).
constexpr auto kTakeLimit = 10s;
constexpr auto kPoll = 50ms;
// How often (in polls) a waiting "/B" looks whether the program has begun to stop.
constexpr int kPollsPerLook = 10;
// The longest wait for a backup's answer, by default (section Location, BackupTimeout).
constexpr int kDefaultBackupTimeout = 3600;
// How long a backup's writer may make no progress, by default (section
// Location, BackupStallTimeout); also the bound of the command's own look
// at FILE.
constexpr int kDefaultBackupStallTimeout = 300;
// A request or answer file is a path and a line or two.
constexpr size_t kMaxExchangeFile = 16 * 1024;
// Requests answered per wake at most (the folder is this user's own).
constexpr int kMaxRequestsPerWake = 64;

constexpr const char* kStoppedBeforeItsTurn =
    " stopped before it came to the backup request; nothing was written: run the backup again once the program "
    "runs, or when it has ended";

// How much longer than the stall limit a "/B" waits for a backup under way
// that shows no progress before it gives up (the instance itself abandons
// a stalled backup at the stall limit and answers).
constexpr auto kAnswerMargin = 60s;

constexpr const char* kRequest = ".request";
constexpr const char* kRunning = ".running";
constexpr const char* kResult = ".result";
constexpr const char* kProgress = ".progress";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes text into a new file of this user only, then gives it its name:
// a reader never sees half a file. Root gives the file to `reader` (the
// instance's user), so that the instance may read it. With `held`, the file
// keeps an exclusive flock from before it has its name, and stays open in
// *held for the caller to close: its reader learns from the lock whether
// the writer still lives.
bool WriteExchangeFile(const std::string& path, const std::string& text, std::string& error,
                       uid_t reader = static_cast<uid_t>(-1), int* held = nullptr) {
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

// Whether the process that wrote the request file `path` with a held lock
// still waits for its answer.
bool RequesterWaits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool waits = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // and the lock, when this took it
  return waits;
}

// The text of a request or answer file: a plain file of this user, root or
// `writer` (the instance's user), not through a link, at most
// kMaxExchangeFile bytes.
std::optional<std::string> ReadExchangeFile(const std::string& path, uid_t writer = 0) {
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

std::string FirstLine(const std::string& text, std::string* rest = nullptr) {
  const size_t eol = text.find('\n');
  if (rest) *rest = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  return text.substr(0, eol);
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

int StallTimeout() {
  return std::max(1,
                  ReadIniInteger(GetAppConfFile(), ini::kLocation, "BackupStallTimeout", kDefaultBackupStallTimeout));
}

// The database that "/B" backs up: DataBaseProduction (else DataBaseDemo),
// a relative file taken from the home.
std::string SourceDatabase() {
  const std::vector<std::string> databases = ConfiguredDatabases(GetAppConfFile(), GetAppHomeDir());
  return databases.empty() ? std::string() : databases.front();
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

// The first line of the instance's answer, for the exit code above.
const char* AnswerCodeOf(const TBackupResult& result, bool noAnswer) {
  if (result.ok) return "0";
  if (noAnswer) return "3";
  return result.stalled ? "4" : "1";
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
    if (now - progressed > patience)
      return Report(caption, kBackupNoAnswer,
                    who + " showed no progress of the backup and gave no answer for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                        " s (section Location, BackupStallTimeout, and " + std::to_string(kAnswerMargin.count()) +
                        " s more); the backup is abandoned and nothing was written");
  }
}

// The user a request names (its third line), when the request's file
// bears it out: its owner, or root's request (given to this program's
// user). A request without the line (an older "/B") is its file owner's.
std::optional<uid_t> RequesterUser(const std::string& path, const std::string& named) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (named.empty()) return st.st_uid;
  const std::optional<int64_t> uid = TryStrToInt64(named);
  if (!uid || *uid < 0) return std::nullopt;
  if (*uid == 0 || static_cast<uid_t>(*uid) == st.st_uid) return static_cast<uid_t>(*uid);
  return std::nullopt;
}

std::string Rest(const std::string& text) {
  std::string rest;
  FirstLine(text, &rest);
  return rest;
}

// While a backup runs: its cancel turns true when the program stops or the
// backup's requester (the holder of the request file's lock) ends; the
// writer's progress is written to `progressFile` as it changes ("TAKEN
// SYNCED"), for the requester to see that the backup goes on.
class TRequesterWatch {
 public:
  TRequesterWatch(std::string request, const std::atomic<bool>& stopping, std::string progressFile)
      : request_(std::move(request)),
        stopping_(stopping),
        progress_file_(std::move(progressFile)),
        thread_([this] { Run(); }) {}
  ~TRequesterWatch() {
    {
      std::scoped_lock guard(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  TRequesterWatch(const TRequesterWatch&) = delete;
  TRequesterWatch& operator=(const TRequesterWatch&) = delete;

  const std::atomic<bool>* Cancel() const { return &cancel_; }
  bool RequesterEnded() const { return ended_; }
  TBackupProgress* Progress() { return &progress_; }

 private:
  void Run() {
    std::unique_lock guard(mutex_);
    std::string published;
    while (!done_) {
      wake_.wait_for(guard, kWatchPoll);
      if (done_) break;
      if (stopping_) cancel_ = true;
      if (!ended_ && !RequesterWaits(request_)) {
        ended_ = true;
        cancel_ = true;
      }
      const std::string now = std::to_string(progress_.taken.load(std::memory_order_relaxed)) + " " +
                              std::to_string(progress_.synced.load(std::memory_order_relaxed)) + "\n";
      if (now == published) continue;
      guard.unlock();  // the file is written without the lock the destructor takes
      std::string error;
      ::unlink((progress_file_ + ".tmp").c_str());
      if (WriteExchangeFile(progress_file_, now, error)) published = now;
      guard.lock();
    }
  }

  static constexpr auto kWatchPoll = 200ms;
  std::string request_;
  const std::atomic<bool>& stopping_;
  std::string progress_file_;
  TBackupProgress progress_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;  // guards done_
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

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

TBackupRequests::TBackupRequests(std::string lockFile) : lock_file_(std::move(lockFile)) {}

TBackupRequests::~TBackupRequests() { Stop(); }

void TBackupRequests::Wake() {
  std::scoped_lock guard(mutex_);
  if (stopping_) return;
  woken_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
      // The requester hears that nobody took its request.
      ApplicationLogger().Log(kLogError, std::string("No thread for a backup request: ") + e.what());
      return;
    }
  }
  wake_.notify_one();
}

void TBackupRequests::BeginStop() {
  {
    std::scoped_lock guard(mutex_);
    stopping_ = true;
    cancel_ = true;
  }
  wake_.notify_one();
}

void TBackupRequests::Stop() {
  BeginStop();
  if (thread_.joinable()) thread_.join();
}

void TBackupRequests::Run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    wake_.wait(guard, [this] { return woken_ || stopping_; });
    if (stopping_) return;
    woken_ = false;
    guard.unlock();
    try {
      AnswerRequests();
    } catch (const std::exception& e) {
      ApplicationLogger().Log(kLogError, std::string("An error occured in a backup request. Message: ") + e.what());
    }
    guard.lock();
  }
}

void TBackupRequests::AnswerRequests() {
  const std::string prefix = ExtractFileName(lock_file_) + ".backup-";
  std::vector<std::string> requests;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ExtractFilePath(lock_file_), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && EndsWith(name, kRequest)) requests.push_back(it->path().string());
    if (requests.size() >= static_cast<size_t>(kMaxRequestsPerWake)) break;
  }
  for (const std::string& request : requests) {
    if (cancel_) return;  // the program stops: the rest hear it from its stop
    const std::string base = request.substr(0, request.size() - std::strlen(kRequest));
    const std::string running = base + kRunning;
    // Taken: the requester no longer withdraws it.
    if (::rename(request.c_str(), running.c_str()) != 0) continue;
    const std::optional<std::string> text = ReadExchangeFile(running);
    std::string rest;
    const std::string target = text ? FirstLine(*text, &rest) : std::string();
    const int64_t requester = TryStrToInt64(Trim(FirstLine(rest))).value_or(0);
    // Its "/B" ended (interrupted, killed) while the request waited: nobody
    // wants the backup any more.
    if (text && !RequesterWaits(running)) {
      ApplicationLogger().Log(kLogStart, "Backup asked for by process " + std::to_string(requester) +
                                             " dropped: that process ended before the backup's turn came");
      ::unlink(running.c_str());
      continue;
    }
    const std::optional<uid_t> user = RequesterUser(running, Trim(FirstLine(Rest(rest))));
    TBackupResult result;
    bool abandoned = false;
    bool noAnswer = false;
    if (target.empty() || target.front() != '/') {
      result.message = "the backup request names no absolute file";
    } else if (!user) {
      result.message = "the backup request names a user other than the one who wrote it";
    } else if (THomeFolders home = LookAtHomeFolders(StallTimeout(), &cancel_); !home.why.empty()) {
      result.message = home.why;
      noAnswer = home.no_answer;
    } else {
      TBackupRules rules;
      rules.requester = *user;
      rules.keep = HomeFiles();
      rules.keep_folders = std::move(home.folders);
      rules.stall_limit = std::chrono::seconds(StallTimeout());
      // A name in the home's folders is refused as written, wherever its
      // links lead (the writer refuses the rest by the folders' identity).
      if (const std::string in = NamedInTheHome(target, rules.keep_folders, rules.keep); !in.empty()) {
        result.message = "no backup written: " + in + "; it was left as it is";
      } else {
        TRequesterWatch watch(running, cancel_, base + kProgress);
        rules.progress = watch.Progress();
        result = BackupDatabase(SourceDatabase(), ReadDatabaseAccount(), target, rules, watch.Cancel());
        abandoned = !result.ok && watch.RequesterEnded();
      }
    }
    ::unlink((base + kProgress).c_str());
    if (abandoned) {
      ApplicationLogger().Log(kLogStart, "Backup asked for by process " + std::to_string(requester) +
                                             " abandoned: that process ended during the backup; " + target +
                                             " was left as it was");
      ::unlink(running.c_str());
      continue;
    }
    ApplicationLogger().Log(kLogStart, "Backup asked for by process " + std::to_string(requester) + ": " +
                                           result.message);
    std::string error;
    if (!ProcessIsGone(requester) &&
        !WriteExchangeFile(base + kResult,
                           std::string(AnswerCodeOf(result, noAnswer)) + "\n" + result.message + "\n",
                           error))
      ApplicationLogger().Log(kLogError, "The answer to a backup request was not written: " + error);
    ::unlink(running.c_str());
  }
}

}  // namespace kuvo
