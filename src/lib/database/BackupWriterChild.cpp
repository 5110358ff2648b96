// The backup writer's child: it finds the target one name at a time,
// writes the temporary file beside it from what the parent sends and gives
// it the target's name (BackupWriter.h says what it follows and refuses).
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "BackupWriter_internal.h"
#include "ProcessUtils.h"

namespace kuvo::backup_writer {

namespace {

using TStep = TBackupWriter::TStep;

// More links than this on the way to the target: refused (as the kernel does).
constexpr int kMaxLinks = 40;
// The parts the file is synced in as it is written: the first, and the
// bounds an adapted part stays in.
constexpr size_t kFirstPart = 1 << 20;
constexpr size_t kSmallestPart = 64 << 10;
constexpr size_t kLargestPart = 8 << 20;

// The child's state: the folder it works in (opened as a path only) and the
// target's name there (in the third path area).
struct TChild {
  TChildJob job;
  int dir = -1;
  char* name = nullptr;
  bool created = false;
  int links = 0;
};

bool SendAll(int socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendReport(int socket, TStep step, int error) {
  const TReport report{static_cast<int32_t>(step), error};
  return SendAll(socket, &report, sizeof report);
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

void RemoveTemp(const TChild& c) {
  if (c.created) ::unlinkat(c.dir, c.job.temp_name, 0);
}

[[noreturn]] void Fail(const TChild& c, TStep step, int error) {
  RemoveTemp(c);
  SendReport(c.job.socket, step, error);
  ::_exit(1);
}

// Keeps the socket only (moved above the standard streams, which go to
// /dev/null: a child left waiting holds no pipe or terminal of its parent).
// Stop signals are ignored: a service manager that signals every process of
// the service would end it before its parent, leaving its temporary file;
// it ends when its parent leaves (or by SIGKILL).
int DetachFromParent(int socket) {
  const int kept = KeepOnlyDescriptor(socket);
  if (kept < 0) ::_exit(1);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGURG}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "kuvo-backup", 0, 0, 0);
  return kept;
}

bool Trusted(const TChildJob& job, uid_t uid) { return uid == 0 || uid == job.requester; }

// Whether st (a regular file) is one the rules keep: the step that
// refuses it (the database is the first), else kDone.
TStep Kept(const TChildJob& job, const struct stat& st) {
  for (size_t i = 0; i < job.kept_count; ++i)
    if (job.kept[i].ino != 0 && job.kept[i].dev == st.st_dev && job.kept[i].ino == st.st_ino)
      return i == 0 ? TStep::kTargetDatabase : TStep::kTargetKept;
  return TStep::kDone;
}

// Whether `name` in the folder c.dir names a file the rules keep.
bool IsKeptName(const TChild& c, const char* name) {
  struct stat folder {};
  if (::fstat(c.dir, &folder) != 0) return false;
  for (size_t i = 0; i < c.job.kept_count; ++i) {
    const TBackupKept& k = c.job.kept[i];
    if (k.folder_dev == folder.st_dev && k.folder_ino == folder.st_ino &&
        std::strcmp(c.job.kept_names + k.name, name) == 0)
      return true;
  }
  return false;
}

// Refuses a target whose folder c.dir lies in a folder the rules keep.
void RefuseKeptFolder(const TChild& c) {
  int error = 0;
  const int held = FolderHolding(c.dir, c.job.kept_folders, c.job.kept_folder_count, &error);
  if (held >= 0) Fail(c, TStep::kTargetInKeptFolder, held);
  if (held == -2) Fail(c, TStep::kFolder, error);
}

void OpenRoot(TChild& c) {
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Fail(c, TStep::kFolder, errno);
  if (c.dir >= 0) ::close(c.dir);
  c.dir = root;
}

// Follows the link c.name (st: its own status) in c.dir, whose rest of the
// path begins at rest (inside the first path area): the link's text takes
// its place there. Returns where the path goes on.
char* FollowLink(TChild& c, const struct stat& st, const char* rest) {
  if (++c.links > kMaxLinks) Fail(c, TStep::kTooManyLinks, ELOOP);
  struct statfs fs {};
  if (::fstatfs(c.dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) Fail(c, TStep::kDescriptorLink, 0);
  if (!Trusted(c.job, st.st_uid)) Fail(c, TStep::kForeignLink, static_cast<int>(st.st_uid));
  struct stat folder {};
  if (::fstat(c.dir, &folder) != 0) Fail(c, TStep::kFolder, errno);
  if (!Trusted(c.job, folder.st_uid) || ((folder.st_mode & (S_IWGRP | S_IWOTH)) && !(folder.st_mode & S_ISVTX)))
    Fail(c, TStep::kLinkFolder, 0);
  char* path = c.job.paths;
  char* text = c.job.paths + c.job.path_size;
  const ssize_t n = ::readlinkat(c.dir, c.name, text, c.job.path_size - 1);
  if (n < 0) Fail(c, TStep::kTarget, errno);
  const size_t restSize = std::strlen(rest) + 1;
  if (n == 0 || static_cast<size_t>(n) + restSize > c.job.path_size) Fail(c, TStep::kNameTooLong, ENAMETOOLONG);
  std::memcpy(text + n, rest, restSize);
  std::memcpy(path, text, static_cast<size_t>(n) + restSize);
  if (path[0] == '/') OpenRoot(c);
  return path;
}

// Finds the target's folder (c.dir) and name (c.name) and checks what is there.
void ResolveTarget(TChild& c) {
  char* p = c.job.paths;
  c.name = c.job.paths + 2 * c.job.path_size;
  const size_t size = std::strlen(c.job.target) + 1;
  if (c.job.target[0] != '/' || size > c.job.path_size) Fail(c, TStep::kTarget, EINVAL);
  std::memcpy(p, c.job.target, size);
  OpenRoot(c);
  for (;;) {
    while (*p == '/') ++p;
    if (*p == '\0') Fail(c, TStep::kTargetFolder, 0);
    char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - p);
    if (length > NAME_MAX) Fail(c, TStep::kNameTooLong, ENAMETOOLONG);
    std::memcpy(c.name, p, length);
    c.name[length] = '\0';
    const char* after = end;
    while (*after == '/') ++after;
    const bool last = *after == '\0';
    const bool dots = std::strcmp(c.name, ".") == 0 || std::strcmp(c.name, "..") == 0;
    if (last && dots) Fail(c, TStep::kTargetFolder, 0);
    if (!last && std::strcmp(c.name, ".") == 0) {
      p = end;
      continue;
    }
    struct stat st {};
    if (::fstatat(c.dir, c.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (!last) Fail(c, TStep::kFolder, error);
      if (error != ENOENT) Fail(c, TStep::kTarget, error);
      if (IsKeptName(c, c.name)) Fail(c, TStep::kTargetKept, 0);
      RefuseKeptFolder(c);
      return;  // a new file
    }
    if (S_ISLNK(st.st_mode)) {
      p = FollowLink(c, st, end);
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) Fail(c, TStep::kFolder, ENOTDIR);
      const int next = ::openat(c.dir, c.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) Fail(c, TStep::kFolder, errno);
      ::close(c.dir);
      c.dir = next;
      p = end;
      continue;
    }
    if (S_ISDIR(st.st_mode)) Fail(c, TStep::kTargetFolder, 0);
    if (!S_ISREG(st.st_mode)) Fail(c, TStep::kTargetNotRegular, 0);
    if (const TStep kept = Kept(c.job, st); kept != TStep::kDone) Fail(c, kept, 0);
    if (IsKeptName(c, c.name)) Fail(c, TStep::kTargetKept, 0);
    RefuseKeptFolder(c);
    return;
  }
}

// Whether what has the name `name` in c.dir now may be replaced: nothing, or
// a regular file the rules do not keep; else the step that refuses it.
TStep Replaceable(const TChild& c, const char* name) {
  struct stat st {};
  if (::fstatat(c.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return TStep::kDone;
  if (!S_ISREG(st.st_mode)) return TStep::kSwapped;
  return Kept(c.job, st);
}

// Gives the written file the target's name without ever replacing anything
// but a regular file the rules allow.
void ReplaceTarget(TChild& c) {
  const char* temp = c.job.temp_name;
  if (::renameat2(c.dir, temp, c.dir, c.name, RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EEXIST) {
    if (::renameat2(c.dir, temp, c.dir, c.name, RENAME_EXCHANGE) == 0) {
      // The temporary name now holds what the target was.
      const TStep old = Replaceable(c, temp);
      if (old == TStep::kDone) {
        ::unlinkat(c.dir, temp, 0);
        return;
      }
      if (::renameat2(c.dir, temp, c.dir, c.name, RENAME_EXCHANGE) != 0) {
        // What was swapped in keeps the temporary name; the backup has the target's.
        SendReport(c.job.socket, TStep::kSwapped, errno);
        ::_exit(1);
      }
      Fail(c, old, 0);
    }
    error = errno;
  }
  if (error == EINVAL || error == ENOSYS) {
    // A filesystem without these renames: checked just before a plain one.
    const TStep now = Replaceable(c, c.name);
    if (now == TStep::kSwapped) Fail(c, TStep::kTargetNotRegular, 0);
    if (now != TStep::kDone) Fail(c, now, 0);
    if (::renameat(c.dir, temp, c.dir, c.name) == 0) return;
    error = errno;
  }
  Fail(c, TStep::kRename, error);
}

// kReady and the folder the child writes in (as /proc names it).
bool SendReady(const TChild& c) {
  char link[32] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  for (unsigned v = static_cast<unsigned>(c.dir); count == 0 || v > 0; v /= 10)
    digits[count++] = static_cast<char>('0' + v % 10);
  size_t at = std::strlen(link);
  while (count > 0) link[at++] = digits[--count];
  link[at] = '\0';
  char* text = c.job.paths + c.job.path_size;
  ssize_t n = ::readlink(link, text, c.job.path_size - 1);
  if (n < 0) n = 0;
  return SendReport(c.job.socket, TStep::kReady, static_cast<int>(n)) && SendAll(c.job.socket, text, n);
}

int64_t NowMs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Syncs what was written since the last part and tells the parent; the
// next part is smaller when this sync took a quarter of the stall limit or
// more, larger when it took less than a sixteenth: a write cache never
// holds more than its share takes within the limit.
void SyncPart(const TChild& c, int fd, int64_t written, size_t& part) {
  const int64_t began = NowMs();
  if (::fdatasync(fd) != 0) Fail(c, TStep::kSync, errno);
  const int64_t took = NowMs() - began;
  if (took * 4 >= c.job.stall_limit_ms) {
    part = part / 2 < kSmallestPart ? kSmallestPart : part / 2;
  } else if (took * 16 < c.job.stall_limit_ms) {
    part = part * 2 > kLargestPart ? kLargestPart : part * 2;
  }
  const int64_t kib = written / 1024;
  if (!SendReport(c.job.socket, TStep::kProgress, kib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kib))) {
    RemoveTemp(c);
    ::_exit(0);
  }
}

}  // namespace

[[noreturn]] void RunChild(TChildJob job) {
  TChild c;
  c.job = job;
  c.job.socket = DetachFromParent(job.socket);
  ResolveTarget(c);
  const int fd = ::openat(c.dir, c.job.temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail(c, TStep::kCreate, errno);
  c.created = true;
  if (!SendReady(c)) {
    RemoveTemp(c);
    ::_exit(0);
  }
  int64_t written = 0;
  size_t unsynced = 0;
  size_t part = kFirstPart;
  for (;;) {
    uint32_t size = 0;
    // The parent left, or sent what it cannot have meant: nothing is kept.
    if (!ReceiveAll(c.job.socket, reinterpret_cast<unsigned char*>(&size), sizeof size) ||
        size > c.job.buffer_size || (size > 0 && !ReceiveAll(c.job.socket, c.job.buffer, size))) {
      RemoveTemp(c);
      ::_exit(0);
    }
    if (size == 0) break;
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, c.job.buffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(c, TStep::kWrite, n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    written += size;
    unsynced += size;
    if (unsynced >= part) {
      SyncPart(c, fd, written, part);
      unsynced = 0;
    }
  }
  if (::fsync(fd) != 0) Fail(c, TStep::kSync, errno);
  if (::close(fd) != 0) Fail(c, TStep::kClose, errno);
  // The file is whole; it takes the target's name only when the parent
  // still wants it: a parent that left meanwhile (the backup abandoned
  // while this waited on its filesystem) leaves nothing behind.
  unsigned char go = 0;
  if (!SendReport(c.job.socket, TStep::kSynced, 0) || !ReceiveAll(c.job.socket, &go, 1)) {
    RemoveTemp(c);
    ::_exit(0);
  }
  ReplaceTarget(c);
  const int folder = ::openat(c.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);  // the file is whole under its name; the rename's durability is the folder's
    ::close(folder);
  }
  SendReport(c.job.socket, TStep::kDone, 0);
  ::_exit(0);
}

}  // namespace kuvo::backup_writer
