#include "ChildProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace kuvo {
namespace {

using std::chrono::milliseconds;

TEST(ProcessTest, ExitCodesAndWorkDir) {
  test::TempDir dir;
  auto ok = RunProcess({"sh", "-c", "pwd > out.txt"}, dir.path(), milliseconds(5000));
  EXPECT_TRUE(ok.Succeeded());
  EXPECT_EQ(test::ReadFile(dir / "out.txt"), dir.path() + "\n");
  auto fail = RunProcess({"sh", "-c", "exit 3"}, "", milliseconds(5000));
  EXPECT_TRUE(fail.started);
  EXPECT_EQ(fail.exitCode, 3);
  EXPECT_FALSE(fail.Succeeded());
}

TEST(ProcessTest, MissingProgramIsNotStarted) {
  auto r = RunProcess({"/nonexistent/program"}, "", milliseconds(1000));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(RunProcess({}, "", milliseconds(1000)).started);
}

// True when pid names no process any more or only a zombie that its new
// parent has not reaped yet.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

TEST(ProcessTest, TimeLimitKillsTheChildAndItsChildren) {
  test::TempDir dir;
  // The grandchild writes its own pid, then both wait far beyond the limit.
  auto r = RunProcess({"sh", "-c", "sh -c 'echo $$ > grandchild; exec sleep 30' & sleep 30"},
                      dir.path(), milliseconds(1500));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Succeeded());
  auto pid = std::atoi(test::ReadFile(dir / "grandchild").c_str());
  ASSERT_GT(pid, 1) << "the grandchild did not start within the limit";
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ProcessGone(pid)); ++i) usleep(10000);
  EXPECT_TRUE(gone) << "grandchild " << pid << " survived";
  if (!gone) ::kill(pid, SIGKILL);
}

// At the program's stop the children that run (without a time limit, and
// with a long one) are killed with their children, and one started
// afterwards too; the results say stopped, not timed out. Alone in its
// process: the stop is never undone.
TEST(ChildProgramsAtTheStop, AreEndedAndSaySo) {
  test::TempDir dir;
  const milliseconds limits[] = {milliseconds(0), milliseconds(600000)};
  TProcessResult results[2];
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    std::filesystem::create_directories(dir / std::to_string(i));
    runs.emplace_back([&, i] {
      results[i] = RunProcess({"sh", "-c", "sh -c 'echo $$ > grandchild; exec sleep 600' & sleep 600"},
                              dir / std::to_string(i), limits[i]);
    });
  }
  // The grandchild's pid is written (the shell makes the file before its
  // echo writes it).
  auto started = [&](int i) { return !test::ReadFile(dir / (std::to_string(i) + "/grandchild")).empty(); };
  for (int k = 0; k < 500 && !(started(0) && started(1)); ++k) usleep(10000);
  EndChildProgramsAtTheStop();
  for (std::thread& t : runs) t.join();  // a wait that missed the stop takes 600 s: the ctest time-out fails it
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("time limit " + std::to_string(limits[i].count()) + " ms");
    EXPECT_TRUE(results[i].started);
    EXPECT_TRUE(results[i].stopped);
    EXPECT_FALSE(results[i].timedOut);
    EXPECT_FALSE(results[i].Succeeded());
    const pid_t pid = std::atoi(test::ReadFile(dir / (std::to_string(i) + "/grandchild")).c_str());
    ASSERT_GT(pid, 1);
    bool gone = false;
    for (int k = 0; k < 500 && !(gone = ProcessGone(pid)); ++k) usleep(10000);
    EXPECT_TRUE(gone) << "grandchild " << pid << " survived";
    if (!gone) ::kill(pid, SIGKILL);
  }
  const TProcessResult later = RunProcess({"sleep", "600"}, "", milliseconds(0));
  EXPECT_TRUE(later.started);
  EXPECT_TRUE(later.stopped);
}

// Waiting fails when the kernel reaps children itself (SIGCHLD ignored): the
// run is then no success, with or without a time limit.
TEST(RunProcessFailureTest, UnknownEndIsNotASuccess) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  for (auto limit : {milliseconds(0), milliseconds(10000)}) {
    SCOPED_TRACE(limit.count());
    auto r = RunProcess({"sh", "-c", "exit 0"}, "", limit);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_NE(r.error.find("waiting for the program failed"), std::string::npos) << r.error;
  }
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_TRUE(RunProcess({"sh", "-c", "exit 0"}, "", milliseconds(10000)).Succeeded());
}

// Descriptors of this process opened without close-on-exec, as sockets often
// are, do not reach the child; its standard streams do.
TEST(ChildDescriptorsTest, OnlyStandardStreamsReachTheChild) {
  test::TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int file = ::open(dir.Write("data", "x").c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  struct Case {
    const char* what;
    int fd;
    int exitCode;  // of "test -e /proc/self/fd/<fd>": 0 open, 1 closed
  } cases[] = {
      {"standard input", 0, 0},         {"standard output", 1, 0},
      {"standard error", 2, 0},         {"pipe read end", pipeFds[0], 1},
      {"pipe write end", pipeFds[1], 1}, {"listening socket", listener, 1},
      {"file", file, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = RunProcess({"test", "-e", "/proc/self/fd/" + std::to_string(c.fd)}, "",
                        milliseconds(10000), dir / "out");
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
  for (int fd : {pipeFds[0], pipeFds[1], listener, file}) ::close(fd);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  test::TempDir dir;
  std::string name = dir / "a b\"; touch injected; \".txt";
  auto r = RunProcess({"touch", name}, dir.path(), milliseconds(5000));
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(test::ReadFile(name), "");
  EXPECT_FALSE(std::ifstream(dir / "injected").good());
}

TEST(ProcessTest, OutputFileCapturesBothStreams) {
  test::TempDir dir;
  auto r = RunProcess({"sh", "-c", "echo out; echo err >&2"}, "", milliseconds(5000), dir / "log");
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(test::ReadFile(dir / "log"), "out\nerr\n");
}

TEST(ProcessTest, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"java -jar fop.jar", {"java", "-jar", "fop.jar"}},
      {"\"C:\\Program Files\\java\" -x", {"C:\\Program Files\\java", "-x"}},
      {"  a   b  ", {"a", "b"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

}  // namespace
}  // namespace kuvo
