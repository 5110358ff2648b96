/*
 * Checks Te3MTOMParser on envelopes built by MtomEnvelope. It covers header values and attributes,
 * URL-decoding of the xop:Include href, recognising a WS-Transfer Get aimed at this host as a
 * description request, refusing a root that is not an Envelope, and what Reset keeps. SetHost
 * comes before ParseMessage in each case that checks DescriptionRequest.
 */
#include "MtomParser.h"

#include <gtest/gtest.h>

#include "Errors.h"

namespace kuvo {
namespace {

// The href is inserted without escaping, and MessageID is always "urn:uuid:1".
std::string MtomEnvelope(const std::string& action, const std::string& to, const std::string& href) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header>"
         "<a:Action s:mustUnderstand=\"1\">" + action + "</a:Action>"
         "<a:To>" + to + "</a:To><a:MessageID>urn:uuid:1</a:MessageID></s:Header><s:Body>"
         "<RequestMessageWithAttachment><Attachment><xop:Include "
         "xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"" + href + "\"/>"
         "</Attachment></RequestMessageWithAttachment></s:Body></s:Envelope>";
}

const char* kGet = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";

TEST(MtomParserTest, ReadsHeaderParametersAndTheAttachmentReference) {
  Te3MTOMParser p;
  p.SetHost("127.0.0.1:8080");
  p.ParseMessage(MtomEnvelope("urn:other", "http://x/", "cid%3Aattachment%zz%4"));
  EXPECT_EQ(p.GetParam("Action"), "urn:other");
  EXPECT_EQ(p.GetParamAttribute("Action", "mustUnderstand"), "1");
  EXPECT_EQ(p.GetParam("MessageID"), "urn:uuid:1");
  // "%3A" decodes to ":", while the malformed "%zz" and the trailing "%4" stay as written.
  EXPECT_EQ(p.GetParamAttribute("Attachment", "href"), "cid:attachment%zz%4");
  EXPECT_EQ(p.ServerUserID(), "");
  EXPECT_FALSE(p.DescriptionRequest());
}

TEST(MtomParserTest, RecognisesTheDescriptionRequest) {
  struct Case {
    const char* action;
    const char* to;
    bool description;
  } cases[] = {
      {kGet, "http://127.0.0.1:8080/mtom/IIHoxGateway", true},
      {kGet, "http://other:8080/mtom/IIHoxGateway", false},
      {"http://schemas.xmlsoap.org/ws/2004/09/transfer/Put", "http://127.0.0.1:8080/mtom/IIHoxGateway", false},
      {"https://schemas.xmlsoap.org/ws/2004/09/transfer/Get", "http://127.0.0.1:8080/mtom/IIHoxGateway", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.to);
    Te3MTOMParser p;
    p.SetHost("127.0.0.1:8080");
    p.ParseMessage(MtomEnvelope(c.action, c.to, ""));
    EXPECT_EQ(p.DescriptionRequest(), c.description);
  }
}

TEST(MtomParserTest, RefusesOtherRootsAndKeepsTheBoundaryOnReset) {
  Te3MTOMParser p;
  // A root other than Envelope makes ParseMessage throw.
  EXPECT_THROW(p.ParseMessage("<Body/>"), EKuvoError);
  p.SetMultipart(true);
  p.SetBoundary("b1");
  // Reset(true) keeps the boundary but clears the multipart flag.
  p.Reset(true);
  EXPECT_EQ(p.Boundary(), "b1");
  EXPECT_FALSE(p.Multipart());
  // An incomplete escape such as "%2" stays as written.
  EXPECT_EQ(Te3MTOMParser::UrlDecode("a%20b%2"), "a b%2");
}

}  // namespace
}  // namespace kuvo
