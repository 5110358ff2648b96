/*
 * Test helpers for an HTTP/SOAP server. A test user registers named handlers and answers session
 * commands, and THold lets a test thread and a handler meet through two process-wide atomic flags.
 * The test home writes the settings file and publishes the application, and the test server runs
 * the endpoint on its own asio thread, which other threads reach only through OnNetworkThread. Raw
 * socket helpers build request and envelope text and pick apart responses. TChildProgram spawns
 * programs with a merged environment, sends their output to a file and reaps them by polling
 * waitpid.
 */
#include "SoapTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ChildProcess.h"
#include "DatabaseWatch.h"
#include "Deadline.h"
#include "Settings.h"
#include "SoapHttpServer.h"
#include "SoapThread.h"
#include "SoapUserList.h"
#include "StrUtils.h"
#include "TestPorts.h"

extern char** environ;

namespace kuvo::test {

// ---- session and application ----------------------------------------------

TTestUser::TTestUser() {
  // Handlers are looked up by name; Test_Echo copies the INPUT value TEXT into the OUTPUT value
  // Echo.Text unchanged.
  RegisterHandler("Test_Echo", [](TServerUser& u) { u.SetOutputStr("Echo.Text", u.GetInputStr("TEXT")); });
  RegisterHandler("Test_Fail", [](TServerUser&) -> void { throw EKuvoError("handler failed"); });
  RegisterHandler("Test_Sleep", [](TServerUser&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  // Under way until a THold lets it go (at most 10 s), however slow the
  // machine: the event's side of the hold command.
  RegisterHandler(THold::kCommand, [](TServerUser&) { THold::Run(); });
  // One database call (watched without an attachment: only counted against
  // the workers' database share), once a THold lets it go.
  RegisterHandler("Test_Database", [](TServerUser& u) {
    THold::Run();
    // The call object lives until the handler returns, so its span also covers setting the output.
    fb::TWatchedCall call(nullptr);
    u.SetOutputStr("Database.Entered", "1");
  });
}

namespace {
// g_released starts true, so a Run with no THold alive finds its predicate true at once and
// returns without waiting.
std::atomic<bool> g_held{false};
std::atomic<bool> g_released{true};
}  // namespace

// Resets both flags for a new hold, which is why only one THold may exist at a time: a second
// would wipe the first's state.
THold::THold() {
  g_held = false;
  g_released = false;
}

// Releasing here means a test that fails before Release does not leave a handler waiting out its
// full 10 s.
THold::~THold() { Release(); }

// True as soon as Run has set g_held; false if no handler reached Run within 10 s.
bool THold::WaitHeld() {
  return WaitFor([] { return g_held.load(); }, std::chrono::seconds(10));
}

void THold::Release() { g_released = true; }

// g_held is set before the wait so WaitHeld can see the handler is inside; WaitFor's result is
// ignored, so after 10 s Run returns even when still held.
void THold::Run() {
  g_held = true;
  WaitFor([] { return g_released.load(); }, std::chrono::seconds(10));
}

// Only the command name matters here; a command that is neither the hold command nor "Slow"
// returns "cmd:" plus the name, e.g. "X" gives "cmd:X".
std::string TTestUser::OnCommand(const std::string&, const std::string&, const std::string&,
                                 const std::string& command) {
  if (command == THold::kCommand) {
    THold::Run();
    return "held";
  }
  if (command == "Slow") {
    // The reply is result 0 with "wait"; the 300 ms sleep is handed to SetPostponedCommand and is
    // not run here.
    SetPostponedCommand([](TServerUser&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    return FormatMessageResult(0, "wait");
  }
  return "cmd:" + command;
}

std::shared_ptr<TServerUser> TTestApplication::CreateUser() { return std::make_shared<TTestUser>(); }

// ---- home ----------------------------------------------------------------------

TSoapTestHome::TSoapTestHome(const std::string& settings, bool withApplication) {
  // The program path points into the temporary home, beside the config/kuvoport.conf that
  // WriteSettings writes.
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  WriteSettings(settings);
  if (withApplication) {
    app_ = std::make_unique<TTestApplication>();
    SetServerApplication(app_.get());
  }
}

// Teardown order: worker pool first, then the session list, and the application is unpublished
// before its object is freed.
TSoapTestHome::~TSoapTestHome() {
  {
    // The braces limit the 60 s deadline to the pool release alone.
    TDeadline deadline(std::chrono::seconds(60), "the SOAP worker pool ends");
    ReleaseSOAPThreadPool();
  }
  FreeSOAPUserList();
  SetServerApplication(nullptr);
  app_.reset();
  SetExeNameForTesting("");
}

std::string TSoapTestHome::ConfFile() const { return dir_ / "config/kuvoport.conf"; }

void TSoapTestHome::WriteSettings(const std::string& settings) {
  dir_.Write("config/kuvoport.conf", settings);
}

// ---- in-process server ----------------------------------------------------------

TSoapTestServer::TSoapTestServer(const TSoapLimits& limits) : work_(io_.get_executor()) {
  server_ = std::make_unique<TSOAPHttpServer>(io_);
  server_->SetListenAddress("127.0.0.1");
  // Port "0" lets the system pick a port; since Start runs before the thread, BoundPort already
  // knows the real port in the constructor.
  server_->SetPort("0");
  server_->SetLimits(limits);
  server_->Start();
  port_ = server_->BoundPort();
  thread_ = std::thread([this] { io_.run(); });
}

// The server is destroyed on the network thread, then the guard is dropped and the context stopped
// so that run() returns and the join can finish.
TSoapTestServer::~TSoapTestServer() {
  OnNetworkThread([this] { server_.reset(); });
  work_.reset();
  io_.stop();
  TDeadline deadline(std::chrono::seconds(60), "the test server's network thread ends");
  thread_.join();
}

// Capturing by reference is sound because this call blocks until the task has run. Calling it from
// the network thread itself would wait forever, since the posted task could never run.
void TSoapTestServer::OnNetworkThread(const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(io_, [&] {
    f();
    done.set_value();
  });
  TDeadline deadline(std::chrono::seconds(60), "a task on the test server's network thread");
  done.get_future().wait();
}

size_t TSoapTestServer::ClientCount() {
  size_t n = 0;
  // After the destructor's reset, server_ is null and the count is 0.
  OnNetworkThread([&] { n = server_ ? server_->ClientCount() : 0; });
  return n;
}

// ---- raw client -----------------------------------------------------------------

std::string THttpResponse::Header(const std::string& name) const {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), name))
      return Trim(line.substr(colon + 1));
    // Skipping the CR LF; after the last line pos passes the size and the loop ends.
    pos = end + 2;
  }
  return "";
}

// SO_RCVTIMEO makes each recv give up after 10 s, which is where Read's "no response" case comes
// from.
THttpTestClient::THttpTestClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
}

THttpTestClient::~THttpTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

void THttpTestClient::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; any error ends
    // the send silently.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Bytes beyond one response stay in pending_, so two pipelined responses come out of two Read
// calls.
THttpResponse THttpTestClient::Read() {
  THttpResponse r;
  char buf[16384];
  auto fill = [&] {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  std::string head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);
  size_t firstEnd = head.find("\r\n");
  r.statusLine = head.substr(0, firstEnd);
  r.head = firstEnd == std::string::npos ? "" : head.substr(firstEnd + 2);
  // The number after the first space, e.g. "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(r.statusLine.substr(r.statusLine.find(' ') + 1).c_str());
  // Without a Content-Length, atoll("") is 0 and the body is empty.
  size_t length = static_cast<size_t>(std::atoll(r.Header("Content-Length").c_str()));
  while (pending_.size() < length)
    if (!fill()) break;
  r.body = pending_.substr(0, length);
  pending_.erase(0, std::min(length, pending_.size()));
  return r;
}

bool THttpTestClient::PeerClosed() {
  char c;
  // Only an empty buffer and a recv of 0 (orderly close) count; a silent open peer makes recv time
  // out after 10 s and gives false.
  return pending_.empty() && ::recv(fd_, &c, 1, 0) == 0;
}

void THttpTestClient::EndSending() { ::shutdown(fd_, SHUT_WR); }

THttpResponse Exchange(uint16_t port, const std::string& request) {
  THttpTestClient client(port);
  client.Send(request);
  return client.Read();
}

std::string PostRequest(const std::string& path, const std::string& body,
                        const std::string& extraHeaders, const std::string& contentType,
                        const std::string& version) {
  // extraHeaders goes just before the blank line, so each header in it must end with CR LF; e.g.
  // "X-A: 1\r\n".
  return "POST " + path + " " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string ClientEnvelope(const std::string& method,
                           const std::vector<std::pair<std::string, std::string>>& params) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n"
      "<soap:Body><ns1:" + method + " xmlns:ns1=\"urn:SOAPServer_Intf-IIeQor3Service\">";
  for (const auto& [name, value] : params) {
    std::string escaped;
    // CR and LF become character references because XML parsers normalise raw line ends, e.g. CR
    // LF would arrive as a lone LF; "a<b" becomes "a&lt;b".
    for (char c : value) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '\r': escaped += "&#13;"; break;
        case '\n': escaped += "&#10;"; break;
        default: escaped += c;
      }
    }
    // Parameter names go in unescaped and must be valid element names.
    s += "<" + name + " xsi:type=\"xsd:string\">" + escaped + "</" + name + ">";
  }
  return s + "</ns1:" + method + "></soap:Body></soap:Envelope>";
}

std::string InputText(const std::vector<std::pair<std::string, std::string>>& values) {
  // E.g. {{"A","1"}} gives "{\r\n;\r\nA\r\n1\r\n;\r\n}".
  std::string s = "{\r\n;\r\n";
  for (const auto& [name, value] : values) s += name + "\r\n" + value + "\r\n;\r\n";
  return s + "}";
}

// Compares the name after any prefix, e.g. tag "return" matches "<ns1:return>Ok</ns1:return>" and
// gives "Ok". The text runs to the first "</", so an element with children yields their markup
// too.
std::string ElementText(const std::string& xml, const std::string& tag) {
  size_t pos = 0;
  while ((pos = xml.find('<', pos)) != std::string::npos) {
    size_t end = xml.find_first_of(" >", pos);
    if (end == std::string::npos) return "";
    std::string name = xml.substr(pos + 1, end - pos - 1);
    size_t colon = name.find(':');
    if (colon != std::string::npos) name = name.substr(colon + 1);
    if (name == tag) {
      size_t open = xml.find('>', pos);
      size_t close = xml.find("</", open);
      return xml.substr(open + 1, close - open - 1);
    }
    // Moves past this '<' to look for the next tag.
    ++pos;
  }
  return "";
}

// ---- child programs ------------------------------------------------------------------

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Output goes to a file in a temporary folder; -1 when the program did not start or timed out.
int RunTool(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds timeout) {
  TempDir dir;
  std::string out = dir / "out.txt";
  TProcessResult r = RunProcess(argv, "", timeout, out);
  if (output) *output = ReadFile(out);
  return r.started && !r.timedOut ? r.exitCode : -1;
}

std::string XmlLintErrors(const std::string& xml) {
  TempDir dir;
  std::string file = dir.Write("doc.xml", xml);
  std::string output;
  int rc = RunTool({"xmllint", "--noout", file}, &output);
  // A failure with no messages still gives a non-empty text, so "" always means success.
  return rc == 0 ? std::string() : (output.empty() ? std::string("xmllint failed") : output);
}

// E.g. env {"PATH=/x"} drops the inherited PATH and appends PATH=/x, and every other inherited
// entry is kept.
TChildProgram::TChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& outputFile) {
  // The test's own variables replace inherited ones of the same name (the
  // first of two entries is the one a program reads).
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    bool replaced =
        std::any_of(env.begin(), env.end(), [&](const std::string& own) { return nameOf(own) == nameOf(*e); });
    if (!replaced) envText.emplace_back(*e);
  }
  for (const auto& e : env) envText.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, stdout truncates the output file, and stderr duplicates stdout so both go
  // to one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does no PATH search, so argv[0] is used as a path.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Killing and waiting here keeps an unreaped program from outliving the test as a zombie.
TChildProgram::~TChildProgram() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// No signal once reaped, because the pid may by then belong to another process.
void TChildProgram::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Polls waitpid every 10 ms and stores the status for Ending; a signal ending gives -1.
std::optional<int> TChildProgram::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TChildProgram::Ending() const {
  if (!reaped_) return "running";
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "exit code " + std::to_string(WEXITSTATUS(status_));
}

// Attaches gdb to the live pid; after reaping there is nothing to attach to.
std::string TChildProgram::Stacks() const {
  if (reaped_) return "(the program ended)";
  std::string output;
  RunTool({"gdb", "-p", std::to_string(pid_), "-batch", "-nx", "-ex", "thread apply all bt"}, &output);
  return output;
}

// After the deadline pred is asked once more, so a condition that turned true at the last moment
// still counts.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Both options are set before connect: the segment size is agreed in the handshake, and the
// receive buffer affects the window offered there.
int RawConnect(uint16_t port, int segment, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (segment) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// local keeps port 0, so bind picks an ephemeral port on the given source address.
int ConnectFrom(const char* source, uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each read waits up to 10 s. Text without CR LF is returned whole, and a close with nothing sent
// gives "".
std::string StatusLine(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t end = got.find("\r\n");
  return end == std::string::npos ? got : got.substr(0, end);
}

uint16_t FreePort() { return PortOutsideTheOutgoingRange(); }

uint16_t SoapEndpointPort(const std::string& output) {
  static constexpr std::string_view kLine = "SOAP endpoint http://";
  const size_t at = output.rfind(kLine);
  if (at == std::string::npos) return 0;
  const size_t start = at + kLine.size();
  const size_t end = output.find_first_of("/\n", start);
  if (end == std::string::npos) return 0;
  const std::string authority = output.substr(start, end - start);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::optional<int64_t> port = TryStrToInt64(authority.substr(colon + 1));
  return port && *port > 0 && *port <= 65535 ? static_cast<uint16_t>(*port) : 0;
}

}  // namespace kuvo::test
