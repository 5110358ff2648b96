/*
 * Covers the lenient parser, its tokenizer, the document model and the prolog. Table-driven tests
 * pair inputs with the tree DumpTree prints, or with the exact error message. The model tests pin
 * down the split between stored values, kept escaped, and decoded values. They also fix the lookup
 * of attributes and children by local name ignoring case, and how SetUTF8 maintains the single
 * declaration kept. Other tests check limits on nesting depth and attribute count, line ends, and
 * very long prologs.
 */
#include "XMLSimple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XMLSimpleParser.h"
#include "XMLSimple_testutil.h"

namespace kuvo {
namespace {

using test::DumpTree;

// ---- parser: accepted input ---------------------------------------------------

struct ParseCase {
  const char* name;
  std::string input;
  // As the cases show, DumpTree writes the name, then attributes in parentheses, then ='stored
  // value', then children in braces. A comment shows as !'text', an instruction as ?'text', and a
  // document with no root as "-".
  std::string tree;  // DumpTree of the result
};

// In these cases, a lone LF or CR becomes CR LF in the stored value. End tags match without regard
// to case, and anything after the root is ignored. Values stay escaped as written, a NUL counts as
// whitespace, and "</>" closes the open element.
TEST(SimpleXmlParserTest, AcceptedDocumentsGiveTheseTrees) {
  const ParseCase cases[] = {
      {"empty child", "<a><b/></a>", "a{b}"},
      {"text after child", "<a><b/>text</a>", "a='text'{b}"},
      {"line break kept as CR LF", "<a>\r\n<b/></a>", "a='\\r\\n'{b}"},
      {"LF and CR become CR LF", "<a>x\ny\rz</a>", "a='x\\r\\ny\\r\\nz'"},
      {"quoted attribute", "<a x='1'/>", "a(x='1')"},
      {"end tag in other case", "<a>x</A>", "a='x'"},
      {"nothing after the root", "<a/><b/>garbage <<", "a"},
      {"values stay escaped", "<a x=\"&lt;\">&amp;&#65;</a>", "a(x='&lt;')='&amp;&#65;'"},
      {"doubled quotes", "<a x='it''s' y=\"a'b\"/>", "a(x='it''s',y='a'b')"},
      {"symbols inside quotes", "<a x='<>/=?!'/>", "a(x='<>/=?!')"},
      {"prefixed names", "<S:E xmlns:S='u'><S:B/></s:e>", "S:E(xmlns:S='u'){S:B}"},
      {"comment child", "<a><!--x--></a>", "a{!'x'}"},
      {"comment as it stands", "<a><!--a b--></a>", "a{!'a b'}"},
      {"comment with blanks", "<a><!-- x --></a>", "a{!' x '}"},
      {"instruction child", "<a><?pi data?><b/></a>", "a{?'pi data',b}"},
      {"blank runs are values", "<a>\n  <b>x</b>\n</a>", "a='\\r\\n  '{b='x'}"},
      {"NUL is blank", std::string("<a\0x='1'/>", 10), "a(x='1')"},
      {"no input", "", "-"},
      {"declaration only", "<?xml version='1.0'?>", "-"},
      {"no end tag name", "<a>x</>", "a='x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseSimpleXML(c.input);
    EXPECT_EQ(DumpTree(*doc), c.tree);
  }
}

// Only three prolog items are kept: the first declaration, the comment and the doctype. The other
// instruction and the second declaration are dropped.
TEST(SimpleXmlParserTest, PrologKeepsDeclarationDoctypeAndComments) {
  auto doc = ParseSimpleXML(
      "<?xml version=\"1.0\" encoding='UTF-8'?>\r\n"
      "<?skipped x='1'?><?xml version='2'?>\r\n"
      "<!-- prolog -->\r\n"
      "<!DOCTYPE app PUBLIC \"-//P//EN\" 'app.dtd'>\r\n"
      "<app/>");
  ASSERT_EQ(doc->GetPrologCount(), 3);
  auto* decl = static_cast<TXMLDescriptionTag*>(doc->GetPrologItem(0));
  ASSERT_EQ(decl->Kind(), TXMLNodeKind::Description);
  EXPECT_EQ(decl->GetAttribute("version"), "1.0");
  // Declaration attributes are found without regard to letter case, and UTF8() follows the
  // encoding attribute.
  EXPECT_EQ(decl->GetAttribute("ENCODING"), "UTF-8");
  EXPECT_TRUE(doc->UTF8());
  EXPECT_EQ(static_cast<TXMLCommentTag*>(doc->GetPrologItem(1))->Text(), " prolog ");
  auto* dt = static_cast<TXMLDoctypeTag*>(doc->GetPrologItem(2));
  ASSERT_EQ(dt->Kind(), TXMLNodeKind::Doctype);
  EXPECT_EQ(dt->Name(), "app");
  EXPECT_EQ(dt->IdKind(), TXMLDoctypeIdKind::Public);
  EXPECT_EQ(dt->PublicId(), "-//P//EN");
  EXPECT_EQ(dt->SystemId(), "app.dtd");
  EXPECT_EQ(doc->Root()->Name(), "app");
}

// Only "UTF-8" in any letter case sets UTF8. A declaration without an encoding, or no declaration
// at all, leaves it false.
TEST(SimpleXmlParserTest, EncodingNameIsComparedWithoutLetterCase) {
  const struct {
    const char* decl;
    bool utf8;
  } cases[] = {
      {"<?xml version='1.0' encoding='UTF-8'?>", true},
      {"<?xml version='1.0' encoding='utf-8'?>", true},
      {"<?xml version='1.0' encoding='Utf-8'?>", true},
      {"<?xml version='1.0' encoding='ISO-8859-1'?>", false},
      {"<?xml version='1.0'?>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl);
    EXPECT_EQ(ParseSimpleXML(std::string(c.decl) + "<a/>")->UTF8(), c.utf8);
  }
}

// ---- parser: rejected input ---------------------------------------------------

struct RejectCase {
  const char* name;
  std::string input;
  // A message ending in "*" is matched as a prefix, with the asterisk removed before comparing.
  std::string message;  // expected exactly, or as prefix when ending in "*"
};

TEST(SimpleXmlParserTest, RejectedDocumentsGiveTheseErrors) {
  const RejectCase cases[] = {
      {"input ends inside the root's text", "<a>text", "XML - Parser error! The input ends*"},
      {"input ends after a child", "<a><b/>", "XML - Parser error! The input ends*"},
      {"input ends in a start tag", "<a x='1'", "XML - Parser error! The input ends*"},
      {"input ends in an end tag", "<a></a", "XML - Parser error! The input ends*"},
      {"text after a child", "<a>x<b/>y</a>", "Parser error! Line 0 column 11 word <"},
      {"unquoted value", "<a x=1/>", "Parser error! Line 0 column 7 word 1"},
      {"repeated attribute", "<a x='1' X='2'/>", "The attribute with name X already exists!"},
      {"prefixed duplicate of local", "<a xmlns:m='u' m='1'/>",
       "The attribute with name m already exists!"},
      {"prefixed attribute twice", "<a x:y='1' x:y='2'/>",
       "The attribute with name x:y already exists!"},
      {"prefixed attribute twice in other case", "<a x:y='1' X:Y='2'/>",
       "The attribute with name X:Y already exists!"},
      {"empty prefix written as a prefixed one's local name", "<a x:y='1' :y='2'/>",
       "The attribute with name :y already exists!"},
      {"CDATA", "<a><![CDATA[x]]></a>", "Parser error! Line 0 column 16 word [CDATA[x]]"},
      {"pseudo-attribute before declaration", "<?pi x='1'?><a/>",
       "Parser error! Line 0 column 8 word ="},
      {"end tag mismatch", "<a><b></a></b>", "Parser error! Line 0 column 10 word a"},
      {"internal subset", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", "Parser error!*"},
      {"doctype without id", "<!DOCTYPE a><a/>", "Parser error! Line 0 column 13 word >"},
      {"doctype in an element", "<a><!DOCTYPE a SYSTEM 'x'></a>", "Parser error!*"},
      {"markup after <!", "<!ELEMENT a><a/>", "Parser error! Line 0 column 10 word ELEMENT"},
      {"open quote", "<a x='1/>", "Parser error! Line 0 column 6: quoted*"},
      {"open comment", "<!-- x", "There is't end of the comment!"},
      {"declaration cut", "<?xml version", "XML - Parser error!"},
      {"doctype cut", "<!DOCTYPE a SYSTEM", "XML - Parser error!"},
      {"stray =", "<a = 'x'/>", "Parser error! Line 0 column 5 word ="},
      {"instruction in root start tag", "<a ?>", "Parser error! Line 0 column 5 word ?"},
      {"text before markup", "hello<a/>", "Parser error! Line 0 column 6 word hello"},
      {"error line and column", "<a>\r\n  <b>\n  </c>", "Parser error! Line 2 column 6 word c"},
      {"second root by end tag", "</a>", "Parser error! Line 0 column 4 word a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseSimpleXML(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const EXMLSimpleException& e) {
      std::string expected = c.message;
      if (expected.ends_with('*')) {
        expected.pop_back();
        EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
      } else {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

// Nesting 100000 levels deep must raise the library's exception. One level less than kMaxDepth
// must still parse.
TEST(SimpleXmlParserTest, HostileShapesAreRefusedOrHandledQuickly) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_THROW(ParseSimpleXML(deep), EXMLSimpleException);

  std::string nested;
  for (int i = 0; i < TXMLParser::kMaxDepth - 1; ++i) nested += "<a>";
  for (int i = 0; i < TXMLParser::kMaxDepth - 1; ++i) nested += "</a>";
  EXPECT_NO_THROW(ParseSimpleXML(nested));

  // Many attributes: the duplicate test must not be quadratic.
  std::string wide = "<a";
  // The 50000 attributes check that the duplicate search stays fast. "N49999" clashes with
  // "n49999" because case is ignored.
  for (int i = 0; i < 50000; ++i) wide += " n" + std::to_string(i) + "=''";
  EXPECT_EQ(ParseSimpleXML(wide + "/>")->Root()->GetAttributeCount(), 50000);
  EXPECT_THROW(ParseSimpleXML(wide + " N49999=''/>"), EXMLSimpleException);
}

// LoadSimpleXML drops junk and a byte-order mark before the first tag. A missing file raises
// EEnvironmentError.
TEST(SimpleXmlParserTest, LoadSimpleXmlSkipsEverythingBeforeTheFirstTag) {
  test::TempFile file("junk \xEF\xBB\xBF <a>x</a>");
  EXPECT_EQ(DumpTree(*LoadSimpleXML(file.path())), "a='x'");
  EXPECT_THROW(LoadSimpleXML(file.path() + ".missing"), EEnvironmentError);
}

// The spaces around "=" are skipped, and "'x''y'" gives one string token that keeps the doubled
// quote. After the 14 characters up to ">", the column is 15.
TEST(SimpleXmlParserTest, TokensAndRawText) {
  TXMLParser parser("<a b = 'x''y'>\r\n text -->rest");
  TWord w;
  const std::pair<TWordKind, std::string> expected[] = {
      {TWordKind::wkSymbol, "<"}, {TWordKind::wkWord, "a"},       {TWordKind::wkWord, "b"},
      {TWordKind::wkSymbol, "="}, {TWordKind::wkString, "x''y"}, {TWordKind::wkSymbol, ">"},
  };
  for (const auto& [kind, text] : expected) {
    ASSERT_TRUE(parser.GetWord(w, false));
    EXPECT_EQ(w.Kind, kind);
    EXPECT_EQ(w.Text, text);
  }
  EXPECT_EQ(parser.LineIndex(), 0);
  EXPECT_EQ(parser.Column(), 15);
  std::string text;
  EXPECT_TRUE(parser.ReadUntil("-->", true, text));
  EXPECT_EQ(text, "\r\n text ");
  EXPECT_EQ(parser.LineIndex(), 1);
  EXPECT_EQ(parser.Column(), 10);
  // With no "<" left, ReadUntil returns false and hands back the rest followed by CR LF. After
  // that, GetWord returns false at the end of input when told not to require a word, and throws
  // when it is told to.
  EXPECT_FALSE(parser.ReadUntil("<", false, text));
  EXPECT_EQ(text, "rest\r\n");
  EXPECT_FALSE(parser.GetWord(w, false));
  EXPECT_THROW(parser.GetWord(w, true), EXMLSimpleException);
}

// ---- model -------------------------------------------------------------------------

TEST(SimpleXmlModelTest, ValuesAreEscapedOnceAndUnescapedOnce) {
  const struct {
    const char* stored;
    const char* value;
  } cases[] = {
      {"a&amp;b&lt;c", "a&b<c"},
      {"&amp;&apos;&gt;&lt;&quot;&#xA;&#xD;", "&'><\"\n\r"},
      {"&amp;#38;", "&#38;"},  // a reference is decoded once, not twice
      {"&amp;lt;", "&lt;"},
      {"&#38;&#x41;&#xe9;", "&A\xC3\xA9"},
      {"&#x1F600;&#8364;", "\xF0\x9F\x98\x80\xE2\x82\xAC"},
      {"&#xD800;&#0;&#x110000;&#X41;&#65&#;&#x;&#1a;", "&#xD800;&#0;&#x110000;&#X41;&#65&#;&#x;&#1a;"},
      {"&foo; & &amp", "&foo; & &amp"},
      {"&#1a&amp;", "&#1a&"},
      {"plain", "plain"},
  };
  TXMLSimpleDocument doc;
  TXMLTag* root = doc.CreateRoot("r");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    root->SetStoredValue(c.stored);
    EXPECT_EQ(root->GetValue(), c.value);
    EXPECT_EQ(root->GetText(), c.value);
  }
  TXMLTag* x = root->AddTag("x", "a&b<c");
  EXPECT_EQ(x->Value(), "a&amp;b&lt;c");
  EXPECT_EQ(x->GetValue(), "a&b<c");
  // SetValue escapes the five markup characters and writes LF and CR as references, while the tab
  // stays raw.
  x->SetValue("&'><\"\n\r\t");
  EXPECT_EQ(x->Value(), "&amp;&apos;&gt;&lt;&quot;&#xA;&#xD;\t");
  EXPECT_EQ(x->GetValue(), "&'><\"\n\r\t");
}

// A value's CR LF as the toolkits write it: every form reads as one CR LF, in
// a short text and in a long one (read by other loops), and a leading
// byte-order mark is not part of the document.
TEST(SimpleXmlParserTest, LineEndsOfAValueReadAsXmlReadsThem) {
  // Each form is tried with and without a byte-order mark. It is also tried with 40 filler
  // characters, so that the value is long enough to go through other loops.
  const struct {
    const char* name;
    std::string lineEnd;
  } forms[] = {
      {"raw CR LF", "\r\n"},
      {"raw LF", "\n"},
      {"raw CR", "\r"},
      {"references", "&#13;&#10;"},
      {"LF reference", "&#10;"},
      {"CR reference, raw LF", "&#13;\n"},
      {"CR reference, raw CR LF", "&#13;\r\n"},
      {"hexadecimal CR reference, raw LF", "&#xD;\n"},
      {"lower-case hexadecimal, raw LF", "&#xd;\n"},
      {"leading zeros, raw LF", "&#x0D;\n"},
      {"decimal with zeros, raw LF", "&#013;\n"},
  };
  for (const auto& f : forms) {
    for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
      for (const std::string& filler : {std::string(), std::string(40, 'x')}) {
        SCOPED_TRACE(std::string(f.name) + (prefix.empty() ? "" : ", BOM") + (filler.empty() ? ", short" : ", long"));
        const std::string xml = prefix + "<a>{" + f.lineEnd + ";" + f.lineEnd + filler + "</a>";
        auto doc = ParseSimpleXML(xml);
        ASSERT_NE(doc->Root(), nullptr);
        // Every form reads as CR LF except the lone "&#10;", which stays a single LF. Example:
        // "&#13;\n" is a CR reference followed by a raw LF, and together they read as one CR LF.
        const std::string expected = f.lineEnd == "&#10;" ? "{\n;\n" + filler : "{\r\n;\r\n" + filler;
        EXPECT_EQ(doc->Root()->GetValue(), expected);
      }
    }
  }
  // A reference to another character before a raw line end keeps both.
  EXPECT_EQ(ParseSimpleXML("<a>&#65;\n&#x42;\n</a>")->Root()->GetValue(), "A\r\nB\r\n");
  // "&amp;#13;" decodes once, to the text "&#13;", not to a CR, and the raw LF after it still
  // becomes CR LF.
  EXPECT_EQ(ParseSimpleXML("<a>&amp;#13;\n</a>")->Root()->GetValue(), "&#13;\r\n");
}

// CreateRoot splits "SOAP-ENV:Envelope" into a prefix and a local name. FindAttribute compares
// local names ignoring case, so the qualified name "xmlns:m" finds nothing while "M" finds it.
TEST(SimpleXmlModelTest, AttributesAreFoundByLocalNameIgnoringCase) {
  TXMLSimpleDocument doc;
  TXMLTag* root = doc.CreateRoot("SOAP-ENV:Envelope");
  EXPECT_EQ(root->Prefix(), "SOAP-ENV");
  EXPECT_EQ(root->Name(), "Envelope");
  EXPECT_EQ(root->GetQualifiedName(), "SOAP-ENV:Envelope");
  root->AddAttribute("xmlns:m", "urn:m");
  root->AddAttribute("Type", "a<b");
  EXPECT_EQ(root->FindAttribute("xmlns:m"), nullptr);
  EXPECT_EQ(root->FindAttribute("M"), root->GetAttributeItem(0));
  EXPECT_EQ(root->GetAttribute("type"), "a<b");
  EXPECT_EQ(root->GetAttributeDef("missing", "def"), "def");
  EXPECT_EQ(root->GetAttributeItem(1)->Parent(), root);
  try {
    root->FindAttribute("q", true);
    ADD_FAILURE();
  } catch (const EXMLSimpleException& e) {
    EXPECT_STREQ(e.what(), "Attribute with name q not found");
  }
  // RemoveAttribute also matches without regard to case, and does nothing for a name that is not
  // there. An index past the end raises EListError.
  root->RemoveAttribute("TYPE");
  root->RemoveAttribute("none");
  EXPECT_EQ(root->GetAttributeCount(), 1);
  EXPECT_THROW(root->GetAttributeItem(1), EListError);
  EXPECT_THROW(root->AddAttribute("M", ""), EXMLSimpleException);
}

// A name that clashes by local name is refused whatever its prefix or case. After "n7" is removed,
// "p:n7" can be added again and found as "N7".
TEST(SimpleXmlModelTest, ManyAttributesKeepTheirLookupRules) {
  TXMLSimpleDocument doc;
  TXMLTag* root = doc.CreateRoot("r");
  for (int i = 0; i < 40; ++i) root->AddAttribute("p:n" + std::to_string(i), "");
  EXPECT_THROW(root->AddAttribute("N7", ""), EXMLSimpleException);
  // One written name twice would be ill-formed XML, whatever the case.
  EXPECT_THROW(root->AddAttribute("P:N7", ""), EXMLSimpleException);
  root->RemoveAttribute("n7");
  EXPECT_EQ(root->FindAttribute("N7"), nullptr);
  EXPECT_NE(root->AddAttribute("p:n7", "v"), nullptr);
  EXPECT_EQ(root->GetAttribute("N7"), "v");
  EXPECT_THROW(root->AddAttribute("p:n7", ""), EXMLSimpleException);
}

// There are four children, because the comment and the instruction count as children. FindTag and
// GetTagValue return the first element whose local name matches ignoring case, here "m:Item".
TEST(SimpleXmlModelTest, ChildrenAreFoundByLocalNameIgnoringCase) {
  auto doc = ParseSimpleXML("<r><!--c--><m:Item>1</m:Item><item>2</item><?item x?></r>");
  TXMLTag* root = doc->Root();
  EXPECT_EQ(root->GetChildCount(), 4);
  EXPECT_EQ(root->FindTag("ITEM"), root->GetChild(1));
  EXPECT_EQ(root->GetTagValue("item", "d"), "1");
  EXPECT_EQ(root->GetTagValue("none", "d"), "d");
  std::vector<TXMLBaseTag*> list{root};
  // The list held the root beforehand, yet after the call it has exactly the two item elements.
  root->FindTags("item", list);
  EXPECT_EQ(list.size(), 2u);
  root->FindTags("", list);  // comments and instructions have no name
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(root->GetChild(1)->Parent(), root);
  EXPECT_EQ(root->GetChild(1)->Document(), doc.get());
  EXPECT_THROW(root->GetChild(4), EListError);
  // A second root is refused, and an empty prolog has no item 0.
  EXPECT_THROW(doc->CreateRoot("again"), EXMLSimpleException);
  EXPECT_THROW(doc->GetPrologItem(0), EListError);
}

// SetUTF8(true) on an empty document adds a declaration with version and then encoding.
// SetUTF8(false) removes only the encoding attribute. On a parsed document, the existing encoding
// is replaced and no second declaration is added.
TEST(SimpleXmlModelTest, SetUTF8MaintainsTheDeclaration) {
  TXMLSimpleDocument doc;
  doc.SetUTF8(true);
  ASSERT_EQ(doc.GetPrologCount(), 1);
  auto* decl = static_cast<TXMLDescriptionTag*>(doc.GetPrologItem(0));
  ASSERT_EQ(decl->GetAttributeCount(), 2);
  EXPECT_EQ(decl->GetAttributeItem(0)->Name(), "version");
  EXPECT_EQ(decl->GetAttributeItem(0)->Value(), "1.0");
  EXPECT_EQ(decl->GetAttributeItem(1)->Name(), "encoding");
  EXPECT_EQ(decl->GetAttributeItem(1)->Value(), "UTF-8");
  doc.SetUTF8(false);
  EXPECT_EQ(decl->GetAttributeCount(), 1);
  EXPECT_FALSE(doc.UTF8());

  auto parsed = ParseSimpleXML("<?xml version='1.0' encoding='latin1'?><a/>");
  parsed->SetUTF8(true);
  EXPECT_EQ(parsed->GetPrologCount(), 1);
  EXPECT_EQ(static_cast<TXMLDescriptionTag*>(parsed->GetPrologItem(0))->GetAttribute("encoding"),
            "UTF-8");
}

// ---- prolog --------------------------------------------------------------------

// A prolog of some megabytes of comments and instructions, with a declaration
// in the middle and more declarations after it: the first declaration is
// the one kept, every comment is kept, and the tree after it is read whole.
// (Before, each instruction looked through the whole prolog read so far, so
// that this took many minutes.)
TEST(XmlProlog, LongPrologKeepsTheFirstDeclarationAndTheTree) {
  // Each unit before the declaration keeps one comment, because its instruction is dropped. Each
  // unit after it also keeps one comment, because the later declarations and instructions are
  // dropped. That gives 60000 + 1 + 60000 = 120001 items, with the declaration at index 60000.
  constexpr int kUnits = 60000;  // each half about 1.5 MB
  std::string text;
  for (int i = 0; i < kUnits; ++i) {
    text += "<!-- before " + std::to_string(i) + " --><?pi step " + std::to_string(i) + "?>\n";
  }
  text += "<?xml version='1.0' encoding='UTF-8'?>\n";
  for (int i = 0; i < kUnits; ++i) {
    text += "<!--after " + std::to_string(i) + "--><?xml version='9.9' encoding='latin1'?>" +
            "<?pi x='" + std::to_string(i) + "'?>\n";
  }
  text += "<r a='1'><b>x</b><!--in--><?pi in?></r>";
  auto doc = ParseSimpleXML(text);
  ASSERT_EQ(doc->GetPrologCount(), 2 * kUnits + 1);
  int declarations = 0;
  for (int i = 0; i < doc->GetPrologCount(); ++i) {
    if (doc->GetPrologItem(i)->Kind() == TXMLNodeKind::Description) ++declarations;
  }
  EXPECT_EQ(declarations, 1);
  const TXMLBaseTag* decl = doc->GetPrologItem(kUnits);
  ASSERT_EQ(decl->Kind(), TXMLNodeKind::Description);
  EXPECT_EQ(static_cast<const TXMLDescriptionTag*>(decl)->GetAttribute("version"), "1.0");
  EXPECT_EQ(static_cast<const TXMLDescriptionTag*>(decl)->GetAttribute("encoding"), "UTF-8");
  EXPECT_TRUE(doc->UTF8());
  EXPECT_EQ(static_cast<TXMLCommentTag*>(doc->GetPrologItem(0))->Text(), " before 0 ");
  EXPECT_EQ(static_cast<TXMLCommentTag*>(doc->GetPrologItem(2 * kUnits))->Text(),
            "after " + std::to_string(kUnits - 1));
  EXPECT_EQ(DumpTree(*doc), "r(a='1'){b='x',!'in',?'pi in'}");

  // The model works on the declaration kept: no second one is added.
  doc->SetUTF8(false);
  // SetUTF8 clears the encoding on the declaration that was kept, and the item count stays the
  // same.
  EXPECT_EQ(doc->GetPrologCount(), 2 * kUnits + 1);
  EXPECT_EQ(static_cast<const TXMLDescriptionTag*>(decl)->GetAttribute("encoding"), "");
}

// Built through the model: the first declaration added is the one that
// SetUTF8 maintains, wherever it stands.
TEST(XmlProlog, FirstDeclarationAddedIsTheOneMaintained) {
  // The declaration is added after a comment. SetUTF8 fills in that first declaration and leaves
  // the second one empty.
  TXMLSimpleDocument doc;
  doc.AddComment("one");
  TXMLDescriptionTag* first = doc.AddDescription();
  first->AddAttribute("version", "1.0");
  TXMLDescriptionTag* second = doc.AddDescription();
  doc.SetUTF8(true);
  EXPECT_EQ(doc.GetPrologCount(), 3);
  EXPECT_EQ(first->GetAttribute("encoding"), "UTF-8");
  EXPECT_EQ(second->GetAttributeCount(), 0);
}

}  // namespace
}  // namespace kuvo
