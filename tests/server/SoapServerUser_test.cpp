#include "SoapServerUser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "Base64.h"
#include "Errors.h"
#include "FileTransfer.h"
#include "TempSpace.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapParser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::InputText;
using test::TSoapTestHome;
using TParams = std::vector<std::pair<std::string, std::string>>;

class SoapServerUserTest : public ::testing::Test {
 protected:
  // Answers one request as a worker does (without HTTP).
  static std::unique_ptr<Te3SOAPParser> Call(const std::string& method, const TParams& params,
                                             bool runPostponed = true, const std::string& peer = "127.0.0.1") {
    auto p = std::make_unique<Te3SOAPParser>();
    p->ParseMessage(ClientEnvelope(method, params));
    auto session = SOAPUserList().FindOrCreate(p->ServerUserID(), kSoapServicePath, *p);
    if (!session) {
      p->SetFaultString("SOAP session not found");
      return p;
    }
    session->Execute(*p, peer);
    if (runPostponed) session->RunPostponedCommand();
    if (session->Finished()) SOAPUserList().Remove(session->Id());
    return p;
  }
  static std::string Connect() { return Call("Connect", {})->ServerUserID(); }
  static std::string Login() {
    std::string id = Connect();
    Call("ExecuteEvent", {{"ServerUserID", id}, {"EventName", "Client.OnClientInit"}});
    return id;
  }
  static std::string Echo(const std::string& id, const std::string& text, const std::string& requestId,
                          const std::string& peer = "127.0.0.1") {
    return Call("ExecuteEvent",
                {{"ServerUserID", id}, {"RequestID", requestId}, {"EventName", "Test_Echo"},
                 {"EventValues", InputText({{"TEXT", text}})}},
                true, peer)
        ->Result();
  }
  static bool Open(const std::string& id) { return SOAPUserList().Find(id) != nullptr; }

  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n"};
};

TEST_F(SoapServerUserTest, SessionIdsAreRandom128BitHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionId();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(SoapServerUserTest, ConnectOpensASessionFoundInAnyCase) {
  auto reply = Call("Connect", {});
  EXPECT_EQ(reply->Result(), "True");
  EXPECT_EQ(reply->Namespace(), kSoapSessionNamespace);
  std::string id = reply->ServerUserID();
  ASSERT_EQ(id.size(), 32u);
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto again = Call("Connect", {{"ServerUserID", lower}});
  EXPECT_EQ(again->Result(), "True");
  EXPECT_EQ(again->ServerUserID(), lower);
  EXPECT_EQ(SOAPUserList().Count(), 1);
  auto session = SOAPUserList().Find(id);
  ASSERT_TRUE(session && session->User());
  EXPECT_TRUE(session->User()->IsSOAP());
  EXPECT_EQ(session->User()->TransportId(), id);
}

TEST_F(SoapServerUserTest, GatewayPathWithoutIdIsRefused) {
  Te3SOAPParser p;
  try {
    SOAPUserList().FindOrCreate("", kSoapGatewayPath, p);
    FAIL();
  } catch (const EKuvoError& e) {
    EXPECT_STREQ(e.what(), "Path /soap/IIHoxGateway is incorrect");
  }
  EXPECT_EQ(SOAPUserList().Count(), 0);
}

TEST_F(SoapServerUserTest, RepeatedRequestIdAnswersTheStoredReply) {
  std::string id = Login();
  std::string first = Echo(id, "one", "r1");
  EXPECT_NE(first.find("Echo.Text\r\none"), std::string::npos) << first;
  EXPECT_EQ(Echo(id, "two", "r1"), first);
  EXPECT_NE(Echo(id, "two", "r2").find("two"), std::string::npos);
  // An empty RequestID never counts as a repetition.
  EXPECT_NE(Echo(id, "three", "").find("three"), std::string::npos);
  EXPECT_NE(Echo(id, "four", "").find("four"), std::string::npos);
}

TEST_F(SoapServerUserTest, FaultsOfTheSession) {
  std::string id = Login();
  auto unknown = Call("Launch", {{"ServerUserID", id}});
  EXPECT_EQ(unknown->FaultString(), "Method Launch is not supported!");
  // "localid" that is not a number makes the command raise.
  TParams bad = {{"ServerUserID", id}, {"RequestID", "q"}, {"Command", "InitStr"},
                 {"ParamString", "localid=abc"}};
  auto failed = Call("CommandGUIEngine", bad);
  EXPECT_EQ(failed->FaultString().rfind("Server Error: ", 0), 0u) << failed->FaultString();
  EXPECT_EQ(failed->FaultString().back(), '!');
  // Its repetition gets the same fault rather than running again (or a
  // "wait" that a client would repeat for ever).
  auto again = Call("CommandGUIEngine", bad);
  EXPECT_EQ(again->FaultString(), failed->FaultString());
  EXPECT_NE(again->Result(), "wait");
}

TEST_F(SoapServerUserTest, OnDestroyAndDisconnectEndTheSession) {
  std::string a = Login();
  Call("ExecuteEvent", {{"ServerUserID", a}, {"EventName", "client.ondestroy"}});
  EXPECT_FALSE(Open(a));
  EXPECT_EQ(Call("Connect", {{"ServerUserID", a}})->FaultString(), "SOAP session not found");

  std::string b = Login();
  auto reply = Call("CommandGUIEngine", {{"ServerUserID", b}, {"Command", "disconnect"}});
  EXPECT_EQ(reply->Result(), "cmd:disconnect");
  EXPECT_FALSE(Open(b));
  EXPECT_EQ(home_.Application()->UserCount(), 0);
}

TEST_F(SoapServerUserTest, OnDestroyDuringWaitEndsTheSessionAfterThePostponedCommand) {
  std::string id = Login();
  auto wait = Call("CommandGUIEngine", {{"ServerUserID", id}, {"Command", "Slow"}}, false);
  EXPECT_EQ(wait->Result(), "resultcode=0||message=wait");
  auto destroy = Call("ExecuteEvent", {{"ServerUserID", id}, {"EventName", "Client.OnDestroy"}}, false);
  EXPECT_EQ(destroy->Result(), std::string(kFixedEmptyReply));
  EXPECT_TRUE(Open(id));
  auto session = SOAPUserList().Find(id);
  EXPECT_TRUE(session->RunPostponedCommand());
  EXPECT_TRUE(session->Finished());
}

// A session ended by one request while another still works on it stays alive
// until that request is over (the sanitizer catches any use after free).
TEST_F(SoapServerUserTest, SessionOutlivesTheRequestsThatUseIt) {
  std::string id = Login();
  std::thread slow([&] { Call("CommandGUIEngine", {{"ServerUserID", id}, {"Command", "Slow"}}); });
  ASSERT_TRUE(test::WaitFor([&] {
    auto s = SOAPUserList().Find(id);
    return s && s->User() && s->User()->State() == kStateWait;
  }));
  auto reply = Call("CommandGUIEngine", {{"ServerUserID", id}, {"Command", "DISCONNECT"}});
  EXPECT_EQ(reply->Result(), "resultcode=0||message=wait");
  EXPECT_FALSE(Open(id));
  slow.join();
  EXPECT_EQ(home_.Application()->UserCount(), 0);
}

TEST_F(SoapServerUserTest, OpenSessionsAreLimited) {
  SOAPUserList().SetMaxSessions(2);
  Connect();
  Connect();
  Te3SOAPParser p;
  p.SetMethodName("Connect");
  EXPECT_THROW(SOAPUserList().FindOrCreate("", kSoapServicePath, p), ESoapLimitError);
  SOAPUserList().SetMaxSessions(10000);
}

// ---- the replies kept for a repeat of their RequestID ---------------------------

class StoredReplyBounds : public SoapServerUserTest {
 protected:
  StoredReplyBounds() { SetStoredReplyLimits(kPerSession, kTotal, kTotal); }
  ~StoredReplyBounds() override {
    SOAPUserList().Clear();
    EXPECT_EQ(StoredReplyBytes(), 0);
    SetStoredReplyLimits(TSoapLimits().maxStoredReplyBytes, TSoapLimits().maxStoredReplyBytesTotal);
  }
  static constexpr int64_t kPerSession = 48 * 1024;
  static constexpr int64_t kTotal = 64 * 1024;
  static inline const std::string kBig = std::string(40 * 1024, 'b');  // a reply of 40 KiB and a little
};

TEST_F(StoredReplyBounds, OnlyARequestWithARequestIdKeepsItsReply) {
  std::string id = Login();  // requests without a RequestID
  EXPECT_EQ(StoredReplyBytes(), 0);
  std::string first = Echo(id, kBig, "");
  EXPECT_EQ(StoredReplyBytes(), 0);
  first = Echo(id, kBig, "r1");
  EXPECT_EQ(StoredReplyBytes(), static_cast<int64_t>(first.size()));
  EXPECT_TRUE(Echo(id, "other", "r1") == first);
  // The next request drops it, and its session's end drops what it kept.
  std::string small = Echo(id, "small", "r2");
  EXPECT_EQ(StoredReplyBytes(), static_cast<int64_t>(small.size()));
  Call("CommandGUIEngine", {{"ServerUserID", id}, {"Command", "DISCONNECT"}});
  EXPECT_FALSE(Open(id));
  EXPECT_EQ(StoredReplyBytes(), 0);
}

// A reply beyond the memory bounds is kept in the session's work folder (or
// made again, for a download); its repeat gets it, never "wait".
TEST_F(StoredReplyBounds, LargeReplyRepeatGetsTheReply) {
  std::string a = Login();
  std::string b = Login();
  // Beyond the session's bound.
  std::string huge = Echo(a, std::string(kPerSession, 'h'), "r1");
  ASSERT_GT(huge.size(), static_cast<size_t>(kPerSession));
  EXPECT_EQ(StoredReplyBytes(), 0);
  EXPECT_TRUE(Echo(a, "other", "r1") == huge);
  // Within the session's bound, but the two together beyond the total.
  std::string first = Echo(a, kBig, "r2");
  std::string second = Echo(b, kBig, "r1");
  EXPECT_EQ(StoredReplyBytes(), static_cast<int64_t>(first.size()));
  EXPECT_TRUE(Echo(b, "other", "r1") == second);
  EXPECT_TRUE(Echo(a, "other", "r2") == first);
  // A download beyond the bounds is read again for its repeat.
  auto session = SOAPUserList().Find(a);
  ASSERT_TRUE(session && session->User());
  const std::string path = session->User()->WorkFolder() + "big.bin";
  std::ofstream(path, std::ios::binary) << std::string(kPerSession * 2, 'z');
  const TParams get = {{"ServerUserID", a}, {"RequestID", "r3"}, {"FileName", "big.bin"},
                       {"FileType", "FILE"}, {"Path", path}};
  auto file = Call("GetFile", get);
  auto repeat = Call("GetFile", get);
  ASSERT_TRUE(file->FaultString().empty() && repeat->FaultString().empty()) << repeat->FaultString();
  EXPECT_NE(repeat->Result(), "wait");
  EXPECT_TRUE(file->ResultFile() || file->Result().size() == kPerSession * 2 / 3 * 4);
  EXPECT_EQ(!!repeat->ResultFile(), !!file->ResultFile());
  EXPECT_EQ(repeat->Result(), file->Result());
  // Where the work folder has no room either, the repeat gets a fault that
  // says so (a client does not repeat a fault).
  SetTempSpaceLimits(1024);
  Echo(a, std::string(kPerSession, 'g'), "r5");
  auto gone = Call("ExecuteEvent", {{"ServerUserID", a}, {"RequestID", "r5"}, {"EventName", "Test_Echo"}});
  SetTempSpaceLimits(kDefaultTempSpaceTotal);
  EXPECT_EQ(gone->FaultString(), kReplyGone);
  // The work folder holds no kept reply once the session has moved on.
  Echo(a, "small", "r4");
  for (const auto& entry : std::filesystem::directory_iterator(session->User()->WorkFolder()))
    EXPECT_EQ(entry.path().filename().string().find(".kept-reply"), std::string::npos) << entry.path();
}

// A large reply is kept for a repeat in the session's work folder; the seam
// holds that step while a repeat comes. The repeat waits (a client repeats
// "wait"), and is told gone only when keeping failed. A chunked download
// whose client lost a chunk's answer and repeats it ends whole; when the
// chunk could not be kept, the download ends with an error (never short).
TEST_F(StoredReplyBounds, RepeatWhileTheReplyIsKeptIsNeverToldGone) {
  struct TRestore {
    ~TRestore() {
      Te3SOAPServerUser::SetKeepHookForTesting(nullptr);
      SetMemAvailableSource(nullptr);
      SetTempSpaceLimits(kDefaultTempSpaceTotal);
    }
  } restore;
  Te3SOAPServerUser::SetKeepHookForTesting(&test::THold::Run);
  // Chunks of 64 KiB, whose text (85 KiB) is beyond the session's bound.
  SetMemAvailableSource([]() -> uint64_t { return 640 * 1024; });
  const std::string id = Login();
  auto session = SOAPUserList().Find(id);
  ASSERT_TRUE(session && session->User());

  // Runs request on a thread while its reply is held at the keeping step,
  // and answers the repeat sent meanwhile (the client lost the first one).
  auto repeatWhileKept = [&](const std::function<std::unique_ptr<Te3SOAPParser>()>& request) {
    test::THold hold;
    std::unique_ptr<Te3SOAPParser> first;
    std::thread t([&] { first = request(); });
    const bool held = hold.WaitHeld();
    std::unique_ptr<Te3SOAPParser> repeat = request();
    hold.Release();
    t.join();
    EXPECT_TRUE(held);
    return repeat;
  };

  // A whole reply.
  const TParams echo = {{"ServerUserID", id}, {"RequestID", "r1"}, {"EventName", "Test_Echo"},
                        {"EventValues", InputText({{"TEXT", std::string(kPerSession, 'h')}})}};
  auto during = repeatWhileKept([&] { return Call("ExecuteEvent", echo); });
  EXPECT_EQ(during->FaultString(), "");
  EXPECT_EQ(during->Result(), "wait");
  const std::string kept = Echo(id, "other", "r1");
  EXPECT_NE(kept.find("hhhhhhhh"), std::string::npos);

  // A chunked download of 200 KiB (four chunks) by a client that repeats a
  // request answered "wait" and follows the gone fault's advice.
  const std::string path = session->User()->WorkFolder() + "chunks.bin";
  std::string content(200 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(path, std::ios::binary) << content;
  int requests = 0;
  auto get = [&](const std::string& type, const std::string& requestId) {
    return Call("GetFile", {{"ServerUserID", id}, {"RequestID", requestId}, {"FileName", "chunks.bin"},
                            {"FileType", type}, {"Path", path}});
  };
  // The bytes, or "error: " and the fault. lost: the chunk request whose
  // answer the client loses (0: none).
  auto download = [&](int lost) -> std::string {
    std::string bytes, type = "BPART", requestId = "d" + std::to_string(++requests);
    for (int step = 1; step < 100; ++step) {
      std::unique_ptr<Te3SOAPParser> r;
      if (step == lost) {
        r = repeatWhileKept([&] { return get(type, requestId); });
      } else {
        r = get(type, requestId);
      }
      if (r->FaultString() == kReplyGone) {
        requestId = "d" + std::to_string(++requests);
        continue;
      }
      if (!r->FaultString().empty()) return "error: " + r->FaultString();
      if (r->Result() == "wait") continue;
      if (r->Result() == "snil") return bytes;
      bytes += Base64ToString(r->Result());
      type = "PART";
      requestId = "d" + std::to_string(++requests);
    }
    return "error: no end";
  };
  EXPECT_TRUE(download(2) == content);
  EXPECT_TRUE(download(3) == content);

  // Without room in the work folder the chunk cannot be kept: its repeat,
  // and the next chunk's request, get an error; a new download goes whole.
  Te3SOAPServerUser::SetKeepHookForTesting(nullptr);
  EXPECT_FALSE(get("BPART", "g1")->Result().empty());
  SetTempSpaceLimits(1024);
  EXPECT_FALSE(get("PART", "g2")->Result().empty());  // the answer the client loses
  EXPECT_EQ(get("PART", "g2")->FaultString(), kChunkGone);
  EXPECT_EQ(get("PART", "g3")->FaultString(), kChunkGone);
  SetTempSpaceLimits(kDefaultTempSpaceTotal);
  EXPECT_TRUE(download(0) == content);
}

// Two overlapping requests of one session with the same RequestID (the
// first still runs when the second starts after another RequestID ended):
// only one reply stays kept, and the count is always the sum of the kept.
TEST_F(StoredReplyBounds, OverlappingRepeatsGiveTheirBytesBack) {
  std::string id = Login();
  for (int round = 0; round < 3; ++round) {
    test::THold hold;
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    const TParams slow = {{"ServerUserID", id}, {"RequestID", a}, {"Command", test::THold::kCommand}};
    std::thread x1([&] { Call("CommandGUIEngine", slow); });
    const bool held = hold.WaitHeld();
    if (!held) hold.Release();
    Call("Connect", {{"ServerUserID", id}, {"RequestID", b}});
    std::string x2 = Call("Connect", {{"ServerUserID", id}, {"RequestID", a}})->Result();
    hold.Release();
    x1.join();
    ASSERT_TRUE(held);
    const auto kept = Call("Connect", {{"ServerUserID", id}, {"RequestID", a}})->Result();
    EXPECT_EQ(kept, x2);
    EXPECT_EQ(StoredReplyBytes(), static_cast<int64_t>(kept.size()));
  }
  Call("CommandGUIEngine", {{"ServerUserID", id}, {"Command", "DISCONNECT"}});
  EXPECT_FALSE(Open(id));
  EXPECT_EQ(StoredReplyBytes(), 0);
}

// The sessions of one address fill their share of the kept replies; those of
// another address still keep theirs, and no repeat of either waits.
TEST_F(StoredReplyBounds, OneAddressCannotUseUpTheRepeats) {
  SetStoredReplyLimits(kPerSession, kTotal);  // a quarter of the total per address
  const std::string reply(kTotal / 8, 'r');
  std::vector<std::pair<std::string, std::string>> many;  // session, its reply
  for (int i = 0; i < 12; ++i) {
    std::string id = Login();
    many.emplace_back(id, Echo(id, reply, "r1", "10.0.0.1"));
  }
  EXPECT_LE(StoredReplyBytes(), kTotal / 4);
  std::string other = Login();
  std::string mine = Echo(other, reply, "r1", "10.0.0.2");
  EXPECT_TRUE(Echo(other, "other", "r1", "10.0.0.2") == mine);
  EXPECT_GT(StoredReplyBytes(), kTotal / 8);  // kept in memory
  for (const auto& [id, first] : many) EXPECT_TRUE(Echo(id, "other", "r1", "10.0.0.1") == first) << id;
}

TEST(SoapServerUserNoApplicationTest, SessionWithoutSessionObjectEndsAfterItsRequest) {
  TSoapTestHome home("", false);
  Te3SOAPParser p;
  p.ParseMessage(ClientEnvelope("OnMessage", {}));
  auto session = SOAPUserList().FindOrCreate("", kSoapServicePath, p);
  ASSERT_TRUE(session);
  session->Execute(p, "");
  EXPECT_TRUE(p.IsResponse());
  EXPECT_EQ(p.Result(), "");
  EXPECT_TRUE(session->Finished());
}

}  // namespace
}  // namespace kuvo
