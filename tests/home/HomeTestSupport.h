#pragma once
// The pieces the home tests share: a home made by scripts/make-home.sh on a
// free port pair, the program started from it, a live session and the demo
// client run against it, and the program's stop.
#include <gtest/gtest.h>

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
  // An engine tool on a home's database as the README runs it: the home's
  // Firebird root, lock files in data/restore-lock.
  int Tool(const THome& home, const std::vector<std::string>& argv, std::string* output);

  TempDir dir_;
  std::string made_;  // what the last make-home.sh said
};

}  // namespace kuvo::test
