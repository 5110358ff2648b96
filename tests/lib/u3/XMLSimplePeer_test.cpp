// The simple XML parser and writer against real peers: Python's expat reads
// the same documents into the same trees, and xmllint accepts everything the
// writer produces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "XMLSimple.h"
#include "XMLSimple_testutil.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// One line per element in document order: depth, qualified name, attributes
// and, when not blank, the text before the first child element; line ends
// folded to LF and control characters shown escaped.
constexpr const char* kExpatDump = R"PY(
import sys, xml.parsers.expat

def esc(s):
    s = s.replace('\r\n', '\n')
    return s.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r').replace('\t', '\\t')

def start(name, attrs):
    global out, stack
    if stack:
        stack[-1][2] = True
    line = '  ' * len(stack) + name
    for i in range(0, len(attrs), 2):
        line += ' ' + attrs[i] + '=' + esc(attrs[i + 1])
    entry = [line]
    out.append(entry)
    stack.append([entry, [], False])
def chars(data):
    if stack and not stack[-1][2]:
        stack[-1][1].append(data)
def end(name):
    entry, parts, _ = stack.pop()
    text = ''.join(parts)
    if any(ord(c) > 32 for c in text):
        entry[0] += ' text=' + esc(text)

for name in sys.argv[1:]:
    out, stack = [], []
    p = xml.parsers.expat.ParserCreate()
    p.ordered_attributes = True
    p.buffer_text = True
    p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, chars
    p.Parse(open(name, 'rb').read(), True)
    sys.stdout.buffer.write(''.join(e[0] + '\n' for e in out).encode('utf-8') + b'=====\n')
)PY";

std::string Escape(std::string s) {
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) {
    s.erase(at, 1);
  }
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

void DumpLikeExpat(const TXMLTag& tag, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + tag.GetQualifiedName();
  for (int i = 0; i < tag.GetAttributeCount(); ++i) {
    const TXMLAttribute* a = tag.GetAttributeItem(i);
    out += ' ' + a->GetQualifiedName() + '=' + Escape(a->GetValue());
  }
  const std::string text = tag.GetValue();
  bool blank = true;
  for (char c : text) blank = blank && static_cast<unsigned char>(c) <= 32;
  if (!blank) out += " text=" + Escape(text);
  out += '\n';
  for (int i = 0; i < tag.GetChildCount(); ++i) {
    const TXMLBaseTag* child = tag.GetChild(i);
    if (child->Kind() == TXMLNodeKind::Tag) {
      DumpLikeExpat(static_cast<const TXMLTag&>(*child), depth + 1, out);
    }
  }
}

TEST(SimpleXmlParserTest, TreesMatchPythonExpat) {
  test::TempDir dir;
  const std::string script = dir.Write("dump.py", kExpatDump);
  const auto docs = test::SampleDocuments();
  std::vector<std::string> argv = {"python3", script};
  std::string ours;
  for (size_t i = 0; i < docs.size(); ++i) {
    argv.push_back(dir.Write("in" + std::to_string(i) + ".xml", docs[i]));
    DumpLikeExpat(*ParseSimpleXML(docs[i])->Root(), 0, ours);
    ours += "=====\n";
  }
  const std::string output = dir / "expat.txt";
  TProcessResult r = RunProcess(argv, "", 60s, output);
  ASSERT_TRUE(r.Succeeded()) << r.error << test::ReadFile(output);
  EXPECT_EQ(ours, test::ReadFile(output));
}

TEST(SimpleXmlWriterTest, XmllintAcceptsEverythingWritten) {
  std::vector<std::unique_ptr<TXMLSimpleDocument>> docs;
  for (const std::string& text : test::SampleDocuments()) docs.push_back(ParseSimpleXML(text));
  // Lenient input that the writer has to repair.
  docs.push_back(ParseSimpleXML(
      "<a x='say \"hi\" & <bye>' y=\"it's\"><!--a--b---><b>x & y ]]> &lt;</b><?pi d?></a>"));
  // Built through the model with every reserved character.
  auto built = std::make_unique<TXMLSimpleDocument>();
  built->SetUTF8(true);
  built->AddComment(" built - ");
  TXMLTag* root = built->CreateRoot("m:root");
  root->AddAttribute("xmlns:m", "urn:m");
  root->AddAttribute("all", "&'><\"\r\n\t]]>");
  root->AddTag("m:text", "  &'><\"\r\n]]> \xE2\x82\xAC");
  root->AddTag("empty");
  root->AddTag("group")->AddTag("leaf", "1")->AddAttribute("n", "v");
  root->AddComment("--");
  root->AddInstruction("target data");
  docs.push_back(std::move(built));

  test::TempDir dir;
  std::vector<std::string> argv = {"xmllint", "--noout"};
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string file = dir / ("out" + std::to_string(i) + ".xml");
    docs[i]->SaveToFile(file);
    argv.push_back(file);
  }
  const std::string log = dir / "xmllint.txt";
  TProcessResult r = RunProcess(argv, "", 60s, log);
  EXPECT_TRUE(r.Succeeded()) << r.error << test::ReadFile(log);
}

}  // namespace
}  // namespace kuvo
