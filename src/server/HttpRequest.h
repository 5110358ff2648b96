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

// A request body whose framing has no meaning (a chunk that does not end
// where its size says, a size that is not a hexadecimal number that fits, a
// body that ends before its last chunk): answered 400, the connection closed.
class EHttpFramingError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// Whether a Transfer-Encoding value names the chunked coding alone (coding
// names are compared without regard to case).
bool IsChunkedCoding(std::string_view value);

// Reads a chunked body into a caller's buffer: size lines (extensions after
// ";" ignored), each chunk's data followed by its line end (CR LF or LF), the
// last chunk of size zero and the trailer section up to its blank line. Any
// piece may arrive split over any number of reads. Bytes after the trailer
// section (the next request) are not consumed.
class TChunkedBodyReader {
 public:
  // out receives the chunk data; maxBody limits the bytes read from the wire
  // (the framing counts as the data does).
  TChunkedBodyReader(std::string* out, int64_t maxBody);

  // Consumes bytes of data and returns how many were used: all of them
  // unless the body ended within them. Throws ESoapLimitError when the body
  // would exceed maxBody or a line grows beyond its limit, EHttpFramingError
  // when the framing is broken.
  size_t Feed(std::string_view data);
  bool Complete() const { return state_ == TState::kDone; }
  // Bytes consumed so far, framing included.
  int64_t WireBytes() const { return read_; }

 private:
  enum class TState { kSize, kData, kDataEnd, kTrailer, kDone };
  void Count(size_t n);
  size_t FeedLine(std::string_view data, size_t i);
  void EndOfSizeLine();
  bool SizeLineBegun();

  std::string* out_;
  int64_t max_body_;
  TState state_ = TState::kSize;
  std::string line_;  // the size or trailer line read so far
  int64_t remaining_ = 0;
  int64_t read_ = 0;
  bool cr_seen_ = false;  // the CR of a chunk's line end came
  // How far the size line being read was checked (SizeLineBegun).
  struct TSizeLine {
    enum TPhase { kDigits, kBlanks, kExtensions };
    size_t checked = 0;
    TPhase phase = kDigits;
    bool cr = false;
  } size_line_;
};

}  // namespace kuvo
