// The HTTP request reader of the SOAP endpoint: request heads arriving in
// pieces, Content-Length bodies and chunked bodies split at points the input
// chooses, several requests on one connection, chunked ones among them. The reader's answers must not
// depend on how the bytes were split, and its limits hold.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HttpRequest.h"
#include "SoapLimits.h"

namespace {

using kuvo::fuzz::Show;

constexpr size_t kMaxHead = 64 * 1024;  // as the connection allows
constexpr int64_t kMaxBody = 1 << 20;

struct TChunkResult {
  std::string body;
  size_t used = 0;
  bool complete = false;
  std::string error;
};

// Feeds data in the pieces given (sizes; the rest in one piece).
TChunkResult ReadChunked(std::string_view data, const std::vector<size_t>& pieces, int64_t maxBody) {
  TChunkResult r;
  kuvo::TChunkedBodyReader reader(&r.body, maxBody);
  size_t at = 0;
  try {
    for (size_t k = 0; at < data.size() && !reader.Complete(); ++k) {
      const size_t n = k < pieces.size() ? std::min(pieces[k], data.size() - at) : data.size() - at;
      const size_t used = reader.Feed(data.substr(at, n));
      FUZZ_CHECK(used <= n, std::to_string(used) + " of " + std::to_string(n));
      FUZZ_CHECK(used == n || reader.Complete(), "stopped early without an end");
      FUZZ_CHECK(static_cast<int64_t>(r.body.size()) <= maxBody, std::to_string(r.body.size()));
      at += used;
    }
  } catch (const kuvo::ESoapLimitError& e) {
    r.error = e.what();
  } catch (const kuvo::EHttpFramingError& e) {
    r.error = e.what();
  }
  r.used = at;
  r.complete = reader.Complete();
  return r;
}

void CheckHead(std::string_view head, const kuvo::THttpRequest& request) {
  FUZZ_CHECK(request.version.rfind("HTTP/1.", 0) == 0, request.version);
  FUZZ_CHECK(request.method.find(' ') == std::string::npos, request.method);
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(name.find_first_of("\r\n:") == std::string::npos, Show(name));
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, Show(value));
  }
  const int64_t length = request.ContentLength();
  FUZZ_CHECK(length >= -1, std::to_string(length));
  if (length >= 0) {
    // Only a plain decimal number gives a length, and it is that number.
    const std::string text = request.Header("Content-Length");
    FUZZ_CHECK(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos, Show(head));
    FUZZ_CHECK(std::to_string(length) == text.substr(std::min(text.find_first_not_of('0'), text.size() - 1)),
               Show(text) + " gave " + std::to_string(length));
  }
  request.KeepAlive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  // Split points first, then the bytes of the connection.
  std::vector<size_t> pieces;
  const int count = provider.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < count; ++i) pieces.push_back(provider.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string stream = provider.ConsumeRemainingBytesAsString();
  const std::string_view all(stream);

  size_t at = 0;
  for (int request = 0; request < 8 && at < all.size(); ++request) {
    const std::string_view rest = all.substr(at);
    // The head end does not depend on how much more has arrived.
    const size_t end = kuvo::FindHeadEnd(rest);
    size_t seen = 0;
    for (size_t k = 0; k < pieces.size() && seen < rest.size(); ++k) {
      seen = std::min(rest.size(), seen + pieces[k]);
      const size_t partial = kuvo::FindHeadEnd(rest.substr(0, seen));
      FUZZ_CHECK(partial == (end != std::string_view::npos && end <= seen ? end : std::string_view::npos),
                 Show(rest.substr(0, seen)));
    }
    if (end == std::string_view::npos || end > kMaxHead) return 0;
    FUZZ_CHECK(end <= rest.size() && rest[end - 1] == '\n', Show(rest));
    kuvo::THttpRequest head;
    if (!kuvo::ParseHttpRequestHead(rest.substr(0, end), head)) return 0;
    CheckHead(rest.substr(0, end), head);
    at += end;

    const int64_t length = head.ContentLength();
    if (kuvo::IsChunkedCoding(head.Header("Transfer-Encoding"))) {
      const std::string_view body = all.substr(at);
      const TChunkResult whole = ReadChunked(body, {}, kMaxBody);
      const TChunkResult split = ReadChunked(body, pieces, kMaxBody);
      std::vector<size_t> bytes(body.size(), 1);
      const TChunkResult single = ReadChunked(body, bytes, kMaxBody);
      for (const TChunkResult* r : {&split, &single}) {
        FUZZ_CHECK(r->error == whole.error, r->error + " / " + whole.error);
        FUZZ_CHECK(r->complete == whole.complete, Show(body));
        if (whole.error.empty()) {
          FUZZ_CHECK(r->body == whole.body, Show(r->body) + " / " + Show(whole.body));
          FUZZ_CHECK(r->used == whole.used, std::to_string(r->used) + " / " + std::to_string(whole.used));
        }
      }
      // A body refused or not complete ends the connection; else the next
      // request follows it.
      if (!whole.error.empty() || !whole.complete) return 0;
      FUZZ_CHECK(whole.body.size() <= whole.used, Show(body));
      at += whole.used;
      continue;
    }
    if (length > 0) {
      if (length > kMaxBody) return 0;  // refused before reading
      at += std::min<size_t>(static_cast<size_t>(length), all.size() - at);
    }
  }
  return 0;
}
