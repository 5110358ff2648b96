#pragma once
// "/B FILE": a backup of the home's database (section Location,
// DataBaseProduction) while the program runs or not.
//
// The engine holds the database file for the program that has it open, so
// no other process may read it then. The command therefore asks the running
// instance of this home (the program that holds the home's lock, found as
// "/S" finds it, whatever the caller's environment) to write the backup: it
// puts a request file beside the home's lock file (the home's data folder,
// which other users may not write), wakes the instance with
// SIGURG (ignored by a program that does not serve requests) and waits for
// the answer file the instance writes there. The command holds a lock on its
// request file while it waits: a request whose requester has ended (killed,
// interrupted) before the instance came to it is dropped, not carried out.
// Where no instance runs, the command makes the backup itself; a Ctrl-C or
// stop signal then abandons it, and the command ends as that signal ends a
// program. Either way the engine's backup service streams it, and a writer
// process writes the file (DatabaseBackup.h).
//
// The command looks at FILE itself (in a child process, at most the stall
// limit, so that a filesystem that does not answer cannot hold it up) to
// refuse early what the writer would refuse: a device, FIFO, socket or a
// link to anything but a regular file. A standard stream or an open file's
// descriptor (/dev/stdout, /dev/fd/N, /proc/PID/fd/N) is refused by its
// name, before anything is followed. FILE goes on as named, with the
// requester's user: the writer follows its links one name at a time and
// only those of that user or root (BackupWriter.h), and never replaces the
// home's own files and writes nothing into the home's folders. A backup
// whose requester ends while it is written is abandoned; one whose writer
// makes no progress for BackupStallTimeout seconds is abandoned too, and
// the next request is taken. BackupTimeout bounds the wait of a request for
// its turn; once taken, the requester waits for as long as the backup
// makes progress (the instance writes it beside the request).
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseBackup.h"

namespace kuvo {

// Exit codes of "/B".
inline constexpr int kBackupWritten = 0;
inline constexpr int kBackupFailed = 1;          // the backup was tried and failed (the message says why)
inline constexpr int kBackupRefused = 2;         // no file named, the settings unread or naming no
                                                 // database, or the database is on a server
inline constexpr int kBackupNoAnswer = 3;        // the running instance did not take or answer the request, or
                                                 // its backup showed no progress and no answer, or FILE's
                                                 // filesystem did not answer the command's look at it
inline constexpr int kBackupStalled = 4;         // the backup's writer made no progress for BackupStallTimeout s

// Runs "/B FILE" for the instance of display name `caption`: one line on
// standard output when the backup was written, else on standard error; the
// exit code above.
int RunBackupCommand(const std::string& caption);

// The running instance's side: answers the requests of "/B" one at a time on
// a thread of its own, made at the first Wake.
class TBackupRequests {
 public:
  // Requests are looked for beside lockFile (the home's lock file).
  explicit TBackupRequests(std::string lockFile);
  ~TBackupRequests();
  TBackupRequests(const TBackupRequests&) = delete;
  TBackupRequests& operator=(const TBackupRequests&) = delete;

  // Looks for requests (called when SIGURG arrives). Never throws.
  void Wake();
  // Asks a backup under way to end (its requester is told; a writer whose
  // filesystem does not answer is left to it) and takes no more requests;
  // returns at once, so that the stop's other work does not wait for the
  // backup. Never throws.
  void BeginStop();
  // BeginStop, then waits for the thread, which ends within about two
  // seconds whatever the backup's target does. Never throws.
  void Stop();

 private:
  // What became of one request.
  struct TAnswer {
    TBackupResult result;
    bool abandoned = false;  // its requester ended during the backup
    bool no_answer = false;  // a folder of the home did not answer the look
  };

  void Run();
  // The requests waiting beside the lock file (at most a wake's share).
  std::vector<std::string> PendingRequests() const;
  void AnswerRequests();
  void AnswerRequest(const std::string& request);
  // The look at the home's folders and the backup of one request.
  TAnswer CarryOut(const std::string& target, uid_t user, const std::string& base);
  // Answers `request` at once, without the backup: the program could not
  // carry it out (why); nothing was written, and no file of it is left.
  void Refuse(const std::string& request, const std::string& why);
  void RefuseRequests(const std::string& why) noexcept;

  std::string lock_file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace kuvo
