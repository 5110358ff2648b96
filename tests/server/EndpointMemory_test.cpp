// What the endpoint holds between requests and while replies are written:
// the bytes of replies queued for slow readers are bounded per client address
// and in total, and a connection keeps nothing of a request once its reply
// went out.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <atomic>
#include <memory>
#include <thread>
#include <string>

#include "ReplyStreams.h"
#include "ServerUser.h"
#include "SoapHttpConnection.h"
#include "SoapHttpServer.h"
#include "SoapServerUser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::ClientEnvelope;
using test::ElementText;
using test::Exchange;
using test::PostRequest;
using test::RawConnect;
using test::THttpResponse;
using test::TSoapTestHome;
using test::TSoapTestServer;
using test::WaitFor;
using test::kServicePath;

constexpr const char* kPeer = "127.0.0.1";

void SendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one whole response with a Content-Length body; "" when the peer
// closes or 10 s pass without a byte.
std::string ReadResponse(int fd) {
  std::string in;
  char buf[65536];
  size_t need = std::string::npos;
  while (in.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      if (at == std::string::npos || at > end) return in;
      need = end + 4 + std::stoul(in.substr(at + 16));
    }
  }
  return in;
}

// A new session's id.
std::string Connect(uint16_t port) {
  return ElementText(Exchange(port, PostRequest(kServicePath, ClientEnvelope("Connect", {}))).body, "ServerUserID");
}

// A Connect of the session, its envelope followed by padding blanks up to
// at least size bytes.
std::string PaddedConnect(const std::string& id, size_t size) {
  std::string envelope = ClientEnvelope("Connect", {{"ServerUserID", id}});
  return PostRequest(kServicePath, envelope + std::string(size > envelope.size() ? size - envelope.size() : 0, ' '));
}

// A session with a file of size bytes ("z") in its work folder, and the
// request that fetches it (answered with size / 3 * 4 bytes of "enp6"), whole
// or, with type "BPART", its first chunk.
struct TDownload {
  std::string id;
  std::string request;
};
TDownload FileDownload(uint16_t port, size_t size, const char* type = "FILE") {
  TDownload d;
  d.id = Connect(port);
  std::shared_ptr<Te3SOAPServerUser> session = SOAPUserList().Find(d.id);
  EXPECT_TRUE(session && session->User());
  if (!session || !session->User()) return d;
  const std::string path = session->User()->WorkFolder() + "big.bin";
  std::ofstream(path, std::ios::binary) << std::string(size, 'z');
  d.request = PostRequest(kServicePath, ClientEnvelope("GetFile", {{"ServerUserID", d.id}, {"FileName", "big.bin"},
                                                                   {"FileType", type}, {"Path", path}}));
  return d;
}

bool IsBusyFault(const THttpResponse& r) {
  return r.status == 500 && ElementText(r.body, "faultstring").rfind("Server busy", 0) == 0;
}

class EndpointMemory : public ::testing::Test {
 protected:
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n"};
};

// ---- a kept-alive connection between requests ----------------------------------

class KeepAliveFreesTheRequest : public EndpointMemory {};

TEST_F(KeepAliveFreesTheRequest, AnIdleConnectionHoldsNothingOfItsLastBody) {
  TSoapTestServer server;
  const std::string id = Connect(server.Port());
  constexpr size_t kBig = 4 << 20;
  struct TCase {
    const char* name;
    std::string request;
    int status;
  };
  const TCase cases[] = {
      {"not an envelope", PostRequest(kServicePath, std::string(kBig, 'k')), 500},
      {"no such session", PaddedConnect(std::string(32, '0'), kBig), 500},
      {"answered", PaddedConnect(id, kBig), 200},
  };
  ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect(server.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    const std::string reply = ReadResponse(fd);
    ASSERT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply.substr(0, 200);
    // The connection stays open and idle: it keeps no more than a head's
    // buffer.
    EXPECT_TRUE(WaitFor([&] { return server.Server().RequestBytesHeld() < (64 << 10); }, 30s))
        << server.Server().RequestBytesHeld();
    EXPECT_EQ(server.Server().BodyBytesInFlight(), 0);
    EXPECT_EQ(server.ClientCount(), 1u);
    // And it serves its next request.
    SendAll(fd, PaddedConnect(id, 0));
    EXPECT_NE(ReadResponse(fd).find(">True<"), std::string::npos);
    ::close(fd);
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }));
  }
}

// ---- the bytes of replies being written ----------------------------------------

class ReplyBytesBound : public EndpointMemory {
 protected:
  // A client that sends its request and does not read: the reply stays
  // queued (its receive buffer is small).
  int StalledReader(uint16_t port, const std::string& request) {
    int fd = RawConnect(port, 0, 4096);
    EXPECT_GE(fd, 0);
    SendAll(fd, request);
    return fd;
  }
};

TEST_F(ReplyBytesBound, TheBudgetCountsPerAddressAndInTotal) {
  TReplyBudget budget(100, 40);
  struct TStep {
    char op;  // t: TryTake, g: Give
    const char* peer;
    int64_t n;
    bool result;  // of TryTake
    int64_t used, usedByPeer;
  };
  const TStep steps[] = {
      {'t', "a", 30, true, 30, 30},
      {'t', "a", 20, false, 30, 30},    // beyond a's share
      {'t', "b", 50, true, 80, 50},     // b held nothing: beyond its share, within the total
      {'t', "c", 30, false, 80, 0},     // beyond the total
      {'g', "b", 50, true, 30, 0},
      {'t', "c", 200, false, 30, 0},    // beyond the total while a holds some
      {'g', "a", 30, true, 0, 0},
      {'t', "c", 200, true, 200, 200},  // nothing held: it goes
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + " " + s.peer + " " + std::to_string(s.n));
    if (s.op == 't') EXPECT_EQ(budget.TryTake(*budget.Counter(s.peer), s.n), s.result);
    else budget.Give(s.peer, s.n);
    EXPECT_EQ(budget.Used(), s.used);
    EXPECT_EQ(budget.UsedBy(s.peer), s.usedByPeer);
  }
  // c holds beyond both limits: no new request of anyone runs.
  EXPECT_FALSE(budget.Admits(*budget.Counter("c")));
  EXPECT_FALSE(budget.Admits(*budget.Counter("a")));
  budget.Give("c", 200);
  EXPECT_TRUE(budget.Admits(*budget.Counter("c")));
}

TEST_F(ReplyBytesBound, SettingsOfTheBoundsAndOfTheStoredReplies) {
  TSoapLimits defaults;
  EXPECT_EQ(defaults.maxReplyBytesInFlight, int64_t{128} << 20);
  EXPECT_EQ(defaults.maxReplyBytesPerAddress, int64_t{32} << 20);
  EXPECT_EQ(defaults.maxStoredReplyBytes, int64_t{4} << 20);
  EXPECT_EQ(defaults.maxStoredReplyBytesTotal, int64_t{64} << 20);
  home_.WriteSettings(
      "[General]\nSOAPMaxReplyMemory=1000\nSOAPMaxReplyMemoryPerAddress=x\nSOAPMaxStoredReply=-5\n"
      "SOAPMaxStoredReplies=77\nSOAPMaxStoredRepliesPerAddress=33\n");
  TSoapLimits l = TSoapLimits::FromSettings(home_.ConfFile());
  EXPECT_EQ(l.maxReplyBytesInFlight, 1000);
  EXPECT_EQ(l.maxReplyBytesPerAddress, defaults.maxReplyBytesPerAddress);  // not a number
  EXPECT_EQ(l.maxStoredReplyBytes, defaults.maxStoredReplyBytes);          // not positive
  EXPECT_EQ(l.maxStoredReplyBytesTotal, 77);
  EXPECT_EQ(defaults.maxStoredReplyBytesPerAddress, 0);  // a quarter of the total
  EXPECT_EQ(l.maxStoredReplyBytesPerAddress, 33);
}

// The replies of these tests are far beyond what the kernel's socket buffers
// take from a reader that does not read: the first chunk (8 MiB) of a file.
constexpr size_t kFileSize = 12 << 20;
constexpr size_t kReplyText = (8 << 20) / 3 * 4;

bool HoldsTheText(const std::string& reply, size_t text) {
  return reply.size() > text && reply.find("enp6enp6enp6enp6") != std::string::npos;
}

// A large reply held for a reader that does not read refuses another large
// reply of its address, not a small request.
TEST_F(ReplyBytesBound, AnAddressAtItsLimitGetsTheBusyFaultUntilItsReplyIsRead) {
  TSoapLimits limits;
  limits.maxReplyBytesPerAddress = 1 << 20;
  limits.minReplyBytesPerSecond = 0;  // the reader that does not read stays while the test needs it
  TSoapTestServer server(limits);
  const TDownload download = FileDownload(server.Port(), kFileSize, "BPART");
  const TDownload second = FileDownload(server.Port(), kFileSize, "BPART");
  int fd = StalledReader(server.Port(), download.request);
  ASSERT_TRUE(WaitFor([&] { return server.Server().ReplyBytesTo(kPeer) > static_cast<int64_t>(kReplyText); }, 60s));
  EXPECT_EQ(server.Server().ReplyBytesInFlight(), server.Server().ReplyBytesTo(kPeer));

  THttpResponse small = Exchange(server.Port(), PaddedConnect(download.id, 0));
  EXPECT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_EQ(ElementText(small.body, "return"), "True");
  THttpResponse busy = Exchange(server.Port(), second.request);
  EXPECT_TRUE(IsBusyFault(busy)) << busy.status << " " << busy.body.substr(0, 300);

  // Read whole, the reply gives its bytes back.
  EXPECT_TRUE(HoldsTheText(ReadResponse(fd), kReplyText));
  EXPECT_TRUE(WaitFor([&] { return server.Server().ReplyBytesInFlight() == 0; }, 60s));
  THttpResponse ok = Exchange(server.Port(), second.request);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(HoldsTheText(ok.body, kReplyText));
  ::close(fd);
}

TEST_F(ReplyBytesBound, AReplyThatDoesNotFitIsRefusedAndAClosedReaderGivesItsBytesBack) {
  TSoapLimits limits;
  limits.maxReplyBytesPerAddress = 16 << 20;
  limits.maxReplyBytesInFlight = 16 << 20;
  limits.minReplyBytesPerSecond = 0;  // the reader that does not read stays while the test needs it
  TSoapTestServer server(limits);
  const TDownload download = FileDownload(server.Port(), kFileSize, "BPART");
  const TDownload second = FileDownload(server.Port(), kFileSize, "BPART");
  int fd = StalledReader(server.Port(), download.request);
  ASSERT_TRUE(WaitFor([&] { return server.Server().ReplyBytesTo(kPeer) > static_cast<int64_t>(kReplyText); }, 60s));
  const int64_t held = server.Server().ReplyBytesInFlight();

  // Below the limit the request runs, but its reply does not fit beside
  // the first: the busy fault goes instead.
  THttpResponse refused = Exchange(server.Port(), second.request);
  EXPECT_TRUE(IsBusyFault(refused)) << refused.status << " " << refused.body.substr(0, 300);
  EXPECT_EQ(server.Server().ReplyBytesInFlight(), held);

  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return server.Server().ReplyBytesInFlight() == 0; }, 60s));
  THttpResponse ok = Exchange(server.Port(), second.request);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(HoldsTheText(ok.body, kReplyText));
}

// A whole-file download larger than its address's share, read slowly, leaves
// the other requests of its address served; two of them go side by side.
TEST_F(ReplyBytesBound, SlowDownloadLeavesTheAddressServed) {
  TSoapLimits limits;
  limits.maxReplyBytesPerAddress = 1 << 20;
  TSoapTestServer server(limits);
  constexpr size_t kSize = 4 << 20;
  constexpr size_t kText = (kSize + 2) / 3 * 4;
  const TDownload download = FileDownload(server.Port(), kSize);
  const std::string other = Connect(server.Port());
  int fd = RawConnect(server.Port(), 0, 4096);
  ASSERT_GE(fd, 0);
  SendAll(fd, download.request);
  // The slow reader: 64 KiB every 20 ms (3 MB/s), while the other session's
  // requests come and go.
  std::string reply;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      const size_t before = reply.size();
      reply.append(buf, static_cast<size_t>(n));
      if (reply.size() >= kText + 100 && reply.find("</SOAP-ENV:Envelope>") != std::string::npos) break;
      if (before / 65536 != reply.size() / 65536) std::this_thread::sleep_for(20ms);
    }
    done = true;
  });
  int answered = 0, busy = 0;
  for (int i = 0; i < 10 && !done; ++i) {
    THttpResponse r = Exchange(server.Port(), PaddedConnect(other, 0));
    answered += r.status == 200 && ElementText(r.body, "return") == "True";
    busy += IsBusyFault(r);
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  ::close(fd);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(busy, 0);
  const size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << reply.substr(0, 300);
  std::string text;
  for (size_t i = 0; i < kSize / 3; ++i) text += "enp6";
  text += "eg==";  // the last byte
  EXPECT_TRUE(ElementText(reply.substr(body + 4), "return") == text);

  // Two at once: both complete.
  const TDownload second = FileDownload(server.Port(), kSize);
  THttpResponse both[2];
  std::thread a([&] { both[0] = Exchange(server.Port(), download.request); });
  std::thread b([&] { both[1] = Exchange(server.Port(), second.request); });
  a.join();
  b.join();
  for (const THttpResponse& r : both) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(ElementText(r.body, "return") == text);
  }
}

// Whether the process holds a descriptor of the file (also once it is
// deleted: the link then reads "path (deleted)").
bool HoldsFile(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind(path, 0) == 0) return true;
  }
  return false;
}

// Reads until the peer closes, a piece of `piece` bytes every `pause`; the
// bytes read, or SIZE_MAX when the peer has not closed within 20 s.
size_t ReadToClose(int fd, size_t piece, std::chrono::milliseconds pause) {
  size_t total = 0;
  std::vector<char> buf(piece);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents == 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return SIZE_MAX;
}

// A whole-file download streamed to a reader that does not read ends with
// its session however it ends (the file and its descriptor are let go at
// once, not after the time-out), and one read slower than the least reply
// rate is closed.
TEST_F(ReplyBytesBound, DownloadEndsWithItsSession) {
  // The least rate's setting: bytes a second, 0 turns it off.
  const std::pair<const char*, int64_t> settings[] = {
      {"", 1024}, {"SOAPMinReplyRate=0\n", 0}, {"SOAPMinReplyRate=x\n", 1024}, {"SOAPMinReplyRate=50000\n", 50000}};
  for (const auto& [conf, rate] : settings) {
    home_.WriteSettings(std::string("[General]\n") + conf);
    EXPECT_EQ(TSoapLimits::FromSettings(home_.ConfFile()).minReplyBytesPerSecond, rate) << conf;
  }
  home_.WriteSettings("[General]\nIPAddress=127.0.0.1\n");
  constexpr size_t kSize = 8 << 20;
  constexpr size_t kText = (kSize + 2) / 3 * 4;
  auto event = [](const std::string& id, const char* name) {
    return PostRequest(kServicePath, ClientEnvelope("ExecuteEvent", {{"ServerUserID", id}, {"EventName", name}}));
  };
  struct TCase {
    const char* name;
    std::function<void(uint16_t port, const std::string& id)> end;
  };
  const TCase cases[] = {
      {"DISCONNECT",
       [](uint16_t port, const std::string& id) {
         Exchange(port, PostRequest(kServicePath, ClientEnvelope("CommandGUIEngine", {{"ServerUserID", id},
                                                                                      {"Command", "DISCONNECT"}})));
       }},
      {"Client.OnDestroy", [&](uint16_t port, const std::string& id) { Exchange(port, event(id, "Client.OnDestroy")); }},
      {"logout", [&](uint16_t port, const std::string& id) { Exchange(port, event(id, "Client.OnClientDone")); }},
      {"expiry",
       [](uint16_t, const std::string& id) {
         SOAPUserList().SetIdleTimeout(1h);
         EXPECT_TRUE(WaitFor([&] {
           SOAPUserList().ExpireIdle(TSOAPUserList::TClock::now() + 2h);
           return !SOAPUserList().Find(id);
         }));
         SOAPUserList().SetIdleTimeout(0ms);
       }},
  };
  {
    TSoapLimits limits;
    limits.bodyTimeout = 600s;  // a reader that stops is not dropped by the time-out here
    limits.minReplyBytesPerSecond = 0;
    TSoapTestServer server(limits);
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      const TDownload download = FileDownload(server.Port(), kSize);
      const std::string path = SOAPUserList().Find(download.id)->User()->WorkFolder() + "big.bin";
      Exchange(server.Port(), event(download.id, "Client.OnClientInit"));
      const std::shared_ptr<TReplyStreams> streams = SOAPUserList().Find(download.id)->ReplyStreams();
      int fd = StalledReader(server.Port(), download.request);
      // The download is being written (the socket's buffers are full).
      ASSERT_TRUE(WaitFor([&] { return HoldsFile(path) && streams->Count() == 1; }));
      c.end(server.Port(), download.id);
      EXPECT_TRUE(WaitFor([&] { return !HoldsFile(path); }, 30s));
      EXPECT_LT(ReadToClose(fd, 65536, 0ms), kText);
      ::close(fd);
    }
  }
  // A reader slower than the least rate: 4 KiB every 50 ms against 1 MiB a
  // second over one-second windows.
  TSoapLimits limits;
  limits.minReplyBytesPerSecond = 1 << 20;
  limits.bodyRateWindow = 1s;
  TSoapTestServer server(limits);
  const TDownload download = FileDownload(server.Port(), kSize);
  const std::string path = SOAPUserList().Find(download.id)->User()->WorkFolder() + "big.bin";
  int fd = RawConnect(server.Port(), 0, 4096);
  ASSERT_GE(fd, 0);
  SendAll(fd, download.request);
  std::atomic<bool> stop{false};
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    char buf[4096];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      read += static_cast<size_t>(n);
      std::this_thread::sleep_for(50ms);
    }
  });
  // The server drops the reply (the kernel may still hold its last bytes
  // for the reader) and lets the file go.
  const bool streamed = WaitFor([&] { return HoldsFile(path); });
  EXPECT_TRUE(WaitFor([&] { return !HoldsFile(path); }, 15s));
  const size_t got = read.load();
  stop = true;
  reader.join();
  ::close(fd);
  EXPECT_TRUE(streamed);
  EXPECT_LT(got, kText);
  // A reader that keeps the pace gets the whole file.
  EXPECT_TRUE(HoldsTheText(Exchange(server.Port(), download.request).body, kText));
}


// Reads one response at perSecond bytes a second (a piece every 50 ms) for
// the first `steady`, then as it comes; what came before the peer closed
// (or 10 s passed without a byte).
std::string ReadPaced(int fd, size_t perSecond, std::chrono::seconds steady) {
  std::string in;
  std::vector<char> buf(65536);
  size_t need = std::string::npos;
  const auto start = std::chrono::steady_clock::now();
  while (in.size() < need) {
    const auto now = std::chrono::steady_clock::now();
    size_t piece = buf.size();
    if (now - start < steady) {
      const auto allowed = static_cast<size_t>(std::chrono::duration<double>(now - start).count() * perSecond);
      if (allowed <= in.size()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      piece = std::min(piece, allowed - in.size());
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), piece, 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < end) need = end + 4 + std::stoul(in.substr(at + 16));
    }
  }
  return in;
}

// A reader that takes a whole-file download steadily gets all of it at the
// least reply rate's default (1 KiB/s), however slowly its TCP lets the
// server's send queue drain: the kernel takes more of the reply only when
// half of that queue (megabytes) has gone, which for such a reader is many
// windows apart. One that takes nothing is closed and lets the file go.
// Windows of 2 s instead of 20 keep the test short; the readers read
// steadily for 30 s, then the rest as it comes.
TEST_F(ReplyBytesBound, SlowSteadyReaderGetsTheWholeFile) {
  TSoapLimits limits;
  limits.bodyRateWindow = 2s;
  ASSERT_EQ(limits.minReplyBytesPerSecond, 1024);
  TSoapTestServer server(limits);
  constexpr size_t kSize = 10 << 20;
  constexpr size_t kText = (kSize + 2) / 3 * 4;
  struct TRow {
    const char* name;
    size_t perSecond;  // 0: takes nothing
    TDownload download;
    std::string path;
    std::string reply;
    size_t closedAfter = 0;
  };
  TRow rows[] = {{"4 KiB/s", 4 << 10, {}, {}, {}}, {"64 KiB/s", 64 << 10, {}, {}, {}}, {"nothing", 0, {}, {}, {}}};
  for (TRow& row : rows) {
    row.download = FileDownload(server.Port(), kSize);
    row.path = SOAPUserList().Find(row.download.id)->User()->WorkFolder() + "big.bin";
  }
  std::vector<std::thread> readers;
  for (TRow& row : rows) {
    readers.emplace_back([&row, &server] {
      if (row.perSecond == 0) {
        // A small receive buffer: the reply stays queued at the server.
        const int fd = RawConnect(server.Port(), 0, 4096);
        SendAll(fd, row.download.request);
        EXPECT_TRUE(WaitFor([&] { return HoldsFile(row.path); }, 10s)) << "the reply was never written";
        EXPECT_TRUE(WaitFor([&] { return !HoldsFile(row.path); }, 60s)) << "the file is still held";
        row.closedAfter = ReadToClose(fd, 65536, 0ms);
        ::close(fd);
        return;
      }
      const int fd = RawConnect(server.Port());
      SendAll(fd, row.download.request);
      row.reply = ReadPaced(fd, row.perSecond, 30s);
      ::close(fd);
    });
  }
  for (std::thread& t : readers) t.join();
  std::string text;
  text.reserve(kText);
  for (size_t i = 0; i < kSize / 3; ++i) text += "enp6";
  text += "eg==";  // the last byte
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.perSecond == 0) {
      EXPECT_LT(row.closedAfter, kText);
      continue;
    }
    const size_t body = row.reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << row.reply.substr(0, 300);
    EXPECT_EQ(row.reply.rfind("HTTP/1.1 200", 0), 0u) << row.reply.substr(0, 300);
    EXPECT_TRUE(ElementText(row.reply.substr(body + 4), "return") == text)
        << "the reply ends after " << row.reply.size() << " bytes";
  }
}

}  // namespace
}  // namespace kuvo
