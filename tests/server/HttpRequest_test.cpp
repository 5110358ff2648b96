/*
 * Exercises the server's HTTP request-head parsing and chunked body decoding. ParseHttpRequestHead
 * is the lenient parser. ReadHttpRequestHead is the strict one: it reports a THttpHeadError and
 * sets FramingValid. TChunkedBodyReader takes the body in arbitrary pieces, appends the data to a
 * caller's string and throws EHttpFramingError or ESoapLimitError on a bad body. Every case builds
 * a fresh request or reader, so no state passes between rows.
 */
#include "HttpRequest.h"

#include <gtest/gtest.h>

namespace kuvo {
namespace {

TEST(SoapHttpRequestTest, ParsesRequestLineHeadersAndParameters) {
  // The head starts with an empty line before the request line, and the parser still accepts it.
  std::string head =
      "\r\nPOST /mtom/IIHoxGateway?a=1 HTTP/1.0\r\nHost: h:1\r\ncontent-length:  12 \r\n"
      "Connection: keep-alive\r\n\r\n";
  // FindHeadEnd gives the offset just past the blank line that ends the head, so here it is the
  // head's full length.
  EXPECT_EQ(FindHeadEnd(head), head.size());
  THttpRequest r;
  ASSERT_TRUE(ParseHttpRequestHead(head, r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/mtom/IIHoxGateway");
  EXPECT_EQ(r.params, "a=1");
  EXPECT_EQ(r.version, "HTTP/1.0");
  // The header lookup ignores the name's case, and the value comes back without its surrounding
  // blanks ("  12 " gives "12").
  EXPECT_EQ(r.Header("CONTENT-LENGTH"), "12");
  EXPECT_EQ(r.ContentLength(), 12);
  EXPECT_TRUE(r.KeepAlive());
  // Here r is reused, and only the refusal is checked.
  EXPECT_FALSE(ParseHttpRequestHead("GARBAGE\r\n\r\n", r));
  // No blank line has arrived yet, so npos tells the caller to read more.
  EXPECT_EQ(FindHeadEnd("POST / HTTP/1.1\r\nHost: x\r\n"), std::string::npos);
}

// A missing or unreadable Content-Length ("5x", "-5") gives -1. Keep-alive is on by default for
// HTTP/1.1 and off for HTTP/1.0 without a Connection header.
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

// A head the strict reader accepts can still have framing it refuses. Duplicate or conflicting
// Content-Length and Transfer-Encoding, chunked on HTTP/1.0 and a hexadecimal length all give
// kNone with FramingValid false. A lone CR, folded lines, a blank before the colon, a doubled
// space and lower-case "http" give kMalformed.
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
    // FramingValid is compared only when the head was accepted.
    if (c.error == THttpHeadError::kNone) {
      EXPECT_EQ(r.FramingValid(), c.framingValid);
    }
  }
}

// Feeds the chunked body in pieces of every size, so that size lines, their
// CR LF and the trailer section arrive split at every possible place.
TEST(SoapChunkedBodyTest, SizeLinesSplitAcrossReads) {
  // "00A" is 10 with leading zeros, and ";ext=1" is a chunk extension to skip. "NEXT" follows the
  // trailer and belongs to the next message, so it must stay unconsumed.
  const std::string wire = "4\r\nWiki\r\n00A\r\n0123456789\r\n5;ext=1\r\nHello\r\n0\r\nX-Sum: 1\r\n\r\nNEXT";
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    SCOPED_TRACE(piece);
    std::string out;
    TChunkedBodyReader reader(&out, 1000);
    size_t used = 0;
    for (size_t pos = 0; pos < wire.size() && !reader.Complete(); pos += piece)
      used = pos + reader.Feed(std::string_view(wire).substr(pos, piece));
    EXPECT_TRUE(reader.Complete());
    EXPECT_EQ(out, "Wiki0123456789Hello");
    EXPECT_EQ(wire.substr(used), "NEXT");
    // WireBytes counts every byte used, framing included, so it must stop where "NEXT" begins.
    EXPECT_EQ(reader.WireBytes(), static_cast<int64_t>(used));
  }
}

// What a body's framing gives: its data, a refusal of the framing (400), or
// of its size; whole and a byte at a time alike.
TEST(SoapChunkedBodyTest, FramingRows) {
  // kMore means the reader neither completed nor threw and waits for more input.
  enum class TEnd { kBody, kFraming, kLimit, kMore };
  // Each chunk costs 27 bytes of framing for one data byte, 270 in all. Only 10 bytes of data
  // reach the output, yet the total passes the limit of 100.
  const std::string longExtensions = [] {
    std::string wire;
    for (int i = 0; i < 10; ++i) wire += "1;" + std::string(20, 'x') + "\r\na\r\n";
    return wire + "0\r\n\r\n";
  }();
  struct Row {
    const char* name;
    std::string wire;
    TEnd end;
    std::string body;
  } rows[] = {
      {"plain", "4\r\nWiki\r\n0\r\n\r\n", TEnd::kBody, "Wiki"},
      {"bare LF line ends", "4\nWiki\n0\n\n", TEnd::kBody, "Wiki"},
      {"blanks and extensions", "4 ;a=\"b\"\r\nWiki\r\n0;last\r\n\r\n", TEnd::kBody, "Wiki"},
      {"trailer fields", "1\r\nx\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", TEnd::kBody, "x"},
      {"upper-case digits", "A\r\n0123456789\r\n0\r\n\r\n", TEnd::kBody, "0123456789"},
      {"not hexadecimal", "zz\r\n3\r\nabc\r\n0\r\n\r\n", TEnd::kFraming, ""},
      {"too large to read", "ffffffffffffffff\r\nabc", TEnd::kFraming, ""},
      {"digits after a blank", "1 2\r\n", TEnd::kFraming, ""},
      {"an empty size line", "\r\n4\r\nWiki\r\n0\r\n\r\n", TEnd::kFraming, ""},
      {"a plain envelope", "<?xml version=\"1.0\"?><soap:Envelope>", TEnd::kFraming, ""},
      {"more data than the size says", "3\r\nabcd\r\n0\r\n\r\n", TEnd::kFraming, ""},
      {"a CR without its LF", "3\r\nabc\r\r\n0\r\n\r\n", TEnd::kFraming, ""},
      {"a size over the limit", "3E8\r\n", TEnd::kLimit, ""},
      {"framing over the limit", longExtensions, TEnd::kLimit, ""},
      {"a size line too long", "1;" + std::string(2000, 'x'), TEnd::kLimit, ""},
      {"no last chunk yet", "3\r\nabc\r\n", TEnd::kMore, "abc"},
      {"no blank line after the trailer yet", "0\r\nA: 1\r\n", TEnd::kMore, ""},
  };
  for (const Row& row : rows) {
    // Each row is fed whole and then one byte at a time, and both must end the same way.
    for (size_t piece : {row.wire.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      std::string out;
      // Under this limit of 100, the size 3E8 (1000) is refused as soon as its line is read.
      TChunkedBodyReader reader(&out, 100);
      TEnd end = TEnd::kMore;
      try {
        for (size_t pos = 0; pos < row.wire.size() && !reader.Complete(); pos += piece)
          reader.Feed(std::string_view(row.wire).substr(pos, piece));
        if (reader.Complete()) end = TEnd::kBody;
      } catch (const EHttpFramingError&) {
        end = TEnd::kFraming;
      } catch (const ESoapLimitError&) {
        end = TEnd::kLimit;
      }
      // The enum is compared as int so that a failure prints plain numbers.
      EXPECT_EQ(static_cast<int>(end), static_cast<int>(row.end));
      // The output is not compared after a refusal.
      if (end == TEnd::kBody || end == TEnd::kMore) EXPECT_EQ(out, row.body);
    }
  }
}

TEST(SoapChunkedBodyTest, CodingNames) {
  // The name matches in any case and with blanks around it. A list, a prefix, the empty string or
  // a parameter does not match.
  for (const char* value : {"chunked", "Chunked", "CHUNKED", " chunked "}) EXPECT_TRUE(IsChunkedCoding(value)) << value;
  for (const char* value : {"gzip, chunked", "x-chunked", "", "chunked;q=1"}) EXPECT_FALSE(IsChunkedCoding(value)) << value;
}

}  // namespace
}  // namespace kuvo
