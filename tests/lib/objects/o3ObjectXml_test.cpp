/*
 * Tests SaveObjectXml and LoadObjectXml in their two forms. Structure form (false) writes an
 * element named after each class, with attributes such as name, controltype and value, and reads
 * them back into objects of matching classes. Data form (true) writes each named object as an
 * element whose text is its value, and reads values into existing objects found by name. BuildForm
 * gives a shared tree. The tests check attribute order, awkward text, xmllint acceptance, id and
 * tag rules, the depth guard and the entity file exchange.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ERTHelperList.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3TestSupport.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

// A small form: a page-like entity with fields, a nested entity, a hidden
// document template and an unnamed object.
void BuildForm(To3Object& root) {
  root.SetName("form");
  auto* panel = To3Object::CreateNamed<To3Entity>(root, "applicant");
  // The & and < in the content need escaping.
  panel->SetContent("Applicant & co <1>");
  panel->SetControlName("Main.Applicant");
  panel->SetControlType("Te3_Panel");
  auto* name = To3Object::CreateNamed<To3Field>(*panel, "name");
  name->SetControlType("Te3_Edit");
  // Quotes and a CR LF pair in the value must come back unchanged.
  name->SetValue("Ana \"Maria\"\r\nsecond line");
  name->SetAnnexF("annex.pdf");
  auto* flag = To3Object::CreateNamed<To3Field>(*panel, "agree");
  flag->SetControlType("Te3_CheckBox");
  flag->SetValue("true");
  flag->SetEnabled(false);
  To3Object::CreateNamed<To3RadioButton>(*panel, "yes");
  // The document template and the unnamed field are not written in structure form, while the plain
  // object becomes an "object" element.
  To3Object::CreateNamed<To3DocumentTemplate>(root, "document");
  To3Object::CreateNamed<To3Field>(root, "");
  To3Object::CreateNamed<To3Object>(root, "plain");
}

TEST(o3ObjectXml, StructureFormElementsAndAttributes) {
  To3Object root;
  BuildForm(root);
  const std::string xml = SaveObjectXml(root, "application", false);
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(xml);
  const TXMLTag* top = doc->Root();
  // The template and the unnamed field are left out.
  ASSERT_EQ(top->GetChildCount(), 2) << xml;
  const auto* entity = static_cast<const TXMLTag*>(top->GetChild(0));
  EXPECT_EQ(entity->Name(), "entity");
  EXPECT_EQ(static_cast<const TXMLTag*>(top->GetChild(1))->Name(), "object");
  // The attributes must come out in this fixed order, and the entity carries at least these ten.
  const char* order[] = {"name", "content", "controlname", "controltype", "readonly",
                         "visible", "enabled", "value", "id", "annexf"};
  ASSERT_GE(entity->GetAttributeCount(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(entity->GetAttributeItem(i)->Name(), order[i]);
  EXPECT_EQ(entity->GetAttribute("content"), "Applicant & co <1>");
  const TXMLTag* field = entity->FindTag("field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetAttribute("value"), "Ana \"Maria\"\r\nsecond line");
  EXPECT_EQ(field->GetAttribute("annexf"), "annex.pdf");
  // The field, the check box and the radio button are the entity's three child elements.
  EXPECT_EQ(entity->GetChildCount(), 3);
  EXPECT_NE(entity->FindTag("radiobutton"), nullptr);
}

TEST(o3ObjectXml, StructureFormReadsBackToTheSameText) {
  To3Object root;
  BuildForm(root);
  const std::string first = SaveObjectXml(root, "application", false);
  To3Object read;
  LoadObjectXml(read, first, false);
  EXPECT_EQ(read.Name(), "form");
  // Only the entity and the plain object come back, since the template and the unnamed field were
  // never written.
  ASSERT_EQ(read.ChildCount(), 2);
  To3Object* panel = read.GetChild(0);
  EXPECT_EQ(&panel->ClassInfo(), &To3Entity::StaticClassInfo());
  EXPECT_EQ(panel->ControlName(), "Main.Applicant");
  ASSERT_EQ(panel->ChildCount(), 3);
  EXPECT_FALSE(panel->GetChild(1)->Enabled());
  EXPECT_EQ(&panel->GetChild(2)->ClassInfo(), &To3RadioButton::StaticClassInfo());
  // Writing the read tree gives back the first text.
  EXPECT_EQ(SaveObjectXml(read, "application", false), first);
}

TEST(o3ObjectXml, XmllintAcceptsWhatIsWritten) {
  test::TempDir dir;
  To3Object root;
  BuildForm(root);
  // Texts XML cannot carry as they are: control characters, bytes that are
  // not UTF-8, a name that is no XML name.
  auto* odd = To3Object::CreateNamed<To3Field>(root, "odd");
  // The length of 10 keeps the embedded zero byte and the text after it in the string.
  odd->SetValue(std::string("a\x01" "b\xff" "c\x00" "d]]>", 10));
  odd->SetContent("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
  // A name with a space and one that starts with a digit are not valid XML names.
  To3Object::CreateNamed<To3Field>(root, "two words")->SetValue("x");
  To3Object::CreateNamed<To3Field>(root, "1digit")->SetValue("x");
  // Both forms must pass xmllint and also be read by the simple parser.
  for (bool dataMode : {false, true}) {
    SCOPED_TRACE(dataMode);
    const std::string xml = SaveObjectXml(root, "application", dataMode);
    EXPECT_EQ(test::XmllintRejects(xml, dir), "") << xml;
    // And the simple model reads it.
    EXPECT_NO_THROW(ParseSimpleXML(xml));
  }
  const std::string data = SaveObjectXml(root, "application", true);
  // In data form, the field whose name is no XML name is left out.
  EXPECT_EQ(data.find("two words"), std::string::npos);
  // The control byte and the byte that is not UTF-8 are each replaced by the same three-byte
  // sequence, and the letters around them stay.
  EXPECT_NE(data.find("a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"), std::string::npos);
  // Valid multibyte text in the content passes through structure form byte for byte.
  EXPECT_NE(SaveObjectXml(root, "application", false).find("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"),
            std::string::npos);
  // A root element name with a space in it is refused outright.
  EXPECT_THROW(SaveObjectXml(root, "no good", true), EXmlError);
}

TEST(o3ObjectXml, StructureFormReadingRules) {
  To3Collection collection;
  // The unknown tag, the registered class outside the document model and the comment are skipped,
  // while the upper-case FIELD tag is still read as a field.
  LoadObjectXml(collection,
                "<collection name=\"c\" visible=\"false\" enabled=\"nonsense\" id=\"x\">"
                "<collection name=\"inner\" id=\"9\"/>"
                "<bogus name=\"skipped\"/>"
                "<documentcollectioncomboitem name=\"skipped too\"/>"
                "<!-- a comment -->"
                "<FIELD name=\"upper case tag\" readonly=\"true\"/>"
                "</collection>",
                false);
  EXPECT_EQ(collection.Name(), "c");
  EXPECT_FALSE(collection.Visible());
  EXPECT_TRUE(collection.Enabled());  // not a Boolean: the default
  EXPECT_EQ(collection.ID(), 0);
  ASSERT_EQ(collection.ChildCount(), 2);
  // A collection element directly inside a To3Collection is read as a To3CollectionPanel.
  EXPECT_EQ(&collection.GetChild(0)->ClassInfo(), &To3CollectionPanel::StaticClassInfo());
  // Id 9 lifts the child counter to 10, and the upper-case field child takes it to 11.
  EXPECT_EQ(collection.GetChild(0)->ID(), 9);
  EXPECT_EQ(collection.ChildCounter(), 11);  // raised above the id read, then one more child
  EXPECT_EQ(&collection.GetChild(1)->ClassInfo(), &To3Field::StaticClassInfo());
  EXPECT_FALSE(collection.GetChild(1)->ReadOnly());  // "readonly" is written, not read
  EXPECT_EQ(collection.GetChild(1)->ID(), 0);  // no "id": 0
  // Only inside a collection of exactly that class.
  To3Object plain;
  // Inside a plain object, the same element stays a To3Collection.
  LoadObjectXml(plain, "<x><collection name=\"c\"/></x>", false);
  EXPECT_EQ(&plain.GetChild(0)->ClassInfo(), &To3Collection::StaticClassInfo());
}

// An id that leaves the parent no room to number later children is
// refused; the largest allowed one still leaves room.
TEST(o3ObjectXml, IdsBeyondTheLimitAreRefused) {
  const struct {
    std::string id;
    bool refused;
  } cases[] = {{"2147483647", true}, {std::to_string(kMaxXmlObjectId + 1), true},
               {std::to_string(kMaxXmlObjectId), false}, {"-2147483648", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    To3Object root;
    const std::string text = "<x><field name=\"f\" id=\"" + c.id + "\"/></x>";
    if (c.refused) {
      EXPECT_THROW(LoadObjectXml(root, text, false), EReadError);
      continue;
    }
    LoadObjectXml(root, text, false);
    // A child created after the read must get a larger id than the one read, which needs room
    // above that id.
    To3Object::CreateNamed<To3Field>(root, "later");
    EXPECT_GT(root.GetChild(1)->ID(), root.GetChild(0)->ID());
  }
}

TEST(o3ObjectXml, ValueTypeComesFromTheControlMapping) {
  ControlMappingTable();  // loaded: structure XML consults it
  To3Object root;
  LoadObjectXml(root,
                "<application name=\"a\">"
                "<field name=\"check\" controltype=\"Te3_CheckBox\" value=\"True\"/>"
                "<field name=\"edit\" controltype=\"Te3_Edit\" value=\"True\"/>"
                "</application>",
                false);
  To3Object* check = root.GetChild(0);
  // The check box's value gets type 2 and is stored as lower-case true, while the edit keeps the
  // text as written, with type 0.
  EXPECT_EQ(check->ValueType(), 2);
  EXPECT_EQ(check->GetValue(), "true");
  EXPECT_EQ(root.GetChild(1)->ValueType(), 0);
  EXPECT_EQ(root.GetChild(1)->GetValue(), "True");
}

TEST(o3ObjectXml, DataFormReadsNamedElements) {
  To3Object root;
  root.SetName("form");
  auto* panel = To3Object::CreateNamed<To3Entity>(root, "panel");
  auto* text = To3Object::CreateNamed<To3Field>(*panel, "text");
  auto* group = To3Object::CreateNamed<To3Field>(*panel, "group");
  To3Object::CreateNamed<To3Field>(*group, "inner");
  text->SetValue("line one\nline two");
  const std::string xml = SaveObjectXml(root, "form", true);
  // Data form writes the newline in the element text as it is.
  EXPECT_NE(xml.find("<text>line one\nline two</text>"), std::string::npos) << xml;
  text->SetValue("");
  group->SetValue("kept");
  // The unknown element and the text beside inner are ignored.
  LoadObjectXml(root,
                "<form><panel><text>line one&#xA;line two</text>"
                "<group>ignored text<inner>i</inner></group>"
                "<unknown>u</unknown></panel></form>",
                true);
  // The escaped newline is read back as CR LF.
  EXPECT_EQ(text->GetValue(), "line one\r\nline two");
  EXPECT_EQ(group->GetValue(), "kept");  // an element with children sets no value
  EXPECT_EQ(group->GetChild(0)->GetValue(), "i");
}

TEST(o3ObjectXml, AbsurdNestingChangesNothing) {
  std::string xml;
  // 300 entity elements nested one inside another.
  for (int i = 0; i < 300; ++i) xml += "<entity name=\"n\">";
  for (int i = 0; i < 300; ++i) xml += "</entity>";
  To3Object root;
  root.SetName("before");
  for (bool dataMode : {false, true}) {
    // The read fails before anything is changed, so root keeps its name and has no children, in
    // both forms.
    EXPECT_THROW(LoadObjectXml(root, xml, dataMode), EReadError);
    EXPECT_EQ(root.Name(), "before");
    EXPECT_EQ(root.ChildCount(), 0);
  }
  // Called on an element directly, the object's own guard stops it.
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(xml);
  EXPECT_THROW(root.LoadFromXML(*doc->Root(), false), EReadError);
}

TEST(o3ObjectXml, EntityFileExchange) {
  test::TempDir dir;
  To3Application app;
  auto* collection = To3Object::CreateNamed<To3Collection>(app, "addresses");
  auto* entry = To3Object::CreateNamed<To3Entity>(*collection, "address");
  auto* town = To3Object::CreateNamed<To3Field>(*entry, "town");
  town->SetValue("Porto");
  const std::string file = dir / "address.xml";
  // The entity's file is written to disk and must pass xmllint.
  To3Entity::SaveToXMLFile(*entry, file);
  EXPECT_EQ(test::XmllintRejects(test::ReadFile(file), dir), "");
  town->SetValue("");
  To3Entity::LoadFromXMLFile(*entry, file);
  EXPECT_EQ(town->GetValue(), "Porto");
  // Only for an entity inside a collection.
  auto* loose = To3Object::CreateNamed<To3Entity>(app, "address");
  auto* looseTown = To3Object::CreateNamed<To3Field>(*loose, "town");
  // Loading into the entity outside any collection raises no error and leaves its field empty.
  To3Entity::LoadFromXMLFile(*loose, file);
  EXPECT_EQ(looseTown->GetValue(), "");
}

}  // namespace
}  // namespace kuvo
