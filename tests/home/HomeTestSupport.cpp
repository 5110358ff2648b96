#include "HomeTestSupport.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kuvo::test {

using namespace std::chrono_literals;

namespace {

bool CanListen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TLiveSession::TLiveSession(uint16_t port) : port_(port) {
  sid_ = ElementText(Call("Connect", {}), "ServerUserID");
  Call("CommandGUIEngine", {{"ParamString", "user=100||mode=-nw||proceedingslanguage=en"}, {"Command", "InitStr"}});
  Call("ExecuteEvent", {{"EventName", "Client.OnClientInit"}, {"EventValues", InputText({{"WinUserName", "live"}})}});
  Call("ExecuteEvent", {{"EventName", "OnClientInit_1"}, {"EventValues", InputText({})}});
  WaitFor([&] {
    answer_ = ElementText(Call("CommandGUIEngine", {{"Command", "OnClientInit_1"}}), "return");
    return answer_.find("wait") == std::string::npos;
  }, 120s);
}

TLiveSession::~TLiveSession() {
  Call("ExecuteEvent", {{"EventName", "Client.OnClientDone"}, {"EventValues", InputText({})}});
  Call("CommandGUIEngine", {{"Command", "DISCONNECT"}});
}

std::string TLiveSession::Call(const std::string& method, std::vector<std::pair<std::string, std::string>> params) {
  if (!sid_.empty()) params.insert(params.begin(), {"ServerUserID", sid_});
  return Exchange(port_, PostRequest(kServicePath, ClientEnvelope(method, params))).body;
}

uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint16_t port = FreePort();
    if (port >= 1024 && port < 65534 && CanListen(port + 1)) return port;
  }
  return 0;
}

HomeTest::THome HomeTest::Make(const std::string& name) {
  THome home{dir_ / name, FreePortPair()};
  std::string output;
  EXPECT_EQ(RunTool({"bash", std::string(KUVO_SOURCE_DIR) + "/scripts/make-home.sh", "--port-base",
                     std::to_string(home.port), "--program", KUVO_PROGRAM, home.dir},
                    &output, 120s),
            0)
      << output;
  made_ = output;
  return home;
}

std::unique_ptr<TChildProgram> HomeTest::Start(const THome& home) {
  const std::string out = home.dir + "/out.txt";
  auto program = std::make_unique<TChildProgram>(std::vector<std::string>{home.dir + "/bin/kuvoport", "/A"},
                                                 std::vector<std::string>{"KUVO_LOCK_DIR=" + dir_.path()}, out);
  const std::string url = "http://127.0.0.1:" + std::to_string(home.port) + kServicePath;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("SOAP endpoint " + url) != std::string::npos; }, 60s))
      << ReadFile(out) << ReadFile(home.dir + "/log/kuvoport.log");
  return program;
}

int HomeTest::Demo(const THome& home, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(),
              {Python(), std::string(KUVO_SOURCE_DIR) + "/scripts/demo-session.py", std::to_string(home.port)});
  return RunTool(args, output, 180s);
}

::testing::AssertionResult HomeTest::Stops(TChildProgram& program, const THome& home) {
  program.Signal(SIGTERM);
  std::optional<int> code = program.Wait(60s);
  if (code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (code ? "exit code " + std::to_string(*code) : "still running") << "\n"
                                       << ReadFile(home.dir + "/log/kuvoport.log");
}

}  // namespace kuvo::test
