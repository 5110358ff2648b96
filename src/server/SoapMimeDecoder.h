#pragma once
// Turns a decoded MIME body into a parsed envelope plus attachment files: the
// XML part is collected and parsed by the parser it works for; each part of an
// attachment content type with a Content-ID is saved into the parser's
// temporary folder under the last segment of its Content-ID.
#include <cstdint>
#include <string>
#include <string_view>

#include "MimeDecoder.h"

namespace kuvo {

class Te3SOAPParser;

// Used for one decoding run by one thread. The parser is not owned.
class Te3SOAPMimeDecoder {
 public:
  explicit Te3SOAPMimeDecoder(Te3SOAPParser& parser);
  ~Te3SOAPMimeDecoder();
  Te3SOAPMimeDecoder(const Te3SOAPMimeDecoder&) = delete;
  Te3SOAPMimeDecoder& operator=(const Te3SOAPMimeDecoder&) = delete;

  // Throws what the envelope parser throws, and ESoapLimitError for a part
  // beyond the part-size limit, or more parts or attachments than the limits
  // allow. The XML parts are parsed once, together, after the last part.
  void Decode(std::string_view stream);

  static bool IsAttachmentType(std::string_view contentType);
  // Whether a name taken from a Content-ID may name a file in the temporary
  // folder: a bare name without control characters, at most 255 bytes.
  static bool IsSafeAttachmentName(std::string_view name);

 private:
  void OnPartBegin(TMimeDecode& d);
  void OnPartLine(TMimeDecode& d, std::string_view data);
  void OnPartEnd(TMimeDecode& d);
  static bool IsXmlPart(const TMimeDecode& d);
  static bool IsEncoded(const TMimeDecode& d);
  void CloseFile();

  TMimeDecode decoder_;
  std::string xml_text_;  // lines of the XML part, joined by CR LF
  bool xml_lines_ = false;
  int fd_ = -1;  // the attachment file being written
  int64_t data_offset_ = -1;   // where the current attachment's bytes begin
  int64_t decoded_size_ = 0;   // bytes written of an encoded attachment
  int attachments_ = 0;        // attachment parts met so far
  std::string_view stream_;
  Te3SOAPParser& parser_;
};

}  // namespace kuvo
