#include "BackupCommand.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "ApplicationLogger.h"
#include "BackupExchange.h"
#include "BackupTarget.h"
#include "FileUtils.h"
#include "HomeFolders.h"
#include "LocalDataSet.h"
#include "ProcessUtils.h"
#include "StrUtils.h"

// The running instance's side of "/B": the requests beside the home's lock
// file, answered one at a time on a thread of its own.
namespace kuvo {
namespace {

using namespace std::chrono_literals;
using namespace backup_exchange;

// Requests answered per wake at most (the folder is this user's own).
constexpr int kMaxRequestsPerWake = 64;

// Whether the process that wrote the request file `path` with a held lock
// still waits for its answer.
bool RequesterWaits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool waits = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // and the lock, when this took it
  return waits;
}

// The first line of the instance's answer, for the exit code above.
const char* AnswerCodeOf(const TBackupResult& result, bool noAnswer) {
  if (result.ok) return "0";
  if (noAnswer) return "3";
  return result.stalled ? "4" : "1";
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

}  // namespace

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
      // Each request waiting hears it at once (on this thread: a few small
      // files of the home's data folder).
      ApplicationLogger().Log(kLogError, std::string("No thread for a backup request: ") + e.what());
      RefuseRequests(std::string("no thread for the backup could be made (") + e.what() + ")");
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

std::vector<std::string> TBackupRequests::PendingRequests() const {
  const std::string prefix = ExtractFileName(lock_file_) + ".backup-";
  std::vector<std::string> requests;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ExtractFilePath(lock_file_), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && EndsWith(name, kRequest)) requests.push_back(it->path().string());
    if (requests.size() >= static_cast<size_t>(kMaxRequestsPerWake)) break;
  }
  return requests;
}

void TBackupRequests::RefuseRequests(const std::string& why) noexcept {
  try {
    for (const std::string& request : PendingRequests()) Refuse(request, why);
  } catch (const std::exception& e) {
    ApplicationLogger().Log(kLogError, std::string("An error occured in a backup request. Message: ") + e.what());
  }
}

void TBackupRequests::Refuse(const std::string& request, const std::string& why) {
  const std::string base = request.substr(0, request.size() - std::strlen(kRequest));
  const std::string running = base + kRunning;
  ::rename(request.c_str(), running.c_str());  // taken, unless it was already
  const std::optional<std::string> text = ReadExchangeFile(running);
  std::string rest;
  if (text) FirstLine(*text, &rest);
  const int64_t requester = TryStrToInt64(Trim(FirstLine(rest))).value_or(0);
  const std::string message = "the program could not carry out the backup request: " + why + "; nothing was written";
  ApplicationLogger().Log(kLogError, "Backup asked for by process " + std::to_string(requester) + ": " + message);
  std::string error;
  ::unlink((base + kProgress).c_str());
  if (requester > 0 && !ProcessIsGone(requester) && !WriteExchangeFile(base + kResult, "1\n" + message + "\n", error))
    ApplicationLogger().Log(kLogError, "The answer to a backup request was not written: " + error);
  ::unlink(running.c_str());
}

void TBackupRequests::AnswerRequests() {
  for (const std::string& request : PendingRequests()) {
    if (cancel_) return;  // the program stops: the rest hear it from its stop
    // A request that cannot be carried out (no thread, no process for its
    // look or its writer) is answered at once with the reason.
    try {
      AnswerRequest(request);
    } catch (const std::exception& e) {
      Refuse(request, e.what());
    }
  }
}

void TBackupRequests::AnswerRequest(const std::string& request) {
  const std::string base = request.substr(0, request.size() - std::strlen(kRequest));
  const std::string running = base + kRunning;
  // Taken: the requester no longer withdraws it.
  if (::rename(request.c_str(), running.c_str()) != 0) return;
  const std::optional<std::string> text = ReadExchangeFile(running);
  std::string rest;
  const std::string target = text ? FirstLine(*text, &rest) : std::string();
  const int64_t requester = TryStrToInt64(Trim(FirstLine(rest))).value_or(0);
  const std::string who = "Backup asked for by process " + std::to_string(requester);
  // Its "/B" ended (interrupted, killed) while the request waited: nobody
  // wants the backup any more.
  if (text && !RequesterWaits(running)) {
    ApplicationLogger().Log(kLogStart, who + " dropped: that process ended before the backup's turn came");
    ::unlink(running.c_str());
    return;
  }
  const std::optional<uid_t> user = RequesterUser(running, Trim(FirstLine(Rest(rest))));
  TAnswer answer;
  if (target.empty() || target.front() != '/') {
    answer.result.message = "the backup request names no absolute file";
  } else if (!user) {
    answer.result.message = "the backup request names a user other than the one who wrote it";
  } else {
    answer = CarryOut(target, *user, base);
  }
  ::unlink((base + kProgress).c_str());
  if (answer.abandoned) {
    ApplicationLogger().Log(kLogStart, who + " abandoned: that process ended during the backup; " + target +
                                           " was left as it was");
    ::unlink(running.c_str());
    return;
  }
  ApplicationLogger().Log(kLogStart, who + ": " + answer.result.message);
  std::string error;
  if (!ProcessIsGone(requester) &&
      !WriteExchangeFile(base + kResult,
                         std::string(AnswerCodeOf(answer.result, answer.no_answer)) + "\n" + answer.result.message +
                             "\n",
                         error))
    ApplicationLogger().Log(kLogError, "The answer to a backup request was not written: " + error);
  ::unlink(running.c_str());
}

TBackupRequests::TAnswer TBackupRequests::CarryOut(const std::string& target, uid_t user, const std::string& base) {
  TAnswer answer;
  THomeFolders home = LookAtHomeFolders(StallTimeout(), &cancel_);
  if (!home.why.empty()) {
    answer.result.message = home.why;
    answer.no_answer = home.no_answer;
    return answer;
  }
  TBackupRules rules;
  rules.requester = user;
  rules.keep = HomeFiles();
  rules.keep_folders = std::move(home.folders);
  rules.stall_limit = std::chrono::seconds(StallTimeout());
  // A name in the home's folders is refused as written, wherever its
  // links lead (the writer refuses the rest by the folders' identity).
  if (const std::string in = NamedInTheHome(target, rules.keep_folders, rules.keep); !in.empty()) {
    answer.result.message = "no backup written: " + in + "; it was left as it is";
    return answer;
  }
  TRequesterWatch watch(base + kRunning, cancel_, base + kProgress);
  rules.progress = watch.Progress();
  answer.result = BackupDatabase(SourceDatabase(), ReadDatabaseAccount(), target, rules, watch.Cancel());
  answer.abandoned = !answer.result.ok && watch.RequesterEnded();
  return answer;
}

}  // namespace kuvo
