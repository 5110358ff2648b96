// The caps that keep one CORBA client from filling the user table: sessions
// per client connection and sessions in total, tried with the real omniORB
// client over IIOP on 127.0.0.1.
#include <gtest/gtest.h>

#include "ApplicationLogger.h"
#include "CorbaConnections.h"
#include "CorbaServer.h"
#include "CorbaTestSupport.h"
#include "Corba_internal.h"
#include "Settings.h"

namespace kuvo::test {
namespace {

constexpr const char* kRefused = "exception NO_RESOURCES 0 COMPLETED_NO";

class SessionCapsCorba : public ::testing::Test {
 protected:
  void Start(int perConnection, int total) {
    TCorbaOptions options;
    options.listenAddress = "127.0.0.1";
    options.maxSessionsPerConnection = perConnection;
    options.maxSessions = total;
    home_.Server().SetOptions(options);
    home_.Server().Start(0);
  }
  std::string Target() const { return "@" + home_.Server().IorFileName(); }
  TServerApplication& App() { return home_.Application(); }

  TCorbaTestHome home_;
};

TEST_F(SessionCapsCorba, OneConnectionHoldsAtMostItsShare) {
  Start(3, 100);
  TCorbaClientProcess greedy(Target());
  ASSERT_EQ(greedy.Greeting(), "ready");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(greedy.Call({"create", kEngineId}), "engine " + std::to_string(i));
  EXPECT_EQ(greedy.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(greedy.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(App().UserCount(), 3);
  // Its sessions go on working; another client gets its own.
  EXPECT_EQ(greedy.Call({"getfile", "2", "a.pdf", "FILE", ""}), "file:a.pdf");
  TCorbaClientProcess other(Target());
  EXPECT_EQ(other.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(App().UserCount(), 4);
  EXPECT_NE(ReadFile(ApplicationLogger().FileName()).find("TFGUIEngineFactory_impl.CreateInstance refused for "
                                                           "the caller giop:tcp:127.0.0.1:"),
            std::string::npos);
}

TEST_F(SessionCapsCorba, AllConnectionsTogetherHoldAtMostTheTotal) {
  Start(10, 4);
  TCorbaClientProcess a(Target()), b(Target()), c(Target());
  for (TCorbaClientProcess* client : {&a, &a, &b, &b}) ASSERT_EQ(client->Call({"create", kEngineId}).rfind("engine ", 0), 0u);
  EXPECT_EQ(c.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(App().UserCount(), 4);
  // A client that leaves frees its share.
  EXPECT_EQ(b.Call({"drop"}), "dropped");
  EXPECT_TRUE(WaitFor([&] { return home_.Server().Connections()->LiveCount() == 2; }, 5.0))
      << home_.Server().Connections()->LiveCount();
  EXPECT_EQ(c.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(c.Call({"create", kEngineId}), "engine 1");
  EXPECT_EQ(c.Call({"create", kEngineId}), kRefused);
}

TEST(SessionCapsCorbaTable, AdmitCountsPerConnectionAndInTotal) {
  TCorbaConnections table;
  const std::string p1 = "giop:tcp:127.0.0.1:1000", p2 = "giop:tcp:127.0.0.1:2000";
  struct Step {
    const char* id;
    std::string peer;
    bool admitted;
  } steps[] = {
      {"A1", p1, true}, {"A2", p1, true}, {"A3", p1, false},  // two per connection
      {"B1", p2, true}, {"I1", "", true},                     // in-process: counted in total only
      {"B2", p2, false},                                      // five in total
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(table.Admit(s.id, s.peer, 2, 4), s.admitted);
  }
  EXPECT_EQ(table.LiveCount(), 4);
  EXPECT_EQ(table.CountOn(p1), 2);
  EXPECT_EQ(table.PeerOf("A3"), "");
  table.Released("A1");
  EXPECT_EQ(table.CountOn(p1), 1);
  EXPECT_TRUE(table.Admit("A4", p1, 2, 4));
  // A closed connection unlists its objects; they stay counted until their
  // servants are released.
  table.ConnectionClosed(p1);
  EXPECT_EQ(table.CountOn(p1), 0);
  EXPECT_EQ(table.LiveCount(), 4);
  EXPECT_FALSE(table.Admit("C1", "giop:tcp:127.0.0.1:3000", 2, 4));
  table.Released("A2");
  table.Released("A4");
  EXPECT_TRUE(table.Admit("C1", "giop:tcp:127.0.0.1:3000", 2, 4));
}

TEST(SessionCapsCorbaTable, SettingsOfTheCaps) {
  TempDir dir;
  dir.Write("config/kuvoport.conf", "[General]\nCorbaMaxSessions=50\nCorbaMaxSessionsPerConnection=x\n");
  TCorbaOptions options = TCorbaOptions::FromSettings(dir / "config/kuvoport.conf");
  EXPECT_EQ(options.maxSessions, 50);
  EXPECT_EQ(options.maxSessionsPerConnection, 100);
  TCorbaOptions defaults;
  EXPECT_EQ(defaults.maxSessions, 10000);
  EXPECT_EQ(defaults.maxSessionsPerConnection, 100);
}

// Servant error lines quote client arguments (a SetFile argument carries a
// whole file): each line stays short.
TEST(LogCapsCorba, ServantErrorLinesAreCapped) {
  TCorbaTestHome home;
  const std::string before = ReadFile(ApplicationLogger().FileName());
  const std::string line = "TGUIEngine_impl.SetFile Error:  FileName  " + std::string(1 << 20, 'Q');
  corba::LogServantError(line);
  const std::string added = ReadFile(ApplicationLogger().FileName()).substr(before.size());
  EXPECT_LT(added.size(), 5 * kLogTextMax);
  EXPECT_NE(added.find("QQQ... (" + std::to_string(line.size()) + " bytes)"), std::string::npos)
      << added.substr(0, 200);
}

}  // namespace
}  // namespace kuvo::test
