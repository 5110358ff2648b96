// The real program on a home of the sample configuration under limits of its
// descriptors and connections: idle or slow connections give way, requests
// beyond the limits are refused, and ordinary work goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "GiopRequest.h"
#include "ProgramHome.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ProgramHomeTest;
using test::ReadFile;

// Idle connections up to the descriptor limit leave the sessions too few
// descriptors for a save; the program keeps a reserve for them and refuses
// connections beyond it.
using DescriptorReserve = ProgramHomeTest;

// A client's exchange that comes again after a 503 (Retry-After), as a
// client does, up to 20 times half a second apart: a connection is idle
// once it has sent nothing for a second since its accept, and a busy
// machine accepts a flood late.
test::THttpResponse ExchangeComingAgain(uint16_t port, const std::string& request) {
  test::THttpResponse response = test::Exchange(port, request);
  for (int again = 0; response.status == 503 && again < 20; ++again) {
    std::this_thread::sleep_for(500ms);
    response = test::Exchange(port, request);
  }
  return response;
}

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
        ExchangeComingAgain(port_, test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {})));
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
// the connection cap and at the descriptor reserve the half-sent requests
// and then a new client of another address take the places of idle
// connections, never of one whose request is under way while an idle one is
// there, and that one is answered once the rest of its request comes.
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
  for (int i = 0; i < c.idle; ++i) {
    idle.push_back(test::ConnectFrom("127.0.0.2", port_));
    ASSERT_GE(idle.back(), 0);
  }
  // The accepts of the flood are done, and its connections idle: a head
  // stalled below the minimum pace would give way to a newcomer before a
  // connection just accepted.
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < c.halfSent; ++i) {
    halfSent.push_back(test::ConnectFrom("127.0.0.2", port_));
    ASSERT_GE(halfSent.back(), 0);
    ASSERT_EQ(::send(halfSent.back(), request.data(), 40, MSG_NOSIGNAL), 40);
  }
  std::this_thread::sleep_for(1s);  // the program has read them
  const test::THttpResponse other = ExchangeComingAgain(port_, request);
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a CDR encapsulation from `start` (its alignment counts from
// there); throws std::out_of_range at its end.
struct TCdrReader {
  const std::vector<uint8_t>& b;
  size_t start, pos;
  bool little;
  void Align(size_t n) { pos = start + (pos - start + n - 1) / n * n; }
  uint32_t Get(size_t n) {
    Align(n);
    if (pos + n > b.size()) throw std::out_of_range("short reference");
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[pos + i]) << (8 * (little ? i : n - 1 - i));
    pos += n;
    return v;
  }
  void Skip(size_t n) {
    if (pos + n > b.size()) throw std::out_of_range("short reference");
    pos += n;
  }
};

// The port of the first IIOP profile of a stringified reference
// ("IOR:" and the hex of its CDR encapsulation); 0 when there is none.
uint16_t IorPort(const std::string& ior) {
  const std::string text = Trim(ior);
  if (text.rfind("IOR:", 0) != 0) return 0;
  std::vector<uint8_t> bytes;
  for (size_t i = 4; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return 0;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  try {
    if (bytes.empty()) return 0;
    TCdrReader r{bytes, 0, 1, bytes[0] == 1};
    r.Skip(r.Get(4));  // the type id
    for (uint32_t profiles = r.Get(4); profiles > 0; --profiles) {
      const uint32_t tag = r.Get(4);
      const uint32_t length = r.Get(4);
      const size_t next = r.pos + length;
      if (tag == 0 && length > 0 && r.pos < bytes.size()) {  // IIOP: version, host, port
        TCdrReader p{bytes, r.pos, r.pos + 3, bytes[r.pos] == 1};
        p.Skip(p.Get(4));
        return static_cast<uint16_t>(p.Get(2));
      }
      r.pos = next;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// CORBA connections that hold the descriptors up to the program's reserve,
// sending nothing or one byte of a request, from one address or from four:
// a new CORBA client is served (the connections give way as at the cap),
// and so is SOAP.
struct TCorbaHoldersCase {
  const char* name;
  int addresses;  // 127.0.0.2 and on
  int each;       // connections of each address
  bool oneByte;   // each sends the first byte of a request
  const char* given;  // the log's text of the one given up
};

void PrintTo(const TCorbaHoldersCase& c, std::ostream* os) { *os << c.name; }

class CorbaReserveGivesWay : public ProgramHomeTest, public ::testing::WithParamInterface<TCorbaHoldersCase> {};

TEST_P(CorbaReserveGivesWay, NewCorbaClientIsServed) {
  const TCorbaHoldersCase& c = GetParam();
  RaiseDescriptorLimit();  // the test's own connections
  std::string conf = ReadFile(dir_ / "config/kuvoport.conf");
  conf = ReplaceAll(conf, "DisableCORBA=1", "DisableCORBA=0");
  conf = ReplaceAll(conf, "CorbaPort=11000", "CorbaPort=0");  // any free port: the reference names it
  dir_.Write("config/kuvoport.conf", conf);
  auto program = Start("--nofile=256:256");
  const std::string iorFile = dir_ / "log/kuvoport.ior";
  ASSERT_TRUE(test::WaitFor([&] { return IorPort(ReadFile(iorFile)) != 0; }, 60s))
      << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
  const uint16_t corbaPort = IorPort(ReadFile(iorFile));
  // The flood comes in two halves: the second takes the reserve, and finds
  // the first past its first second (a connection just accepted is not
  // judged: its request is on its way).
  std::vector<int> holders;
  for (int a = 0; a < c.addresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < c.each; ++i) {
      if (holders.size() == static_cast<size_t>(c.addresses * c.each / 2)) std::this_thread::sleep_for(1200ms);
      holders.push_back(test::ConnectFrom(from.c_str(), corbaPort));
      ASSERT_GE(holders.back(), 0);
      if (c.oneByte) ::send(holders.back(), "G", 1, MSG_NOSIGNAL);
    }
  }
  std::this_thread::sleep_for(1200ms);  // the accepts of the flood are done, the second half past its first second
  const std::string client = KUVO_CORBA_TEST_CLIENT;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("new CORBA client " + std::to_string(i));
    std::string out;
    const int rc = test::RunTool(
        {"bash", "-c", "printf 'create\\tIDL:GUIEngine:1.0\\n' | \"$0\" \"@$1\"", client, iorFile}, &out, 120s);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ready\nengine 0\n") << ReadFile(dir_ / "log/kuvoport.log");
  }
  const test::THttpResponse soap =
      test::Exchange(port_, test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {})));
  EXPECT_EQ(soap.status, 200) << soap.statusLine;
  const std::string said = ReadFile(dir_ / "log/kuvoport_ext.log");
  EXPECT_NE(said.find(std::string("CORBA: too few file descriptors are left; ") + c.given), std::string::npos) << said;
  EXPECT_EQ(said.find("refused: too few file descriptors"), std::string::npos) << said;
  for (int fd : holders) ::close(fd);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

// ---- at the cap, the connection making the least progress gives way --------

// Connections that hold the program's room without doing work, each shape
// from many addresses or from one, beside an office behind one address that
// uploads at 2 KB a second and an ordinary client: idle connections of any
// address give way first, then those making the least progress (a reply its
// client does not take, a head trickled in), never an upload that keeps its
// pace while such a one is there.
enum class THostileShape {
  kUnreadReplies,          // a small receive buffer, 20 pipelined GETs, never read
  kIdle,                   // sends nothing
  kOneByteHeads,           // one byte of a head, then nothing
  kHeadsAtTheMinimumPace,  // a head that goes on at 500 bytes a second
};

struct TLeastProgressCase {
  const char* name;
  THostileShape shape;
  const char* settings;  // lines added to [General]
  const char* limit;     // of prlimit
  int addresses;         // hostile addresses
  int each;              // hostile connections from each
  const char* gaveWay;   // what the log says gave way: "; the oldest idle one of", ...
};

void PrintTo(const TLeastProgressCase& c, std::ostream* os) { *os << c.name; }

// The n-th hostile address (127.1.0.1 and on): none is the office's or the
// ordinary client's.
std::string HostileAddress(int n) {
  return "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

// Opens one hostile connection of the shape; -1 when the connect failed.
int OpenHostile(THostileShape shape, const std::string& from, uint16_t port) {
  const int fd = test::ConnectFrom(from.c_str(), port, shape == THostileShape::kUnreadReplies ? 1024 : 0);
  if (fd < 0) return fd;
  std::string bytes;
  switch (shape) {
    case THostileShape::kUnreadReplies:
      for (int i = 0; i < 20; ++i) bytes += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      break;
    case THostileShape::kIdle:
      break;
    case THostileShape::kOneByteHeads:
      bytes = "P";
      break;
    case THostileShape::kHeadsAtTheMinimumPace:
      bytes = "POST /soap/IIeQor3Service HTTP/1.1\r\nX-Pad: ";
      break;
  }
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// The status of one reply read whole from fd (its Content-Length body
// included), 0 when the connection closed or nothing came within 60 s.
int ReadReply(int fd) {
  std::string got;
  char buffer[4096];
  size_t need = std::string::npos;
  while (got.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return 0;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    got.append(buffer, static_cast<size_t>(n));
    const size_t end = got.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > end) return 0;
      need = end + 4 + std::stoul(got.substr(at + 16));
    }
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// Whether the peer has closed fd (an end of stream is waiting), without
// waiting.
bool ClosedByThePeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class AtTheCapTheLeastProgressGivesWay : public ProgramHomeTest,
                                         public ::testing::WithParamInterface<TLeastProgressCase> {};

TEST_P(AtTheCapTheLeastProgressGivesWay, OrdinaryWorkIsServed) {
  const TLeastProgressCase& c = GetParam();
  RaiseDescriptorLimit();  // the test's own connections
  const std::string conf = ReadFile(dir_ / "config/kuvoport.conf");
  dir_.Write("config/kuvoport.conf", ReplaceAll(conf, "[General]", std::string("[General]\n") + c.settings));
  auto program = Start(c.limit);
  const std::string request = test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {}));
  // The office: 6 connections from one address, each uploading 8 KB bodies
  // one after another at 2 KB a second (what is due every 100 ms, so that a
  // late wake-up on a loaded machine does not slow it down).
  constexpr int kOffice = 6;
  constexpr int kUploads = 4;  // of each connection
  const std::string upload = test::PostRequest(
      test::kServicePath, test::ClientEnvelope("Connect", {}) + std::string(8000, ' '));
  std::vector<std::vector<int>> answers(kOffice);
  std::atomic<int> reconnected{0};
  std::vector<std::thread> office;
  for (int i = 0; i < kOffice; ++i)
    office.emplace_back([&, i] {
      // One upload at 2 KB a second on fd; its answer's status, 0 when the
      // connection ended without one.
      auto uploadOn = [&](int fd) {
        bool sent = true;
        const auto began = std::chrono::steady_clock::now();
        for (size_t at = 0; at < upload.size() && sent;) {
          const auto due = static_cast<size_t>(
              2048 * std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
          const size_t n = std::min(upload.size() - at, std::max<size_t>(due, at + 1) - at);
          sent = ::send(fd, upload.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
          at += n;
          std::this_thread::sleep_for(100ms);
        }
        // An answer that came before the connection ended is read too.
        return ReadReply(fd);
      };
      int fd = test::ConnectFrom("127.0.0.2", port_);
      for (int u = 0; u < kUploads && fd >= 0; ++u) {
        // As an HTTP client does with a kept-alive connection: one that the
        // server closed while it waited for the next request is not used
        // again, and a request on it that ends without any answer goes
        // once more on a new connection (idle connections give way first;
        // the server may close one just as the request begins).
        int status = u > 0 && ClosedByThePeer(fd) ? 0 : uploadOn(fd);
        if (status == 0 && u > 0) {
          ::close(fd);
          fd = test::ConnectFrom("127.0.0.2", port_);
          ++reconnected;
          status = fd >= 0 ? uploadOn(fd) : 0;
        }
        answers[i].push_back(status);
        if (status == 0) break;
      }
      if (fd >= 0) ::close(fd);
    });
  std::this_thread::sleep_for(1s);  // the uploads are under way
  // The hostile connections, a hundred a second at most, then one more
  // every second while the office uploads.
  std::vector<int> hostile;
  int opened = 0;
  for (int a = 0; a < c.addresses; ++a)
    for (int i = 0; i < c.each; ++i) {
      hostile.push_back(OpenHostile(c.shape, HostileAddress(a), port_));
      if (++opened % 10 == 0) std::this_thread::sleep_for(100ms);
    }
  std::atomic<bool> stop{false};
  std::thread more([&] {
    for (int n = c.addresses; !stop; ++n) {
      const int fd = OpenHostile(c.shape, HostileAddress(n), port_);
      for (int tick = 0; tick < 10 && !stop; ++tick) {
        std::this_thread::sleep_for(100ms);
        if (c.shape == THostileShape::kHeadsAtTheMinimumPace) {
          // 50 bytes every 100 ms on each head (the refused ones take
          // theirs to a closed socket).
          const std::string pad(50, 'a');
          for (int h : hostile) ::send(h, pad.data(), pad.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::send(fd, pad.data(), pad.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      hostile.push_back(fd);
    }
  });
  std::this_thread::sleep_for(2s);  // the accepts of the flood are done
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("ordinary client " + std::to_string(i));
    const test::THttpResponse r = test::Exchange(port_, request);
    EXPECT_EQ(r.status, 200) << r.statusLine << ReadFile(dir_ / "log/kuvoport.log");
  }
  for (auto& t : office) t.join();
  stop = true;
  more.join();
  for (int i = 0; i < kOffice; ++i) {
    SCOPED_TRACE("office connection " + std::to_string(i));
    EXPECT_EQ(answers[i], std::vector<int>(kUploads, 200))
        << reconnected << " reconnected\n" << ReadFile(dir_ / "log/kuvoport.log");
  }
  const std::string log = ReadFile(dir_ / "log/kuvoport.log");
  // The line comes once a minute: the first room made, which is the row's
  // kind or an idle hostile connection that the flood had not yet used.
  EXPECT_TRUE(log.find(c.gaveWay) != std::string::npos || log.find(" idle one of 127.1.") != std::string::npos)
      << log;
  // The line says what it found.
  EXPECT_NE(log.find(" at work)"), std::string::npos) << log;
  for (int fd : hostile)
    if (fd >= 0) ::close(fd);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

INSTANTIATE_TEST_SUITE_P(AtTheReserve, CorbaReserveGivesWay,
                         ::testing::Values(TCorbaHoldersCase{"idle", 1, 110, false, "an idle one of 127.0.0.2 "},
                                           TCorbaHoldersCase{"one_byte", 4, 30, true,
                                                             "one receiving its request at "}),
                         [](const ::testing::TestParamInfo<TCorbaHoldersCase>& info) {
                           return std::string(info.param.name);
                         });

constexpr const char* kCapOf40 = "SOAPMaxConnections=40\n";
constexpr const char* kLimitOf1024 = "--nofile=1024:1024";
constexpr const char* kLimitOf256 = "--nofile=256:256";

// The ThreadSanitizer build, several times slower, runs one row of each
// kind of room made: a reply not taken, an idle one, a head below the pace.
const TLeastProgressCase kLeastProgressCases[] = {
    TLeastProgressCase{"unread_replies_cap", THostileShape::kUnreadReplies, kCapOf40, kLimitOf1024, 34, 1,
                       ", none idle; the slowest reply of 127.1."},
#if !defined(KUVO_THREAD_SANITIZER)
    TLeastProgressCase{"unread_replies_reserve_one_address", THostileShape::kUnreadReplies, "", kLimitOf256, 1, 200,
                       ", none idle; the slowest reply of 127.1.0.1"},
    TLeastProgressCase{"idle_many_addresses_cap", THostileShape::kIdle, kCapOf40, kLimitOf1024, 34, 1,
                       "; the oldest idle one of 127.1."},
    TLeastProgressCase{"heads_at_the_minimum_pace_reserve", THostileShape::kHeadsAtTheMinimumPace, "", kLimitOf256,
                       100, 2, ", none idle; the slowest request head of 127.1."},
#endif
    TLeastProgressCase{"idle_many_addresses_reserve", THostileShape::kIdle, "", kLimitOf256, 200, 1,
                       "; the oldest idle one of 127.1."},
    TLeastProgressCase{"one_byte_heads_many_addresses_cap", THostileShape::kOneByteHeads, kCapOf40, kLimitOf1024, 34,
                       1, ", none idle; the slowest request head of 127.1."},
};

INSTANTIATE_TEST_SUITE_P(
    AtTheLimits, AtTheCapTheLeastProgressGivesWay, ::testing::ValuesIn(kLeastProgressCases),
    [](const ::testing::TestParamInfo<TLeastProgressCase>& info) { return std::string(info.param.name); });

// ---- at the limits, work in progress stays ----------------------------------

// Sends each of its sockets its bytes every 100 ms from a thread of its own
// (a head's padding, a body's bytes) until it is freed.
class TPacer {
 public:
  TPacer() : thread_([this] { Run(); }) {}
  ~TPacer() { Stop(); }
  // Sends no more (before its sockets are closed).
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // perTick bytes every 100 ms on average since now, whatever the ticks'
  // delays (a loaded machine wakes the thread late).
  void Add(int fd, size_t perTick) {
    std::scoped_lock guard(lock_);
    fds_.push_back({fd, perTick, std::chrono::steady_clock::now(), 0});
  }

 private:
  struct TPaced {
    int fd;
    size_t perTick;
    std::chrono::steady_clock::time_point since;
    size_t sent;
  };
  void Run() {
    const std::string pad(4096, 'a');
    while (!stop_) {
      std::this_thread::sleep_for(100ms);
      const auto now = std::chrono::steady_clock::now();
      std::scoped_lock guard(lock_);
      for (TPaced& f : fds_) {
        if (f.fd < 0) continue;
        const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(now - f.since).count() / 100;
        const size_t owed = f.perTick * static_cast<size_t>(ticks);
        if (owed <= f.sent) continue;
        const ssize_t n =
            ::send(f.fd, pad.data(), std::min(owed - f.sent, pad.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) f.sent += static_cast<size_t>(n);
      }
    }
  }
  std::mutex lock_;
  std::vector<TPaced> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What holds the room at the limit, and the work beside it that must go on.
enum class TInProgress {
  // Three CORBA users log in and sit idle; a client that never logs in
  // trickles one endless request at 600 bytes a second on the rest, and on
  // one new connection a second.
  kCorbaUsersBesideATrickle,
  // 40 silent connections from 40 addresses, each reconnecting when closed;
  // an office behind one address sends each request 20 ms after connecting.
  kOfficeBesideSilentOnes,
  // Request heads at 2 KB a second hold 9 of 10 connections; a burst of 5
  // new clients connects and sends 20 ms later.
  kBurstBesideHeadsAtAGoodPace,
  // An office uploads at 2 to 4 KB a second beside bodies at 6 KB a second
  // from 34 addresses, and one new such body a second.
  kUploadsBesideFasterBodies,
};

struct TInProgressCase {
  const char* name;
  TInProgress kind;
  const char* settings;  // lines added to [General]
};

void PrintTo(const TInProgressCase& c, std::ostream* os) { *os << c.name; }

class AtTheLimitsWorkInProgressStays : public ProgramHomeTest,
                                       public ::testing::WithParamInterface<TInProgressCase> {};

TEST_P(AtTheLimitsWorkInProgressStays, NewcomersAreRefused) {
  const TInProgressCase& c = GetParam();
  RaiseDescriptorLimit();  // the test's own connections
  std::string conf = ReadFile(dir_ / "config/kuvoport.conf");
  conf = ReplaceAll(conf, "[General]", std::string("[General]\n") + c.settings);
  if (c.kind == TInProgress::kCorbaUsersBesideATrickle) {
    conf = ReplaceAll(conf, "DisableCORBA=1", "DisableCORBA=0");
    conf = ReplaceAll(conf, "CorbaPort=11000", "CorbaPort=0");
  }
  dir_.Write("config/kuvoport.conf", conf);
  auto program = Start("--nofile=1024:1024");
  const std::string request = test::PostRequest(test::kServicePath, test::ClientEnvelope("Connect", {}));
  std::vector<int> held;  // closed at the end
  TPacer pacer;
  switch (c.kind) {
    case TInProgress::kCorbaUsersBesideATrickle: {
      const std::string iorFile = dir_ / "log/kuvoport.ior";
      ASSERT_TRUE(test::WaitFor([&] { return IorPort(ReadFile(iorFile)) != 0; }, 60s))
          << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
      const uint16_t corbaPort = IorPort(ReadFile(iorFile));
      // Each user: an engine, its login, a quiet of 12 s, then a call.
      const std::string login = "{\\r\\n;\\r\\nWinUserName\\r\\ntester\\r\\n;\\r\\n}\\r\\n";
      std::vector<std::string> outs(3);
      std::vector<std::thread> users;
      for (int u = 0; u < 3; ++u)
        users.emplace_back([&, u] {
          test::RunTool({"bash", "-c",
                         "{ printf 'create\\tIDL:GUIEngine:1.0\\nexec\\t0\\tClient.OnClientInit\\t%s\\n' \"$2\"; "
                         "sleep 12; printf 'getengine\\t0\\n'; } | \"$0\" \"@$1\"",
                         KUVO_CORBA_TEST_CLIENT, iorFile, login},
                        &outs[static_cast<size_t>(u)], 120s);
        });
      std::this_thread::sleep_for(3s);  // the users are logged in
      // The trickle: 20 connections from 4 addresses (17 fit), then one
      // more a second.
      auto trickle = [&](const std::string& from) {
        const int fd = test::ConnectFrom(from.c_str(), corbaPort);
        if (fd < 0) return fd;
        const std::string start = test::EndlessGiopRequest();
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        pacer.Add(fd, 60);
        held.push_back(fd);
        return fd;
      };
      for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 5; ++i) trickle(HostileAddress(a));
      std::vector<int> newcomers;
      for (int n = 0; n < 6; ++n) {
        std::this_thread::sleep_for(1s);
        newcomers.push_back(trickle(HostileAddress(4 + n)));
      }
      for (auto& t : users) t.join();
      for (int u = 0; u < 3; ++u) {
        SCOPED_TRACE("user " + std::to_string(u));
        const std::string& out = outs[static_cast<size_t>(u)];
        // The engine still answers after the quiet: its connection stayed.
        EXPECT_EQ(out.rfind("ready\nengine 0\n", 0), 0u) << out;
        EXPECT_EQ(out.find("exception"), std::string::npos) << out << ReadFile(dir_ / "log/kuvoport_ext.log");
        EXPECT_NE(out.find("|1\n"), std::string::npos) << out;
      }
      std::this_thread::sleep_for(1s);
      int refused = 0;
      for (int fd : newcomers) refused += fd >= 0 && ClosedByThePeer(fd);
      EXPECT_EQ(refused, static_cast<int>(newcomers.size()));
      const std::string said = ReadFile(dir_ / "log/kuvoport_ext.log");
      EXPECT_NE(said.find(" refused: every one of the 20 connections is taken and none gives way"), std::string::npos)
          << said;
      EXPECT_EQ(said.find(" is closed for a new one"), std::string::npos) << said;
      break;
    }
    case TInProgress::kOfficeBesideSilentOnes: {
      constexpr int kSilent = 40;
      std::vector<int> silent;
      for (int i = 0; i < kSilent; ++i) silent.push_back(test::ConnectFrom(HostileAddress(i).c_str(), port_));
      std::atomic<bool> stop{false};
      std::atomic<int> reconnects{0};
      std::thread keeper([&] {
        while (!stop) {
          std::this_thread::sleep_for(50ms);
          for (int i = 0; i < kSilent; ++i)
            if (silent[static_cast<size_t>(i)] < 0 || ClosedByThePeer(silent[static_cast<size_t>(i)])) {
              if (silent[static_cast<size_t>(i)] >= 0) ::close(silent[static_cast<size_t>(i)]);
              silent[static_cast<size_t>(i)] = test::ConnectFrom(HostileAddress(i).c_str(), port_);
              ++reconnects;
            }
        }
      });
      std::this_thread::sleep_for(2s);  // the silent ones are idle
      std::vector<std::vector<int>> statuses(4);
      std::vector<std::thread> office;
      for (size_t t = 0; t < statuses.size(); ++t)
        office.emplace_back([&, t] {
          const auto end = std::chrono::steady_clock::now() + 8s;
          while (std::chrono::steady_clock::now() < end) {
            const int fd = test::ConnectFrom("127.0.0.2", port_);
            if (fd < 0) continue;
            std::this_thread::sleep_for(20ms);
            // A refusal is there already (a request sent after it would
            // meet a closed socket, whose reset may drop the answer).
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            statuses[t].push_back(ReadReply(fd));
            ::close(fd);
          }
        });
      for (auto& t : office) t.join();
      stop = true;
      keeper.join();
      held = silent;
      int answered = 0, lost = 0, total = 0;
      for (const auto& list : statuses)
        for (int status : list) {
          ++total;
          // Beyond 100 unused sessions of the address, a Connect gets a
          // fault (500): an answer too.
          answered += status != 0 && status != 503;
          lost += status == 0;
        }
      EXPECT_EQ(lost, 0) << answered << " of " << total << " answered, " << reconnects << " reconnects\n"
                         << ReadFile(dir_ / "log/kuvoport.log");
      EXPECT_GT(answered, 0) << ReadFile(dir_ / "log/kuvoport.log");
      EXPECT_GT(reconnects, 0);  // the silent ones gave way
      break;
    }
    case TInProgress::kBurstBesideHeadsAtAGoodPace: {
      const std::string head = "POST /soap/IIeQor3Service HTTP/1.1\r\nX-Pad: ";
      for (int i = 0; i < 9; ++i) {
        const int fd = test::ConnectFrom(HostileAddress(i).c_str(), port_);
        ASSERT_GE(fd, 0);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        pacer.Add(fd, 200);
        held.push_back(fd);
      }
      std::this_thread::sleep_for(2s);
      std::vector<int> burst;
      for (int i = 0; i < 5; ++i) burst.push_back(test::ConnectFrom("127.0.0.2", port_));
      std::this_thread::sleep_for(20ms);
      for (int fd : burst) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::vector<int> statuses;
      for (int fd : burst) {
        statuses.push_back(ReadReply(fd));
        ::close(fd);
      }
      int answered = 0;
      for (int status : statuses) {
        EXPECT_TRUE(status == 200 || status == 503) << status << ReadFile(dir_ / "log/kuvoport.log");
        answered += status == 200;
      }
      EXPECT_GE(answered, 1);  // the one place left
      break;
    }
    case TInProgress::kUploadsBesideFasterBodies: {
      constexpr int kOffice = 6;
      constexpr int kUploads = 4;
      const std::string upload = test::PostRequest(
          test::kServicePath, test::ClientEnvelope("Connect", {}) + std::string(8000, ' '));
      std::vector<std::vector<int>> answers(kOffice);
      std::vector<std::thread> office;
      for (int i = 0; i < kOffice; ++i)
        office.emplace_back([&, i] {
          const double rate = 2048 + 1024 * (i % 3);  // 2, 3 or 4 KB a second
          const int fd = test::ConnectFrom("127.0.0.2", port_);
          const size_t head = upload.find("\r\n\r\n") + 4;
          for (int u = 0; u < kUploads && fd >= 0; ++u) {
            // The head at once, as a client sends it, then the body.
            bool sent = ::send(fd, upload.data(), head, MSG_NOSIGNAL) == static_cast<ssize_t>(head);
            const auto began = std::chrono::steady_clock::now();
            for (size_t at = head; at < upload.size() && sent;) {
              const auto due = head + static_cast<size_t>(
                  rate * std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
              const size_t n = std::min(upload.size() - at, std::max<size_t>(due, at + 1) - at);
              sent = ::send(fd, upload.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
              at += n;
              std::this_thread::sleep_for(100ms);
            }
            answers[static_cast<size_t>(i)].push_back(ReadReply(fd));
            if (answers[static_cast<size_t>(i)].back() != 200) break;
          }
          if (fd >= 0) ::close(fd);
        });
      std::this_thread::sleep_for(1s);  // the uploads are under way
      const std::string body = "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n";
      // An attacking body; its status when it was refused at once, else 0.
      auto attack = [&](int n, int waitMs) {
        const int fd = test::ConnectFrom(HostileAddress(n).c_str(), port_);
        if (fd < 0) return -1;
        held.push_back(fd);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) > 0) return ReadReply(fd);
        ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        pacer.Add(fd, 600);
        return 0;
      };
      for (int a = 0; a < 34; ++a) attack(a, 0);
      std::vector<int> newcomers;
      // While every upload is under way (the fastest ends after 8 s).
      for (int n = 34; n < 40; ++n) {
        std::this_thread::sleep_for(1s);
        newcomers.push_back(attack(n, 300));
      }
      for (auto& t : office) t.join();
      for (int i = 0; i < kOffice; ++i) {
        SCOPED_TRACE("office connection " + std::to_string(i));
        EXPECT_EQ(answers[static_cast<size_t>(i)], std::vector<int>(kUploads, 200)) << ReadFile(dir_ / "log/kuvoport.log");
      }
      for (size_t n = 0; n < newcomers.size(); ++n) {
        SCOPED_TRACE("newcomer " + std::to_string(n));
        EXPECT_EQ(newcomers[n], 503);
      }
      break;
    }
  }
  pacer.Stop();
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "log/kuvoport.log");
}

INSTANTIATE_TEST_SUITE_P(
    AtTheLimits, AtTheLimitsWorkInProgressStays,
    ::testing::Values(
        TInProgressCase{"corba_users_beside_a_trickle", TInProgress::kCorbaUsersBesideATrickle,
                        "CorbaMaxConnections=20\n"},
        TInProgressCase{"office_beside_silent_ones", TInProgress::kOfficeBesideSilentOnes, kCapOf40},
        TInProgressCase{"burst_beside_heads_at_a_good_pace", TInProgress::kBurstBesideHeadsAtAGoodPace,
                        "SOAPMaxConnections=10\nSOAPMaxConnectionsPerAddress=10\n"},
        TInProgressCase{"uploads_beside_faster_bodies", TInProgress::kUploadsBesideFasterBodies, kCapOf40}),
    [](const ::testing::TestParamInfo<TInProgressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvo
