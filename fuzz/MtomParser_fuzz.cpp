// The MTOM gateway's envelope reader: header entries become parameters, the
// attachment reference is URL-decoded, and the reply is built from what was
// read.
#include <string>

#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "MtomParser.h"

namespace {

using kuvo::fuzz::Show;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\n");
  kuvo::fuzz::WriteTempFile("app/config/MTOMHox.wsdl", "<definitions/>");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string host = provider.ConsumeRandomLengthString(32);
  const std::string text = provider.ConsumeRemainingBytesAsString();
  kuvo::Te3MTOMParser parser;
  parser.SetHost(host);
  try {
    parser.ParseMessage(text);
  } catch (const kuvo::EKuvoError&) {
    return 0;
  }
  // "%" with two hex digits decodes to one byte, so decoding never grows.
  const std::string href = parser.GetParamAttribute("Attachment", "href");
  FUZZ_CHECK(kuvo::Te3MTOMParser::UrlDecode(text).size() <= text.size(), Show(text));
  const std::string http = parser.WriteHttpMessage();
  const size_t blank = http.find("\r\n\r\n");
  FUZZ_CHECK(blank != std::string::npos, Show(http));
  const std::string headers = http.substr(0, blank);
  const size_t length = headers.find("Content-Length: ");
  FUZZ_CHECK(length != std::string::npos, Show(headers));
  const std::string bodyText = http.substr(blank + 4);
  FUZZ_CHECK(headers.substr(length + 16, headers.find("\r\n", length) - length - 16) ==
                 std::to_string(bodyText.size()),
             Show(headers));
  if (!parser.DescriptionRequest()) {
    std::string error;
    FUZZ_CHECK(kuvo::fuzz::WellFormed(bodyText, error), error + "\n" + Show(bodyText));
  }
  return 0;
}
