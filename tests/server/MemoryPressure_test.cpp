// The real program under want of memory (an address-space limit): requests
// are refused, never the program ended, and nothing broken is stored. Its
// own program, built without sanitizers in CI's optimised build: their
// shadow memory takes more address space than a limit can leave.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "FreeMemory.h"
#include "ProgramHome.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ProgramHomeTest;
using test::ReadFile;

#if defined(KUVO_ADDRESS_SANITIZER) || defined(KUVO_THREAD_SANITIZER)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The limits: at the lower one, with twelve sessions at once, the
// database's memory reserve refuses every login (a refusal with the
// short-of-memory box, no session left behind); at the higher one, where
// twelve at once do not fit either, sessions one after another complete, so
// the database client works at the edge of the limit. Below the lower one
// the libraries' own paths for a failed allocation come into play (the
// Firebird client and libxml2 fault there now and then), which no caller
// can mend. KUVO_PRESSURE_AS (MiB) runs one limit of its own, all at once,
// in their place.
struct TPressure {
  const char* name;
  uint64_t mib;
  bool oneAfterAnother;  // each session starts when the one before ended, else all at once
  bool someComplete;     // at least one session completes
};

std::vector<TPressure> Pressures() {
  const char* text = std::getenv("KUVO_PRESSURE_AS");
  if (text && *text) return {{"the limit of KUVO_PRESSURE_AS", std::stoull(text), false, false}};
  // Above what the program keeps for its stop from its start on.
  constexpr uint64_t kStop = kStopAddressSpace >> 20;
  return {{"all at once: every login refused", 230 + kStop, false, false},
          {"one after another: the database client under want", 260 + kStop, true, true}};
}

class MemoryPressure : public ProgramHomeTest {
 protected:
  void SetUp() override {
    if (kSanitized)
      GTEST_SKIP() << "needs a build without sanitizers: their shadow memory takes more address space "
                      "than a limit can leave (run it from a Release build)";
    // The embedded database engine does not survive want of memory inside
    // the program (it faults on a failed allocation): the database is
    // reached through a server, as several programs reach it.
    remote_ = true;
    ProgramHomeTest::SetUp();
  }
};

// The address space the process maps now, in bytes.
uint64_t VmSizeBytes(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// Sets the address-space limit of a running process ("unlimited" lifts it).
void LimitAddressSpace(pid_t pid, const std::string& value) {
  std::string out;
  ASSERT_EQ(test::RunTool({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--as=" + value}, &out), 0) << out;
}

TEST_F(MemoryPressure, RequestsAreRefusedNeverTheProgramEnded) {
  for (const TPressure& pressure : Pressures()) {
    SCOPED_TRACE(std::string(pressure.name) + ", " + std::to_string(pressure.mib) + " MiB");
    // The start refuses a limit below its need (AddressSpaceAtStart): the
    // limit comes once the program serves.
    auto started = Start("--as=unlimited");
    test::TChildProgram& program = *started;
    LimitAddressSpace(program.Pid(), std::to_string(pressure.mib * 1024 * 1024) + ":unlimited");

    constexpr int kSessions = 12;
    std::vector<std::unique_ptr<test::TChildProgram>> demos;
    for (int i = 0; i < kSessions && !pressure.oneAfterAnother; ++i)
      demos.push_back(Demo("demo" + std::to_string(i) + ".txt"));
    int completed = 0;
    for (int i = 0; i < kSessions; ++i) {
      SCOPED_TRACE("session " + std::to_string(i));
      if (pressure.oneAfterAnother) demos.push_back(Demo("demo" + std::to_string(i) + ".txt"));
      std::optional<int> code = demos[i]->Wait(300s);
      ASSERT_TRUE(code.has_value()) << "a session got no answer within 300 s";
      const std::string out = ReadFile(dir_ / ("demo" + std::to_string(i) + ".txt"));
      if (*code == 0) {
        ++completed;
        continue;
      }
      // Refused: a fault, a box, or a connection closed at once (the
      // endpoint could not take it); never a request left without an
      // answer, never a session that says it is read-only.
      EXPECT_EQ(out.find("TimeoutError"), std::string::npos) << out;
      EXPECT_EQ(out.find("read-only"), std::string::npos) << out;
    }
    ASSERT_FALSE(program.Wait(0ms).has_value())
        << "the program ended (" << program.Ending() << ")\n"
        << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log") << ReadFile(dir_ / "log/kuvoport_ext.log");
    std::cout << completed << " of " << kSessions << " sessions completed at " << pressure.mib << " MiB\n";
    if (pressure.someComplete) {
      EXPECT_GT(completed, 0) << "the database client was never reached under want";
    }

    // With memory back, a new session walks and saves as ever.
    std::string out;
    ASSERT_EQ(test::RunTool({"/usr/bin/prlimit", "--pid", std::to_string(program.Pid()), "--as=unlimited"}, &out), 0)
        << out;
    auto last = Demo("last.txt");
    EXPECT_EQ(last->Wait(300s), 0) << ReadFile(dir_ / "last.txt");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log")
                                    << ReadFile(dir_ / "log/kuvoport_ext.log");
  }
}

// Sends request whole while reading what comes back; the reply when the
// peer closes (or stops for 20 s). The peer may answer before it has all.
std::string SendReadingAlong(int fd, const std::string& request) {
  std::string reply;
  size_t sent = 0;
  char buf[65536];
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
      sent = request.size();  // answered: the rest is not needed
    } else if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, request.data() + sent, std::min<size_t>(request.size() - sent, 1 << 20),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    } else {
      break;
    }
  }
  return reply;
}

// A request body that the program cannot get the memory for is answered
// with the busy fault made in advance, not a reset; the program lives.
TEST_F(MemoryPressure, ARequestBodyWithoutMemoryGetsTheBusyReply) {
  constexpr uint64_t kBody = uint64_t{200} << 20;
  // Bodies this large are allowed, so that want of memory is what stops it.
  dir_.Write("config/kuvoport.conf",
             ReplaceAll(ReadFile(dir_ / "config/kuvoport.conf"), "[General]",
                        "[General]\nSOAPMaxRequestSize=268435456\nSOAPMaxBodyMemory=1073741824\n"
                        "SOAPMaxBodyMemoryPerAddress=1073741824"));
  auto started = Start("--as=unlimited");
  test::TChildProgram& program = *started;
  ASSERT_EQ(test::Exchange(port_, test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {}))).status,
            200);
  // Room for a buffer of 32 MiB, not for one of the body's size.
  LimitAddressSpace(program.Pid(), std::to_string(VmSizeBytes(program.Pid()) + (uint64_t{48} << 20)) + ":unlimited");
  const int fd = test::RawConnect(port_);
  ASSERT_GE(fd, 0);
  const std::string reply = SendReadingAlong(
      fd, "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
              std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, ' '));
  ::close(fd);
  LimitAddressSpace(program.Pid(), "unlimited");
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply.substr(0, 400);
  EXPECT_NE(reply.find("Server busy: out of memory"), std::string::npos) << reply.substr(0, 400);
  ASSERT_FALSE(program.Wait(0ms).has_value()) << "the program ended (" << program.Ending() << ")\n"
                                               << ReadFile(dir_ / "out.txt");
  EXPECT_EQ(test::Exchange(port_, test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {}))).status,
            200);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

// Saves of a form with an attachment of 8 MB while the program has a few MB
// of address space to spare (each the first save of a fresh program): a
// compressor thread that cannot get memory fails its file and the save is
// refused with that cause, nothing stored, or the files are packed without
// such threads; the program lives, and with memory back the save stores.
TEST_F(MemoryPressure, ASaveWithoutMemoryToPackIsRefused) {
  // Margins over what the program maps after the login, in MiB.
  for (const char* margin : {"4", "8", "12", "16", "20", "24", "32"}) {
    SCOPED_TRACE(std::string("margin ") + margin + " MiB");
    auto started = Start("--as=unlimited");
    test::TChildProgram& program = *started;
    std::string out;
    const int rc = test::RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/save_under_pressure.py",
                                  std::to_string(port_), dir_.path(), std::to_string(program.Pid()), margin},
                                 &out);
    std::cout << out;
    ASSERT_FALSE(program.Wait(0ms).has_value()) << "the program ended (" << program.Ending() << ")\n"
                                                 << out << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
    EXPECT_EQ(rc, 0) << out << ReadFile(dir_ / "log/kuvoport.log");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log")
                                    << ReadFile(dir_ / "log/kuvoport_ext.log");
  }
}

// The stop of the real program whose address space the sessions have filled:
// at the signal its limit is what it maps then and 4 MiB more, so no
// thread's stack fits (glibc keeps no stacks of ended threads for it). The
// stop's own steps run on what the program kept for them from its start:
// every logout row of its 30 sessions is written, every lock row released,
// the log's figures equal the database and the program exits with 0
// (tests/server/tools/stop_within_its_bound.py --event no-room, through a
// Firebird server: the embedded engine does not survive want of memory).
TEST(StopWithoutRoom, TheStopsStepsRunOnWhatWasKeptForThem) {
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers: their shadow memory takes more address space";
  test::TempDir dir;
  std::string output;
  const int rc = test::RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/stop_within_its_bound.py",
                                KUVO_PROGRAM, dir / "work", "--delay", "0", "--shape", "users", "--event", "no-room",
                                "--want", "all"},
                               &output, 300s);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("\nOK"), std::string::npos) << output;
}

// Files of a backup request ("instance-lock.backup-...") in the home's data folder.
std::vector<std::string> RequestFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/data"))
    if (entry.path().filename().string().find(".backup-") != std::string::npos) found.push_back(entry.path());
  return found;
}

// "/B" to the running program (embedded database) whose address space is
// limited, at the request, to what it maps and a few MiB more: no thread's
// stack fits, so it cannot carry the backup out. It answers at once with
// the reason, "/B" ends with exit code 1, and no file of the request stays
// in data/: when no thread for the requests can be made (the first
// request), and when the request's own watch cannot be made (a later one,
// after a backup written without the limit).
class BackupWithoutRoom : public ProgramHomeTest {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers: their shadow memory takes more address space";
    ProgramHomeTest::SetUp();
  }
  int Backup(std::string* output) {
    return test::RunTool({"env", "KUVO_LOCK_DIR=" + dir_.path(), dir_ / "bin/kuvoport", "/B", Target()}, output,
                         120s);
  }
  // Outside the home, which no backup is written into.
  std::string Target() const { return backups_ / "kuvo.fbk"; }

  test::TempDir backups_;
};

TEST_F(BackupWithoutRoom, TheRequestIsAnsweredAtOnceWithItsReason) {
  // glibc keeps no stacks of ended threads for a new one.
  ::setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0", 1);
  auto program = Start("--as=unlimited");
  ::unsetenv("GLIBC_TUNABLES");
  const pid_t pid = program->Pid();
  const char* rows[] = {"the first request: no thread for the requests",
                        "a later request: no thread for its watch"};
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    std::string output;
    if (row == rows[1]) {
      ASSERT_EQ(Backup(&output), 0) << output;  // the requests' thread is made
      std::filesystem::remove(Target());
    }
    LimitAddressSpace(pid, std::to_string(VmSizeBytes(pid) + (4 << 20)) + ":unlimited");
    const int code = Backup(&output);
    LimitAddressSpace(pid, "unlimited");
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("the program could not carry out the backup request: "), std::string::npos) << output;
    EXPECT_NE(output.find("; nothing was written"), std::string::npos) << output;
    EXPECT_EQ(RequestFiles(dir_.path()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(Target()));
  }
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport_ext.log");
}

// The start under an address-space limit below its need: the server says
// which limit and what it needs, ends with exit code 1 and makes nothing in
// the home; the commands that do not serve are not held to that need. With
// per-CPU arenas (MALLOC_CONF) and no limit, the start says nothing of
// address space.
TEST(AddressSpaceAtStart, BelowTheNeedTheServerSaysWhyItDoesNotStart) {
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers: their shadow memory takes more address space";
  struct TRow {
    std::string limit;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string says;
  };
  const std::string need = std::to_string(kStartAddressSpace >> 20) + " MiB";
  const std::string under = std::to_string((kStartAddressSpace >> 20) - 1);
  const TRow rows[] = {
      {"--as=157286400", {"/a", "/q"}, {}, 1,
       "kuvoport: not started: the address-space limit (ulimit -v, LimitAS=) of 150 MiB is below the " + need +
           " the program needs at its start"},
      {"--as=157286400", {}, {}, 1, "of 150 MiB is below the " + need},
      // Just under the need: refused with its reason too.
      {"--as=" + std::to_string(kStartAddressSpace - (uint64_t{1} << 20)), {"/a", "/q"}, {}, 1,
       "of " + under + " MiB is below the " + need},
      {"--as=157286400", {"--version"}, {}, 0, "Kuvo Server Plugin "},
      {"--as=unlimited", {"--version"}, {"MALLOC_CONF=percpu_arena:percpu"}, 0, "Kuvo Server Plugin "},
  };
  for (const TRow& row : rows) {
    std::string args;
    for (const std::string& arg : row.args) args += " " + arg;
    SCOPED_TRACE(row.limit + args);
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::copy_file(KUVO_PROGRAM, dir / "bin/kuvoport");
    dir.Write("config/kuvoport.conf", "[General]\nSOAPPort=0\nSOAPListenAddress=127.0.0.1\n");
    std::vector<std::string> argv = {"/usr/bin/prlimit", row.limit, "--", dir / "bin/kuvoport"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::vector<std::string> env = row.env;
    env.push_back("KUVO_LOCK_DIR=" + dir.path());
    test::TChildProgram program(argv, env, dir / "out.txt");
    EXPECT_EQ(program.Wait(30s), row.code) << program.Ending();
    const std::string out = ReadFile(dir / "out.txt");
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
    EXPECT_EQ(out.find("address space\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir / "log")) << out;
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << out;
  }
}

// At the address space the start says it needs, the sample home with both
// transports: CORBA starts beside SOAP (its reference is written, no "runs
// on without CORBA"), and a first session through the database server logs
// in, walks and saves (the demo session); the stop ends with exit code 0.
TEST_F(MemoryPressure, AtTheStatedNeedBothTransportsServeAFirstSession) {
  std::string conf = ReadFile(dir_ / "config/kuvoport.conf");
  conf = ReplaceAll(conf, "DisableCORBA=1", "DisableCORBA=0");
  conf = ReplaceAll(conf, "CorbaPort=11000", "CorbaPort=0");  // any free port
  dir_.Write("config/kuvoport.conf", conf);
  auto started = Start("--as=" + std::to_string(kStartAddressSpace) + ":unlimited");
  test::TChildProgram& program = *started;
  const std::string ior = dir_ / "log/kuvoport.ior";
  EXPECT_TRUE(test::WaitFor([&] { return ReadFile(ior).rfind("IOR:", 0) == 0; }, 30s))
      << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
  auto demo = Demo("demo.txt");
  EXPECT_EQ(demo->Wait(300s), 0) << ReadFile(dir_ / "demo.txt") << ReadFile(dir_ / "log/kuvoport_ext.log");
  const std::string out = ReadFile(dir_ / "out.txt");
  EXPECT_EQ(out.find("without CORBA"), std::string::npos) << out;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(60s), 0) << out << ReadFile(dir_ / "log/kuvoport.log");
}

}  // namespace
}  // namespace kuvo
