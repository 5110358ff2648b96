#pragma once
// Shared pieces of the SOAP and host tests: a test home with settings and a
// published application object, an in-process endpoint with its network
// thread, a raw HTTP client, client envelopes, and child programs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "ServerApplication.h"
#include "ServerUser.h"
#include "SoapLimits.h"
#include "TempDir.h"

namespace kuvo {
class TSOAPHttpServer;
}

namespace kuvo::test {

// The settings of a test home in HOX mode on 127.0.0.1.
inline constexpr const char* kHoxSettings = "[General]\nIPAddress=127.0.0.1\n[Hox]\nHoxMode=1\n";
// The path of the SOAP service.
inline constexpr const char* kServicePath = "/soap/IIeQor3Service";

// Handlers: "Test_Echo" sets OUTPUT "Echo.Text" to INPUT "TEXT"; "Test_Fail"
// throws; "Test_Sleep" takes 200 ms; "Test_Database" waits while a THold
// holds, then makes one database call (counted against the workers'
// database share) and sets OUTPUT "Database.Entered". Commands: "Slow" runs a postponed command of 300 ms; any other
// command answers "cmd:" and the command.
// Holds the session command kCommand until released: a request that is
// still running while others of its session come and go. One at a time.
class THold {
 public:
  static constexpr const char* kCommand = "Test_Hold";
  THold();
  ~THold();  // releases
  // Whether the command is held now (waits up to 10 s for it).
  bool WaitHeld();
  void Release();
  // The command's side: holds until released (at most 10 s).
  static void Run();
};

class TTestUser : public TServerUser {
 public:
  TTestUser();

 protected:
  std::string OnCommand(const std::string& engineName, const std::string& paramString,
                        const std::string& idEngine, const std::string& command) override;
};

class TTestApplication : public TServerApplication {
 public:
  std::shared_ptr<TServerUser> CreateUser() override;
};

// A home folder with config/kuvoport.conf (the given text), the program path
// pointed into it and a TTestApplication published. The destructor releases
// the worker pool and the SOAP sessions, then the application object.
class TSoapTestHome {
 public:
  explicit TSoapTestHome(const std::string& settings = "", bool withApplication = true);
  ~TSoapTestHome();
  const TempDir& Dir() const { return dir_; }
  std::string ConfFile() const;
  void WriteSettings(const std::string& settings);
  TServerApplication* Application() const { return app_.get(); }

 private:
  TempDir dir_;
  std::unique_ptr<TServerApplication> app_;
};

// An endpoint on 127.0.0.1 with an ephemeral port and its own network thread.
class TSoapTestServer {
 public:
  explicit TSoapTestServer(const TSoapLimits& limits = TSoapLimits());
  ~TSoapTestServer();
  uint16_t Port() const { return port_; }
  // Runs f on the network thread and waits for it.
  void OnNetworkThread(const std::function<void()>& f);
  size_t ClientCount();
  // The endpoint; use it on the network thread (OnNetworkThread).
  TSOAPHttpServer& Server() { return *server_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<TSOAPHttpServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct THttpResponse {
  int status = 0;         // 0: no response (closed or timed out)
  std::string statusLine;
  std::string head;       // the header lines, CR LF separated
  std::string body;
  std::string Header(const std::string& name) const;
};

// One TCP connection to 127.0.0.1; reads time out after 10 s.
class THttpTestClient {
 public:
  explicit THttpTestClient(uint16_t port);
  ~THttpTestClient();
  THttpTestClient(const THttpTestClient&) = delete;
  THttpTestClient& operator=(const THttpTestClient&) = delete;
  void Send(const std::string& bytes);
  // One response: head and a Content-Length body.
  THttpResponse Read();
  // True when the peer closed the connection (read gives 0 bytes).
  bool PeerClosed();
  // Ends the client's side (the server reads the end; replies still come).
  void EndSending();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends one request on a new connection and reads its response.
THttpResponse Exchange(uint16_t port, const std::string& request);

// A raw TCP connection to 127.0.0.1:port, or -1. A small segment size keeps
// the server's socket buffers for it small; a small receive buffer fills at
// once (0 leaves either as it is).
int RawConnect(uint16_t port, int segment = 0, int receiveBuffer = 0);

// A connection to 127.0.0.1:port from the loopback address source (all of
// 127.0.0.0/8 is the host's own): a client of another address. -1 on
// failure. A receiveBuffer above 0 sets the socket's receive buffer first
// (a client that takes its replies slowly).
int ConnectFrom(const char* source, uint16_t port, int receiveBuffer = 0);

// What the server answers on fd within 10 s: the status line, "" when it
// closed without a word (or said nothing).
std::string StatusLine(int fd);

// A port for a program the test starts, outside the kernel's range for
// outgoing connections and claimed for this test process
// (PortOutsideTheOutgoingRange, TestPorts.h); for tests that must name the
// port before the program starts.
uint16_t FreePort();
// The port of the last "SOAP endpoint http://<address>:<port>..." line of a
// program's output: the program started with SOAPPort=0 binds one the
// system picks and says which; 0 when no such line is there yet.
uint16_t SoapEndpointPort(const std::string& output);

// A POST request with a Content-Length body.
std::string PostRequest(const std::string& path, const std::string& body,
                        const std::string& extraHeaders = "",
                        const std::string& contentType = "text/xml; charset=utf-8",
                        const std::string& version = "HTTP/1.1");
// An envelope as a SOAP client sends it (prefixed names, one element per
// parameter).
std::string ClientEnvelope(const std::string& method,
                           const std::vector<std::pair<std::string, std::string>>& params);
// An INPUT text of the text value stream.
std::string InputText(const std::vector<std::pair<std::string, std::string>>& values);
// The text of the first element named tag (without prefix) in xml; "" when
// absent. Entities stay as written.
std::string ElementText(const std::string& xml, const std::string& tag);

// Debian's python3 when installed (a wrapper such as pyenv's takes seconds
// per start), else the first python3 on the PATH.
std::string Python();
// Runs a program and gives its exit code and combined output.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            std::chrono::seconds timeout = std::chrono::seconds(60));
// xmllint --noout on a text; returns the tool's messages, "" when well formed.
std::string XmlLintErrors(const std::string& xml);

// A program running in the background with extra environment variables; its
// output goes to a file.
class TChildProgram {
 public:
  TChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outputFile);
  ~TChildProgram();  // kills the program when it still runs
  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // The exit code, or nullopt when it did not end in time (-1 for a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // How the program ended ("exit code N", "signal N"), for a message;
  // "running" before Wait saw it end.
  std::string Ending() const;
  // The stacks of every thread of the running program (gdb), for the
  // message of a test that found it hanging.
  std::string Stacks() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // waitpid's, once reaped_
};

// Waits until pred() is true or the time is up; returns the last pred().
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace kuvo::test
