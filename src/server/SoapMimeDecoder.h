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
  // What one run does with the body: the envelope and the attachment files
  // at once; the envelope only, the attachments counted and checked against
  // the limits but not written; or the files only (the envelope was read by
  // an earlier run).
  enum class TPass { kAll, kEnvelope, kFiles };

  explicit Te3SOAPMimeDecoder(Te3SOAPParser& parser, TPass pass = TPass::kAll);
  ~Te3SOAPMimeDecoder();
  Te3SOAPMimeDecoder(const Te3SOAPMimeDecoder&) = delete;
  Te3SOAPMimeDecoder& operator=(const Te3SOAPMimeDecoder&) = delete;

  // Throws what the envelope parser throws, and ESoapLimitError for a part
  // beyond the part-size limit, or more parts or attachments than the limits
  // allow, or an attachment file beyond the temp folder's bounds (the file
  // is removed). The XML parts are parsed once, together, after the last
  // part.
  void Decode(std::string_view stream);
  // Attachment parts that name a file the run stored or would store.
  int StorableAttachments() const { return storable_; }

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
  // Counts bytes more of the current file in the temp folder's bounds; at a
  // bound the file is removed and ESoapLimitError thrown.
  void Charge(int64_t bytes);

  TMimeDecode decoder_;
  std::string xml_text_;  // lines of the XML part, joined by CR LF
  bool xml_lines_ = false;
  const TPass pass_;
  bool in_attachment_ = false;  // the current part is a storable attachment
  int storable_ = 0;
  int fd_ = -1;  // the attachment file being written
  std::string path_;  // its path
  int64_t data_offset_ = -1;   // where the current attachment's bytes begin
  int64_t decoded_size_ = 0;   // bytes written of an encoded attachment
  int attachments_ = 0;        // attachment parts met so far
  std::string_view stream_;
  Te3SOAPParser& parser_;
};

}  // namespace kuvo
