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
// The target: its folder must exist; when it exists it must be a regular
// file (not a link, device, FIFO, socket or folder) other than the
// database. The last step never replaces anything else, not even a file
// swapped in meanwhile: where the filesystem can, the temporary file is
// given the name only while nothing has it, or exchanged with what has it
// and exchanged back unless that was a regular file; elsewhere (no such
// rename there) the target is checked just before a plain rename.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kuvo {

class TBackupWriter {
 public:
  // target: an absolute path; temp: the temporary file beside it; database:
  // the database file, which the target must not be.
  TBackupWriter(std::string target, std::string temp, const std::string& database);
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
  // Everything was written: the child syncs the file and gives it the
  // target's name.
  bool Commit(const std::atomic<bool>* cancel, std::string& error);
  int64_t Written() const { return written_; }
  // Tells the child to remove its temporary file and end, and waits about a
  // second for it; a child that does not end by then (its filesystem does
  // not answer) is left to end by itself, and the log says so. Never throws.
  void Abandon() noexcept;

  // What the child sends back: the step it reached or failed at.
  enum class TStep : int32_t {
    kReady,
    kDone,
    kFolder,
    kFolderNotFolder,
    kTarget,
    kTargetFolder,
    kTargetDatabase,
    kTargetNotRegular,
    kCreate,
    kWrite,
    kSync,
    kClose,
    kRename,
    kSwapped,
  };

 private:
  bool SendAll(const unsigned char* data, size_t size, const std::atomic<bool>* cancel, std::string& error);
  // Waits for the child's next report; false with error for a failure.
  bool Await(TStep expected, const std::atomic<bool>* cancel, std::string& error);
  std::string Describe(TStep step, int code) const;

  std::string target_;
  std::string temp_;
  std::string folder_;
  dev_t database_dev_ = 0;
  ino_t database_ino_ = 0;
  std::vector<unsigned char> buffer_;  // the child's, made before the fork
  pid_t child_ = -1;
  int socket_ = -1;
  bool committed_ = false;
  int64_t written_ = 0;
};

// At the end of the program, after its stop: ends (SIGKILL) the writers
// still waiting on a filesystem that does not answer and logs the temporary
// file each one leaves. Never throws.
void EndLeftBackupWriters() noexcept;

}  // namespace kuvo
