// The endpoint under hostile clients: one client's behaviour never holds
// another's reply, and every request head is read strictly.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SoapHttpConnection.h"
#include "SoapHttpServer.h"
#include "SoapTestSupport.h"
#include "SoapThread.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::ElementText;
using test::Exchange;
using test::PostRequest;
using test::RawConnect;
using test::THttpResponse;
using test::THttpTestClient;
using test::TSoapTestHome;
using test::TSoapTestServer;
using test::XmlLintErrors;

using test::kHoxSettings;
using test::kServicePath;

// Sends as much of data as the socket takes within timeoutMs; returns it.
size_t SendSome(int fd, std::string_view data, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return 0;
  ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether the peer ends the connection (close or reset) within timeoutMs.
bool WaitClosed(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A hostile client running on its own thread until the test ends. Its body
// gets the stop flag and closes what it opened.
class THostile {
 public:
  explicit THostile(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body] { body(stop_); }) {}
  ~THostile() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// "Expect: 100-continue" requests pipelined on 50 connections at once, never
// reading a reply: the server's socket buffers fill, one after the other,
// at every possible moment.
void ExpectPipeline(uint16_t port, const std::atomic<bool>& stop) {
  std::string request = PostRequest(kServicePath, ClientEnvelope("ExecuteEvent", {{"ServerUserID", std::string(32, '0')}}),
                                    "Expect: 100-continue\r\n");
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += request;
  std::vector<int> fds;
  std::vector<size_t> offsets;
  for (int i = 0; i < 50; ++i) {
    int fd = RawConnect(port, 536, 4096);
    if (fd < 0) break;
    fds.push_back(fd);
    offsets.push_back(0);
  }
  while (!stop) {
    for (size_t i = 0; i < fds.size(); ++i) {
      offsets[i] += SendSome(fds[i], std::string_view(burst).substr(offsets[i]), 0);
      if (offsets[i] == burst.size()) offsets[i] = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CloseAll(fds);
}

// Heads that never end and bodies that never come.
void SilentHalves(uint16_t port, const std::atomic<bool>& stop) {
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int head = RawConnect(port);
    SendSome(head, "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\n", 1000);
    int body = RawConnect(port);
    SendSome(body, "POST /soap/IIeQor3Service HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n<", 1000);
    fds.push_back(head);
    fds.push_back(body);
  }
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CloseAll(fds);
}

// A chunked body that trickles in, a byte at a time.
void Trickle(uint16_t port, const std::atomic<bool>& stop) {
  int fd = RawConnect(port);
  SendSome(fd, "POST /mtom/IIHoxGateway HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", 1000);
  while (!stop) {
    SendSome(fd, "x", 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
}

class NetworkLiveness : public ::testing::Test {
 protected:
  // A Connect on a connection of its own must be answered; the receive
  // time-out of the client (10 s) is the generous deadline.
  void ExpectAnswered(const char* when) {
    SCOPED_TRACE(when);
    auto start = std::chrono::steady_clock::now();
    THttpResponse r = Exchange(server_.Port(), PostRequest(kServicePath, ClientEnvelope("Connect", {})));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, 200) << "no answer after " << ms.count() << " ms";
    EXPECT_EQ(ElementText(r.body, "return"), "True");
  }

  TSoapTestHome home_{kHoxSettings};
  TSoapTestServer server_;
};

TEST_F(NetworkLiveness, NormalClientIsAnsweredBesideHostileOnes) {
  struct Case {
    const char* name;
    void (*hostile)(uint16_t, const std::atomic<bool>&);
  } cases[] = {
      {"pipelined Expect requests, replies never read", ExpectPipeline},
      {"unfinished heads and bodies", SilentHalves},
      {"a chunked body a byte at a time", Trickle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THostile hostile([&](const std::atomic<bool>& stop) { c.hostile(server_.Port(), stop); });
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(750));
      ExpectAnswered("while the hostile client runs");
    }
  }
}

void FailLargeGrowth(size_t size) {
  if (size > (size_t{1} << 20)) throw std::bad_alloc();
}

// Whatever a handler on the network thread throws ends its connection only;
// a request whose body cannot get memory is answered first with the reply
// made in advance, which the client reads although it was still sending.
TEST_F(NetworkLiveness, AFailedAllocationClosesOnlyItsConnection) {
  struct THook {
    THook() { TSoapHttpConnection::SetGrowHookForTesting(FailLargeGrowth); }
    ~THook() { TSoapHttpConnection::SetGrowHookForTesting(nullptr); }
  } hook;
  int fd = RawConnect(server_.Port());
  ASSERT_GE(fd, 0);
  std::string request = "POST /soap/IIeQor3Service HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" +
                        std::string(2 << 20, ' ');
  for (size_t sent = 0; sent < request.size();) {
    size_t n = SendSome(fd, std::string_view(request).substr(sent), 1000);
    if (n == 0) break;  // closed, or no longer read
    sent += n;
  }
  std::string reply;
  char buf[4096];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 10000) > 0;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(WaitClosed(fd, 10000));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Server busy: out of memory"), std::string::npos) << reply;
  ExpectAnswered("after the failed allocation");
  EXPECT_TRUE(test::WaitFor([&] {
    int64_t inFlight = -1;
    server_.OnNetworkThread([&] { inFlight = server_.Server().BodyBytesInFlight(); });
    return inFlight == 0;
  }));
}

// The owner's loop: a handler that throws is logged and the loop goes on
// until it is stopped.
TEST(NetworkLivenessLoop, AThrowingHandlerDoesNotEndTheLoop) {
  asio::io_context io;
  bool after = false;
  asio::post(io, [] { throw std::bad_alloc(); });
  asio::post(io, [] { throw std::runtime_error("handler failed"); });
  asio::post(io, [&] {
    after = true;
    io.stop();
  });
  RunNetworkLoop(io);
  EXPECT_TRUE(after);
  EXPECT_TRUE(io.stopped());
}

// ---- strict heads ----------------------------------------------------------

class HttpStrict : public ::testing::Test {
 protected:
  TSoapTestHome home_{kHoxSettings};
  TSoapTestServer server_;
};

TEST_F(HttpStrict, OnlyHttp10And11AreAcceptedAndTheVersionIsNeverEchoed) {
  std::string body = ClientEnvelope("Connect", {});
  struct Case {
    std::string version;
    const char* statusLine;
  } cases[] = {
      {"HTTP/1.1\rX-Injected: 1", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.2", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"HTTP/1.10", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"http/1.1", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0", "HTTP/1.0 200 OK"},
      {"HTTP/1.1", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    THttpResponse r = Exchange(server_.Port(), PostRequest(kServicePath, body, "", "text/xml", c.version));
    EXPECT_EQ(r.statusLine, c.statusLine);
    EXPECT_EQ(r.Header("X-Injected"), "");
  }
}

TEST_F(HttpStrict, AmbiguousBodyLengthsAreRefusedAndTheConnectionClosed) {
  std::string body = ClientEnvelope("Connect", {});
  std::string length = std::to_string(body.size());
  // The second request would be smuggled in behind a body read with the
  // other length.
  std::string smuggled = PostRequest(kServicePath, body);
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"two equal Content-Length", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n"},
      {"two different Content-Length", "Content-Length: " + length + "\r\nContent-Length: 0\r\n"},
      {"a list", "Content-Length: " + length + ", " + length + "\r\n"},
      {"Content-Length beside chunked", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked beside Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n"},
      {"a sign", "Content-Length: +" + length + "\r\n"},
      {"white space before the colon", "Content-Length : " + length + "\r\n"},
      {"a folded line", "Content-Length: " + length + "\r\n X-Folded: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {kServicePath, "/mtom/IIHoxGateway"}) {
      SCOPED_TRACE(path);
      THttpTestClient client(server_.Port());
      client.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + c.head +
                  "\r\n" + body + smuggled);
      THttpResponse r = client.Read();
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(client.PeerClosed());
    }
  }
  EXPECT_EQ(SOAPUserList().Count(), 0);
}

TEST_F(HttpStrict, TheHeadLimitCountsTheWholeHead) {
  struct Case {
    const char* name;
    size_t padding;
    int status;
  } cases[] = {
      {"just under 64 KB", 64 * 1024 - 200, 404},
      {"just over 64 KB, sent at once", 64 * 1024 + 100, 431},
      {"far over 64 KB", 200 * 1024, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(c.padding, 'p') + "\r\n\r\n";
    EXPECT_EQ(Exchange(server_.Port(), head).status, c.status);
  }
}

TEST_F(HttpStrict, ABodyThatIsNoEnvelopeIsQuotedOnlyInPart) {
  std::string body = "<NotAnEnvelope>" + std::string(2 << 20, 'q') + "</NotAnEnvelope>";
  THttpResponse r = Exchange(server_.Port(), PostRequest(kServicePath, body));
  EXPECT_EQ(r.status, 500);
  EXPECT_LT(r.body.size(), 4096u);
  std::string fault = ElementText(r.body, "faultstring");
  EXPECT_NE(fault.find("NotAnEnvelope"), std::string::npos) << fault;
  EXPECT_LE(fault.size(), TSoapHttpConnection::kMaxFaultText + 3);
  EXPECT_EQ(XmlLintErrors(r.body), "");
}

// curl waits for the interim answer before it sends the body: it arrives,
// then the reply; an HTTP/1.0 request gets none.
TEST_F(HttpStrict, CurlGetsTheInterimAnswerToExpectContinue) {
  test::TempDir dir;
  std::string body = dir.Write("body.xml", ClientEnvelope("Connect", {}) + std::string(300000, ' '));
  std::string url = "http://127.0.0.1:" + std::to_string(server_.Port()) + kServicePath;
  for (const char* version : {"--http1.1", "--http1.0"}) {
    SCOPED_TRACE(version);
    bool http11 = std::string(version) == "--http1.1";
    std::string output;
    // Without the interim answer curl sends the body after its wait.
    int rc = test::RunTool({"curl", "-sS", "-v", version, "--expect100-timeout", http11 ? "30" : "1",
                            "-H", "Expect: 100-continue",
                            "-H", "Content-Type: text/xml", "--data-binary", "@" + body, "-o", dir / "reply.xml",
                            url},
                           &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.find("< HTTP/1.1 100 Continue") != std::string::npos, http11) << output;
    EXPECT_NE(output.find(http11 ? "< HTTP/1.1 200 OK" : "< HTTP/1.0 200 OK"), std::string::npos) << output;
    EXPECT_EQ(ElementText(test::ReadFile(dir / "reply.xml"), "return"), "True");
  }
}

}  // namespace
}  // namespace kuvo
