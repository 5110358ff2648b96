/*
 * Tests how a multipart SOAP request body is split into its XML envelope and its attachments. Each
 * body comes from an external Python script that turns a JSON spec into the body bytes and their
 * Content-Type value. Load hands the body to Te3SOAPParser with multipart on and the boundary set,
 * as a real request would. The tests then check the parsed method and parameters, and the files
 * saved in the parser's temporary folder. They also cover Content-IDs that are refused, the
 * folder's lifetime, size limits, charset conversion and envelope errors.
 */
#include "SoapMimeDecoder.h"

#include <gtest/gtest.h>

#include "FileUtils.h"
#include "SoapLimits.h"
#include "SoapParser.h"
#include "Settings.h"
#include "SoapTestSupport.h"

namespace kuvo {
namespace {

using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::TSoapTestHome;

const char* kEnvelope =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<ns:SetFile xmlns:ns=\"urn:x\"><FileName>f</FileName></ns:SetFile></soap:Body></soap:Envelope>";

// A multipart body built by Python's email package: the body and the value
// of its Content-Type header.
struct TMultipart {
  std::string body;
  std::string contentType;
};

// The script writes body.bin and content-type.txt into a fresh temporary directory, and both are
// read before that directory goes out of scope. A nonzero exit is recorded as a test failure
// together with the tool's output, but the files are still read.
TMultipart MakeMultipart(const std::string& specJson) {
  TempDir dir;
  std::string out;
  int rc = RunTool({test::Python(), std::string(KUVO_SERVER_TEST_TOOLS) + "/make_multipart.py", dir.path(),
                    specJson},
                   &out);
  EXPECT_EQ(rc, 0) << out;
  return {ReadFile(dir / "body.bin"), ReadFile(dir / "content-type.txt")};
}

// Turns each byte into two lowercase hex digits, high nibble first, so '\r' becomes "0d" and 0xff
// becomes "ff". This lets binary data, NUL bytes included, travel inside the JSON spec.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A JSON string literal (the texts here are ASCII apart from \u escapes
// written by the caller).
std::string Json(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '"') s += '\\';
    s += c;
  }
  return s + "\"";
}

// Builds the spec of the text/xml part; the charset names the encoding in which the script writes
// the text.
std::string XmlBodyPart(const std::string& text, const std::string& charset = "utf-8") {
  return R"({"type":"text/xml","charset":")" + charset + R"(","text":)" + Json(text) + "}";
}

class SoapMimeDecoderTest : public ::testing::Test {
 protected:
  TSoapTestHome home_{"", false};

  // Loads the body as the hand-over does: multipart on, boundary from the
  // request's Content-Type.
  void Load(Te3SOAPParser& p, const TMultipart& m, const std::string& boundary = "BND") {
    // Multipart mode and the boundary must be set before LoadMultipart; the default "BND" matches
    // the boundary every spec here asks for.
    p.SetMultipart(true);
    p.SetBoundary(boundary);
    p.LoadMultipart(m.body);
  }
};

TEST_F(SoapMimeDecoderTest, AttachmentsAreSavedByteForByte) {
  // Binary data holding line breaks, NUL bytes and the boundary text.
  const std::string data = std::string("\r\n\0A\r\n--BND\r\nB\xff", 13);
  struct Case {
    const char* name;
    std::string part;
    const char* file;
  } cases[] = {
      {"with Content-Length",
       R"({"type":"application/octet-stream","id":"<a/b/c.pdf>","length":true,"hex":")" + Hex(data) + "\"}",
       "c.pdf"},
      {"without Content-Length, last part",
       R"({"type":"application/zip","id":"<pkg.zip>","hex":")" + Hex("\r\nPK\x03\x04 x") + "\"}",
       "pkg.zip"},
      {"base64 encoded",
       R"({"type":"image/tiff","id":"<scan.tif>","encoding":"base64","hex":")" + Hex(data) + "\"}",
       "scan.tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope always comes first, so the method and its parameters are read from it while the
    // second part is saved as a file.
    TMultipart m = MakeMultipart(R"({"boundary":"BND","parts":[)" + XmlBodyPart(kEnvelope) + "," + c.part + "]}");
    Te3SOAPParser p;
    Load(p, m);
    EXPECT_EQ(p.MethodName(), "SetFile");
    EXPECT_EQ(p.GetParam("FileName"), "f");
    std::string folder = p.GetTempFolder();
    // The zip case carries its own bytes, so the expected content is chosen by file name.
    std::string expected = std::string(c.file) == "pkg.zip" ? std::string("\r\nPK\x03\x04 x") : data;
    // The saved file takes its name from the Content-ID's last path segment without the angle
    // brackets, so "<a/b/c.pdf>" is saved as c.pdf. The folder path already ends in a separator.
    EXPECT_EQ(ReadFile(folder + c.file), expected);
  }
}

TEST_F(SoapMimeDecoderTest, UnsafeContentIdsSaveNothing) {
  // The ids give a parent-directory name, a path ending in one, a backslash (the C literal holds
  // two, which the JSON string reads as one) and an empty last segment.
  for (const char* id : {"<..>", "<a/..>", "<x\\\\y>", "<dir/>"}) {
    SCOPED_TRACE(id);
    TMultipart m = MakeMultipart(R"({"boundary":"BND","parts":[)" + XmlBodyPart(kEnvelope) +
                                 R"(,{"type":"application/binary","hex":"41","id":")" + id + "\"}]}");
    Te3SOAPParser p;
    Load(p, m);
    EXPECT_EQ(p.MethodName(), "SetFile");
    std::string folder = p.GetTempFolder();
    // The request itself still parses, and the parser still makes its own folder, but nothing is
    // written into it or beside it in the application temp directory.
    EXPECT_TRUE(ListDir(folder, "*", false).empty());
    // Nothing beside the parser's own folder either.
    EXPECT_EQ(ListDir(GetAppTempDir(), "*", false).size(), 1u);
  }
}

TEST_F(SoapMimeDecoderTest, TemporaryFolderGoesWithTheParser) {
  TMultipart m = MakeMultipart(R"({"boundary":"BND","parts":[)" + XmlBodyPart(kEnvelope) +
                               R"(,{"type":"application/binary","hex":"41","id":"<a.bin>"}]})");
  std::string folder;
  {
    Te3SOAPParser p;
    Load(p, m);
    folder = p.GetTempFolder();
    EXPECT_TRUE(FileExists(folder + "a.bin"));
  }
  EXPECT_FALSE(IsDirectory(folder));
}

TEST_F(SoapMimeDecoderTest, PartsBeyondTheLimitAreRefused) {
  TSoapLimits limits;
  // The attachment is 17 bytes, one over the limit; the small envelope "<Envelope/>" (11 bytes)
  // stays under it. The limit must hold whether or not the part declares a Content-Length.
  limits.maxMimePartBytes = 16;
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    TMultipart m = MakeMultipart(R"({"boundary":"BND","parts":[)" + XmlBodyPart("<Envelope/>") +
                                 R"(,{"type":"application/binary","hex":")" + Hex(std::string(17, 'x')) +
                                 R"(","id":"<big>","length":)" + (withLength ? "true" : "false") + "}]}");
    Te3SOAPParser p;
    p.SetLimits(limits);
    EXPECT_THROW(Load(p, m), ESoapLimitError);
  }
  // The same limit applies to the XML part too: kEnvelope alone is longer than 16 bytes.
  Te3SOAPParser xml;
  xml.SetLimits(limits);
  EXPECT_THROW(Load(xml, MakeMultipart(R"({"boundary":"BND","parts":[)" + XmlBodyPart(kEnvelope) + "]}")),
               ESoapLimitError);
}

TEST_F(SoapMimeDecoderTest, Koi8rXmlPartIsConverted) {
  // "Привет" in KOI8-R, written by Python from the Unicode text.
  TMultipart m = MakeMultipart(
      R"({"boundary":"BND","parts":[)" +
      XmlBodyPart("<Envelope><Body><OnMessage><ParamString>\u041f\u0440\u0438\u0432\u0435\u0442</ParamString>"
              "</OnMessage></Body></Envelope>",
              "koi8-r") +
      "]}");
  Te3SOAPParser p;
  Load(p, m);
  // The parameter comes back after conversion from the part's KOI8-R charset.
  EXPECT_EQ(p.GetParam("ParamString"), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
}

TEST_F(SoapMimeDecoderTest, EnvelopeErrorsReachTheCaller) {
  Te3SOAPParser p;
  // A malformed envelope inside a multipart body raises the same EKuvoError as a plain request,
  // out of LoadMultipart.
  EXPECT_THROW(Load(p, MakeMultipart(R"({"boundary":"BND","parts":[)" + XmlBodyPart("<bad>") + "]}")),
               EKuvoError);
}

}  // namespace
}  // namespace kuvo
