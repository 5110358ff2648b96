// The CORBA front end plugged into the real host, as the program does it.
#include <gtest/gtest.h>

#include "CorbaOrbHost.h"
#include "CorbaTestSupport.h"
#include "FileUtils.h"

namespace kuvo::test {
namespace {

// The ORB starts only for the exact text "DisableCORBA=0". No setting, "1", "no" and even "00" all
// leave it off.
TEST(CorbaHostTest, OnlyDisableCorbaZeroStartsTheOrb) {
  TCustomGUIServer::SetORBStarter(CorbaOrbStarter());
  for (const char* value : {"", "DisableCORBA=1\n", "DisableCORBA=no\n", "DisableCORBA=00\n", "DisableCORBA=0\n"}) {
    SCOPED_TRACE(value);
    // logouts is static, so it is reset for each setting.
    TCorbaTestUser::logouts = 0;
    TCorbaTestHome home;
    home.WriteSettings(std::string("[General]\nSOAPPort=0\nSOAPListenAddress=127.0.0.1\nCorbaPort=0\n"
                                   "CorbaListenAddress=127.0.0.1\n") + value);
    const std::string iorFile = home.Dir() / "log/kuvoport.ior";
    const bool enabled = std::string(value) == "DisableCORBA=0\n";
    asio::io_context io;
    TCustomGUIServer host(io);
    host.Start();
    EXPECT_EQ(host.OrbStarted(), enabled);
    EXPECT_EQ(FileExists(iorFile), enabled);
    if (enabled) {
      TCorbaClientProcess client("@" + iorFile);
      ASSERT_EQ(client.Greeting(), "ready");
      EXPECT_EQ(client.Call({"create", "IDL:GUIEngine:1.0"}), "engine 0");
      EXPECT_EQ(home.Application().UserCount(), 1);
      // Stopping the host must log out the one user and remove the IOR file.
      host.Stop();
      EXPECT_EQ(home.Application().UserCount(), 0);
      EXPECT_EQ(TCorbaTestUser::logouts, 1);
      EXPECT_FALSE(FileExists(iorFile));
    } else {
      host.Stop();
    }
  }
  TCustomGUIServer::SetORBStarter(nullptr);
}

}  // namespace
}  // namespace kuvo::test
