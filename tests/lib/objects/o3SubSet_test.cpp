// Subsets: element list, count, "sum" dependents, mirrored first-element
// properties, membership decided by rule properties, stream records.
#include <gtest/gtest.h>

#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Stream.h"
#include "o3SubSet.h"

namespace kuvo {
namespace {

using test::Depends;
using test::Row;
using test::TLogLines;

// One engine whose log is captured, mapping rows for each kind of property, and a subset "adults"
// whose "count" property is bound. There are also three entities, p1 to p3, each with a bound
// "value" property set to v1 to v3.
struct o3Subset : ::testing::Test {
  TertEngine engine;
  TLogLines log;
  std::unique_ptr<TERTHelperItem> countRow = Row("count", "Count", kErtInteger);
  std::unique_ptr<TERTHelperItem> sumRow = Row("sum", "Sum", kErtInteger);
  std::unique_ptr<TERTHelperItem> attrRow = Row("attribute_property", "", kErtString);
  std::unique_ptr<TERTHelperItem> valueRow = Row("value", "Value", kErtString);
  std::unique_ptr<TERTHelperItem> condRow = Row("condition", "", kErtBoolean);
  To3Application app;
  To3SubSet* subset = nullptr;
  TertProperty* count = nullptr;
  std::vector<To3Object*> e;

  void SetUp() override {
    // The log sink is installed before any property exists, so every later value change is written
    // to it and can be counted.
    engine.SetLog(log.Sink());
    subset = To3Object::CreateNamed<To3SubSet>(app, "adults");
    count = Bind("adults.count", "count", subset, countRow.get());
    for (int i = 0; i < 3; ++i) {
      To3Object* o = To3Object::CreateNamed<To3Entity>(app, "p" + std::to_string(i + 1));
      Bind(o->Name() + ".value", "value", o, valueRow.get());
      o->SetValue("v" + std::to_string(i + 1));
      e.push_back(o);
    }
  }
  // Creates an engine property, gives it a short name and a mapping row, and binds it to the
  // object, which lets the object notify it.
  TertProperty* Bind(const std::string& name, const std::string& shortName, To3Object* o, const TERTHelperItem* row) {
    TertProperty* p = engine.NewProperty(name);
    p->PropertyName_ = shortName;
    p->MappingRow = row;
    p->BindTo(o);
    return p;
  }
  // A mirrored "attribute_property" of the subset reading the elements' "value".
  TertProperty* Mirror() {
    TertProperty* p = engine.NewProperty("adults.first_value");
    p->PropertyName_ = "value";
    p->MappingRow = attrRow.get();
    p->Kind = kErtSubsetElement;
    p->SetSubset(subset);
    subset->AddRuleProperty("value", p);
    p->SetBoundObject(subset);
    return p;
  }
  static TertProperty* Of(To3Object* o, const char* name) {
    // Returns nullptr when the object has no rule property of that name or the property is not an
    // engine property.
    return dynamic_cast<TertProperty*>(o->FindRuleProperty(name));
  }
};

TEST_F(o3Subset, AddingTwiceKeepsOneEntryAndNotifiesOnce) {
  subset->AddElement(e[0]);
  subset->AddElement(e[0]);
  EXPECT_EQ(subset->ElementList().size(), 1u);
  EXPECT_EQ(subset->Count(), 1);
  EXPECT_EQ(count->Value, Variant(int32_t{1}));
  // Exactly one logged change of the count shows that the duplicate add did not notify.
  EXPECT_EQ(log.Count("pr adults.count Value:"), 1);
  subset->RemoveElement(e[1]);  // not an element: nothing
  EXPECT_EQ(log.Count("pr adults.count Value:"), 1);
  subset->RemoveElement(e[0]);
  EXPECT_EQ(count->Value, Variant(int32_t{0}));
}

TEST_F(o3Subset, SumDependentsBecomeDirtyWithoutASumOnlyCount) {
  // Because no "sum" property exists yet, this add only updates the count; the dependents are
  // wired up only after sum is bound.
  subset->AddElement(e[0]);  // no "sum" property yet: only count
  TertProperty* sum = Bind("adults.sum", "sum", subset, sumRow.get());
  TertProperty* user = engine.NewProperty("total");
  Depends(user, sum);
  // Resetting the dependent to valid before each change shows that both adding and removing an
  // element make it dirty again.
  user->SetState(kErtValid);
  subset->AddElement(e[1]);
  EXPECT_EQ(user->State(), kErtDirty);
  user->SetState(kErtValid);
  subset->RemoveElement(e[1]);
  EXPECT_EQ(user->State(), kErtDirty);
}

TEST_F(o3Subset, FirstElementIsMirroredAndRewiredOnRemoval) {
  TertProperty* m = Mirror();
  subset->AddElement(e[0]);
  // Only the first element's "value" gets the mirror as a dependent, which is why e[1] has none
  // after it is added.
  EXPECT_TRUE(Of(e[0], "value")->Dependents.Contains(m));
  EXPECT_EQ(m->State(), kErtDirty);
  engine.RecalculateAfterEvent("e");
  EXPECT_EQ(m->Value, Variant(std::string("v1")));
  subset->AddElement(e[1]);
  subset->AddElement(e[2]);
  EXPECT_FALSE(Of(e[1], "value")->Dependents.Contains(m));

  // Removing the first element moves the dependency to the new first element, e[1], and the
  // recalculation then reads "v2".
  subset->RemoveElement(e[0]);
  EXPECT_FALSE(Of(e[0], "value")->Dependents.Contains(m));
  EXPECT_TRUE(Of(e[1], "value")->Dependents.Contains(m));
  engine.RecalculateAfterEvent("e");
  EXPECT_EQ(m->Value, Variant(std::string("v2")));
  // A change of the first element reaches the mirror.
  e[1]->SetValue("new");
  engine.RecalculateAfterEvent("e");
  EXPECT_EQ(m->Value, Variant(std::string("new")));

  subset->RemoveElement(e[2]);  // not first: the mirror stays
  subset->RemoveElement(e[1]);
  EXPECT_FALSE(Of(e[1], "value")->Dependents.Contains(m));
  // Once the subset is empty the mirror reads an empty string and no element property depends on
  // it.
  EXPECT_EQ(m->Value, Variant(std::string("")));
  EXPECT_EQ(subset->Count(), 0);
}

TEST_F(o3Subset, ConditionPropertiesDecideMembershipAndDeletedObjectsLeave) {
  std::vector<TertProperty*> cond;
  for (To3Object* o : e) {
    // Each condition property is bound to an element and linked to the subset, so its boolean
    // value decides whether that element belongs.
    TertProperty* c = Bind(o->Name() + ".adult", "adult", o, condRow.get());
    c->SetSubset(subset);
    cond.push_back(c);
  }
  cond[0]->SetValue(Variant(true));
  cond[1]->SetValue(Variant(true));
  cond[2]->SetValue(Variant(false));
  // Only true values make an object a member: p1 and p2 count, p3 does not, which gives 2.
  EXPECT_EQ(subset->Count(), 2);
  cond[0]->SetValue(Variant(false));
  EXPECT_EQ(subset->Count(), 1);
  // Deleting p2 removes it from the subset even though its condition is still true, leaving a
  // count of 0 because p1's condition is already false.
  delete e[1];  // deleted on its own: leaves the subset, its properties go
  EXPECT_EQ(subset->Count(), 0);
  EXPECT_TRUE(subset->ElementList().empty());
  // The subset goes first: the remaining conditions forget it.
  delete subset;
  cond[2]->SetValue(Variant(true));
  EXPECT_EQ(cond[2]->Subset(), nullptr);
}

TEST_F(o3Subset, EngineFreedBeforeTheSubset) {
  // A second engine whose condition property refers to the subset. It is detached and destroyed
  // while the subset still exists.
  auto own = std::make_unique<TertEngine>();
  TertProperty* c = own->NewProperty("x.adult");
  c->MappingRow = condRow.get();
  c->SetSubset(subset);
  const size_t before = subset->ReferrerCount();
  own->DetachFromTree();
  own.reset();
  // The freed engine's property no longer counts among the subset's
  // referrers, so nothing the subset does later reaches it.
  EXPECT_EQ(subset->ReferrerCount(), before - 1);
  subset->AddElement(e[0]);
  subset->RemoveElement(e[0]);
  delete subset;
}

// The control mapping rows of the listed rule-property names, for any
// element: "value" and "enable" have rows, others none.
struct TRowsMapping : IControlMapping {
  // No value type is reported for any name.
  int FindValueType(std::string_view, const To3Object&) const override { return -1; }
  bool FindBestProperties(std::string_view ruleName, const To3Object&, std::string& o3Property,
                          std::string& guiProperty) const override {
    // Only "value" and "enable" have rows; any other name returns false and leaves both output
    // strings untouched.
    if (ruleName == "value") {
      o3Property = "Value";
      guiProperty = "Text";
      return true;
    }
    if (ruleName == "enable") {
      o3Property = "Enabled";
      guiProperty = "Enabled";
      return true;
    }
    return false;
  }
};

struct TMappingInstalled {
  // This member is initialised before the constructor body runs, so it holds the mapping that was
  // loaded before this one was installed. The destructor puts that mapping back.
  const IControlMapping* old = LoadedControlMapping();
  explicit TMappingInstalled(const IControlMapping* mapping) { SetLoadedControlMapping(mapping); }
  ~TMappingInstalled() { SetLoadedControlMapping(old); }
};

TEST_F(o3Subset, ElementNameAttachesTheMappingRowsToTheElement) {
  TRowsMapping rows;
  TMappingInstalled installed(&rows);
  auto* persons = To3Object::CreateNamed<To3Collection>(app, "persons");
  auto* person = To3Object::CreateNamed<To3CollectionItem>(*persons, "person");
  // Each listed name that has a row adds one attribute of the form "o3Property=guiProperty" to the
  // element, and "nothing" adds none.
  subset->ElementSeterPropNamesList() = {"value", "nothing", "enable"};
  const std::vector<std::string> expected{"Value=Text", "Enabled=Enabled"};
  // A name with "_entity" names the entities of the template of that name.
  subset->SetElementName("person_entity");
  EXPECT_EQ(person->Attributes(), expected);
  // Setting the same name again attaches nothing more, so person keeps exactly two attributes.
  subset->SetElementName("person_entity");  // unchanged: nothing more
  EXPECT_EQ(person->Attributes(), expected);
  subset->SetElementName("p2");
  EXPECT_EQ(e[1]->Attributes(), expected);
  // No object is named "nobody": the name is stored anyway and earlier elements keep their
  // attributes.
  subset->SetElementName("nobody");
  EXPECT_EQ(subset->ElementName(), "nobody");
  EXPECT_EQ(person->Attributes().size(), 2u);
  // Without a loaded mapping table nothing is attached.
  SetLoadedControlMapping(nullptr);
  subset->SetElementName("p3");
  EXPECT_TRUE(e[2]->Attributes().empty());
}

TEST_F(o3Subset, StreamLoadKeepsElementsAndCount) {
  subset->AddElement(e[0]);
  subset->AddElement(e[2]);
  // Renumbering gives each property its number before the tree stream is written.
  engine.Renumber();
  const std::string data = WriteTreeStream(app);
  std::unique_ptr<To3Application> read = ReadTreeStream<To3Application>(data, &engine);
  auto* s = dynamic_cast<To3SubSet*>(read->FindByName("adults", true));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->ElementList().size(), 2u);
  // Elements are read back in the order they were added, p1 then p3, and point to objects of the
  // read tree rather than the original ones.
  EXPECT_EQ(s->ElementList()[0].second, read->FindByName("p1", true));
  EXPECT_EQ(s->ElementList()[1].second, read->FindByName("p3", true));
  EXPECT_EQ(s->Count(), 2);
  DiscardReadTree(std::move(read));
}

}  // namespace
}  // namespace kuvo
