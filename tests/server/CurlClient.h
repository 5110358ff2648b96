#pragma once
// curl as the real HTTP client of the hostile-request tests: one POST on a
// connection of its own, its status, header lines and body.
#include <cstdint>
#include <string>

namespace kuvo::test {

struct TCurlReply {
  int status = 0;     // 0: no answer
  std::string head;   // the status line and header lines, as received
  std::string body;
  // The value of the first header line with that name; "" when none.
  std::string Header(const std::string& name) const;
};

// POSTs body to 127.0.0.1:port at path with the content type (curl sends it
// with --data-binary, without "Expect: 100-continue"), from the source
// address when one is given (another address of 127.0.0.0/8).
TCurlReply CurlPost(uint16_t port, const std::string& body,
                    const std::string& contentType = "text/xml; charset=utf-8",
                    const std::string& path = "/soap/IIeQor3Service", const std::string& source = "");

}  // namespace kuvo::test
