// The real program on a home of the sample configuration under limits of its
// resources: want of memory or of descriptors refuses requests, never ends
// the program, and stores nothing broken.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "FileUtils.h"
#include "ProcessUtils.h"
#include "SoapTestSupport.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;

#if defined(KUVO_ADDRESS_SANITIZER) || defined(KUVO_THREAD_SANITIZER)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The limit: the program starts and serves one session within it, but not
// many at once (KUVO_PRESSURE_AS overrides it, in MiB). Below it the
// libraries' own paths for a failed allocation come into play (the Firebird
// client and libxml2 fault there now and then), which no caller can mend.
uint64_t LimitMiB() {
  const char* text = std::getenv("KUVO_PRESSURE_AS");
  return text && *text ? std::stoull(text) : 230;
}

class ProgramHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string source = std::string(KUVO_SOURCE_DIR) + "/config";
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data");
    fs::copy_file(KUVO_PROGRAM, dir_ / "bin/kuvoport");
    for (const auto& entry : fs::directory_iterator(source))
      if (entry.path().filename() != "kuvoport.conf")
        fs::create_symlink(entry.path(), dir_ / ("config/" + entry.path().filename().string()));
    port_ = test::FreePort();
    std::string conf = ReadFile(source + "/kuvoport.conf");
    conf = ReplaceAll(conf, "SOAPPort=21000", "SOAPPort=" + std::to_string(port_));
    conf = ReplaceAll(conf, "DisableCORBA=0", "DisableCORBA=1");
    // Idle connections stay while the tests need them.
    conf = ReplaceAll(conf, "[General]", "[General]\nSOAPHeadTimeout=600\nSOAPKeepAliveTimeout=600");
    conf = ReplaceAll(conf, "DataBaseProduction=data/kuvo.fdb", "DataBaseProduction=" + Database());
    dir_.Write("config/kuvoport.conf", conf);
    std::string out;
    ASSERT_EQ(test::RunTool({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/create-db.sh", "--sample",
                             dir_ / "data/kuvo.fdb"},
                            &out),
              0)
        << out;
  }

  // A demo session (log in on a new form, walk, save, save and exit) as a
  // child process writing to its own file.
  std::unique_ptr<test::TChildProgram> Demo(const std::string& out) {
    return std::make_unique<test::TChildProgram>(
        std::vector<std::string>{test::Python(), std::string(KUVO_SOURCE_DIR) + "/scripts/demo-session.py",
                                 std::to_string(port_)},
        std::vector<std::string>{"KUVO_HOME=" + dir_.path()}, dir_ / out);
  }

  // The program under prlimit with the given limit option.
  std::unique_ptr<test::TChildProgram> Start(const std::string& limit) {
    auto program = std::make_unique<test::TChildProgram>(
        std::vector<std::string>{"/usr/bin/prlimit", limit, "--", dir_ / "bin/kuvoport", "/a", "/q"},
        std::vector<std::string>{"KUVO_LOCK_DIR=" + dir_.path(), "ASAN_OPTIONS=detect_leaks=0"}, dir_ / "out.txt");
    EXPECT_TRUE(test::WaitFor(
        [&] { return ReadFile(dir_ / "out.txt").find("SOAP endpoint http://") != std::string::npos; }, 30s))
        << ReadFile(dir_ / "out.txt");
    return program;
  }

  void TearDown() override {
    if (!server_state_.empty())
      test::RunTool({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/firebird-server.sh", "stop", server_state_});
  }

  // The home's database: the file itself (embedded), or through a private
  // Firebird server that the test starts (the database engine then runs in
  // a process of its own).
  std::string Database() {
    const std::string file = dir_ / "data/kuvo.fdb";
    if (!remote_) return file;
    server_state_ = dir_ / "fb";
    std::string out;
    EXPECT_EQ(test::RunTool({"env", "-u", "FIREBIRD_LOCK", "bash",
                             std::string(KUVO_SOURCE_DIR) + "/scripts/firebird-server.sh", "start", server_state_},
                            &out),
              0)
        << out;
    return "localhost/" + Trim(ReadFile(server_state_ + "/port")) + ":" + file;
  }

  test::TempDir dir_;
  uint16_t port_ = 0;
  bool remote_ = false;
  std::string server_state_;
};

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

TEST_F(MemoryPressure, RequestsAreRefusedNeverTheProgramEnded) {
  auto started = Start("--as=" + std::to_string(LimitMiB() * 1024 * 1024) + ":unlimited");
  test::TChildProgram& program = *started;

  constexpr int kSessions = 12;
  std::vector<std::unique_ptr<test::TChildProgram>> demos;
  for (int i = 0; i < kSessions; ++i) demos.push_back(Demo("demo" + std::to_string(i) + ".txt"));
  int completed = 0;
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    std::optional<int> code = demos[i]->Wait(300s);
    ASSERT_TRUE(code.has_value()) << "a session got no answer within 300 s";
    const std::string out = ReadFile(dir_ / ("demo" + std::to_string(i) + ".txt"));
    if (*code == 0) {
      ++completed;
      continue;
    }
    // Refused: a fault, a box, or a connection closed at once (the endpoint
    // could not take it); never a request left without an answer.
    EXPECT_EQ(out.find("TimeoutError"), std::string::npos) << out;
  }
  ASSERT_FALSE(program.Wait(0ms).has_value()) << "the program ended\n"
                                               << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
  std::cout << completed << " of " << kSessions << " sessions completed under the limit\n";

  // With memory back, a new session walks and saves as ever.
  std::string out;
  ASSERT_EQ(test::RunTool({"/usr/bin/prlimit", "--pid", std::to_string(program.Pid()), "--as=unlimited"}, &out), 0) << out;
  auto last = Demo("last.txt");
  EXPECT_EQ(last->Wait(300s), 0) << ReadFile(dir_ / "last.txt");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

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
  ASSERT_FALSE(program.Wait(0ms).has_value()) << "the program ended\n" << ReadFile(dir_ / "out.txt");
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
    const std::optional<int> ended = program.Wait(0ms);
    ASSERT_FALSE(ended.has_value()) << "the program ended (" << *ended << ")\n"
                                    << out << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
    EXPECT_EQ(rc, 0) << out << ReadFile(dir_ / "log/kuvoport.log");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
  }
}

// Idle connections up to the descriptor limit leave the sessions too few
// descriptors for a save; the program keeps a reserve for them and refuses
// connections beyond it.
using DescriptorReserve = ProgramHomeTest;

TEST_F(DescriptorReserve, IdleConnectionsLeaveTheSessionsTheirFiles) {
  RaiseDescriptorLimit();  // the test's own connections
  auto program = Start("--nofile=256:256");
  std::vector<int> idle;
  // The oldest first: the program took those.
  auto closeIdle = [&](size_t n) {
    for (size_t i = 0; i < n && !idle.empty(); ++i) {
      ::close(idle.front());
      idle.erase(idle.begin());
    }
  };
  // More idle connections than the limit leaves the program: it takes them
  // up to its reserve (or, without one, up to its last descriptor).
  for (int i = 0; i < 300; ++i) {
    const int fd = test::RawConnect(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);  // the accepts of the flood are done
  // Two go again, which a client's connection can take; its session's save
  // needs descriptors beyond that for its files.
  closeIdle(2);
  auto demo = Demo("demo.txt");
  EXPECT_EQ(demo->Wait(300s), 0) << ReadFile(dir_ / "demo.txt") << ReadFile(dir_ / "log/kuvoport.log");
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport.log").find("are kept for the sessions' files"), std::string::npos);
  closeIdle(idle.size());
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

// At a hard descriptor limit that the default caps do not fit, the program
// says so at the start; idle connections that hold the descriptors up to
// the reserve then give way, the oldest first, to new clients.
TEST_F(DescriptorReserve, NewClientServedWhileIdleConnectionsHoldTheLimit) {
  RaiseDescriptorLimit();  // the test's own connections
  auto program = Start("--nofile=256:256");
  const std::string fit = "SOAPMaxConnections=1000 does not fit the descriptor limit of 256";
  EXPECT_NE(ReadFile(dir_ / "out.txt").find(fit), std::string::npos) << ReadFile(dir_ / "out.txt");
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport.log").find(fit), std::string::npos);
  // More idle connections than the program takes up to its reserve (fewer
  // than an address's share of the connections).
  std::vector<int> idle;
  for (int i = 0; i < 240; ++i) {
    const int fd = test::RawConnect(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);  // the accepts of the flood are done
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("new client " + std::to_string(i));
    const test::THttpResponse r =
        test::Exchange(port_, test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {})));
    EXPECT_EQ(r.status, 200) << r.statusLine;
  }
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport.log").find("are kept for the sessions' files; the oldest idle one of"),
            std::string::npos)
      << ReadFile(dir_ / "log/kuvoport.log");
  for (int fd : idle) ::close(fd);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}


// A connection that has sent part of its request is at work, not idle: at
// the connection cap and at the descriptor reserve a new client of another
// address takes the place of an idle connection, never of one whose request
// is under way, and that one is answered once the rest of its request
// comes.
struct THalfSentCase {
  const char* name;
  const char* settings;  // lines added to [General]
  const char* limit;     // of prlimit
  int halfSent;          // connections that send the first 40 bytes of a request
  int idle;              // then connections that send nothing, up to what the program takes or beyond
};

void PrintTo(const THalfSentCase& c, std::ostream* os) { *os << c.name; }

class ConnectionsForRoom : public ProgramHomeTest, public ::testing::WithParamInterface<THalfSentCase> {};

TEST_P(ConnectionsForRoom, HalfSentRequestIsNotIdle) {
  const THalfSentCase& c = GetParam();
  RaiseDescriptorLimit();  // the test's own connections
  const std::string conf = ReadFile(dir_ / "config/kuvoport.conf");
  dir_.Write("config/kuvoport.conf", ReplaceAll(conf, "[General]", std::string("[General]\n") + c.settings));
  auto program = Start(c.limit);
  const std::string request = test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {}));
  std::vector<int> halfSent, idle;
  for (int i = 0; i < c.halfSent; ++i) {
    halfSent.push_back(test::ConnectFrom("127.0.0.2", port_));
    ASSERT_GE(halfSent.back(), 0);
    ASSERT_EQ(::send(halfSent.back(), request.data(), 40, MSG_NOSIGNAL), 40);
  }
  std::this_thread::sleep_for(1s);  // the program has read them
  for (int i = 0; i < c.idle; ++i) {
    idle.push_back(test::ConnectFrom("127.0.0.2", port_));
    ASSERT_GE(idle.back(), 0);
  }
  std::this_thread::sleep_for(1s);  // the accepts of the flood are done
  const test::THttpResponse other = test::Exchange(port_, request);
  EXPECT_EQ(other.status, 200) << other.statusLine << ReadFile(dir_ / "log/kuvoport.log");
  for (size_t i = 0; i < halfSent.size(); ++i) {
    SCOPED_TRACE("half-sent request " + std::to_string(i));
    ASSERT_TRUE(::send(halfSent[i], request.data() + 40, request.size() - 40, MSG_NOSIGNAL) > 0 || errno == EPIPE);
    EXPECT_EQ(test::StatusLine(halfSent[i]), "HTTP/1.1 200 OK");
  }
  // Idle ones gave way.
  int closed = 0;
  for (int fd : idle) {
    char byte;
    closed += ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_GT(closed, 0);
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport.log").find("; the oldest idle one of 127.0.0.2"), std::string::npos)
      << ReadFile(dir_ / "log/kuvoport.log");
  for (int fd : halfSent) ::close(fd);
  for (int fd : idle) ::close(fd);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

INSTANTIATE_TEST_SUITE_P(
    AtTheLimits, ConnectionsForRoom,
    ::testing::Values(
        THalfSentCase{"cap", "SOAPMaxConnections=8\nSOAPMaxConnectionsPerAddress=8\n", "--nofile=1024:1024", 2, 6},
        THalfSentCase{"reserve", "", "--nofile=256:256", 20, 200}),
    [](const ::testing::TestParamInfo<THalfSentCase>& info) { return std::string(info.param.name); });

// Request heads trickled in a byte at a time hold every connection the
// program takes, at the connection cap (heads from four addresses) or at the
// descriptor reserve (heads from one): the slowest of them give way to new
// clients, while a request of the heads' address that keeps coming at an
// ordinary pace, and a slow, steady reader of a download from there, are
// served whole.
struct TSlowHeadsCase {
  const char* name;
  const char* settings;  // lines added to [General]
  const char* limit;     // of prlimit
  int addresses;         // 127.0.0.2 and on
  int heads;             // of each address
};

void PrintTo(const TSlowHeadsCase& c, std::ostream* os) { *os << c.name; }

class SlowHeadsGiveWayAtTheCap : public ProgramHomeTest, public ::testing::WithParamInterface<TSlowHeadsCase> {};

TEST_P(SlowHeadsGiveWayAtTheCap, OrdinaryWorkIsServed) {
  const TSlowHeadsCase& c = GetParam();
  RaiseDescriptorLimit();  // the test's own connections
  const std::string conf = ReadFile(dir_ / "config/kuvoport.conf");
  dir_.Write("config/kuvoport.conf", ReplaceAll(conf, "[General]", std::string("[General]\n") + c.settings));
  auto program = Start(c.limit);
  // The reader: 240,000 bytes of text at 32 KiB a second, its download under
  // way before the heads come.
  test::TChildProgram reader({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/slow_download.py",
                              std::to_string(port_), dir_.path(), "127.0.0.2", "180000", "32768"},
                             {}, dir_ / "reader.txt");
  ASSERT_TRUE(test::WaitFor([&] { return ReadFile(dir_ / "reader.txt").find("reading") != std::string::npos; }, 120s))
      << ReadFile(dir_ / "reader.txt") << ReadFile(dir_ / "log/kuvoport.log");
  const std::string request = test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {}));
  const int halfSent = test::ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(halfSent, 0);
  ASSERT_EQ(::send(halfSent, request.data(), 40, MSG_NOSIGNAL), 40);
  std::vector<int> heads;
  for (int a = 0; a < c.addresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < c.heads; ++i) {
      heads.push_back(test::ConnectFrom(from.c_str(), port_));
      ASSERT_GE(heads.back(), 0);
      ::send(heads.back(), "P", 1, MSG_NOSIGNAL);
    }
  }
  // The heads go on a byte a second, the half-sent request 20 bytes every
  // 100 ms (the refused ones take theirs to a closed socket).
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    size_t sent = 40;
    for (int tick = 1; !stop; ++tick) {
      std::this_thread::sleep_for(100ms);
      if (sent < request.size()) {
        const size_t n = std::min<size_t>(20, request.size() - sent);
        if (::send(halfSent, request.data() + sent, n, MSG_NOSIGNAL) <= 0) break;
        sent += n;
      }
      if (tick % 10 == 0)
        for (int fd : heads) ::send(fd, "O", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  std::this_thread::sleep_for(1s);  // the accepts of the flood are done
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("new client " + std::to_string(i));
    const test::THttpResponse r = test::Exchange(port_, request);
    EXPECT_EQ(r.status, 200) << r.statusLine << ReadFile(dir_ / "log/kuvoport.log");
  }
  EXPECT_EQ(test::StatusLine(halfSent), "HTTP/1.1 200 OK") << ReadFile(dir_ / "log/kuvoport.log");
  EXPECT_EQ(reader.Wait(120s), 0) << ReadFile(dir_ / "reader.txt") << ReadFile(dir_ / "log/kuvoport.log");
  stop = true;
  trickle.join();
  ::close(halfSent);
  for (int fd : heads) ::close(fd);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

INSTANTIATE_TEST_SUITE_P(
    AtTheLimits, SlowHeadsGiveWayAtTheCap,
    ::testing::Values(
        TSlowHeadsCase{"cap", "SOAPMaxConnections=40\nSOAPMaxConnectionsPerAddress=10\n", "--nofile=1024:1024", 4, 10},
        TSlowHeadsCase{"reserve", "", "--nofile=256:256", 1, 240}),
    [](const ::testing::TestParamInfo<TSlowHeadsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvo
