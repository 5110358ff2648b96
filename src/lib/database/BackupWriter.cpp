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
#include "FileUtils.h"

namespace kuvo {

namespace {

using TStep = TBackupWriter::TStep;

// The child's word to the parent: the step and, for a failure, its errno.
struct TReport {
  int32_t step;
  int32_t error;
};

// The largest piece the parent sends at once.
constexpr uint32_t kMaxPiece = 64 * 1024;
// How long one wait on the socket lasts: how soon a cancel is seen.
constexpr int kWaitSliceMs = 1000;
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

// ---- the child --------------------------------------------------------------------------------
// It runs in a copy of a threaded process: only plain system calls, no
// allocation, no lock; every road ends in _exit.

struct TChildJob {
  const char* target;
  const char* temp;
  const char* folder;
  dev_t database_dev;
  ino_t database_ino;
  unsigned char* buffer;
  size_t buffer_size;
  int socket;
};

bool SendReport(int socket, TStep step, int error) {
  const TReport report{static_cast<int32_t>(step), error};
  const char* p = reinterpret_cast<const char*>(&report);
  size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::send(socket, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Exactly size bytes; false at the end of the stream (the parent left).
bool ReceiveAll(int socket, unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(socket, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void Fail(const TChildJob& job, TStep step, int error, bool created) {
  if (created) ::unlink(job.temp);
  SendReport(job.socket, step, error);
  ::_exit(1);
}

// Keeps the socket only (moved above the standard streams, which go to
// /dev/null: a child left waiting holds no pipe or terminal of its parent).
// Stop signals are ignored: a service manager that signals every process of
// the service would end it before its parent, leaving its temporary file;
// it ends when its parent leaves (or by SIGKILL).
int DetachFromParent(int socket) {
  const int kept = ::fcntl(socket, F_DUPFD, 3);
  if (kept < 0) ::_exit(1);
  if (::close_range(3, static_cast<unsigned>(kept) - 1, 0) != 0 && kept > 3) {
    for (int fd = 3; fd < kept; ++fd) ::close(fd);
  }
  if (::close_range(static_cast<unsigned>(kept) + 1, ~0U, 0) != 0) {
    struct rlimit limit {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(kept) + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
    } else if (null < 0) {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGURG}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "kuvo-backup", 0, 0, 0);
  return kept;
}

void CheckTargetInChild(const TChildJob& job) {
  struct stat st {};
  if (::stat(job.folder, &st) != 0) Fail(job, TStep::kFolder, errno, false);
  if (!S_ISDIR(st.st_mode)) Fail(job, TStep::kFolderNotFolder, 0, false);
  if (::lstat(job.target, &st) != 0) {
    if (errno != ENOENT) Fail(job, TStep::kTarget, errno, false);
    return;
  }
  if (S_ISDIR(st.st_mode)) Fail(job, TStep::kTargetFolder, 0, false);
  if (st.st_dev == job.database_dev && st.st_ino == job.database_ino) Fail(job, TStep::kTargetDatabase, 0, false);
  if (!S_ISREG(st.st_mode)) Fail(job, TStep::kTargetNotRegular, 0, false);
}

// Gives the written file the target's name without ever replacing anything
// but a regular file.
void ReplaceTarget(const TChildJob& job) {
  if (::renameat2(AT_FDCWD, job.temp, AT_FDCWD, job.target, RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EEXIST) {
    if (::renameat2(AT_FDCWD, job.temp, AT_FDCWD, job.target, RENAME_EXCHANGE) == 0) {
      // The temporary name now holds what the target was.
      struct stat old {};
      if (::lstat(job.temp, &old) == 0 && S_ISREG(old.st_mode)) {
        ::unlink(job.temp);
        return;
      }
      if (::renameat2(AT_FDCWD, job.temp, AT_FDCWD, job.target, RENAME_EXCHANGE) != 0) {
        // What was swapped in keeps the temporary name; the backup has the target's.
        SendReport(job.socket, TStep::kSwapped, errno);
        ::_exit(1);
      }
      Fail(job, TStep::kSwapped, 0, true);
    }
    error = errno;
  }
  if (error == EINVAL || error == ENOSYS) {
    // A filesystem without these renames: checked just before a plain one.
    struct stat now {};
    if (::lstat(job.target, &now) == 0 && !S_ISREG(now.st_mode)) Fail(job, TStep::kTargetNotRegular, 0, true);
    if (::rename(job.temp, job.target) == 0) return;
    error = errno;
  }
  Fail(job, TStep::kRename, error, true);
}

[[noreturn]] void RunChild(TChildJob job) {
  job.socket = DetachFromParent(job.socket);
  CheckTargetInChild(job);
  const int fd = ::open(job.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail(job, TStep::kCreate, errno, false);
  if (!SendReport(job.socket, TStep::kReady, 0)) {
    ::unlink(job.temp);
    ::_exit(0);
  }
  for (;;) {
    uint32_t size = 0;
    // The parent left, or sent what it cannot have meant: nothing is kept.
    if (!ReceiveAll(job.socket, reinterpret_cast<unsigned char*>(&size), sizeof size) || size > job.buffer_size ||
        (size > 0 && !ReceiveAll(job.socket, job.buffer, size))) {
      ::unlink(job.temp);
      ::_exit(0);
    }
    if (size == 0) break;
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, job.buffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(job, TStep::kWrite, n < 0 ? errno : EIO, true);
      done += static_cast<size_t>(n);
    }
  }
  if (::fsync(fd) != 0) Fail(job, TStep::kSync, errno, true);
  if (::close(fd) != 0) Fail(job, TStep::kClose, errno, true);
  ReplaceTarget(job);
  const int dir = ::open(job.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the file is whole under its name; the rename's durability is the folder's
    ::close(dir);
  }
  SendReport(job.socket, TStep::kDone, 0);
  ::_exit(0);
}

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

TBackupWriter::TBackupWriter(std::string target, std::string temp, const std::string& database)
    : target_(std::move(target)), temp_(std::move(temp)), folder_(FolderOf(target_)) {
  struct stat st {};
  if (::stat(database.c_str(), &st) == 0) {
    database_dev_ = st.st_dev;
    database_ino_ = st.st_ino;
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
  const TChildJob job{target_.c_str(), temp_.c_str(), folder_.c_str(), database_dev_, database_ino_,
                      buffer_.data(), buffer_.size(), pair[1]};
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(job);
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
  if (!SendAll(reinterpret_cast<const unsigned char*>(&end), sizeof end, cancel, error)) return false;
  committed_ = Await(TStep::kDone, cancel, error);
  return committed_;
}

bool TBackupWriter::SendAll(const unsigned char* data, size_t size, const std::atomic<bool>* cancel,
                            std::string& error) {
  while (size > 0) {
    if (cancel && cancel->load()) {
      error = kCancelled;
      return false;
    }
    const ssize_t n = ::send(socket_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{socket_, POLLOUT | POLLIN, 0};
      ::poll(&p, 1, kWaitSliceMs);
      // Anything the child says while it takes data is a failure.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    // The child failed (its report says why) or ended.
    if (Await(TStep::kReady, cancel, error) || error.empty())
      error = "the backup's writer (process " + std::to_string(child_) + ") ended before it was done";
    return false;
  }
  return true;
}

bool TBackupWriter::Await(TStep expected, const std::atomic<bool>* cancel, std::string& error) {
  TReport report{};
  size_t got = 0;
  while (got < sizeof report) {
    if (cancel && cancel->load()) {
      error = kCancelled;
      return false;
    }
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, kWaitSliceMs) <= 0) continue;
    const ssize_t n = ::recv(socket_, reinterpret_cast<char*>(&report) + got, sizeof report - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error = "the backup's writer (process " + std::to_string(child_) + ") ended before it was done";
      return false;
    }
    got += static_cast<size_t>(n);
  }
  const TStep step = static_cast<TStep>(report.step);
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
    case TStep::kReady:
    case TStep::kDone:
      break;
  }
  return "the backup's writer sent an answer out of turn";
}

void TBackupWriter::Abandon() noexcept {
  if (socket_ >= 0) {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
  }
  if (child_ <= 0) return;
  const pid_t pid = child_;
  child_ = -1;
  const auto until = std::chrono::steady_clock::now() + kLeaveWait;
  do {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  try {
    ApplicationLogger().Log(kLogError, "The backup's writer (process " + std::to_string(pid) +
                                           ") does not end: the filesystem of " + temp_ +
                                           " does not answer; the writer removes that file and ends once it "
                                           "answers again");
    {
      std::scoped_lock guard(LeftWritersLock());
      LeftWriters()[pid] = temp_;
    }
    // Reaped whenever it ends; a thread waiting here does not hold up the
    // end of this process.
    std::thread(ReapWhenEnded, pid).detach();
  } catch (...) {
    // No thread: the ended child stays a zombie until this process ends.
  }
}

void EndLeftBackupWriters() noexcept {
  std::scoped_lock guard(LeftWritersLock());
  for (const auto& [pid, temp] : LeftWriters()) {
    ::kill(pid, SIGKILL);
    try {
      ApplicationLogger().Log(kLogError, "The backup's writer (process " + std::to_string(pid) +
                                             ") was ended with the program; its file " + temp +
                                             " is left: remove it once its filesystem answers again");
    } catch (...) {
      // The log is gone: the writer is ended all the same.
    }
  }
  LeftWriters().clear();
}

}  // namespace kuvo
