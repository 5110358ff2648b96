// The endpoint's resource limits: body memory, worker threads, descriptors
// and connections, and the time limits of idle and slow connections.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "DatabaseWatch.h"
#include "Settings.h"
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
using test::InputText;
using test::PostRequest;
using test::RawConnect;
using test::THold;
using test::THttpResponse;
using test::THttpTestClient;
using test::TSoapTestHome;
using test::TSoapTestServer;
using test::WaitFor;

using test::kHoxSettings;
using test::kServicePath;
using namespace std::chrono_literals;

void SendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What the peer sends until it closes or timeoutMs passes without a byte.
std::string ReadUntilClosed(int fd, int timeoutMs = 10000) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A body of exactly size bytes: a Connect envelope and white space.
std::string PaddedConnect(size_t size) {
  std::string envelope = ClientEnvelope("Connect", {});
  return envelope + std::string(size - envelope.size(), ' ');
}

// A session that ran Client.OnClientInit; its id.
std::string Login(uint16_t port) {
  THttpResponse r = Exchange(port, PostRequest(kServicePath, ClientEnvelope("ExecuteEvent", {{"EventName", "Client.OnClientInit"}})));
  return ElementText(r.body, "ServerUserID");
}

std::string Event(const std::string& id, const std::string& event, const std::string& text = "") {
  return PostRequest(kServicePath, ClientEnvelope("ExecuteEvent", {{"ServerUserID", id}, {"EventName", event},
                                                               {"EventValues", InputText({{"TEXT", text}})}}));
}

class LimitsTest : public ::testing::Test {
 protected:
  template <class T>
  T OnServer(TSoapTestServer& server, T (TSOAPHttpServer::*get)() const) {
    T value{};
    server.OnNetworkThread([&] { value = (server.Server().*get)(); });
    return value;
  }

  TSoapTestHome home_{kHoxSettings};
};

// ---- body memory ---------------------------------------------------------------

class BodyBudget : public LimitsTest {};

TEST_F(BodyBudget, AnnouncedSizesAreNotAllocated) {
  TSoapTestServer server;
  const long before = RssKb();
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    fds.push_back(RawConnect(server.Port()));
    SendAll(fds.back(), "POST /soap/IIeQor3Service HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n<");
  }
  // Each holds its first block (64 KB) once its head is read.
  EXPECT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::BodyBytesInFlight) >= 40 * 65536; }));
  EXPECT_LE(OnServer(server, &TSOAPHttpServer::BodyBytesInFlight), 40 * 65536 + 40 * 1024);
  EXPECT_LT(RssKb() - before, 64 * 1024) << "kB more resident memory";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::BodyBytesInFlight) == 0; }));
}

TEST_F(BodyBudget, BodiesBeyondTheBudgetAreAnswered503WithRetryAfter) {
  TSoapLimits limits;
  limits.maxBodyBytesInFlight = 1 << 20;
  TSoapTestServer server(limits);
  struct Case {
    const char* name;
    std::string head;  // of the request that no longer fits
  } cases[] = {
      {"Content-Length", "POST /soap/IIeQor3Service HTTP/1.1\r\nContent-Length: 600000\r\n\r\n"},
      {"chunked", "POST /mtom/IIHoxGateway HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n927C0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request holds 900 KB of the 1 MB.
    std::string first = PostRequest(kServicePath, PaddedConnect(900000));
    THttpTestClient holder(server.Port());
    holder.Send(first.substr(0, first.size() - 1000));
    ASSERT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::BodyBytesInFlight) >= 900000; }));

    int fd = RawConnect(server.Port());
    SendAll(fd, c.head + std::string(300000, ' '));
    std::string reply = ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nRetry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);

    // The first request goes on, and its bytes go back when it ends.
    holder.Send(first.substr(first.size() - 1000));
    THttpResponse r = holder.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ElementText(r.body, "return"), "True");
    EXPECT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::BodyBytesInFlight) == 0; }));
  }
}

// A small body that came whole with its head holds no memory beyond the
// read's: it is answered while a large one fills the budget, and the budget
// is as full after it as before.
TEST_F(BodyBudget, ASmallWholeBodyIsAnsweredAtAFullBudget) {
  TSoapLimits limits;
  limits.maxBodyBytesInFlight = 900000;
  TSoapTestServer server(limits);
  const std::string large = PostRequest(kServicePath, PaddedConnect(900000));
  THttpTestClient holder(server.Port());
  holder.Send(large.substr(0, large.size() - 1000));
  ASSERT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::BodyBytesInFlight) == 900000; }));

  THttpTestClient small(server.Port());
  small.Send(PostRequest(kServicePath, ClientEnvelope("Connect", {})));
  THttpResponse r = small.Read();
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(ElementText(r.body, "return"), "True");
  EXPECT_EQ(OnServer(server, &TSOAPHttpServer::BodyBytesInFlight), 900000);

  holder.Send(large.substr(large.size() - 1000));
  EXPECT_EQ(holder.Read().status, 200);
  EXPECT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::BodyBytesInFlight) == 0; }));
}

// ---- worker threads --------------------------------------------------------------

class WorkerPool : public LimitsTest {};

TEST_F(WorkerPool, ABurstIsCappedQueuedAndIdleWorkersRetire) {
  TSoapLimits limits;
  limits.maxWorkers = 3;
  limits.workerIdleTime = std::chrono::milliseconds(300);
  TSoapTestServer server(limits);
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(Login(server.Port()));

  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), SOAPThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::unique_ptr<THttpTestClient>> clients;
  for (const std::string& id : ids) {
    clients.push_back(std::make_unique<THttpTestClient>(server.Port()));
    clients.back()->Send(Event(id, "Test_Sleep"));  // 200 ms each
  }
  for (auto& client : clients) EXPECT_EQ(client->Read().status, 200);
  done = true;
  sampler.join();
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(WaitFor([] { return SOAPThreadCount() == 0; }));
  // A retired pool still answers.
  EXPECT_EQ(Exchange(server.Port(), PostRequest(kServicePath, ClientEnvelope("Connect", {}))).status, 200);
}

void NoThread() { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }

TEST_F(WorkerPool, AWorkerThatCannotStartIsAFault) {
  TSoapTestServer server;
  SetSOAPThreadStartHookForTesting(NoThread);
  THttpResponse r = Exchange(server.Port(), PostRequest(kServicePath, ClientEnvelope("Connect", {})));
  SetSOAPThreadStartHookForTesting(nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ElementText(r.body, "faultstring").rfind("Server busy: no worker thread could be started", 0), 0u)
      << r.body;
  EXPECT_EQ(SOAPUserList().Count(), 0);
  EXPECT_EQ(Exchange(server.Port(), PostRequest(kServicePath, ClientEnvelope("Connect", {}))).status, 200);
}

void NoMemoryForAThread() { throw std::bad_alloc(); }

// A database call frees a place under the cap, and the worker started for
// the request that waited for one cannot start: that request is answered
// all the same, and the call's place in the database share comes back.
TEST_F(WorkerPool, DatabaseShareSurvivesAWorkerThatCannotStart) {
  struct TRestore {
    std::chrono::milliseconds timeout = DatabaseRequestTimeout();
    ~TRestore() {
      SetSOAPThreadStartHookForTesting(nullptr);
      SetDatabaseRequestTimeout(timeout);
    }
  } restore;
  // A place lost for good would make the next call wait this long and fail.
  SetDatabaseRequestTimeout(std::chrono::seconds(2));
  const struct {
    const char* name;
    void (*hook)();
  } rows[] = {{"no thread (EAGAIN)", NoThread}, {"no memory", NoMemoryForAThread}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TSoapLimits limits;
    limits.maxWorkers = 1;
    limits.maxDatabaseWorkers = 1;
    TSoapTestServer server(limits);
    const std::string caller = Login(server.Port());
    const std::string other = Login(server.Port());
    test::THold hold;
    THttpTestClient calling(server.Port());
    THttpTestClient waiting(server.Port());
    calling.Send(Event(caller, "Test_Database"));
    ASSERT_TRUE(hold.WaitHeld());
    // The only worker is busy: the other session's request waits for one.
    SetSOAPThreadStartHookForTesting(row.hook);
    waiting.Send(Event(other, "Test_Echo", "waited"));
    ASSERT_TRUE(WaitFor([] { return WaitingSOAPRequestCount() == 1; }));
    hold.Release();  // the call enters the database; no worker starts for the waiting request
    THttpResponse called = calling.Read();
    EXPECT_NE(ElementText(called.body, "return").find("Database.Entered"), std::string::npos) << called.body;
    THttpResponse waited = waiting.Read();
    SetSOAPThreadStartHookForTesting(nullptr);
    // Run, or refused with the busy fault: answered either way.
    EXPECT_EQ(waited.status, 200) << waited.statusLine << "\n" << waited.body;
    EXPECT_TRUE(waited.body.find("waited") != std::string::npos || waited.body.find("Server busy") != std::string::npos)
        << waited.body;
    const auto start = std::chrono::steady_clock::now();
    THttpResponse again = Exchange(server.Port(), Event(caller, "Test_Database"));
    EXPECT_NE(ElementText(again.body, "return").find("Database.Entered"), std::string::npos) << again.body;
    RecordProperty("second_call_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count()));
  }
}

// A connection that sends its next request as soon as it has a reply keeps
// the worker that answered it only while no other request waits for one.
class SoapWorkerPool : public LimitsTest {};

TEST_F(SoapWorkerPool, AConnectionThatKeepsSendingLeavesTheOnlyWorkerToOthers) {
  TSoapLimits limits;
  limits.maxWorkers = 1;
  TSoapTestServer server(limits);
  const std::string id = Login(server.Port());
  THttpTestClient otherClient(server.Port());
  otherClient.Send(PostRequest(kServicePath, ClientEnvelope("Connect", {})));
  ASSERT_EQ(otherClient.Read().status, 200);
  // 200 ms each: the other request's way to the queue takes far less.
  constexpr int kRequests = 10;
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    THttpTestClient client(server.Port());
    for (int i = 0; i < kRequests && !stop; ++i) {
      client.Send(Event(id, "Test_Sleep"));
      if (client.Read().status != 200) return;
      ++answered;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return answered > 0; }));
  const int answeredFirst = answered;
  otherClient.Send(PostRequest(kServicePath, ClientEnvelope("Connect", {})));
  THttpResponse other = otherClient.Read();
  // Answered meanwhile: the one under way, at most one more.
  const int answeredMeanwhile = answered - answeredFirst;
  stop = true;
  busy.join();
  EXPECT_EQ(other.status, 200);
  EXPECT_LE(answeredMeanwhile, 2) << "the other request waited for the busy connection";
}

// The endpoint runs its connections on several network threads: each is
// served, and a stop with requests under way on all of them ends cleanly.
class SoapNetworkThreads : public LimitsTest {};

TEST_F(SoapNetworkThreads, SettingAndDefault) {
  EXPECT_EQ(DefaultNetworkThreads(), std::min(4, AvailableCores()));
  const struct {
    const char* value;
    int threads;
  } cases[] = {{"3", 3}, {"x", 0}, {"-2", 0}, {"1000", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    home_.WriteSettings(std::string("[General]\nSOAPNetworkThreads=") + c.value + "\n");
    EXPECT_EQ(TSoapLimits::FromSettings(home_.ConfFile()).networkThreads, c.threads);
  }
}

TEST_F(SoapNetworkThreads, EveryThreadServesAndAStopEndsThemAll) {
  TSoapLimits limits;
  limits.networkThreads = 3;
  auto server = std::make_unique<TSoapTestServer>(limits);
  int threads = 0;
  server->OnNetworkThread([&] { threads = server->Server().NetworkThreadCount(); });
  EXPECT_EQ(threads, 3);
  const std::string id = Login(server->Port());
  // Connections go to the threads in turn: six cover each twice.
  std::vector<std::unique_ptr<THttpTestClient>> clients;
  for (int c = 0; c < 6; ++c) clients.push_back(std::make_unique<THttpTestClient>(server->Port()));
  for (int round = 0; round < 3; ++round) {
    for (size_t c = 0; c < clients.size(); ++c) {
      std::string text = std::to_string(c) + "." + std::to_string(round);
      clients[c]->Send(Event(id, "Test_Echo", text));
      THttpResponse r = clients[c]->Read();
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
    }
  }
  // Requests under way on every thread when the endpoint stops: each is
  // answered, the reply saying that the connection closes, and then the
  // connection closes; an idle connection closes at once. They are held
  // until the stop has begun: a request that ends before the last one
  // starts (a slow machine) would leave the stop nothing under way.
  std::vector<std::string> ids;
  for (size_t c = 0; c < clients.size(); ++c) ids.push_back(Login(server->Port()));
  THttpTestClient idle(server->Port());
  THold hold;
  for (size_t c = 0; c < clients.size(); ++c) clients[c]->Send(Event(ids[c], THold::kCommand));
  ASSERT_TRUE(WaitFor([] { return SOAPThreadCount() - IdleSOAPThreadCount() >= 6; }, 20s));
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    hold.Release();
  });
  server.reset();
  release.join();
  EXPECT_EQ(idle.Read().status, 0);
  for (size_t c = 0; c < clients.size(); ++c) {
    SCOPED_TRACE(c);
    const THttpResponse r = clients[c]->Read();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close") << r.head;
    EXPECT_EQ(clients[c]->Read().status, 0);
  }
}

// Requests that still wait at the stop, for a worker (the cap is taken)
// or for their session's turn, are not run: each is answered at once with
// the stop's fault, and its connection closes; the requests under way get
// their own replies.
TEST_F(SoapNetworkThreads, RequestsWaitingAtTheStopAreToldSo) {
  TSoapLimits limits;
  limits.maxWorkers = 2;
  limits.maxWorkersPerSession = 1;
  auto server = std::make_unique<TSoapTestServer>(limits);
  const std::string first = Login(server->Port()), second = Login(server->Port()), third = Login(server->Port());
  THold hold;
  THttpTestClient heldFirst(server->Port()), turn(server->Port()), heldSecond(server->Port()),
      queued(server->Port());
  heldFirst.Send(Event(first, THold::kCommand));
  ASSERT_TRUE(hold.WaitHeld());
  turn.Send(Event(first, "Test_Echo", "turn"));
  ASSERT_TRUE(WaitFor([&] { return SOAPSessionLoad(first).waiting == 1; }, 20s));
  heldSecond.Send(Event(second, THold::kCommand));
  ASSERT_TRUE(WaitFor([] { return SOAPThreadCount() - IdleSOAPThreadCount() >= 2; }, 20s));
  queued.Send(Event(third, "Test_Echo", "queued"));
  ASSERT_TRUE(WaitFor([] { return WaitingSOAPRequestCount() == 1; }, 20s));
  server.reset();
  std::thread release([] { ReleaseSOAPThreadPool(); });
  for (THttpTestClient* client : {&turn, &queued}) {
    const THttpResponse r = client->Read();
    EXPECT_EQ(r.status, 500) << r.head << r.body;
    EXPECT_NE(r.body.find(TSoapHttpConnection::kStoppingFault), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close") << r.head;
    EXPECT_EQ(client->Read().status, 0);
  }
  hold.Release();
  release.join();
  for (THttpTestClient* client : {&heldFirst, &heldSecond}) {
    const THttpResponse r = client->Read();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close") << r.head;
  }
}

bool FolderEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return true;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n == 0;
}

TEST_F(WorkerPool, AttachmentsAreRemovedWhenTheRequestEnds) {
  TSoapTestServer server;
  // An unknown session: the request opens no session (whose work folder
  // would share the temporary folder).
  std::string envelope = ClientEnvelope("ExecuteEvent", {{"ServerUserID", "0123"}});
  std::string body = "--BND\r\nContent-Type: text/xml\r\n\r\n" + envelope +
                     "\r\n--BND\r\nContent-Type: application/octet-stream\r\nContent-ID: <x/a.bin>\r\n\r\n"
                     "DATA\r\n--BND--\r\n";
  const std::string temp = GetAppTempDir();
  ASSERT_TRUE(FolderEmpty(temp));
  THttpResponse r = Exchange(server.Port(), PostRequest(kServicePath, body, "", "multipart/related; boundary=\"BND\""));
  EXPECT_NE(r.body.find("SOAP session not found"), std::string::npos) << r.body;
  EXPECT_TRUE(WaitFor([&] { return FolderEmpty(temp); })) << temp;
}

// ---- descriptors and connections ----------------------------------------------

class Descriptors : public LimitsTest {};

// CPU time (user and system) a process has used, in ms.
long CpuMs(pid_t pid) {
  std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::istringstream in(stat.substr(close + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return -1;
  return (std::atol(fields[11].c_str()) + std::atol(fields[12].c_str())) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The program itself runs in a child process with 64 descriptors: the
// sanitizers' own memory probes need descriptors too, so the test process
// keeps its own. (The child's undefined-behaviour checker skips its vptr
// checks: they cannot read memory without a descriptor.)
TEST_F(Descriptors, AtTheDescriptorLimitTheAcceptorWaitsInsteadOfSpinning) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::string exe = dir / "bin/kuvoport";
  std::error_code ec;
  std::filesystem::create_hard_link(KUVO_PROGRAM, exe, ec);
  if (ec) std::filesystem::copy_file(KUVO_PROGRAM, exe);
  // No reserve: the acceptor itself is to meet the limit. The program binds
  // a port the system picks and says which.
  dir.Write("config/kuvoport.conf",
            "[General]\nSOAPPort=0\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nSOAPDescriptorReserve=0\n");
  std::string suppressions = dir.Write("ubsan.supp", "vptr_check:*\n");
  test::TChildProgram program({"/usr/bin/prlimit", "--nofile=64:64", exe, "/a", "/q"},
                              {"KUVO_LOCK_DIR=" + dir.path(),
                               "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" + suppressions},
                              dir / "out.txt");
  ASSERT_TRUE(WaitFor([&] { return test::SoapEndpointPort(test::ReadFile(dir / "out.txt")) != 0; },
                      std::chrono::seconds(20)))
      << test::ReadFile(dir / "out.txt");
  const uint16_t port = test::SoapEndpointPort(test::ReadFile(dir / "out.txt"));

  // More clients than the program has descriptors: the rest wait in the
  // backlog while it cannot accept them.
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(RawConnect(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = CpuMs(program.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long used = CpuMs(program.Pid()) - before;
  EXPECT_LT(used, 500) << "ms of CPU in 2 s at the descriptor limit";
  RecordProperty("cpu_ms_in_2s_at_the_limit", static_cast<int>(used));

  // With descriptors again, new clients are answered.
  for (int fd : clients) ::close(fd);
  THttpResponse r = Exchange(port, PostRequest(kServicePath, ClientEnvelope("Connect", {})));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(test::ReadFile(dir / "log/kuvoport.log").find("failed accepts (Too many open files)"),
            std::string::npos)
      << test::ReadFile(dir / "log/kuvoport.log");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0) << test::ReadFile(dir / "out.txt");
}

TEST_F(Descriptors, ConnectionsBeyondTheCapAreAnswered503) {
  TSoapLimits limits;
  limits.maxConnections = 3;
  limits.maxConnectionsPerAddress = 3;
  limits.minReplyBytesPerSecond = 0;  // the readers that do not read stay while the test needs them
  TSoapTestServer server(limits);
  const std::string id = Login(server.Port());
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    // Busy (a reply that the client does not read): at the cap only an idle
    // connection, or one reading a request (a head or a body), makes room.
    open.push_back(RawConnect(server.Port(), 0, 4096));
    SendAll(open.back(), Event(id, "Test_Echo", std::string(4 << 20, 'e')));
  }
  // The replies are out of the workers' hands, waiting for their readers.
  ASSERT_TRUE(WaitFor([&] { return OnServer(server, &TSOAPHttpServer::ReplyBytesInFlight) >= 3 * (4 << 20); },
                      std::chrono::seconds(60)));
  ASSERT_EQ(server.ClientCount(), 3u);
  int fd = RawConnect(server.Port());
  std::string reply = ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nRetry-After: 5\r\n"), std::string::npos);
  ::close(open.back());
  open.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(Exchange(server.Port(), PostRequest(kServicePath, ClientEnvelope("Connect", {}))).status, 200);
  for (int held : open) ::close(held);
}

// ---- idle and slow connections -------------------------------------------------

class IdleConnections : public LimitsTest {};

TEST_F(IdleConnections, SilentSlowAndIdleConnectionsAreClosed) {
  TSoapLimits limits;
  limits.headTimeout = std::chrono::milliseconds(300);
  limits.bodyTimeout = std::chrono::milliseconds(300);
  limits.keepAliveTimeout = std::chrono::milliseconds(300);
  TSoapTestServer server(limits);
  std::string connect = PostRequest(kServicePath, ClientEnvelope("Connect", {}));
  struct Case {
    const char* name;
    std::string sent;
    int status;  // of the answer before the close; 0: closed without one
    bool trickle = false;  // then one more byte of the head every 50 ms
  } cases[] = {
      {"nothing sent", "", 0},
      {"an unfinished head", "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\n", 408},
      {"a head a byte at a time", "POST /soap/IIeQor3Service HTTP/1.1\r\nX-Slow: ", 408, true},
      {"a body that stops", "POST /soap/IIeQor3Service HTTP/1.1\r\nContent-Length: 100\r\n\r\n<Envelope>", 408},
      {"a kept-alive connection after its reply", connect, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect(server.Port());
    SendAll(fd, c.sent);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (c.trickle && !stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(fd, "x", 1, MSG_NOSIGNAL);
      }
    });
    std::string reply = ReadUntilClosed(fd);
    stop = true;
    trickle.join();
    ::close(fd);
    int status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
    EXPECT_EQ(status, c.status) << reply.substr(0, 200);
  }
  EXPECT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }));
}

// A reply that the client does not read is dropped within the body time-out,
// whether the network thread writes it (a large one) or the kernel took it
// whole and it waits in the send queue (small pipelined ones, while the
// connection waits for its next request: not for the keep-alive time).
TEST_F(IdleConnections, AReplyThatIsNeverReadIsDropped) {
  TSoapLimits limits;
  limits.bodyTimeout = std::chrono::milliseconds(300);
  TSoapTestServer server(limits);
  std::string id = Login(server.Port());
  std::string pipelined;
  for (int i = 0; i < 20; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    int receiveBuffer;
  } cases[] = {
      {"a large reply", Event(id, "Test_Echo", std::string(4 << 20, 'e')), 4096},
      {"small pipelined replies", pipelined, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect(server.Port(), 0, c.receiveBuffer);
    SendAll(fd, c.sent);
    EXPECT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }, std::chrono::seconds(20)));
    ::close(fd);
  }
}

}  // namespace
}  // namespace kuvo
