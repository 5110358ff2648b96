// A decoded MIME body made into a parsed envelope and attachment files (charsets of the XML part).
#include "SoapMimeDecoder.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "SoapLimits.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "StrUtils.h"
#include "TempSpace.h"

namespace kuvo {
namespace {

// KOI8-R is a single-byte character set; every byte has a counterpart.
std::string Koi8rToUtf8(std::string_view text) {
  // Converts the whole text with one iconv call; when the converter cannot be opened, the bytes
  // are returned unchanged.
  iconv_t cd = iconv_open("UTF-8", "KOI8-R");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  // Each KOI8-R byte becomes at most three UTF-8 bytes, so three times the input plus a little
  // room is enough; the unused tail is cut off after the conversion.
  std::string out(text.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

std::string Unquote(std::string s) {
  // A quoted parameter value such as "koi8-r", quotes included, loses one pair of surrounding
  // quotes; a single quote character on its own stays as it is.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

bool WriteAll(int fd, const char* data, size_t size) {
  // Loops because write may store fewer bytes than asked; an interrupted call is retried, and any
  // other error or a zero-byte write ends with false.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Routes the decoder's three part events to this object, which must stay at one address while
// decoding; the default boundary and the depth and part limits come from the parser.
Te3SOAPMimeDecoder::Te3SOAPMimeDecoder(Te3SOAPParser& parser, TPass pass) : pass_(pass), parser_(parser) {
  decoder_.SetOnPartBegin([this](TMimeDecode& d) { OnPartBegin(d); });
  decoder_.SetOnPartLine([this](TMimeDecode& d, std::string_view data) { OnPartLine(d, data); });
  decoder_.SetOnPartEnd([this](TMimeDecode& d) { OnPartEnd(d); });
  decoder_.SetDefaultBoundary(parser.Boundary());
  decoder_.SetMaxDepth(parser.Limits().maxMimeDepth);
  decoder_.SetMaxParts(parser.Limits().maxMimeParts);
}

Te3SOAPMimeDecoder::~Te3SOAPMimeDecoder() { CloseFile(); }

// The XML parts are parsed together, once, after the whole body: parsing the
// text collected so far at the end of every XML part would make a body of many
// parts quadratic.
void Te3SOAPMimeDecoder::Decode(std::string_view stream) {
  // Kept because OnPartEnd copies unencoded attachment bytes out of the body by offset, so the
  // caller's text must outlive this call.
  stream_ = stream;
  decoder_.Decode(stream);
  // Closes a file that is still open in case no part end closed it.
  CloseFile();
  // The kFiles run skips parsing because an earlier run read the envelope; when no XML line was
  // collected, nothing is parsed.
  if (xml_lines_ && pass_ != TPass::kFiles) parser_.ParseMessage(xml_text_);
}

bool Te3SOAPMimeDecoder::IsAttachmentType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"application/binary", "application/zip",
                                                "application/octet-stream", "image/tiff",
                                                "image/jpeg"};
  for (std::string_view t : kTypes)
    if (type == t) return true;
  return false;
}

bool Te3SOAPMimeDecoder::IsSafeAttachmentName(std::string_view name) {
  // Besides the bare-name test, rejects names over 255 bytes and any byte below 0x20 or equal to
  // 0x7F.
  if (!IsBareFileName(name) || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool Te3SOAPMimeDecoder::IsXmlPart(const TMimeDecode& d) {
  const std::string& type = d.PartContentType();
  return type == "text/xml" || (type == "application/xop+xml" && d.PartType() == "text/xml");
}

void Te3SOAPMimeDecoder::CloseFile() {
  // Resetting to -1 makes every later call, the destructor's included, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Te3SOAPMimeDecoder::Charge(int64_t bytes) {
  // Within the temp folder's bounds the bytes are counted and the run goes on; otherwise the
  // partly written file is closed and removed before the error is thrown.
  if (parser_.TempCharge().Grow(bytes)) return;
  CloseFile();
  ::unlink(path_.c_str());
  throw ESoapLimitError("Attachment refused: the temp folder holds its share for this address (" +
                        std::to_string(TempSpaceAddressLimit()) + " bytes) or in all (" +
                        std::to_string(TempSpaceLimit()) + " bytes)");
}

void Te3SOAPMimeDecoder::OnPartBegin(TMimeDecode& d) {
  const std::string& type = d.PartContentType();
  // Per-part state is reset first, so a part that is not an attachment keeps nothing from the part
  // before it.
  data_offset_ = -1;
  decoded_size_ = 0;
  in_attachment_ = false;
  if (type == "multipart/related") {
    std::string_view b = d.Boundary();
    // A leading "--" is dropped, so a boundary read as "--abc" is stored as "abc"; the parser
    // throws for a boundary that IsValidMimeBoundary rejects.
    parser_.SetBoundary(std::string(b.substr(b.rfind("--", 0) == 0 ? 2 : 0)));
  }
  // Only parts of an attachment type that carry a Content-ID go further; all other parts, the XML
  // part included, take only the line path.
  if (!IsAttachmentType(type) || d.PartContentID().empty()) return;
  // The declared length is checked before any byte is read; the bytes themselves are checked again
  // as they arrive or when the part ends.
  if (d.PartContentLength() > parser_.Limits().maxMimePartBytes)
    throw ESoapLimitError("MIME part too large");
  // Counted before the name check, so parts refused for their name still count towards the limit.
  if (++attachments_ > parser_.Limits().maxAttachments)
    throw ESoapLimitError("Too many attachments (more than " +
                          std::to_string(parser_.Limits().maxAttachments) + ")");
  const std::string& id = d.PartContentID();
  size_t slash = id.find_last_of('/');
  // The file name is what follows the last slash: a Content-ID of files/a.bin gives a.bin, and one
  // without a slash is used whole.
  std::string name = slash == std::string::npos ? id : id.substr(slash + 1);
  // Any attachment part marks the message as multipart, including one whose name is then refused.
  parser_.SetMultipart(true);
  if (!IsSafeAttachmentName(name)) {
    // Logged once, by the run that reads the envelope.
    if (pass_ != TPass::kFiles) SoapLog(1, "Attachment refused, unsafe name from Content-ID: " + CapClientText(id));
    return;
  }
  in_attachment_ = true;
  ++storable_;
  // The envelope run counts the part as storable but opens no file.
  if (pass_ == TPass::kEnvelope) return;
  const std::string& folder = parser_.GetTempFolder();
  // Without a folder the part stays tracked, but fd_ remains -1, so its bytes are only checked
  // against the size limit.
  if (folder.empty()) return;
  CloseFile();
  path_ = folder + name;
  // O_TRUNC overwrites a file of the same name left by an earlier part, and O_NOFOLLOW makes open
  // fail on a symbolic link; a failed open leaves fd_ at -1, so no bytes are written.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void Te3SOAPMimeDecoder::OnPartLine(TMimeDecode& d, std::string_view data) {
  if (IsXmlPart(d)) {
    if (pass_ == TPass::kFiles) return;
    // Decoded base64, quoted-printable and 7bit data carry their own line
    // breaks (or none inside a base64 line); other lines are joined by CR LF.
    bool ownBreaks = IsEncoded(d) || d.PartEncoding() == "7bit";
    // The separator goes only between lines, not before the first one.
    if (xml_lines_ && !ownBreaks) xml_text_ += "\r\n";
    xml_lines_ = true;
    // The charset is compared unquoted and in lower case, so a quoted "KOI8-R" matches koi8-r.
    std::string charset = LowerCase(Unquote(d.PartCharset()));
    if (charset == "koi8-r") {
      xml_text_ += Koi8rToUtf8(data);
    } else {
      xml_text_.append(data);
    }
    // The limit applies to the collected text after conversion, summed over all XML parts.
    if (static_cast<int64_t>(xml_text_.size()) > parser_.Limits().maxMimePartBytes)
      throw ESoapLimitError("MIME part too large");
    return;
  }
  if (!in_attachment_) return;
  if (IsEncoded(d)) {
    // Counted even when no file is open, so the envelope run and a run without a folder refuse the
    // same oversized part.
    decoded_size_ += static_cast<int64_t>(data.size());
    if (decoded_size_ > parser_.Limits().maxMimePartBytes) {
      CloseFile();
      throw ESoapLimitError("MIME part too large");
    }
    if (fd_ < 0) return;
    // The bytes are charged before they are written, so a refused part leaves no file behind.
    Charge(static_cast<int64_t>(data.size()));
    WriteAll(fd_, data.data(), data.size());
    return;
  }
  // For an unencoded part only the offset of its first line is noted; its bytes are copied from
  // the body when the part ends.
  if (data_offset_ < 0) data_offset_ = static_cast<int64_t>(d.LineOffset());
}

// Base64 and quoted-printable parts are saved decoded; every other part is
// copied byte for byte from the body.
bool Te3SOAPMimeDecoder::IsEncoded(const TMimeDecode& d) {
  return d.PartEncoding() == "base64" || d.PartEncoding() == "quoted-printable";
}

void Te3SOAPMimeDecoder::OnPartEnd(TMimeDecode& d) {
  if (!in_attachment_) return;
  in_attachment_ = false;
  // Only unencoded parts whose first line was seen are copied here; encoded parts were already
  // written line by line.
  if (data_offset_ >= 0 && !IsEncoded(d)) {
    size_t begin = static_cast<size_t>(data_offset_);
    size_t end;
    // A declared Content-Length wins but is cut at the body's end: begin 100, length 500 and a
    // 400-byte body give end 400.
    if (d.PartContentLength() > 0) {
      end = begin + static_cast<size_t>(
                        std::min<int64_t>(d.PartContentLength(), stream_.size() - begin));
    } else {
      // The data ends at the line break in front of the boundary line.
      end = std::max(begin, d.PartEndOffset());
      // Data ending in "abc\r\n" before the boundary keeps only abc; a bare LF is dropped the same
      // way.
      if (end > begin && stream_[end - 1] == '\n') --end;
      if (end > begin && stream_[end - 1] == '\r') --end;
    }
    // The span is checked again here because, without a Content-Length, only the boundary decides
    // its size.
    if (static_cast<int64_t>(end - begin) > parser_.Limits().maxMimePartBytes) {
      CloseFile();
      throw ESoapLimitError("MIME part too large");
    }
    if (fd_ >= 0) {
      // Charge runs before the write and throws at a bound, leaving no file behind.
      Charge(static_cast<int64_t>(end - begin));
      WriteAll(fd_, stream_.data() + begin, end - begin);
    }
  }
  // Closed for every attachment part, whether or not it was written.
  CloseFile();
}

}  // namespace kuvo
