#pragma once
// The HTTP/1.x request head as the SOAP endpoint reads it, and the reader of
// chunked request bodies. Both are plain data helpers without I/O, used by the
// network thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SoapLimits.h"

namespace kuvo {

struct THttpRequest {
  std::string method;   // as sent, e.g. "POST"
  std::string path;     // the target before "?"
  std::string params;   // the target after "?" (URL parameters), "" when none
  // "HTTP/1.0" or "HTTP/1.1" (our own text, never the client's); "" until a
  // head parsed.
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The value of the first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  // The same, nullptr when absent; valid until the head is read again.
  const std::string* FindHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Content-Length as a number; -1 when absent or not a decimal number.
  int64_t ContentLength() const;
  // Whether the connection stays open after the reply (HTTP/1.1 unless
  // "Connection: close"; HTTP/1.0 only with "Connection: keep-alive").
  bool KeepAlive() const;
  // Whether the body's length is told in one unambiguous way: at most one
  // Content-Length, a decimal number, and never beside Transfer-Encoding; at
  // most one Transfer-Encoding, and none in HTTP/1.0. A request that breaks
  // this is refused (400) and its connection closed: whatever follows could
  // be read as another request.
  bool FramingValid() const;
};

enum class THttpHeadError {
  kNone,
  kMalformed,  // not a request head: answered 400
  kVersion,    // a version other than HTTP/1.0 and HTTP/1.1: answered 505
};

// Parses a request head (request line and header lines, with or without the
// blank line that ends it). Lines end in LF with an optional CR; a CR
// anywhere else, a folded header line and white space before a header
// name's colon make the head malformed.
THttpHeadError ReadHttpRequestHead(std::string_view head, THttpRequest& request);
inline bool ParseHttpRequestHead(std::string_view head, THttpRequest& request) {
  return ReadHttpRequestHead(head, request) == THttpHeadError::kNone;
}

// Position just behind the blank line that ends a request head in text, or
// npos while the head is incomplete.
size_t FindHeadEnd(std::string_view text);

// Reads a chunked body into a caller's buffer. A chunk-size line may arrive
// split over any number of reads; it is carried over until its LF. A size
// line that is not a hexadecimal number counts as 0 and does not end the body
// (chunk extensions after ";" are ignored); only a size of zero ends it.
// Bytes after the zero-size line are not consumed.
class TChunkedBodyReader {
 public:
  // out receives the chunk data; maxBody limits out's total size.
  TChunkedBodyReader(std::string* out, int64_t maxBody);

  // Consumes bytes of data and returns how many were used: all of them
  // unless the body ended within them. Throws ESoapLimitError when the body
  // would exceed maxBody or a size line grows beyond 1 KB.
  size_t Feed(std::string_view data);
  bool Complete() const { return complete_; }

 private:
  void EndOfSizeLine();

  std::string* out_;
  int64_t max_body_;
  std::string line_;  // the size line read so far
  int64_t remaining_ = 0;
  bool complete_ = false;
};

}  // namespace kuvo
