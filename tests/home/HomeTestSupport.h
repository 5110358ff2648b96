#pragma once
// The pieces the home tests share: a home made by scripts/make-home.sh on a
// free port pair, the program started from it, a live session and the demo
// client run against it, and the program's stop; the FUSE share the backup
// tests write to (tests/home/tools/stalled_fuse.py).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SoapTestSupport.h"

namespace kuvo::test {

// A port base whose two ports (SOAP, CORBA) lie outside the kernel's range
// for outgoing connections, free and claimed for this test process
// (TestPorts.h).
uint16_t FreePortPair();

// Files of a folder whose names hold "partial" (a backup's temporary file).
std::vector<std::string> PartialFiles(const std::string& dir);

// A SOAP session of the program that has logged in and initialised a new
// form: its connection holds the database open, and the form's lock row,
// until it logs out (when the object goes; nothing when the program has
// ended).
class TLiveSession {
 public:
  explicit TLiveSession(uint16_t port);
  ~TLiveSession();
  TLiveSession(const TLiveSession&) = delete;
  TLiveSession& operator=(const TLiveSession&) = delete;
  // The last answer to the initialisation's poll ("resultcode=1||..." once done).
  const std::string& Initialised() const { return answer_; }

 private:
  std::string Call(const std::string& method, std::vector<std::pair<std::string, std::string>> params);

  uint16_t port_;
  std::string sid_;
  std::string answer_;
};

// Processes named "kuvo-backup" (a backup's writer) of the program in dir.
std::vector<pid_t> WritersOf(const std::string& dir);

// Why a test cannot mount a FUSE filesystem here ("" when it can).
std::string NoFuse();

// A FUSE share of tests/home/tools/stalled_fuse.py mounted on `dir`, which
// stops answering after stallAfter bytes (never when negative), with the
// write it took unanswered or (unread) before it reads the next; `more`
// are further options of the tool (--rate=N, --write-cache). Whatever
// happens in the test, it answers again and goes when this ends, so that
// no process is left waiting on it.
class TShare {
 public:
  TShare(const std::string& dir, const std::string& state, int stallAfter, bool plainRenames, bool unread = false,
         const std::vector<std::string>& more = {});
  ~TShare();
  TShare(const TShare&) = delete;
  TShare& operator=(const TShare&) = delete;
  // Why the mount failed ("" when it did not).
  std::string Failure() const { return mounted_ ? "" : "no FUSE mount here: " + ReadFile(state_ + ".out"); }
  std::string State() const { return ReadFile(state_); }
  void Answer() { daemon_->Signal(SIGCONT); }
  // Stops answering at once: every request waits unread (as a share whose
  // server is gone), where SIGKILL ends its caller.
  void Die() { daemon_->Signal(SIGSTOP); }
  // Takes the next request it reads and stops without answering it: its
  // caller waits in the kernel, where no signal (SIGKILL neither) ends it,
  // as on a network share whose server took the request and is gone. The
  // requests after it wait unread (SIGKILL ends their callers).
  void Hang();

 private:
  std::string dir_;
  std::string state_;
  std::unique_ptr<TChildProgram> daemon_;
  bool mounted_ = false;
};

class HomeTest : public ::testing::Test {
 protected:
  struct THome {
    std::string dir;
    uint16_t port = 0;
  };

  // scripts/make-home.sh --port-base N --program <the build's program> DIR
  THome Make(const std::string& name);
  // DIR/bin/kuvoport /A, until its SOAP endpoint listens. The instance lock
  // files go to the test's folder (KUVO_LOCK_DIR) rather than the user's
  // runtime folder.
  std::unique_ptr<TChildProgram> Start(const THome& home);
  // python3 scripts/demo-session.py PORT [args], as the README runs it.
  int Demo(const THome& home, std::vector<std::string> args, std::string* output);
  // SIGTERM, and the program ends with exit code 0 within 60 s.
  ::testing::AssertionResult Stops(TChildProgram& program, const THome& home);
  // A command as the README gives it, with the test's instance lock folder.
  int Run(const std::vector<std::string>& argv, std::string* output,
          std::chrono::seconds timeout = std::chrono::seconds(120));
  // The same as a shell's command substitution, v=$(COMMAND 2>&1): its
  // output reaches the caller through a pipe, read to its end (the caller
  // waits for every process that holds the pipe). -1 when that did not
  // end within timeout.
  int RunCaptured(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds timeout);
  // An engine tool on a home's database as the README runs it: the home's
  // Firebird root, lock files in data/restore-lock.
  int Tool(const THome& home, const std::vector<std::string>& argv, std::string* output);
  // "/B FILE" of the home in the background, as a caller in a shell; its
  // output goes to the test's file out.
  std::unique_ptr<TChildProgram> StartBackup(const THome& home, const std::string& target, const std::string& out);
  // Adds line to section Location of the home's settings file.
  void SetLocation(const THome& home, const std::string& line);
  // The home's program log and extended log, one after the other.
  std::string Logs(const THome& home);

  TempDir dir_;
  std::string made_;  // what the last make-home.sh said
};

}  // namespace kuvo::test
