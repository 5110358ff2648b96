// The real program, started as a child process in a home folder of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "ProcessUtils.h"
#include "StrUtils.h"
#include "SoapTestSupport.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::FreePort;
using test::RunTool;
using test::TChildProgram;
using test::TempDir;

class HostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin/kuvoport";
    std::error_code ec;
    std::filesystem::create_hard_link(KUVO_PROGRAM, exe_, ec);
    if (ec) std::filesystem::copy_file(KUVO_PROGRAM, exe_);
    port_ = FreePort();
    dir_.Write("config/kuvoport.conf", "[General]\nSOAPPort=" + std::to_string(port_) +
                                           "\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\n");
  }

  std::vector<std::string> Env() const {
    return {"KUVO_LOCK_DIR=" + dir_.path(), "KUVO_SYSTEMD_UNIT_DIR=" + (dir_ / "units")};
  }
  std::unique_ptr<TChildProgram> Start(std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), exe_);
    return std::make_unique<TChildProgram>(args, Env(), dir_ / out);
  }
  // A busy machine starts the sanitizer builds slowly: the bound only ends
  // a start that hangs.
  bool WaitListening(const std::string& out) {
    return test::WaitFor([&] { return ReadFile(dir_ / out).find("SOAP endpoint http://") != std::string::npos; },
                         60s);
  }
  std::string ServerLog() const { return ReadFile(dir_ / "log/kuvoport.log"); }
  // Sends the stop signal; the program ends with exit code 0. A program
  // that hangs instead is shown with its threads' stacks and its log.
  ::testing::AssertionResult Stops(TChildProgram& program, int signal) const {
    program.Signal(signal);
    std::optional<int> code = program.Wait(60s);
    if (code == 0) return ::testing::AssertionSuccess();
    if (code) return ::testing::AssertionFailure() << "exit code " << *code << "\n" << ServerLog();
    return ::testing::AssertionFailure() << "still running 60 s after the signal\n"
                                         << program.Stacks() << "\n" << ServerLog();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/soap/IIeQor3Service"; }

  TempDir dir_;
  std::string exe_;
  uint16_t port_ = 0;
};

TEST_F(HostProgramTest, RealClientsDriveASession) {
  auto program = Start({"/a", "/q"}, "out.txt");
  ASSERT_TRUE(WaitListening("out.txt")) << ReadFile(dir_ / "out.txt");
  EXPECT_NE(ReadFile(dir_ / "out.txt").find(Url()), std::string::npos);

  std::filesystem::create_directories(dir_ / "replies");
  const std::vector<std::vector<std::string>> clients = {
      {"soap_client.py", std::to_string(port_), dir_ / "replies"},
      // zeep over the WSDL written from README.md: it sends each CR of the
      // login's values as "&#13;" and each LF raw.
      {"zeep_session.py", std::to_string(port_)},
      // The login in each wire form of its values' line ends, with and
      // without a byte-order mark, and chunked.
      {"login_wire_forms.py", std::to_string(port_)}};
  for (std::vector<std::string> args : clients) {
    SCOPED_TRACE(args[0]);
    args[0] = std::string(KUVO_SERVER_TEST_TOOLS) + "/" + args[0];
    args.insert(args.begin(), test::Python());
    std::string output;
    EXPECT_EQ(RunTool(args, &output), 0) << output;
    EXPECT_NE(output.find("OK"), std::string::npos) << output;
  }
  for (const auto& name : ListDir(dir_ / "replies", "*.xml", true)) {
    SCOPED_TRACE(name);
    std::string lint;
    EXPECT_EQ(RunTool({"xmllint", "--noout", dir_ / ("replies/" + name)}, &lint), 0) << lint;
  }

  std::string envelope = dir_.Write("connect.xml", test::ClientEnvelope("Connect", {}));
  std::string reply;
  ASSERT_EQ(RunTool({"curl", "-s", "-H", "Content-Type: text/xml", "--data-binary", "@" + envelope, Url()},
                    &reply),
            0);
  EXPECT_EQ(test::ElementText(reply, "return"), "True");
  EXPECT_EQ(test::ElementText(reply, "ServerUserID").size(), 32u);

  EXPECT_TRUE(Stops(*program, SIGINT));
}

TEST_F(HostProgramTest, StopSignalsEndTheServiceCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(dir_ / "log/kuvoport.log");
    auto program = Start({}, "service.txt");
    ASSERT_TRUE(WaitListening("service.txt")) << ReadFile(dir_ / "service.txt");
    // A session left open is logged out and freed at the end.
    std::string envelope = dir_.Write("connect.xml", test::ClientEnvelope("Connect", {}));
    ASSERT_EQ(RunTool({"curl", "-s", "-o", "/dev/null", "--data-binary", "@" + envelope, Url()}), 0);
    ASSERT_TRUE(Stops(*program, signal));
    std::string log = ServerLog();
    size_t begin = log.find("L0 ServiceStart begin");
    size_t end = log.find("L0 ServiceStart end");
    size_t stop = log.find("L0 ServiceStop");
    size_t serverStop = log.find("L0 Server stop");
    ASSERT_NE(serverStop, std::string::npos) << log;
    EXPECT_LT(begin, end);
    EXPECT_LT(end, stop);
    EXPECT_LT(stop, serverStop);
    EXPECT_TRUE(ListDir(dir_ / "data/temp", "*", false).empty());
  }
}

// A second instance says that it did not start (exit code 2); "/S" says
// that it stopped the running one (0), and then that it found none (3).
TEST_F(HostProgramTest, OneInstancePerDisplayNameAndSlashSStopsIt) {
  auto first = Start({"/A"}, "first.txt");
  ASSERT_TRUE(WaitListening("first.txt"));
  const std::string pid = std::to_string(first->Pid());
  for (const auto& args : {std::vector<std::string>{"/A"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "service" : "/A");
    auto second = Start(args, "second.txt");
    EXPECT_EQ(second->Wait(10s), 2);
    EXPECT_EQ(ReadFile(dir_ / "second.txt"),
              "Kuvo-Port kuvoport Server: already running (pid " + pid + "); not started\n");
  }

  auto stopper = Start({"/S"}, "stop.txt");
  EXPECT_EQ(stopper->Wait(10s), 0);
  EXPECT_EQ(ReadFile(dir_ / "stop.txt"),
            "Kuvo-Port kuvoport Server: stop signal sent to the running instance (pid " + pid + ")\n");
  EXPECT_EQ(first->Wait(20s), 0);
  EXPECT_NE(ServerLog().find("Server stop"), std::string::npos);

  auto none = Start({"/S"}, "none.txt");
  EXPECT_EQ(none->Wait(10s), 3);
  EXPECT_EQ(ReadFile(dir_ / "none.txt"), "Kuvo-Port kuvoport Server: no running instance found\n");
}

// The home's files and folders, each with its size (a lock file, a log or
// a work folder made by a start shows).
std::vector<std::string> HomeEntries(const std::string& home, const std::string& skip) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.path().filename() == skip) continue;
    std::error_code ec;
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    entries.push_back(entry.path().string() + " " + std::to_string(size));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Each argument the program knows does its job; every other one (an empty
// one too), two commands at once, and "--help", print the switches and end
// with exit code 2, on a stopped home as on a running one, without
// touching the home.
TEST_F(HostProgramTest, UnknownArgumentsPrintTheSwitches) {
  struct TRow {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const TRow rows[] = {
      {{"--help"}, 2, "usage: kuvoport"},
      {{"-h"}, 2, "usage: kuvoport"},
      {{"/?"}, 2, "unknown argument: /?\n"},
      {{"help"}, 2, "unknown argument: help\n"},
      {{"--bogus"}, 2, "unknown argument: --bogus\n"},
      {{"-S"}, 2, "unknown argument: -S\n"},
      {{"--stop"}, 2, "unknown argument: --stop\n"},
      {{"/W"}, 2, "unknown argument: /W\n"},
      {{"/A", "/SILENT"}, 2, "unknown argument: /SILENT\n"},
      {{""}, 2, "unknown argument: \"\" (empty)\n"},
      {{"/A", ""}, 2, "unknown argument: \"\" (empty)\n"},
      {{"/B", "x.fbk", "/S"}, 2, "two commands at once (/S and /B): give one\n"},
      {{"/S", "/INSTALL"}, 2, "two commands at once (/S and /INSTALL): give one\n"},
      {{"/A", "--version"}, 2, "two commands at once (/A and --version): give one\n"},
      {{"--version"}, 0, "Kuvo Server Plugin "},
      {{"/S", "/W"}, 3, "no running instance found"},
  };
  for (bool running : {false, true}) {
    std::unique_ptr<TChildProgram> program;
    if (running) {
      program = Start({"/A"}, "running.txt");
      ASSERT_TRUE(WaitListening("running.txt")) << ReadFile(dir_ / "running.txt");
    }
    const std::vector<std::string> before = HomeEntries(dir_.path(), "out.txt");
    for (const TRow& row : rows) {
      if (running && row.code == 3) continue;  // "/S" would stop it
      std::string args;
      for (const std::string& arg : row.args) args += " " + arg;
      SCOPED_TRACE((running ? "running:" : "stopped:") + args);
      auto run = Start(row.args, "out.txt");
      EXPECT_EQ(run->Wait(20s), row.code);
      const std::string out = ReadFile(dir_ / "out.txt");
      EXPECT_NE(out.find(row.says), std::string::npos) << out;
      if (row.code == 2) EXPECT_NE(out.find("/B FILE"), std::string::npos) << out;
      // A running program writes its log as it likes.
      if (!running) EXPECT_EQ(HomeEntries(dir_.path(), "out.txt"), before);
    }
    if (program) EXPECT_TRUE(Stops(*program, SIGTERM));
  }
}

// scripts/run-server.sh on a home whose program runs already: the second
// program ends on the instance lock, and the script says which process runs
// there and on which port, without a "listening" line, and exits with the
// program's code 2. Its "/S" stops the first, whose script then ends with 0.
TEST_F(HostProgramTest, RunServerSaysThatAProgramRunsOnTheHome) {
  const std::string script = std::string(KUVO_SOURCE_DIR) + "/scripts/run-server.sh";
  TChildProgram first({"/bin/bash", script, "--home", dir_.path(), "/A"}, Env(), dir_ / "first.txt");
  ASSERT_TRUE(test::WaitFor(
      [&] { return ReadFile(dir_ / "first.txt").find("run-server: listening on port " + std::to_string(port_)) !=
                   std::string::npos; },
      20s))
      << ReadFile(dir_ / "first.txt");

  ::setenv("KUVO_LOCK_DIR", dir_.path().c_str(), 1);
  std::string output;
  EXPECT_EQ(RunTool({"bash", script, "--home", dir_.path()}, &output, 30s), 2) << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  std::smatch held;
  ASSERT_TRUE(std::regex_search(output, held, std::regex("already running \\(pid ([0-9]+)\\)"))) << output;
  const std::string pid = held[1].str();
  EXPECT_NE(output.find("run-server: not started: a program already runs on " + dir_.path() + " (pid " + pid +
                        ", SOAP port " + std::to_string(port_) + ")"),
            std::string::npos)
      << output;

  EXPECT_EQ(RunTool({"bash", script, "--home", dir_.path(), "/S"}, &output, 30s), 0) << output;
  EXPECT_NE(output.find("stop signal sent to the running instance (pid " + pid + ")"), std::string::npos)
      << output;
  EXPECT_EQ(first.Wait(30s), 0) << ReadFile(dir_ / "first.txt");
  EXPECT_EQ(RunTool({"bash", script, "--home", dir_.path(), "/S"}, &output, 30s), 3) << output;
  ::unsetenv("KUVO_LOCK_DIR");
}

// "/S" through scripts/run-server.sh on its sample home is sent before
// anything is installed, built or made: in a repository whose build fails
// (its install and home scripts fail here) the program still stops, and a
// second "/s" finds none.
TEST_F(HostProgramTest, RunServerSendsTheStopBeforeItBuilds) {
  TempDir repo;
  std::filesystem::create_directories(repo / "scripts");
  std::filesystem::create_directories(repo / "build/release");
  std::filesystem::copy_file(std::string(KUVO_SOURCE_DIR) + "/scripts/run-server.sh", repo / "scripts/run-server.sh");
  for (const std::string name : {"install-deps.sh", "make-home.sh"})
    repo.Write("scripts/" + name, "echo 'error: the build failed' >&2\nexit 1\n");
  std::filesystem::create_directory_symlink(dir_.path(), repo / "build/release/home");
  auto program = Start({"/A"}, "out.txt");
  ASSERT_TRUE(WaitListening("out.txt")) << ReadFile(dir_ / "out.txt");

  ::setenv("KUVO_LOCK_DIR", dir_.path().c_str(), 1);
  std::string output;
  EXPECT_EQ(RunTool({"bash", repo / "scripts/run-server.sh", "/S"}, &output, 30s), 0) << output;
  EXPECT_NE(output.find("stop signal sent to the running instance (pid " + std::to_string(program->Pid()) + ")"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("the build failed"), std::string::npos) << output;
  EXPECT_EQ(program->Wait(30s), 0) << ReadFile(dir_ / "out.txt");
  EXPECT_EQ(RunTool({"bash", repo / "scripts/run-server.sh", "/s"}, &output, 30s), 3) << output;
  ::unsetenv("KUVO_LOCK_DIR");
}

// A service run as the README's unit with a User= line runs without
// KUVO_LOCK_DIR and without a runtime folder, so its lock goes to the home's
// log folder; root's "/S" (whose own lock folder is /run/kuvoport) finds it
// there and stops it.
TEST_F(HostProgramTest, SlashSFindsTheLockOfAServiceOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const std::string display = "Kuvo-Port lock test " + std::to_string(::getpid()) + "-" + std::to_string(port_);
  dir_.Write("config/kuvoport.conf", "[General]\nSOAPPort=" + std::to_string(port_) +
                                         "\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nServiceDisplayName=" +
                                         display + "\n");
  // The home, with a program file of its own, belongs to the service's user.
  std::filesystem::remove(exe_);
  std::filesystem::copy_file(KUVO_PROGRAM, exe_);
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_EQ(RunTool({"chown", "-R", "nobody:nogroup", dir_.path()}), 0);
  if (RunTool({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-x", exe_}) != 0)
    GTEST_SKIP() << "the user nobody cannot reach " << exe_ << " (a folder above the test's is closed)";
  TChildProgram service({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env",
                         "-u", "XDG_RUNTIME_DIR", "-u", "KUVO_LOCK_DIR", exe_},
                        {}, dir_ / "service.txt");
  const std::string lock = dir_ / ("log/" + ReplaceNonAlphaNum(display + " Mutex") + ".lock");
  ASSERT_TRUE(test::WaitFor([&] { return !ReadFile(lock).empty(); }, 20s)) << ServerLog();

  ::unsetenv("KUVO_LOCK_DIR");
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  std::string output;
  EXPECT_EQ(RunTool({exe_, "/S"}, &output, 30s), 0) << output;
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_NE(output.find(display + ": stop signal sent to the running instance (pid " +
                        std::to_string(service.Pid()) + ")"),
            std::string::npos)
      << output;
  EXPECT_EQ(service.Wait(30s), 0) << ServerLog() << ReadFile(dir_ / "service.txt");
}

// "/S" on an instance whose stop has begun says so, sends nothing and ends
// with exit code 4; "/S /W" sends the stop signal and returns once the
// instance has ended. The stopping instance is the real program, held still
// (SIGSTOP) while its home's lock file says that it stops.
TEST_F(HostProgramTest, SlashSSaysWhenTheInstanceIsStoppingAndWaitsWithW) {
  auto program = Start({"/A"}, "first.txt");
  ASSERT_TRUE(WaitListening("first.txt")) << ReadFile(dir_ / "first.txt");
  const std::string pid = std::to_string(program->Pid());
  const std::string lock = dir_ / "data/instance-lock";
  ASSERT_EQ(ReadFile(lock), pid + "\n");
  const std::vector<std::string> stop = {"env", "KUVO_LOCK_DIR=" + dir_.path(), exe_, "/S"};
  program->Signal(SIGSTOP);
  std::ofstream(lock, std::ios::in | std::ios::out | std::ios::trunc) << pid << "\nstopping\n";
  std::string output;
  EXPECT_EQ(RunTool(stop, &output, 30s), 4) << output;
  EXPECT_EQ(output, "Kuvo-Port kuvoport Server: the running instance (pid " + pid + ") is stopping already\n");
  std::ofstream(lock, std::ios::in | std::ios::out | std::ios::trunc) << pid << "\n";
  program->Signal(SIGCONT);
  // It was not signalled: it runs on and answers.
  const std::string envelope = dir_.Write("connect.xml", test::ClientEnvelope("Connect", {}));
  std::string reply;
  ASSERT_EQ(RunTool({"curl", "-s", "--max-time", "20", "--data-binary", "@" + envelope, Url()}, &reply), 0);
  EXPECT_EQ(test::ElementText(reply, "return"), "True") << reply;

  std::vector<std::string> stopAndWait = stop;
  stopAndWait.push_back("/W");
  EXPECT_EQ(RunTool(stopAndWait, &output, 60s), 0) << output;
  EXPECT_EQ(output, "Kuvo-Port kuvoport Server: stop signal sent to the running instance (pid " + pid +
                        ")\nKuvo-Port kuvoport Server: the instance (pid " + pid + ") has ended\n");
  EXPECT_EQ(program->Wait(5s), 0);  // it had ended when "/S /W" returned
  EXPECT_EQ(RunTool(stopAndWait, &output, 30s), 3) << output;
}

TEST_F(HostProgramTest, InstallWritesAndUninstallRemovesTheUnit) {
  std::filesystem::create_directories(dir_ / "units");
  std::string unit = dir_ / "units/Kuvoport_kuvoport_Service.service";
  auto install = Start({"/INSTALL"}, "install.txt");
  ASSERT_EQ(install->Wait(10s), 0);
  std::string text = ReadFile(unit);
  EXPECT_NE(text.find("Description=Kuvo-Port kuvoport Server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=simple\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + exe_ + "\"\n"), std::string::npos) << text;
  EXPECT_NE(ReadFile(dir_ / "install.txt").find("installed"), std::string::npos);

  auto uninstall = Start({"-uninstall", "/SILENT"}, "uninstall.txt");
  ASSERT_EQ(uninstall->Wait(10s), 0);
  EXPECT_FALSE(FileExists(unit));
  EXPECT_EQ(ReadFile(dir_ / "uninstall.txt"), "");
  auto again = Start({"/UNINSTALL"}, "again.txt");
  EXPECT_EQ(again->Wait(10s), 1);
}

// A session on a home whose rule file makes more rule properties than the
// home allows: the initialisation is refused, and the rule-engine log of the
// program says why (the other logs only say that the file was refused).
TEST_F(HostProgramTest, RuleEngineLogSaysWhyARuleFileWasRefused) {
  const std::string repo = std::string(KUVO_SERVER_TEST_TOOLS) + "/../../..";
  for (const char* shared : {"tfm", "images", "xslt", "kuvoport_en.bin", "kuvoport.lgf"})
    std::filesystem::copy(repo + "/config/" + shared, dir_ / ("config/" + std::string(shared)),
                          std::filesystem::copy_options::recursive);
  std::string conf = ReadFile(repo + "/config/kuvoport.conf");
  conf = ReplaceAll(conf, "SOAPPort=21000", "SOAPPort=" + std::to_string(port_));
  conf = ReplaceAll(conf, "DisableCORBA=0", "DisableCORBA=1");
  conf = ReplaceAll(conf, "[General]\n", "[General]\nMaxRuleProperties=1\n");
  dir_.Write("config/kuvoport.conf", conf);
  ASSERT_EQ(RunTool({"bash", repo + "/scripts/create-db.sh", "--sample", dir_ / "data/kuvo.fdb"}), 0);

  // LeakSanitizer fails at exit in a process that ran the embedded engine.
  std::vector<std::string> env = Env();
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  TChildProgram program({exe_, "/A", "/Q"}, env, dir_ / "out.txt");
  ASSERT_TRUE(WaitListening("out.txt")) << ReadFile(dir_ / "out.txt");
  std::string output;
  EXPECT_NE(RunTool({test::Python(), repo + "/scripts/demo-session.py", std::to_string(port_)}, &output), 0)
      << output;
  EXPECT_TRUE(Stops(program, SIGINT));
  const std::string ert = ReadFile(dir_ / "log/ERT.log");
  EXPECT_NE(ert.find("rule properties are more than the limit of 1 (setting MaxRuleProperties)"), std::string::npos)
      << ert << ReadFile(dir_ / "log/kuvoport_ext.log");
}

class StartFailureTest : public HostProgramTest {
 protected:
  // A listening socket on the program's SOAP port.
  int TakePort() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  bool WaitOutput(const std::string& out, const std::string& text) {
    return test::WaitFor([&] { return ReadFile(dir_ / out).find(text) != std::string::npos; }, 20s);
  }
};

// A SOAP endpoint that cannot listen ends the program with exit code 1 in
// both modes, after logging why; the lock is free again afterwards.
TEST_F(StartFailureTest, EndpointThatCannotListenEndsTheProgram) {
  int taken = TakePort();
  ASSERT_GE(taken, 0);
  const std::string port = std::to_string(port_);
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"/A", "/Q"}}) {
    SCOPED_TRACE(args.empty() ? "service" : "/A");
    std::filesystem::remove(dir_ / "log/kuvoport.log");
    auto program = Start(args, "taken.txt");
    EXPECT_EQ(program->Wait(30s), 1) << ReadFile(dir_ / "taken.txt");
    std::string log = ServerLog();
    EXPECT_NE(log.find("HTTP server not started:   port " + port + " already in used"), std::string::npos)
        << log;
    EXPECT_NE(log.find("SOAP endpoint not listening on port " + port + ": the program ends"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Server stop"), std::string::npos) << log;
    EXPECT_NE(ReadFile(dir_ / "taken.txt").find("SOAP endpoint not listening"), std::string::npos);
  }
  ::close(taken);
  auto program = Start({"/A"}, "free.txt");
  ASSERT_TRUE(WaitListening("free.txt")) << ReadFile(dir_ / "free.txt");
  EXPECT_TRUE(Stops(*program, SIGTERM));
}

// A SOAP endpoint that cannot listen says why, in the system's words, on the
// console (a service manager's journal) and in the server log: a port that
// another program holds, an address this machine does not have.
TEST_F(StartFailureTest, EndpointThatCannotListenSaysWhy) {
  int taken = TakePort();
  ASSERT_GE(taken, 0);
  const std::string port = std::to_string(port_);
  struct Row {
    const char* address;
    const char* why;
  };
  for (const Row& row : {Row{"127.0.0.1", "bind: Address already in use"},
                         Row{"192.0.2.1", "bind: Cannot assign requested address"}}) {
    SCOPED_TRACE(row.address);
    dir_.Write("config/kuvoport.conf", "[General]\nSOAPPort=" + port + "\nSOAPListenAddress=" + row.address +
                                           "\nIPAddress=127.0.0.1\n");
    std::filesystem::remove(dir_ / "log/kuvoport.log");
    auto program = Start({}, "why.txt");
    EXPECT_EQ(program->Wait(30s), 1) << ReadFile(dir_ / "why.txt");
    EXPECT_NE(ReadFile(dir_ / "why.txt")
                  .find("Kuvo-Port kuvoport Server: SOAP endpoint not listening (port " + port + "): " + row.why + "\n"),
              std::string::npos)
        << ReadFile(dir_ / "why.txt");
    EXPECT_NE(ServerLog().find("SOAP endpoint not listening on port " + port + ": the program ends (" + row.why + ")"),
              std::string::npos)
        << ServerLog();
  }
  ::close(taken);
}

// A CORBA port that another program holds: the ORB does not start, and the
// program runs on with its SOAP endpoint alone. The console (a service
// manager's journal), the server log and the extended log say so, in both
// modes; the stop signal ends the program as usual.
TEST_F(StartFailureTest, CorbaPortTakenLeavesSoapRunning) {
  const uint16_t soap = port_;
  port_ = test::FreePort();
  int taken = TakePort();
  ASSERT_GE(taken, 0);
  const std::string corba = std::to_string(port_);
  port_ = soap;
  dir_.Write("config/kuvoport.conf", "[General]\nSOAPPort=" + std::to_string(port_) +
                                         "\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDisableCORBA=0\n"
                                         "CorbaPort=" + corba + "\nCorbaListenAddress=127.0.0.1\n");
  const std::string said = "The ORB did not start on port " + corba +
                           ": INITIALIZE (the port is in use by another program); the program runs on without "
                           "CORBA (SOAP only)";
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"/A", "/Q"}}) {
    SCOPED_TRACE(args.empty() ? "service" : "/A");
    std::filesystem::remove(dir_ / "log/kuvoport.log");
    std::filesystem::remove(dir_ / "log/kuvoport_ext.log");
    auto program = Start(args, "corba.txt");
    ASSERT_TRUE(WaitListening("corba.txt")) << ReadFile(dir_ / "corba.txt");
    EXPECT_NE(ReadFile(dir_ / "corba.txt").find("Kuvo-Port kuvoport Server: " + said + "\n"), std::string::npos)
        << ReadFile(dir_ / "corba.txt");
    EXPECT_NE(ServerLog().find(" L1 Error in " + std::string(args.empty() ? "ServiceStart" : "FormCreate") + ": " +
                               said),
              std::string::npos)
        << ServerLog();
    EXPECT_NE(ReadFile(dir_ / "log/kuvoport_ext.log").find(said), std::string::npos)
        << ReadFile(dir_ / "log/kuvoport_ext.log");
    EXPECT_EQ(RunTool({"curl", "-s", "-o", "/dev/null", "--data-binary", "@" + dir_.Write("c.xml", test::ClientEnvelope("Connect", {})), Url()}),
              0);
    EXPECT_TRUE(Stops(*program, SIGTERM));
  }
  ::close(taken);
}

// The unit that "/INSTALL" writes restarts a failed service and allows many
// descriptors.
TEST_F(StartFailureTest, UnitRestartsOnFailure) {
  std::filesystem::create_directories(dir_ / "units");
  auto install = Start({"/INSTALL"}, "install.txt");
  ASSERT_EQ(install->Wait(10s), 0);
  std::string text = ReadFile(dir_ / "units/Kuvoport_kuvoport_Service.service");
  for (const char* line : {"\nRestart=on-failure\n", "\nRestartPreventExitStatus=2\n", "\nLimitNOFILE=65536\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // The program opens its database itself (embedded, or through the server
  // its settings name): the unit waits for no database service.
  for (const char* key : {"\nRequires=", "\nWants=", "\nBindsTo=", "firebird", "Firebird", "InterBase"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
  EXPECT_NE(ReadFile(dir_ / "install.txt").find("systemctl daemon-reload"), std::string::npos);
}

// A home whose database is on this machine's Firebird server (the system's
// service, port 3050) gets a unit that starts after that server and pulls it
// in; a database file, another machine's server or another port leave the
// unit as it is.
TEST_F(StartFailureTest, UnitStartsAfterTheLocalFirebirdServer) {
  std::filesystem::create_directories(dir_ / "units");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Row {
    std::string production;
    std::string demo;
    bool after;
  };
  const Row rows[] = {
      {"localhost/3050:/var/lib/firebird/kuvo/kuvo.fdb", "", true},
      {"localhost:/var/lib/firebird/kuvo/kuvo.fdb", "", true},
      {"127.0.0.1/3050:/srv/kuvo.fdb", "", true},
      {"[::1]/gds_db:/srv/kuvo.fdb", "", true},
      {"inet://localhost:3050//srv/kuvo.fdb", "", true},
      {std::string(host) + ":/srv/kuvo.fdb", "", true},
      {"data/kuvo.fdb", "LOCALHOST/3050:/srv/demo.fdb", true},
      {"data/kuvo.fdb", "", false},
      {"/srv/kuvo:2024.fdb", "", false},
      {"localhost/3051:/srv/kuvo.fdb", "", false},
      {"inet://localhost:3051/srv/kuvo.fdb", "", false},
      {"db.example.org/3050:/srv/kuvo.fdb", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.production + " " + row.demo);
    dir_.Write("config/kuvoport.conf", "[General]\nSOAPPort=" + std::to_string(port_) +
                                           "\n[Location]\nDataBaseProduction=" + row.production +
                                           (row.demo.empty() ? "" : "\nDataBaseDemo=" + row.demo) + "\n");
    auto install = Start({"/INSTALL"}, "install.txt");
    ASSERT_EQ(install->Wait(10s), 0) << ReadFile(dir_ / "install.txt");
    const std::string text = ReadFile(dir_ / "units/Kuvoport_kuvoport_Service.service");
    if (row.after) {
      EXPECT_NE(text.find("\nAfter=network.target firebird3.0.service\nWants=firebird3.0.service\n"),
                std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find("\nAfter=network.target\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("firebird"), std::string::npos) << text;
    }
    for (const char* line : {"\nType=simple\n", "\nRestart=on-failure\n", "\nRestartPreventExitStatus=2\n",
                             "\nLimitNOFILE=65536\n", "\nWantedBy=multi-user.target\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_TRUE(ListDir(dir_ / "units", "*.new", true).empty());
  }
}

// A second "/A" instance waits for one that is stopping and says so; it
// starts once the lock is free, and ends at a stop signal meanwhile. One that finds a running instance says which
// and ends with exit code 2, in both modes.
TEST_F(StartFailureTest, SecondInstanceWaitsForAStoppingOne) {
  ::setenv("KUVO_LOCK_DIR", dir_.path().c_str(), 1);
  const std::string pid = std::to_string(::getpid());
  {
    TSingleInstance holder("Kuvo-Port kuvoport Server");
    ASSERT_TRUE(holder.Acquire(500));
    // One after the other: two starts at once of one home meet at the
    // home's lock first, and the second names the first.
    auto tray = Start({"/A"}, "busy.txt");
    EXPECT_EQ(tray->Wait(20s), 2);
    auto service = Start({}, "busy-service.txt");
    EXPECT_EQ(service->Wait(20s), 2);
    for (const char* out : {"busy.txt", "busy-service.txt"}) {
      EXPECT_EQ(ReadFile(dir_ / out), "Kuvo-Port kuvoport Server: already running (pid " + pid + "); not started\n");
    }

    holder.MarkStopping();
    // A stop signal during that wait ends the start, which never listens.
    auto stopped = Start({"/A"}, "stopped.txt");
    ASSERT_TRUE(WaitOutput("stopped.txt", "waiting for the instance that is stopping (pid " + pid + ")"))
        << ReadFile(dir_ / "stopped.txt");
    stopped->Signal(SIGTERM);
    EXPECT_EQ(stopped->Wait(10s), 0) << ReadFile(dir_ / "stopped.txt");
    const std::string said = ReadFile(dir_ / "stopped.txt");
    EXPECT_NE(said.find(": The stop signal (SIGTERM) came during the start: the program ends without opening its "
                        "endpoints\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("SOAP endpoint"), std::string::npos) << said;

    auto second = Start({"/A"}, "second.txt");
    ASSERT_TRUE(WaitOutput("second.txt", "waiting for the instance that is stopping (pid " + pid + ")"))
        << ReadFile(dir_ / "second.txt");
    holder.Release();
    // Released within the waiting time (or not, on a very slow machine: then
    // the second instance says that the holder still runs).
    ASSERT_TRUE(test::WaitFor([&] {
      std::string out = ReadFile(dir_ / "second.txt");
      return out.find("SOAP endpoint http://") != std::string::npos ||
             out.find("already running") != std::string::npos;
    }, 20s));
    if (ReadFile(dir_ / "second.txt").find("already running") == std::string::npos) {
      EXPECT_TRUE(Stops(*second, SIGTERM));
    }
  }
  ::unsetenv("KUVO_LOCK_DIR");
}

// Runs a tool of tests/server/tools on a home in a folder of its own that
// the home's user can pass (the rows of another user), with mode when
// given; the tool prints OK when every check held.
void RunHomeTool(const std::string& tool, const std::string& mode = "") {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the home's user reaches its home below
  std::vector<std::string> args = {test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/" + tool, KUVO_PROGRAM,
                                   dir / "work"};
  if (!mode.empty()) args.push_back(mode);
  std::string output;
  int rc = RunTool(args, &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// The program on a pseudo-terminal whose master side closes stops as on
// SIGTERM (its session's logout row written, no lock row or work folder
// left); under nohup it runs on (tests/server/tools/terminal_hangup.py).
TEST(TerminalThatCloses, StopsTheProgramUnlessItsHangupIsIgnored) { RunHomeTool("terminal_hangup.py"); }

// A second start of a running home: by the home's user from a login shell
// (with and without a runtime folder), by root while the service runs as
// that user, with another KUVO_LOCK_DIR and through a link to the home. Each
// ends at once with exit code 2 naming the running program; that program's
// session keeps its uploaded file, its logs and its lock rows, downloads the
// file and saves again (tests/server/tools/one_program_per_home.py; the rows
// of another user need root).
TEST(OneProgramPerHome, SecondStartsLeaveTheRunningProgramsWorkAlone) {
  RunHomeTool("one_program_per_home.py");
}

// A running home whose lock file is taken from under its program: removed
// (an operator clearing a "stale lock"), replaced by another file, replaced
// by "/B". A second start from another lock folder ends with exit code 2
// naming the running program, whose session keeps its upload, its logs and
// its lock rows; "/S /W" still finds the program and stops it
// (tests/server/tools/one_program_per_home.py removed-lock).
TEST(OneProgramPerHome, RemovedInstanceLockKeepsTheHome) {
  RunHomeTool("one_program_per_home.py", "removed-lock");
}

// Both of the home's files taken from under its running program: "rm
// data/*lock*" (the lock file and the claim), both replaced by other files,
// the claim replaced by root's with the lock file removed. A second start
// ends with exit code 2 naming the running program, whose work folder, logs
// and lock rows stay as they were; "/S /W" still finds and stops it. Then
// root's start of the home with the claim left to root ends with exit code 1
// naming the claim (tests/server/tools/one_program_per_home.py
// removed-lock-files; the rows of root need root).
TEST(OneProgramPerHome, RemovedLockFilesKeepTheHome) {
  RunHomeTool("one_program_per_home.py", "removed-lock-files");
}

// A home shared by a group (mask 002): data/temp and the session's work
// folder are the program user's alone; a member of the group cannot swap the
// work folder; the same swap by the program's user (for a link to a folder
// of the group, or data/temp renamed with a same-named folder put in place)
// makes the save fail with a box and the log saying why, writing, deleting
// and packing nothing there; a bind mount of the same file system named as a
// work folder keeps its files through the stop and the next start
// (tests/server/tools/group_home_work_folder.py; needs root, else it skips
// with a line).
TEST(OneProgramPerHome, WorkFolderOfAGroupHome) {
  RunHomeTool("group_home_work_folder.py");
}

// The real program with its database on a private Firebird server that
// stops answering (SIGSTOP; the script always thaws and stops it): saves of
// more sessions than the workers' database share fail with the time-out box
// within the time-out plus 5 s, a new Connect and an idle session's about box
// are answered meanwhile, a login gets the database box after one time-out,
// SIGTERM ends the program within 10 s, and after the thaw a new session
// saves. Then single steps stall past the time-out (test procedures in the
// private database): a lock write after a stored save (the time-out box, the
// form stays editable), the package store (the time-out text), a commit
// (the outcome is not known; the next save says truly whether it was
// stored), also one the server carries out while a relay keeps its answer
// back; and a window closed within the hold-off after a time-out removes
// its lock row and journals its logout (tests/server/tools/frozen_database.py).
// About 70 s in the sanitizer build: each stalled step waits the 3 s
// time-out, and the rows after one wait out its stall and hold-off.
TEST(DatabaseThatStopsAnswering, SavesFailInTimeOthersAreAnsweredAndTheProgramStops) {
#if defined(KUVO_THREAD_SANITIZER)
  // The program runs several times slower: the bounds allow twice the
  // program's own work beside their time-outs.
  ::setenv("KUVO_TEST_SLOWDOWN", "2", 1);
#endif
  TempDir dir;
  std::string output;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/frozen_database.py", KUVO_PROGRAM,
                    dir / "work"},
                   &output, 240s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// The real program started on a private Firebird server that takes no new
// connection (a relay accepts each and never answers): within 5 s, long
// before its request time-out, its console and its log say that the start
// waits for the database and name it
// (tests/server/tools/start_waits_for_the_database.py).
TEST(StartThatWaitsForTheDatabase, SaysSoAtOnce) {
  TempDir dir;
  std::string output;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/start_waits_for_the_database.py",
                    KUVO_PROGRAM, dir / "work"},
                   &output, 120s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// The real program with its database on a private Firebird server whose
// answer to every detach a relay keeps back from a chosen moment on (a
// server that stops answering then), with two workers' places in the
// database: two logouts are answered, and three other sessions log in and
// save meanwhile; SIGTERM with those three holding their forms ends the
// program by itself (exit 0, not cut at its limit), their settings and
// logout journal rows written and no lock row left; an idle session's
// expiry leaves the next expiry running
// (tests/server/tools/detach_without_answer.py).
TEST(DetachWithoutAnAnswer, LogoutIdleExpiryAndTheStopGoOn) {
  TempDir dir;
  std::string output;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/detach_without_answer.py", KUVO_PROGRAM,
                    dir / "work"},
                   &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// Runs a tool of tests/server/tools on the program with 150 sessions (60 in
// the ThreadSanitizer build, several times slower) and the tool's further
// arguments; it ends with "OK".
void RunManySessionsTool(const std::string& tool, const std::vector<std::string>& more = {}) {
#if defined(KUVO_THREAD_SANITIZER)
  const char* sessions = "60";
#else
  const char* sessions = "150";
#endif
  TempDir dir;
  std::string output;
  std::vector<std::string> args = {test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/" + tool, KUVO_PROGRAM,
                                   dir / "work", sessions};
  args.insert(args.end(), more.begin(), more.end());
  int rc = RunTool(args, &output, 540s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// The real program with 150 logged-in sessions, each holding a form lock,
// ended by SIGTERM: no lock row is left, with the database embedded and on a
// private Firebird server; after a restart, "stop; start" (SIGTERM and at once
// a new start) leaves none either, and the new start waits for the old one
// under its home's claim (tests/server/tools/stop_with_sessions.py). The
// sessions are many because the stop's database bound is what their
// logouts one by one overrun (about a minute in the sanitizer build; the
// ThreadSanitizer build, several times slower, runs 60: through the server's
// late link they overrun it as well).
TEST(StopWithManySessionsLeavesNoLockRows, EmbeddedAndThroughTheServer) {
  RunManySessionsTool("stop_with_sessions.py");
}

// The real program with 150 logged-in sessions, each of a user of its own
// and holding a form lock, on a database with forced writes, ended by
// SIGTERM: embedded, and on a private Firebird server whose answers reach
// the program 5 ms late from the signal on (a relay). Every session's
// logout journal row and every user's settings are written, or the log
// names each one that was not: the count of both is asserted; no lock row
// is left, and no session says that it could not remove a lock row that
// the stop removed (tests/server/tools/stop_writes_logouts.py; the
// ThreadSanitizer build runs 60 sessions).
TEST(StopWritesEveryLogout, EmbeddedAndThroughASlowLink) {
  RunManySessionsTool("stop_writes_logouts.py");
}

// The real program with 40 sessions, each of a user of its own holding a
// form lock, on a private Firebird server reached through a relay that
// answers 5 ms late from the stop signal on and keeps back every answer
// once the log tells the stop's batch: the program ends by itself (exit 0,
// not cut at its limit) with every row written (or its loss logged) and no
// lock row left, since nothing after its work waits for the database: the
// sessions' closes roll back and detach apart
// (tests/server/tools/stop_ends_when_done.py; 20 sessions under
// ThreadSanitizer).
TEST(StopEndsWhenItsWorkIsDone, NothingAfterTheBatchWaitsForTheDatabase) {
#if defined(KUVO_THREAD_SANITIZER)
  const char* sessions = "20";
#else
  const char* sessions = "40";
#endif
  TempDir dir;
  std::string output;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/stop_ends_when_done.py", KUVO_PROGRAM,
                    dir / "work", sessions},
                   &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// The real program with 150 sessions of one user, each holding a form lock,
// on a private Firebird server whose answers reach it 5 ms late from the
// stop signal on, ended by SIGTERM: the stop's batch stores the user's
// settings once for all its sessions and commits its work in parts, and
// writes every row within the stop's database bound ("Wrote 300 of 300",
// nothing lost; tests/server/tools/stop_writes_logouts.py --one-user; the
// ThreadSanitizer build runs 60 sessions).
TEST(StopBatchOfOneUserThroughASlowLink, EveryRowIsWritten) {
  RunManySessionsTool("stop_writes_logouts.py", {"--road", "server", "--one-user"});
}

// The real program with its database on a private Firebird server, two
// sessions of two users holding their forms; the server then restarts (an
// upgrade), or their attachments are ended with DELETE FROM MON$ATTACHMENTS
// as db/README says, and "/S /W" stops the program: the stop writes both
// sessions' settings and logout journal rows on new connections, leaves no
// lock row and ends with exit code 0. Beside them, twenty users log in
// while the server is stopped for 3 s, each trying again 0.5 s after a
// login that shows a box: every user gets in with one login and one logout
// journal row of its own, and no row of the program's "no user" (-1000) is
// written (tests/server/tools/stop_after_restart.py).
TEST(StopAfterTheDatabaseRestarted, EveryRowIsWrittenAndNoLockRowIsLeft) {
  const struct {
    const char* way;
  } rows[] = {{"restart"}, {"delete"}, {"logins"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.way);
    TempDir dir;
    std::string output;
    int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/stop_after_restart.py", KUVO_PROGRAM,
                      dir / "work", row.way},
                     &output, 300s);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
  }
}

// The real program with 150 sessions, each of a user of its own holding a
// form lock, on a private Firebird server whose answers reach it 100 ms late
// from the stop signal on: the stop's database bound cuts its batch. Each
// user's journal row and settings are in the database when the log counts
// them written, not there when it names them lost, either way when it says
// that their commit got no answer; a cut loses whole logouts; the log's
// figures count each kind, and the program exits with 5
// (tests/server/tools/stop_writes_logouts.py --cut).
TEST(StopReportsWhatTheDatabaseHolds, AStopCutThroughASlowLinkExitsWithFive) {
  RunManySessionsTool("stop_writes_logouts.py", {"--road", "server", "--cut"});
}

// The stop of the real program whose database is on a private Firebird
// server behind a relay that delays every piece from the stop signal on,
// with an event at the stop (tests/server/tools/stop_within_its_bound.py):
// its sessions are 30 users' (each its own), 20 of one shared user, or both
// (the shared user's 20 beside the 30), each holding a form lock. Events: none; every attachment of the program ended
// before the stop (DELETE FROM MON$ATTACHMENTS); the server killed and
// started again 1 s into the stop; the relay taking no new connection from
// the signal on while the sessions' own still answer, or stalling each new
// one after the server's first answer; saves of a third of the sessions
// under way at the signal (every row written, theirs too: the others' are
// written from the signal on); previews of a
// third of the sessions waiting for a renderer that does not end by itself
// (every row written, theirs too); a save under way on a connection that
// stalls under its call while the others answer (every row written, that
// session's too; the save is answered before its connection closes, its box
// saying that it was not stored, as the database and the log say); one more
// login's open stalled in its handshake before the signal (its open ends by
// the stop's bound; every row written, ten sessions). In every row the stop
// ends by itself before its cut, the log's figures equal the rows it names
// and the database holds the rows written (whole logouts), each lock row
// left is named and the exit code is 5 exactly when something was not
// written, not known or not released; a row that wants all has every row
// written, the others the rows that fit in the bound (at least one).
struct TStopBoundRow {
  int delay_ms;
  const char* shape;  // "users" (30), "one-user" (20 sessions) or "one-among-users" (both)
  const char* event;  // none, deleted, restarted, no-new, stalled-new, frozen, save, renderer, stalled-request,
                      // stalled-open
  const char* want;   // all, some, any
};

class StopWithinItsBound : public ::testing::TestWithParam<TStopBoundRow> {};

TEST_P(StopWithinItsBound, WritesWhatTheDatabaseTakesAndSaysWhatItHolds) {
  const TStopBoundRow& row = GetParam();
  TempDir dir;
  std::string output;
  std::vector<std::string> args = {test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/stop_within_its_bound.py",
                                   KUVO_PROGRAM, dir / "work", "--delay", std::to_string(row.delay_ms),
                                   "--shape", row.shape, "--event", row.event, "--want", row.want};
#if defined(KUVO_THREAD_SANITIZER)
  // Several times slower: fewer sessions of each shape.
  args.insert(args.end(), {"--sessions", std::string(row.shape) == "users" ? "15" : "10"});
#endif
  int rc = RunTool(args, &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// Every delay, shape and event at least once; the rows the stop lost whole
// before (one user's logouts at 50 ms, reopens one at a time, an open not
// tried again, an open the server did not answer, a server that answers
// nothing, whose rows the cut left unnamed, new connections stalled in
// their handshake, saves under way at the signal, requests that waited for
// their renderer until the cut, a stalled request's call that held every
// row until the database bound). The ThreadSanitizer build,
// several times slower, runs one row of each event whose threads differ:
// re-opens side by side, opens tried again, the release beside the rows
// with no new connection (a frozen server's stop ends too near its cut
// there for the row's check that it ends first).
const TStopBoundRow kStopBoundRows[] = {
#if !defined(KUVO_THREAD_SANITIZER)
    {0, "users", "none", "all"},          {50, "one-user", "none", "some"},   {0, "one-user", "deleted", "all"},
    {30, "one-user", "restarted", "some"}, {50, "users", "no-new", "some"},   {0, "users", "frozen", "any"},
#endif
#if defined(KUVO_THREAD_SANITIZER)
    // Several times slower: the bound holds only some of the rows of the
    // 30 ms link (the build without it checks them all).
    {30, "users", "deleted", "some"},
#else
    {30, "users", "deleted", "all"},
#endif
    {50, "users", "restarted", "some"}, {30, "one-user", "no-new", "some"},
#if defined(KUVO_THREAD_SANITIZER)
    {50, "users", "stalled-new", "some"},     {0, "users", "stalled-request", "some"},
#else
    {50, "users", "stalled-new", "all"},      {50, "users", "save", "all"},
    {50, "one-among-users", "none", "all"},   {0, "users", "renderer", "all"},
    {0, "users", "stalled-request", "all"},    {0, "users", "stalled-open", "all"},
#endif
};
INSTANTIATE_TEST_SUITE_P(
    Rows, StopWithinItsBound, ::testing::ValuesIn(kStopBoundRows),
    [](const ::testing::TestParamInfo<TStopBoundRow>& info) {
      std::string name = std::to_string(info.param.delay_ms) + "ms_" + info.param.shape + "_" + info.param.event;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// The real program with 400 sessions and a small memory folder of its own
// (a tmpfs over /dev/shm in a private mount namespace, as a container's),
// filled up while they are logged in; then a session opens a form that
// another holds, and the engine writes every session's state into its
// monitoring area, megabytes at once. No signal ends the program: the
// logins and lock checks that do not fit are refused with the box and the
// log line that say so (tests/server/tools/monitoring_growth.py).
TEST(MonitoringGrowthInAFullMemoryFolder, ManySessionsAndAHeldForm) {
  if (geteuid() != 0 ||
      RunTool({"unshare", "-m", "--propagation", "private", "true"}, nullptr, 20s) != 0)
    GTEST_SKIP() << "MonitoringGrowthInAFullMemoryFolder needs root and mount namespaces";
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::string output;
  const std::string script = "mount -t tmpfs -o size=16m kuvo-small-shm /dev/shm && exec '" + test::Python() +
                             "' '" + KUVO_SERVER_TEST_TOOLS + "/monitoring_growth.py' '" + KUVO_PROGRAM + "' '" +
                             (dir / "work") + "' 400";
  int rc = RunTool({"unshare", "-m", "--propagation", "private", "bash", "-c", script}, &output, 540s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// Two programs on one private Firebird server, reached through a link that
// answers 5 ms late, eight sessions of each logging one user in (to the
// main window) and out again for 20 s, with four workers of each program in
// the database at once (tests/server/tools/concurrent_logouts.py): every
// logout stores the user's settings (no program logs one it could not
// store), also while the workers' places in the database are taken by
// stores that meet the lock of one that needs a place for its commit, and
// the user keeps one settings entry.
TEST(ConcurrentLogoutsKeepTheirSettings, TwoProgramsOnOneServer) {
  TempDir dir;
  std::string output;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/concurrent_logouts.py", KUVO_PROGRAM,
                    dir / "work", "20", "8"},
                   &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// Two programs on one private Firebird server (DatabaseRequestTimeout=5),
// 64 sessions of one user in each (16 in the ThreadSanitizer build), all
// logging out at the same moment through a link that answers 5 ms late:
// every logout stores the user's settings (the stores of one program take
// turns instead of retrying against each other until their time-out), and
// writes its journal row; the user keeps one settings entry
// (tests/server/tools/logouts_of_one_user.py).
TEST(ManyLogoutsOfOneUser, TwoProgramsOnOneServer) {
#if defined(KUVO_THREAD_SANITIZER)
  const char* sessions = "16";
#else
  const char* sessions = "64";
#endif
  TempDir dir;
  std::string output;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/logouts_of_one_user.py", KUVO_PROGRAM,
                    dir / "work", sessions},
                   &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

}  // namespace
}  // namespace kuvo
