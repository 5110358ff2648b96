/*
 * Tests the To3Object tree. It covers creating objects under a parent with running IDs and
 * indexes, moving and removing children, and change events that children inherit. It also covers
 * lookups by name, class, properties and control name, and published property tables read and
 * written by name in any letter case. The rest covers copying and cloning subtrees with their rule
 * properties, and freeing trees. Rule properties come from a fake engine whose TFakeRuleProperty
 * records every value it receives, so a test can count notifications. TChangeLog turns change
 * events into "name:op" strings so that a whole sequence of events can be compared as one vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Errors.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Object.h"
#include "o3Pages.h"
#include "o3TestSupport.h"

namespace kuvo {
namespace {

using test::TFakeEngine;
using test::TFakeRuleProperty;

// A listener that records (object name, operation) pairs.
struct TChangeLog {
  // Filled in the order the listener is called; tests compare the whole vector, so both order and
  // count matter.
  std::vector<std::string> entries;
  To3ChangeEvent Listener() {
    // The lambda captures this, so the log must outlive every object that still holds the listener
    // when an event fires.
    return [this](To3Object* o, uint8_t op) { entries.push_back(o->Name() + ":" + std::to_string(op)); };
  }
};

TEST(o3Object, DefaultsOfANewObject) {
  To3Object o;
  EXPECT_EQ(o.ID(), -1);
  EXPECT_EQ(o.UniqueTreeID(), -1);
  EXPECT_TRUE(o.Enabled());
  EXPECT_TRUE(o.Visible());
  EXPECT_FALSE(o.ReadOnly());
  EXPECT_TRUE(o.Exists());
  EXPECT_TRUE(o.GetModified());
  EXPECT_EQ(o.ValueType(), 5);
  EXPECT_EQ(o.Index(), -1);
  EXPECT_EQ(o.Root(), nullptr);
  // In contrast to the plain object above, whose Root() is null, an application answers Root()
  // with itself.
  To3Application app;
  EXPECT_EQ(app.Root(), &app);
}

// ID and Index count children from 1, while GetChild takes a 0-based position: a has Index 1 and
// is GetChild(0), b has Index 2 and is GetChild(1); position 2 is past the end and -1 is below it,
// so both give null.
TEST(o3Object, IndexOfRootAndChildren) {
  To3Object root;
  auto* a = To3Object::CreateNamed<To3Object>(root, "a");
  auto* b = To3Object::CreateNamed<To3Object>(root, "b");
  EXPECT_EQ(root.Index(), -1);
  EXPECT_EQ(a->Index(), 1);
  EXPECT_EQ(b->Index(), 2);
  EXPECT_EQ(a->ID(), 1);
  EXPECT_EQ(b->ID(), 2);
  // ChildCounter follows the IDs handed out so far, here two.
  EXPECT_EQ(root.ChildCounter(), 2);
  EXPECT_EQ(root.GetChild(1), b);
  EXPECT_EQ(root.GetChild(2), nullptr);
  EXPECT_EQ(root.GetChild(-1), nullptr);
}

TEST(o3Object, BooleanValueIsLowerCaseAndNotifiesOnlyOnChange) {
  TFakeEngine engine;
  To3Application app;
  auto* o = To3Object::CreateNamed<To3Object>(app, "flag");
  TFakeRuleProperty* p = engine.Add("value");
  o->AddRuleProperty("Value", p);  // entries are found ignoring case
  // This test treats value type 2 as Boolean. "True" is stored as "true", and the later "true" and
  // "TRUE" compare equal to it, so the rule property hears only the first write.
  o->SetValueType(2);
  o->SetValue("True");
  EXPECT_EQ(o->GetValue(), "true");
  ASSERT_EQ(p->received.size(), 1u);
  EXPECT_EQ(p->received[0], Variant("true"));
  o->SetValue("true");
  o->SetValue("TRUE");
  EXPECT_EQ(p->received.size(), 1u);
}

TEST(o3Object, SettersNotifyTheirRuleProperty) {
  struct Case {
    const char* rule;
    // A lambda with no captures converts to this plain function pointer, which lets the table be a
    // const array.
    void (*change)(To3Object&);
    Variant expected;
  };
  const Case cases[] = {
      {"value", [](To3Object& o) { o.SetValue("v"); }, Variant("v")},
      {"name", [](To3Object& o) { o.SetName("renamed"); }, Variant("renamed")},
      {"content", [](To3Object& o) { o.SetContent("c"); }, Variant("c")},
      {"enable", [](To3Object& o) { o.SetEnabled(false); }, Variant(false)},
      {"visible", [](To3Object& o) { o.SetVisible(false); }, Variant(false)},
      // Writes by name go through the same accessors.
      {"value", [](To3Object& o) { o.SetPropertyText("VALUE", "by name"); }, Variant("by name")},
      {"enable", [](To3Object& o) { o.SetPropertyVariant("enabled", Variant(false)); }, Variant(false)},
  };
  // Each case builds its own engine and application, so the received count and the modified flag
  // start fresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TFakeEngine engine;
    To3Application app;
    auto* o = To3Object::CreateNamed<To3Object>(app, "o");
    TFakeRuleProperty* p = engine.Add(c.rule);
    o->AddRuleProperty(c.rule, p);
    // Clears the flag so the check below shows that a change on the child marks the application
    // modified again.
    app.SetModified(false);
    c.change(*o);
    ASSERT_EQ(p->received.size(), 1u);
    EXPECT_EQ(p->received[0], c.expected);
    EXPECT_TRUE(app.GetModified());
    c.change(*o);  // the same value again: nothing to report
    EXPECT_EQ(p->received.size(), 1u);
  }
}

TEST(o3Object, AddingAChildOfAnotherParentMovesIt) {
  To3Object left, right;
  auto* child = To3Object::CreateNamed<To3Object>(left, "child");
  To3Object::CreateNamed<To3Object>(right, "x");
  To3Object::CreateNamed<To3Object>(right, "y");
  // right has already numbered two children, so the moved child gets ID and Index 3 there, and
  // left no longer lists it.
  right.AddChild(child);
  EXPECT_EQ(left.ChildCount(), 0);
  EXPECT_EQ(right.ChildCount(), 3);
  EXPECT_EQ(right.ChildCounter(), 3);
  EXPECT_EQ(child->ID(), 3);
  EXPECT_EQ(child->Parent(), &right);
  EXPECT_EQ(child->Index(), 3);
}

TEST(o3Object, AChildCannotContainItsAncestor) {
  To3Object root;
  auto* a = To3Object::CreateNamed<To3Object>(root, "a");
  auto* b = To3Object::CreateNamed<To3Object>(*a, "b");
  // Adding root under its own grandchild b, or a under itself, would make a cycle; both throw
  // ELogicError and leave b without children.
  EXPECT_THROW(b->AddChild(&root), ELogicError);
  EXPECT_THROW(a->AddChild(a), ELogicError);
  EXPECT_EQ(b->ChildCount(), 0);
}

TEST(o3Object, RemoveChildGivesOwnershipBack) {
  To3Object root;
  auto* a = To3Object::CreateNamed<To3Object>(root, "a");
  // RemoveChild detaches without freeing, so the test wraps a in a unique_ptr to free it at scope
  // end.
  root.RemoveChild(a);
  std::unique_ptr<To3Object> owned(a);
  EXPECT_EQ(root.ChildCount(), 0);
  EXPECT_EQ(a->Parent(), nullptr);
  root.RemoveChild(a);  // not a child: nothing
}

TEST(o3Object, ChangeEventsOfAddingAndRemoving) {
  TChangeLog log;
  To3Object root;
  root.SetName("root");
  root.SetChangeEvent(log.Listener());
  auto* a = To3Object::CreateNamed<To3Object>(root, "a");  // inherits the listener
  auto* b = To3Object::CreateNamed<To3Object>(*a, "b");
  a->RemoveChild(b);
  std::unique_ptr<To3Object> owned(b);
  b->SetName("b2");  // b kept the listener it inherited
  // Traced: creating a logs a:0 and a:1, creating b logs b:0 and b:1, removing b logs b:2 and b:3.
  // The rename logs b2:4 under the new name, so that event fires after the name has changed.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"a:0", "a:1", "b:0", "b:1", "b:2", "b:3", "b2:4"}));
  EXPECT_TRUE(a->ChangeEventSet());
}

TEST(o3Object, FindByNameAndItsLetterCase) {
  To3Object root;
  root.SetName("Root");
  auto* a = To3Object::CreateNamed<To3Object>(root, "Applicant");
  auto* deep = To3Object::CreateNamed<To3Object>(*a, "Town");
  EXPECT_EQ(root.FindByName("APPLICANT", false), a);  // a direct child ignoring case
  EXPECT_EQ(root.FindByName("Root", false), &root);
  EXPECT_EQ(root.FindByName("root", false), nullptr);  // itself only exactly
  // Town sits two levels down and is still found with different letter case.
  EXPECT_EQ(root.FindByName("town", false), deep);
  EXPECT_EQ(root.FindByName("none", true), nullptr);
}

TEST(o3Object, FindAllByNameTakesFileEntitiesUnderTheirShortName) {
  To3Object root;
  auto* e = To3Object::CreateNamed<To3FileEntity>(root, "doc_entity");
  auto* plain = To3Object::CreateNamed<To3Entity>(root, "doc_entity");
  auto* d = To3Object::CreateNamed<To3Object>(*plain, "doc");
  std::vector<To3Object*> found;
  root.FindAllByName("doc", false, &found);
  // The To3FileEntity named doc_entity answers to "doc", while the plain To3Entity of the same
  // name does not; only its child named doc is found after it.
  EXPECT_EQ(found, (std::vector<To3Object*>{e, d}));
  // A null result vector is accepted by the search.
  root.FindAllByName("doc", false, nullptr);
}

TEST(o3Object, FindByPropertiesSearchesChildrenFirst) {
  To3Object root;
  root.SetName("x");
  auto* a = To3Object::CreateNamed<To3Object>(root, "x");
  auto* aa = To3Object::CreateNamed<To3Object>(*a, "x");
  auto* b = To3Object::CreateNamed<To3Object>(root, "y");
  auto* bb = To3Object::CreateNamed<To3Object>(*b, "X");
  const std::string_view names[] = {"name"};
  const Variant values[] = {Variant("x")};
  const TClassInfo& cls = To3Object::StaticClassInfo();
  // Every match in search order: deeper ones before their ancestors, the
  // start object last.
  std::vector<To3Object*> order;
  // FindByProperties gives the first match and FindByPropertiesAfter continues from the previous
  // match within root, returning null when none remain.
  for (To3Object* o = root.FindByProperties(cls, names, values); o;
       o = To3Object::FindByPropertiesAfter(&root, o, cls, names, values))
    order.push_back(o);
  // bb is named "X" yet matches "x", so the value comparison ignores letter case; b, named "y", is
  // skipped.
  EXPECT_EQ(order, (std::vector<To3Object*>{aa, a, bb, &root}));
  // Class and Boolean matches; a missing property reads as "".
  const std::string_view flags[] = {"Visible", "", "NoSuchProperty"};
  // The entry with an empty name has its value skipped, so "ignored" never counts, and
  // NoSuchProperty reads as "", which equals the wanted "".
  const Variant wanted[] = {Variant(true), Variant("ignored"), Variant("")};
  EXPECT_TRUE(b->MatchesProperties(cls, flags, wanted));
  // With no properties to check, only the class decides, and b is a plain To3Object rather than a
  // To3Field.
  EXPECT_FALSE(b->MatchesProperties(To3Field::StaticClassInfo(), {}, {}));
}

TEST(o3Object, SmallFinders) {
  To3Object root;
  auto* panel = To3Object::CreateNamed<To3Entity>(root, "panel");
  auto* field = To3Object::CreateNamed<To3Field>(*panel, "f1");
  auto* radio = To3Object::CreateNamed<To3RadioButton>(*panel, "r1");
  auto* tmpl = To3Object::CreateNamed<To3CollectionItem>(root, "applicant");
  auto* inTemplate = To3Object::CreateNamed<To3Field>(*tmpl, "name");
  auto* v1 = To3Object::CreateNamed<To3Validation>(root, "v1");
  auto* v2 = To3Object::CreateNamed<To3Validation>(*panel, "v2");
  v1->SetPageName("p1");
  v2->SetPageName("p1");
  radio->SetControlName("Form.Radio");

  EXPECT_EQ(panel->CountChildrenOfClass(To3Field::StaticClassInfo()), 2);  // subclasses count
  // The count is 0-based among children of the class: field is 0, radio is 1, and 2 is past the
  // end.
  EXPECT_EQ(panel->NthChildOfClass(1, To3Field::StaticClassInfo()), radio);
  EXPECT_EQ(panel->NthChildOfClass(2, To3Field::StaticClassInfo()), nullptr);
  EXPECT_EQ(root.FindByClass(To3Field::StaticClassInfo()), field);  // exact class only
  EXPECT_EQ(root.FindByClass(To3Control::StaticClassInfo()), nullptr);
  // The control name "Form.Radio" is found from "form.radio", so the match ignores letter case.
  EXPECT_EQ(root.FindByControlName("form.radio"), radio);
  // Walks up from field to its entity panel; root is no entity and has no entity above it, so it
  // gives null.
  EXPECT_EQ(FindSelfOrParentOfClass(field, To3Entity::StaticClassInfo()), panel);
  EXPECT_EQ(FindSelfOrParentOfClass(&root, To3Entity::StaticClassInfo()), nullptr);
  // Inside a To3CollectionItem the template name is that item's name; outside any item it is
  // empty.
  EXPECT_EQ(GetTemplateName(inTemplate), "applicant");
  EXPECT_EQ(GetTemplateName(field), "");
  std::vector<To3Object*> validations;
  CollectPageValidations(&root, "p1", validations);
  // The nested v2 comes ahead of v1, a direct child of root, so deeper matches come first here
  // too.
  EXPECT_EQ(validations, (std::vector<To3Object*>{v2, v1}));
}

TEST(o3Object, PublishedPropertiesByName) {
  To3Field f;
  // The text "12" is converted to the integer property, as MaxLength shows.
  EXPECT_TRUE(f.SetPropertyText("maxlength", "12"));
  EXPECT_EQ(f.MaxLength(), 12);
  EXPECT_TRUE(f.SetPropertyText("dbCursor", "T_COUNTRY"));  // mixed case as the mapping rows write it
  EXPECT_EQ(f.DBCursor(), "T_COUNTRY");
  EXPECT_TRUE(f.SetPropertyVariant("Mandatory", Variant(true)));
  std::string text;
  ASSERT_TRUE(f.GetPropertyText("MANDATORY", text));
  EXPECT_EQ(text, "true");
  Variant v;
  ASSERT_TRUE(f.GetPropertyVariant("MaxLength", v));
  EXPECT_EQ(v, Variant(int32_t{12}));
  EXPECT_FALSE(f.SetPropertyText("ChildCount", "3"));  // read only
  EXPECT_FALSE(f.SetPropertyText("NoSuchProperty", "3"));
  EXPECT_FALSE(f.GetPropertyText("NoSuchProperty", text));
  // Text that cannot convert to the property's type raises EConvertError instead of returning
  // false: "maybe" is no Boolean and "twelve" no integer.
  EXPECT_THROW(f.SetPropertyText("Mandatory", "maybe"), EConvertError);
  EXPECT_THROW(f.SetPropertyText("MaxLength", "twelve"), EConvertError);
  // Every published name is found in any letter case, and the base's names
  // come first.
  const auto& all = f.PropertyTable().All();
  // Index 0 holds the base's Name entry because base entries come before the subclass's own.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0]->name, "Name");
  for (const TO3Property* p : all) {
    std::string upper(p->name);
    // The cast to unsigned char keeps std::toupper defined for characters with the high bit set.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(f.PropertyTable().Find(upper), p) << p->name;
  }
  // The foundation's property reader sees the same table.
  EXPECT_EQ(GetPropertyText(&f, "DBCURSOR", false), "T_COUNTRY");
}

// A class with the property kinds the base classes do not use.
enum class TLevel { kGreen, kYellow, kRed };
// Texts by ordinal for TLevel: the enum property writes these names and reads them back ignoring
// case.
constexpr std::string_view kLevelNames[] = {"vlGreen", "vlYellow", "vlRed"};

// Exists only to give the property table enum, float and date kinds, plus a re-declared base
// entry.
class TKinds : public To3Object {
  KUVO_O3_CLASS(TKinds, To3Object)
  KUVO_O3_PROPERTIES

 public:
  TLevel Level() const { return level_; }
  void SetLevel(TLevel level) { level_ = level; }
  double Amount() const { return amount_; }
  void SetAmount(double amount) { amount_ = amount; }
  TDateTime Produced() const { return produced_; }
  void SetProduced(TDateTime d) { produced_ = d; }

 private:
  TLevel level_ = TLevel::kGreen;
  double amount_ = 0;
  TDateTime produced_ = 0;
};

// Built once as a function-local static and chained to To3Object's table, so base entries come
// first and the new ones follow.
const TO3PropertyTable& TKinds::StaticPropertyTable() {
  using C = TKinds;
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3EnumProperty<C, &C::Level, &C::SetLevel, kLevelNames>("Level"),
          O3FloatProperty<C, &C::Amount, &C::SetAmount>("Amount"),
          O3DateTimeProperty<C, &C::Produced, nullptr>("Produced"),
          // Declared again: replaces the base's entry in its place.
          O3TextProperty<C, &C::AnnexF, nullptr>("ANNEXF"),
      });
  return table;
}

TEST(o3Object, EnumerationFloatAndDateProperties) {
  TKinds k;
  // "VLRED" matches vlRed ignoring case.
  EXPECT_TRUE(k.SetPropertyText("level", "VLRED"));
  EXPECT_EQ(k.Level(), TLevel::kRed);
  // A digit string is taken as an ordinal: 1 is kYellow.
  EXPECT_TRUE(k.SetPropertyText("Level", "1"));
  EXPECT_EQ(k.Level(), TLevel::kYellow);
  EXPECT_THROW(k.SetPropertyText("Level", "vlBlue"), EConvertError);
  std::string text;
  ASSERT_TRUE(k.GetPropertyText("Level", text));
  EXPECT_EQ(text, "vlYellow");
  int ordinal = -1;
  // The level name converts to its ordinal: vlRed is 2.
  EXPECT_TRUE(TextToOrdinalProperty(&k, "Level", "vlRed", ordinal));
  EXPECT_EQ(ordinal, 2);
  // A comma decimal separator is accepted: "12,5" reads as 12.5.
  EXPECT_TRUE(k.SetPropertyText("Amount", "12,5"));
  EXPECT_EQ(k.Amount(), 12.5);
  // The integer variant becomes the double 3.0, which is written back as "3" without a fraction.
  EXPECT_TRUE(k.SetPropertyVariant("Amount", Variant(int32_t{3})));
  ASSERT_TRUE(k.GetPropertyText("amount", text));
  EXPECT_EQ(text, "3");
  k.SetProduced(EncodeDate(2020, 12, 31));
  Variant v;
  ASSERT_TRUE(k.GetPropertyVariant("Produced", v));
  EXPECT_EQ(v.VarType(), TVarType::varDate);
  // Produced is declared with nullptr as its setter, so writing it by name returns false.
  EXPECT_FALSE(k.SetPropertyText("Produced", "1"));
  EXPECT_FALSE(k.SetPropertyText("AnnexF", "x"));  // read only in this class
  const auto& all = k.PropertyTable().All();
  // The re-declared ANNEXF appears once in the table, so declaring it again replaces the base
  // entry instead of adding one.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const TO3Property* p) { return SameText(p->name, "annexf"); }), 1);
}

TEST(o3Object, AssignPropertiesCopiesWritableProperties) {
  To3Field source;
  source.SetName("src");
  source.SetValueType(2);
  source.SetValue("TRUE");
  source.SetID(7);
  source.SetUniqueTreeID(9);
  source.SetMaxLength(5);
  source.SetControlType("Te3_Edit");
  To3Object plain;
  plain.AssignProperties(source);  // only the properties To3Object has
  EXPECT_EQ(plain.Name(), "src");
  // The source stored "true" under value type 2, and that text is what is copied.
  EXPECT_EQ(plain.GetValue(), "true");
  EXPECT_EQ(plain.ID(), 7);
  EXPECT_EQ(plain.UniqueTreeID(), 9);
  EXPECT_EQ(plain.ValueType(), 2);
  // ControlType belongs to To3Field, so the plain object keeps its empty value.
  EXPECT_EQ(plain.ControlType(), "");
  To3Field copy;
  copy.AssignProperties(source);
  // A target of the same class takes the subclass properties as well.
  EXPECT_EQ(copy.MaxLength(), 5);
  EXPECT_EQ(copy.ControlType(), "Te3_Edit");
}

TEST(o3Object, CloningATemplateMakesAnInstance) {
  TFakeEngine engine;
  To3Application app;
  auto* collection = To3Object::CreateNamed<To3Collection>(app, "applicants");
  auto* tmpl = To3Object::CreateNamed<To3CollectionItem>(app, "applicant");
  auto* name = To3Object::CreateNamed<To3Field>(*tmpl, "name");
  auto* town = To3Object::CreateNamed<To3Field>(*name, "town");
  tmpl->Attributes().push_back("colour=blue");
  TFakeRuleProperty* count = engine.Add("count");
  TFakeRuleProperty* element = engine.Add("exists");
  element->subset_element = true;
  tmpl->AddRuleProperty("count", count);
  tmpl->AddRuleProperty("exists", element);
  town->SetValue("Lisbon");
  To3Object::CreateNamed<To3Entity>(*collection, "other");

  // Must run before Clone; each template rule property counts the reset, so count's reset_links
  // becomes 1.
  tmpl->ResetRulePropertyCloneLinks();
  To3Object* instance = tmpl->Clone(collection, nullptr);
  // Called once the whole clone exists, so each cloned rule property is bound to the finished
  // instance, as cloned->bound and bound_after_clone show below.
  To3Object::BindRulePropertiesAfterClone(instance);

  EXPECT_EQ(&instance->ClassInfo(), &To3Entity::StaticClassInfo());  // the template's item class
  EXPECT_EQ(instance->InstanceRoot(), instance);
  EXPECT_EQ(instance->Parent(), collection);
  // The collection already numbered "other" as 1, so the instance gets ID 2, the new value of
  // ChildCounter.
  EXPECT_EQ(instance->ID(), collection->ChildCounter());
  EXPECT_EQ(instance->Name(), "applicant");
  EXPECT_EQ(instance->Attributes(), tmpl->Attributes());
  To3Object* townCopy = instance->FindByName("town", false);
  ASSERT_NE(townCopy, nullptr);
  EXPECT_NE(townCopy, town);
  EXPECT_EQ(townCopy->InstanceRoot(), instance);
  EXPECT_EQ(townCopy->Parent()->InstanceRoot(), instance);
  EXPECT_EQ(townCopy->GetValue(), "Lisbon");
  // Every rule property is cloned; the subset-element one is not listed.
  ASSERT_EQ(instance->RuleProperties().size(), 1u);
  auto* cloned = static_cast<TFakeRuleProperty*>(instance->RuleProperties()[0].property);
  EXPECT_EQ(cloned->origin, count);
  EXPECT_EQ(cloned->bound, instance);
  // Four in the engine: count and exists plus one clone of each, though the exists clone is not
  // listed on the instance.
  EXPECT_EQ(engine.Count(), 4);
  EXPECT_EQ(count->reset_links, 1);
  EXPECT_EQ(cloned->bound_after_clone, 1);
}

TEST(o3Object, CopyTreeLeavesRulePropertiesAndAttributes) {
  TFakeEngine engine;
  To3Object root;
  auto* panel = To3Object::CreateNamed<To3Entity>(root, "panel");
  auto* f = To3Object::CreateNamed<To3Field>(*panel, "f");
  f->SetMaxLength(3);
  panel->Attributes().push_back("a=b");
  panel->AddRuleProperty("value", engine.Add("value"));
  To3Object other;
  // The copy keeps published properties, such as the field's MaxLength, but takes neither rule
  // properties nor attributes.
  To3Object* copy = panel->CopyTree(&other);
  EXPECT_EQ(copy->Parent(), &other);
  EXPECT_TRUE(copy->RuleProperties().empty());
  EXPECT_TRUE(copy->Attributes().empty());
  ASSERT_EQ(copy->ChildCount(), 1);
  EXPECT_EQ(static_cast<To3Field*>(copy->GetChild(0))->MaxLength(), 3);
  // With a null parent the copy has no owner, so the test holds it in a unique_ptr.
  std::unique_ptr<To3Object> loose(panel->CopyTree(nullptr));
  EXPECT_EQ(loose->Parent(), nullptr);
}

TEST(o3Object, DeletingAnObjectHandsItsRulePropertiesBack) {
  TFakeEngine engine;
  auto app = std::make_unique<To3Application>();
  auto* a = To3Object::CreateNamed<To3Object>(*app, "a");
  auto* b = To3Object::CreateNamed<To3Object>(*a, "b");
  TFakeRuleProperty* shared = engine.Add("value");
  a->AddRuleProperty("value", shared);
  a->AddRuleProperty("alias", shared);  // listed twice, released once
  b->AddRuleProperty("enable", engine.Add("enable"));
  delete a;  // a single object with its subtree, the application lives on
  EXPECT_EQ(app->ChildCount(), 0);
  // b's entry is released before a's, so a subtree hands back its children's rule properties
  // before its own.
  EXPECT_EQ(engine.released, (std::vector<std::string>{"enable@b", "value@a"}));
  EXPECT_EQ(shared->before_deletion, 1);
  // Freeing the whole application leaves them to the rule engine.
  auto* c = To3Object::CreateNamed<To3Object>(*app, "c");
  c->AddRuleProperty("value", engine.Add("value"));
  app.reset();
  // Still two: freeing the application adds nothing to the released list.
  EXPECT_EQ(engine.released.size(), 2u);
}

TEST(o3Object, FreeingADeepTreeNeedsNoDeepStack) {
  // Deep enough that freeing by recursion would overflow the stack.
  // Built bottom-up, so that no step walks the whole chain.
  auto root = std::make_unique<To3Object>();
  for (int i = 0; i < 200000; ++i) {
    auto up = std::make_unique<To3Object>();
    // Adopt takes ownership of the chain built so far, so each new object becomes the parent of
    // the previous top.
    up->Adopt(std::move(root));
    root = std::move(up);
  }
  TChangeLog log;
  // The listener sits on the top object only; freeing the tree logs nothing to it.
  root->SetOwnChangeEvent(log.Listener());
  root.reset();
  EXPECT_TRUE(log.entries.empty());
}

TEST(o3Object, FreeChildrenNotifiesTheLiveParentLastChildFirst) {
  TChangeLog log;
  To3Object root;
  root.SetName("root");
  auto* a = To3Object::CreateNamed<To3Object>(root, "a");
  To3Object::CreateNamed<To3Object>(*a, "a1");
  To3Object::CreateNamed<To3Object>(root, "b");
  root.SetOwnChangeEvent(log.Listener());
  a->SetOwnChangeEvent(log.Listener());  // cleared before a's own children go
  root.FreeChildren();
  // b, the last child, is reported before a, each with ops 2 and 3; a1 leaves no entry because a's
  // listener is cleared before its own children go.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"b:2", "b:3", "a:2", "a:3"}));
}

}  // namespace
}  // namespace kuvo
