// The MIME decoder of multipart SOAP requests. Every event sees offsets
// inside the message in reading order, each line is read once (so the
// decoded data and the line events stay proportional to the message), and
// nesting beyond the limit is refused.
#include <algorithm>
#include <string>

#include "FuzzSupport.h"
#include "MimeDecoder.h"
#include "SoapLimits.h"

namespace {

using kuvo::TMimeDecode;
using kuvo::fuzz::Show;

struct TTally {
  size_t size = 0;
  size_t lastOffset = 0;
  size_t lines = 0;
  size_t decoded = 0;
  size_t partBegins = 0;
  size_t partEnds = 0;
};

void CheckOffsets(const TMimeDecode& d, TTally& t) {
  FUZZ_CHECK(d.LineOffset() <= d.NextLineOffset(), std::to_string(d.LineOffset()) + " > " +
                                                       std::to_string(d.NextLineOffset()));
  FUZZ_CHECK(d.NextLineOffset() <= t.size, std::to_string(d.NextLineOffset()));
  FUZZ_CHECK(d.LineOffset() >= t.lastOffset, "went back from " + std::to_string(t.lastOffset) + " to " +
                                                 std::to_string(d.LineOffset()));
  t.lastOffset = d.LineOffset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const int depth = provider.ConsumeIntegralInRange<int>(0, 6);
  const std::string boundary = provider.ConsumeRandomLengthString(40);
  const std::string message = provider.ConsumeRemainingBytesAsString();

  TTally t;
  t.size = message.size();
  TMimeDecode d;
  d.SetMaxDepth(depth);
  d.SetDefaultBoundary(boundary);
  auto offsets = [&t](TMimeDecode& s) { CheckOffsets(s, t); };
  d.SetOnHeaderBegin(offsets);
  d.SetOnHeaderLine(offsets);
  d.SetOnHeaderEnd(offsets);
  d.SetOnPartHeaderBegin(offsets);
  d.SetOnPartHeaderLine(offsets);
  d.SetOnPartHeaderEnd(offsets);
  d.SetOnPartBegin([&t](TMimeDecode& s) {
    CheckOffsets(s, t);
    ++t.partBegins;
  });
  d.SetOnPartLine([&t](TMimeDecode& s, std::string_view line) {
    CheckOffsets(s, t);
    ++t.lines;
    t.decoded += line.size();
  });
  d.SetOnPartEnd([&t](TMimeDecode& s) {
    FUZZ_CHECK(s.PartEndOffset() <= t.size, std::to_string(s.PartEndOffset()));
    ++t.partEnds;
  });
  size_t end = 0;
  try {
    end = d.Decode(message);
  } catch (const kuvo::ESoapLimitError&) {
    return 0;
  }
  FUZZ_CHECK(end <= message.size(), std::to_string(end));
  // Each line of the message is read once: at most one line event per line,
  // and decoding adds at most a line end to each line.
  const size_t lineCount = static_cast<size_t>(std::count(message.begin(), message.end(), '\n')) + 1;
  FUZZ_CHECK(t.lines <= lineCount, std::to_string(t.lines) + " line events for " + std::to_string(lineCount) +
                                       " lines");
  FUZZ_CHECK(t.decoded <= message.size() + 2 * lineCount, std::to_string(t.decoded) + " bytes decoded from " +
                                                              std::to_string(message.size()));
  FUZZ_CHECK(t.partEnds <= t.partBegins + lineCount, std::to_string(t.partEnds));
  return 0;
}
