// Collections and templates: instances cloned from templates, index and
// count, index-keyed rule properties, selection, hiding.
#include <gtest/gtest.h>

#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"

namespace kuvo {
namespace {

using test::Row;

std::vector<std::string>* gNotices = nullptr;
void KeepNotice(int level, const std::string& text) {
  if (gNotices) gNotices->push_back("L" + std::to_string(level) + " " + text);
}

struct o3Collection : ::testing::Test {
  std::vector<std::string> notices;
  TertEngine engine;
  std::unique_ptr<TERTHelperItem> intRow = Row("index", "", kErtInteger);
  std::unique_ptr<TERTHelperItem> valueRow = Row("value", "Value", kErtString);
  To3Application app;
  To3Collection* coll = nullptr;
  To3CollectionItem* item = nullptr;
  TertProperty* count = nullptr;
  TertProperty* index = nullptr;

  void SetUp() override {
    gNotices = &notices;
    SetO3NoticeLog(&KeepNotice);
    coll = To3Object::CreateNamed<To3Collection>(app, "persons");
    item = To3Object::CreateNamed<To3CollectionItem>(*coll, "person");
    To3Object::CreateNamed<To3Field>(*item, "surname");
    count = Property("persons.count", "count", coll, intRow.get());
    index = Property("person.index", "index", item, intRow.get());
    Property("person.surname", "value", item->FindByName("surname", true), valueRow.get());
  }
  void TearDown() override {
    SetO3NoticeLog(nullptr);
    gNotices = nullptr;
  }
  TertProperty* Property(const std::string& name, const std::string& shortName, To3Object* object,
                         const TERTHelperItem* row) {
    TertProperty* p = engine.NewProperty(name);
    p->PropertyName_ = shortName;
    p->TreeName_ = object->Name();
    p->MappingRow = row;
    p->BindTo(object);
    return p;
  }
  static TertProperty* Of(To3Object* o, const std::string& name) {
    return dynamic_cast<TertProperty*>(o->FindRuleProperty(name));
  }
};

TEST_F(o3Collection, TemplatesStandApartFromTheChildren) {
  EXPECT_EQ(coll->ChildCount(), 0);
  ASSERT_EQ(coll->TemplateCount(), 1);
  EXPECT_EQ(coll->GetTemplate(0), item);
  EXPECT_EQ(coll->GetCollectionItem(0), item);
  EXPECT_EQ(coll->GetTemplate(1), nullptr);
  EXPECT_EQ(item->Parent(), coll);
  EXPECT_EQ(coll->GetTemplateNames(), std::vector<std::string>{"person"});
  EXPECT_EQ(coll->FindByName("surname", true), item->FindByName("surname", true));
}

TEST_F(o3Collection, IndexAndCountAfterCloningIntoACollection) {
  To3Object* a = item->Clone(coll, nullptr);
  To3Object* b = item->Clone(coll, nullptr);
  To3Object* c = item->Clone(coll, nullptr);
  EXPECT_TRUE(a->InheritsFrom(To3Entity::StaticClassInfo()));
  EXPECT_EQ(c->ID(), 3);
  EXPECT_EQ(c->Index(), 3);
  EXPECT_EQ(count->Value, Variant(int32_t{3}));
  EXPECT_EQ(Of(c, "index")->Value, Variant(int32_t{3}));
  EXPECT_EQ(Of(b, "index")->Value, Variant(int32_t{2}));
  EXPECT_EQ(c->InstanceRoot(), c);
  EXPECT_EQ(Of(a, "index")->Origin, index);
}

TEST_F(o3Collection, RemovingTheFirstRenumbersAndRebindsIndexKeyedProperties) {
  std::vector<To3Object*> inst;
  for (int i = 0; i < 3; ++i) {
    inst.push_back(item->Clone(coll, nullptr));
    inst.back()->FindByName("surname", true)->SetValue("n" + std::to_string(i + 1));
  }
  // The rule file keys "surname of the 1st/2nd/3rd person" by index.
  std::vector<TertProperty*> keyed;
  for (int k = 1; k <= 3; ++k) {
    TertProperty* p = engine.NewProperty("persons." + std::to_string(k) + ".surname");
    p->PropertyName_ = "value";
    p->TreeName_ = "surname";
    p->MappingRow = valueRow.get();
    coll->AddIndexedRuleProperty(std::to_string(k), p);
    keyed.push_back(p);
  }
  for (To3Object* o : inst) coll->BindIndexedRuleProperties(o);
  EXPECT_EQ(keyed[0]->Value, Variant(std::string("n1")));
  EXPECT_EQ(keyed[2]->BoundObject, inst[2]->FindByName("surname", true));

  coll->SetSelectedItem(inst[0]);
  delete inst[0];
  EXPECT_EQ(coll->SelectedItem(), nullptr);
  EXPECT_EQ(inst[1]->Index(), 1);
  EXPECT_EQ(inst[2]->Index(), 2);
  EXPECT_EQ(Of(inst[1], "index")->Value, Variant(int32_t{1}));
  EXPECT_EQ(Of(inst[2], "index")->Value, Variant(int32_t{2}));
  EXPECT_EQ(count->Value, Variant(int32_t{2}));
  EXPECT_EQ(keyed[0]->Value, Variant(std::string("n2")));
  EXPECT_EQ(keyed[1]->Value, Variant(std::string("n3")));
  EXPECT_EQ(keyed[2]->BoundObject, nullptr);  // no third person any more
  // The rebound instance passes its new values on.
  inst[2]->FindByName("surname", true)->SetValue("changed");
  EXPECT_EQ(keyed[1]->Value, Variant(std::string("changed")));
  // Freeing an index-keyed property first leaves the collection consistent.
  engine.FreeProperty(keyed[0]);
  EXPECT_EQ(coll->IndexedRuleProperties().size(), 2u);
  delete inst[1];
  EXPECT_EQ(keyed[1]->Value, Variant(std::string("changed")));
}

TEST_F(o3Collection, AnIndexOutOfRangeChangesNothingAndLogs) {
  for (const char* key : {"0", "-1", "abc", "99999999999", ""}) {
    TertProperty* p = engine.NewProperty(std::string("bad") + key);
    coll->AddIndexedRuleProperty(key, p);
    EXPECT_EQ(p->BoundObject, nullptr) << key;
  }
  EXPECT_TRUE(coll->IndexedRuleProperties().empty());
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_NE(notices[0].find("Collection persons: instance index \"0\" out of range"), std::string::npos);
}

TEST_F(o3Collection, HidingACollectionFreesItsInstancesAndLogsOneLine) {
  To3Object* a = item->Clone(coll, nullptr);
  item->Clone(coll, nullptr);
  coll->SetSelectedItem(a);
  const size_t live = engine.LiveProperties();
  coll->SetVisible(false);
  EXPECT_EQ(coll->ChildCount(), 0);
  EXPECT_EQ(coll->SelectedItem(), nullptr);
  EXPECT_EQ(engine.LiveProperties(), live - 4);
  EXPECT_EQ(index->Instances.size(), 0u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "L2 Collection persons hidden: 2 instances freed");
  EXPECT_EQ(count->Value, Variant(int32_t{0}));
}

// A rule that hides the collection while a pass runs frees instances whose
// properties are waiting in that pass.
TEST_F(o3Collection, HiddenByARuleDuringAPass) {
  item->Clone(coll, nullptr);
  item->Clone(coll, nullptr);
  auto visibleRow = Row("visible", "Visible", kErtBoolean);
  TertProperty* shown = engine.NewProperty("persons.visible");
  shown->PropertyName_ = "visible";
  shown->MappingRow = visibleRow.get();
  shown->BindTo(coll);
  shown->Operand = std::make_unique<test::TFnOperand>(std::vector<TertProperty*>{},
                                                       [](const std::vector<TertProperty*>&) { return Variant(false); });
  engine.All().Remove(shown);
  engine.All().Insert(0, shown);  // before the instances' dirty clones
  shown->SetState(kErtDirty);
  for (int i = 0; i < engine.All().GetCount(); ++i)
    if (engine.All().GetItem(i)->Origin) engine.All().GetItem(i)->SetState(kErtDirty);
  engine.RecalculateAfterEvent("Client.OnHide");
  EXPECT_FALSE(coll->Visible());
  EXPECT_EQ(coll->ChildCount(), 0);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(o3Collection, HidingATemplateFreesOnlyItsInstances) {
  auto* other = To3Object::CreateNamed<To3CollectionItem>(*coll, "company");
  To3Object::CreateNamed<To3Field>(*other, "title");
  item->Clone(coll, nullptr);
  other->Clone(coll, nullptr);
  item->Clone(coll, nullptr);
  item->SetVisible(false);
  ASSERT_EQ(coll->ChildCount(), 1);
  EXPECT_EQ(coll->GetChild(0)->Name(), "company");
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(o3Collection, CanCreateInstance) {
  EXPECT_TRUE(item->CanCreateInstance());
  item->SetMultiple(false);
  EXPECT_TRUE(item->CanCreateInstance());
  item->Clone(coll, nullptr);
  EXPECT_FALSE(item->CanCreateInstance());
  item->SetMultiple(true);
  coll->SetEnabled(false);
  EXPECT_FALSE(item->CanCreateInstance());
}

TEST_F(o3Collection, NestedSelectionFollowsTheParent) {
  auto* inner = To3Object::CreateNamed<To3CollectionPanel>(*coll, "inner");
  To3Object* x = To3Object::CreateNamed<To3Entity>(*inner, "x");
  // The parent's selection equals the inner one's (none): both move.
  inner->SetSelectedItem(x);
  EXPECT_EQ(coll->SelectedItem(), x);
  To3Object* y = To3Object::CreateNamed<To3Entity>(*inner, "y");
  // Once they differ, only the inner one moves.
  auto* outer = To3Object::CreateNamed<To3Entity>(*coll, "o");
  coll->SetSelectedItem(outer);
  inner->SetSelectedItem(y);
  EXPECT_EQ(inner->SelectedItem(), y);
  EXPECT_EQ(coll->SelectedItem(), outer);
}

}  // namespace
}  // namespace kuvo
