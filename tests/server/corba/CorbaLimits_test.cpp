// What one client address may take of the CORBA front end's connections,
// and what becomes of the sessions of a client that stops without closing
// its connection: the connection table alone, then the real omniORB client
// and plain TCP sockets from other loopback addresses over 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "ApplicationLogger.h"
#include "CorbaConnections.h"
#include "CorbaServer.h"
#include "CorbaTestSupport.h"
#include "GiopRequest.h"
#include "ServerUser.h"
#include "TempDir.h"

namespace kuvo::test {
namespace {

using TVerdict = TCorbaConnections::TVerdict;

// ---- the connection table -----------------------------------------------------------------------

// The bytes each test socket has received, as the kernel would tell them.
std::map<int, int64_t> g_received;
int64_t FakeReceived(int descriptor) {
  auto it = g_received.find(descriptor);
  return it == g_received.end() ? 0 : it->second;
}

// What a connection of a row holds: a session whose user logged in, one
// made when it opened whose user never did, or one made 1 s before the new
// connection comes (its login may be on its way).
constexpr int kLoggedIn = 1, kNeverLoggedIn = 2, kLoggingIn = 3;

// One open connection of a row: its address, what it holds and does.
struct TOpenConnection {
  const char* host;
  int session = 0;       // 0, or what it holds of the above
  bool running = false;  // a request runs on it
  int64_t received = 0;  // bytes received in the 10 s since it opened
  bool ran = false;      // those bytes were a request that ran and ended
};

struct TGiveWayRow {
  const char* name;
  std::vector<TOpenConnection> open;  // descriptors 11 and on, in this order
  const char* newHost;
  int newDescriptor;  // 90 and above take one of the reserve
  TVerdict verdict;
  int closed;  // index into open of the one given up; -1 for none
  int idle, slow, paced, running;  // what the look for room found
};

// At the cap of 4 connections and at the reserve of 10 of 100 descriptors,
// with a minimum pace of 500 bytes a second, 10 s after the connections
// opened: who gives way to a new connection.
TEST(CorbaConnectionShare, TableGivesWayIdleThenSlowestAndKeepsTheShare) {
  const TGiveWayRow rows[] = {
      {"an idle one of any address before slow heads of the largest holder",
       {{"10.0.0.1", false, false, 3}, {"10.0.0.1", false, false, 2}, {"10.0.0.1", false, false, 5}, {"10.0.0.2"}},
       "10.0.0.3", 15, TVerdict::kAccepted, 3, 1, 3, 0, 0},
      {"a request that ran and ended leaves its connection idle",
       {{"10.0.0.1", false, false, 3}, {"10.0.0.2", false, false, 900, true}, {"10.0.0.1", false, false, 2},
        {"10.0.0.1", false, true}},
       "10.0.0.3", 15, TVerdict::kAccepted, 1, 1, 2, 0, 1},
      {"the slowest head, of whichever address",
       {{"10.0.0.1", false, false, 1000}, {"10.0.0.1", false, false, 20}, {"10.0.0.2", false, false, 10},
        {"10.0.0.2", false, true}},
       "10.0.0.3", 15, TVerdict::kAccepted, 2, 0, 3, 0, 1},
      {"a request received at the minimum pace is kept; refused when nothing else may go",
       {{"10.0.0.1", false, false, 6000}, {"10.0.0.1", false, true}, {"10.0.0.2", false, true},
        {"10.0.0.2", true, true}},
       "10.0.0.3", 15, TVerdict::kAllFull, -1, 0, 0, 1, 3},
      {"a connection with a session never gives way, even a slow one",
       {{"10.0.0.1", true}, {"10.0.0.2", false, false, 10}, {"10.0.0.2", true, false, 10}, {"10.0.0.3", false, true}},
       "10.0.0.4", 15, TVerdict::kAccepted, 1, 0, 1, 0, 1},
      {"a session never logged in gives way as an idle one once its login had its time",
       {{"10.0.0.1", kLoggedIn}, {"10.0.0.2", kNeverLoggedIn}, {"10.0.0.2", kNeverLoggedIn}, {"10.0.0.3", 0, true}},
       "10.0.0.4", 15, TVerdict::kAccepted, 1, 2, 0, 0, 1},
      {"a session whose login may be on its way stays",
       {{"10.0.0.1", kLoggedIn}, {"10.0.0.2", kLoggingIn}, {"10.0.0.3", 0, true}, {"10.0.0.3", 0, true}},
       "10.0.0.4", 15, TVerdict::kAllFull, -1, 0, 0, 0, 2},
      {"idle ones with sessions stay: the new one is refused",
       {{"10.0.0.2", true}, {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.3", false, true}},
       "10.0.0.4", 15, TVerdict::kAllFull, -1, 0, 0, 0, 1},
      {"the reserve below the cap: an idle one gives way",
       {{"10.0.0.1", false, true}, {"10.0.0.2"}}, "10.0.0.3", 95, TVerdict::kAccepted, 1, 1, 0, 0, 1},
      {"the reserve, every one running a request: refused",
       {{"10.0.0.1", false, true}, {"10.0.0.2", false, true}}, "10.0.0.3", 90, TVerdict::kNoDescriptors, -1, 0, 0, 0,
       2},
      {"below the limits nothing gives way", {{"10.0.0.1"}, {"10.0.0.2"}}, "10.0.0.3", 89, TVerdict::kAccepted, -1, 0,
       0, 0, 0},
      {"an address beyond its share is refused, at the limits or not",
       {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.1", 14, TVerdict::kAddressFull, -1, 0, 0, 0, 0},
  };
  TCorbaConnectionLimits limits;
  limits.maxConnections = 4;
  limits.maxPerAddress = 3;
  limits.descriptorReserve = 10;
  limits.descriptorLimit = 100;
  limits.minRequestRate = 500;
  auto peer = [](const char* host, int port) { return std::string("giop:tcp:") + host + ":" + std::to_string(port); };
  for (const TGiveWayRow& row : rows) {
    SCOPED_TRACE(row.name);
    TCorbaConnections table;
    table.SetReceivedProbe(FakeReceived);
    g_received.clear();
    const auto opened = TCorbaConnections::TClock::now();
    for (size_t i = 0; i < row.open.size(); ++i) {
      const TOpenConnection& c = row.open[i];
      const int fd = 11 + static_cast<int>(i);
      const std::string p = peer(c.host, fd);
      ASSERT_EQ(table.Open(p, c.host, fd, limits, opened).verdict, TVerdict::kAccepted);
      if (c.session) {
        const std::string id = "S" + std::to_string(fd);
        const auto made = c.session == kLoggingIn ? opened + std::chrono::seconds(9) : opened;
        ASSERT_EQ(table.Admit(id, p, c.host, TCorbaSessionLimits{.perConnection = 10, .perAddress = 10, .total = 10},
                              made),
                  TCorbaConnections::TAdmission::kAdmitted);
        if (c.session == kLoggedIn) table.LoggedIn(id);
      }
      g_received[fd] = c.received;
      if (c.ran) {
        table.RequestStarted(p, "");
        table.RequestEnded(p, "");
      }
      if (c.running) table.RequestStarted(p, "");
    }
    TCorbaConnections::TOpened result = table.Open(peer(row.newHost, row.newDescriptor), row.newHost,
                                                   row.newDescriptor, limits, opened + std::chrono::seconds(10));
    EXPECT_EQ(result.verdict, row.verdict);
    const int closedFd = row.closed < 0 ? -1 : 11 + row.closed;
    EXPECT_EQ(result.closePeer, row.closed < 0 ? "" : peer(row.open[static_cast<size_t>(row.closed)].host, closedFd));
    EXPECT_EQ(result.closeDescriptor, closedFd);
    EXPECT_EQ(result.reserve, row.newDescriptor >= 90);
    EXPECT_EQ(std::make_tuple(result.idle, result.slow, result.paced, result.running),
              std::make_tuple(row.idle, row.slow, row.paced, row.running));
    const int count = static_cast<int>(row.open.size()) + (result.verdict == TVerdict::kAccepted ? 1 : 0) -
                      (row.closed < 0 ? 0 : 1);
    EXPECT_EQ(table.OpenCount(), count);
  }
}

// A request begun after a long quiet is timed from when it was first seen
// (the idle-session check looks), not from its connection's opening, so it
// is not taken for a slow one.
TEST(CorbaConnectionShare, TableTimesARequestBegunAfterAQuietFromWhenItWasSeen) {
  TCorbaConnections table;
  table.SetReceivedProbe(FakeReceived);
  g_received.clear();
  TCorbaConnectionLimits limits;
  limits.maxConnections = 2;
  limits.minRequestRate = 500;
  const auto t0 = TCorbaConnections::TClock::now();
  ASSERT_EQ(table.Open("giop:tcp:10.0.0.1:1", "10.0.0.1", 11, limits, t0).verdict, TVerdict::kAccepted);
  ASSERT_EQ(table.Open("giop:tcp:10.0.0.2:1", "10.0.0.2", 12, limits, t0).verdict, TVerdict::kAccepted);
  table.RequestStarted("giop:tcp:10.0.0.2:1", "");
  EXPECT_EQ(table.ExpireIdle(t0 + std::chrono::seconds(100)), 0);
  g_received[11] = 1000;  // a request comes after 100 s of quiet
  TCorbaConnections::TOpened opened =
      table.Open("giop:tcp:10.0.0.3:1", "10.0.0.3", 13, limits, t0 + std::chrono::seconds(101));
  EXPECT_EQ(opened.verdict, TVerdict::kAllFull);  // 1000 bytes a second: kept
  EXPECT_EQ(std::make_tuple(opened.idle, opened.slow, opened.paced, opened.running), std::make_tuple(0, 0, 1, 1));
  opened = table.Open("giop:tcp:10.0.0.3:2", "10.0.0.3", 14, limits, t0 + std::chrono::seconds(200));
  EXPECT_EQ(opened.verdict, TVerdict::kAccepted);  // 10 bytes a second since: below the pace
  EXPECT_EQ(opened.closePeer, "giop:tcp:10.0.0.1:1");
  EXPECT_FALSE(opened.closeIdle);
  EXPECT_EQ(opened.closePace, 10);
}

// A request is timed from its first byte, as near as the looks every
// second tell it, and its first second is not judged: a client's bytes come
// in bursts. One that then falls below the minimum gives way.
TEST(CorbaConnectionShare, TableTimesARequestFromItsFirstByteWithASecondsGrace) {
  using namespace std::chrono_literals;
  struct TRow {
    const char* name;
    bool afterAQuiet;  // begun on a connection seen idle 100 s after its opening, seen a second later
    int64_t bytes;     // received when the new one comes
    TCorbaConnections::TClock::duration at;  // after the opening, or after the first look that saw it
    bool givesWay;
    bool lookedBeforeItsByte = false;  // a look 300 ms after the opening saw nothing yet
  };
  const TRow rows[] = {
      {"a new connection at 600 bytes a second whose bursts come late, a second in", false, 448, 1s, false},
      {"a request begun just after a look, at 600 bytes a second", true, 900, 1500ms, false},
      {"one byte, then nothing, past its first second", false, 1, 1200ms, true},
      {"250 bytes a second after its first second", false, 1000, 4s, true},
      {"a request begun after a quiet, then nothing", true, 60, 2s, true},
      {"a new connection's one byte, come after a look, then nothing", false, 1, 1200ms, true, true},
      {"a connection just accepted, its first request on its way", false, 0, 500ms, false, true},
  };
  TCorbaConnectionLimits limits;
  limits.maxConnections = 2;
  limits.minRequestRate = 500;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    TCorbaConnections table;
    table.SetReceivedProbe(FakeReceived);
    g_received.clear();
    const auto t0 = TCorbaConnections::TClock::now();
    ASSERT_EQ(table.Open("giop:tcp:10.0.0.1:1", "10.0.0.1", 11, limits, t0).verdict, TVerdict::kAccepted);
    ASSERT_EQ(table.Open("giop:tcp:10.0.0.2:1", "10.0.0.2", 12, limits, t0).verdict, TVerdict::kAccepted);
    table.RequestStarted("giop:tcp:10.0.0.2:1", "");
    auto from = t0;
    if (row.afterAQuiet) {
      EXPECT_EQ(table.ExpireIdle(t0 + 100s), 0);
      g_received[11] = 60;  // its first bytes, just after that look
      EXPECT_EQ(table.ExpireIdle(t0 + 101s), 0);
      from = t0 + 101s;
    }
    if (row.lookedBeforeItsByte) EXPECT_EQ(table.ExpireIdle(t0 + 300ms), 0);
    g_received[11] = row.bytes;
    const TCorbaConnections::TOpened opened = table.Open("giop:tcp:10.0.0.3:1", "10.0.0.3", 13, limits, from + row.at);
    EXPECT_EQ(opened.verdict, row.givesWay ? TVerdict::kAccepted : TVerdict::kAllFull);
    EXPECT_EQ(opened.closePeer, row.givesWay ? "giop:tcp:10.0.0.1:1" : "");
    EXPECT_EQ(std::make_tuple(opened.slow, opened.paced), row.givesWay ? std::make_tuple(1, 0) : std::make_tuple(0, 1));
  }
}

// Of idle connections the one idle longest gives way, whatever its address:
// the address that holds the most only breaks exact ties.
TEST(CorbaConnectionShare, TableClosesTheOneIdleLongest) {
  TCorbaConnections table;
  table.SetReceivedProbe(FakeReceived);
  g_received.clear();
  TCorbaConnectionLimits limits;
  limits.maxConnections = 3;
  limits.maxPerAddress = 3;
  const auto t0 = TCorbaConnections::TClock::now() - std::chrono::seconds(10);
  ASSERT_EQ(table.Open("giop:tcp:10.0.0.1:1", "10.0.0.1", 11, limits, t0).verdict, TVerdict::kAccepted);
  for (const char* peer : {"giop:tcp:10.0.0.2:1", "giop:tcp:10.0.0.2:2"}) {
    ASSERT_EQ(table.Open(peer, "10.0.0.2", peer[18] == '1' ? 12 : 13, limits, t0).verdict, TVerdict::kAccepted);
    table.RequestStarted(peer, "");  // a request ran a moment ago
    table.RequestEnded(peer, "");
  }
  const TCorbaConnections::TOpened opened =
      table.Open("giop:tcp:10.0.0.3:1", "10.0.0.3", 14, limits, TCorbaConnections::TClock::now());
  EXPECT_EQ(opened.verdict, TVerdict::kAccepted);
  EXPECT_EQ(opened.closePeer, "giop:tcp:10.0.0.1:1");
  EXPECT_TRUE(opened.closeIdle);
}

// Making room at a cap of 1000 asks only a few connections what they
// received (a system call each), not every one; the one idle longest goes.
int g_asked = 0;
int64_t CountedReceived(int descriptor) {
  ++g_asked;
  return FakeReceived(descriptor);
}
TEST(CorbaConnectionShare, TableMakesRoomWithoutAskingEveryConnection) {
  TCorbaConnections table;
  table.SetReceivedProbe(CountedReceived);
  g_received.clear();
  TCorbaConnectionLimits limits;
  limits.maxConnections = 1000;
  limits.maxPerAddress = 1000;
  const auto t0 = TCorbaConnections::TClock::now() - std::chrono::seconds(1000);
  for (int i = 0; i < 1000; ++i) {
    const std::string peer = "giop:tcp:10.0.0.1:" + std::to_string(i);
    ASSERT_EQ(table.Open(peer, "10.0.0.1", 11 + i, limits, t0 + std::chrono::seconds(i)).verdict,
              TVerdict::kAccepted);
  }
  g_asked = 0;
  const TCorbaConnections::TOpened opened =
      table.Open("giop:tcp:10.0.0.2:1", "10.0.0.2", 2000, limits, TCorbaConnections::TClock::now());
  EXPECT_EQ(opened.verdict, TVerdict::kAccepted);
  EXPECT_EQ(opened.closePeer, "giop:tcp:10.0.0.1:0");
  EXPECT_EQ(opened.idle, 1000);
  EXPECT_LE(g_asked, 16);
}

// The room made is room again: a closed connection frees its place, and
// an ended request makes its connection idle.
TEST(CorbaConnectionShare, TableMakesRoomOfClosedAndEndedOnes) {
  TCorbaConnections table;
  TCorbaConnectionLimits limits;
  limits.maxConnections = 2;
  auto peer = [](int port) { return "giop:tcp:10.0.0.1:" + std::to_string(port); };
  ASSERT_EQ(table.Open(peer(1), "10.0.0.1", 11, limits).verdict, TVerdict::kAccepted);
  ASSERT_EQ(table.Open(peer(2), "10.0.0.1", 12, limits).verdict, TVerdict::kAccepted);
  table.RequestStarted(peer(1), "");
  table.RequestStarted(peer(2), "");
  EXPECT_EQ(table.Open(peer(3), "10.0.0.1", 13, limits).verdict, TVerdict::kAllFull);
  table.ConnectionClosed(peer(1));
  EXPECT_EQ(table.Open(peer(3), "10.0.0.1", 13, limits).verdict, TVerdict::kAccepted);
  table.RequestStarted(peer(3), "");
  table.RequestEnded(peer(2), "");
  TCorbaConnections::TOpened opened = table.Open(peer(4), "10.0.0.1", 14, limits);
  EXPECT_EQ(opened.verdict, TVerdict::kAccepted);
  EXPECT_EQ(opened.closePeer, peer(2));
  EXPECT_TRUE(opened.closeIdle);
  EXPECT_EQ(table.OpenFrom("10.0.0.1"), 2);
}

TEST(CorbaConnectionShare, SettingsOfTheConnectionCaps) {
  TempDir dir;
  dir.Write("config/kuvoport.conf",
            "[General]\nCorbaMaxConnections=40\nCorbaDescriptorReserve=0\nCorbaMaxConnectionsPerAddress=x\n"
            "CorbaMinRequestRate=0\n");
  TCorbaOptions options = TCorbaOptions::FromSettings(dir / "config/kuvoport.conf");
  EXPECT_EQ(options.maxConnections, 40);
  EXPECT_EQ(options.ConnectionShare(), 10);  // a quarter by default
  EXPECT_EQ(options.descriptorReserve, 0);
  EXPECT_EQ(options.minRequestRate, 0);
  options.maxConnectionsPerAddress = 100;
  EXPECT_EQ(options.ConnectionShare(), 40);  // never more than all
  TCorbaOptions defaults;
  EXPECT_EQ(defaults.maxConnections, 1000);
  EXPECT_EQ(defaults.ConnectionShare(), 250);
  EXPECT_EQ(defaults.descriptorReserve, 128);
  EXPECT_EQ(defaults.minRequestRate, 500);
}

// ---- over IIOP ------------------------------------------------------------------------------------

// A plain TCP connection to the server from a loopback address of its own;
// it sends nothing.
class TIdleSocket {
 public:
  TIdleSocket(const char* from, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~TIdleSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TIdleSocket(const TIdleSocket&) = delete;
  TIdleSocket& operator=(const TIdleSocket&) = delete;
  bool Connected() const { return connected_; }
  int Descriptor() const { return fd_; }
  // The server closed it (end of stream or reset waiting to be read), or
  // told it so with GIOP's CloseConnection.
  bool ClosedByServer() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char got[12];
    const ssize_t n = ::recv(fd_, got, sizeof got, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0 || (n == 12 && IsCloseConnection(got));
  }
  // What the server sent until it closed: CloseConnection and then the end
  // of the stream (within 5 s).
  bool ToldCloseConnectionThenClosed() const {
    std::string got;
    char buffer[64];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got.size() == 12 && IsCloseConnection(got.data());
  }
  // GIOP 1.x's CloseConnection: a header of message type 5 without a body.
  static bool IsCloseConnection(const char* m) {
    return std::memcmp(m, "GIOP\x01", 5) == 0 && m[7] == 5 && std::memcmp(m + 8, "\0\0\0\0", 4) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

int CountClosed(const std::vector<std::unique_ptr<TIdleSocket>>& sockets) {
  int n = 0;
  for (const auto& s : sockets) n += s->ClosedByServer() ? 1 : 0;
  return n;
}

using CorbaConnectionShareTest = TCorbaServerTest;

TEST_F(CorbaConnectionShareTest, OneAddressHoldsItsShareWhileOthersAreServed) {
  TCorbaOptions options;
  options.maxConnections = 6;
  options.maxConnectionsPerAddress = 3;
  Start(options);
  const int port = home_.Server().Port();
  std::vector<std::unique_ptr<TIdleSocket>> holder;
  for (int i = 0; i < 5; ++i) {
    holder.push_back(std::make_unique<TIdleSocket>("127.0.0.2", port));
    ASSERT_TRUE(holder.back()->Connected());
  }
  // Two beyond the share are closed at once, told so before anything is
  // read (their clients know that nothing of theirs ran); three stay.
  EXPECT_TRUE(WaitFor([&] { return CountClosed(holder) == 2; }, 20.0)) << CountClosed(holder);
  EXPECT_EQ(Table().OpenFrom("127.0.0.2"), 3);
  for (const auto& s : holder)
    if (s->ClosedByServer()) EXPECT_TRUE(s->ToldCloseConnectionThenClosed());
  TCorbaClientProcess client(Target());
  ASSERT_EQ(client.Greeting(), "ready");
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(client.Call({"getfile", "0", "a.pdf", "FILE", ""}), "file:a.pdf");

  // Another address fills the rest: a new client takes the place of the
  // oldest idle connection of the largest holder (idle once past its first
  // second; the other address's, just accepted, are not idle yet).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<std::unique_ptr<TIdleSocket>> other;
  for (int i = 0; i < 2; ++i) other.push_back(std::make_unique<TIdleSocket>("127.0.0.3", port));
  EXPECT_TRUE(WaitFor([&] { return Table().OpenCount() == 6; }, 20.0)) << Table().OpenCount();
  TCorbaClientProcess second(Target());
  ASSERT_EQ(second.Greeting(), "ready");
  EXPECT_EQ(second.Call({"create", kEngineId}), "engine 0");
  EXPECT_TRUE(WaitFor([&] { return CountClosed(holder) == 3; }, 20.0)) << CountClosed(holder);
  EXPECT_EQ(CountClosed(other), 0);
  EXPECT_EQ(Table().OpenFrom("127.0.0.2"), 2);
  // The first client's session and connection are untouched.
  EXPECT_EQ(client.Call({"getfile", "0", "b.pdf", "FILE", ""}), "file:b.pdf");
  EXPECT_EQ(App().UserCount(), 2);
}

// ---- refused for room, the client knows that nothing ran ------------------------------------------

// Silent sockets from a few addresses, each closed and opened again every
// 0.9 s (a reconnect loop), until the flood is freed.
class TSilentFlood {
 public:
  TSilentFlood(int port, int addresses, int each) : port_(port) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < each; ++i) from_.push_back("127.0.3." + std::to_string(1 + a));
    sockets_.resize(from_.size());
    thread_ = std::thread([this] {
      const auto period = std::chrono::microseconds(900000 / from_.size());
      for (size_t i = 0; !stop_; i = (i + 1) % from_.size()) {
        sockets_[i] = std::make_unique<TIdleSocket>(from_[i].c_str(), port_);
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~TSilentFlood() {
    stop_ = true;
    thread_.join();
  }

 private:
  int port_;
  std::vector<std::string> from_;
  std::vector<std::unique_ptr<TIdleSocket>> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Beside a reconnect loop of silent sockets at the cap, clients of another
// address log in and call: a connection of theirs refused for room (the
// corbaloc client's second one, the further ones of a client calling from
// several threads beyond its address's share) is refused before anything is
// read from it, so that no call of theirs ends "completed maybe"; and the
// loop's sockets give way to them.
TEST_F(CorbaConnectionShareTest, RefusedForRoomNoCallIsMaybeCompleted) {
  TCorbaOptions options;
  options.maxConnections = 20;  // 5 of one address
  Start(options);
  TSilentFlood flood(home_.Server().Port(), 4, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the loop holds the cap
  int loggedIn = 0, maybe = 0;
  for (int i = 0; i < 8; ++i) {
    TCorbaClientProcess client(home_.Corbaloc(), "127.0.0.9");
    maybe += client.Greeting().find("COMPLETED_MAYBE") != std::string::npos;
    if (client.Greeting() != "ready") continue;
    const std::string made = client.Call({"create", kEngineId});
    const std::string login =
        made == "engine 0" ? client.Call({"exec", "0", "Client.OnClientInit", EventText({{"WinUserName", "t"}})}) : "";
    maybe += (made + login).find("COMPLETED_MAYBE") != std::string::npos;
    loggedIn += made == "engine 0" && login.rfind("exception", 0) != 0;
  }
  EXPECT_EQ(maybe, 0);
  EXPECT_GE(loggedIn, 6);
  // A client calling from 8 threads at once over connections of its own,
  // beyond its address's share of 5.
  TCorbaClientProcess threads(Target(), "127.0.0.10");
  ASSERT_EQ(threads.Greeting(), "ready");
  ASSERT_EQ(threads.Call({"create", kEngineId}), "engine 0");
  const std::string calls = threads.Call({"parallel", "0", "8", "15", "Client.OnClientIdle"});
  EXPECT_NE(calls.find(" maybe 0"), std::string::npos) << calls;
  EXPECT_EQ(calls.rfind("ok 0 ", 0), std::string::npos) << calls;
}

// ---- a client that stops without closing its connection -----------------------------------------

TEST(CorbaDeadPeer, TableEndsSessionsIdleForTheTimeoutButNotBusyOnes) {
  TCorbaConnections table;
  std::mutex lock;
  std::set<std::string> ended;
  table.Start([&](const std::string& id) {
    std::scoped_lock guard(lock);
    ended.insert(id);
  });
  table.SetSessionTimeout(std::chrono::hours(1));
  const std::string p = "giop:tcp:127.0.0.1:1000";
  ASSERT_TRUE(Admitted(table, "IDLE", p, 10, 10));
  ASSERT_TRUE(Admitted(table, "BUSY", p, 10, 10));
  table.RequestStarted(p, "BUSY");
  const auto now = TCorbaConnections::TClock::now();
  EXPECT_EQ(table.ExpireIdle(now + std::chrono::minutes(59)), 0);
  EXPECT_EQ(table.ExpireIdle(now + std::chrono::minutes(61)), 1);
  table.WaitIdle();
  {
    std::scoped_lock guard(lock);
    EXPECT_EQ(ended, std::set<std::string>{"IDLE"});
  }
  EXPECT_EQ(table.ConnState("IDLE"), "");
  EXPECT_EQ(table.ConnState("BUSY"), "Active");
  // Its idle time starts at the end of its request.
  table.RequestEnded(p, "BUSY");
  const auto ended1 = TCorbaConnections::TClock::now();
  EXPECT_EQ(table.ExpireIdle(ended1 + std::chrono::minutes(59)), 0);
  EXPECT_EQ(table.ExpireIdle(ended1 + std::chrono::minutes(61)), 1);
  table.WaitIdle();
  std::scoped_lock guard(lock);
  EXPECT_EQ(ended.count("BUSY"), 1u);
}

TEST(CorbaDeadPeer, SettingsOfTheKeepAliveAndTheSessionTimeout) {
  TempDir dir;
  struct Case {
    const char* text;
    int keepAliveTime, interval, probes;
    int64_t timeout;
  } cases[] = {
      {"", 60, 10, 5, 12 * 3600},
      {"SOAPSessionTimeout=600\n", 60, 10, 5, 600},
      {"SOAPSessionTimeout=600\nCorbaSessionTimeout=0\n", 60, 10, 5, 0},
      {"CorbaKeepAliveTime=0\nCorbaKeepAliveInterval=2\nCorbaKeepAliveProbes=-1\n", 0, 2, 5, 12 * 3600},
      {"CorbaKeepAliveTime=99999\nCorbaKeepAliveProbes=1000\nCorbaSessionTimeout=x\n", 32767, 10, 127, 12 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("config/kuvoport.conf", std::string("[General]\n") + c.text);
    TCorbaOptions options = TCorbaOptions::FromSettings(dir / "config/kuvoport.conf");
    EXPECT_EQ(options.keepAlive.idleSeconds, c.keepAliveTime);
    EXPECT_EQ(options.keepAlive.intervalSeconds, c.interval);
    EXPECT_EQ(options.keepAlive.probes, c.probes);
    EXPECT_EQ(options.sessionTimeoutSeconds, c.timeout);
  }
  // Keep-alive and time-out together end a vanished client's sessions
  // within about two minutes by default.
  TCorbaKeepAlive defaults;
  EXPECT_LE(defaults.idleSeconds + defaults.intervalSeconds * defaults.probes, 120);
}

using CorbaDeadPeerTest = TCorbaServerTest;

// The server's end of every accepted connection on the port.
std::vector<int> AcceptedSockets(int port) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, remote{};
    socklen_t n = sizeof local, m = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &m) != 0) continue;  // the listener
    found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// On a freshly started program with the default session time-out (its check
// once a minute), the looks every second begin with the first connection:
// at the cap, with more connections than are asked anew, the requests
// trickled below the minimum pace are seen and one gives way to a new client.
TEST_F(CorbaConnectionShareTest, SlowRequestsGiveWayOnAFreshlyStartedProgram) {
  TCorbaOptions options;
  options.maxConnections = 20;
  options.maxConnectionsPerAddress = 20;
  Start(options);
  const int port = home_.Server().Port();
  const std::string request = test::EndlessGiopRequest();
  struct TTrickle {
    std::unique_ptr<TIdleSocket> socket;
    size_t perTick;  // bytes every 100 ms
  };
  std::vector<TTrickle> trickles;
  for (int i = 0; i < 20; ++i) {
    const bool slow = i >= 17;  // opened last: the first ones asked are paced
    trickles.push_back({std::make_unique<TIdleSocket>(slow ? "127.0.0.4" : "127.0.0.3", port), slow ? 5u : 60u});
    ASSERT_TRUE(trickles.back().socket->Connected());
    ::send(trickles.back().socket->Descriptor(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(WaitFor([&] { return Table().OpenCount() == 20; }, 20.0));
  const std::string pad(64, 'a');
  for (int tick = 0; tick < 30; ++tick) {  // 3 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const TTrickle& t : trickles)
      ::send(t.socket->Descriptor(), pad.data(), t.perTick, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  TIdleSocket newcomer("127.0.0.5", port);
  ASSERT_TRUE(newcomer.Connected());
  EXPECT_TRUE(WaitFor([&] { return Table().OpenFrom("127.0.0.4") == 2; }, 10.0)) << Table().OpenFrom("127.0.0.4");
  EXPECT_EQ(Table().OpenFrom("127.0.0.3"), 17);
  EXPECT_EQ(Table().OpenFrom("127.0.0.5"), 1);
}

// ---- clients that reach the factory through a corbaloc address ------------------------------------

// The README's client: through corbaloc its ORB calls the factory over one
// connection and the engine over another.
class CorbalocClientTest : public TCorbaServerTest {
 protected:
  static std::string LogIn(TCorbaClientProcess& client) {
    return client.Call({"exec", "0", "Client.OnClientInit", EventText({{"WinUserName", "tester"}})});
  }
  // A call on the session answered as a live session answers it.
  static bool Works(TCorbaClientProcess& client) {
    return client.Call({"getfile", "0", "a.pdf", "FILE", ""}) == "file:a.pdf";
  }
  std::string OnlySessionId() {
    auto users = App().Users();
    return users.size() == 1 ? users.front()->TransportId() : std::string();
  }
};

// The factory's connection closes (its client's ORB closes it once idle:
// omniORB does after two minutes by default) while the user calls over the
// engine's: the session stays.
TEST_F(CorbalocClientTest, SessionStaysWhileAnyConnectionThatReachedItIsOpen) {
  Start(TCorbaOptions{});
  TCorbaClientProcess client(home_.Corbaloc());
  ASSERT_EQ(client.Greeting(), "ready");
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  ASSERT_NE(LogIn(client).find("Client.CommandGUIEngineCount"), std::string::npos);
  const std::string id = OnlySessionId();
  const std::vector<std::string> peers = Table().PeersOf(id);
  ASSERT_EQ(peers.size(), 2u);
  // The server's end of the factory's connection, found by the client's port.
  const int factoryPort = std::atoi(peers.front().substr(peers.front().rfind(':') + 1).c_str());
  int closed = 0;
  for (int fd : AcceptedSockets(home_.Server().Port())) {
    sockaddr_in remote{};
    socklen_t n = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &n) == 0 && ntohs(remote.sin_port) == factoryPort) {
      ::shutdown(fd, SHUT_RDWR);
      ++closed;
    }
  }
  ASSERT_EQ(closed, 1);
  ASSERT_TRUE(WaitFor([&] { return Table().OpenCount() == 1; }, 20.0)) << Table().OpenCount();
  EXPECT_EQ(Table().PeersOf(id), std::vector<std::string>{peers.back()});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Works(client));
  EXPECT_EQ(TCorbaTestUser::logouts, 0);
}

// At the cap the connections of logged-in users stay, the engine's too; a
// client whose session never logged in gives way once its login had its
// time, and a new user gets in.
TEST_F(CorbalocClientTest, AtTheCapLoggedInUsersKeepTheirConnections) {
  TCorbaOptions options;
  options.maxConnections = 8;
  options.maxConnectionsPerAddress = 8;
  Start(options);
  std::vector<std::unique_ptr<TCorbaClientProcess>> users;
  for (int i = 0; i < 3; ++i) {
    users.push_back(std::make_unique<TCorbaClientProcess>(home_.Corbaloc()));
    ASSERT_EQ(users.back()->Greeting(), "ready");
    ASSERT_EQ(users.back()->Call({"create", kEngineId}), "engine 0");
    ASSERT_NE(LogIn(*users.back()).find("Client.CommandGUIEngineCount"), std::string::npos);
  }
  std::set<std::string> before;
  for (const auto& user : App().Users()) before.insert(user->TransportId());
  TCorbaClientProcess idler(home_.Corbaloc(), "127.0.0.2");
  ASSERT_EQ(idler.Call({"create", kEngineId}), "engine 0");
  ASSERT_TRUE(Works(idler));  // its engine's connection, never logged in
  ASSERT_EQ(Table().OpenCount(), 8);
  std::string idlerSession;
  for (const auto& user : App().Users())
    if (!before.count(user->TransportId())) idlerSession = user->TransportId();
  std::this_thread::sleep_for(TCorbaConnections::kLoginGrace + std::chrono::milliseconds(500));
  const int port = home_.Server().Port();
  std::vector<std::unique_ptr<TIdleSocket>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::make_unique<TIdleSocket>("127.0.0.3", port));
    ASSERT_TRUE(newcomers.back()->Connected());
  }
  EXPECT_TRUE(WaitFor([&] { return Table().OpenFrom("127.0.0.2") == 0; }, 20.0)) << Table().OpenFrom("127.0.0.2");
  EXPECT_EQ(CountClosed(newcomers), 0);
  for (auto& user : users) EXPECT_TRUE(Works(*user));
  EXPECT_EQ(Table().OpenFrom("127.0.0.1"), 6);
  // Past their first second the silent sockets give way to a new user.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TCorbaClientProcess late(home_.Corbaloc());
  ASSERT_EQ(late.Call({"create", kEngineId}), "engine 0");
  EXPECT_NE(LogIn(late).find("Client.CommandGUIEngineCount"), std::string::npos);
  for (auto& user : users) EXPECT_TRUE(Works(*user));
  EXPECT_EQ(App().UserCount(), 4);  // the idler's session ended with its connections
  // Logged as cut for room, not as a client that left.
  Table().WaitIdle();
  const std::string log = ReadFile(ApplicationLogger().FileName());
  const size_t at = log.find("CORBA session " + idlerSession + " ended: its last connection (giop:tcp:127.0.0.2:");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(") was closed for a new one at the connection cap"), std::string::npos) << line;
}

// At its address's share of connections a new session is refused whole: it
// would need a connection for its engine's calls.
TEST_F(CorbalocClientTest, AtTheAddressShareASessionWorksOrIsRefusedWhole) {
  TCorbaOptions options;
  options.maxConnectionsPerAddress = 3;
  Start(options);
  TCorbaClientProcess first(home_.Corbaloc());
  ASSERT_EQ(first.Call({"create", kEngineId}), "engine 0");
  ASSERT_NE(LogIn(first).find("Client.CommandGUIEngineCount"), std::string::npos);
  TCorbaClientProcess second(home_.Corbaloc());
  EXPECT_EQ(second.Call({"create", kEngineId}).rfind("exception NO_RESOURCES", 0), 0u);
  EXPECT_EQ(Table().LiveCount(), 1);
  EXPECT_TRUE(Works(first));
  const std::string log = ReadFile(ApplicationLogger().FileName());
  EXPECT_NE(log.find("holds its share of 3 connections, and the session's calls may need one more"),
            std::string::npos) << log;
}

// At its address's share of connections a session is refused only when it
// needs a connection more: clients that call their engines over the
// connection that made them (through the IOR file) are served up to the
// share, and so is a corbaloc client's new session while the connection
// that reaches its sessions is open.
TEST_F(CorbalocClientTest, AtTheAddressShareOnlyASessionNeedingAConnectionMoreIsRefused) {
  TCorbaOptions options;
  options.maxConnectionsPerAddress = 2;
  Start(options);
  TCorbaClientProcess first(Target(), "127.0.0.4"), second(Target(), "127.0.0.4");
  ASSERT_EQ(first.Call({"create", kEngineId}), "engine 0");
  ASSERT_EQ(second.Call({"create", kEngineId}), "engine 0");
  EXPECT_TRUE(Works(second));
  EXPECT_EQ(first.Call({"create", kEngineId}), "engine 1");
  TCorbaClientProcess corbaloc(home_.Corbaloc(), "127.0.0.5");
  ASSERT_EQ(corbaloc.Call({"create", kEngineId}), "engine 0");
  ASSERT_TRUE(Works(corbaloc));
  ASSERT_EQ(Table().OpenFrom("127.0.0.5"), 2);
  EXPECT_EQ(corbaloc.Call({"create", kEngineId}), "engine 1");
  EXPECT_EQ(corbaloc.Call({"getfile", "1", "a.pdf", "FILE", ""}), "file:a.pdf");
  EXPECT_EQ(Table().LiveCount(), 5);
}

// A session that ends while its client stays connected holds nothing: a
// new session takes its place at the cap of its connection, its connection
// gives way at the connection cap as an idle one, and the log says once why
// it ended.
TEST_F(CorbaConnectionShareTest, EndedSessionsHoldNothingAndAreToldOnce) {
  TCorbaOptions options;
  options.maxConnections = 1;
  options.maxSessionsPerConnection = 1;
  Start(options);
  TCorbaClientProcess client(Target(), "127.0.0.6");
  auto session = [&](int n) {
    const std::string index = std::to_string(n);
    if (client.Call({"create", kEngineId}) != "engine " + index) return std::string();
    client.Call({"exec", index, "Client.OnClientInit", EventText({{"WinUserName", "t"}})});
    auto users = App().Users();
    return users.size() == 1 ? users.front()->TransportId() : std::string();
  };
  const struct {
    const char* name;
    std::function<void(int)> end;
    const char* why;
  } rows[] = {
      {"logged out", [&](int n) { client.Call({"cmd", std::to_string(n), "Engine", "", "", "DISCONNECT"}); },
       "logged out"},
      {"terminated", [&](int) { client.Call({"terminate", App().Users().front()->UID()}); },
       "terminated (TerminateUser)"},
  };
  std::vector<std::string> ended;
  for (size_t n = 0; n < std::size(rows); ++n) {
    SCOPED_TRACE(rows[n].name);
    const std::string id = session(static_cast<int>(n));
    ASSERT_FALSE(id.empty());
    rows[n].end(static_cast<int>(n));
    ASSERT_TRUE(WaitFor([&] { return App().UserCount() == 0; }, 10.0));
    ended.push_back(id);
    // Told after the request's reply.
    EXPECT_TRUE(WaitFor([&] { return Table().LiveCount() == 0; }, 10.0)) << Table().LiveCount();
  }
  // Its connection idle, the client gives way to a newcomer at the cap.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TIdleSocket newcomer("127.0.0.7", home_.Server().Port());
  EXPECT_TRUE(WaitFor([&] { return Table().OpenFrom("127.0.0.7") == 1; }, 10.0));
  EXPECT_TRUE(WaitFor([&] { return Table().OpenFrom("127.0.0.6") == 0; }, 10.0));
  Table().WaitIdle();
  const std::string log = ReadFile(ApplicationLogger().FileName());
  for (size_t n = 0; n < ended.size(); ++n) {
    SCOPED_TRACE(rows[n].name);
    const std::string line = "CORBA session " + ended[n] + " ended: ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at + line.size(), std::strlen(rows[n].why), rows[n].why), 0) << log.substr(at, 120);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  }
}

TEST_F(CorbaDeadPeerTest, AcceptedConnectionsCarryTheKeepAlive) {
  TCorbaOptions options;
  options.keepAlive = TCorbaKeepAlive{3, 1, 2};
  Start(options);
  TCorbaClientProcess client(Target());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  std::vector<int> sockets = AcceptedSockets(home_.Server().Port());
  ASSERT_FALSE(sockets.empty());
  for (int fd : sockets) {
    SCOPED_TRACE(fd);
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 2);
  }
}

// A stopped client still answers at the TCP level (its kernel does), so its
// connection stays open: the session time-out ends its session and frees its
// lock, while a live client that calls within the time-out keeps its own.
TEST_F(CorbaDeadPeerTest, FrozenClientLosesItsSessionAndFormLockToTheTimeout) {
  TCorbaOptions options;
  options.sessionTimeoutSeconds = 2;
  options.keepAlive = TCorbaKeepAlive{3, 1, 2};
  Start(options);
  TCorbaClientProcess frozen(Target());
  TCorbaClientProcess live(Target());
  ASSERT_EQ(frozen.Call({"create", kEngineId}), "engine 0");
  ASSERT_EQ(live.Call({"create", kEngineId}), "engine 0");
  for (TCorbaClientProcess* client : {&frozen, &live}) {
    std::string login = client->Call({"exec", "0", "Client.OnClientInit", EventText({{"WinUserName", "tester"}})});
    ASSERT_NE(login.find("Client.CommandGUIEngineCount"), std::string::npos) << login;
  }
  const std::string lockEvent = "FormTest_btnLock_OnClick";
  std::string reply = frozen.Call({"exec", "0", lockEvent, EventText({})});
  ASSERT_NE(reply.find("ok"), std::string::npos) << reply;
  const std::string holder = TCorbaTestUser::FormLockHolder();
  ASSERT_FALSE(holder.empty());
  reply = live.Call({"exec", "0", lockEvent, EventText({})});
  EXPECT_NE(reply.find("busy"), std::string::npos) << reply;

  ASSERT_EQ(::kill(frozen.Pid(), SIGSTOP), 0);
  // The live client keeps calling, never idle for the time-out.
  bool taken = WaitFor(
      [&] {
        std::string answer = live.Call({"exec", "0", lockEvent, EventText({})});
        if (answer.find("ok") != std::string::npos) return true;
        ::usleep(200 * 1000);
        return false;
      },
      30.0);
  ::kill(frozen.Pid(), SIGCONT);
  EXPECT_TRUE(taken);
  EXPECT_NE(TCorbaTestUser::FormLockHolder(), holder);
  EXPECT_EQ(App().UserCount(), 1);
  EXPECT_EQ(TCorbaTestUser::logouts, 1);
  EXPECT_EQ(live.Call({"getfile", "0", "a.pdf", "FILE", ""}), "file:a.pdf");
  // The stopped client, back, finds its session gone.
  EXPECT_EQ(frozen.Call({"getfile", "0", "a.pdf", "FILE", ""}).rfind("exception OBJECT_NOT_EXIST", 0), 0u);
}

}  // namespace
}  // namespace kuvo::test
