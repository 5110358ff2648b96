/*
 * Tests To3Field and To3RadioButton. Setting a radio button to true turns its true radio-button
 * siblings off. Field setters notify rule properties from an engine and the field's own change
 * event. Choosing a relation adds the field to that To3DBRelation's list, and deleting either side
 * drops the link. Fields are written and read in data-form XML, structure-form XML and the binary
 * tree stream. Each test builds its own small tree under a plain To3Object, a To3Application or a
 * TDateForm, and checks the values that come back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3DbRelation.h"
#include "o3Stream.h"
#include "o3TestSupport.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

using test::TFakeEngine;
using test::TFakeRuleProperty;

// A radio button passes both class checks and carries the field's MaxLength property in its
// property table, so it is handled wherever a To3Field is.
TEST(o3Field, RadioButtonIsAField) {
  To3RadioButton r;
  EXPECT_TRUE(r.InheritsFrom(To3Field::StaticClassInfo()));
  EXPECT_TRUE(r.InheritsFrom(To3Control::StaticClassInfo()));
  EXPECT_NE(r.PropertyTable().Find("MaxLength"), nullptr);
}

TEST(o3Field, RadioButtonTurnsItsTrueSiblingsOff) {
  To3Object panel;
  auto* r1 = To3Object::CreateNamed<To3RadioButton>(panel, "r1");
  auto* r2 = To3Object::CreateNamed<To3RadioButton>(panel, "r2");
  auto* r3 = To3Object::CreateNamed<To3RadioButton>(panel, "r3");
  auto* field = To3Object::CreateNamed<To3Field>(panel, "f");
  // A plain field among the siblings shows that only radio buttons take part in switching each
  // other off.
  field->SetValue("true");
  r1->SetValue("true");
  r3->SetValue("false");
  // Setting r2 true after r1 was true turns r1 off, while r3, already false, stays false.
  r2->SetValue("true");
  EXPECT_EQ(r1->GetValue(), "false");
  EXPECT_EQ(r2->GetValue(), "true");
  EXPECT_EQ(r3->GetValue(), "false");
  EXPECT_EQ(field->GetValue(), "true");  // not a radio button
  r2->SetValue("false");  // turning one off changes no sibling
  EXPECT_EQ(r1->GetValue(), "false");
  EXPECT_EQ(r3->GetValue(), "false");
  // A radio button with no parent has no siblings, so setting it true just keeps the value.
  To3RadioButton alone;
  alone.SetValue("true");
  EXPECT_EQ(alone.GetValue(), "true");
}

TEST(o3Field, SettersNotifyAsTheyShould) {
  // The fake engine hands out rule properties whose received list grows with each notification,
  // which is what the cases count.
  TFakeEngine engine;
  To3Application app;
  auto* f = To3Object::CreateNamed<To3Field>(app, "f");
  std::vector<int> ops;
  // The own change event records each op code in call order; only the data-source setters are
  // expected to fire it.
  f->SetOwnChangeEvent([&ops](To3Object*, uint8_t op) { ops.push_back(op); });
  struct Case {
    const char* rule;
    void (*set)(To3Field&);
    size_t afterTwoCalls;  // changed-only setters report once
  };
  // Each setter runs twice with the same value: SetDBCursor and SetDBField notify only on a
  // change, so the second call adds nothing and the count is 1, while the other five notify on
  // every call and reach 2.
  const Case cases[] = {
      {"table", [](To3Field& x) { x.SetDBCursor("T_A"); }, 1},
      {"field", [](To3Field& x) { x.SetDBField("NAME"); }, 1},
      {"all_events", [](To3Field& x) { x.SetAllEvents(true); }, 2},
      {"inputmode", [](To3Field& x) { x.SetInputMode("upper"); }, 2},
      {"mandatory", [](To3Field& x) { x.SetMandatory(true); }, 2},
      {"maxlength", [](To3Field& x) { x.SetMaxLength(10); }, 2},
      {"mask", [](To3Field& x) { x.SetMask("999"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A fresh rule property per case, attached under the rule's name before the setter runs, so
    // its count covers only this case's two calls.
    TFakeRuleProperty* p = engine.Add(c.rule);
    f->AddRuleProperty(c.rule, p);
    c.set(*f);
    c.set(*f);
    EXPECT_EQ(p->received.size(), c.afterTwoCalls);
  }
  // One entry for the cursor change and one for the field change; the repeated calls and the five
  // other setters add none.
  EXPECT_EQ(ops, (std::vector<int>{5, 5}));  // the data source changed twice
}

TEST(o3Field, ChangingTheRelationMovesTheField) {
  To3Application app;
  auto* r1 = To3Object::CreateNamed<To3DBRelation>(app, "R1");
  auto* r2 = To3Object::CreateNamed<To3DBRelation>(app, "R2");
  auto* panel = To3Object::CreateNamed<To3Entity>(app, "panel");
  auto* f = To3Object::CreateNamed<To3Field>(*panel, "f");
  std::vector<int> ops;
  f->SetOwnChangeEvent([&ops](To3Object*, uint8_t op) { ops.push_back(op); });
  // Joining R1 reports op 6, setting the cursor reports 5 and moving to R2 reports 6 again, giving
  // the sequence 6, 5, 6 checked below.
  f->SetDBRelation("R1");
  f->SetDBCursor("T_CITY");
  // Moving to R2 takes the field out of R1's list, adds it to R2's as the pair (R2, f) and clears
  // the cursor set while it was in R1.
  f->SetDBRelation("R2");
  EXPECT_TRUE(r1->RelatedCombobexes().empty());
  ASSERT_EQ(r2->RelatedCombobexes().size(), 1u);
  EXPECT_EQ(r2->RelatedCombobexes()[0], To3DBRelation::TRelatedField("R2", f));
  EXPECT_EQ(f->DBCursor(), "");
  EXPECT_EQ(ops, (std::vector<int>{6, 5, 6}));
  // Neither side keeps a pointer to a freed object.
  delete f;
  // Deleting the field removed its entry from R2's list.
  EXPECT_TRUE(r2->RelatedCombobexes().empty());
  auto* g = To3Object::CreateNamed<To3Field>(*panel, "g");
  g->SetDBRelation("R1");
  // Deleting the relation clears the field's link, and the field can still join another relation
  // after that.
  delete r1;
  EXPECT_EQ(g->LinkedRelation(), nullptr);
  g->SetDBRelation("R2");
  EXPECT_EQ(r2->RelatedCombobexes().size(), 1u);
}

// A form with a date field, written and read in data form.
struct TDateForm {
  To3Object root;
  To3Field* date;
  TDateForm() {
    root.SetName("form");
    date = To3Object::CreateNamed<To3Field>(root, "filingdate");
    // With the date-edit control type, a value such as 31.12.2020 is written in data form as
    // 20201231 and read back as 31.12.2020.
    date->SetControlType("Te3_DateEdit");
  }
};

TEST(o3Field, DateFieldInDataForm) {
  TDateForm written;
  written.date->SetValue("31.12.2020");
  const std::string xml = SaveObjectXml(written.root, "form", true);
  EXPECT_NE(xml.find("<filingdate>20201231</filingdate>"), std::string::npos) << xml;

  struct Case {
    const char* xml;
    const char* value;
  };
  // Each case starts from 01.01.2000 so that any change shows. An empty element gives 30.12.1899,
  // an element holding only a line break clears the value, and a dash-separated date is not taken
  // as a date and also gives 30.12.1899.
  const Case cases[] = {
      {xml.c_str(), "31.12.2020"},
      {"<form><filingdate/></form>", "30.12.1899"},
      {"<form><filingdate>\n</filingdate></form>", ""},
      {"<form><filingdate>2020-12-31</filingdate></form>", "30.12.1899"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    TDateForm read;
    read.date->SetValue("01.01.2000");
    LoadObjectXml(read.root, c.xml, true);
    EXPECT_EQ(read.date->GetValue(), c.value);
  }
  // A date field whose value was never set is written as an empty element.
  TDateForm empty;
  EXPECT_NE(SaveObjectXml(empty.root, "form", true).find("<filingdate/>"), std::string::npos);
}

TEST(o3Field, ContentInDataForm) {
  To3Object root;
  auto* combo = To3Object::CreateNamed<To3Field>(root, "country");
  // Content goes out as an attribute for this combo-box field; the town field below has no control
  // type set, and its content is not written.
  combo->SetControlType("Te3_CComboBox");
  combo->SetContent("Portugal");
  combo->SetValue("PT");
  auto* edit = To3Object::CreateNamed<To3Field>(root, "town");
  edit->SetContent("not written");
  const std::string xml = SaveObjectXml(root, "form", true);
  EXPECT_NE(xml.find("<country content=\"Portugal\">PT</country>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<town/>"), std::string::npos) << xml;
  // Clearing the combo's content and changing the edit's shows which of them the read restores.
  combo->SetContent("");
  edit->SetContent("kept");
  LoadObjectXml(root, xml, true);
  EXPECT_EQ(combo->Content(), "Portugal");
  EXPECT_EQ(edit->Content(), "kept");  // an element without the attribute
}

TEST(o3Field, EntitySequenceCountsEntitiesOnly) {
  To3Object root;
  To3Object::CreateNamed<To3Entity>(root, "e1");
  To3Object::CreateNamed<To3Field>(root, "f");
  auto* e2 = To3Object::CreateNamed<To3Entity>(root, "e2");
  To3Object::CreateNamed<To3Entity>(root, "e3");
  const std::string xml = SaveObjectXml(root, "form", true);
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(xml);
  const TXMLTag* written = doc->Root()->FindTag("e2");
  ASSERT_NE(written, nullptr) << xml;
  // e2 is the second entity among the root's children, and the field between e1 and e2 is not
  // counted, so sequence is 2 rather than 3.
  EXPECT_EQ(written->GetAttribute("sequence"), "2");
  EXPECT_EQ(written->GetAttribute("id"), std::to_string(e2->ID()));
  // A numeric id replaces e2's id with 17, while e3's "x" is not a number.
  LoadObjectXml(root, "<form><e2 id=\"17\"/><e3 id=\"x\"/></form>", true);
  EXPECT_EQ(e2->ID(), 17);
  EXPECT_EQ(root.GetChild(3)->ID(), 4);  // not a number: unchanged
}

TEST(o3Field, StructureFormOfFields) {
  To3Object root;
  auto* combo = To3Object::CreateNamed<To3Field>(root, "c");
  // The control type is given in lower case, and the field is still written with its dbcursor and
  // refreshonchangeitem attributes.
  combo->SetControlType("te3_combobox");
  combo->SetRefreshOnChangeItem(true);
  combo->SetDBCursor("T_X");
  auto* edit = To3Object::CreateNamed<To3Field>(root, "e");
  edit->SetControlType("Te3_Edit");
  auto* radio = To3Object::CreateNamed<To3RadioButton>(root, "r");
  radio->SetControlType("Te3_RadioButton");
  const std::string xml = SaveObjectXml(root, "application", false);
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(xml);
  const TXMLTag* c = doc->Root()->FindTag("field");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetAttribute("dbcursor"), "T_X");
  EXPECT_EQ(c->GetAttribute("refreshonchangeitem"), "true");
  // The second child, the edit, is written as an element but without the refreshonchangeitem
  // attribute.
  EXPECT_EQ(doc->Root()->GetChild(1)->Kind(), TXMLNodeKind::Tag);
  EXPECT_EQ(static_cast<TXMLTag*>(doc->Root()->GetChild(1))->FindAttribute("refreshonchangeitem"), nullptr);
  // The radio button gets its own element name, not "field".
  EXPECT_NE(doc->Root()->FindTag("radiobutton"), nullptr);

  // Read back: a "field" element with a radio-button control type makes a
  // radio button, as does a "radiobutton" element.
  To3Object read;
  LoadObjectXml(read,
                "<application><field name=\"a\" controltype=\"TE3_NONCYCLICRADIOBUTTON\"/>"
                "<field name=\"b\" controltype=\"Te3_Edit\" dbcursor=\"T_Y\" refreshonchangeitem=\"true\"/>"
                "<radiobutton name=\"c\"/></application>",
                false);
  ASSERT_EQ(read.ChildCount(), 3);
  // The upper-case radio-button control type on a "field" element is enough to make a
  // To3RadioButton.
  EXPECT_EQ(&read.GetChild(0)->ClassInfo(), &To3RadioButton::StaticClassInfo());
  EXPECT_EQ(&read.GetChild(1)->ClassInfo(), &To3Field::StaticClassInfo());
  // The edit field read from structure form keeps its dbcursor and refreshonchangeitem, as written
  // in its attributes.
  EXPECT_EQ(static_cast<To3Field*>(read.GetChild(1))->DBCursor(), "T_Y");
  EXPECT_TRUE(static_cast<To3Field*>(read.GetChild(1))->RefreshOnChangeItem());
  EXPECT_EQ(&read.GetChild(2)->ClassInfo(), &To3RadioButton::StaticClassInfo());
}

TEST(o3Field, FieldRecordInTheTreeStream) {
  To3Application app;
  To3Object::CreateNamed<To3DBRelation>(app, "REL");
  auto* f = To3Object::CreateNamed<To3Field>(app, "f");
  f->SetDBRelation("REL");
  f->SetDBField("F");
  f->SetInputMode("upper");
  f->SetMask("99");
  f->SetRefreshOnChangeItem(true);
  f->SetAllEvents(true);
  f->SetMandatory(true);
  // 40000 lies above 32767, so the round trip shows the max length is not cut to a signed 16-bit
  // value.
  f->SetMaxLength(40000);
  auto* h = To3Object::CreateNamed<To3Field>(app, "h");
  h->SetDBCursor("T_CURSOR");
  const std::string bytes = WriteTreeStream(app);
  std::unique_ptr<To3Application> read = ReadTreeStream<To3Application>(bytes);
  // The relation, f and h are the application's three children, in creation order, so f is child
  // 1.
  ASSERT_EQ(read->ChildCount(), 3);
  auto* g = dynamic_cast<To3Field*>(read->GetChild(1));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->DBField(), "F");
  EXPECT_EQ(g->DBRelation(), "REL");
  EXPECT_EQ(g->InputMode(), "upper");
  EXPECT_EQ(g->Mask(), "99");
  EXPECT_TRUE(g->RefreshOnChangeItem());
  EXPECT_TRUE(g->AllEvents());
  EXPECT_TRUE(g->Mandatory());
  EXPECT_EQ(g->MaxLength(), 40000);
  EXPECT_EQ(static_cast<To3Field*>(read->GetChild(2))->DBCursor(), "T_CURSOR");
  // The relation read before the field got it through the setter.
  auto* r = static_cast<To3DBRelation*>(read->GetChild(0));
  ASSERT_EQ(r->RelatedCombobexes().size(), 1u);
  EXPECT_EQ(r->RelatedCombobexes()[0].second, g);
  // Writing the read tree again must give the same bytes, so nothing written is lost on reading.
  EXPECT_EQ(WriteTreeStream(*read), bytes);
}

TEST(o3Field, ReadingARelationClearsTheCursorReadBeforeIt) {
  // The fields are read through their setters in stream order, and joining a
  // relation clears the lookup table.
  To3Application app;
  auto* f = To3Object::CreateNamed<To3Field>(app, "f");
  f->SetDBRelation("REL");
  f->SetDBCursor("T_CURSOR");
  std::unique_ptr<To3Application> read = ReadTreeStream<To3Application>(WriteTreeStream(app));
  auto* g = static_cast<To3Field*>(read->GetChild(0));
  EXPECT_EQ(g->DBRelation(), "REL");
  // The stream holds the cursor, yet the read field ends without one.
  EXPECT_EQ(g->DBCursor(), "");
}

}  // namespace
}  // namespace kuvo
