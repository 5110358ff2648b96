// Files that clients store in the temp folder: uploads into a session's work
// folder and the attachment files of a request are taken only from a
// logged-in session, and what all sessions store is bounded in all and per
// client address, the bytes given back when a session goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Base64.h"
#include "CurlClient.h"
#include "Errors.h"
#include "ServerUser.h"
#include "Settings.h"
#include "SoapHttpServer.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"
#include "TempSpace.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::CurlPost;
using test::ElementText;
using test::TCurlReply;
using test::TSoapTestHome;
using test::TSoapTestServer;

const std::string kNoEventValues = "{\r\n;\r\n}\r\n";
constexpr const char* kMultipart = "multipart/related; boundary=BND";

// A multipart/related body: the envelope and one binary attachment "a.bin".
std::string WithAttachment(const std::string& envelope, const std::string& data) {
  return "--BND\r\nContent-Type: text/xml\r\n\r\n" + envelope +
         "\r\n--BND\r\nContent-Type: application/binary\r\nContent-ID: <a.bin>\r\n\r\n" + data +
         "\r\n--BND--\r\n";
}

size_t FilesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    n += entry.is_regular_file();
  return n;
}

// A client of the endpoint from one address of 127.0.0.0/8.
class TClient {
 public:
  TClient(uint16_t port, std::string source) : port_(port), source_(std::move(source)) {}
  TCurlReply Post(const std::string& body, const std::string& type = "text/xml; charset=utf-8") const {
    return CurlPost(port_, body, type, kSoapServicePath, source_);
  }
  // Opens a session; logs it in when asked. Returns its id.
  std::string Open(bool logIn) const {
    const std::string id = ElementText(Post(ClientEnvelope("Connect", {})).body, "ServerUserID");
    if (logIn) {
      TCurlReply r = Event(id, "Client.OnClientInit");
      EXPECT_EQ(r.status, 200) << r.body;
    }
    return id;
  }
  TCurlReply Event(const std::string& id, const std::string& name) const {
    return Post(ClientEnvelope("ExecuteEvent", {{"ServerUserID", id}, {"EventName", name}, {"EventValues", kNoEventValues}}));
  }
  // SetFile of bytes into the session's work folder under name.
  TCurlReply Upload(const std::string& id, const std::string& name, const std::string& bytes,
                    const std::string& type = "FILE") const {
    return Post(ClientEnvelope("SetFile", {{"ServerUserID", id},
                                           {"FileName", StringToBase64(bytes)},
                                           {"FileType", type},
                                           {"Path", WorkFolder(id) + name}}));
  }
  static std::string WorkFolder(const std::string& id) {
    std::shared_ptr<Te3SOAPServerUser> session = SOAPUserList().Find(id);
    return session && session->User() ? session->User()->WorkFolder() : "";
  }

 private:
  uint16_t port_;
  std::string source_;
};

// ---- before the login ----------------------------------------------------------------

// A bare Connect once stored a 1.98 GiB file: neither an upload nor an
// attachment file is taken from a session that has not logged in, and
// nothing is written.
TEST(UploadBeforeLogin, UploadsAndAttachmentsWaitForTheLogin) {
  TSoapTestHome home{"[General]\nIPAddress=127.0.0.1\n"};
  TSoapTestServer server;
  const TClient client(server.Port(), "");
  const std::string id = client.Open(false);
  const std::string work = TClient::WorkFolder(id);
  ASSERT_FALSE(work.empty());
  const std::string uploadRefused = "Server Error: SetFile refused: the session is not logged in!";
  const std::string attachmentsRefused = "Attachments refused: the session is not logged in";
  struct Case {
    const char* what;
    std::function<TCurlReply()> request;
    std::string fault;
  } cases[] = {
      {"a whole file", [&] { return client.Upload(id, "a.bin", "data"); }, uploadRefused},
      {"a chunked start", [&] { return client.Upload(id, "b.bin", "data", "PARTSTART"); }, uploadRefused},
      {"an attachment of a new session",
       [&] { return client.Post(WithAttachment(ClientEnvelope("Connect", {}), "data"), kMultipart); },
       attachmentsRefused},
      {"an attachment of the session",
       [&] {
         return client.Post(WithAttachment(ClientEnvelope("Connect", {{"ServerUserID", id}}), "data"), kMultipart);
       },
       attachmentsRefused},
      {"an attachment of an unknown session",
       [&] {
         return client.Post(WithAttachment(ClientEnvelope("Connect", {{"ServerUserID", "00"}}), "data"),
                            kMultipart);
       },
       "SOAP session not found"},
  };
  const int64_t before = TempSpaceBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TCurlReply r = c.request();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(ElementText(r.body, "faultstring"), c.fault);
    EXPECT_EQ(FilesIn(work), 0u);
    EXPECT_EQ(SOAPUserList().Count(), 1);  // no session opened
    EXPECT_EQ(TempSpaceBytes(), before);
  }
  // Logged in, the same requests store their files.
  ASSERT_EQ(client.Event(id, "Client.OnClientInit").status, 200);
  TCurlReply upload = client.Upload(id, "a.bin", "data");
  EXPECT_EQ(ElementText(upload.body, "return"), "Ok") << upload.body;
  EXPECT_EQ(test::ReadFile(work + "a.bin"), "data");
  EXPECT_EQ(TempSpaceBytes(), before + 4);
  TCurlReply attached =
      client.Post(WithAttachment(ClientEnvelope("Connect", {{"ServerUserID", id}}), "data"), kMultipart);
  EXPECT_EQ(attached.status, 200) << attached.body;
  // The request's attachment folder went with it, and its count.
  EXPECT_TRUE(test::WaitFor([&] { return TempSpaceBytes() == before + 4; }));
  EXPECT_EQ(FilesIn(GetAppTempDir()), 1u);
}

// The refusal comes before the first file: the envelope is read first, and
// only then, when there are files to store, the gate is asked.
TEST(UploadBeforeLogin, TheGateIsAskedBeforeAnyFileIsWritten) {
  TSoapTestHome home{"", false};
  std::filesystem::create_directories(GetAppTempDir());
  const std::string envelope = ClientEnvelope("OnMessage", {{"ServerUserID", "AB"}});
  struct Case {
    const char* what;
    std::string body;
    bool pass;
    int asked;          // times the gate was asked
    size_t files;       // files in the temp folder afterwards, the parser alive
  } cases[] = {
      {"refused", WithAttachment(envelope, "data"), false, 1, 0},
      {"let through", WithAttachment(envelope, "data"), true, 1, 1},
      {"no attachment file", "--BND\r\nContent-Type: text/xml\r\n\r\n" + envelope + "\r\n--BND--\r\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Te3SOAPParser p;
    int asked = 0;
    p.SetAttachmentGate([&](const Te3SOAPParser& request) -> std::string {
      ++asked;
      EXPECT_EQ(request.ServerUserID(), "AB");
      EXPECT_EQ(FilesIn(GetAppTempDir()), 0u);
      return c.pass ? "" : "no files";
    });
    p.SetMultipart(true);
    p.SetBoundary("BND");
    if (c.pass || c.asked == 0) {
      EXPECT_NO_THROW(p.LoadMultipart(c.body));
    } else {
      try {
        p.LoadMultipart(c.body);
        ADD_FAILURE() << "accepted";
      } catch (const EKuvoError& e) {
        EXPECT_STREQ(e.what(), "no files");
      }
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(FilesIn(GetAppTempDir()), c.files);
    if (c.files) {
      EXPECT_EQ(test::ReadFile(p.GetTempFolder() + "a.bin"), "data");
    }
  }
}

// ---- the temp folder's bounds ----------------------------------------------------------

class TempFolderShare : public ::testing::Test {
 protected:
  ~TempFolderShare() override { SetTempSpaceLimits(kDefaultTempSpaceTotal); }
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n"};
  TSoapTestServer server_;
};

TEST_F(TempFolderShare, BoundsFromTheSettings) {
  struct Case {
    const char* conf;
    int64_t total;
    int64_t share;
  } cases[] = {
      {"", int64_t{8} << 30, int64_t{2} << 30},
      {"SOAPMaxTempFolder=4000\n", 4000, 1000},
      {"SOAPMaxTempFolderPerAddress=300\n", int64_t{8} << 30, 300},
      {"SOAPMaxTempFolder=4000\nSOAPMaxTempFolderPerAddress=5000\n", 4000, 4000},
      {"SOAPMaxTempFolder=-1\nSOAPMaxTempFolderPerAddress=x\n", int64_t{8} << 30, int64_t{2} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    home_.WriteSettings(std::string("[General]\n") + c.conf);
    TSoapLimits l = TSoapLimits::FromSettings(home_.ConfFile());
    EXPECT_EQ(l.maxTempBytes, c.total);
    EXPECT_EQ(l.TempShare(), c.share);
  }
}

// The counts behind the bounds: a charge moves with its address, grows only
// within both bounds, and gives everything back when it goes.
TEST_F(TempFolderShare, ChargesFollowTheirHolders) {
  const int64_t base = TempSpaceBytes();
  SetTempSpaceLimits(base + 100, 60);
  {
    TTempSpaceCharge a("10.9.0.1"), b("10.9.0.1"), c("");
    EXPECT_TRUE(a.Grow(50));
    EXPECT_FALSE(b.Grow(11));  // the address's 60
    EXPECT_TRUE(b.Resize(10));
    EXPECT_FALSE(c.Grow(41));  // the total of 100
    EXPECT_TRUE(c.Grow(40));
    EXPECT_EQ(TempSpaceBytesFrom("10.9.0.1"), 60);
    EXPECT_TRUE(a.Resize(20));  // a shrink always
    b.SetAddress("10.9.0.2");
    EXPECT_EQ(TempSpaceBytesFrom("10.9.0.1"), 20);
    EXPECT_EQ(TempSpaceBytesFrom("10.9.0.2"), 10);
    b.Set(500);  // measured: beyond the bounds, counted all the same
    EXPECT_FALSE(a.Grow(1));
    EXPECT_EQ(TempSpaceBytes(), base + 560);
  }
  EXPECT_EQ(TempSpaceBytes(), base);
  EXPECT_EQ(TempSpaceBytesFrom("10.9.0.1"), 0);
  EXPECT_EQ(TempSpaceBytesFrom("10.9.0.2"), 0);
}

// Many sessions of one address, each far within its own quota, once held
// gigabytes together: an address holds its share, all addresses the total;
// a refused upload or attachment leaves no file, and a session that goes
// gives its bytes back.
TEST_F(TempFolderShare, AnAddressHoldsItsShareAndAllTheTotal) {
  const int64_t base = TempSpaceBytes();
  SetTempSpaceLimits(base + 2500, 1200);
  const TClient a(server_.Port(), "127.0.0.2"), b(server_.Port(), "127.0.0.3"), c(server_.Port(), "127.0.0.4");
  const std::string a1 = a.Open(true), a2 = a.Open(true), b1 = b.Open(true), c1 = c.Open(true);
  const std::string k1000(1000, 'x');
  auto result = [](const TCurlReply& r) { return ElementText(r.body, "return"); };

  EXPECT_EQ(result(a.Upload(a1, "one.bin", k1000)), "Ok");
  // The second session of the address is refused, as beyond a quota.
  EXPECT_EQ(result(a.Upload(a2, "two.bin", k1000)), "Cancel");
  EXPECT_FALSE(std::filesystem::exists(TClient::WorkFolder(a2) + "two.bin"));
  EXPECT_EQ(result(a.Upload(a2, "two.bin", std::string(200, 'y'), "PARTSTART")), "Ok");
  EXPECT_EQ(result(a.Upload(a2, "two.bin", "z", "PART")), "Cancel");
  EXPECT_EQ(TempSpaceBytesFrom("127.0.0.2"), 1200);
  // An attachment beyond the share: a fault, no file left.
  TCurlReply attached = a.Post(WithAttachment(ClientEnvelope("Connect", {{"ServerUserID", a1}}), "data"), kMultipart);
  EXPECT_EQ(attached.status, 500);
  EXPECT_NE(ElementText(attached.body, "faultstring").find("Attachment refused: the temp folder holds its share"),
            std::string::npos)
      << attached.body;
  EXPECT_EQ(TempSpaceBytesFrom("127.0.0.2"), 1200);

  // Other addresses store theirs, up to the total.
  EXPECT_EQ(result(b.Upload(b1, "one.bin", k1000)), "Ok");
  EXPECT_EQ(result(c.Upload(c1, "one.bin", k1000)), "Cancel");
  EXPECT_EQ(result(c.Upload(c1, "one.bin", std::string(300, 'c'))), "Ok");
  EXPECT_EQ(TempSpaceBytes(), base + 2500);

  // A session that ends gives its bytes back with its folder.
  const std::string a1Folder = TClient::WorkFolder(a1);
  EXPECT_EQ(a.Event(a1, "Client.OnDestroy").status, 200);
  ASSERT_TRUE(test::WaitFor([&] { return TempSpaceBytesFrom("127.0.0.2") == 200; }));
  EXPECT_FALSE(std::filesystem::exists(a1Folder));
  EXPECT_EQ(result(a.Upload(a2, "two.bin", k1000, "PARTEND")), "Ok");
  EXPECT_EQ(test::ReadFile(TClient::WorkFolder(a2) + "two.bin").size(), 1200u);
}

}  // namespace
}  // namespace kuvo
