/*
 * Runs curl as a child process for one POST. The body goes to a temporary file that curl sends
 * byte for byte. The status, header lines and body come back through files that curl writes in the
 * same directory, and the directory goes away when the call returns.
 */
#include "CurlClient.h"

#include <cstdlib>
#include <vector>

#include "SoapTestSupport.h"
#include "StrUtils.h"
#include "TempDir.h"

namespace kuvo::test {

// Splits head on '\n' and compares the trimmed text before each line's first colon with name,
// ignoring case. The status line has no colon, so it never matches.
std::string TCurlReply::Header(const std::string& name) const {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), name))
      return Trim(line.substr(colon + 1));
    pos = end + 1;
  }
  return "";
}

TCurlReply CurlPost(uint16_t port, const std::string& body, const std::string& contentType,
                    const std::string& path, const std::string& source) {
  TempDir dir;
  std::string request = dir.Write("request.bin", body);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string code;
  // The empty "Expect:" header stops curl from waiting for a 100-continue before the body. The "@"
  // makes curl read the body from the request file.
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "300", "-o", dir / "body.bin", "-D",
                                   dir / "head.txt", "-w", "%{http_code}", "-H", "Content-Type: " + contentType,
                                   "-H", "Expect:", "--data-binary", "@" + request, url};
  // Goes right after "curl", so curl binds the connection to that source address.
  if (!source.empty()) argv.insert(argv.begin() + 1, {"--interface", source});
  // The wait of 310 s outlasts curl's own --max-time of 300 s, so curl gives up first and still
  // writes what it has.
  RunTool(argv, &code, std::chrono::seconds(310));
  TCurlReply reply;
  // When no answer came, the write-out is "000" or empty, and atoi turns either into status 0.
  reply.status = std::atoi(code.c_str());
  reply.head = ReadFile(dir / "head.txt");
  reply.body = ReadFile(dir / "body.bin");
  return reply;
}

}  // namespace kuvo::test
