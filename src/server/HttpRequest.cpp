#include "HttpRequest.h"

#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kMaxSizeLine = 1024;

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

// The chunk size of a size line; false when it is not a hexadecimal number.
// Sizes beyond 2^60 are refused as not a number rather than overflowing.
bool ParseChunkSize(std::string_view line, int64_t& size) {
  size_t semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  const std::string_view t = TrimView(line);
  if (t.empty()) return false;
  int64_t v = 0;
  for (char c : t) {
    int d = HexDigit(c);
    if (d < 0 || v > (int64_t{1} << 56)) return false;
    v = v * 16 + d;
  }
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

TChunkedBodyReader::TChunkedBodyReader(std::string* out, int64_t maxBody)
    : out_(out), max_body_(maxBody) {}

void TChunkedBodyReader::EndOfSizeLine() {
  std::string_view line = StripCR(line_);
  if (!line.empty()) {
    int64_t size = 0;
    bool ok = ParseChunkSize(line, size);
    if (ok && size == 0) {
      complete_ = true;
    } else {
      remaining_ = ok ? size : 0;
      if (static_cast<int64_t>(out_->size()) + remaining_ > max_body_)
        throw ESoapLimitError("Request body too large");
    }
  }
  line_.clear();
}

size_t TChunkedBodyReader::Feed(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && !complete_) {
    if (remaining_ > 0) {
      size_t take = std::min<size_t>(static_cast<size_t>(remaining_), data.size() - i);
      out_->append(data.substr(i, take));
      i += take;
      remaining_ -= static_cast<int64_t>(take);
      continue;
    }
    size_t lf = data.find('\n', i);
    size_t end = lf == std::string_view::npos ? data.size() : lf;
    line_.append(data.substr(i, end - i));
    if (line_.size() > kMaxSizeLine) throw ESoapLimitError("Chunk size line too long");
    if (lf == std::string_view::npos) return data.size();
    i = lf + 1;
    EndOfSizeLine();
  }
  return i;
}

}  // namespace kuvo
