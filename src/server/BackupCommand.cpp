#include "BackupCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "ApplicationLogger.h"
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
// The longest wait for a backup's answer, by default (section Location, BackupTimeout).
constexpr int kDefaultBackupTimeout = 3600;
// A request or answer file is a path and a line or two.
constexpr size_t kMaxExchangeFile = 16 * 1024;
// Requests answered per wake at most (the folder is this user's own).
constexpr int kMaxRequestsPerWake = 64;

constexpr const char* kRequest = ".request";
constexpr const char* kRunning = ".running";
constexpr const char* kResult = ".result";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes text into a new file of this user only, then gives it its name:
// a reader never sees half a file. Root gives the file to `reader` (the
// instance's user), so that the instance may read it.
bool WriteExchangeFile(const std::string& path, const std::string& text, std::string& error,
                       uid_t reader = static_cast<uid_t>(-1)) {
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
  const int writeError = done == text.size() ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 || writeError != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(writeError ? writeError : errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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

// Asks the running instance of the home for the backup and waits for its
// answer; the request and answer files lie beside the home's lock.
int RequestBackup(const std::string& caption, const TRunningHome& home, const std::string& target) {
  const pid_t pid = home.pid;
  const std::string lockFile = HomeLockFile();
  const std::string base = lockFile + ".backup-" + std::to_string(::getpid()) + "-" +
                           RandomHexString(8, "a backup request");
  const std::string request = base + kRequest, result = base + kResult;
  std::string error;
  if (!WriteExchangeFile(request, target + "\n" + std::to_string(::getpid()) + "\n", error, home.user))
    return Report(caption, kBackupNoAnswer, "cannot ask the running instance (pid " + std::to_string(pid) +
                                                ") for a backup: " + error);
  ::kill(pid, SIGURG);
  const std::string who = "the running instance (pid " + std::to_string(pid) + ")";
  const int timeout =
      std::max(1, ReadIniInteger(GetAppConfFile(), ini::kLocation, "BackupTimeout", kDefaultBackupTimeout));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    if (std::optional<std::string> answer = ReadExchangeFile(result, home.user)) {
      ::unlink(result.c_str());
      std::string message;
      const bool ok = FirstLine(*answer, &message) == "0";
      while (!message.empty() && message.back() == '\n') message.pop_back();
      return Report(caption, ok ? kBackupWritten : kBackupFailed, who + ": " + message);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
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
      ::unlink(request.c_str());
      ::unlink((base + kRunning).c_str());
      return Report(caption, kBackupNoAnswer, who + " ended before it answered; no backup was written");
    }
    if (waited > std::chrono::seconds(timeout))
      return Report(caption, kBackupNoAnswer,
                    "no answer from " + who + " within " + std::to_string(timeout) +
                        " s (section Location, BackupTimeout); the backup goes on there, and its log says how it ends");
  }
}

}  // namespace

int RunBackupCommand(const std::string& caption) {
  const std::string target = TargetFromCommandLine();
  if (target.empty()) return Report(caption, kBackupRefused, "usage: /B FILE (the backup file to write)");
  if (target.find_first_of("\r\n") != std::string::npos)
    return Report(caption, kBackupRefused, "the backup file's name holds a line break");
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
  if (holder.pid > 0) return RequestBackup(caption, holder, target);
  // No instance runs: this process opens the file itself.
  const TBackupResult result = BackupDatabase(database, ReadDatabaseAccount(), target);
  return Report(caption, result.ok ? kBackupWritten : kBackupFailed, result.message);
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

void TBackupRequests::Stop() {
  {
    std::scoped_lock guard(mutex_);
    stopping_ = true;
    cancel_ = true;
  }
  wake_.notify_one();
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
    const std::string base = request.substr(0, request.size() - std::strlen(kRequest));
    const std::string running = base + kRunning;
    // Taken: the requester no longer withdraws it.
    if (::rename(request.c_str(), running.c_str()) != 0) continue;
    const std::optional<std::string> text = ReadExchangeFile(running);
    std::string rest;
    const std::string target = text ? FirstLine(*text, &rest) : std::string();
    const int64_t requester = TryStrToInt64(Trim(FirstLine(rest))).value_or(0);
    TBackupResult result;
    if (target.empty() || target.front() != '/') {
      result.message = "the backup request names no absolute file";
    } else {
      result = BackupDatabase(SourceDatabase(), ReadDatabaseAccount(), target, &cancel_);
    }
    ApplicationLogger().Log(kLogStart, "Backup asked for by process " + std::to_string(requester) + ": " +
                                           result.message);
    std::string error;
    if (!ProcessIsGone(requester) &&
        !WriteExchangeFile(base + kResult, std::string(result.ok ? "0" : "1") + "\n" + result.message + "\n", error))
      ApplicationLogger().Log(kLogError, "The answer to a backup request was not written: " + error);
    ::unlink(running.c_str());
  }
}

}  // namespace kuvo
