/*
 * Checks how the host TCustomGUIServer reads its ports and starts its parts. Each test writes
 * settings text into a TSoapTestHome, runs Start on an asio io_context, checks the SOAP server,
 * the ORB and the log, then calls Stop. The ORB starter is a static hook, so the test that
 * replaces it sets it back to nullptr.
 */
#include "CustomGUIServer.h"

#include <gtest/gtest.h>

#include "Errors.h"
#include "Settings.h"
#include "SoapHttpServer.h"
#include "SoapParser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using test::ReadFile;
using test::TSoapTestHome;

// An empty file gives the defaults passed in. With Localize=2 and FormType=3, both ports end in
// 203 unless SOAPPort sets the port itself. A SOAPPort that is not a number falls back to the
// default, while CorbaPort=12 is taken as it stands.
TEST(HostCustomGUIServerTest, PortsFromTheSettings) {
  struct Case {
    const char* settings;
    int soap;
    int corba;
  } cases[] = {
      {"", 21000, 11000},
      {"[General]\nLocalize=2\nFormType=3\n", 21203, 11203},
      {"[General]\nLocalize=2\nFormType=3\nSOAPPort=8080\n", 8080, 11203},
      {"[General]\nSOAPPort=abc\nCorbaPort=12\nFormType=x\n", 21000, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TSoapTestHome home(c.settings, false);
    EXPECT_EQ(TCustomGUIServer::PortSetting(home.ConfFile(), ini::kSOAPPort, 21000), c.soap);
    EXPECT_EQ(TCustomGUIServer::PortSetting(home.ConfFile(), ini::kCorbaPort, 11000), c.corba);
  }
}

// Counts Shutdown calls in the test's own counter, so the test can see whether Stop shut down the
// ORB that was started.
class FakeORB : public IORBHost {
 public:
  explicit FakeORB(int* shutdowns) : shutdowns_(shutdowns) {}
  void Shutdown() override { ++*shutdowns_; }

 private:
  int* shutdowns_;
};

TEST(HostCustomGUIServerTest, OnlyDisableCORBAZeroStartsTheORB) {
  int starts = 0, shutdowns = 0, port = 0;
  TCustomGUIServer::SetORBStarter([&](int corbaPort) {
    ++starts;
    port = corbaPort;
    return std::make_unique<FakeORB>(&shutdowns);
  });
  // Only the exact text "0" starts the ORB. A missing key, "1", "no" and "00" all leave it off.
  for (const char* value : {"", "DisableCORBA=1\n", "DisableCORBA=no\n", "DisableCORBA=00\n", "DisableCORBA=0\n"}) {
    SCOPED_TRACE(value);
    TSoapTestHome home(std::string("[General]\nSOAPPort=0\nSOAPListenAddress=127.0.0.1\nCorbaPort=11999\n") + value);
    asio::io_context io;
    TCustomGUIServer host(io);
    host.Start();
    ASSERT_TRUE(host.SoapServer() && host.SoapServer()->Listening());
    EXPECT_EQ(host.OrbStarted(), std::string(value) == "DisableCORBA=0\n");
    host.Stop();
    EXPECT_EQ(host.SoapServer(), nullptr);
  }
  // One start and one shutdown over all five hosts means Stop shut down the single ORB that was
  // started, on port 11999.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(port, 11999);

  TCustomGUIServer::SetORBStarter(nullptr);
  TSoapTestHome home("[General]\nSOAPPort=0\nSOAPListenAddress=127.0.0.1\nDisableCORBA=0\n");
  asio::io_context io;
  TCustomGUIServer host(io);
  // With no starter set, Start throws EEnvironmentError. The SOAP server is already listening by
  // then, so it starts before the ORB, and Stop is still needed.
  EXPECT_THROW(host.Start(), EEnvironmentError);
  EXPECT_TRUE(host.SoapServer()->Listening());
  host.Stop();
}

TEST(HostCustomGUIServerTest, PortInUseIsLoggedAndTheStartGoesOn) {
  TSoapTestHome home("[General]\nSOAPListenAddress=127.0.0.1\nIPAddress=10.1.2.3\nWebPort=8088\n");
  asio::io_context io;
  // Port 0 gets a free port from the system. Writing that port into the settings makes the host's
  // bind fail while this acceptor holds it.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = taken.local_endpoint().port();
  home.Dir().Write("config/kuvoport.conf", "[General]\nSOAPListenAddress=127.0.0.1\nIPAddress=10.1.2.3\n"
                                           "WebPort=8088\nSOAPPort=" + std::to_string(port) + "\n");
  TCustomGUIServer host(io);
  // Start must not throw here: the address and web port are still read, and the failed bind only
  // goes to the log.
  host.Start();
  EXPECT_FALSE(host.SoapServer()->Listening());
  EXPECT_EQ(home.Application()->HostAddress(), "10.1.2.3");
  EXPECT_EQ(home.Application()->WebPort(), "8088");
  std::string log = ReadFile(home.Application()->GetLogFileName());
  EXPECT_NE(log.find("HTTP server not started:   port " + std::to_string(port) + " already in used"),
            std::string::npos) << log;
  host.Stop();
}

// The host hands the session settings to the SOAP session list.
TEST(SessionCapsHost, SettingsReachTheSessionList) {
  TSoapTestHome home(
      "[General]\nSOAPPort=0\nSOAPListenAddress=127.0.0.1\nSOAPMaxSessionsPerAddress=2\n"
      "SOAPMaxWaitingSessionsPerAddress=2\n"
      "SOAPSessionTimeout=1\n");
  asio::io_context io;
  TCustomGUIServer host(io);
  host.Start();
  // Every session comes from the same address. With at most two per address, the third Connect
  // gets ESoapLimitError.
  auto open = [] {
    Te3SOAPParser p;
    p.SetMethodName("Connect");
    return SOAPUserList().FindOrCreate("", kSoapServicePath, p, "192.0.2.1");
  };
  {
    // Held, as by requests that run: they cannot expire meanwhile.
    auto first = open(), second = open();
    EXPECT_THROW(open(), ESoapLimitError);
    EXPECT_EQ(SOAPUserList().Count(), 2);
  }
  // Once first and second are released, the short SOAPSessionTimeout lets both sessions expire
  // within the 20 s wait.
  EXPECT_TRUE(test::WaitFor([] { return SOAPUserList().Count() == 0; }, std::chrono::seconds(20)));
  host.Stop();
}

}  // namespace
}  // namespace kuvo
