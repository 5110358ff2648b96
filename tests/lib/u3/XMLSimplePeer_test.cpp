// The simple XML parser and writer against real peers: Python's expat reads
// the same documents into the same trees, and xmllint accepts everything the
// writer produces.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "XMLSimple.h"
#include "XMLSimple_testutil.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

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

// Mirrors esc() in the Python script so that both dumps agree byte for byte. CR LF is first folded
// to LF, and only then are backslash, LF, CR and tab escaped; in the other order a CR would
// already have become "\\r". After an erase the search resumes at the same index, which now holds
// the LF. Example: "a\r\nb\\" gives "a\\nb\\\\".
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

// Writes the same line the script writes for an element: two spaces per depth, the qualified name,
// each attribute in document order, and " text=" when the value has any non-blank character. Only
// element children recurse, because expat's start handler fires only for elements, so comments and
// instructions produce no line.
void DumpLikeExpat(const TXMLTag& tag, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + tag.GetQualifiedName();
  for (int i = 0; i < tag.GetAttributeCount(); ++i) {
    const TXMLAttribute* a = tag.GetAttributeItem(i);
    out += ' ' + a->GetQualifiedName() + '=' + Escape(a->GetValue());
  }
  // GetValue gives the decoded value, with references resolved, which is what expat hands to the
  // character handler.
  const std::string text = tag.GetValue();
  bool blank = true;
  // The cast makes bytes 0x80 and above count as non-blank, as the script's ord(c) > 32 does for
  // decoded non-ASCII characters. NUL and the other controls count as blank.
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

// All sample documents go to a single python3 run, and each document's dump ends in "=====\n" on
// both sides, so one string comparison checks every tree and shows which one differs.
TEST(SimpleXmlParserTest, TreesMatchPythonExpat) {
  test::TempDir dir;
  const std::string script = dir.Write("dump.py", kExpatDump);
  const auto docs = test::SampleDocuments();
  std::vector<std::string> argv = {"python3", script};
  std::string ours;
  for (size_t i = 0; i < docs.size(); ++i) {
    argv.push_back(dir.Write("in" + std::to_string(i) + ".xml", docs[i]));
    // Root() is dereferenced, so every sample document must have a root.
    DumpLikeExpat(*ParseSimpleXML(docs[i])->Root(), 0, ours);
    ours += "=====\n";
  }
  const std::string output = dir / "expat.txt";
  TProcessResult r = RunProcess(argv, "", 60s, output);
  // On failure the message shows the process error and whatever the script printed, such as a
  // Python traceback.
  ASSERT_TRUE(r.Succeeded()) << r.error << test::ReadFile(output);
  EXPECT_EQ(ours, test::ReadFile(output));
}

// Writes every sample, a lenient document and a model-built one to files, then runs xmllint
// --noout once over all of them. xmllint exits with failure if any file is not well-formed, and
// the log is shown with the failure.
TEST(SimpleXmlWriterTest, XmllintAcceptsEverythingWritten) {
  std::vector<std::unique_ptr<TXMLSimpleDocument>> docs;
  for (const std::string& text : test::SampleDocuments()) docs.push_back(ParseSimpleXML(text));
  // Lenient input that the writer has to repair.
  docs.push_back(ParseSimpleXML(
      "<a x='say \"hi\" & <bye>' y=\"it's\"><!--a--b---><b>x & y ]]> &lt;</b><?pi d?></a>"));
  // Built through the model with every reserved character.
  auto built = std::make_unique<TXMLSimpleDocument>();
  // SetUTF8 adds the declaration with encoding UTF-8, so xmllint reads the euro sign's three bytes
  // as one character.
  built->SetUTF8(true);
  built->AddComment(" built - ");
  TXMLTag* root = built->CreateRoot("m:root");
  // The m prefix of the root has to be declared, or xmllint would reject the output for an unbound
  // namespace prefix.
  root->AddAttribute("xmlns:m", "urn:m");
  // The attribute holds every character that needs escaping, including the line ends and tab, and
  // a "]]>" that is harmless inside an attribute.
  root->AddAttribute("all", "&'><\"\r\n\t]]>");
  // In element text, "]]>" must be written with its ">" escaped, as the writer test's "]]&gt;"
  // case shows.
  root->AddTag("m:text", "  &'><\"\r\n]]> \xE2\x82\xAC");
  root->AddTag("empty");
  root->AddTag("group")->AddTag("leaf", "1")->AddAttribute("n", "v");
  // A comment of "--" alone must be split by the writer, or the output would hold an illegal
  // double hyphen.
  root->AddComment("--");
  root->AddInstruction("target data");
  docs.push_back(std::move(built));

  test::TempDir dir;
  std::vector<std::string> argv = {"xmllint", "--noout"};
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string file = dir / ("out" + std::to_string(i) + ".xml");
    // SaveToFile writes GetXMLText plus a final CR LF, as the writer tests check.
    docs[i]->SaveToFile(file);
    argv.push_back(file);
  }
  const std::string log = dir / "xmllint.txt";
  TProcessResult r = RunProcess(argv, "", 60s, log);
  EXPECT_TRUE(r.Succeeded()) << r.error << test::ReadFile(log);
}

// ---- the writer never writes ill-formed XML ----------------------------------------

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD, what stands for a character XML forbids

// Stored values (as the parser leaves them) written as element text and as
// attribute value.
TEST(XmlWriterWellFormed, ReferencesAndForbiddenCharactersAreRepaired) {
  // Each case holds a stored value, set raw as the parser would leave it, and the exact form the
  // writer must give it in both an attribute and an element.
  const struct {
    const char* name;
    std::string stored;
    std::string written;
  } cases[] = {
      {"undeclared entity", "a&nbsp;b&z;", "a&amp;nbsp;b&amp;z;"},
      {"ampersands that start nothing", "a & b &; &1; &#; &#x;", "a &amp; b &amp;; &amp;1; &amp;#; &amp;#x;"},
      {"references to C0 controls", "&#1;&#x1F;&#0;", "&amp;#1;&amp;#x1F;&amp;#0;"},
      {"references to a surrogate and to U+FFFE", "&#xD800;&#xFFFE;", "&amp;#xD800;&amp;#xFFFE;"},
      {"references beyond Unicode", "&#x110000;&#99999999999;", "&amp;#x110000;&amp;#99999999999;"},
      {"upper-case X and no semicolon", "&#X41;&#65", "&amp;#X41;&amp;#65"},
      {"valid references stay", "&amp;&lt;&gt;&quot;&apos;&#65;&#x41;&#x10FFFF;&#9;&#xA;",
       "&amp;&lt;&gt;&quot;&apos;&#65;&#x41;&#x10FFFF;&#9;&#xA;"},
      {"raw C0 controls", "a\x01" "b\x1F\x0B\x0C\x7F"s + '\0' + "c", "a" + kR + "b" + kR + kR + kR + "\x7F" + kR + "c"},
      {"U+FFFE and U+FFFF", "x\xEF\xBF\xBE\xEF\xBF\xBF", "x" + kR + kR},
      {"bytes that are no UTF-8", "\xFF-\xC3(-\xED\xA0\x80-\xC0\xAF-\xF0\x9F\x98",
       kR + "-" + kR + "(-" + kR + kR + kR + "-" + kR + kR + "-" + kR + kR + kR},
      {"valid UTF-8 stays", "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  test::TempDir dir;
  std::vector<std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TXMLSimpleDocument doc;
    TXMLTag* root = doc.CreateRoot("r");
    // SetStoredValue bypasses the model's escaping, so the writer alone has to repair references
    // and bytes that XML forbids.
    root->AddAttribute("a", "")->SetStoredValue(c.stored);
    root->AddTag("t")->SetStoredValue(c.stored);
    const std::string text = doc.GetXMLText();
    // The same repair applies in both places. The layout is fixed: root start tag, CR LF, a
    // four-space indent, then the child.
    EXPECT_EQ(text, "<r a=\"" + c.written + "\">\r\n    <t>" + c.written + "</t>\r\n</r>");
    // What reads back through the model is what the stored text read as,
    // except for the characters that had to be replaced.
    if (c.written.find(kR) == std::string::npos) {
      // Where nothing was replaced, the written text must read back to the same decoded value.
      // Example: "a&nbsp;b" reads as "a&nbsp;b" because undeclared references are left as they
      // stand. It is written as "a&amp;nbsp;b", which decodes once back to "a&nbsp;b".
      EXPECT_EQ(ParseSimpleXML(text)->Root()->GetChild(0)->GetValue(),
                root->GetChild(0)->GetValue());
    }
    files.push_back(dir.Write(std::to_string(files.size()) + ".xml", text));
  }
  // XmllintRejects returns an empty string when xmllint accepts every file.
  EXPECT_EQ(test::XmllintRejects(files, dir), "");
}

// Other nodes and the prolog, built through the model.
TEST(XmlWriterWellFormed, PrologCommentsAndInstructionsAreRepaired) {
  // Each case builds a document through a function and gives the exact text expected.
  const struct {
    const char* name;
    std::function<void(TXMLSimpleDocument&)> build;
    std::string written;
  } cases[] = {
      {"comment and instruction texts",
       [](TXMLSimpleDocument& d) {
         TXMLTag* r = d.CreateRoot("r");
         // Three repairs happen here. The control becomes U+FFFD, "--" becomes "- -", and a space
         // goes after the trailing hyphen so that "-->" does not follow a hyphen.
         r->AddComment("a\x01--b-");
         // "?>" inside the instruction data is opened to "? >" so that the instruction does not
         // end early.
         r->AddInstruction("pi a\x02?>b");
         // AddTag escapes markup characters, but a raw control has no legal escape, so the writer
         // still replaces it.
         r->AddTag("t", "x\x03y");  // escaped by the model, still forbidden
       },
       "<r>\r\n    <!--a" + kR + "- -b- -->\r\n    <?pi a" + kR + "? >b?>\r\n    <t>x" + kR +
           "y</t>\r\n</r>"},
      {"declaration without attributes",
       [](TXMLSimpleDocument& d) {
         // A declaration with no attributes is still written with version="1.0", since XML
         // requires a version.
         d.AddDescription();
         d.CreateRoot("r");
       },
       "<?xml version=\"1.0\"?>\r\n<r></r>"},
      {"declaration added after a comment goes first",
       [](TXMLSimpleDocument& d) {
         // The comment is added first, and SetUTF8 then adds the declaration after it. The writer
         // still puts the declaration first, as XML demands.
         d.AddComment("c");
         d.SetUTF8(true);
         d.CreateRoot("r");
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!--c-->\r\n<r></r>"},
      {"one declaration and one document type",
       [](TXMLSimpleDocument& d) {
         // The system id holds both quote kinds, so it is written in double quotes with the double
         // quote as %22. Only the first declaration and the first doctype are written, and the
         // declaration comes before the doctype even though the doctype was added first.
         d.AddDoctype("r")->SetSystemId("a\"b'c");
         d.AddDescription()->AddAttribute("standalone", "yes");
         d.AddDescription()->AddAttribute("version", "1.1");
         d.AddDoctype("r");
         d.CreateRoot("r");
       },
       "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<!DOCTYPE r SYSTEM \"a%22b'c\">\r\n<r></r>"},
      {"declaration in the order XML requires",
       [](TXMLSimpleDocument& d) {
         // The attribute names match without regard to letter case and are written in lower case.
         // They come out in the order version, encoding, standalone, whatever order they were
         // added in.
         TXMLDescriptionTag* decl = d.AddDescription();
         decl->AddAttribute("STANDALONE", "no");
         decl->AddAttribute("encoding", "UTF-8");
         decl->AddAttribute("version", "1.0");
         d.CreateRoot("r");
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\r\n<r></r>"},
      {"single-byte encoding keeps its bytes",
       [](TXMLSimpleDocument& d) {
         // In a single-byte encoding, bytes are not checked as UTF-8. The forbidden control
         // becomes "?", since U+FFFD has no byte in that encoding.
         d.AddDescription()->AddAttribute("encoding", "ISO-8859-1");
         d.CreateRoot("r", "")->SetStoredValue("\xE7\xE3o\x01");
       },
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<r>\xE7\xE3o?</r>"},
  };
  test::TempDir dir;
  std::vector<std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TXMLSimpleDocument doc;
    c.build(doc);
    const std::string text = doc.GetXMLText();
    EXPECT_EQ(text, c.written);
    files.push_back(dir.Write(std::to_string(files.size()) + ".xml", text));
  }
  EXPECT_EQ(test::XmllintRejects(files, dir), "");
}

// What cannot be written without changing what the document says is
// refused; XML names in every form the parser meets are written.
TEST(XmlWriterWellFormed, WhatCannotBeWrittenIsRefused) {
  // A non-empty message must be the prefix of the error thrown. An empty message means the
  // document must be written without an error.
  const struct {
    const char* name;
    std::string input;  // parsed, then written
    const char* message;  // prefix of the error; "" when it is written
  } cases[] = {
      {"quote in an element name", "<a'b/>", "Cannot write \"a'b\" as an XML name"},
      {"control in an element name", "<a\x01/>", "Cannot write \"a\x01\" as an XML name"},
      {"element name starting with a digit", "<r><1a/></r>", "Cannot write \"1a\" as an XML name"},
      {"element name starting with two colons", "<::a/>", "Cannot write \":a\" as an XML name"},
      {"attribute name with two colons", "<a x:y:z='1'/>", "Cannot write \"x:y:z\" as an XML name"},
      {"element name without a local part", "<a:/>", "Cannot write \"a:\" as an XML name"},
      {"bytes that are no UTF-8 in a name", "<a\xFF/>", "Cannot write"},
      {"reference in an attribute name", "<a x&#65;='1'/>", "Cannot write \"x&#65;\" as an XML name"},
      {"instruction target xml", "<a><?XML version='1.0'?></a>", "Cannot write the processing instruction"},
      {"instruction without a target", "<a><? x?></a>", "Cannot write the processing instruction"},
      {"unknown declaration attribute", "<?xml x='1' version='1.0'?><a/>", "Cannot write x=\"1\""},
      {"declaration version", "<?xml version='2.0'?><a/>", "Cannot write version=\"2.0\""},
      {"declaration encoding", "<?xml version='1.0' encoding='UTF 8'?><a/>", "Cannot write encoding"},
      {"public identifier", "<!DOCTYPE a PUBLIC '{x}' 'a.dtd'><a/>", "Cannot write \"{x}\" as a public"},
      {"names of every kind", "<S:E xmlns:S='u' a.b-c_d='1' _x='2'><\xC3\xA7\xC3\xA3o/><x\xC2\xB7y/></S:E>", ""},
      {"instruction targets", "<a><?xml-stylesheet href='x'?><?pi?></a>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser accepts each of these inputs; it is the writer that must refuse what cannot be
    // written as XML.
    auto doc = ParseSimpleXML(c.input);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(doc->GetXMLText());
      continue;
    }
    try {
      doc->GetXMLText();
      ADD_FAILURE() << "written";
    } catch (const EXMLSimpleException& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

}  // namespace
}  // namespace kuvo
