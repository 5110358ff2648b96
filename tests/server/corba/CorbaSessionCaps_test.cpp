// The caps that keep one CORBA client from filling the user table: sessions
// per client connection and sessions in total, tried with the real omniORB
// client over IIOP on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ApplicationLogger.h"
#include "CorbaConnections.h"
#include "CorbaServer.h"
#include "CorbaTestSupport.h"
#include "Corba_internal.h"
#include "Settings.h"
#include "TempDir.h"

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
    // The clients all come from 127.0.0.1: its share is the whole.
    options.maxSessionsPerAddress = total;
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
  // A client that asks again and again is counted, not logged each time.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(greedy.Call({"create", kEngineId}), kRefused);
  const std::string log = ReadFile(ApplicationLogger().FileName());
  int lines = 0;
  for (size_t at = log.find("CreateInstance refused for"); at != std::string::npos;
       at = log.find("CreateInstance refused for", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1) << log;
}

TEST_F(SessionCapsCorba, AllConnectionsTogetherHoldAtMostTheTotal) {
  Start(10, 4);
  TCorbaClientProcess a(Target()), b(Target()), c(Target());
  for (TCorbaClientProcess* client : {&a, &a, &b, &b}) ASSERT_EQ(client->Call({"create", kEngineId}).rfind("engine ", 0), 0u);
  EXPECT_EQ(c.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(App().UserCount(), 4);
  // A client that leaves frees its share.
  EXPECT_EQ(b.Call({"drop"}), "dropped");
  EXPECT_TRUE(WaitFor([&] { return home_.Server().Connections()->LiveCount() == 2; }, 20.0))
      << home_.Server().Connections()->LiveCount();
  EXPECT_EQ(c.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(c.Call({"create", kEngineId}), "engine 1");
  EXPECT_EQ(c.Call({"create", kEngineId}), kRefused);
}

// A session whose work folder cannot be made (data/temp is a file here) is
// refused as the caps refuse, with the cause in the log, and holds no place;
// once the folder is back the same client gets its session.
TEST_F(SessionCapsCorba, NoSessionWithoutItsWorkFolder) {
  Start(10, 100);
  const std::string temp = GetAppTempDir();
  std::filesystem::remove_all(temp);
  { std::ofstream(temp) << "a file where the temp folder belongs"; }
  TCorbaClientProcess client(Target());
  ASSERT_EQ(client.Greeting(), "ready");
  EXPECT_EQ(client.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(App().UserCount(), 0);
  EXPECT_EQ(home_.Server().Connections()->LiveCount(), 0);
  EXPECT_NE(ReadFile(ApplicationLogger().FileName()).find("Cannot create the work folder in \"temp\". Not a directory"),
            std::string::npos);
  std::filesystem::remove(temp);
  std::filesystem::create_directories(temp);
  EXPECT_EQ(client.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(App().UserCount(), 1);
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
    EXPECT_EQ(Admitted(table, s.id, s.peer, 2, 4), s.admitted);
  }
  EXPECT_EQ(table.LiveCount(), 4);
  EXPECT_EQ(table.CountOn(p1), 2);
  EXPECT_TRUE(table.PeersOf("A3").empty());
  table.Released("A1");
  EXPECT_EQ(table.CountOn(p1), 1);
  EXPECT_TRUE(Admitted(table, "A4", p1, 2, 4));
  // A closed connection unlists its objects; they stay counted until their
  // servants are released.
  table.ConnectionClosed(p1);
  EXPECT_EQ(table.CountOn(p1), 0);
  EXPECT_EQ(table.LiveCount(), 4);
  EXPECT_FALSE(Admitted(table, "C1", "giop:tcp:127.0.0.1:3000", 2, 4));
  table.Released("A2");
  table.Released("A4");
  EXPECT_TRUE(Admitted(table, "C1", "giop:tcp:127.0.0.1:3000", 2, 4));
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

// ---- sessions per client address ----------------------------------------------------------------

TEST(CorbaSessionShare, TableCountsEachAddressUntilItsObjectsAreReleased) {
  using TAdmission = TCorbaConnections::TAdmission;
  TCorbaConnections table;
  const TCorbaSessionLimits limits{.perConnection = 10, .perAddress = 3, .total = 8};
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  auto peer = [](const std::string& host, int port) { return "giop:tcp:" + host + ":" + std::to_string(port); };
  struct Step {
    const char* id;
    std::string peer, address;
    TAdmission admission;
  } steps[] = {
      {"A1", peer(a, 1), a, TAdmission::kAdmitted},
      {"A2", peer(a, 1), a, TAdmission::kAdmitted},
      {"A3", peer(a, 2), a, TAdmission::kAdmitted},           // its connections together
      {"A4", peer(a, 2), a, TAdmission::kAddressFull},        // the first refusal is told
      {"A5", peer(a, 3), a, TAdmission::kAddressStillFull},   // a new connection changes nothing
      {"B1", peer(b, 1), b, TAdmission::kAdmitted},           // another address is served
      {"I1", "", "", TAdmission::kAdmitted},                  // in-process: counted in total only
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(table.Admit(s.id, s.peer, s.address, limits), s.admission);
  }
  EXPECT_EQ(table.LiveFrom(a), 3);
  EXPECT_EQ(table.LiveFrom(b), 1);
  EXPECT_EQ(table.LiveCount(), 5);
  EXPECT_TRUE(table.PeersOf("A4").empty());

  // A closed connection and an idle time-out only queue the deactivation:
  // the objects stay counted until their servants are released.
  table.ConnectionClosed(peer(a, 1));
  table.SetSessionTimeout(std::chrono::milliseconds(1));
  table.ExpireIdle(TCorbaConnections::TClock::now() + std::chrono::hours(1));
  EXPECT_EQ(table.LiveFrom(a), 3);
  EXPECT_EQ(table.Admit("A6", peer(a, 4), a, limits), TAdmission::kAddressStillFull);
  table.Released("A1");
  EXPECT_EQ(table.LiveFrom(a), 2);
  EXPECT_EQ(table.Admit("A6", peer(a, 4), a, limits), TAdmission::kAdmitted);
  // A new run of refusals is told again.
  EXPECT_EQ(table.Admit("A7", peer(a, 4), a, limits), TAdmission::kAddressFull);
  for (const char* id : {"A2", "A3", "A6"}) table.Released(id);
  EXPECT_EQ(table.LiveFrom(a), 0);
  EXPECT_EQ(table.LiveCount(), 2);
}

TEST(CorbaSessionShare, SettingsOfTheShare) {
  TempDir dir;
  struct Case {
    const char* text;
    int share;
  } cases[] = {
      {"", 2500},                                                       // a quarter of 10000
      {"CorbaMaxSessions=40\n", 10},
      {"CorbaMaxSessions=40\nCorbaMaxSessionsPerAddress=0\n", 10},
      {"CorbaMaxSessions=40\nCorbaMaxSessionsPerAddress=x\n", 10},
      {"CorbaMaxSessions=40\nCorbaMaxSessionsPerAddress=7\n", 7},
      {"CorbaMaxSessions=40\nCorbaMaxSessionsPerAddress=100\n", 40},  // never more than all
      {"CorbaMaxSessions=2\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("config/kuvoport.conf", std::string("[General]\n") + c.text);
    EXPECT_EQ(TCorbaOptions::FromSettings(dir / "config/kuvoport.conf").SessionShare(), c.share);
  }
}

class CorbaSessionShareTest : public TCorbaServerTest {
 protected:
  // The UID of the session of the only connection from the address that
  // holds one engine.
  std::string LoneSessionFrom(const std::string& address) {
    std::string uid;
    for (const std::shared_ptr<TServerUser>& user : App().Users()) {
      const std::vector<std::string> peers = Table().PeersOf(user->TransportId());
      if (peers.size() != 1) continue;
      const std::string& peer = peers.front();
      if (corba::PeerHost(peer) != address || Table().CountOn(peer) != 1) continue;
      if (!uid.empty()) return "";
      uid = user->UID();
    }
    return uid;
  }
  // Lines of the log telling that the address was refused for its share.
  static int ShareRefusalsLogged(const std::string& address) {
    const std::string log = ReadFile(ApplicationLogger().FileName());
    const std::string start = "refused for the caller giop:tcp:" + address + ":";
    int n = 0;
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
      const size_t end = log.find('\n', at);
      if (log.substr(at, end - at).find("holds its share of 3 sessions") != std::string::npos) ++n;
    }
    return n;
  }
};

// Clients from 127.0.0.2 stand for one greedy host; 127.0.0.1 for another.
TEST_F(CorbaSessionShareTest, OneAddressAtItsShareIsRefusedWhileAnotherIsServed) {
  TCorbaOptions options;
  options.maxSessions = 10;
  options.maxSessionsPerConnection = 10;
  options.maxSessionsPerAddress = 3;
  Start(options);
  const int logged = ShareRefusalsLogged("127.0.0.2");
  TCorbaClientProcess a1(Target(), "127.0.0.2"), a2(Target(), "127.0.0.2"), a3(Target(), "127.0.0.2");
  ASSERT_EQ(a1.Call({"create", kEngineId}), "engine 0");
  ASSERT_EQ(a1.Call({"create", kEngineId}), "engine 1");
  ASSERT_EQ(a2.Call({"create", kEngineId}), "engine 0");
  ASSERT_EQ(Table().LiveFrom("127.0.0.2"), 3);  // the address the socket came from
  EXPECT_EQ(a2.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(a1.Call({"create", kEngineId}), kRefused);
  // A new connection changes nothing: the greedy host cannot take the rest
  // of the table.
  for (int i = 0; i < options.maxSessions; ++i) EXPECT_EQ(a3.Call({"create", kEngineId}), kRefused) << i;
  EXPECT_EQ(App().UserCount(), 3);
  // The other host is served; the greedy one's sessions go on working.
  TCorbaClientProcess other(Target());
  EXPECT_EQ(other.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(Table().LiveFrom("127.0.0.1"), 1);
  EXPECT_EQ(a1.Call({"getfile", "1", "a.pdf", "FILE", ""}), "file:a.pdf");
  // The run of refusals is logged once.
  EXPECT_EQ(ShareRefusalsLogged("127.0.0.2"), logged + 1);

  // An engine ended by the administration (a2's) gives its place back.
  const std::string uid = LoneSessionFrom("127.0.0.2");
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(other.Call({"terminate", uid}), "");
  EXPECT_TRUE(WaitFor([&] { return Table().LiveFrom("127.0.0.2") == 2; }, 20.0)) << Table().LiveFrom("127.0.0.2");
  EXPECT_EQ(a3.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(a3.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(ShareRefusalsLogged("127.0.0.2"), logged + 2);
  // So do the engines of a closed connection (a1's two).
  EXPECT_EQ(a1.Call({"drop"}), "dropped");
  EXPECT_TRUE(WaitFor([&] { return Table().LiveFrom("127.0.0.2") == 1; }, 20.0)) << Table().LiveFrom("127.0.0.2");
  EXPECT_EQ(a3.Call({"create", kEngineId}), "engine 1");
  EXPECT_EQ(a3.Call({"create", kEngineId}), "engine 2");
  EXPECT_EQ(a3.Call({"create", kEngineId}), kRefused);
  EXPECT_EQ(App().UserCount(), 4);
}

TEST_F(CorbaSessionShareTest, IdleTimeoutGivesTheShareBack) {
  TCorbaOptions options;
  options.maxSessionsPerAddress = 1;
  options.sessionTimeoutSeconds = 1;
  Start(options);
  TCorbaClientProcess client(Target(), "127.0.0.2");
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  EXPECT_TRUE(WaitFor([&] { return Table().LiveFrom("127.0.0.2") == 0; }, 20.0)) << Table().LiveFrom("127.0.0.2");
  EXPECT_EQ(client.Call({"create", kEngineId}), "engine 1");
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
