/*
 * Decodes a MIME message held in memory one line at a time. Decode cuts the message at each LF,
 * drops a trailing CR and passes the line to the handler that handler_ names: message header, part
 * header, part data, waiting for the first boundary, or a single-part body. The message header's
 * Content-Type sets the boundary. Blank lines move from header to data, and boundary lines end a
 * part and start the next part's header through StartPart, counted against max_parts_. Data lines
 * are decoded by transfer encoding and reach on_part_line_. A message/rfc822 part is read by a
 * nested decoder over the same message view, which reports where the outer one resumes.
 */
#include "MimeDecoder.h"

#include "SoapLimits.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads tokens and values of one header line.
class TLineCursor {
 public:
  explicit TLineCursor(std::string_view s) : s_(s) {}

  // The next character after blanks; NUL at the end.
  char Peek() {
    SkipBlanks();
    return p_ < s_.size() ? s_[p_] : '\0';
  }
  // Up to a blank, tab, ":", ";", "=" or the end; lower-cased.
  std::string Token() {
    SkipBlanks();
    size_t start = p_;
    // Example: "Content-Type: text/xml" gives "content-type", and after Skip(':') a second Token
    // gives "text/xml", because "/" does not stop a token. Lower-casing lets callers compare
    // against lower-case literals.
    while (p_ < s_.size() && !IsBlank(s_[p_]) && s_[p_] != ':' && s_[p_] != ';' && s_[p_] != '=')
      ++p_;
    return LowerCase(s_.substr(start, p_ - start));
  }
  bool Skip(char c) {
    SkipBlanks();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Moves behind the next ";"; false when there is none.
  bool NextParameter() {
    size_t semi = s_.find(';', p_);
    if (semi == std::string_view::npos) return false;
    p_ = semi + 1;
    return true;
  }
  // Text between the first character and its next occurrence (the rest of the
  // line when there is none).
  std::string Quoted() {
    SkipBlanks();
    if (p_ >= s_.size()) return "";
    // Any first character counts as the quote, and the value ends at the same character. For
    // `"abc";x` it returns abc and leaves the cursor just after the closing quote.
    char q = s_[p_++];
    size_t close = s_.find(q, p_);
    size_t end = close == std::string_view::npos ? s_.size() : close;
    std::string v(s_.substr(p_, end - p_));
    p_ = close == std::string_view::npos ? s_.size() : close + 1;
    return v;
  }
  // From an opening quote or bracket to its match, both included; a value
  // that opens with anything else is the rest of the line.
  std::string Bracketed() {
    SkipBlanks();
    if (p_ >= s_.size()) return "";
    // Both lists hold the same pairs in the same order, so the index of the opening character also
    // picks its closer: "<" and ">" are both at index 3. For "<id@x>" the whole "<id@x>" is
    // returned, brackets kept.
    const std::string_view open = "\"'(<[{", close = "\"')>]}";
    size_t k = open.find(s_[p_]);
    size_t start = p_;
    if (k == std::string_view::npos) {
      p_ = s_.size();
      return std::string(s_.substr(start));
    }
    size_t end = s_.find(close[k], p_ + 1);
    p_ = end == std::string_view::npos ? s_.size() : end + 1;
    return std::string(s_.substr(start, p_ - start));
  }
  // A parameter value: quoted when it opens with a quote, else bare up to
  // ";" or a blank.
  std::string Value() {
    SkipBlanks();
    // A bare value stops at ";" or a blank, so "abc; x" yields "abc".
    if (p_ < s_.size() && (s_[p_] == '"' || s_[p_] == '\'')) return Quoted();
    size_t start = p_;
    while (p_ < s_.size() && s_[p_] != ';' && !IsBlank(s_[p_])) ++p_;
    return std::string(s_.substr(start, p_ - start));
  }
  std::string Rest() {
    SkipBlanks();
    std::string r = Trim(s_.substr(p_));
    p_ = s_.size();
    return r;
  }

 private:
  void SkipBlanks() {
    while (p_ < s_.size() && IsBlank(s_[p_])) ++p_;
  }
  // A view, not a copy: the cursor must not outlive the line it reads.
  std::string_view s_;
  size_t p_ = 0;
};

// Strips one pair only when both ends match: "<a>" becomes "a", while `"a'` is returned as it is.
std::string RemoveEnclosing(std::string v) {
  if (v.size() >= 2) {
    char a = v.front(), b = v.back();
    if ((a == '"' && b == '"') || (a == '\'' && b == '\'') || (a == '<' && b == '>'))
      return v.substr(1, v.size() - 2);
  }
  return v;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Anything outside the alphabet gives -1, "=" included; the decoder handles "=" itself.
  return -1;
}

// Groups of four characters; "=" fills; stops at the end, a blank or a
// character outside the alphabet.
void DecodeBase64Line(std::string_view line, std::string& out) {
  // Only whole groups of four are read, so one to three characters left at the end of a line are
  // dropped.
  for (size_t i = 0; i + 4 <= line.size(); i += 4) {
    int v[4];
    // n is one past the index of the last data character. For "QQ==" it is 2, which yields one
    // byte.
    int n = 0;  // characters that carry data
    for (int k = 0; k < 4; ++k) {
      char c = line[i + k];
      if (c == '=') {
        v[k] = 0;
      } else {
        v[k] = Base64Value(c);
        if (v[k] < 0) return;
        n = k + 1;
      }
    }
    // Worked example: "TWFu" gives 19, 22, 5 and 46. That makes 0x4D616E, and the three bytes
    // spell "Man".
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    if (n >= 2) out += static_cast<char>(bits >> 16);
    if (n >= 3) out += static_cast<char>((bits >> 8) & 0xFF);
    if (n >= 4) out += static_cast<char>(bits & 0xFF);
    // A group with padding ends the decoding of the line.
    if (n < 4) return;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void DecodeQuotedPrintableLine(std::string_view line, std::string& out) {
  // A trailing "=" is a soft line break: it is dropped and no CRLF is added, so the next line
  // continues the same text.
  bool soft = !line.empty() && line.back() == '=';
  if (soft) line.remove_suffix(1);
  for (size_t i = 0; i < line.size(); ++i) {
    // "=3D" gives hi 3 and lo 13, which is byte 61, "=". An "=" not followed by two hex digits is
    // copied as it is.
    if (line[i] == '=' && i + 2 < line.size()) {
      int hi = HexValue(line[i + 1]);
      int lo = HexValue(line[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += line[i];
  }
  // A hard line end is put back as CRLF, because Decode strips the line ends.
  if (!soft) out += "\r\n";
}

}  // namespace

// Each run resets the parse state. Events, limits, the default boundary, the stop mark and the
// depth are kept from before the call.
size_t TMimeDecode::Decode(std::string_view message, size_t start) {
  message_ = message;
  handler_ = THandler::kMessageHeader;
  header_lines_ = 0;
  part_begun_ = false;
  end_reached_ = false;
  embedded_pending_ = false;
  boundary_.clear();
  previous_boundary_.clear();
  part_number_ = 0;
  parts_ = 0;
  data_end_ = 0;
  size_t pos = start;
  while (pos < message.size() && !end_reached_) {
    size_t lf = message.find('\n', pos);
    size_t next = lf == std::string_view::npos ? message.size() : lf + 1;
    std::string_view line = message.substr(pos, (lf == std::string_view::npos ? message.size() : lf) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only an embedded decoder has a stop mark, namely the outer boundary. The mark is not looked
    // for inside Content-Length data. next_offset_ is left at the mark line itself, so the outer
    // decoder reads that boundary line again.
    if (!stop_mark_.empty() && pos >= data_end_ && line.substr(0, stop_mark_.size()) == stop_mark_) {
      end_reached_ = true;
      next_offset_ = pos;
      break;
    }
    // Only message header lines are joined. The join may move next past the continuation lines it
    // consumed.
    if (handler_ == THandler::kMessageHeader) line = JoinContinuations(line, next);
    line_ = line;
    line_offset_ = pos;
    next_offset_ = next;
    // DecodeEmbedded may move resume_at_ past the embedded message; otherwise the loop goes on
    // with the next line.
    resume_at_ = next;
    HandleLine(line);
    pos = resume_at_;
  }
  if (!end_reached_) next_offset_ = message.size();
  // A last part without its closing boundary line still ends.
  if (part_begun_) {
    part_begun_ = false;
    part_end_offset_ = next_offset_;
    Fire(on_part_end_);
  }
  return next_offset_;
}

// Joins the following lines that begin with a blank or tab: the CR, the LF and
// that first blank become blanks.
std::string_view TMimeDecode::JoinContinuations(std::string_view line, size_t& next) {
  // Returns the line unchanged unless the next raw line starts with a blank or a tab. The joined
  // result lives in joined_ and stays valid until the next join.
  if (line.empty() || next >= message_.size() ||
      (message_[next] != ' ' && message_[next] != '\t'))
    return line;
  joined_.assign(line);
  while (next < message_.size() && (message_[next] == ' ' || message_[next] == '\t')) {
    // The raw line end of the previous line: CR LF or LF.
    joined_ += message_[next - 2] == '\r' ? "   " : "  ";
    size_t lf = message_.find('\n', next);
    size_t end = lf == std::string_view::npos ? message_.size() : lf;
    std::string_view cont = message_.substr(next + 1, end - next - 1);
    if (!cont.empty() && cont.back() == '\r') cont.remove_suffix(1);
    joined_.append(cont);
    next = lf == std::string_view::npos ? message_.size() : lf + 1;
  }
  return joined_;
}

void TMimeDecode::HandleLine(std::string_view line) {
  switch (handler_) {
    case THandler::kMessageHeader:
      return MessageHeaderLine(line);
    case THandler::kPartHeader:
      return PartHeaderLine(line);
    case THandler::kPartData:
      return PartDataLine(line);
    case THandler::kWaitBoundary:
      return WaitBoundaryLine(line);
    case THandler::kSinglePart:
      // A body without a boundary is one part whose raw lines go to on_part_line_ undecoded. Its
      // begin event fires on the first body line.
      if (!part_begun_) {
        part_begun_ = true;
        Fire(on_part_begin_);
      }
      return FireLine(line);
  }
}

void TMimeDecode::MessageHeaderLine(std::string_view line) {
  if (line.empty()) {
    Fire(on_header_end_);
    // This branch is reached only after a multipart/mixed or multipart/alternative Content-Type,
    // or none. Every other type has already switched to part-header reading. A boundary found here
    // sends preamble lines to on_part_line_ until the exact boundary line.
    if (!boundary_.empty()) {
      Fire(on_part_begin_);
      handler_ = THandler::kWaitBoundary;
    } else {
      handler_ = THandler::kSinglePart;
    }
    return;
  }
  if (++header_lines_ == 1) Fire(on_header_begin_);
  TLineCursor cur(line);
  std::string key = cur.Token();
  cur.Skip(':');
  // on_header_line_ fires before the Content-Type line is parsed, and for most types that line
  // also starts the first part.
  if (key == "content-type") {
    Fire(on_header_line_);
    return MessageContentType(line);
  }
  std::string value = cur.Rest();
  if (key == "mime-version") mime_version_ = value;
  else if (key == "from") from_ = value;
  else if (key == "to") to_ = value;
  else if (key == "subject") subject_ = value;
  else if (key == "date") date_ = value;
  else if (key == "reply-to") reply_to_ = value;
  else if (key == "sender") StoreAddress(sender_, value, true);
  else if (key == "return-path") StoreAddress(return_path_, value, false);
  Fire(on_header_line_);
}

void TMimeDecode::StoreAddress(std::string& field, std::string_view value, bool isSender) {
  std::string v(value);
  if (v.size() > 4) {
    if (isSender) v = v.substr(0, v.find(','));
    size_t lt = v.find('<');
    size_t gt = lt == std::string::npos ? lt : v.find('>', lt);
    if (gt != std::string::npos) v = v.substr(lt + 1, gt - lt - 1);
  }
  field = v;
}

void TMimeDecode::MessageContentType(std::string_view line) {
  TLineCursor cur(line);
  cur.Token();
  cur.Skip(':');
  content_type_ = cur.Token();
  if (content_type_ == "multipart/mixed" || content_type_ == "multipart/alternative") {
    // For these two types only the first parameter is checked for a boundary. Without one,
    // boundary_ stays empty and the body is read as a single part.
    if (cur.NextParameter() && cur.Token() == "boundary" && cur.Skip('='))
      boundary_ = "--" + cur.Value();
    return;
  }
  // Any other type uses the default boundary unless a multipart/related boundary parameter
  // replaces it.
  boundary_ = "--" + default_boundary_;
  if (content_type_ == "multipart/related") {
    while (cur.NextParameter()) {
      if (cur.Token() != "boundary" || !cur.Skip('=')) continue;
      char c = cur.Peek();
      std::string value;
      if (c == '"' || c == '\'') {
        value = cur.Quoted();
      } else if (c == '(' || c == '<' || c == '[' || c == '{') {
        value = cur.Bracketed();
        // A bracketed value loses its brackets, so "<abc>" becomes "abc". A value shorter than two
        // characters becomes empty.
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
      } else {
        value = cur.Value();
      }
      boundary_ = "--" + value;
      break;
    }
  }
  // The rest of the message header is read as the first part's header.
  Fire(on_header_end_);
  StartPart();
  PartHeaderLine(line);
}

void TMimeDecode::CountPart(std::string_view boundaryLine) {
  // A closing boundary line ends the last part and begins none.
  for (const std::string* b : {&boundary_, &previous_boundary_}) {
    // A closing line is the boundary followed by "--": for "--abc" that is "--abc--". It ends a
    // part without counting a new one.
    if (!b->empty() && boundaryLine.substr(0, b->size()) == *b &&
        boundaryLine.substr(b->size(), 2) == "--")
      return;
  }
  // parts_ also takes in the parts of embedded messages, through DecodeEmbedded.
  if (++parts_ > max_parts_)
    throw ESoapLimitError("Too many MIME parts (more than " + std::to_string(max_parts_) + ")");
}

// part_number_ is not reset here, so it keeps counting across the run. data_end_ is cleared when
// the part header ends.
void TMimeDecode::StartPart() {
  part_content_type_.clear();
  part_encoding_.clear();
  part_name_.clear();
  part_disposition_.clear();
  part_file_name_.clear();
  part_charset_.clear();
  part_type_.clear();
  part_content_id_.clear();
  part_content_length_ = 0;
  part_begun_ = false;
  embedded_pending_ = false;
  header_lines_ = 0;
  handler_ = THandler::kPartHeader;
}

void TMimeDecode::PartHeaderLine(std::string_view line) {
  if (line.empty()) {
    // A part with an empty header still gets its header-begin event before the header-end event.
    if (header_lines_ == 0) Fire(on_part_header_begin_);
    Fire(on_part_header_end_);
    handler_ = THandler::kPartData;
    data_end_ = 0;
    // The embedded message is decoded right after on_part_header_end_, starting at the line after
    // the blank line.
    if (embedded_pending_) DecodeEmbedded();
    return;
  }
  // part_number_ grows only for parts whose header has at least one line.
  if (++header_lines_ == 1) {
    ++part_number_;
    Fire(on_part_header_begin_);
  }
  TLineCursor cur(line);
  std::string key = cur.Token();
  cur.Skip(':');
  if (key == "content-type") {
    PartContentTypeLine(line);
  } else if (key == "content-transfer-encoding") {
    part_encoding_ = cur.Token();
  } else if (key == "content-length") {
    std::optional<int64_t> n = TryStrToInt64(Trim(cur.Rest()));
    // A value that does not parse, or is not positive, leaves the length at 0, which means no
    // length.
    part_content_length_ = n && *n > 0 ? *n : 0;
  } else if (key == "content-id") {
    char c = cur.Peek();
    bool bracketed = c == '"' || c == '\'' || c == '<';
    // "<x@y>" gives "x@y". A bare id is read as a token, so it is lower-cased.
    part_content_id_ = RemoveEnclosing(bracketed ? cur.Bracketed() : cur.Token());
  } else if (key == "content-disposition") {
    part_disposition_ = cur.Token();
    while (cur.NextParameter()) {
      std::string name = cur.Token();
      // Skip runs first, so "=" is consumed whatever the name. Only the value of "filename" is
      // read; NextParameter then skips past any other value.
      if (cur.Skip('=') && name == "filename") part_file_name_ = cur.Value();
    }
  }
  Fire(on_part_header_line_);
}

void TMimeDecode::PartContentTypeLine(std::string_view line) {
  TLineCursor cur(line);
  cur.Token();
  cur.Skip(':');
  part_content_type_ = cur.Token();
  if (part_content_type_ == "multipart/alternative") {
    while (cur.NextParameter()) {
      if (cur.Token() != "boundary" || !cur.Skip('=')) continue;
      // The outer boundary is kept, so lines of either boundary end parts. Only one earlier
      // boundary is remembered.
      previous_boundary_ = boundary_;
      boundary_ = "--" + cur.Value();
      break;
    }
    return;
  }
  while (cur.NextParameter()) {
    std::string name = cur.Token();
    if (!cur.Skip('=')) continue;
    std::string value = cur.Value();
    // The loop stops at "type", so a name or charset that follows it is not read.
    if (name == "type") {
      part_type_ = value;
      break;
    }
    if (name == "name") part_name_ = value;
    if (name == "charset") part_charset_ = value;
  }
  if (part_content_type_ == "message/rfc822") embedded_pending_ = true;
}

bool TMimeDecode::IsBoundaryLine(std::string_view line) const {
  if (line.substr(0, boundary_.size()) == boundary_) return true;
  return !previous_boundary_.empty() &&
         line.substr(0, previous_boundary_.size()) == previous_boundary_;
}

void TMimeDecode::PartDataLine(std::string_view line) {
  // Inside the bytes a Content-Length announced, nothing is a boundary.
  if (line_offset_ >= data_end_ && IsBoundaryLine(line)) {
    CountPart(line);
    part_begun_ = false;
    part_end_offset_ = line_offset_;
    Fire(on_part_end_);
    StartPart();
    return;
  }
  if (!part_begun_) {
    part_begun_ = true;
    if (part_content_length_ > 0)
      data_end_ = line_offset_ + static_cast<size_t>(std::min<int64_t>(
                                     part_content_length_, message_.size() - line_offset_));
    Fire(on_part_begin_);
  }
  DecodeLine(line);
}

void TMimeDecode::WaitBoundaryLine(std::string_view line) {
  // Unlike PartDataLine, only an exact match ends the preamble.
  if (line == boundary_) {
    CountPart(line);
    part_end_offset_ = line_offset_;
    Fire(on_part_end_);
    StartPart();
    return;
  }
  FireLine(line);
}

void TMimeDecode::DecodeLine(std::string_view line) {
  // The encoding was lower-cased by Token, so these literals match any case.
  if (part_encoding_ == "base64") {
    decoded_.clear();
    DecodeBase64Line(line, decoded_);
    return FireLine(decoded_);
  }
  if (part_encoding_ == "quoted-printable") {
    decoded_.clear();
    DecodeQuotedPrintableLine(line, decoded_);
    return FireLine(decoded_);
  }
  if (part_encoding_ == "7bit") {
    decoded_.assign(line);
    decoded_ += "\r\n";
    return FireLine(decoded_);
  }
  // Any other encoding, or none, passes the raw line without its line end.
  FireLine(line);
}

// The part's data is a message of its own: a second decoder with the part
// events reads it up to the next line that begins with our boundary.
void TMimeDecode::DecodeEmbedded() {
  embedded_pending_ = false;
  if (depth_ + 1 > max_depth_) throw ESoapLimitError("MIME messages nested too deeply");
  TMimeDecode inner;
  // Only the part events are copied, so the embedded message's header raises no events. The copied
  // events get the inner decoder as sender, and its getters describe the embedded message.
  inner.on_part_begin_ = on_part_begin_;
  inner.on_part_line_ = on_part_line_;
  inner.on_part_end_ = on_part_end_;
  inner.default_boundary_ = default_boundary_;
  inner.stop_mark_ = boundary_;
  inner.max_depth_ = max_depth_;
  inner.depth_ = depth_ + 1;
  // The inner decoder may start only as many parts as the outer one has left.
  inner.max_parts_ = max_parts_ - parts_;
  // Decoding resumes at the outer boundary line where the inner decoder stopped, so PartDataLine
  // then ends the message/rfc822 part.
  resume_at_ = inner.Decode(message_, next_offset_);
  parts_ += inner.parts_;
}

}  // namespace kuvo
