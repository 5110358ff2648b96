// The CORBA front end against the real omniORB client (a child process built
// from the same IDL), over IIOP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ApplicationLogger.h"
#include "Base64.h"
#include "CorbaConnections.h"
#include "CorbaServer.h"
#include "CorbaTypeCodes.h"
#include "CorbaTestSupport.h"
#include "Errors.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "StringList.h"

namespace kuvo::test {
namespace {

// Drives the CORBA front end through a child client process that takes text commands (create,
// exec, getfile, setfile, cmd, users, log, terminate, raw, isa, drop) and prints one text reply
// per call. Each fixture test gets its own TCorbaTestHome, whose server SetUp starts on a
// system-chosen port. TCorbaTestUser::logouts is a static counter of session logouts that every
// test reads as an absolute number. Tests that install a SOAP terminator or an admin peer check
// call Stop, set the hook, then Start again. kEmptyReply holds the fixed empty reply as a
// std::string so it compares directly with Call results.
const std::string kEmptyReply(kFixedEmptyReply);

class CorbaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static and outlives each test, so it is zeroed here; later checks such as
    // logouts == 1 rely on starting from zero.
    TCorbaTestUser::logouts = 0;
    // Port 0 lets the system pick a free port; the port actually bound is read back through
    // Port().
    home_.Server().Start(0);
  }

  // The client is given the IOR file path behind an "@" prefix, unlike the corbaloc form used by
  // CorbaloOrReachesTheFactory-style tests through home_.Corbaloc().
  std::string IorTarget() const { return "@" + home_.Server().IorFileName(); }
  TServerApplication& App() { return home_.Application(); }

  // Logs engine n in.
  static void Login(TCorbaClientProcess& client, const std::string& engine) {
    // A login counts as done only when the reply carries Client.CommandGUIEngineCount; an ASSERT
    // failing inside this helper returns from the helper only, and the calling test goes on.
    std::string reply = client.Call({"exec", engine, "Client.OnClientInit", EventText({{"WinUserName", "tester"}})});
    ASSERT_NE(reply.find("Client.CommandGUIEngineCount"), std::string::npos) << reply;
  }

  // The user list of GetServerUsersInfo, one "name=value" list per session.
  static std::vector<TStringList> ParseUsers(const std::string& text) {
    // Starts with one open record; each USER_INFO_END closes it and opens the next, so the
    // always-empty last record is dropped at the end. For "a=1,USER_INFO_END,b=2,USER_INFO_END"
    // this gives two lists; items after the last marker are lost along with that record.
    std::vector<TStringList> users(1);
    for (const std::string& item : SplitCommaText(text)) {
      if (item == "USER_INFO_END") {
        users.emplace_back();
      } else {
        users.back().Add(item);
      }
    }
    users.pop_back();
    return users;
  }

  TCorbaTestHome home_;
};

TEST_F(CorbaServerTest, SessionLifeCycleThroughTheIorFile) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Greeting(), "ready");
  // Engine numbers are counted per client process: a second client also gets "engine 0".
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  ASSERT_EQ(App().UserCount(), 1);
  std::shared_ptr<TServerUser> user = App().Users().at(0);
  EXPECT_FALSE(user->IsSOAP());
  EXPECT_EQ(user->TransportId().size(), 32u);  // 128 random bits

  Login(client, "0");
  EXPECT_TRUE(user->LoggedIn());
  EXPECT_EQ(user->PeerAddress(), "127.0.0.1");
  // Text other than ASCII crosses the wire unchanged.
  std::string echo = client.Call({"exec", "0", "FormTest_btnEcho_OnClick", EventText({{"Text", "Größe €"}})});
  // The echo reply holds each field as its name and value on lines ending in CRLF.
  EXPECT_NE(echo.find("TEXT\r\nGröße €\r\n"), std::string::npos) << echo;
  EXPECT_EQ(client.Call({"getfile", "0", "a.pdf", "FILE", ""}), "file:a.pdf");
  EXPECT_EQ(client.Call({"setfile", "0", "QUJD", "FILE", "a.pdf"}), "Ok");
  EXPECT_EQ(client.Call({"msg", "0", "1", "note"}), "");
  EXPECT_EQ(client.Call({"getengine", "0"}), "||1");
  EXPECT_EQ(client.Call({"setengine", "0"}), "");

  std::vector<TStringList> users = ParseUsers(client.Call({"users"}));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Values("UserID"), user->UID());
  EXPECT_EQ(Base64ToString(users[0].Values("UserInfo")), user->UserInfo());
  EXPECT_EQ(users[0].Values("ConnState"), "Active");

  // DISCONNECT ends the session with its logout; the engine still answers.
  EXPECT_EQ(client.Call({"cmd", "0", "Engine", "", "", "DISCONNECT"}), "");
  EXPECT_EQ(App().UserCount(), 0);
  EXPECT_EQ(client.Call({"users"}), "");
  EXPECT_EQ(client.Call({"exec", "0", "FormTest_btnEcho_OnClick", EventText({{"A", "1"}})}), kEmptyReply);
  EXPECT_EQ(client.Call({"getfile", "0", "a.pdf", "FILE", ""}), "");
  EXPECT_EQ(TCorbaTestUser::logouts, 1);
}

// An engine stores a file only once its session logged in, and not after
// its logout.
TEST_F(CorbaServerTest, UploadBeforeLoginIsRefused) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Greeting(), "ready");
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  // Before login the upload is answered "Cancel"; after the logout only "not Ok" is checked, not a
  // particular answer.
  EXPECT_EQ(client.Call({"setfile", "0", "QUJD", "FILE", "a.pdf"}), "Cancel");
  Login(client, "0");
  EXPECT_EQ(client.Call({"setfile", "0", "QUJD", "FILE", "a.pdf"}), "Ok");
  EXPECT_EQ(client.Call({"cmd", "0", "Engine", "", "", "DISCONNECT"}), "");
  EXPECT_NE(client.Call({"setfile", "0", "QUJD", "FILE", "a.pdf"}), "Ok");
}

TEST_F(CorbaServerTest, CorbalocReachesTheFactory) {
  TCorbaClientProcess client(home_.Corbaloc());
  ASSERT_EQ(client.Greeting(), "ready");
  EXPECT_EQ(client.Call({"create", kEngineId}), "engine 0");
  EXPECT_EQ(App().UserCount(), 1);
}

TEST_F(CorbaServerTest, IorFileLiesInTheLogFolder) {
  EXPECT_EQ(home_.Server().IorFileName(), home_.Dir() / "log/kuvoport.ior");
  EXPECT_EQ(ReadFile(home_.Server().IorFileName()), home_.Server().IOR() + "\n");
  EXPECT_EQ(home_.Server().IOR().rfind("IOR:", 0), 0u);
}

TEST_F(CorbaServerTest, CreateInstanceAcceptsOnlyTheEngineRepositoryId) {
  TCorbaClientProcess client(IorTarget());
  // Ids that differ from the engine id only by module prefix, letter case or version, and the
  // empty id, all yield a nil reference and create no user.
  for (const char* id : {"IDL:GUIServer/GUIEngine:1.0", "idl:guiengine:1.0", "IDL:GUIEngine:1.1", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client.Call({"create", id}), "nil");
  }
  EXPECT_EQ(App().UserCount(), 0);
}

TEST_F(CorbaServerTest, UnknownOperationIsBadOperationMinorZero) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  struct Case {
    const char* target;
    const char* operation;
  } cases[] = {{"0", "executeevent"}, {"0", "Execute"}, {"factory", "createinstance"}, {"factory", "Foo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.operation);
    // The reply gives the exception name, its minor code and its completion status.
    EXPECT_EQ(client.Call({"raw", c.target, c.operation}), "BAD_OPERATION 0 COMPLETED_NO");
  }
  // The real operation still works on the same connection.
  EXPECT_EQ(client.Call({"exec", "0", "FormTest_Noop", EventText({})}).rfind(kEmptyReply, 0), 0u);
}

TEST_F(CorbaServerTest, IsAAnswersTheOwnRepositoryIdOnly) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  struct Case {
    const char* target;
    const char* id;
    const char* answer;
  } cases[] = {{"0", "IDL:GUIEngine:1.0", "1"},
               {"0", "IDL:GUIServer/GUIEngine:1.0", "0"},
               {"0", "IDL:FPluginGUIEngineFactory:3.0", "0"},
               {"factory", "IDL:FPluginGUIEngineFactory:3.0", "1"},
               {"factory", "IDL:GUIServer/FGUIEngineFactory:1.0", "0"},
               {"factory", "IDL:FGUIEngineFactory:1.0", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.id);
    EXPECT_EQ(client.Call({"isa", c.target, c.id}), c.answer);
  }
}

TEST_F(CorbaServerTest, LoggedOutSessionRunsOnlyOnDestroyEvents) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  Login(client, "0");
  // OnClientDone logs the session out; from then on ordinary events get the empty reply while
  // ONDESTROY events still run.
  client.Call({"exec", "0", "Client.OnClientDone", EventText({})});
  EXPECT_EQ(client.Call({"exec", "0", "FormTest_btnEcho_OnClick", EventText({{"A", "1"}})}), kEmptyReply);
  std::string reply = client.Call({"exec", "0", "FormTest_pnl_ONDESTROY", EventText({})});
  EXPECT_NE(reply.find("FormTest.pnl.Visible"), std::string::npos) << reply;

  // "Client.OnDestroy" runs and ends the session without another logout.
  int logouts = TCorbaTestUser::logouts;
  // The event name is given in lower case and still ends the session; the logout was already
  // counted by OnClientDone, so the count stays the same.
  client.Call({"exec", "0", "client.ondestroy", EventText({})});
  EXPECT_EQ(App().UserCount(), 0);
  EXPECT_EQ(TCorbaTestUser::logouts, logouts);
  // Once the session has ended, even a destroy event gets only the empty reply.
  EXPECT_EQ(client.Call({"exec", "0", "FormTest_pnl_OnDestroy", EventText({})}), kEmptyReply);
}

TEST_F(CorbaServerTest, DroppedConnectionEndsItsSessionsOnly) {
  TCorbaClientProcess leaving(IorTarget());
  TCorbaClientProcess staying(IorTarget());
  ASSERT_EQ(leaving.Call({"create", kEngineId}), "engine 0");
  // The second engine is never logged in but still counts as a user, which makes three users in
  // total.
  ASSERT_EQ(leaving.Call({"create", kEngineId}), "engine 1");  // never called
  ASSERT_EQ(staying.Call({"create", kEngineId}), "engine 0");
  Login(leaving, "0");
  Login(staying, "0");
  ASSERT_EQ(App().UserCount(), 3);

  EXPECT_EQ(leaving.Call({"drop"}), "dropped");
  // Sessions of the dropped connection end without any call from the client, so the test polls for
  // up to 20 seconds. It expects two logouts, one per session of that connection, including the
  // one never logged in.
  EXPECT_TRUE(WaitFor([&] { return App().UserCount() == 1; }, 20.0)) << App().UserCount();
  EXPECT_TRUE(WaitFor([&] { return TCorbaTestUser::logouts == 2; }, 20.0)) << TCorbaTestUser::logouts;
  // Only the staying client's connection remains registered.
  EXPECT_EQ(home_.Server().Connections()->Count(), 1);
  std::string echo = staying.Call({"exec", "0", "FormTest_btnEcho_OnClick", EventText({{"A", "1"}})});
  EXPECT_NE(echo.find("A\r\n1"), std::string::npos) << echo;
}

TEST_F(CorbaServerTest, GetUserLogGivesLogFilesInBase64) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  Login(client, "0");
  std::shared_ptr<TServerUser> user = App().Users().at(0);

  TStringList serverLog;
  // The server log is read before the call and compared as a prefix, since the file can grow
  // before the reply is built.
  serverLog.SetText(ReadFile(App().GetLogFileName()));
  ASSERT_NE(serverLog.Count(), 0);
  // UID "-1" asks for the server log; the reply is Base64 and its decoded text ends in CRLF.
  std::string text = Base64ToString(client.Call({"log", "-1"}));
  EXPECT_EQ(text.substr(0, serverLog.Text().size()), serverLog.Text());
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  ASSERT_FALSE(user->GetLogFileName().empty());
  std::string sessionLog = Base64ToString(client.Call({"log", user->UID()}));
  EXPECT_NE(sessionLog.find("Client.OnClientInit"), std::string::npos) << sessionLog;
  // An unknown UID gives an empty reply.
  EXPECT_EQ(client.Call({"log", "999"}), "");
}

TEST_F(CorbaServerTest, TerminateUserEndsTheSessionAndItsObject) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  Login(client, "0");
  std::string uid = App().Users().at(0)->UID();

  // An unknown UID is answered with a message instead of an exception.
  EXPECT_EQ(client.Call({"terminate", "999"}), "User 999 is not found");
  EXPECT_EQ(client.Call({"terminate", uid}), "");
  EXPECT_TRUE(WaitFor([&] { return App().UserCount() == 0 && TCorbaTestUser::logouts == 1; }, 20.0));
  // After termination the engine reference itself is gone, so a later call fails with
  // OBJECT_NOT_EXIST.
  EXPECT_EQ(client.Call({"exec", "0", "FormTest_Noop", EventText({})}).rfind("exception OBJECT_NOT_EXIST", 0), 0u);
}

TEST_F(CorbaServerTest, TerminateUserHandsSoapSessionsToTheHost) {
  // The terminator runs on an ORB thread.
  std::mutex endedLock;
  std::vector<std::string> ended;
  // The terminator is installed between Stop and Start.
  home_.Server().Stop();
  home_.Server().SetSoapSessionTerminator([&](const std::string& id) {
    std::scoped_lock guard(endedLock);
    ended.push_back(id);
  });
  home_.Server().Start(0);
  // The user is added by hand and marked SOAP; terminate passes its transport id, not its UID, to
  // the terminator.
  std::shared_ptr<TServerUser> soap = App().AddUser();
  soap->SetSOAP(true);
  soap->SetTransportId("0123456789ABCDEF");

  TCorbaClientProcess client(IorTarget());
  EXPECT_EQ(client.Call({"terminate", soap->UID()}), "");
  {
    std::scoped_lock guard(endedLock);
    EXPECT_EQ(ended, std::vector<std::string>{"0123456789ABCDEF"});
  }
  // The test added this user itself, so it removes it itself.
  App().RemoveUser(*soap);
}

TEST_F(CorbaServerTest, AdministrationRefusesCallersTheCheckRejects) {
  home_.Server().Stop();
  // The check runs on an ORB thread.
  std::mutex peersLock;
  std::vector<std::string> peers;
  // Rejects every caller and records the peer string each time.
  home_.Server().SetAdminPeerCheck([&](std::string_view peer) {
    std::scoped_lock guard(peersLock);
    peers.emplace_back(peer);
    return false;
  });
  home_.Server().Start(0);
  TCorbaClientProcess client(IorTarget());
  // create is still allowed; only users, log and terminate are refused, and the count of three at
  // the end shows the check was asked only for those.
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  std::string uid = App().Users().at(0)->UID();
  const std::string refused = "exception NO_PERMISSION 0 COMPLETED_NO";
  EXPECT_EQ(client.Call({"users"}), refused);
  EXPECT_EQ(client.Call({"log", "-1"}), refused);
  EXPECT_EQ(client.Call({"terminate", uid}), refused);
  EXPECT_EQ(App().UserCount(), 1);
  std::scoped_lock guard(peersLock);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].rfind("giop:tcp:127.0.0.1:", 0), 0u) << peers[0];
}

TEST_F(CorbaServerTest, ServantErrorsAreLoggedAndAnsweredEmpty) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  // A local id that is no number makes the command fail inside the session.
  EXPECT_EQ(client.Call({"cmd", "0", "Engine", "localid=abc", "", "InitStr"}), "");
  EXPECT_NE(ReadFile(ApplicationLogger().FileName()).find("TGUIEngine_impl.CommandGUIEngine Error:  Command  InitStr"),
            std::string::npos);
  EXPECT_EQ(App().UserCount(), 1);
}

TEST_F(CorbaServerTest, StopLogsOpenSessionsOutAndRemovesTheIorFile) {
  TCorbaClientProcess client(IorTarget());
  ASSERT_EQ(client.Call({"create", kEngineId}), "engine 0");
  Login(client, "0");
  std::string iorFile = home_.Server().IorFileName();
  // Stop itself logs the open session out and deletes the IOR file.
  home_.Server().Stop();
  EXPECT_EQ(App().UserCount(), 0);
  EXPECT_EQ(TCorbaTestUser::logouts, 1);
  EXPECT_FALSE(FileExists(iorFile));
  EXPECT_FALSE(home_.Server().Running());
}

TEST_F(CorbaServerTest, StartFailsOnATakenPortAndCanBeRetried) {
  home_.Server().Stop();
  // Binding to port 0 on loopback and listening keeps a free port busy; getsockname then reads
  // back which port was chosen.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);

  // Starting on the busy port throws EEnvironmentError, leaves the server stopped and logs the
  // omniORB endpoint error.
  EXPECT_THROW(home_.Server().Start(port), EEnvironmentError);
  EXPECT_FALSE(home_.Server().Running());
  EXPECT_NE(ReadFile(ApplicationLogger().FileName()).find("omniORB: Error: Unable to create an endpoint"),
            std::string::npos);
  ::close(fd);
  // Once the port is released, a new Start succeeds, so a failed Start leaves the server able to
  // start again.
  home_.Server().Start(0);
  EXPECT_TRUE(home_.Server().Running());
  EXPECT_NE(home_.Server().Port(), 0);
}

// An IOR file that cannot be written at the start (the log folder full; here
// its temporary name is taken by a folder) leaves no temporary file behind
// and does not stop the ORB; it appears once it can be written, without a
// restart.
TEST_F(CorbaServerTest, IorFileThatCannotBeWrittenIsTriedAgain) {
  const std::string iorFile = home_.Server().IorFileName();
  home_.Server().Stop();
  ASSERT_FALSE(FileExists(iorFile));
  // A folder with a child entry sitting on the temporary name keeps the IOR file from being
  // written through it.
  const std::string blocker = iorFile + ".tmp";
  std::filesystem::create_directories(blocker + "/in-the-way");
  home_.Server().Start(0);
  EXPECT_TRUE(home_.Server().Running());
  EXPECT_FALSE(FileExists(iorFile));
  std::filesystem::remove_all(blocker);
  // The wait allows five retry periods as counted by kIorRetry.
  EXPECT_TRUE(WaitFor([&] { return FileExists(iorFile); }, 5.0 * static_cast<double>(TCorbaServer::kIorRetry.count())));
  EXPECT_EQ(ReadFile(iorFile), home_.Server().IOR() + "\n");
  // The retry leaves no temporary name behind once the file is written.
  EXPECT_FALSE(std::filesystem::exists(blocker));
  TCorbaClientProcess client(IorTarget());
  EXPECT_EQ(client.Call({"create", kEngineId}), "engine 0");
}

TEST_F(CorbaServerTest, TypeCodesCarryTheirOwnIds) {
  // The type codes exist only while the server runs; after Stop they are nil.
  ASSERT_FALSE(CORBA::is_nil(corba::GUIEngineTypeCode()));
  EXPECT_EQ(corba::GUIEngineTypeCode()->kind(), CORBA::tk_objref);
  EXPECT_STREQ(corba::GUIEngineTypeCode()->id(), "IDL:GUIServer/GUIEngine:1.0");
  EXPECT_STREQ(corba::GUIEngineTypeCode()->name(), "GUIEngine");
  EXPECT_STREQ(corba::FGUIEngineFactoryTypeCode()->id(), "IDL:GUIServer/FGUIEngineFactory:1.0");
  EXPECT_STREQ(corba::FGUIEngineFactoryTypeCode()->name(), "FGUIEngineFactory");
  home_.Server().Stop();
  EXPECT_TRUE(CORBA::is_nil(corba::GUIEngineTypeCode()));
}

TEST(CorbaOptionsTest, ReadFromTheSettings) {
  TempDir dir;
  struct Case {
    const char* settings;
    const char* listen;
    bool remoteAdmin;
  } cases[] = {{"", "", false},
               {"CorbaListenAddress=127.0.0.1\r\nCorbaRemoteAdmin=1\r\n", "127.0.0.1", true},
               {"CorbaRemoteAdmin=yes\r\n", "", false},
               {"CorbaRemoteAdmin=0\r\n", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each case rewrites the same settings file under a [General] section.
    std::string conf = dir.Write("kuvoport.conf", std::string("[General]\r\n") + c.settings);
    TCorbaOptions options = TCorbaOptions::FromSettings(conf);
    EXPECT_EQ(options.listenAddress, c.listen);
    EXPECT_EQ(options.remoteAdmin, c.remoteAdmin);
  }
}

TEST_F(CorbaServerTest, OnlyOneServerRunsInTheProcess) {
  // A second server in the same process refuses to start while the fixture's server is running.
  TCorbaServer second;
  EXPECT_THROW(second.Start(0), ELogicError);
}

}  // namespace
}  // namespace kuvo::test
