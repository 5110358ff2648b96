/*
 * Tests Te3SOAPParser in both directions. ParseMessage reads requests, responses and faults, and
 * refuses roots or text it cannot read. BuildMessage and WriteMultipartMessage must produce the
 * expected reply text byte for byte, and that text must also pass xmllint and parse back to the
 * same values. The last test covers how Assign and Reset copy or clear a parser's state.
 */
#include "SoapParser.h"

#include <gtest/gtest.h>

#include "Errors.h"
#include "SoapTestSupport.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::XmlLintErrors;

// The fixed head of every built envelope; its CRLF line ends and four-space indents are part of
// the expected bytes.
constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
    "    <SOAP-ENV:Body>\r\n";
// No line break follows the closing tag.
constexpr const char* kEnvelopeClose = "    </SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>";

TEST(SoapParserTest, ReadsAnyPrefixesAndParameters) {
  // The same request twice: once from the test support helper and once with no namespace prefixes
  // at all; both must read alike.
  const std::string bodies[] = {
      ClientEnvelope("ExecuteEvent", {{"ServerUserID", "AB12"}, {"RequestID", "7"},
                                      {"EventName", "Test_Echo"}, {"eventname", "last"}}),
      "<Envelope><Body><ExecuteEvent><ServerUserID>AB12</ServerUserID><RequestID>7</RequestID>"
      "<EventName>Test_Echo</EventName><eventname>last</eventname></ExecuteEvent></Body></Envelope>",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    Te3SOAPParser p;
    p.ParseMessage(body);
    EXPECT_EQ(p.MethodName(), "ExecuteEvent");
    EXPECT_EQ(p.ServerUserID(), "AB12");
    EXPECT_EQ(p.RequestID(), "7");
    // ServerUserID is no parameter; RequestID is. A repeated name keeps its
    // first position and its last value.
    ASSERT_EQ(p.ParamCount(), 2);
    EXPECT_EQ(p.Params().Name(0), "RequestID");
    EXPECT_EQ(p.Params().Name(1), "EventName");
    // Parameter lookup ignores case, so "EVENTNAME" finds the value written under "eventname".
    EXPECT_EQ(p.GetParam("EVENTNAME"), "last");
  }
  Te3SOAPParser withAttr;
  withAttr.ParseMessage(ClientEnvelope("GetFile", {{"FileName", "a&b"}}));
  EXPECT_EQ(withAttr.GetParam("FileName"), "a&b");
  // The escaped ampersand is decoded, and the element's attribute stays readable by name.
  EXPECT_EQ(withAttr.GetParamAttribute("FileName", "type"), "xsd:string");
}

TEST(SoapParserTest, RefusesOtherRootsAndReadsResponsesAndFaults) {
  Te3SOAPParser p;
  // The root name is case-sensitive; the error message quotes the whole request text.
  std::string lower = "<envelope><Body/></envelope>";
  try {
    p.ParseMessage(lower);
    FAIL() << "accepted a lower-case envelope";
  } catch (const EKuvoError& e) {
    EXPECT_EQ(std::string(e.what()),
              "SOAP error: Wrong XML format in the SOAP request (\"" + lower + "\")");
  }
  EXPECT_THROW(p.ParseMessage("not xml <"), EKuvoError);

  Te3SOAPParser r;
  // A method element whose name ends in "RESPONSE", even in upper case, marks a response: its
  // return text becomes the result, and no method name is set.
  r.ParseMessage("<e:Envelope xmlns:e=\"x\"><e:Body><m:ConnectRESPONSE><return>True</return>"
                 "</m:ConnectRESPONSE></e:Body></e:Envelope>");
  EXPECT_TRUE(r.IsResponse());
  EXPECT_EQ(r.Result(), "True");
  EXPECT_EQ(r.MethodName(), "");

  Te3SOAPParser f;
  f.ParseMessage("<Envelope><Body><Fault><faultstring>bad</faultstring></Fault></Body></Envelope>");
  EXPECT_EQ(f.FaultString(), "bad");
}

TEST(SoapParserTest, WritesTheReplyEnvelopeByteForByte) {
  Te3SOAPParser p;
  p.SetMethodName("ExecuteEvent");
  p.SetServerUserID("AB12");
  // An empty RequestID is still written, as an empty element.
  p.SetRequestID("");
  p.SetNamespace("urn:SOAPServer_Intf-IIeQor3Service");
  // The CR and LF bytes are written as &#xD; and &#xA; references; XML parsers turn a literal CRLF
  // into LF, so only references bring "{\r\n;\r\n}" back unchanged.
  p.SetResult("{\r\n;\r\n}");
  std::string expected = std::string(kEnvelopeOpen) +
      "        <m:ExecuteEventResponse xmlns:m=\"urn:SOAPServer_Intf-IIeQor3Service\">\r\n"
      "            <ServerUserID xsi:type=\"xsd:string\">AB12</ServerUserID>\r\n"
      "            <RequestID xsi:type=\"xsd:string\"></RequestID>\r\n"
      "            <return xsi:type=\"xsd:string\">{&#xD;&#xA;;&#xD;&#xA;}</return>\r\n"
      "        </m:ExecuteEventResponse>\r\n" + kEnvelopeClose;
  std::string text = p.BuildMessage();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(XmlLintErrors(text), "");
  Te3SOAPParser back;
  back.ParseMessage(text);
  EXPECT_EQ(back.Result(), "{\r\n;\r\n}");
}

TEST(SoapParserTest, WritesALargeResultAsTheSmallOne) {
  // A large Base64 result (a file) goes into the text without the document;
  // the text is the same, also when the client's RequestID looks like the
  // stand-in, and a large result with markup is still escaped.
  std::string base64;
  // Eight characters per round until the size reaches 200000, so this takes 25000 rounds and ends
  // at exactly 200000.
  for (int i = 0; base64.size() < 200000; ++i) base64 += "QUJD+/9=";
  struct TCase {
    std::string result, requestId, written;
  };
  // Base64 text holds no markup and is written as it is, whatever the RequestID. The third result,
  // 100000 'a' bytes followed by "<&", is written as the same 'a' bytes followed by "&lt;&amp;".
  const TCase cases[] = {
      {base64, "7", base64},
      {base64, "kuvo-spliced-result", base64},
      {std::string(100000, 'a') + "<&", "7", std::string(100000, 'a') + "&lt;&amp;"},
  };
  for (const TCase& c : cases) {
    Te3SOAPParser p;
    p.SetMethodName("GetFile");
    p.SetServerUserID("AB12");
    p.SetRequestID(c.requestId);
    p.SetNamespace("urn:SOAPServer_Intf-IIeQor3Service");
    p.SetResult(c.result);
    std::string expected = std::string(kEnvelopeOpen) +
        "        <m:GetFileResponse xmlns:m=\"urn:SOAPServer_Intf-IIeQor3Service\">\r\n"
        "            <ServerUserID xsi:type=\"xsd:string\">AB12</ServerUserID>\r\n"
        "            <RequestID xsi:type=\"xsd:string\">" + c.requestId + "</RequestID>\r\n"
        "            <return xsi:type=\"xsd:string\">" + c.written + "</return>\r\n"
        "        </m:GetFileResponse>\r\n" + kEnvelopeClose;
    std::string text = p.BuildMessage();
    EXPECT_EQ(text, expected) << c.requestId;
    Te3SOAPParser back;
    back.ParseMessage(text);
    // Reading the built text back must restore the result before escaping.
    EXPECT_EQ(back.Result(), c.result);
  }
}

TEST(SoapParserTest, WritesFaultsWithPriorityOverResults) {
  Te3SOAPParser p;
  p.SetResult("ignored");
  p.SetFaultString("SOAP session not found");
  // The fault replaces the method reply entirely. The faultcode's trailing dot and the empty
  // faultactor are part of the fixed text.
  std::string expected = std::string(kEnvelopeOpen) +
      "        <SOAP-ENV:Fault>\r\n"
      "            <faultcode>SOAP-ENV:Server.</faultcode>\r\n"
      "            <faultstring>SOAP session not found</faultstring>\r\n"
      "            <faultactor></faultactor>\r\n"
      "        </SOAP-ENV:Fault>\r\n" + kEnvelopeClose;
  EXPECT_EQ(p.BuildMessage(), expected);
  // A second build must give well-formed XML as well.
  EXPECT_EQ(XmlLintErrors(p.BuildMessage()), "");
}

TEST(SoapParserTest, MultipartReplyLayout) {
  Te3SOAPParser p;
  p.SetMultipart(true);
  // Turning multipart on supplies a default boundary; turning it off clears it.
  EXPECT_EQ(p.Boundary(), "Mime_boundary__");
  p.SetMethodName("Connect");
  p.SetResult("True");
  std::string envelope = p.BuildMessage();
  // The envelope part's Content-Length is the size of the built envelope. An empty
  // application/binary part with an empty Content-ID and a length of 0 always follows it, and the
  // closing boundary ends the text.
  std::string expected = "--Mime_boundary__\r\nContent-Type: text/xml\r\n"
      "Content-ID: <http://www.kuvo-port.org/hox/response.xml>\r\n"
      "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope +
      "\r\n\r\n--Mime_boundary__\r\nContent-Type: application/binary\r\n"
      "Content-transfer-encoding: binary\r\nContent-ID: <>\r\nContent-Length: 0\r\n\r\n"
      "\r\n--Mime_boundary__--\r\n";
  EXPECT_EQ(p.WriteMultipartMessage(), expected);
  p.SetMultipart(false);
  EXPECT_EQ(p.Boundary(), "");
}

TEST(SoapParserTest, ResetAndAssign) {
  Te3SOAPParser a;
  a.ParseMessage(ClientEnvelope("OnMessage", {{"ServerUserID", "X"}, {"RequestID", "1"}, {"P", "v"}}));
  a.SetNamespace("ns");
  Te3SOAPParser b;
  // Assign copies the parsed parameters and the namespace from the other parser.
  b.Assign(&a);
  EXPECT_EQ(b.GetParam("P"), "v");
  EXPECT_EQ(b.Namespace(), "ns");
  // Assigning from null leaves the target as it was.
  b.Assign(nullptr);
  EXPECT_EQ(b.MethodName(), "OnMessage");
  // Reset(false) clears the method and its parameters but keeps ServerUserID and RequestID;
  // Reset(true) also clears the session ID.
  a.Reset(false);
  EXPECT_EQ(a.MethodName(), "");
  EXPECT_EQ(a.ParamCount(), 0);
  EXPECT_EQ(a.ServerUserID(), "X");
  EXPECT_EQ(a.RequestID(), "1");
  a.Reset(true);
  EXPECT_EQ(a.ServerUserID(), "");
}

}  // namespace
}  // namespace kuvo
