#include "HttpRequest.h"

#include <gtest/gtest.h>

namespace kuvo {
namespace {

TEST(SoapHttpRequestTest, ParsesRequestLineHeadersAndParameters) {
  std::string head =
      "\r\nPOST /mtom/IIHoxGateway?a=1 HTTP/1.0\r\nHost: h:1\r\ncontent-length:  12 \r\n"
      "Connection: keep-alive\r\n\r\n";
  EXPECT_EQ(FindHeadEnd(head), head.size());
  THttpRequest r;
  ASSERT_TRUE(ParseHttpRequestHead(head, r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/mtom/IIHoxGateway");
  EXPECT_EQ(r.params, "a=1");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.Header("CONTENT-LENGTH"), "12");
  EXPECT_EQ(r.ContentLength(), 12);
  EXPECT_TRUE(r.KeepAlive());
  EXPECT_FALSE(ParseHttpRequestHead("GARBAGE\r\n\r\n", r));
  EXPECT_EQ(FindHeadEnd("POST / HTTP/1.1\r\nHost: x\r\n"), std::string::npos);
}

TEST(SoapHttpRequestTest, ContentLengthAndKeepAliveRules) {
  struct Case {
    const char* head;
    int64_t length;
    bool keepAlive;
  } cases[] = {
      {"POST / HTTP/1.1\r\n", -1, true},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n", -1, true},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\nConnection: close\r\n", -1, false},
      {"POST / HTTP/1.0\r\nContent-Length: 0\r\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    THttpRequest r;
    ASSERT_TRUE(ParseHttpRequestHead(c.head, r));
    EXPECT_EQ(r.ContentLength(), c.length);
    EXPECT_EQ(r.KeepAlive(), c.keepAlive);
  }
}

TEST(HttpStrictHead, HeadsAreReadPlainlyOrRefused) {
  struct Case {
    const char* head;
    THttpHeadError error;
    bool framingValid;
    const char* version;  // ours, never the client's text; "" when the request line failed
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n", THttpHeadError::kNone, true, "HTTP/1.1"},
      {"POST / HTTP/1.0\nContent-Length: 5\n", THttpHeadError::kNone, true, "HTTP/1.0"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", THttpHeadError::kNone, true, "HTTP/1.1"},
      {"POST / HTTP/1.1\rX-Injected: 1\r\n", THttpHeadError::kMalformed, false, ""},
      {"POST / HTTP/1.1\r\nHost: a\rb\r\n", THttpHeadError::kMalformed, false, "HTTP/1.1"},
      {"POST / HTTP/1.1\r\n Host: folded\r\n", THttpHeadError::kMalformed, false, "HTTP/1.1"},
      {"POST / HTTP/1.1\r\nHost : x\r\n", THttpHeadError::kMalformed, false, "HTTP/1.1"},
      {"POST  / HTTP/1.1\r\n", THttpHeadError::kMalformed, false, ""},
      {"POST / http/1.1\r\n", THttpHeadError::kMalformed, false, ""},
      {"POST / HTTP/1.2\r\n", THttpHeadError::kVersion, false, ""},
      {"POST / HTTP/2\r\n", THttpHeadError::kVersion, false, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n", THttpHeadError::kNone, false, "HTTP/1.1"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", THttpHeadError::kNone, false,
       "HTTP/1.1"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", THttpHeadError::kNone,
       false, "HTTP/1.1"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", THttpHeadError::kNone, false, "HTTP/1.0"},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n", THttpHeadError::kNone, false, "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    THttpRequest r;
    EXPECT_EQ(ReadHttpRequestHead(c.head, r), c.error);
    EXPECT_EQ(r.version, c.version);
    if (c.error == THttpHeadError::kNone) {
      EXPECT_EQ(r.FramingValid(), c.framingValid);
    }
  }
}

// Feeds the chunked body in pieces of every size, so that size lines and
// their CR LF arrive split at every possible place.
TEST(SoapChunkedBodyTest, SizeLinesSplitAcrossReads) {
  const std::string wire = "4\r\nWiki\r\n00A\r\n0123456789\r\n5;ext=1\r\nHello\r\n0\r\n\r\nNEXT";
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    SCOPED_TRACE(piece);
    std::string out;
    TChunkedBodyReader reader(&out, 1000);
    size_t used = 0;
    for (size_t pos = 0; pos < wire.size() && !reader.Complete(); pos += piece)
      used = pos + reader.Feed(std::string_view(wire).substr(pos, piece));
    EXPECT_TRUE(reader.Complete());
    EXPECT_EQ(out, "Wiki0123456789Hello");
    EXPECT_EQ(wire.substr(used), "\r\nNEXT");
  }
}

TEST(SoapChunkedBodyTest, NonHexSizeLineDoesNotEndTheBody) {
  std::string out;
  TChunkedBodyReader reader(&out, 1000);
  reader.Feed("zz\r\n3\r\nabc\r\n");
  EXPECT_FALSE(reader.Complete());
  reader.Feed("0\r\n\r\n");
  EXPECT_TRUE(reader.Complete());
  EXPECT_EQ(out, "abc");
}

TEST(SoapChunkedBodyTest, LimitsAreEnforced) {
  std::string out;
  TChunkedBodyReader reader(&out, 10);
  EXPECT_THROW(reader.Feed("B\r\n"), ESoapLimitError);
  TChunkedBodyReader longLine(&out, 10);
  EXPECT_THROW(longLine.Feed(std::string(2000, '1')), ESoapLimitError);
}

}  // namespace
}  // namespace kuvo
