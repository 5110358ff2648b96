#include "HttpRequest.h"

#include <algorithm>

#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kMaxSizeLine = 1024;
constexpr size_t kMaxTrailerLine = 8 * 1024;

std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The chunk size of a size line: hexadecimal digits, then optional blanks
// and extensions after ";". False when the line is not of that form or the
// number does not fit in 60 bits.
bool ParseChunkSize(std::string_view line, int64_t& size) {
  size_t i = 0;
  int64_t v = 0;
  for (; i < line.size(); ++i) {
    const int d = HexDigit(line[i]);
    if (d < 0) break;
    if (v >= (int64_t{1} << 56)) return false;
    v = v * 16 + d;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return false;
  size = v;
  return true;
}

// The request line: method SP target SP version.
THttpHeadError ParseRequestLine(std::string_view line, THttpRequest& request) {
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == 0 || s2 == std::string_view::npos || s2 == s1 + 1) return THttpHeadError::kMalformed;
  std::string_view version = line.substr(s2 + 1);
  if (version.rfind("HTTP/", 0) != 0) return THttpHeadError::kMalformed;
  if (version == "HTTP/1.1") {
    request.version = "HTTP/1.1";
  } else if (version == "HTTP/1.0") {
    request.version = "HTTP/1.0";
  } else {
    return THttpHeadError::kVersion;
  }
  request.method.assign(line.substr(0, s1));
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  size_t q = target.find('?');
  request.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) request.params.assign(target.substr(q + 1));
  return THttpHeadError::kNone;
}

}  // namespace

const std::string* THttpRequest::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameText(k, name)) return &v;
  return nullptr;
}

std::string THttpRequest::Header(std::string_view name) const {
  const std::string* value = FindHeader(name);
  return value ? *value : std::string();
}

bool THttpRequest::HasHeader(std::string_view name) const { return FindHeader(name) != nullptr; }

int64_t THttpRequest::ContentLength() const {
  const std::string* value = FindHeader("Content-Length");
  if (!value) return -1;
  const std::string_view v = TrimView(*value);
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool THttpRequest::KeepAlive() const {
  std::string conn = LowerCase(Header("Connection"));
  if (version == "HTTP/1.0") return conn.find("keep-alive") != std::string::npos;
  return conn.find("close") == std::string::npos;
}

size_t FindHeadEnd(std::string_view text) {
  size_t pos = 0;
  bool seen = false;  // a non-blank line came; blank lines before it are skipped
  while (true) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::string_view line = StripCR(text.substr(pos, lf - pos));
    if (line.empty() && seen) return lf + 1;
    seen = seen || !line.empty();
    pos = lf + 1;
  }
}

bool THttpRequest::FramingValid() const {
  int lengths = 0, encodings = 0;
  for (const auto& h : headers) {
    if (SameText(h.first, "Content-Length")) ++lengths;
    if (SameText(h.first, "Transfer-Encoding")) ++encodings;
  }
  if (lengths > 1 || encodings > 1 || (lengths && encodings)) return false;
  if (encodings && version == "HTTP/1.0") return false;
  return lengths == 0 || ContentLength() >= 0;
}

THttpHeadError ReadHttpRequestHead(std::string_view head, THttpRequest& request) {
  // Cleared rather than replaced: the strings and the header list keep their
  // storage from one request of a connection to the next.
  request.method.clear();
  request.path.clear();
  request.params.clear();
  request.version.clear();
  request.headers.clear();
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = StripCR(head.substr(pos, lf - pos));
    pos = lf + 1;
    if (line.find('\r') != std::string_view::npos) return THttpHeadError::kMalformed;
    if (line.empty()) {
      if (first) continue;
      break;
    }
    if (first) {
      first = false;
      THttpHeadError e = ParseRequestLine(line, request);
      if (e != THttpHeadError::kNone) {
        request.version.clear();
        return e;
      }
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') return THttpHeadError::kMalformed;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (colon == 0 || line[colon - 1] == ' ' || line[colon - 1] == '\t')
      return THttpHeadError::kMalformed;
    request.headers.emplace_back(TrimView(line.substr(0, colon)), TrimView(line.substr(colon + 1)));
  }
  return first ? THttpHeadError::kMalformed : THttpHeadError::kNone;
}

bool IsChunkedCoding(std::string_view value) { return SameText(TrimView(value), "chunked"); }

TChunkedBodyReader::TChunkedBodyReader(std::string* out, int64_t maxBody)
    : out_(out), max_body_(maxBody) {}

void TChunkedBodyReader::Count(size_t n) {
  read_ += static_cast<int64_t>(n);
  if (read_ > max_body_) throw ESoapLimitError("Request body too large");
}

void TChunkedBodyReader::EndOfSizeLine() {
  int64_t size = 0;
  if (!ParseChunkSize(StripCR(line_), size)) throw EHttpFramingError("Malformed chunk size line");
  line_.clear();
  if (size == 0) {
    state_ = TState::kTrailer;
    return;
  }
  // Refused before its bytes are read.
  if (read_ + size > max_body_) throw ESoapLimitError("Request body too large");
  remaining_ = size;
  state_ = TState::kData;
}

// Whether the size line so far can still become one: hexadecimal digits,
// blanks, then ";" and extensions, or the CR before its LF. Looks at each
// byte once, however the line arrives.
bool TChunkedBodyReader::SizeLineBegun() {
  TSizeLine& at = size_line_;
  for (; at.checked < line_.size(); ++at.checked) {
    const char c = line_[at.checked];
    if (at.phase == TSizeLine::kExtensions) continue;
    if (at.cr) return false;  // the CR is not the line's last byte
    if (c == '\r') {
      if (at.checked == 0) return false;
      at.cr = true;
    } else if (HexDigit(c) >= 0) {
      if (at.phase != TSizeLine::kDigits) return false;
    } else if (at.checked == 0) {
      return false;
    } else if (c == ' ' || c == '\t') {
      at.phase = TSizeLine::kBlanks;
    } else if (c == ';') {
      at.phase = TSizeLine::kExtensions;
    } else {
      return false;
    }
  }
  return true;
}

// A size or trailer line from data[i]: returns the position behind what it
// took.
size_t TChunkedBodyReader::FeedLine(std::string_view data, size_t i) {
  const size_t lf = data.find('\n', i);
  const size_t end = lf == std::string_view::npos ? data.size() : lf;
  Count(end - i + (lf == std::string_view::npos ? 0 : 1));
  line_.append(data.substr(i, end - i));
  if (state_ == TState::kSize && line_.size() > kMaxSizeLine) throw ESoapLimitError("Chunk size line too long");
  if (line_.size() > kMaxTrailerLine) throw ESoapLimitError("Chunk trailer line too long");
  if (lf == std::string_view::npos) {
    // A body that is no chunk (a plain envelope) is refused at its first
    // byte, not when its line would end.
    if (state_ == TState::kSize && !SizeLineBegun()) throw EHttpFramingError("Malformed chunk size line");
    return data.size();
  }
  if (state_ == TState::kSize) {
    size_line_ = TSizeLine();
    EndOfSizeLine();
  } else {
    // A trailer field is passed over; the blank line ends the body.
    if (StripCR(line_).empty()) state_ = TState::kDone;
    line_.clear();
  }
  return lf + 1;
}

size_t TChunkedBodyReader::Feed(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && state_ != TState::kDone) {
    if (state_ == TState::kData) {
      const size_t take = std::min<size_t>(static_cast<size_t>(remaining_), data.size() - i);
      Count(take);
      out_->append(data.substr(i, take));
      i += take;
      remaining_ -= static_cast<int64_t>(take);
      if (remaining_ == 0) state_ = TState::kDataEnd;
    } else if (state_ == TState::kDataEnd) {
      // The chunk's data ends where its size says: a line end follows.
      const char c = data[i];
      if (c == '\r' && !cr_seen_) {
        cr_seen_ = true;
      } else if (c == '\n') {
        cr_seen_ = false;
        state_ = TState::kSize;
      } else {
        throw EHttpFramingError("A chunk's data does not end where its size says");
      }
      Count(1);
      ++i;
    } else {
      i = FeedLine(data, i);
    }
  }
  return i;
}

}  // namespace kuvo
