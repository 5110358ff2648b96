// The memory of the embedded engine's mapped files. The engine maps its lock
// table and its monitoring area into memory from files in the lock folder
// and grows them with ftruncate alone: a page it then touches that its
// filesystem has no block for ends the process with SIGBUS. So the blocks
// are reserved here (fallocate) ahead of the engine's need, after a look at
// the free room; what does not fit is refused with the folder, the room and
// the remedy, and the next try may find room.
//
// The engine grows its lock table by LockMemSize when it fills, and its
// monitoring area in whole megabytes whenever a statement reads the
// monitoring tables (MON$...): each attachment then writes its state there
// (its transactions, and every statement with its text and plan), so one
// snapshot may grow the area by many megabytes at once. The reserve of the
// monitoring area covers a snapshot of every attachment of the file, topped
// up before each open, after it (the engine's first open of a file cuts the
// file back to its initial size, and with it the blocks reserved beyond
// that), and before each statement of this layer that reads those tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FirebirdEnv.h"
#include "FirebirdEnv_internal.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

using fbenv::ErrnoText;
using fbenv::Megabytes;

// The engine's files, as Firebird 3 names and sizes them: per database
// file, the lock table (LockMemSize, 1 MiB unless the configuration says
// otherwise) and the monitoring area (grown in steps of 1 MiB); per process,
// the trace area.
constexpr const char* kLockTableFile = "fb_lock_";
constexpr const char* kMonitorFile = "fb12_monitor_";
constexpr const char* kTraceFile = "fb12_trace";
constexpr int64_t kDefaultLockMemSize = 1 << 20;
constexpr int64_t kMonitorStep = 1 << 20;
constexpr int64_t kTraceSize = 8192;  // 4,192 bytes in whole pages

// A monitoring snapshot: the state of one session of this program takes
// 12 to 15 KB there (measured with 100 to 400 sessions that logged in,
// walked the main window and saved); 16 KiB is assumed until the area shows
// more, and a quarter more for what a session adds before the next look.
// Two attachments more than the layer's own are counted: the backup's
// service, and one opening.
constexpr int64_t kSnapshotPerAttachment = 16 << 10;
constexpr int64_t kSnapshotBase = 64 << 10;
constexpr int kUncountedAttachments = 2;

// The embedded attachments of the process per database file (by the
// engine's id of the file), and the most it had since the engine made its
// files: the monitoring area holds at most that many attachments' states.
struct TFileUse {
  int attachments = 0;
  int peak = 0;
};

// REQUIRES for all below: EnvLock() held. Never destroyed: a connection
// that a static object holds is closed at the process's exit, after the
// statics made before it are gone.
std::map<std::string, TFileUse>& FileUses() {
  static auto* uses = new std::map<std::string, TFileUse>;
  return *uses;
}
std::map<const void*, std::string>& AttachmentFiles() {
  static auto* files = new std::map<const void*, std::string>;
  return *files;
}
bool g_trace_reserved = false;

// LockMemSize of the engine's configuration ("4M"); the engine's default
// when it is not set. The engine reads it once, when it starts.
int64_t ReadLockMemSize() {
  std::string value = fbenv::ConfSetting("LockMemSize");
  if (value.empty()) return kDefaultLockMemSize;
  int64_t factor = 1;
  switch (value.back()) {
    case 'k': case 'K': factor = 1 << 10; break;
    case 'm': case 'M': factor = 1 << 20; break;
    case 'g': case 'G': factor = 1 << 30; break;
    default: break;
  }
  if (factor > 1) value.pop_back();
  const int64_t number = TryStrToInt64(Trim(value)).value_or(0);
  return number > 0 && number <= (int64_t{1} << 40) / factor ? number * factor : kDefaultLockMemSize;
}

int64_t LockMemSize() {
  static const int64_t size = ReadLockMemSize();
  return size;
}

// Why the engine would not hold a database file for itself: "" in Super
// mode (the default), else the mode and where it is set. In any other mode
// the engine shares the file with every process that opens it, and only
// the lock folder, which is this program's own, would keep their lock
// managers apart.
std::string NotSuperMode() {
  const std::string mode = fbenv::ConfSetting("ServerMode");
  if (mode.empty() || SameText(mode, "Super") || SameText(mode, "ThreadedDedicated")) return "";
  const char* root = std::getenv("FIREBIRD");
  return "the Firebird root \"" + std::string(root ? root : "") + "\" sets ServerMode = " + mode +
         " in its firebird.conf, and an engine in that mode would share the file with other programs; set "
         "ServerMode = Super there (as the project's db/firebird/firebird.conf does)";
}

// One file of the engine to reserve: its length (a file made here gets it),
// and the blocks wanted from its start to `end` (beyond its length they are
// kept when the engine lengthens the file).
struct TReserve {
  std::string path;
  int64_t size;
  int64_t end;
};

int64_t RoundUp(int64_t bytes, int64_t step) { return (bytes + step - 1) / step * step; }

// The blocks the monitoring area of a file now `currentSize` long needs for
// a snapshot of `attachments` attachments, and one step more: the engine
// rounds every growth up to whole steps.
int64_t MonitorEnd(int64_t currentSize, int attachments, int peak) {
  // The area is never shorter than what its largest snapshot needed, and
  // more than a step shorter than that only when it was never grown: a
  // lower bound of what one attachment took.
  int64_t perAttachment = kSnapshotPerAttachment;
  if (peak > 0 && currentSize > kMonitorStep)
    perAttachment = std::max(perAttachment, (currentSize - kMonitorStep) / peak);
  perAttachment += perAttachment / 4;
  const int64_t snapshot = kSnapshotBase + (attachments + kUncountedAttachments) * perAttachment;
  return std::max({RoundUp(snapshot, kMonitorStep), currentSize, kMonitorStep}) + kMonitorStep;
}

int64_t FileLength(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The engine's files of the database file with this id, with the blocks
// each needs while `attachments` attachments have it open.
std::vector<TReserve> Plan(const std::string& lockDir, const std::string& id, int attachments) {
  const TFileUse& use = FileUses()[id];
  const int64_t lockMem = LockMemSize();
  const std::string lockTable = lockDir + "/" + kLockTableFile + id;
  const std::string monitor = lockDir + "/" + kMonitorFile + id;
  std::vector<TReserve> files = {
      {lockTable, lockMem, std::max(lockMem, FileLength(lockTable)) + lockMem},
      {monitor, kMonitorStep,
       MonitorEnd(FileLength(monitor), attachments, std::max(use.peak, attachments))}};
  if (!g_trace_reserved) files.push_back({lockDir + "/" + kTraceFile, kTraceSize, kTraceSize});
  return files;
}

// The bytes still to reserve for files.
int64_t Missing(const std::vector<TReserve>& files) {
  int64_t missing = 0;
  for (const TReserve& f : files) {
    struct stat have {};
    const bool exists = lstat(f.path.c_str(), &have) == 0;
    const int64_t allocated = exists ? static_cast<int64_t>(have.st_blocks) * 512 : 0;
    missing += std::max<int64_t>(0, f.end - allocated);
  }
  return missing;
}

// Writes zeros over [0, length) of a new file (a filesystem without
// fallocate): 0 or the error.
int WriteZeros(int fd, int64_t length) {
  const std::string zeros(64 * 1024, '\0');
  for (int64_t at = 0; at < length; at += static_cast<int64_t>(zeros.size())) {
    const size_t part = static_cast<size_t>(std::min<int64_t>(length - at, static_cast<int64_t>(zeros.size())));
    if (pwrite(fd, zeros.data(), part, at) != static_cast<ssize_t>(part)) return errno ? errno : ENOSPC;
  }
  return 0;
}

// Reserves the blocks of f.path: "" or why not. A new file is made here,
// f.size long, before the engine maps it; one the engine has made keeps its
// length (fallocate never writes over its pages).
std::string ReserveFile(const TReserve& f) {
  int fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = open(f.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "cannot open \"" + f.path + "\" (" + ErrnoText(errno) + ")";
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "\"" + f.path + "\" is not a file";
  }
  const int64_t length = std::max<int64_t>(f.size, st.st_size);
  int error = fallocate(fd, 0, 0, length) == 0 ? 0 : errno;
  if ((error == EOPNOTSUPP || error == ENOSYS) && made) {
    error = WriteZeros(fd, length);
  } else if (error == EOPNOTSUPP || error == ENOSYS) {
    error = 0;  // the engine's own file, on a filesystem without fallocate
  }
  if (error == 0 && f.end > length && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, f.end) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    error = errno;
  close(fd);
  if (error != 0) {
    if (made) unlink(f.path.c_str());
    return ErrnoText(error);
  }
  return "";
}

// Reserves the blocks of the engine's files for databaseFile while
// `attachments` attachments have it open: "" or, for the log, why not
// (`work`: what the blocks are for, in the text). Files are made only
// before an open (`make`): an open attachment has its files, and a file
// replaced under it (another inode) is the next open's.
std::string Reserve(const std::string& lockDir, const std::string& databaseFile, const std::string& id,
                    int attachments, const std::string& work, bool make) {
  std::vector<TReserve> files = Plan(lockDir, id, attachments);
  if (!make) std::erase_if(files, [](const TReserve& f) { return FileLength(f.path) == 0; });
  const int64_t needed = Missing(files);
  if (needed == 0) return "";
  struct statvfs fs {};
  int64_t free = -1;
  if (statvfs(lockDir.c_str(), &fs) == 0) free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  const auto noRoom = [&](const std::string& detail) {
    return "The Firebird engine's lock folder \"" + lockDir + "\" has " +
           (free >= 0 ? Megabytes(free) : std::string("too little room")) + " free; " + work + " the database \"" +
           databaseFile + "\" needs " + Megabytes(needed) + " more there (" + detail +
           "): free space on that filesystem (or make it larger, e.g. a container's --shm-size) and try again";
  };
  const std::string what = "the engine's lock table and monitoring area of " + std::to_string(attachments) +
                           " connection" + (attachments == 1 ? "" : "s") + ", with room for them to grow";
  if (free >= 0 && free < needed) return noRoom(what);
  for (const TReserve& f : files) {
    if (std::string why = ReserveFile(f); !why.empty()) return noRoom(why);
  }
  if (make) g_trace_reserved = true;
  return "";
}

// The engine's id of databaseFile; "" when it cannot be read.
std::string IdOf(const std::string& databaseFile) {
  struct stat st {};
  return stat(databaseFile.c_str(), &st) == 0 ? fbenv::UniqueFileId(st) : "";
}

}  // namespace

std::string PrepareEmbeddedOpen(const std::string& databaseFile) {
  std::scoped_lock guard(fbenv::EnvLock());
  if (std::string why = NotSuperMode(); !why.empty())
    return "The database \"" + databaseFile + "\" is not opened embedded: " + why;
  std::string why;
  const std::string lockDir = fbenv::LockFolder(&why);
  if (lockDir.empty()) return why;
  const std::string id = IdOf(databaseFile);
  if (id.empty()) return "";  // the engine names what is missing
  return Reserve(lockDir, databaseFile, id, FileUses()[id].attachments + 1, "opening", true);
}

void NoteEmbeddedAttachment(const void* attachment, const std::string& databaseFile) {
  std::scoped_lock guard(fbenv::EnvLock());
  const std::string id = IdOf(databaseFile);
  if (!attachment || id.empty() || AttachmentFiles().count(attachment)) return;
  AttachmentFiles()[attachment] = id;
  TFileUse& use = FileUses()[id];
  ++use.attachments;
  use.peak = std::max(use.peak, use.attachments);
  // The engine's first open of the file cut back what was reserved beyond
  // its initial size. Without room now, the next statement that would need
  // it is refused (PrepareMonitoringSnapshot).
  std::string why;
  const std::string lockDir = fbenv::LockFolder(&why);
  if (!lockDir.empty()) Reserve(lockDir, databaseFile, id, use.attachments, "keeping open", false);
}

void ForgetEmbeddedAttachment(const void* attachment) {
  std::scoped_lock guard(fbenv::EnvLock());
  const auto found = AttachmentFiles().find(attachment);
  if (found == AttachmentFiles().end()) return;
  TFileUse& use = FileUses()[found->second];
  // With its last attachment the engine lets the file's lock files go; it
  // makes them anew at the next open.
  if (--use.attachments <= 0) use = {};
  AttachmentFiles().erase(found);
}

std::string PrepareMonitoringSnapshot(const std::string& databaseFile) {
  std::scoped_lock guard(fbenv::EnvLock());
  std::string why;
  const std::string lockDir = fbenv::LockFolder(&why);
  const std::string id = IdOf(databaseFile);
  if (lockDir.empty() || id.empty()) return "";  // the engine has no files of it here
  const std::string refused =
      Reserve(lockDir, databaseFile, id, FileUses()[id].attachments, "reading the connections of", false);
  return refused.empty() ? "" : refused + " (the statement was not run)";
}

}  // namespace kuvo
