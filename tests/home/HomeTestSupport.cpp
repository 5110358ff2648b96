/*
 * Helpers for the home tests built on the HomeTest fixture. Make runs scripts/make-home.sh into a
 * folder of the test directory on a port pair, and the other methods take the THome it returns.
 * Start, Run, RunCaptured and StartBackup give the program the test's KUVO_LOCK_DIR, so a later /B
 * command finds the instance that Start launched. TShare runs a FUSE daemon that reports through a
 * state file. TLiveSession holds a logged-in SOAP session open for as long as it lives.
 */
#include "HomeTestSupport.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "TestPorts.h"

namespace kuvo::test {

using namespace std::chrono_literals;

// Only the folder's own entries are scanned, not subfolders; with the error_code overload a
// missing folder gives an empty list instead of throwing.
std::vector<std::string> PartialFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().find("partial") != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

// A process counts when its /proc comm, which ends in a newline, is exactly kuvo-backup and dir
// appears anywhere in its NUL-separated command line.
std::vector<pid_t> WritersOf(const std::string& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string proc = entry.path().string();
    if (ReadFile(proc + "/comm") != "kuvo-backup\n") continue;
    if (ReadFile(proc + "/cmdline").find(dir) == std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return found;
}

// Returns why FUSE cannot be used, or "" when it can.
std::string NoFuse() {
  if (::geteuid() != 0) return "needs root to mount a FUSE filesystem";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  return "";
}

// The wait stops at the first state line or at the daemon's exit, since Wait(0) holds a value once
// it has exited; the share is mounted_ only if that line begins with "mounted".
TShare::TShare(const std::string& dir, const std::string& state, int stallAfter, bool plainRenames, bool unread,
               const std::vector<std::string>& more)
    : dir_(dir), state_(state) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {Python(), std::string(KUVO_SOURCE_DIR) + "/tests/home/tools/stalled_fuse.py", dir,
                                   state, std::to_string(stallAfter)};
  if (plainRenames) argv.push_back("--plain-renames");
  if (unread) argv.push_back("--stall-unread");
  argv.insert(argv.end(), more.begin(), more.end());
  daemon_ = std::make_unique<TChildProgram>(argv, std::vector<std::string>{}, state + ".out");
  mounted_ = WaitFor([&] { return !ReadFile(state).empty() || daemon_->Wait(std::chrono::milliseconds(0)); },
                     std::chrono::seconds(30)) &&
             ReadFile(state).rfind("mounted", 0) == 0;
}

// Whether "armed" appears within 10 s is not checked here.
void TShare::Hang() {
  daemon_->Signal(SIGUSR1);
  WaitFor([&] { return State().rfind("armed", 0) == 0; }, std::chrono::seconds(10));
}

// The daemon is continued first so a stalled filesystem can answer; the lazy unmount detaches the
// share even while it is still busy.
TShare::~TShare() {
  daemon_->Signal(SIGCONT);
  RunTool({"umount", "-l", dir_});
}

// Connect runs while sid_ is still empty, so it carries no ServerUserID. answer_ keeps the last
// OnClientInit_1 answer, polled until it holds no "wait" or 120 s pass.
TLiveSession::TLiveSession(uint16_t port) : port_(port) {
  sid_ = ElementText(Call("Connect", {}), "ServerUserID");
  Call("CommandGUIEngine", {{"ParamString", "user=100||mode=-nw||proceedingslanguage=en"}, {"Command", "InitStr"}});
  Call("ExecuteEvent", {{"EventName", "Client.OnClientInit"}, {"EventValues", InputText({{"WinUserName", "live"}})}});
  Call("ExecuteEvent", {{"EventName", "OnClientInit_1"}, {"EventValues", InputText({})}});
  WaitFor([&] {
    answer_ = ElementText(Call("CommandGUIEngine", {{"Command", "OnClientInit_1"}}), "return");
    return answer_.find("wait") == std::string::npos;
  }, 120s);
}

// Errors are swallowed so that a session outliving a stopped program does not throw from the
// destructor.
TLiveSession::~TLiveSession() {
  try {
    Call("ExecuteEvent", {{"EventName", "Client.OnClientDone"}, {"EventValues", InputText({})}});
    Call("CommandGUIEngine", {{"Command", "DISCONNECT"}});
  } catch (const std::exception&) {
    // The program is gone, and the session with it.
  }
}

// params is taken by value, so prepending ServerUserID leaves the caller's list untouched.
std::string TLiveSession::Call(const std::string& method, std::vector<std::pair<std::string, std::string>> params) {
  if (!sid_.empty()) params.insert(params.begin(), {"ServerUserID", sid_});
  return Exchange(port_, PostRequest(kServicePath, ClientEnvelope(method, params))).body;
}

// A home uses both ports: for a base of 4000, SOAPPort 4000 and CorbaPort 4001.
uint16_t FreePortPair() { return PortOutsideTheOutgoingRange(2); }

// A failing script only records a failure, so the home is still returned; made_ keeps the script's
// output for checks on its closing hint.
HomeTest::THome HomeTest::Make(const std::string& name) {
  THome home{dir_ / name, FreePortPair()};
  std::string output;
  EXPECT_EQ(RunTool({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/make-home.sh", "--port-base",
                     std::to_string(home.port), "--program", KUVO_PROGRAM, home.dir},
                    &output, 120s),
            0)
      << output;
  made_ = output;
  return home;
}

// The program's console goes to out.txt in the home; if the endpoint line does not appear within
// 60 s, the failure is recorded and the program is still returned.
std::unique_ptr<TChildProgram> HomeTest::Start(const THome& home) {
  const std::string out = home.dir + "/out.txt";
  auto program = std::make_unique<TChildProgram>(std::vector<std::string>{home.dir + "/bin/kuvoport", "/A"},
                                                 std::vector<std::string>{"KUVO_LOCK_DIR=" + dir_.path()}, out);
  const std::string url = "http://127.0.0.1:" + std::to_string(home.port) + kServicePath;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("SOAP endpoint " + url) != std::string::npos; }, 60s))
      << ReadFile(out) << ReadFile(home.dir + "/log/kuvoport.log");
  return program;
}

int HomeTest::Demo(const THome& home, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(),
              {Python(), std::string(KUVO_SOURCE_DIR) + "/scripts/demo-session.py", std::to_string(home.port)});
  return RunTool(args, output, 180s);
}

::testing::AssertionResult HomeTest::Stops(TChildProgram& program, const THome& home) {
  // Success needs exit code 0 within 60 s; otherwise the message gives the code or "still
  // running", followed by the server log.
  program.Signal(SIGTERM);
  std::optional<int> code = program.Wait(60s);
  if (code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (code ? "exit code " + std::to_string(*code) : "still running") << "\n"
                                       << ReadFile(home.dir + "/log/kuvoport.log");
}

int HomeTest::Run(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds timeout) {
  std::vector<std::string> full = {"env", "KUVO_LOCK_DIR=" + dir_.path()};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunTool(full, output, timeout);
}

// The command substitution merges stderr into stdout and drops trailing newlines; printf adds
// exactly one back, and the command's exit code is passed on.
int HomeTest::RunCaptured(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds timeout) {
  std::vector<std::string> full = {"bash", "-c", "out=$(\"$@\" 2>&1); code=$?; printf '%s\\n' \"$out\"; exit $code",
                                   "bash", "env", "KUVO_LOCK_DIR=" + dir_.path()};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunTool(full, output, timeout);
}

// The Firebird tools use the home's engine and a lock folder of their own, created here first.
int HomeTest::Tool(const THome& home, const std::vector<std::string>& argv, std::string* output) {
  std::filesystem::create_directories(home.dir + "/data/restore-lock");
  std::vector<std::string> full = {"env", "FIREBIRD=" + home.dir + "/db/firebird",
                                   "FIREBIRD_LOCK=" + home.dir + "/data/restore-lock"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunTool(full, output, std::chrono::seconds(120));
}

std::unique_ptr<TChildProgram> HomeTest::StartBackup(const THome& home, const std::string& target,
                                                     const std::string& out) {
  return std::make_unique<TChildProgram>(std::vector<std::string>{home.dir + "/bin/kuvoport", "/B", target},
                                         std::vector<std::string>{"KUVO_LOCK_DIR=" + dir_.path()}, dir_ / out);
}

// $& keeps each [Location] header line and puts line right after it, so a file with two headers
// gets it twice. A file with no header fails the test.
void HomeTest::SetLocation(const THome& home, const std::string& line) {
  const std::string conf = home.dir + "/config/kuvoport.conf";
  const std::string settings = ReadFile(conf);
  const std::string changed = std::regex_replace(settings, std::regex("\\[Location\\][^\n]*\n"), "$&" + line + "\n");
  ASSERT_NE(changed, settings);
  std::ofstream(conf, std::ios::trunc) << changed;
}

// The server log comes first, then the extended log.
std::string HomeTest::Logs(const THome& home) {
  return ReadFile(home.dir + "/log/kuvoport.log") + ReadFile(home.dir + "/log/kuvoport_ext.log");
}

}  // namespace kuvo::test
