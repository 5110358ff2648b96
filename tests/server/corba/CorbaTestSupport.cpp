#include "CorbaTestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ApplicationLogger.h"
#include "CorbaTestText.h"
#include "Deadline.h"
#include "Settings.h"

// Lets the constructor copy this process's environment into the child's environment.
extern char** environ;

namespace kuvo::test {

// ---- the application ------------------------------------------------------------------------------

std::atomic<int> TCorbaTestUser::logouts{0};

TFormCorbaTest::TFormCorbaTest() {
  // Copies each INPUT name/value pair to OUTPUT under the same name, so the reply shows exactly
  // what the server received.
  RegisterHandler("FormTest_btnEcho_OnClick", [](TServerUser& user) {
    const TEventInput& input = user.Input();
    for (int i = 0; i < input.Count(); ++i) user.SetOutput(std::string(input.Names(i)), input.Values(i));
  });
  RegisterHandler("FormTest_Noop", [](TServerUser&) {});
  RegisterHandler("FormTest_pnl_OnDestroy",
                  [](TServerUser& user) { user.SetOutputStr("FormTest.pnl.Visible", "0"); });
  RegisterHandler("FormTest_btnLock_OnClick", [](TServerUser& user) {
    // The answer is "ok" when this session's UID holds the lock after the call, whether it just
    // took it or already held it, and "busy" when another UID holds it.
    user.SetOutputStr("FormTest.lock", TCorbaTestUser::TakeFormLock(user.UID()) ? "ok" : "busy");
  });
}

namespace {
std::mutex g_form_lock_lock;  // guards g_form_lock_holder
std::string g_form_lock_holder;
}  // namespace

// The first caller wins, because an empty holder is filled with uid. A repeat call by the holder
// also returns true.
bool TCorbaTestUser::TakeFormLock(const std::string& uid) {
  std::scoped_lock guard(g_form_lock_lock);
  if (g_form_lock_holder.empty()) g_form_lock_holder = uid;
  return g_form_lock_holder == uid;
}

std::string TCorbaTestUser::FormLockHolder() {
  std::scoped_lock guard(g_form_lock_lock);
  return g_form_lock_holder;
}

void TCorbaTestUser::OnClientInit() {
  TServerUser::OnClientInit();
  // Runs the base initialisation first, then adds this output so the login reply carries it.
  SetOutput("Client.CommandGUIEngineCount", Variant(int32_t{120}));
}

void TCorbaTestUser::OnClientDone() {
  TServerUser::OnClientDone();
  {
    std::scoped_lock guard(g_form_lock_lock);
    // Clears the holder only when this session holds the lock, so one session's logout never frees
    // another's lock. The counter rises afterwards, so a test that waits on logouts also sees the
    // lock released.
    if (g_form_lock_holder == UID()) g_form_lock_holder.clear();
  }
  ++logouts;
}

std::string TCorbaTestUser::DoGetFile(const std::string& fileName, const std::string&, const std::string&) {
  return "file:" + fileName;
}

std::string TCorbaTestUser::DoSetFile(const std::string&, const std::string&, const std::string&) { return "Ok"; }

TCorbaTestApplication::TCorbaTestApplication() { AddForm<TFormCorbaTest>("FormTest_"); }

std::shared_ptr<TServerUser> TCorbaTestApplication::CreateUser() { return std::make_shared<TCorbaTestUser>(); }

// ---- the test home ------------------------------------------------------------------------------------

TCorbaTestHome::TCorbaTestHome() {
  dir_.Write("config/kuvoport.conf", "[General]\r\nDebugMode=3\r\n");
  dir_.Write("bin/kuvoport", "");
  // The program path points at an empty file beside the config folder written above, and the
  // destructor clears it again.
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  // The extended log of the process follows the test's home.
  ApplicationLogger().SetFileName(ExtendedLogFileName());
  app_ = std::make_unique<TCorbaTestApplication>();
  // The pointer is published raw while app_ keeps ownership, which is why the destructor
  // unpublishes it before resetting app_.
  SetServerApplication(app_.get());
  TCorbaOptions options;
  options.listenAddress = "127.0.0.1";
  server_.SetOptions(options);
}

TCorbaTestHome::~TCorbaTestHome() {
  {
    // Stop has no time-out of its own, so after 60 s the deadline aborts the process instead of
    // letting the test hang.
    TDeadline deadline(std::chrono::seconds(60), "the CORBA server stops");
    server_.Stop();
  }
  SetServerApplication(nullptr);
  app_.reset();
  SetExeNameForTesting("");
}

void TCorbaTestHome::WriteSettings(const std::string& text) const { dir_.Write("config/kuvoport.conf", text); }

std::string TCorbaTestHome::Corbaloc() const {
  // Call this only after Start. Start binds port 0, so Port() returns the port the system chose.
  return "corbaloc::127.0.0.1:" + std::to_string(server_.Port()) + "/FGUIEngineFactory";
}

std::string EventText(std::initializer_list<std::pair<std::string, std::string>> input) {
  // For example, {{"a","1"}} gives "{\r\n;\r\na\r\n1\r\n;\r\n}\r\n": a leading ";" and a ";" after
  // each pair.
  std::string text = "{\r\n;\r\n";
  for (const auto& [name, value] : input) text += name + "\r\n" + value + "\r\n;\r\n";
  return text + "}\r\n";
}

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so a condition that is already true returns true
  // even when seconds is 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TCorbaServerTest::Start(const TCorbaOptions& changes) {
  TCorbaOptions options = changes;
  // Any listen address in changes is overridden.
  options.listenAddress = "127.0.0.1";
  home_.Server().SetOptions(options);
  home_.Server().Start(0);
}

// ---- the client process ----------------------------------------------------------------------------------

TCorbaClientProcess::TCorbaClientProcess(const std::string& target, const std::string& from) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two copied onto its stdin and
  // stdout, because dup2 clears the flag on the copy.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the client";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = KUVO_CORBA_TEST_CLIENT;
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  std::vector<std::string> variables;
  // An inherited KUVO_CORBA_CLIENT_FROM is dropped, so only `from` decides it. rfind with position
  // 0 is a prefix test.
  for (char** v = environ; *v; ++v) {
    if (std::string_view(*v).rfind("KUVO_CORBA_CLIENT_FROM=", 0) != 0) variables.emplace_back(*v);
  }
  if (!from.empty()) variables.push_back("KUVO_CORBA_CLIENT_FROM=" + from);
  std::vector<char*> env;
  // env points into the strings in variables, which stay alive until posix_spawn returns.
  for (std::string& v : variables) env.push_back(v.data());
  env.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  // Waits up to 20 s for the greeting; it stays "" on failure.
  greeting_ = ReadLine();
}

TCorbaClientProcess::~TCorbaClientProcess() {
  // Closing the child's input first tells it to end. The code then polls for its exit for 20 s and
  // kills it after that.
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20.0);
    if (!ended) {
      ADD_FAILURE() << "the client did not end";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

std::string TCorbaClientProcess::Call(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += '\t';
    // For example, the fields "a" and "b<TAB>c" become the line a, TAB, b, backslash, t, newline.
    line += Escape(field);
  }
  line += '\n';
  // A short write counts as a failure too.
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "cannot write to the client";
    return "";
  }
  return Unescape(ReadLine());
}

std::string TCorbaClientProcess::ReadLine() {
  // A single 20 s budget covers the whole line, across every poll and partial read.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      // Bytes after the newline stay in buffer_ for the next call.
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{from_child_, POLLIN, 0};
    // The loop stops on time-out or poll error; after a hang-up, read returns 0 and the loop stops
    // too.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  ADD_FAILURE() << "no answer from the client";
  return "";
}

}  // namespace kuvo::test
