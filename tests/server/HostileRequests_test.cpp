// Request bodies shaped by a hostile client: many parameters, many
// attributes, many MIME parts and attachments, boundaries and texts that
// would break the reply. Each is answered with a clear fault (or a
// well-formed reply) and changes nothing.
#include <gtest/gtest.h>

#include "CurlClient.h"
#include "Errors.h"
#include "FileUtils.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapParser.h"
#include "SoapTestSupport.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::CurlPost;
using test::TSoapTestHome;
using test::TSoapTestServer;

// An envelope whose method element holds the given inner XML.
std::string EnvelopeWith(const std::string& method, const std::string& inner) {
  // The inner XML is pasted in unescaped, so callers can place any elements or attributes inside
  // the method element, and the parser meets them exactly as written.
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><ns:" +
         method + " xmlns:ns=\"urn:SOAPServer_Intf-IIeQor3Service\">" + inner + "</ns:" + method +
         "></soap:Body></soap:Envelope>";
}

// Each element has its own name, p0, p1 and so on, so each one is a new parameter. A count of 3
// gives "<p0/><p1/><p2/>".
std::string DistinctParams(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "<p" + std::to_string(i) + "/>";
  return s;
}

// Every element is named p, so the parameter limit can be checked against repeats of one name
// rather than against distinct names only.
std::string RepeatedParam(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "<p/>";
  return s;
}

// Builds one element P with count attributes, where attribute ai has the value i. A count of 2
// gives <P a0="0" a1="1"/>.
std::string AttributesOnOneParam(int count) {
  std::string s = "<P";
  for (int i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return s + "/>";
}

// A multipart/related body of the given parts (content type, header lines
// after it, data), boundary "BND".
struct TPart {
  std::string type;
  std::string headers;
  std::string data;
};
// Each part is written as "--BND", its Content-Type line, its extra header lines (each must end in
// CRLF), a blank line and then its data. The closing "--BND--" follows the last part, so an empty
// list yields only that closing line.
std::string Multipart(const std::vector<TPart>& parts) {
  std::string s;
  for (const TPart& p : parts)
    s += "--BND\r\nContent-Type: " + p.type + "\r\n" + p.headers + "\r\n" + p.data + "\r\n";
  return s + "--BND--\r\n";
}

// An XML part has no extra headers. With an empty string it carries no data and is used only as
// filler to raise the part count.
TPart XmlPart(const std::string& xml) { return {"text/xml", "", xml}; }
// The Content-ID fN.bin is the name under which the accepted-attachment case expects the data in
// the parser's temp folder.
TPart Attachment(int n) {
  return {"application/binary", "Content-ID: <f" + std::to_string(n) + ".bin>\r\n", "data"};
}

// ---- parameters and attributes ------------------------------------------------------

TEST(HostileRequestsParsing, ParameterAndAttributeCountsAreLimited) {
  // Small limits keep the cases short. Each case gets a fresh parser, so a fault in one case
  // leaves nothing behind for the next.
  TSoapLimits limits;
  limits.maxParameters = 50;
  limits.maxAttributes = 20;
  struct Case {
    const char* what;
    std::string inner;
    const char* fault;  // "" when accepted
  } cases[] = {
      {"parameters at the limit", DistinctParams(50), ""},
      {"one parameter more", DistinctParams(51), "Too many parameters in the request (more than 50)"},
      {"a repeated name counts each time", RepeatedParam(51), "Too many parameters in the request (more than 50)"},
      {"attributes at the limit", AttributesOnOneParam(20), ""},
      {"one attribute more", AttributesOnOneParam(21), "Too many attributes on a parameter (more than 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Te3SOAPParser p;
    p.SetLimits(limits);
    if (std::string(c.fault).empty()) {
      EXPECT_NO_THROW(p.ParseMessage(EnvelopeWith("Connect", c.inner)));
      continue;
    }
    // A faulting case must throw ESoapLimitError with exactly this text. A parse that returns
    // normally records a failure, and any other exception type escapes and fails the test.
    try {
      p.ParseMessage(EnvelopeWith("Connect", c.inner));
      ADD_FAILURE() << "accepted";
    } catch (const ESoapLimitError& e) {
      EXPECT_STREQ(e.what(), c.fault);
    }
  }
}

// The look-ups behind SetValue and SetAttribute are indexed once a list is
// long; the order and the "first position, last value" rule stay.
TEST(HostileRequestsParsing, LongListsKeepTheirLookUpRules) {
  // Builds Name0..Name39 with the values v0..v39, then NAME7 with the value "last". The count of
  // 41 (40 names plus Attr) shows that NAME7 matched Name7 regardless of case: it kept position 7
  // and took the later value.
  std::string inner;
  for (int i = 0; i < 40; ++i) inner += "<Name" + std::to_string(i) + ">v" + std::to_string(i) + "</Name" +
                                        std::to_string(i) + ">";
  inner += "<NAME7>last</NAME7>";
  // One element Attr carries 40 attributes, k0..k39, so its attribute list is long enough to be
  // looked up through the index.
  inner += "<Attr";
  for (int i = 0; i < 40; ++i) inner += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  inner += "/>";
  Te3SOAPParser p;
  p.ParseMessage(EnvelopeWith("OnMessage", inner));
  ASSERT_EQ(p.ParamCount(), 41);
  EXPECT_EQ(p.Params().Name(7), "Name7");
  EXPECT_EQ(p.GetParam("name7"), "last");
  EXPECT_EQ(p.GetParam("NAME39"), "v39");
  // Only Name0..Name39 exist, so asking for Name40 gives an empty string.
  EXPECT_EQ(p.GetParam("Name40"), "");
  EXPECT_EQ(p.Params().Name(40), "Attr");
  EXPECT_EQ(p.Params().AttributeCount("attr"), 40);
  EXPECT_EQ(p.GetParamAttribute("ATTR", "K33"), "33");
  // Setting k33 replaces its value in place at position 33. The unknown name "new" is appended
  // after k0..k39, at position 40.
  p.SetParamAttribute("Attr", "k33", "changed");
  p.SetParamAttribute("Attr", "new", "n");
  EXPECT_EQ(p.Params().AttributeValue("Attr", 33), "changed");
  EXPECT_EQ(p.Params().AttributeName("Attr", 40), "new");
  // A new parameter is appended after the 41 existing ones, at index 41, and IndexOf finds it
  // regardless of case.
  p.SetParam("brand-new", "x");
  EXPECT_EQ(p.Params().IndexOf("BRAND-NEW"), 41);
  // A copy keeps working indexes.
  Te3SOAPParser copy;
  copy.Assign(&p);
  EXPECT_EQ(copy.GetParam("name7"), "last");
  EXPECT_EQ(copy.GetParamAttribute("attr", "new"), "n");
  // After Reset(false) the lookups must forget the old list: name7 reads empty, and setting it
  // again puts it at index 0 of the new list.
  p.Reset(false);
  EXPECT_EQ(p.GetParam("name7"), "");
  p.SetParam("name7", "again");
  EXPECT_EQ(p.Params().IndexOf("Name7"), 0);
}

TEST(HostileRequestsParsing, SettingsOfTheLimits) {
  TSoapTestHome home("", false);
  TSoapLimits defaults;
  EXPECT_EQ(defaults.maxParameters, 10000);
  EXPECT_EQ(defaults.maxAttributes, 1000);
  EXPECT_EQ(defaults.maxMimeParts, 1000);
  EXPECT_EQ(defaults.maxAttachments, 200);
  EXPECT_EQ(defaults.maxSessionsPerAddress, 1000);
  EXPECT_EQ(defaults.sessionIdleSeconds, 12 * 3600);
  // A bad value falls back to its default: "x" is not a number and -3 is not positive.
  // SOAPSessionTimeout=0 is kept and means sessions never time out, while a negative timeout falls
  // back to twelve hours.
  home.WriteSettings(
      "[General]\nSOAPMaxParameters=7\nSOAPMaxAttributes=x\nSOAPMaxMimeParts=-3\n"
      "SOAPMaxAttachments=9\nSOAPMaxSessionsPerAddress=4\nSOAPSessionTimeout=0\n");
  TSoapLimits l = TSoapLimits::FromSettings(home.ConfFile());
  EXPECT_EQ(l.maxParameters, 7);
  EXPECT_EQ(l.maxAttributes, 1000);  // not a number
  EXPECT_EQ(l.maxMimeParts, 1000);   // not positive
  EXPECT_EQ(l.maxAttachments, 9);
  EXPECT_EQ(l.maxSessionsPerAddress, 4);
  EXPECT_EQ(l.sessionIdleSeconds, 0);  // never
  home.WriteSettings("[General]\nSOAPSessionTimeout=-1\n");
  EXPECT_EQ(TSoapLimits::FromSettings(home.ConfFile()).sessionIdleSeconds, 12 * 3600);
}

// ---- MIME parts ---------------------------------------------------------------------

// Counts the envelope parses of one decoding.
class TCountingParser : public Te3SOAPParser {
 public:
  // Counts each call and then parses as usual. This lets the MIME test see how many parses one
  // LoadMultipart asks for.
  void ParseMessage(std::string_view text) override {
    ++parses;
    Te3SOAPParser::ParseMessage(text);
  }
  int parses = 0;
};

class HostileRequestsMime : public ::testing::Test {
 protected:
  // Multipart mode and the boundary "BND", the one Multipart writes, are set before LoadMultipart
  // reads the body.
  static void Load(Te3SOAPParser& p, const std::string& body) {
    p.SetMultipart(true);
    p.SetBoundary("BND");
    p.LoadMultipart(body);
  }
  TSoapTestHome home_{"", false};
};

// Parsing the XML collected so far at the end of every XML part made a body
// of many parts quadratic: the parts are parsed together, once.
TEST_F(HostileRequestsMime, XmlPartsAreParsedOnceTogether) {
  // One envelope part is followed by 50 empty XML parts. With a single joint parse, the count
  // stays 1 however many parts follow.
  std::vector<TPart> parts = {XmlPart(ClientEnvelope("OnMessage", {{"ParamString", "p"}}))};
  for (int i = 0; i < 50; ++i) parts.push_back(XmlPart(""));
  TCountingParser p;
  Load(p, Multipart(parts));
  EXPECT_EQ(p.parses, 1);
  EXPECT_EQ(p.MethodName(), "OnMessage");
  EXPECT_EQ(p.GetParam("ParamString"), "p");
}

TEST_F(HostileRequestsMime, PartAndAttachmentCountsAreLimited) {
  TSoapLimits limits;
  limits.maxMimeParts = 6;
  limits.maxAttachments = 3;
  // Every case starts with this envelope part, and it counts toward the part limit. One envelope
  // plus 5 empty parts makes 6, which is at the limit; 6 empty parts make 7, which faults.
  // Attachments are parts too, but 1 + 3 stays under 6.
  const TPart envelope = XmlPart(ClientEnvelope("SetFile", {{"FileName", "f"}}));
  struct Case {
    const char* what;
    int emptyParts;
    int attachments;
    const char* fault;  // "" when accepted
  } cases[] = {
      {"parts at the limit", 5, 0, ""},
      {"one part more", 6, 0, "Too many MIME parts (more than 6)"},
      {"attachments at the limit", 0, 3, ""},
      {"one attachment more", 0, 4, "Too many attachments (more than 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TPart> parts = {envelope};
    for (int i = 0; i < c.emptyParts; ++i) parts.push_back({"text/plain", "", ""});
    for (int i = 0; i < c.attachments; ++i) parts.push_back(Attachment(i));
    Te3SOAPParser p;
    p.SetLimits(limits);
    if (std::string(c.fault).empty()) {
      EXPECT_NO_THROW(Load(p, Multipart(parts)));
      EXPECT_EQ(p.MethodName(), "SetFile");
      // Each accepted attachment is expected as a file named after its Content-ID in the parser's
      // temp folder, holding that part's data.
      for (int i = 0; i < c.attachments; ++i)
        EXPECT_EQ(test::ReadFile(p.GetTempFolder() + "f" + std::to_string(i) + ".bin"), "data");
      continue;
    }
    try {
      Load(p, Multipart(parts));
      ADD_FAILURE() << "accepted";
    } catch (const ESoapLimitError& e) {
      EXPECT_STREQ(e.what(), c.fault);
    }
  }
}

// ---- over HTTP with curl ------------------------------------------------------------

class HostileRequestsHttp : public ::testing::Test {
 protected:
  // The home binds the server to the loopback address. It is declared before server_ because
  // members are constructed in declaration order, so the home exists before the server starts.
  TSoapTestHome home_{"[General]\nIPAddress=127.0.0.1\n"};
  TSoapTestServer server_;
};

// 100,000 distinct parameters, or attributes, once took the network thread
// for seconds; now the limit answers at once, and no session is opened.
TEST_F(HostileRequestsHttp, TooManyParametersOrAttributesAreFaults) {
  // With the server's default limits, 100000 elements or attributes exceed 10000 and 1000
  // respectively. Each request must fault with status 500 and leave the session list empty.
  struct Case {
    std::string inner;
    const char* fault;
  } cases[] = {
      {DistinctParams(100000), "Too many parameters in the request (more than 10000)"},
      {AttributesOnOneParam(100000), "Too many attributes on a parameter (more than 1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TCurlReply r = CurlPost(server_.Port(), EnvelopeWith("Connect", c.inner));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(test::ElementText(r.body, "faultstring"), c.fault);
    EXPECT_EQ(SOAPUserList().Count(), 0);
  }
  // A plain Connect afterwards still succeeds, so the refused requests left the server answering.
  test::TCurlReply ok = CurlPost(server_.Port(), ClientEnvelope("Connect", {}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(test::ElementText(ok.body, "return"), "True");
}

TEST_F(HostileRequestsHttp, TooManyMimePartsAreAFault) {
  std::vector<TPart> parts = {XmlPart(ClientEnvelope("Connect", {}))};
  // 2000 empty XML parts plus the envelope exceed the default limit of 1000 parts.
  for (int i = 0; i < 2000; ++i) parts.push_back(XmlPart(""));
  test::TCurlReply r = CurlPost(server_.Port(), Multipart(parts), "multipart/related; boundary=BND");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(test::ElementText(r.body, "faultstring"), "Too many MIME parts (more than 1000)");
  EXPECT_EQ(SOAPUserList().Count(), 0);
}

// A boundary is echoed into the reply's Content-Type: only the characters
// RFC 2046 allows may travel there.
TEST_F(HostileRequestsHttp, BoundariesOutsideRfc2046AreRefused) {
  const std::string body = Multipart({XmlPart(ClientEnvelope("Connect", {}))});
  struct Case {
    const char* boundary;  // as written in the Content-Type
    const char* replyType;  // "" for the fault
  } cases[] = {
      {"BND", "multipart/related; boundary=BND"},
      {"\"BND\"", "multipart/related; boundary=BND"},
      {"\"a<b>\"", ""},
      {"\"a;b\\\"c\"", ""},
      {"\"x\xC3\xA9\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boundary);
    // A quoted boundary loses its outer quotes to give the text that marks the parts inside the
    // body. Only the Content-Type carries the quotes.
    std::string b = c.boundary;
    std::string unquoted = b.front() == '"' ? b.substr(1, b.size() - 2) : b;
    std::string withBoundary = body;
    // Each "--BND" in the body becomes "--" plus the boundary. The search resumes after the
    // inserted text, so a boundary containing BND, such as BND itself, is not found again and the
    // loop ends.
    for (size_t pos = 0; (pos = withBoundary.find("--BND", pos)) != std::string::npos;) {
      withBoundary.replace(pos + 2, 3, unquoted);
      pos += 2 + unquoted.size();
    }
    test::TCurlReply r = CurlPost(server_.Port(), withBoundary, "multipart/related; boundary=" + b);
    // A valid boundary comes back unquoted in the reply's Content-Type. A refused one gets a
    // text/xml fault, so the bad boundary never reaches a header.
    if (*c.replyType) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Header("Content-Type"), c.replyType);
    } else {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.Header("Content-Type").rfind("text/xml", 0), 0u) << r.head;
      EXPECT_EQ(test::ElementText(r.body, "faultstring"), "Invalid MIME boundary");
    }
  }
}

// IsValidMimeBoundary and SetBoundary must agree on every row, and a refused boundary leaves the
// parser's boundary empty. The 70 and 71 rows put the length limit at 70 characters; the empty
// string is accepted.
TEST(HostileRequestsEcho, BoundaryCharacters) {
  struct Case {
    std::string boundary;
    bool valid;
  } cases[] = {
      {"", true},
      {"Mime_boundary__", true},
      {"a'()+_,-./:=? z", true},
      {std::string(70, 'b'), true},
      {std::string(71, 'b'), false},
      {"trailing ", false},
      {"a\rX-Injected: 1", false},
      {"a\nb", false},
      {"a\"b", false},
      {"a;b", false},
      {"a<b>", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boundary);
    EXPECT_EQ(IsValidMimeBoundary(c.boundary), c.valid);
    Te3SOAPParser p;
    if (c.valid) {
      EXPECT_NO_THROW(p.SetBoundary(c.boundary));
      EXPECT_EQ(p.Boundary(), c.boundary);
    } else {
      EXPECT_THROW(p.SetBoundary(c.boundary), EKuvoError);
      EXPECT_EQ(p.Boundary(), "");
    }
  }
}

// A boundary read from the body's own MIME header (the chunked path) is held
// to the same rule.
TEST(HostileRequestsEcho, BoundaryFromTheMimeStream) {
  // The boundary in the stream's own MIME header contains a CR followed by a header line, and the
  // parts use that same boundary. Only the boundary check can refuse the stream, and after
  // refusing it Boundary stays empty.
  TSoapTestHome home("", false);
  Te3SOAPParser p;
  std::string stream = "Content-Type: multipart/related; boundary=\"a\rX-Injected: 1\"\r\n\r\n"
                       "preamble\r\n--a\r"
                       "X-Injected: 1\r\nContent-Type: text/xml\r\n\r\n" +
                       ClientEnvelope("Connect", {}) + "\r\n--a\rX-Injected: 1--\r\n";
  EXPECT_THROW(p.LoadMultipartStream(stream), EKuvoError);
  EXPECT_EQ(p.Boundary(), "");
}

// Every text a reply echoes keeps the reply well-formed XML: xmllint reads
// each one.
TEST_F(HostileRequestsHttp, EchoedTextsKeepTheReplyWellFormed) {
  // Each text is sent twice: once as a RequestID, echoed in a successful Connect reply, and once
  // as a ServerUserID, echoed in the "session not found" fault. xmllint must accept both replies.
  const std::string texts[] = {
      "\x01\x02",          "\xFF\xFE invalid UTF-8", "\xED\xA0\x80 surrogate", "\xC0\xAF overlong",
      "a]]>b",             "&lt;/RequestID&gt;&lt;x&gt;", "&#1;",           "tab\there",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The RequestID of a new session's reply.
    test::TCurlReply r = CurlPost(server_.Port(), EnvelopeWith("Connect", "<RequestID>" + text + "</RequestID>"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(test::XmlLintErrors(r.body), "") << r.body;
    // The unknown session id, echoed as the fault actor.
    test::TCurlReply f = CurlPost(server_.Port(), EnvelopeWith("Connect", "<ServerUserID>" + text + "</ServerUserID>"));
    EXPECT_EQ(f.status, 500) << f.body;
    EXPECT_EQ(test::ElementText(f.body, "faultstring"), "SOAP session not found");
    EXPECT_EQ(test::XmlLintErrors(f.body), "") << f.body;
  }
  // Text that XML can carry comes back unchanged.
  test::TCurlReply r = CurlPost(server_.Port(), EnvelopeWith("Connect", "<RequestID>Gr\xC3\xB6\xC3\x9F" "e &amp; &lt;x&gt;</RequestID>"));
  EXPECT_EQ(test::ElementText(r.body, "RequestID"), "Gr\xC3\xB6\xC3\x9F" "e &amp; &lt;x&gt;");
}

// A body that is not an envelope is quoted in its fault by its beginning only.
TEST_F(HostileRequestsHttp, WrongBodiesAreQuotedShort) {
  // Each body carries 1 MiB of 'x', yet its fault must stay under 4096 bytes and still parse as
  // XML.
  const std::string big(1 << 20, 'x');
  const std::string bodies[] = {"<envelope>" + big + "</envelope>", "<Envelope><" + big};
  for (const std::string& body : bodies) {
    test::TCurlReply r = CurlPost(server_.Port(), body);
    EXPECT_EQ(r.status, 500);
    EXPECT_LT(r.body.size(), 4096u);
    EXPECT_EQ(test::XmlLintErrors(r.body), "") << r.body.substr(0, 2000);
  }
  // The quote starts with the body's first bytes, escaped for XML, and ends with "..." and the
  // full size. bodies[0] is 10 + 1048576 + 11 = 1048597 bytes.
  test::TCurlReply wrongRoot = CurlPost(server_.Port(), bodies[0]);
  EXPECT_NE(wrongRoot.body.find("SOAP error: Wrong XML format in the SOAP request (&quot;&lt;envelope&gt;xxx"),
            std::string::npos)
      << wrongRoot.body;
  EXPECT_NE(wrongRoot.body.find("... (" + std::to_string(bodies[0].size()) + " bytes)"), std::string::npos);
}

}  // namespace
}  // namespace kuvo
