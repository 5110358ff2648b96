#include "BackupWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "ApplicationLogger.h"
#include "BackupWriter_internal.h"
#include "FileUtils.h"

namespace kuvo {

namespace {

using TStep = TBackupWriter::TStep;
using backup_writer::TReport;

// The largest piece the parent sends at once.
constexpr uint32_t kMaxPiece = 64 * 1024;
// How long one wait on the socket lasts: how soon a cancel is seen.
constexpr int kWaitSliceMs = 1000;
// Each of the child's three path areas.
constexpr size_t kPathArea = 4096;
// How long Abandon waits for the child to end.
constexpr auto kLeaveWait = std::chrono::milliseconds(1000);

// The writers left waiting on a filesystem that does not answer, by process
// id, with their temporary files. A process id is taken out before its
// child is reaped, so that a signal sent under the lock never reaches a
// process that took the id over.
std::mutex& LeftWritersLock() {
  static std::mutex lock;
  return lock;
}
std::map<pid_t, std::string>& LeftWriters() {
  static std::map<pid_t, std::string> left;
  return left;
}

// Waits for a left writer's end, takes it out of LeftWriters, then reaps it.
void ReapWhenEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::scoped_lock guard(LeftWritersLock());
    LeftWriters().erase(pid);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

constexpr const char* kCancelled = "the backup was ended before it was complete (the program is stopping)";

}  // namespace

// ---- the parent -------------------------------------------------------------------------------

namespace {

// The folder that holds target: "." for a bare name.
std::string FolderOf(const std::string& target) {
  std::string folder = ExtractFilePath(target);
  if (folder.empty()) folder.push_back('.');
  return folder;
}

}  // namespace

TBackupWriter::TBackupWriter(std::string target, std::string temp, const std::string& database, TBackupRules rules)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      folder_(FolderOf(target_)),
      temp_name_(ExtractFileName(temp_)),
      rules_(std::move(rules)) {
  rules_.keep.insert(rules_.keep.begin(), database);
  for (const std::string& path : rules_.keep) {
    if (path.empty()) continue;
    TBackupKept kept;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      kept.dev = st.st_dev;
      kept.ino = st.st_ino;
    }
    const std::string folder = ExtractFilePath(path);
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) == 0) {
      kept.folder_dev = st.st_dev;
      kept.folder_ino = st.st_ino;
    }
    kept.name = kept_names_.size();
    kept_names_ += ExtractFileName(path);
    kept_names_.push_back('\0');
    kept_.push_back(kept);
  }
  for (const TKeptFolder& folder : rules_.keep_folders) {
    // One the caller looked at within its bound is not looked at again.
    TKeptFolderId id = folder.id;
    struct stat st {};
    if (!folder.looked && !folder.path.empty() && ::stat(folder.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    kept_folders_.push_back(id);
  }
}

TBackupWriter::~TBackupWriter() { Abandon(); }

bool TBackupWriter::Start(const std::atomic<bool>* cancel, std::string& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("cannot start the backup's writer: ") + std::strerror(errno);
    return false;
  }
  buffer_.resize(kMaxPiece);
  paths_.resize(3 * kPathArea);
  backup_writer::TChildJob job{};
  job.target = target_.c_str();
  job.temp_name = temp_name_.c_str();
  job.requester = rules_.requester;
  job.kept = kept_.data();
  job.kept_count = kept_.size();
  job.kept_names = kept_names_.c_str();
  job.kept_folders = kept_folders_.data();
  job.kept_folder_count = kept_folders_.size();
  job.stall_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rules_.stall_limit).count();
  job.buffer = buffer_.data();
  job.buffer_size = buffer_.size();
  job.paths = paths_.data();
  job.path_size = kPathArea;
  job.socket = pair[1];
  const pid_t pid = ::fork();
  if (pid == 0) backup_writer::RunChild(job);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    error = std::string("cannot start the backup's writer: ") + std::strerror(errno);
    return false;
  }
  child_ = pid;
  socket_ = pair[0];
  ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);
  return Await(TStep::kReady, cancel, error);
}

bool TBackupWriter::Write(const unsigned char* data, size_t size, const std::atomic<bool>* cancel,
                          std::string& error) {
  while (size > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, kMaxPiece));
    if (!SendAll(reinterpret_cast<const unsigned char*>(&piece), sizeof piece, cancel, error) ||
        !SendAll(data, piece, cancel, error))
      return false;
    data += piece;
    size -= piece;
    written_ += piece;
  }
  return true;
}

bool TBackupWriter::Commit(const std::atomic<bool>* cancel, std::string& error) {
  const uint32_t end = 0;
  if (!SendAll(reinterpret_cast<const unsigned char*>(&end), sizeof end, cancel, error) ||
      !Await(TStep::kSynced, cancel, error))
    return false;
  // The last word: a backup abandoned before it leaves the target as it was.
  const unsigned char go = 1;
  if (cancel && cancel->load()) {
    error = kCancelled;
    return false;
  }
  if (!SendAll(&go, sizeof go, cancel, error)) return false;
  committed_ = Await(TStep::kDone, cancel, error);
  return committed_;
}

bool TBackupWriter::StallFailure(std::chrono::steady_clock::time_point since, std::string& error) {
  if (std::chrono::steady_clock::now() - since < rules_.stall_limit) return false;
  stalled_ = true;
  error = "the backup's writer made no progress for " + std::to_string(rules_.stall_limit.count()) +
          " s (section Location, BackupStallTimeout): the filesystem of " + temp_ +
          " does not answer; the backup was abandoned";
  return true;
}

bool TBackupWriter::SendAll(const unsigned char* data, size_t size, const std::atomic<bool>* cancel,
                            std::string& error) {
  auto progress = std::chrono::steady_clock::now();
  while (size > 0) {
    if (cancel && cancel->load()) {
      error = kCancelled;
      return false;
    }
    if (StallFailure(progress, error)) return false;
    pollfd p{socket_, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, kWaitSliceMs) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // While it takes data the child says only that a part is synced;
      // anything else is a failure (its report says why), as is its end.
      if (!Await(TStep::kProgress, cancel, error)) {
        if (error.empty())
          error = "the backup's writer (process " + std::to_string(child_) + ") ended before it was done";
        return false;
      }
      progress = std::chrono::steady_clock::now();
      continue;
    }
    if (!(p.revents & POLLOUT)) continue;
    const ssize_t n = ::send(socket_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      sent_ += n;
      progress = std::chrono::steady_clock::now();
      Progressed();
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    error = "the backup's writer (process " + std::to_string(child_) + ") ended before it was done";
    return false;
  }
  return true;
}

void TBackupWriter::Progressed() {
  if (!rules_.progress) return;
  rules_.progress->taken.store(sent_, std::memory_order_relaxed);
  rules_.progress->synced.store(synced_, std::memory_order_relaxed);
}

bool TBackupWriter::Receive(void* data, size_t size, const std::atomic<bool>* cancel, std::string& error) {
  const auto since = std::chrono::steady_clock::now();
  size_t got = 0;
  while (got < size) {
    if (cancel && cancel->load()) {
      error = kCancelled;
      return false;
    }
    if (StallFailure(since, error)) return false;
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, kWaitSliceMs) <= 0) continue;
    const ssize_t n = ::recv(socket_, static_cast<char*>(data) + got, size - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error = "the backup's writer (process " + std::to_string(child_) + ") ended before it was done";
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool TBackupWriter::Await(TStep expected, const std::atomic<bool>* cancel, std::string& error) {
  TReport report{};
  if (!Receive(&report, sizeof report, cancel, error)) return false;
  TStep step = static_cast<TStep>(report.step);
  // A synced part is progress: the wait for the step expected begins again.
  while (step == TStep::kProgress && expected != TStep::kProgress) {
    synced_ = static_cast<int64_t>(report.error) * 1024;
    Progressed();
    if (!Receive(&report, sizeof report, cancel, error)) return false;
    step = static_cast<TStep>(report.step);
  }
  if (step == TStep::kProgress) {
    synced_ = static_cast<int64_t>(report.error) * 1024;
    Progressed();
    return true;
  }
  if (step == TStep::kReady && report.error > 0 && static_cast<size_t>(report.error) < kPathArea) {
    // The folder the child writes in, where a link led it elsewhere.
    std::string folder(static_cast<size_t>(report.error), '\0');
    if (!Receive(folder.data(), folder.size(), cancel, error)) return false;
    if (!folder.empty() && folder.front() == '/') temp_ = folder + "/" + temp_name_;
  }
  if (step == expected) return true;
  error = Describe(step, report.error);
  return false;
}

std::string TBackupWriter::Describe(TStep step, int code) const {
  const std::string why = code ? std::strerror(code) : std::string("unknown error");
  switch (step) {
    case TStep::kFolder:
      return "the folder " + folder_ + " of the backup file: " + why;
    case TStep::kFolderNotFolder:
      return "the folder " + folder_ + " of the backup file is not a folder";
    case TStep::kTarget:
      return "the backup file \"" + target_ + "\": " + why;
    case TStep::kTargetFolder:
      return "the backup file names a folder: \"" + target_ + "\"";
    case TStep::kTargetDatabase:
      return "the backup file is the database itself: \"" + target_ + "\"";
    case TStep::kTargetKept:
      return "the backup file \"" + target_ +
             "\" is one of the home's own files (its database, lock files, logs or settings); it was left as it is";
    case TStep::kForeignLink:
      return "the backup file \"" + target_ + "\" leads through a link of another user (uid " +
             std::to_string(code) + "), which a backup does not follow; it was left as it is";
    case TStep::kLinkFolder:
      return "the backup file \"" + target_ +
             "\" leads through a link in a folder that other users may change, which a backup does not follow; "
             "it was left as it is";
    case TStep::kDescriptorLink:
      return "the backup file \"" + target_ +
             "\" leads to an open file's descriptor (/dev/stdout, /dev/fd/N, /proc/PID/fd/N), not a file; "
             "it was left as it is";
    case TStep::kTooManyLinks:
    case TStep::kNameTooLong:
      return "the backup file \"" + target_ + "\": " + why;
    case TStep::kTargetNotRegular:
      return "the backup file \"" + target_ +
             "\" exists and is not a regular file (a link, a device, a FIFO or a socket); it was left as it is";
    case TStep::kCreate:
      return "cannot create " + temp_ + ": " + why;
    case TStep::kWrite:
      return "cannot write " + temp_ + ": " + why;
    case TStep::kSync:
      return "cannot sync " + temp_ + ": " + why;
    case TStep::kClose:
      return "cannot close " + temp_ + ": " + why;
    case TStep::kRename:
      return "cannot rename " + temp_ + " to " + target_ + ": " + why;
    case TStep::kSwapped:
      return "the backup file \"" + target_ +
             "\" was replaced by something that is not a regular file while the backup was written; " +
             (code ? "the backup took its name and that thing was left as " + temp_ + " (" + why + ")"
                   : "it was left as it is");
    case TStep::kTargetInKeptFolder:
      if (code >= 0 && static_cast<size_t>(code) < rules_.keep_folders.size())
        return InKeptFolderText(target_, rules_.keep_folders[static_cast<size_t>(code)]) + "; it was left as it is";
      break;
    case TStep::kReady:
    case TStep::kSynced:
    case TStep::kDone:
    case TStep::kProgress:
      break;
  }
  return "the backup's writer sent an answer out of turn";
}

namespace {

// Whether the child `pid` ends within `wait` (reaped then).
bool EndsWithin(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A writer left to end by itself is reaped whenever it ends; a thread
// waiting for it does not hold up the end of this process.
void LeaveWriter(pid_t pid, const std::string& temp) {
  {
    std::scoped_lock guard(LeftWritersLock());
    LeftWriters()[pid] = temp;
  }
  std::thread(ReapWhenEnded, pid).detach();
}

}  // namespace

void TBackupWriter::Abandon() noexcept {
  if (socket_ >= 0) {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
  }
  if (child_ <= 0) return;
  const pid_t pid = child_;
  child_ = -1;
  if (EndsWithin(pid, kLeaveWait)) return;
  if (stalled_) {
    EndStalledChild(pid);
    return;
  }
  try {
    ApplicationLogger().Log(kLogError, "The backup's writer (process " + std::to_string(pid) +
                                           ") does not end: the filesystem of " + temp_ +
                                           " does not answer; the writer removes that file and ends once it "
                                           "answers again");
    LeaveWriter(pid, temp_);
  } catch (...) {
    // No thread: the ended child stays a zombie until this process ends.
  }
}

// A stalled writer had its second to remove its file: it is ended now, and
// the log says whether it has ended or waits in the kernel, where no signal
// reaches it until its filesystem answers.
void TBackupWriter::EndStalledChild(pid_t pid) noexcept {
  ::kill(pid, SIGKILL);
  const bool ended = EndsWithin(pid, kLeaveWait);
  try {
    if (ended) {
      ApplicationLogger().Log(kLogError, "The backup's writer (process " + std::to_string(pid) +
                                             ") was ended; its file " + temp_ +
                                             " is left: remove it once its filesystem answers again");
      return;
    }
    ApplicationLogger().Log(kLogError, "The backup's writer (process " + std::to_string(pid) +
                                           ") still waits in the kernel on the filesystem of " + temp_ +
                                           ", where no signal ends it; it ends when that filesystem answers or "
                                           "is unmounted, and its file " + temp_ + " is left: remove it then");
    LeaveWriter(pid, temp_);
  } catch (...) {
    // No log or no thread: the child ends all the same (a zombie until this process ends).
  }
}

int FolderHolding(int dir, const TKeptFolderId* folders, size_t count, int* error) {
  // Deeper than any path the kernel resolves.
  constexpr int kMaxDepth = 4096;
  int at = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  for (int depth = 0; at >= 0 && depth < kMaxDepth; ++depth) {
    struct stat here {};
    if (::fstat(at, &here) != 0) {
      *error = errno;
      ::close(at);
      return -2;
    }
    for (size_t i = 0; i < count; ++i) {
      if ((folders[i].dev != 0 || folders[i].ino != 0) && folders[i].dev == here.st_dev &&
          folders[i].ino == here.st_ino) {
        ::close(at);
        return static_cast<int>(i);
      }
    }
    const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    if (up < 0 || ::fstat(up, &above) != 0) {
      const int saved = errno;
      if (up >= 0) ::close(up);
      ::close(at);
      *error = saved;
      return -2;
    }
    ::close(at);
    at = up;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) {  // the root
      ::close(at);
      return -1;
    }
  }
  *error = at < 0 ? errno : ELOOP;
  if (at >= 0) ::close(at);
  return -2;
}

std::string InKeptFolderText(const std::string& target, const TKeptFolder& folder) {
  const std::string start = "the backup file \"" + target + "\" is in a folder of the operator's inside the home: ";
  // Named outside the home, where a link of the home leads (a convenience
  // link to a backup disk): the link is what to change.
  const bool named = target.size() > folder.path.size() && target.compare(0, folder.path.size(), folder.path) == 0 &&
                     target[folder.path.size()] == '/';
  if (folder.operators && !named)
    return start + "the home's link " + folder.path +
           " leads to its folder, and no backup is written into the home's folders; remove that link from the home "
           "(or move it out of the home), or write the backup to a folder no link of the home leads to";
  if (folder.operators)
    return start + "it lies in " + folder.path +
           " (or where a link of that name leads), and no backup is written into the home; write it to a folder "
           "outside the home";
  return "the backup file \"" + target + "\" is one of the home's own files: it lies in " + folder.what + " " +
         folder.path + ", where no backup is written";
}

void EndLeftBackupWriters() noexcept {
  std::map<pid_t, std::string> left;
  {
    std::scoped_lock guard(LeftWritersLock());
    for (const auto& [pid, temp] : LeftWriters()) ::kill(pid, SIGKILL);
    try {
      left = LeftWriters();
    } catch (...) {
      return;  // no memory: the writers are ended all the same, unlogged
    }
  }
  // Each ended writer is taken out of LeftWriters by its reaper.
  auto waiting = [](pid_t pid) {
    std::scoped_lock guard(LeftWritersLock());
    return LeftWriters().count(pid) > 0;
  };
  const auto until = std::chrono::steady_clock::now() + kLeaveWait;
  for (const auto& [pid, temp] : left) {
    while (waiting(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
      ApplicationLogger().Log(
          kLogError, waiting(pid)
                         ? "The backup's writer (process " + std::to_string(pid) +
                               ") still waits in the kernel on the filesystem of " + temp +
                               ", where no signal ends it: it outlives the program until that filesystem answers "
                               "or is unmounted; its file " + temp + " is left: remove it then"
                         : "The backup's writer (process " + std::to_string(pid) +
                               ") was ended with the program; its file " + temp +
                               " is left: remove it once its filesystem answers again");
    } catch (...) {
      // The log is gone: the writer is ended all the same.
    }
  }
}

}  // namespace kuvo
