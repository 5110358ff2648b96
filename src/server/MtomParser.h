#pragma once
// The MTOM variant of the SOAP message object, used on the gateway path
// "/mtom/IIHoxGateway". The server answers one MTOM request: the WS-Transfer
// Get of its service description, served from "MTOMHox.wsdl" in the config
// folder.
#include <string>
#include <string_view>

#include "SoapParser.h"

namespace kuvo {

class Te3MTOMParser : public Te3SOAPParser {
 public:
  // Reads the header entries as parameters and the attachment reference;
  // throws EKuvoError for text that is not XML or whose root is not
  // "Envelope".
  void ParseMessage(std::string_view text) override;
  // The inherited reset, keeping the boundary.
  void Reset(bool withId) override;

  bool DescriptionRequest() const { return description_request_; }
  // The reply behind the status line: header lines, a blank line and the
  // body. For the description request the body is the service description;
  // throws EEnvironmentError when that file cannot be read.
  std::string WriteHttpMessage() const;

  // "%" and two hexadecimal digits give one byte; any other "%" stays.
  static std::string UrlDecode(std::string_view text);

 private:
  bool description_request_ = false;
};

}  // namespace kuvo
