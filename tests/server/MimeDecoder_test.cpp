/*
 * Decodes whole MIME messages with TMimeDecode in a single Decode call and checks what its
 * callbacks report: the order of part events, header values, transfer-decoded data, and the limit
 * on nested embedded messages. TPartRecorder attaches the three part callbacks to a decoder and
 * records each part's events, Content-ID, Content-Length and boundary. Some tests attach a single
 * callback of their own instead. Every case builds a fresh decoder and recorder, so nothing
 * carries over from one case to the next.
 */
#include "MimeDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SoapLimits.h"

namespace kuvo {
namespace {

// Records the part events: "begin <type>", "line <data>", "end <type>".
struct TPartRecorder {
  // The multipart message itself ends before its first part begins. That is why each expected list
  // starts with "end multipart/related".
  std::vector<std::string> events;
  std::vector<std::string> ids;
  std::vector<int64_t> lengths;
  // Overwritten at every part end, so it holds the value seen at the last end. The expected value
  // "--DEF" includes the leading dashes.
  std::string boundary;

  // Call this before Decode. The lambdas capture this, so the recorder must outlive the decoder's
  // use of them.
  void Bind(TMimeDecode& d) {
    d.SetOnPartBegin([this](TMimeDecode& s) { events.push_back("begin " + s.PartContentType()); });
    d.SetOnPartLine([this](TMimeDecode&, std::string_view data) {
      events.push_back("line " + std::string(data));
    });
    d.SetOnPartEnd([this](TMimeDecode& s) {
      events.push_back("end " + s.PartContentType());
      ids.push_back(s.PartContentID());
      lengths.push_back(s.PartContentLength());
      boundary = s.Boundary();
    });
  }
};

TEST(MimeDecoderTest, RelatedWithoutBoundaryUsesTheDefaultBoundary) {
  TMimeDecode d;
  TPartRecorder r;
  r.Bind(d);
  // The outer Content-Type names no boundary, so the decoder falls back to this one.
  d.SetDefaultBoundary("DEF");
  d.Decode("Content-Type: multipart/related; type=text/xml\r\n\r\n--DEF\r\n"
           "Content-Type: text/xml\r\n\r\n<a/>\r\n--DEF--\r\n");
  EXPECT_EQ(r.boundary, "--DEF");
  std::vector<std::string> expected = {"end multipart/related", "begin text/xml", "line <a/>",
                                       "end text/xml"};
  EXPECT_EQ(r.events, expected);
}

TEST(MimeDecoderTest, HeaderContinuationWithTabIsJoined) {
  TMimeDecode d;
  std::string subject;
  d.SetOnHeaderEnd([&](TMimeDecode& s) { subject = s.Subject(); });
  d.Decode("Subject: one\r\n\ttwo\r\n\r\nbody\r\n");
  // The tab-started continuation line joins the header value. The expected text has three spaces
  // between the two words.
  EXPECT_EQ(subject, "one   two");
}

TEST(MimeDecoderTest, TransferEncodingsAreDecodedPerLine) {
  struct Case {
    const char* encoding;
    const char* lines;
    std::string expected;
  } cases[] = {
      {"quoted-printable", "a=3Db=\r\nc\r\n\r\n", std::string("a=bc\r\n\r\n")},
      {"quoted-printable", "x=4a=4A\r\n", std::string("xJJ\r\n")},
      {"base64", "QQ==\r\nQUJD\r\n", std::string("AABC")},
      {"7bit", "t\r\n", std::string("t\r\n")},
      {"binary", "r\r\n", std::string("r")},
  };
  // For quoted-printable, "=\r\n" joins lines and "=3D"/"=4a"/"=4A" become bytes. For base64,
  // "QQ==" and "QUJD" are decoded line by line into "A"+"ABC". For binary, the line end before the
  // boundary is dropped, while 7bit keeps it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    TMimeDecode d;
    std::string data;
    d.SetOnPartLine([&](TMimeDecode&, std::string_view line) { data.append(line); });
    d.Decode(std::string("Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
                         "Content-Transfer-Encoding: ") +
             c.encoding + "\r\n\r\n" + c.lines + "--b--\r\n");
    EXPECT_EQ(data, c.expected);
  }
}

TEST(MimeDecoderTest, PartHeaderValues) {
  struct Case {
    const char* header;
    std::string id;
    int64_t length;
  } cases[] = {
      {"Content-ID: <abc>\r\nContent-Length: 0", "abc", 0},
      {"Content-ID: \"q/r.pdf\"\r\nContent-Length: x7", "q/r.pdf", 0},
      {"Content-ID: <open\r\nContent-Length: 3", "<open", 3},
      {"Content-ID: Bare\r\ncontent-length: 2", "bare", 2},
  };
  // Angle brackets and quotes are stripped from Content-ID, but an unclosed "<open" stays as it
  // is. "Bare" comes back lowercased. A non-numeric length "x7" gives 0, and the header name
  // "content-length" matches regardless of case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    TMimeDecode d;
    TPartRecorder r;
    r.Bind(d);
    d.Decode(std::string("Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n") + c.header +
             "\r\n\r\nxyz\r\n--b--\r\n");
    // ASSERT stops the case here, so back() below is never called on an empty vector.
    ASSERT_FALSE(r.ids.empty());
    EXPECT_EQ(r.ids.back(), c.id);
    EXPECT_EQ(r.lengths.back(), c.length);
  }
}

TEST(MimeDecoderTest, QuotedParameterWithoutClosingQuoteEndsAtLineEnd) {
  TMimeDecode d;
  std::string type;
  d.SetOnPartHeaderEnd([&](TMimeDecode& s) { type = s.PartType(); });
  d.Decode("Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: application/xop+xml; type=\"text/xml\r\n\r\nx\r\n--b--\r\n");
  // The unclosed quote makes the value run to the end of the line, so it reads "text/xml".
  EXPECT_EQ(type, "text/xml");
}

TEST(MimeDecoderTest, ContentLengthProtectsBoundaryTextInsideData) {
  TMimeDecode d;
  TPartRecorder r;
  r.Bind(d);
  // These are 9 bytes, so Content-Length is 9. The "--b" line inside them comes out as data ("line
  // --b") instead of closing the part.
  std::string data = "A\r\n--b\r\nB";
  d.Decode("Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: image/tiff\r\n"
           "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data + "\r\n--b--\r\n");
  std::vector<std::string> expected = {"end multipart/related", "begin image/tiff", "line A",
                                       "line --b", "line B", "end image/tiff"};
  EXPECT_EQ(r.events, expected);
}

TEST(MimeDecoderTest, EmbeddedMessagesAreDecodedAndTheirDepthIsLimited) {
  std::string inner = "Content-Type: text/plain\r\n\r\nhello\r\n";
  std::string message = "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
                        "Content-Type: message/rfc822\r\n\r\n" + inner + "--b\r\n"
                        "Content-Type: text/xml\r\n\r\n<x/>\r\n--b--\r\n";
  TMimeDecode d;
  TPartRecorder r;
  r.Bind(d);
  d.Decode(message);
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "line hello"), r.events.end());
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "line <x/>"), r.events.end());

  // Each level embeds the next; beyond the limit the decoder refuses.
  std::string nested = "body\r\n";
  // Builds eight nested levels, each with its own boundary b0..b7. With SetMaxDepth(4), Decode
  // must throw ESoapLimitError.
  for (int level = 0; level < 8; ++level) {
    std::string b = std::string("b").append(std::to_string(level));
    nested = "Content-Type: multipart/related; boundary=" + b + "\r\n\r\n--" + b +
             "\r\nContent-Type: message/rfc822\r\n\r\n" + nested + "--" + b + "--\r\n";
  }
  TMimeDecode deep;
  deep.SetMaxDepth(4);
  EXPECT_THROW(deep.Decode(nested), ESoapLimitError);
}

}  // namespace
}  // namespace kuvo
