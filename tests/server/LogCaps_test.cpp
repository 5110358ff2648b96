// Client text in the log lines of the SOAP front end is cut short, with its
// full length, so that bad requests cannot fill the disk through the logs.
#include <gtest/gtest.h>

#include "ApplicationLogger.h"
#include "CurlClient.h"
#include "FileUtils.h"
#include "SoapLog.h"
#include "SoapTestSupport.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::CurlPost;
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

}  // namespace
}  // namespace kuvo
