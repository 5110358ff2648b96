#pragma once
// Helpers of the simple XML tests: a compact text form of a parsed tree and
// a one-file temporary folder.
#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "StrUtils.h"
#include "TempDir.h"
#include "XMLSimple.h"

namespace kuvo::test {

// "name(attr='stored',...)='stored value'{child,...}"; comments as !'text',
// instructions as ?'text'; CR and LF shown as \r and \n; "-" without a root.
inline std::string DumpText(std::string_view s) { return ReplaceAll(ReplaceAll(s, "\r", "\\r"), "\n", "\\n"); }

inline std::string DumpNode(const TXMLBaseTag& node) {
  switch (node.Kind()) {
    case TXMLNodeKind::Comment:
      return "!'" + DumpText(static_cast<const TXMLCommentTag&>(node).Text()) + "'";
    case TXMLNodeKind::Instruction:
      return "?'" + DumpText(static_cast<const TXMLInstructionTag&>(node).Text()) + "'";
    case TXMLNodeKind::Tag:
      break;
    default:
      return "<" + node.GetQualifiedName() + ">";
  }
  const auto& tag = static_cast<const TXMLTag&>(node);
  std::string out = tag.GetQualifiedName();
  for (int i = 0; i < tag.GetAttributeCount(); ++i) {
    const TXMLAttribute* a = tag.GetAttributeItem(i);
    out += (i == 0 ? "(" : ",") + a->GetQualifiedName() + "='" + DumpText(a->Value()) + "'";
  }
  if (tag.GetAttributeCount() > 0) out += ")";
  if (!tag.Value().empty()) out += "='" + DumpText(tag.Value()) + "'";
  for (int i = 0; i < tag.GetChildCount(); ++i) {
    out += (i == 0 ? "{" : ",") + DumpNode(*tag.GetChild(i));
  }
  if (tag.GetChildCount() > 0) out += "}";
  return out;
}

inline std::string DumpTree(const TXMLSimpleDocument& doc) {
  return doc.Root() ? DumpNode(*doc.Root()) : "-";
}

// Well-formed documents of the kinds the server reads: SOAP envelopes, CR LF
// files with quotes and references, a prolog with a document type, raw UTF-8,
// a generated list. Text only before an element's first child.
inline std::vector<std::string> SampleDocuments() {
  std::vector<std::string> docs = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:ns1=\"urn:kuvo\">\n"
      "<SOAP-ENV:Body>\n"
      "<ns1:ExecuteEvent "
      "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "<SessionId xsi:type=\"xsd:string\">0123456789abcdef0123456789abcdef</SessionId>\n"
      "<EventName xsi:type=\"xsd:string\">FormMain.Button1.OnClick</EventName>\n"
      "<Input xsi:type=\"xsd:string\">Edit1.Text=M&#252;ller &amp; S&#xF6;hne||"
      "Memo1.Lines=a&#xD;&#xA;b &lt;c&gt;</Input>\n"
      "</ns1:ExecuteEvent>\n"
      "</SOAP-ENV:Body>\n"
      "</SOAP-ENV:Envelope>\n",

      "<?xml version='1.0'?>\r\n<!-- settings -->\r\n"
      "<config version='2' name=\"it's\">\r\n"
      "  <item key='a\"b' value=\"&quot;q&apos;\"/>\r\n"
      "  <item key=\"x\" value=''></item>\r\n"
      "  <text>  leading and trailing  </text>\r\n"
      "  <multi>line1\r\nline2\nline3</multi>\r\n"
      "  <empty/>\r\n"
      "</config>\r\n",

      "<!DOCTYPE application SYSTEM \"application.dtd\">\n"
      "<application lang=\"pt\">\n"
      "  <?xml-stylesheet type=\"text/xsl\" href=\"x.xsl\"?>\n"
      "  <!-- a comment -->\n"
      "  <title>Pedido de patente &#8364; 100 &#x1F600;</title>\n"
      "  <applicants><applicant seq=\"1\"><name>Jo&#227;o</name></applicant>"
      "<applicant seq=\"2\"><name>Zo&#xEB;</name></applicant></applicants>\n"
      "</application>",

      "<r><t>a\xC3\xA7\xC3\xA3o \xC3\xBC \xE2\x82\xAC</t><t a=\"\xC3\xB1\"/></r>",

      "<a/>",

      "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
      "<m:Reply xmlns:m=\"urn:kuvo\"><return>resultcode=0||message=wait</return>"
      "<empty></empty></m:Reply></S:Body></S:Envelope>",
  };
  std::string list = "<list count=\"200\">\n";
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    list += "  <rec id=\"" + n + "\" flag='y'><name>Name " + n + " &amp; co</name><val>" + n +
            ".5</val></rec>\n";
  }
  docs.push_back(list + "</list>\n");
  return docs;
}

// A temporary folder holding one file "doc.xml".
class TempFile {
 public:
  explicit TempFile(const std::string& content) : path_(dir_.Write("doc.xml", content)) {}
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
};

// Runs "xmllint --noout" over the files, a few hundred at a time: the output
// of every run that failed (it names the files and what is wrong), or the
// empty text when xmllint accepts them all.
inline std::string XmllintRejects(const std::vector<std::string>& files, const TempDir& dir) {
  constexpr size_t kBatch = 400;
  std::string rejects;
  for (size_t first = 0; first < files.size(); first += kBatch) {
    std::vector<std::string> argv = {"xmllint", "--noout"};
    for (size_t i = first; i < files.size() && i < first + kBatch; ++i) argv.push_back(files[i]);
    const std::string log = dir / ("xmllint" + std::to_string(first) + ".txt");
    const TProcessResult r = RunProcess(argv, "", std::chrono::seconds(120), log);
    if (!r.Succeeded()) rejects += r.error + ReadFile(log) + "\n";
  }
  return rejects;
}

}  // namespace kuvo::test
