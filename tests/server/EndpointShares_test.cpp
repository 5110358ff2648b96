// What one client cannot use up at the SOAP endpoint: its address's share of
// the connections, the door of sessions not logged in yet, connections whose
// peer is unknown, and events beyond the input bounds; and the fault code of
// an unknown method.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ApplicationLogger.h"
#include "CurlClient.h"
#include "Errors.h"
#include "ServerUser.h"
#include "SoapHttpConnection.h"
#include "SoapHttpServer.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ClientEnvelope;
using test::ConnectFrom;
using test::CurlPost;
using test::ElementText;
using test::StatusLine;
using test::TSoapTestHome;
using test::TSoapTestServer;

const std::string kEmptyInput = "{\r\n;\r\n}\r\n";

std::string Ask(int fd) {
  const std::string request = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}));
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  return StatusLine(fd);
}

// True when the server closed the connection (within 10 s).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

struct TFds {
  std::vector<int> fds;
  ~TFds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// ---- the connections of one address -----------------------------------------

TEST(ConnectionShare, OneAddressHoldsAtMostItsShare) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
  TSoapLimits limits;
  limits.maxConnections = 8;  // a share of 2
  TSoapTestServer server(limits);
  TFds fds;
  const int a1 = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
  const int a2 = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  ASSERT_TRUE(test::WaitFor([&] {
    int n = 0;
    server.OnNetworkThread([&] { n = server.Server().ClientCountFrom("127.0.0.2"); });
    return n == 2;
  }));
  // One more from the address is turned away; others are not.
  const int a3 = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
  EXPECT_EQ(StatusLine(a3).substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(ClosedByServer(a3));
  EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.0.3", server.Port()))), "HTTP/1.1 200 OK");
  EXPECT_EQ(Ask(a1), "HTTP/1.1 200 OK");
}

// At the cap a new address gets in once a connection is idle: the one idle
// longest makes room, whatever its address. Before that, connections just
// accepted, whose requests may be on their way, are not idle: a new address
// takes the place of one of the address beyond its share (503 to it).
TEST(ConnectionShare, AtTheCapTheOneIdleLongestGoes) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
  TSoapLimits limits;
  limits.maxConnections = 4;
  limits.maxConnectionsPerAddress = 3;
  TSoapTestServer server(limits);
  TFds fds;
  const int b1 = fds.Add(ConnectFrom("127.0.0.3", server.Port()));
  std::vector<int> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(fds.Add(ConnectFrom("127.0.0.2", server.Port())));
    // In order: the first is the oldest.
    ASSERT_TRUE(test::WaitFor([&] { return server.ClientCount() == static_cast<size_t>(i + 2); }));
  }
  EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.0.4", server.Port()))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(a[0]).substr(0, 12), "HTTP/1.1 503");
  std::this_thread::sleep_for(TSoapHttpConnection::kFirstBytesDue + std::chrono::milliseconds(200));
  EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.0.5", server.Port()))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(ClosedByServer(b1));
  EXPECT_EQ(Ask(a[1]), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.ClientCount(), 4u);
}

// ---- who gives way at the cap -------------------------------------------------

// The one rule, over a connection's record and its age, with the default
// limits (head grace 20 s, 500 bytes a second for a head, 1024 for a body
// and a reply): what the ranking and the decision both read.
TEST(GiveWayRule, EachRecordStandsSo) {
  using TPhase = TSoapHttpConnection::TPhase;
  using TReason = standing::TKind;
  const struct {
    const char* name;
    TPhase phase;
    int ageMs;
    uint64_t bytes;
    TReason reason;
    int64_t key;  // in sixteenths of the minimum pace; -1: not checked
  } rows[] = {
      {"just accepted", TPhase::kNew, 900, 0, TReason::kYoung, -1},
      {"accepted a second ago, silent", TPhase::kNew, 1000, 0, TReason::kIdle, -1},
      {"a reply handed to the kernel, first look not yet", TPhase::kQueued, 500, 0, TReason::kBetween, -1},
      {"a reply handed to the kernel long ago", TPhase::kQueued, 20000, 0, TReason::kIdle, -1},
      {"between requests within the head grace", TPhase::kWaiting, 19000, 0, TReason::kBetween, -1},
      {"between requests past the head grace", TPhase::kWaiting, 20000, 0, TReason::kIdle, -1},
      {"a kept-alive client's next head, just begun", TPhase::kNextHead, 900, 1, TReason::kBetween, -1},
      {"a kept-alive client's next head trickled", TPhase::kNextHead, 2000, 10, TReason::kSlow, 0},
      {"a first head at the pace", TPhase::kHead, 2000, 1000, TReason::kPaced, -1},
      {"a first head trickled past its grace", TPhase::kHead, 30000, 300, TReason::kSlow, 0},
      {"a body in its first second", TPhase::kBody, 900, 0, TReason::kPaced, -1},
      {"a body at 20 bytes a second", TPhase::kBody, 3000, 60, TReason::kSlow, 4},
      {"a body at half the pace", TPhase::kBody, 4000, 2048, TReason::kSlow, 9},
      {"a body at the pace", TPhase::kBody, 4000, 4096, TReason::kPaced, -1},
      {"a reply not taken", TPhase::kReply, 5000, 0, TReason::kSlow, 2},
      {"a reply taken at the pace", TPhase::kReply, 5000, 5120, TReason::kPaced, -1},
      {"a worker answers", TPhase::kBusy, 60000, 0, TReason::kWorking, -1},
  };
  const TSoapLimits limits;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TSoapHttpConnection::TPhaseHint record{row.phase, now - std::chrono::milliseconds(row.ageMs), row.bytes};
    const standing::TStanding standing = TSoapHttpConnection::Standing(record, now, limits);
    EXPECT_STREQ(standing::KindName(standing.kind), standing::KindName(row.reason));
    if (row.key >= 0) EXPECT_EQ(standing.key, row.key);
    if (standing.kind == TReason::kIdle) EXPECT_EQ(standing.key, record.since.time_since_epoch().count());
  }
}

// Connections kept alive after a reply their clients took, silent within
// the head grace, beside bodies trickled below the minimum pace: at the cap a
// new client is served and a slow body gives way (its client hears 503).
TEST(GiveWayRule, KeptAliveClientsDoNotHideASlowBody) {
  const struct {
    int cap, keptAlive, slowBodies;
  } rows[] = {{20, 18, 2}, {60, 50, 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.keptAlive) + " kept alive and " + std::to_string(row.slowBodies) +
                 " slow bodies at a cap of " + std::to_string(row.cap));
    TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
    TSoapLimits limits;
    limits.maxConnections = row.cap;
    TSoapTestServer server(limits);
    TFds fds;
    for (int i = 0; i < row.keptAlive; ++i) {
      const std::string from = "127.0.2." + std::to_string(1 + i);
      ASSERT_EQ(Ask(fds.Add(ConnectFrom(from.c_str(), server.Port()))), "HTTP/1.1 200 OK");
    }
    std::vector<int> bodies;
    const std::string head = "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n"
                             "<soap:Envelope";
    for (int i = 0; i < row.slowBodies; ++i) {
      const std::string from = "127.0.3." + std::to_string(1 + i);
      bodies.push_back(fds.Add(ConnectFrom(from.c_str(), server.Port())));
      ASSERT_EQ(::send(bodies.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    ASSERT_TRUE(test::WaitFor([&] { return server.ClientCount() == static_cast<size_t>(row.cap); }));
    // The replies' first look is done, the bodies are past their first second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int newcomers = std::min(3, row.slowBodies);
    for (int i = 0; i < newcomers; ++i)
      EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.4.1", server.Port()))), "HTTP/1.1 200 OK") << "newcomer " << i;
    // Each newcomer's place was a slow body's, answered 503 before its close.
    int answered503 = 0;
    for (int fd : bodies) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && StatusLine(fd).rfind("HTTP/1.1 503", 0) == 0) ++answered503;
    }
    EXPECT_EQ(answered503, newcomers);
  }
}

// What an attacker's sockets do at the cap, each reopened when the server
// closed it: kSilent ones send nothing and are closed and opened again every
// 0.9 s (always "just accepted"); kTrickled ones send a request head a byte
// every 0.9 s; kKeptAlive ones send one tiny request and then wait, kept
// alive, within the head grace.
enum class TFloodHold { kSilent, kTrickled, kKeptAlive };

struct TFloodHolders {
  TFloodHold hold;
  int addresses;  // 127.0.6.1 and on for the first group, 127.0.7.1 for the next, ...
  int each;
};

// The attacker's sockets, visited in turn every 0.9 s until stop.
class TFlood {
 public:
  TFlood(uint16_t port, std::vector<TFloodHolders> groups) : port_(port) {
    for (size_t g = 0; g < groups.size(); ++g)
      for (int a = 0; a < groups[g].addresses; ++a)
        for (int i = 0; i < groups[g].each; ++i)
          sockets_.push_back({groups[g].hold, "127.0." + std::to_string(6 + g) + "." + std::to_string(1 + a)});
    thread_ = std::thread([this] { Run(); });
  }
  ~TFlood() {
    stop_ = true;
    thread_.join();
    for (TSocket& s : sockets_)
      if (s.fd >= 0) ::close(s.fd);
  }

 private:
  struct TSocket {
    TFloodHold hold;
    std::string from;
    int fd = -1;
  };
  static bool Closed(int fd) {
    char drop[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  void Visit(TSocket& s) {
    const bool reopen = s.fd < 0 || s.hold == TFloodHold::kSilent || Closed(s.fd);
    if (reopen) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = ConnectFrom(s.from.c_str(), port_);
      if (s.fd >= 0 && s.hold == TFloodHold::kKeptAlive)
        ::send(s.fd, kTinyRequest.data(), kTinyRequest.size(), MSG_NOSIGNAL);
    }
    if (s.fd >= 0 && s.hold == TFloodHold::kTrickled) ::send(s.fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void Run() {
    const auto period = std::chrono::microseconds(900000 / std::max<size_t>(1, sockets_.size()));
    for (size_t i = 0; !stop_; i = (i + 1) % sockets_.size()) {
      Visit(sockets_[i]);
      std::this_thread::sleep_for(period);
    }
  }
  inline static const std::string kTinyRequest = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}));
  uint16_t port_;
  std::vector<TSocket> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Beside each attacker an office of one address, whose clients (offices at
// once) send their requests 20 ms after their connects, is served: the
// attacker's connections give way to it, none of the office's requests is
// closed without an answer.
TEST(GiveWayRule, ReconnectingSilentSocketsDoNotKeepAnOfficeOut) {
  const struct {
    const char* name;
    int cap;
    std::vector<TFloodHolders> holders;
    int offices;  // clients at once
    int requests;
  } rows[] = {
      {"silent sockets from 8 addresses", 40, {{TFloodHold::kSilent, 8, 10}}, 1, 60},
      {"trickled heads from 4 addresses beside a reconnect loop", 40,
       {{TFloodHold::kTrickled, 4, 10}, {TFloodHold::kSilent, 1, 2}}, 1, 40},
      {"kept-alive connections from 4 addresses", 40, {{TFloodHold::kKeptAlive, 4, 10}}, 1, 40},
  };
  int office = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each office's requests open sessions: its own address, whose door
    // they do not fill.
    const std::string officeAddress = "127.0.5." + std::to_string(++office);
    TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
    TSoapLimits limits;
    limits.maxConnections = row.cap;
    TSoapTestServer server(limits);
    std::atomic<int> refused{0}, other{0};
    {
      TFlood flood(server.Port(), row.holders);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the flood holds the cap
      const std::string request = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}));
      std::vector<std::thread> office;
      for (int t = 0; t < row.offices; ++t)
        office.emplace_back([&] {
          for (int i = 0; i < row.requests / row.offices; ++i) {
            TFds fds;
            const int fd = fds.Add(ConnectFrom(officeAddress.c_str(), server.Port()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            const std::string status = StatusLine(fd);
            if (status.rfind("HTTP/1.1 503", 0) == 0) {
              ++refused;
            } else if (status != "HTTP/1.1 200 OK") {
              ++other;
            }
          }
        });
      for (std::thread& t : office) t.join();
    }
    EXPECT_EQ(other, 0);  // never closed without an answer
    EXPECT_LE(refused, row.requests / 20) << refused << " of " << row.requests << " refused";
  }
}

// An office's burst, whose requests come 200 ms after its connects, beside
// kept-alive connections of another address waiting within the head grace:
// newcomers of a third address take the places of the kept-alive ones, and
// every request of the burst is answered.
TEST(GiveWayRule, AnOfficesBurstStaysWhileKeptAliveConnectionsWait) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
  TSoapLimits limits;
  limits.maxConnections = 50;
  limits.maxConnectionsPerAddress = 40;
  TSoapTestServer server(limits);
  TFds fds;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Ask(fds.Add(ConnectFrom("127.0.2.1", server.Port()))), "HTTP/1.1 200 OK");
  std::vector<int> burst;
  for (int i = 0; i < 10; ++i) burst.push_back(fds.Add(ConnectFrom("127.0.3.1", server.Port())));
  ASSERT_TRUE(test::WaitFor([&] { return server.ClientCount() == 50u; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.4.1", server.Port()))), "HTTP/1.1 200 OK") << "newcomer " << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (size_t i = 0; i < burst.size(); ++i) EXPECT_EQ(Ask(burst[i]), "HTTP/1.1 200 OK") << "burst " << i;
}

TEST(ConnectionShare, ShareFromTheSettings) {
  TSoapTestHome home;
  struct Case {
    const char* conf;
    int share;
  } cases[] = {
      {"", 250},
      {"SOAPMaxConnections=10\n", 2},
      {"SOAPMaxConnections=3\n", 1},
      {"SOAPMaxConnectionsPerAddress=40\n", 40},
      {"SOAPMaxConnections=10\nSOAPMaxConnectionsPerAddress=40\n", 10},
      {"SOAPMaxConnectionsPerAddress=0\n", 250},
      {"SOAPMaxConnectionsPerAddress=x\n", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    home.WriteSettings(std::string("[General]\n") + c.conf);
    EXPECT_EQ(TSoapLimits::FromSettings(home.ConfFile()).ConnectionShare(), c.share);
  }
}

// ---- the body memory of one address ---------------------------------------------

// A head announcing a body of length bytes and the first sent of them.
std::string PartOfABody(size_t length, size_t sent) {
  return "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(sent, ' ');
}

bool SendAllOf(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kBodyRefusal = "further bodies beyond are answered 503";

class BodyBudgetShare : public ::testing::Test {
 protected:
  int64_t BodyBytesFrom(TSoapTestServer& server, const std::string& peer) {
    int64_t n = 0;
    server.OnNetworkThread([&] { n = server.Server().BodyBytesFrom(peer); });
    return n;
  }
  int ConnectionsFrom(TSoapTestServer& server, const std::string& peer) {
    int n = 0;
    server.OnNetworkThread([&] { n = server.Server().ClientCountFrom(peer); });
    return n;
  }
  std::string Log() { return test::ReadFile(home_.Dir() / "log/kuvoport.log"); }

  TSoapTestHome home_{"[General]\nIPAddress=192.0.2.1\n"};
};

// Connections of one address that stall halfway through large bodies hold
// at most its share; the rest of the budget serves other addresses, and the
// refusals of the run make one log line.
TEST_F(BodyBudgetShare, OneAddressHoldsItsShareAndAnotherIsServed) {
  TSoapLimits limits;
  limits.maxBodyBytesInFlight = 1 << 20;  // a share of 256 KiB
  limits.minBodyBytesPerSecond = 0;
  TSoapTestServer server(limits);
  TFds fds;
  for (int i = 0; i < 8; ++i) {
    const int fd = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAllOf(fd, PartOfABody(200000, 100000)));
  }
  // Each of them needs 100000 bytes: at most two fit in the share.
  ASSERT_TRUE(test::WaitFor([&] { return ConnectionsFrom(server, "127.0.0.2") <= 2; }, 30s))
      << ConnectionsFrom(server, "127.0.0.2") << " connections hold " << BodyBytesFrom(server, "127.0.0.2");
  EXPECT_LE(BodyBytesFrom(server, "127.0.0.2"), 256 << 10);
  EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.0.3", server.Port()))), "HTTP/1.1 200 OK");
  EXPECT_EQ(Count(Log(), kBodyRefusal), 1u) << Log();
}

// What a body is charged is what it brought, not the buffer kept for the
// rest of what it announced.
TEST_F(BodyBudgetShare, TheChargeIsTheBytesReceived) {
  TSoapLimits limits;
  limits.minBodyBytesPerSecond = 0;
  TSoapTestServer server(limits);
  TFds fds;
  const int fd = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
  ASSERT_GE(fd, 0);
  const size_t sent = (4 << 20) + 1000;
  ASSERT_TRUE(SendAllOf(fd, PartOfABody(8 << 20, sent)));
  ASSERT_TRUE(test::WaitFor([&] { return BodyBytesFrom(server, "127.0.0.2") >= static_cast<int64_t>(sent); }, 30s));
  EXPECT_LE(BodyBytesFrom(server, "127.0.0.2"), static_cast<int64_t>(sent + (64 << 10)));
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(test::WaitFor([&] { return BodyBytesFrom(server, "127.0.0.2") == 0; }));
}

// A connection keeps its address's counter: a sweep of the table (once it
// grows past its mark) leaves a kept counter in the table, so the address's
// bytes stay those the connection took, and takes the counters at zero that
// nobody keeps.
TEST(AddressCounters, AKeptCounterOutlivesTheSweeps) {
  TBodyBudget budget(1 << 30, 1000);
  const TAddressCounter kept = budget.Counter("10.0.0.1");
  ASSERT_TRUE(budget.TryTake(*kept, 600, 0));
  budget.Give(*kept, 600);
  for (int i = 0; i < 5000; ++i) {
    const std::string peer = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ASSERT_TRUE(budget.TryTake(*budget.Counter(peer), 10, 0));
    budget.Give(peer, 10);
  }
  ASSERT_TRUE(budget.TryTake(*kept, 700, 0));
  EXPECT_EQ(budget.UsedBy("10.0.0.1"), 700);
  EXPECT_FALSE(budget.TryTake(*budget.Counter("10.0.0.1"), 400, 0)) << "a second connection of the address within its share";
  EXPECT_EQ(budget.Counter("10.0.0.1"), kept);
  budget.Give(*kept, 700);
  EXPECT_EQ(budget.Used(), 0);
}

// A run of refusals is logged once; after a quiet spell the next one is
// logged again.
TEST_F(BodyBudgetShare, TheFirstRefusalOfARunIsLogged) {
  TBodyBudget budget(1000, 250);
  const auto start = TBodyBudget::TClock::now();
  for (int i = 0; i < 5; ++i) budget.NoteRefusal("10.0.0.1", start + std::chrono::seconds(i * 10));
  EXPECT_EQ(Count(Log(), kBodyRefusal), 1u);
  budget.NoteRefusal("10.0.0.1", start + std::chrono::seconds(40) + TBodyBudget::kQuietSpell);
  EXPECT_EQ(Count(Log(), kBodyRefusal), 2u) << Log();
}

// A body that moves, but slower than the minimum rate, is closed; one at a
// fair pace is read whole.
TEST_F(BodyBudgetShare, ABodySlowerThanTheMinimumRateIsClosed) {
  TSoapLimits limits;
  limits.minBodyBytesPerSecond = 1000;
  limits.bodyRateWindow = 1s;
  TSoapTestServer server(limits);
  TFds fds;
  const int slow = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAllOf(slow, PartOfABody(100000, 10)));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      std::this_thread::sleep_for(50ms);
      ::send(slow, " ", 1, MSG_NOSIGNAL);
    }
  });
  // About 80 KB a second, in pieces.
  const std::string request = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}) +
                                                                       std::string(40000, ' '));
  const int fair = fds.Add(ConnectFrom("127.0.0.3", server.Port()));
  for (size_t at = 0; at < request.size(); at += 4000) {
    ASSERT_TRUE(SendAllOf(fair, request.substr(at, 4000)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(StatusLine(fair), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(slow), "HTTP/1.1 408 Request Timeout");
  stop = true;
  trickle.join();
  EXPECT_NE(Log().find("below the minimum of 1000 bytes a second"), std::string::npos) << Log();
}

TEST_F(BodyBudgetShare, SettingsFromTheFile) {
  struct Case {
    const char* conf;
    int64_t share;
    int64_t rate;
    int windowSeconds;
  } cases[] = {
      {"", 128 << 20, 1024, 20},
      {"SOAPMaxBodyMemory=1000\n", 250, 1024, 20},
      {"SOAPMaxBodyMemory=1000\nSOAPMaxBodyMemoryPerAddress=400\n", 400, 1024, 20},
      {"SOAPMaxBodyMemory=1000\nSOAPMaxBodyMemoryPerAddress=5000\n", 1000, 1024, 20},
      {"SOAPMaxBodyMemoryPerAddress=0\nSOAPMinBodyRate=0\n", 128 << 20, 0, 20},
      {"SOAPMaxBodyMemoryPerAddress=x\nSOAPMinBodyRate=-5\nSOAPBodyRateWindow=0\n", 128 << 20, 1024, 20},
      {"SOAPMinBodyRate=100\nSOAPBodyRateWindow=5\n", 128 << 20, 100, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    home_.WriteSettings(std::string("[General]\n") + c.conf);
    const TSoapLimits l = TSoapLimits::FromSettings(home_.ConfFile());
    EXPECT_EQ(l.BodyShare(), c.share);
    EXPECT_EQ(l.minBodyBytesPerSecond, c.rate);
    EXPECT_EQ(l.bodyRateWindow, std::chrono::seconds(c.windowSeconds));
  }
}

// ---- slow bodies at the connection cap ------------------------------------------

// At the cap with no connection idle, the body below the minimum pace that
// advances slowest makes room for a new client, of the largest holder when
// two are alike.
TEST(SlowBodyAtTheCap, TheSlowestBodyOfTheLargestHolderGoes) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
  TSoapLimits limits;
  limits.maxConnections = 4;
  limits.maxConnectionsPerAddress = 3;
  limits.minBodyBytesPerSecond = 1024;  // over the default window: none is closed for its pace here
  TSoapTestServer server(limits);
  TFds fds;
  const std::string request = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}));
  const size_t head = request.find("\r\n\r\n") + 4;
  auto startBody = [&](const char* from, size_t bodyBytes) {
    const int fd = fds.Add(ConnectFrom(from, server.Port()));
    EXPECT_TRUE(SendAllOf(fd, request.substr(0, head + bodyBytes)));
    return fd;
  };
  const int other = startBody("127.0.0.3", 1);
  const int slowest = startBody("127.0.0.2", 1);
  const int faster = startBody("127.0.0.2", 100);
  const int third = startBody("127.0.0.2", 100);
  ASSERT_TRUE(test::WaitFor([&] { return server.ClientCount() == 4; }));
  // A body has its first second before it counts as below the pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Ask(fds.Add(ConnectFrom("127.0.0.4", server.Port()))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(slowest), "HTTP/1.1 503 Service Unavailable");
  // The others finish their requests.
  for (int fd : {other, faster, third}) {
    const size_t sent = fd == other ? 1 : 100;
    ASSERT_TRUE(SendAllOf(fd, request.substr(head + sent)));
    EXPECT_EQ(StatusLine(fd), "HTTP/1.1 200 OK");
  }
}

// ---- the pace of a request head -----------------------------------------------

// A head trickled in below the minimum rate is answered 408 once its grace
// is over; one that keeps coming at an ordinary pace for longer than the
// grace is answered.
TEST(HeadRate, AHeadSlowerThanTheMinimumIsClosedAfterItsGrace) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
  const struct {
    const char* conf;
    int graceSeconds;
    int64_t rate;
  } settings[] = {
      {"", 20, 500},
      {"SOAPHeadGrace=5\nSOAPMinHeadRate=0\n", 5, 0},
      {"SOAPHeadGrace=0\nSOAPMinHeadRate=-1\n", 20, 500},
      {"SOAPHeadGrace=x\nSOAPMinHeadRate=100\n", 20, 100},
  };
  for (const auto& c : settings) {
    SCOPED_TRACE(c.conf);
    home.WriteSettings(std::string("[General]\n") + c.conf);
    const TSoapLimits l = TSoapLimits::FromSettings(home.ConfFile());
    EXPECT_EQ(l.headGrace, std::chrono::seconds(c.graceSeconds));
    EXPECT_EQ(l.minHeadBytesPerSecond, c.rate);
  }
  home.WriteSettings("[General]\nIPAddress=192.0.2.1\n");
  TSoapLimits limits;
  limits.headGrace = 1s;
  limits.minHeadBytesPerSecond = 100;
  TSoapTestServer server(limits);
  TFds fds;
  const std::string request = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}));
  // A byte every 200 ms, and 20 bytes every 100 ms (the whole request in
  // about two seconds).
  const int slow = fds.Add(ConnectFrom("127.0.0.2", server.Port()));
  const int steady = fds.Add(ConnectFrom("127.0.0.3", server.Port()));
  ASSERT_GE(slow, 0);
  ASSERT_GE(steady, 0);
  for (size_t at = 0; at < request.size(); at += 20) {
    if (at % 40 == 0) ::send(slow, request.data() + at / 40, 1, MSG_NOSIGNAL);
    ASSERT_TRUE(SendAllOf(steady, request.substr(at, 20)));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StatusLine(steady), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(slow), "HTTP/1.1 408 Request Timeout");
  const std::string log = test::ReadFile(home.Dir() / "log/kuvoport.log");
  EXPECT_NE(log.find("below the minimum of 100 bytes a second after a grace of 1 s"), std::string::npos) << log;
}

// ---- connections without a peer address --------------------------------------

TEST(UnknownPeerClosed, AConnectionWithoutAPeerIsClosedUnread) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\nDebugMode=1\n"};
  asio::io_context io;  // the sockets handed over below
  TSoapTestServer server;
  // Reset by its client before the server took it.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int client = test::RawConnect(acceptor.local_endpoint().port());
  ASSERT_GE(client, 0);
  const std::string request = test::PostRequest(kSoapServicePath, ClientEnvelope("Connect", {}));
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  linger hard{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(client);
  asio::ip::tcp::socket reset = acceptor.accept();
  asio::error_code ec;
  reset.remote_endpoint(ec);
  if (!ec) GTEST_SKIP() << "this kernel still names the peer of a reset connection";
  // Never connected.
  asio::ip::tcp::socket unconnected(io);
  unconnected.open(asio::ip::tcp::v4());

  server.OnNetworkThread([&] {
    server.Server().OnAccepted(std::move(reset));
    server.Server().OnAccepted(std::move(unconnected));
    // Not a client, not for a moment.
    EXPECT_EQ(server.Server().ClientCount(), 0u);
    EXPECT_EQ(server.Server().UnknownPeerCloses(), 2u);
  });
  EXPECT_EQ(SOAPUserList().Count(), 0);
  EXPECT_NE(test::ReadFile(home.Dir() / "log/kuvoport.log").find("their peer address unknown"), std::string::npos);
  // A client with an address is served as ever.
  EXPECT_EQ(CurlPost(server.Port(), ClientEnvelope("Connect", {})).status, 200);
}

// ---- sessions at the door ------------------------------------------------------

class PreLoginExpiry : public ::testing::Test {
 protected:
  ~PreLoginExpiry() override {
    SOAPUserList().SetLoginTimeout(0ms);
    SOAPUserList().SetMaxWaitingSessionsPerAddress(100);
    SOAPUserList().SetMaxSessionsPerAddress(1000);
  }
  static std::shared_ptr<Te3SOAPServerUser> Open(const std::string& peer) {
    Te3SOAPParser p;
    p.SetMethodName("Connect");
    return SOAPUserList().FindOrCreate("", kSoapServicePath, p, peer);
  }
  static void LogIn(Te3SOAPServerUser& session) {
    session.User()->IExecuteEvent("", "", "", "Client.OnClientInit", kEmptyInput);
    ASSERT_TRUE(session.LoggedIn());
  }
  TSoapTestHome home_{"[General]\nIPAddress=192.0.2.1\nDebugMode=1\n"};
};

TEST_F(PreLoginExpiry, SessionsNotLoggedInEndAfterTheLoginTimeout) {
  using TClock = TSOAPUserList::TClock;
  SOAPUserList().SetLoginTimeout(300s);
  const TClock::time_point start = TClock::now();
  std::shared_ptr<Te3SOAPServerUser> door = Open("10.0.0.1"), in = Open("10.0.0.1"), held = Open("10.0.0.1");
  LogIn(*in);
  const std::string doorId = door->Id(), inId = in->Id();
  door.reset();
  in.reset();
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + 299s), 0);
  // The one a request holds stays.
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + 302s), 1);
  EXPECT_FALSE(SOAPUserList().Find(doorId));
  EXPECT_TRUE(SOAPUserList().Find(inId));
  EXPECT_EQ(SOAPUserList().Count(), 2);
  EXPECT_NE(test::ReadFile(home_.Dir() / "log/kuvoport.log")
                .find("SOAP session " + doorId + " ended: not logged in 30"),
            std::string::npos);
  held.reset();
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + 302s), 1);
  // Time-out 0: never.
  SOAPUserList().SetLoginTimeout(0ms);
  Open("10.0.0.1");
  EXPECT_EQ(SOAPUserList().ExpireIdle(start + 1000h), 0);
}

// The door of an address has a cap of its own; logged-in sessions are
// counted apart.
TEST_F(PreLoginExpiry, TheDoorHasACapOfItsOwn) {
  SOAPUserList().SetMaxWaitingSessionsPerAddress(3);
  SOAPUserList().SetMaxSessionsPerAddress(2);
  std::vector<std::shared_ptr<Te3SOAPServerUser>> s;
  for (int i = 0; i < 3; ++i) s.push_back(Open("10.0.0.1"));
  EXPECT_THROW(Open("10.0.0.1"), ESoapLimitError);
  EXPECT_TRUE(Open("10.0.0.2"));
  // A login (noted by the list only later) makes room at the door.
  LogIn(*s[0]);
  s.push_back(Open("10.0.0.1"));
  EXPECT_EQ(SOAPUserList().CountWaitingFrom("10.0.0.1"), 3);
  LogIn(*s[1]);
  SOAPUserList().NoteLogin(*s[1]);
  EXPECT_EQ(SOAPUserList().CountWaitingFrom("10.0.0.1"), 2);
  // Two logged in: the address's share of logged-in sessions is taken.
  try {
    Open("10.0.0.1");
    ADD_FAILURE() << "opened beyond the share of logged-in sessions";
  } catch (const ESoapLimitError& e) {
    EXPECT_STREQ(e.what(), "Too many open SOAP sessions from this address");
  }
  SOAPUserList().Remove(s[0]->Id());
  EXPECT_TRUE(Open("10.0.0.1"));
  EXPECT_EQ(SOAPUserList().CountFrom("10.0.0.1"), 4);
}

// Over HTTP: a flood of bare Connects fills the door of its address for the
// login time-out only; a client of the address that logged in meanwhile
// goes on, and after the time-out a new one gets in.
TEST_F(PreLoginExpiry, AFloodOfConnectsHoldsTheDoorOnlyUntilTheLoginTimeout) {
  SOAPUserList().SetMaxWaitingSessionsPerAddress(4);
  SOAPUserList().SetLoginTimeout(300s);
  TSoapTestServer server;
  auto connect = [&] { return CurlPost(server.Port(), ClientEnvelope("Connect", {})); };
  const std::string office = ElementText(connect().body, "ServerUserID");
  test::TCurlReply login = CurlPost(
      server.Port(), ClientEnvelope("ExecuteEvent", {{"ServerUserID", office},
                                                     {"EventName", "Client.OnClientInit"},
                                                     {"EventValues", kEmptyInput}}));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(SOAPUserList().CountWaitingFrom("127.0.0.1"), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(connect().status, 200);
  test::TCurlReply refused = connect();
  EXPECT_EQ(ElementText(refused.body, "faultstring"), "Too many open SOAP sessions from this address");
  test::TCurlReply echo = CurlPost(
      server.Port(), ClientEnvelope("ExecuteEvent", {{"ServerUserID", office},
                                                     {"EventName", "Test_Echo"},
                                                     {"EventValues", test::InputText({{"Text", "hi"}})}}));
  EXPECT_NE(echo.body.find("hi"), std::string::npos) << echo.body;
  EXPECT_EQ(SOAPUserList().ExpireIdle(TSOAPUserList::TClock::now() + 301s), 4);
  EXPECT_EQ(connect().status, 200);
  EXPECT_TRUE(SOAPUserList().Find(office));
}

// ---- event input bounds and the unknown method, over HTTP ---------------------

TEST(EventInputBoundsSoap, AnEventBeyondTheBoundsIsAFault) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\nEventInputMaxEntries=2\n"};
  TSoapTestServer server;
  const std::string id = ElementText(CurlPost(server.Port(), ClientEnvelope("Connect", {})).body, "ServerUserID");
  auto event = [&](const std::string& name, const std::string& values) {
    return CurlPost(server.Port(), ClientEnvelope("ExecuteEvent", {{"ServerUserID", id},
                                                                   {"EventName", name},
                                                                   {"EventValues", values}}));
  };
  ASSERT_EQ(event("Client.OnClientInit", kEmptyInput).status, 200);
  test::TCurlReply refused = event("Test_Echo", test::InputText({{"Text", "a"}, {"B", "b"}, {"C", "c"}}));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ElementText(refused.body, "faultstring"),
            "Server Error: Event Test_Echo refused: its input has 3 entries, beyond the limit of 2!");
  test::TCurlReply served = event("Test_Echo", test::InputText({{"Text", "a"}, {"B", "b"}}));
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(ElementText(served.body, "return").find("Echo.Text"), std::string::npos) << served.body;
}

TEST(UnknownMethodFaultcode, TheFaultCodeNamesTheMethod) {
  TSoapTestHome home{"[General]\nIPAddress=192.0.2.1\n"};
  TSoapTestServer server;
  const std::string id = ElementText(CurlPost(server.Port(), ClientEnvelope("Connect", {})).body, "ServerUserID");
  const std::string longName(3000, 'M');
  struct Case {
    const char* what;
    std::string body;
    std::string faultcode;
  } cases[] = {
      {"first request", ClientEnvelope("FooBar", {}), "SOAP-ENV:Server.FooBar"},
      {"in a session", ClientEnvelope("FooBar", {{"ServerUserID", id}}), "SOAP-ENV:Server.FooBar"},
      {"no method", "<Envelope><Body/></Envelope>", "SOAP-ENV:Server."},
      {"long name", ClientEnvelope(longName, {}),
       "SOAP-ENV:Server." + CapClientText(longName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TCurlReply r = CurlPost(server.Port(), c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ElementText(r.body, "faultcode"), c.faultcode);
    EXPECT_NE(ElementText(r.body, "faultstring").find("is not supported!"), std::string::npos);
  }
  EXPECT_EQ(SOAPUserList().Count(), 1);
}

}  // namespace
}  // namespace kuvo
