/*
 * Checks how the writer lays out and escapes documents, whether built through the model or parsed.
 * Each level is indented by four spaces, lines are joined by CR LF, and a leaf's text stays on its
 * own line. Every serialisation, whole or from one node, starts afresh and gives the same text.
 * Writing needs a document, and SaveToFile adds the final line end that GetXMLText leaves off.
 */
#include <gtest/gtest.h>

#include <string>

#include "XMLSimple.h"
#include "XMLSimple_testutil.h"

namespace kuvo {
namespace {

// SetUTF8 puts the declaration first. A leaf without a value is written as a start and end tag
// pair, never as an empty-element tag. The text ends after the root's end tag, with no line end.
TEST(SimpleXmlWriterTest, IndentsChildrenAndWritesLeavesOnOneLine) {
  TXMLSimpleDocument doc;
  doc.SetUTF8(true);
  TXMLTag* root = doc.CreateRoot("root");
  root->AddTag("child", "text");
  root->AddTag("group")->AddTag("leaf");
  EXPECT_EQ(doc.GetXMLText(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<root>\r\n"
            "    <child>text</child>\r\n"
            "    <group>\r\n"
            "        <leaf></leaf>\r\n"
            "    </group>\r\n"
            "</root>");
}

// The cases show the writer's rules. A parent's text is moved before its children. Blanks before a
// leaf's text are dropped but blanks after it are kept ("x "). Text that is only blanks is
// dropped. Comments are opened up where "--" would end them early.
TEST(SimpleXmlWriterTest, ParsedDocumentsAreWrittenSo) {
  const struct {
    const char* name;
    const char* input;
    const char* output;
  } cases[] = {
      {"empty child", "<a><b/></a>", "<a>\r\n    <b></b>\r\n</a>"},
      {"leaf loses leading blanks", "<a>  \r\n x </a>", "<a>x </a>"},
      {"blank leaf", "<a x='1'>   </a>", "<a x=\"1\"></a>"},
      {"text goes before children", "<a><b/>text</a>",
       "<a>\r\n    text\r\n    <b></b>\r\n</a>"},
      {"blank text of a parent is dropped", "<a>\n  <b>1</b>\n</a>",
       "<a>\r\n    <b>1</b>\r\n</a>"},
      {"deeper levels", "<a><b><c>1</c></b></a>",
       "<a>\r\n    <b>\r\n        <c>1</c>\r\n    </b>\r\n</a>"},
      {"quotes in attribute values", "<a x='say \"hi\"' y=\"it's\" z='&amp;&#38;'/>",
       "<a x=\"say &quot;hi&quot;\" y=\"it's\" z=\"&amp;&#38;\"></a>"},
      {"bare ampersand, undeclared entity and ]]>", "<a>x & y &lt; ]]> &z;</a>",
       "<a>x &amp; y &lt; ]]&gt; &amp;z;</a>"},
      {"prolog and other nodes",
       "<?xml version='1.0'?><!--c--><!DOCTYPE a PUBLIC 'p' 's\"'><a><!--x--><?pi d?></a>",
       "<?xml version=\"1.0\"?>\r\n<!--c-->\r\n<!DOCTYPE a PUBLIC \"p\" 's\"'>\r\n"
       "<a>\r\n    <!--x-->\r\n    <?pi d?>\r\n</a>"},
      {"comment that would end early", "<a><!--a--b---></a>",
       "<a>\r\n    <!--a- -b- -->\r\n</a>"},
      {"comment starting with a dash", "<a><!--- x --></a>", "<a>\r\n    <!--- x -->\r\n</a>"},
      {"text of a parent without blanks around it", "<a>\n  t \n <b/></a>",
       "<a>\r\n    t\r\n    <b></b>\r\n</a>"},
      {"prefixes kept", "<S:E xmlns:S='u'><S:B/></S:E>",
       "<S:E xmlns:S=\"u\">\r\n    <S:B></S:B>\r\n</S:E>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSimpleXML(c.input)->GetXMLText(), c.output);
  }
}

// What the writer writes reads back to a tree that is written the same:
// loading and saving a file again and again changes nothing after the first
// save.
TEST(SimpleXmlWriterTest, WrittenTextIsWrittenAgainUnchanged) {
  // Round trip to a fixed point. Each input is parsed and written once, and the written text must
  // then parse to a tree that writes back to exactly the same string.
  const char* inputs[] = {
      "<a>text<b/></a>",
      "<a>\n  two\r\n  lines \n<b>x</b><c/></a>",
      "<a><!--a b--><!--  --><!--- x --><!---y--><b/></a>",
      "<!--p q--><a x:y='1' z='2'/>",
      "<a><b>in<c>deeper</c></b>after</a>",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const std::string once = ParseSimpleXML(input)->GetXMLText();
    EXPECT_EQ(ParseSimpleXML(once)->GetXMLText(), once);
  }
}

// Writing the same document twice must give equal text, so no state from one write may leak into
// the next.
TEST(SimpleXmlWriterTest, EachSerialisationStartsAfresh) {
  auto doc = ParseSimpleXML("<?xml version='1.0'?><a><b><c/></b></a>");
  const std::string first = doc->GetXMLText();
  EXPECT_EQ(doc->GetXMLText(), first);
  EXPECT_TRUE(first.starts_with("<?xml"));

  TXMLBaseTag* b = doc->Root()->GetChild(0);
  std::string one, two;
  // WriteXML on a child starts at depth zero, not at the child's depth in the tree. Writing it
  // twice into fresh strings gives the same text.
  b->WriteXML(one);
  b->WriteXML(two);
  EXPECT_EQ(one, "<b>\r\n    <c></c>\r\n</b>");
  EXPECT_EQ(two, one);
  // Indent() is empty again after the writes above, so the indentation that a write builds up is
  // not left on the document.
  EXPECT_EQ(doc->Indent(), "");

  // Even with an indent set beforehand, two consecutive serialisations must agree.
  doc->SetIndent("    ");
  EXPECT_EQ(doc->GetXMLText(), doc->GetXMLText());
}

// Values given through the model are escaped when stored. In an attribute, CR and LF are written
// as character references so that a reader's attribute normalisation cannot turn them into spaces.
TEST(SimpleXmlWriterTest, ValuesFromTheModelAreEscaped) {
  TXMLSimpleDocument doc;
  TXMLTag* root = doc.CreateRoot("r");
  root->AddAttribute("a", "<&>\"'\r\n");
  root->AddTag("t", "x<y & \"z\"");
  EXPECT_EQ(doc.GetXMLText(),
            "<r a=\"&lt;&amp;&gt;&quot;&apos;&#xD;&#xA;\">\r\n"
            "    <t>x&lt;y &amp; &quot;z&quot;</t>\r\n"
            "</r>");
}

// A tag constructed with no document must refuse to write, with exactly this message, instead of
// writing anything.
TEST(SimpleXmlWriterTest, NodeWithoutDocumentIsRefused) {
  TXMLTag orphan(nullptr, nullptr, "x", "");
  std::string text;
  try {
    orphan.WriteXML(text);
    ADD_FAILURE();
  } catch (const EXMLSimpleException& e) {
    EXPECT_STREQ(e.what(), "The XML-document is not assigned!");
  }
}

// The saved file holds GetXMLText plus one CR LF. A path whose directory does not exist raises
// EEnvironmentError, not an XML error.
TEST(SimpleXmlWriterTest, SaveToFileAddsALineEnd) {
  test::TempDir dir;
  auto doc = ParseSimpleXML("<a><b/></a>");
  doc->SaveToFile(dir / "out.xml");
  EXPECT_EQ(test::ReadFile(dir / "out.xml"), doc->GetXMLText() + "\r\n");
  EXPECT_THROW(doc->SaveToFile(dir / "missing/out.xml"), EEnvironmentError);
}

}  // namespace
}  // namespace kuvo
