#pragma once
// The writing of a backup file, in a process of its own.
//
// A backup's target may lie on a filesystem that stops answering (a network
// share whose server is gone, a FUSE mount whose daemon hangs). A thread
// whose call waits on such a filesystem may never return and cannot be
// ended, and a process does not end while one of its threads waits so: its
// descriptors (the database's, the instance lock's) stay open with it. So
// every call that touches the target's filesystem runs in a child process
// (forked; it keeps none of the parent's descriptors): it checks the target,
// writes the temporary file from what the parent sends it over a socket,
// syncs it and gives it the target's name. The parent waits on the socket
// only, and can leave the child at any time: the child then removes its
// temporary file and ends as soon as its filesystem answers again (it is
// named "kuvo-backup" in the process list while it waits; it ignores stop
// signals, which the whole process group or service may get). A child still
// waiting when the program ends is ended with it (EndLeftBackupWriters), so
// that no process of the program outlives it: a service manager's stop or
// restart waits for every process of the service.
//
// The target is reached one name at a time from the root, each step
// relative to the folder opened before it, never through a name looked at
// earlier: a link on the way (the last name included) is followed only when
// it belongs to the requester or root and lies in a folder that no other
// user may change (its owner is one of them, and no one else may write it,
// or only with the sticky bit); a link of anyone else, a link in /proc (an
// open file's descriptor: /dev/stdout, /dev/fd/N, /proc/PID/fd/N) and more
// than 40 links are refused. The target's folder must exist; when the
// target exists it must be a regular file (not a device, FIFO, socket or
// folder) other than the files the rules keep (the database, the home's
// own files: by identity, and by name in their folders when they are not
// there) and outside the folders the rules keep (the home, its log folder,
// the program's folder: by identity, at any depth, whether the file is
// there or not). The last step never replaces anything else, not even a file
// swapped in meanwhile: where the filesystem can, the temporary file is
// given the name only while nothing has it, or exchanged with what has it
// and exchanged back unless that was a regular file the rules allow;
// elsewhere (no such rename there) the target is checked just before a
// plain rename.
//
// The writer syncs the file in parts as it goes (fdatasync; a part is made
// smaller when its sync takes long, larger when it is quick), so that what
// a write cache holds never outlasts the stall limit: each synced part is
// progress, as is each piece the writer takes. A writer that makes no
// progress (takes no data, syncs nothing, gives no answer) for the rules'
// stall limit is abandoned: the call fails with Stalled() set, and the
// writer is ended (SIGKILL, after a second to remove its file); the log
// says whether it ended or still waits in the kernel, and names its file.
#include <sys/types.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kuvo {

// A folder by identity.
struct TKeptFolderId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// A folder no backup is written into, at any depth.
struct TKeptFolder {
  std::string path;
  std::string what;  // for the operator: "the home", ...
  // A folder of the operator's inside the home (one the home does not know
  // as its own, or where a link there leads): its refusal says so.
  bool operators = false;
  // Its identity as the caller found it (dev 0: not there); when not
  // looked, the writer looks itself.
  bool looked = false;
  TKeptFolderId id;
};

// How far a backup's writer has come, for other threads to watch: each
// figure only grows.
struct TBackupProgress {
  std::atomic<int64_t> taken{0};   // bytes the writer took (written to the file)
  std::atomic<int64_t> synced{0};  // bytes synced to the target's filesystem
};

// What a backup may write through and over.
struct TBackupRules {
  // Links of this user (and root's) are followed; the caller's by default.
  uid_t requester = ::geteuid();
  // Files never replaced (the home's own), besides the database.
  std::vector<std::string> keep;
  // Folders never written into, at any depth (by identity).
  std::vector<TKeptFolder> keep_folders;
  // How long the writer may make no progress before it is abandoned.
  std::chrono::seconds stall_limit{300};
  // When set, the writer's progress as it goes; not owned.
  TBackupProgress* progress = nullptr;
};


// Which of `folders` holds the folder open as `dir` (any descriptor of it,
// O_PATH too), at any depth (the folder itself included): its index; -1
// for none. Walks ".." to the root, so a folder is found under every name
// it has (a link, a bind mount of the folder itself). Returns -2 with
// *error set when a step cannot be taken. Async-signal-safe: plain system
// calls only.
int FolderHolding(int dir, const TKeptFolderId* folders, size_t count, int* error);

// The operator's text for a target refused because it lies in `folder`
// (without what became of it).
std::string InKeptFolderText(const std::string& target, const TKeptFolder& folder);

// A file the writer never replaces: by identity (when it is there) and by
// its name in its folder.
struct TBackupKept {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  size_t name = 0;  // offset of its name in a NUL-separated list
};

class TBackupWriter {
 public:
  // target: an absolute path; temp: the temporary file beside it (its name
  // is used beside the file the target leads to); database: the database
  // file, which the target must not be.
  TBackupWriter(std::string target, std::string temp, const std::string& database, TBackupRules rules = {});
  // Leaves the child unless Commit succeeded (see Abandon).
  ~TBackupWriter();
  TBackupWriter(const TBackupWriter&) = delete;
  TBackupWriter& operator=(const TBackupWriter&) = delete;

  // Starts the child and waits until it has checked the target and made the
  // temporary file. Each of the calls below returns false with error set
  // when the child reports a failure (the target, a write, no room), ends,
  // or `cancel` turns true meanwhile (looked at every second at least).
  bool Start(const std::atomic<bool>* cancel, std::string& error);
  bool Write(const unsigned char* data, size_t size, const std::atomic<bool>* cancel, std::string& error);
  // Everything was written: the child syncs the file and, told that it
  // still may (a cancel before then leaves the target as it was), gives it
  // the target's name.
  bool Commit(const std::atomic<bool>* cancel, std::string& error);
  int64_t Written() const { return written_; }
  // The bytes the writer has synced to the target's filesystem so far.
  int64_t Synced() const { return synced_; }
  // True when a call failed because the writer made no progress within the
  // stall limit.
  bool Stalled() const { return stalled_; }
  // Tells the child to remove its temporary file and end, and waits about a
  // second for it; a child that does not end by then (its filesystem does
  // not answer) is left to end by itself, and the log says so; a stalled
  // one is ended (see above). Never throws.
  void Abandon() noexcept;

  // What the child sends back: the step it reached or failed at.
  enum class TStep : int32_t {
    kReady,
    kSynced,
    kDone,
    kFolder,
    kFolderNotFolder,
    kTarget,
    kTargetFolder,
    kTargetDatabase,
    kTargetNotRegular,
    kTargetKept,
    kForeignLink,
    kLinkFolder,
    kDescriptorLink,
    kTooManyLinks,
    kNameTooLong,
    kCreate,
    kWrite,
    kSync,
    kClose,
    kRename,
    kSwapped,
    kTargetInKeptFolder,
    kProgress,  // a part synced; the error field holds the bytes synced in all, in KiB
  };

 private:
  bool SendAll(const unsigned char* data, size_t size, const std::atomic<bool>* cancel, std::string& error);
  // Exactly size bytes from the child; false with error set when it ends,
  // stalls or `cancel` turns true.
  bool Receive(void* data, size_t size, const std::atomic<bool>* cancel, std::string& error);
  // Waits for the child's next report; false with error for a failure.
  bool Await(TStep expected, const std::atomic<bool>* cancel, std::string& error);
  // Counts a progress of the writer.
  void Progressed();
  std::string Describe(TStep step, int code) const;
  bool StallFailure(std::chrono::steady_clock::time_point since, std::string& error);
  void EndStalledChild(pid_t pid) noexcept;

  std::string target_;
  std::string temp_;
  std::string folder_;
  std::string temp_name_;
  TBackupRules rules_;
  std::vector<TBackupKept> kept_;
  std::vector<TKeptFolderId> kept_folders_;  // as rules_.keep_folders; dev 0 for one that is not there
  std::string kept_names_;             // NUL-separated
  std::vector<unsigned char> buffer_;  // the child's, made before the fork
  std::vector<char> paths_;            // the child's, made before the fork
  pid_t child_ = -1;
  int socket_ = -1;
  bool committed_ = false;
  bool stalled_ = false;
  int64_t written_ = 0;
  int64_t sent_ = 0;  // bytes the child took, headers included
  int64_t synced_ = 0;
};

// At the end of the program, after its stop: ends (SIGKILL) the writers
// still waiting on a filesystem that does not answer and logs the temporary
// file each one leaves. Never throws.
void EndLeftBackupWriters() noexcept;

}  // namespace kuvo
