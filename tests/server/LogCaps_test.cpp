// Client text in the log lines of the SOAP front end is cut short, with its
// full length, so that bad requests cannot fill the disk through the logs,
// and its control characters are written escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ApplicationLogger.h"
#include "CurlClient.h"
#include "FileUtils.h"
#include "SessionLogs.h"
#include "SoapLog.h"
#include "SoapTestSupport.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::CurlPost;
using test::ElementText;
using test::TSoapTestHome;
using test::TSoapTestServer;

class LogCapsSoap : public ::testing::Test {
 protected:
  std::string ServerLog() const { return test::ReadFile(home_.Dir() / "log/kuvoport.log"); }
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\nDebugMode=5\n"};
};

TEST_F(LogCapsSoap, LongLinesAreCutWithTheirLength) {
  const std::string before = ServerLog();
  SoapLog(1, "short line");
  SoapLog(1, "Client request: \r\n" + std::string(100000, 'x'));
  const std::string added = ServerLog().substr(before.size());
  EXPECT_NE(added.find(" L1 short line \r\n"), std::string::npos);
  const size_t cut = added.find("Client request: ");
  ASSERT_NE(cut, std::string::npos);
  const std::string line = added.substr(cut, added.find("\r\n", cut) - cut);
  EXPECT_LT(line.size(), 2 * kLogTextMax + 64);
  EXPECT_NE(line.find("xxx... (100018 bytes)"), std::string::npos) << line;
}

// An attachment whose Content-ID is no safe file name is logged with the id:
// five such requests with 1 MB ids once wrote 5 MB to the log.
TEST_F(LogCapsSoap, BadRequestsAddLittleToTheLog) {
  TSoapTestServer server;
  const std::string id(1 << 20, 'a');
  const std::string body = "--BND\r\nContent-Type: text/xml\r\n\r\n" + ClientEnvelope("Connect", {}) +
                           "\r\n--BND\r\nContent-Type: application/binary\r\nContent-ID: <../" + id +
                           ">\r\n\r\ndata\r\n--BND--\r\n";
  const size_t before = ServerLog().size();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(CurlPost(server.Port(), body, "multipart/related; boundary=BND").status, 200);
  const std::string added = ServerLog().substr(before);
  // Each request and reply is logged at level 5, each line capped.
  EXPECT_LT(added.size(), 5u * 4 * (2 * kLogTextMax + 100));
  EXPECT_NE(added.find("Attachment refused, unsafe name from Content-ID: ../aaa"), std::string::npos);
  EXPECT_NE(added.find("... (" + std::to_string(id.size() + 3) + " bytes)"), std::string::npos);
}

// Control characters that clients send reach no log raw: ESC sequences
// recolour or rewrite the terminal of whoever reads the log with cat or tail.
class LogControlCharacters : public ::testing::Test {
 protected:
  void SetUp() override {
    extended_ = ApplicationLogger().FileName();
    ApplicationLogger().SetFileName(home_.Dir() / "log/kuvoport_ext.log");
  }
  void TearDown() override { ApplicationLogger().SetFileName(extended_); }

  // Every log file of the home: its name and text.
  std::vector<std::pair<std::string, std::string>> Logs() const {
    std::vector<std::pair<std::string, std::string>> logs;
    for (const auto& entry : std::filesystem::directory_iterator(home_.Dir() / "log"))
      logs.emplace_back(entry.path().filename().string(), test::ReadFile(entry.path().string()));
    return logs;
  }
  std::string ServerLog() const { return test::ReadFile(home_.Dir() / "log/kuvoport.log"); }
  std::string SessionLogs() const {
    std::string all;
    for (const auto& [name, text] : Logs())
      if (IsSessionLogName(name, "kuvoport")) all += text;
    return all;
  }

  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\nDebugMode=5\n"};
  std::string extended_;
};

// A log line of this test holds printable ASCII and the three characters
// beyond ASCII that the test sends.
bool CleanLine(std::string line) {
  for (const char* kept : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) line = ReplaceAll(line, kept, "");
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

TEST_F(LogControlCharacters, ClientTextIsEscapedInEveryLog) {
  TSoapTestServer server;
  const std::string id = ElementText(CurlPost(server.Port(), ClientEnvelope("Connect", {})).body, "ServerUserID");
  ASSERT_EQ(id.size(), 32u);
  struct Case {
    std::string sent;
    std::string logged;
  } cases[] = {
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},  // clear the screen, colour
      {"bell\a", "bell\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x02\x08\x0b\x0c\x1f", "\\x01\\x02\\x08\\x0b\\x0c\\x1f"},
      {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b" "31m"},  // C1 control in UTF-8
      {"lone\x9b\xff\xc3", "lone\\x9b\\xff\\xc3"},  // no UTF-8
      {"long\xc0\xaf\xed\xa0\x80", "long\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A download of an unknown type (the session log) and one outside the
    // session's folder (the extended log); the server log holds the bodies.
    test::TCurlReply r = CurlPost(server.Port(), ClientEnvelope("GetFile", {{"ServerUserID", id},
                                                                          {"FileName", "f" + c.sent},
                                                                          {"FileType", "T" + c.sent},
                                                                          {"Path", ""}}));
    EXPECT_EQ(r.status, 200);
    CurlPost(server.Port(), ClientEnvelope("GetFile", {{"ServerUserID", id},
                                                       {"FileName", "x"},
                                                       {"FileType", "FILE"},
                                                       {"Path", "/etc/" + c.sent}}));
    EXPECT_NE(SessionLogs().find("Can not found file - f" + c.logged + " , type - T" + c.logged),
              std::string::npos);
    EXPECT_NE(test::ReadFile(home_.Dir() / "log/kuvoport_ext.log").find("/etc/" + c.logged), std::string::npos);
    if (c.sent.find_first_of("\r\n") == std::string::npos) {  // the envelope carries those as references
      EXPECT_NE(ServerLog().find(c.logged), std::string::npos);
    }
  }
  for (const auto& [name, text] : Logs()) {
    SCOPED_TRACE(name);
    size_t lines = 0;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines)
      EXPECT_TRUE(CleanLine(text.substr(at, end - at))) << "line " << lines;
    EXPECT_EQ(text.size() - text.rfind("\r\n"), 2u);  // nothing after the last line
    EXPECT_GT(lines, 0u);
  }
}

}  // namespace
}  // namespace kuvo
