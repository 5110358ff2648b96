/*
 * Handles an MTOM request over a SOAP envelope. ParseMessage parses the XML, adds the header
 * entries as parameters and stores the URL-decoded href of the attachment's Include. From Action
 * and To it decides whether the request is the WS-Transfer Get for the service description, and
 * WriteHttpMessage then returns either the built envelope or the description file's bytes.
 */
#include "MtomParser.h"

#include <fstream>
#include <sstream>

#include "Errors.h"
#include "Settings.h"
#include "SoapHttpServer.h"
#include "XMLSimple.h"

namespace kuvo {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string Te3MTOMParser::UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives "A". A "%" without two hex digits after it, for example "%4" at the end, is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Te3MTOMParser::Reset(bool withId) {
  // The boundary is copied before the base reset and set again after it, so Reset leaves it as it
  // was.
  std::string boundary = Boundary();
  Te3SOAPParser::Reset(withId);
  SetBoundary(boundary);
}

void Te3MTOMParser::ParseMessage(std::string_view text) {
  std::unique_ptr<TXMLSimpleDocument> doc = ParseRequestXML(text);
  const TXMLTag* root = doc->Root();
  if (!root || root->Name() != "Envelope")
    throw WrongFormat("MTOM error: Wrong XML format in the MTOM request", text);
  if (const TXMLTag* header = root->FindTag("Header")) AddParamsOf(*header, false);
  const TXMLTag* body = root->FindTag("Body");
  const TXMLTag* request = body ? body->FindTag("RequestMessageWithAttachment") : nullptr;
  const TXMLTag* attachment = request ? request->FindTag("Attachment") : nullptr;
  const TXMLTag* include = attachment ? attachment->FindTag("Include") : nullptr;
  // The href is stored URL-decoded as the "href" attribute of the "Attachment" parameter.
  if (include) SetParamAttribute("Attachment", "href", UrlDecode(include->GetAttribute("href")));
  std::string action = GetParam("Action");
  std::string to = GetParam("To");
  description_request_ = StartsWith(action, "http://schemas.xmlsoap.org/ws/") &&
                         action.find("/transfer/Get") != std::string::npos &&
                         StartsWith(to, "http://" + Host() + kMtomGatewayPath);
}

std::string Te3MTOMParser::WriteHttpMessage() const {
  if (!description_request_) {
    std::string envelope = BuildMessage();
    return "Content-Type: text/xml\r\nContent-Length: " + std::to_string(envelope.size()) +
           "\r\n\r\n" + envelope;
  }
  std::string file = GetAppConfigDir() + "MTOMHox.wsdl";
  // Opened in binary mode, so Content-Length counts exactly the bytes that are sent.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EEnvironmentError("Cannot open file \"" + file + "\". No such file or directory");
  std::ostringstream data;
  data << in.rdbuf();
  std::string bytes = data.str();
  return "Connection: close\r\nCache-Control: private\r\nContent-Type: text/xml; charset=UTF-8\r\n"
         "Content-Length: " +
         std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
}

}  // namespace kuvo
