#pragma once
// A line-oriented decoder of MIME messages held in memory: reads the message
// header, splits the body into parts at the boundary lines, decodes each
// part's transfer encoding and reports everything through events. Lines are
// views into the message, so the positions of the lines (LineOffset) let a
// caller copy binary part data byte for byte.
//
// One decoder is used by one thread for one message at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kuvo {

class TMimeDecode {
 public:
  using TEvent = std::function<void(TMimeDecode& sender)>;
  // Receives the decoded bytes of one line (valid only during the call).
  using TLineEvent = std::function<void(TMimeDecode& sender, std::string_view data)>;

  static constexpr int kDefaultMaxDepth = 4;
  static constexpr int kDefaultMaxParts = 1000;

  void SetOnHeaderBegin(TEvent e) { on_header_begin_ = std::move(e); }
  void SetOnHeaderLine(TEvent e) { on_header_line_ = std::move(e); }
  void SetOnHeaderEnd(TEvent e) { on_header_end_ = std::move(e); }
  void SetOnPartHeaderBegin(TEvent e) { on_part_header_begin_ = std::move(e); }
  void SetOnPartHeaderLine(TEvent e) { on_part_header_line_ = std::move(e); }
  void SetOnPartHeaderEnd(TEvent e) { on_part_header_end_ = std::move(e); }
  void SetOnPartBegin(TEvent e) { on_part_begin_ = std::move(e); }
  void SetOnPartLine(TLineEvent e) { on_part_line_ = std::move(e); }
  void SetOnPartEnd(TEvent e) { on_part_end_ = std::move(e); }

  // Used when the message header names no boundary.
  void SetDefaultBoundary(std::string boundary) { default_boundary_ = std::move(boundary); }
  // Embedded messages deeper than this raise ESoapLimitError.
  void SetMaxDepth(int depth) { max_depth_ = depth; }
  // More parts than this in one message (those of embedded messages
  // included) raise ESoapLimitError.
  void SetMaxParts(int parts) { max_parts_ = parts; }

  // Decodes message from offset start to its end (or, for an embedded
  // message, to the line that begins with the stop mark) and returns the
  // offset where decoding stopped. Offsets reported during the run count from
  // the beginning of message.
  size_t Decode(std::string_view message, size_t start = 0);

  // ---- state, readable from inside the events ---------------------------------
  const std::string& ContentType() const { return content_type_; }
  const std::string& MimeVersion() const { return mime_version_; }
  const std::string& From() const { return from_; }
  const std::string& ReplyTo() const { return reply_to_; }
  const std::string& Sender() const { return sender_; }
  const std::string& To() const { return to_; }
  const std::string& Subject() const { return subject_; }
  const std::string& Date() const { return date_; }
  const std::string& ReturnPath() const { return return_path_; }

  const std::string& PartContentType() const { return part_content_type_; }
  const std::string& PartEncoding() const { return part_encoding_; }
  int PartNumber() const { return part_number_; }
  const std::string& PartName() const { return part_name_; }
  const std::string& PartDisposition() const { return part_disposition_; }
  const std::string& PartFileName() const { return part_file_name_; }
  const std::string& PartCharset() const { return part_charset_; }
  const std::string& PartType() const { return part_type_; }
  int64_t PartContentLength() const { return part_content_length_; }
  const std::string& PartContentID() const { return part_content_id_; }

  // "--" and the boundary value.
  const std::string& Boundary() const { return boundary_; }
  const std::string& PreviousBoundary() const { return previous_boundary_; }
  // The current (raw) line and the offsets of its first byte and of the
  // next line.
  std::string_view CurrentLine() const { return line_; }
  size_t LineOffset() const { return line_offset_; }
  size_t NextLineOffset() const { return next_offset_; }
  const std::string& DefaultBoundary() const { return default_boundary_; }
  // During OnPartEnd: where the part's data ends at the latest: the offset
  // of the boundary line that ended it, or the end of the data read.
  size_t PartEndOffset() const { return part_end_offset_; }

 private:
  enum class THandler { kMessageHeader, kPartHeader, kPartData, kWaitBoundary, kSinglePart };

  void Fire(const TEvent& e) {
    if (e) e(*this);
  }
  void FireLine(std::string_view data) {
    if (on_part_line_) on_part_line_(*this, data);
  }
  std::string_view JoinContinuations(std::string_view line, size_t& next);
  void HandleLine(std::string_view line);
  void MessageHeaderLine(std::string_view line);
  void MessageContentType(std::string_view value);
  void StoreAddress(std::string& field, std::string_view value, bool isSender);
  // Counts the part a boundary line begins; throws beyond the limit.
  void CountPart(std::string_view boundaryLine);
  void StartPart();
  void PartHeaderLine(std::string_view line);
  void PartContentTypeLine(std::string_view value);
  void PartDataLine(std::string_view line);
  void WaitBoundaryLine(std::string_view line);
  void DecodeLine(std::string_view line);
  void DecodeEmbedded();
  bool IsBoundaryLine(std::string_view line) const;

  TEvent on_header_begin_, on_header_line_, on_header_end_;
  TEvent on_part_header_begin_, on_part_header_line_, on_part_header_end_;
  TEvent on_part_begin_, on_part_end_;
  TLineEvent on_part_line_;

  std::string content_type_, mime_version_, from_, reply_to_, sender_, to_, subject_, date_,
      return_path_;
  std::string part_content_type_, part_encoding_, part_name_, part_disposition_,
      part_file_name_, part_charset_, part_type_, part_content_id_;
  int part_number_ = 0;
  int64_t part_content_length_ = 0;

  std::string boundary_, previous_boundary_, stop_mark_, default_boundary_;
  int max_depth_ = kDefaultMaxDepth;
  int depth_ = 0;
  int max_parts_ = kDefaultMaxParts;
  int parts_ = 0;  // parts started in this run, those of embedded messages included

  std::string_view message_;
  std::string_view line_;
  size_t line_offset_ = 0;
  size_t next_offset_ = 0;
  size_t resume_at_ = 0;       // set by an embedded decoder: where to go on
  size_t data_end_ = 0;        // end of a part's data announced by its Content-Length
  size_t part_end_offset_ = 0;
  THandler handler_ = THandler::kMessageHeader;
  int header_lines_ = 0;
  bool part_begun_ = false;
  bool end_reached_ = false;
  bool embedded_pending_ = false;  // a message/rfc822 part header is being read
  std::string joined_;             // a message header line with its continuations
  std::string decoded_;            // scratch for decoded part lines
};

}  // namespace kuvo
