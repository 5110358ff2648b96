// Collections and templates: instances cloned from templates, index and
// count, index-keyed rule properties, selection, hiding.
#include <gtest/gtest.h>

#include "XMLSimple.h"
#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Stream.h"
#include "o3SubSet.h"
#include "o3Xml.h"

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
  EXPECT_EQ(keyed[2]->BoundObject(), inst[2]->FindByName("surname", true));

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
  EXPECT_EQ(keyed[2]->BoundObject(), nullptr);  // no third person any more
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
    EXPECT_EQ(p->BoundObject(), nullptr) << key;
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

// ---- tree stream and structure XML ------------------------------------------------

TEST_F(o3Collection, StreamKeepsTemplatesItemFieldsAndIndexKeyedPairs) {
  item->SetMultiple(false);
  item->SetImageName("person.png");
  item->SetShortCut("Ctrl+P");
  item->Clone(coll, nullptr);
  TertProperty* keyed = engine.NewProperty("persons.1.surname");
  keyed->PropertyName_ = "value";
  keyed->TreeName_ = "surname";
  coll->AddIndexedRuleProperty("1", keyed);
  engine.Renumber();
  std::unique_ptr<To3Collection> read = ReadTreeStream<To3Collection>(WriteTreeStream(*coll), &engine);
  ASSERT_EQ(read->TemplateCount(), 1);
  To3CollectionItem* t = read->GetCollectionItem(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), "person");
  EXPECT_EQ(t->Parent(), read.get());
  EXPECT_FALSE(t->Multiple());
  EXPECT_EQ(t->ImageName(), "person.png");
  EXPECT_EQ(t->ShortCut(), "Ctrl+P");
  ASSERT_NE(t->FindByName("surname", true), nullptr);
  EXPECT_EQ(read->ChildCount(), 1) << "the template is no child";
  ASSERT_EQ(read->IndexedRuleProperties().size(), 1u);
  EXPECT_EQ(read->IndexedRuleProperties()[0].first, "1");
  EXPECT_EQ(read->IndexedRuleProperties()[0].second, keyed);
  EXPECT_EQ(keyed->BoundObject(), read.get());
  DiscardReadTree(std::move(read));
  EXPECT_EQ(keyed->BoundObject(), nullptr) << "the freed copy unbinds its pairs";
  EXPECT_EQ(coll->IndexedRuleProperties().size(), 1u);
}

// Template lists are ownership too: an object that a child list, another
// template list or nothing legal can hold never becomes a template.
TEST_F(o3Collection, HostileTemplateListsAreRefused) {
  auto head = [](TQorWriter& w, std::string_view name) {
    w.WriteChar('1');
    w.WriteBoolean(false);
    w.WriteBoolean(true);
    w.WriteBoolean(true);
    WriteFilerString(w, name);
    for (int i = 0; i < 4; ++i) WriteFilerString(w, "");
    w.WriteBoolean(false);  // no instance root
  };
  auto emptyList = [](TQorWriter& w) {
    w.WriteListBegin();
    w.WriteListEnd();
  };
  // A plain object record with no children and no rule properties.
  auto plain = [&](TQorWriter& w, std::string_view name) {
    head(w, name);
    emptyList(w);
    emptyList(w);
  };
  auto item = [&](TQorWriter& w, std::string_view name) {
    plain(w, name);
    w.WriteBoolean(true);
    WriteFilerString(w, "");
    WriteFilerString(w, "");
  };
  struct Case {
    const char* what;
    std::function<void(TQorWriter&)> templates;  // the template list's entries
    std::function<void(TQorWriter&)> children;   // the child list's entries
  } cases[] = {
      {"a field as template",
       [&](TQorWriter& w) {
         w.WriteBoolean(true);
         w.WriteInteger(1);
         WriteFilerString(w, "To3Object");
         plain(w, "x");
       },
       {}},
      {"a template that is a child too",
       [&](TQorWriter& w) {
         w.WriteBoolean(true);
         w.WriteInteger(1);
         WriteFilerString(w, "To3CollectionItem");
         item(w, "t");
       },
       [&](TQorWriter& w) {
         w.WriteBoolean(true);
         w.WriteInteger(1);
       }},
      {"one template listed twice",
       [&](TQorWriter& w) {
         w.WriteBoolean(true);
         w.WriteInteger(1);
         WriteFilerString(w, "To3CollectionItem");
         item(w, "t");
         w.WriteBoolean(true);
         w.WriteInteger(1);
       },
       {}},
      {"the collection as its own template",
       [&](TQorWriter& w) {
         w.WriteBoolean(true);
         w.WriteInteger(0);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQorWriter w;
    w.WriteListBegin();
    c.templates(w);
    w.WriteListEnd();
    head(w, "persons");
    w.WriteListBegin();
    if (c.children) c.children(w);
    w.WriteListEnd();
    emptyList(w);  // rule properties
    emptyList(w);  // index-keyed pairs
    EXPECT_THROW(ReadTreeStream<To3Collection>(w.TakeData(), &engine), ETreeStreamError);
  }
}

TEST_F(o3Collection, StructureXmlWritesTemplatesFirstAndReadsThemBack) {
  item->SetMultiple(false);
  item->SetImageName("person.png");
  item->SetShortCut("Ctrl+P");
  To3Object::CreateNamed<To3Entity>(*coll, "note");
  const std::string xml = SaveObjectXml(*coll, "collection", false);
  const size_t tmplAt = xml.find("<collectionitem ");
  const size_t childAt = xml.find("<entity ");
  ASSERT_NE(tmplAt, std::string::npos) << xml;
  EXPECT_LT(tmplAt, childAt) << xml;
  EXPECT_NE(xml.find("multiple=\"false\" imagename=\"person.png\" ShortCut=\"Ctrl+P\""), std::string::npos) << xml;

  To3Collection back;
  LoadObjectXml(back, xml, false);
  ASSERT_EQ(back.TemplateCount(), 1);
  To3CollectionItem* t = back.GetCollectionItem(0);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->Multiple());
  EXPECT_EQ(t->ImageName(), "person.png");
  EXPECT_EQ(t->ShortCut(), "Ctrl+P");
  EXPECT_NE(t->FindByName("surname", true), nullptr);
  EXPECT_EQ(back.ChildCount(), 1);
  EXPECT_EQ(SaveObjectXml(back, "collection", false), xml);
  // "multiple" defaults to False when absent.
  To3Collection bare;
  LoadObjectXml(bare, "<collection name=\"c\"><collectionitem name=\"i\"/></collection>", false);
  ASSERT_NE(bare.GetCollectionItem(0), nullptr);
  EXPECT_FALSE(bare.GetCollectionItem(0)->Multiple());
  // The data form holds instances only.
  const std::string data = SaveObjectXml(*coll, "persons", true);
  EXPECT_EQ(data.find("person"), data.find("persons")) << data;
}

// A data-form element named exactly like a template, or like it with
// "_entity", makes a new instance each time; other names (also one that
// differs only in letter case) address the first object of that name.
TEST_F(o3Collection, DataFormElementsNamedLikeATemplateMakeInstances) {
  To3Object::CreateNamed<To3Field>(*coll, "remark");
  LoadObjectXml(*coll,
                "<persons><person><surname>Ada</surname></person><person_entity><surname>Bob</surname>"
                "</person_entity><person><surname>Cy</surname></person><remark>r</remark>"
                "<Person><surname>no</surname></Person></persons>",
                true);
  ASSERT_EQ(coll->ChildCount(), 4);
  std::vector<std::string> names;
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(coll->GetChild(i)->Index(), i + 1);
    names.push_back(coll->GetChild(i)->FindByName("surname", true)->GetValue());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"no", "Bob", "Cy"}));
  EXPECT_EQ(coll->GetChild(0)->GetValue(), "r");
  EXPECT_EQ(count->Value, Variant(int32_t{4}));
  EXPECT_EQ(item->FindByName("surname", true)->GetValue(), "") << "the template keeps its own";
}

// ---- references that outlive their objects -------------------------------------------

// An index-keyed property bound to a field inside an instance is unbound
// when that field is freed on its own.
TEST_F(o3Collection, FreeingANestedTargetUnbindsTheIndexKeyedProperty) {
  To3Object* one = item->Clone(coll, nullptr);
  TertProperty* keyed = engine.NewProperty("persons.1.surname");
  keyed->PropertyName_ = "value";
  keyed->TreeName_ = "surname";
  keyed->MappingRow = valueRow.get();
  coll->AddIndexedRuleProperty("1", keyed);
  coll->BindIndexedRuleProperties(one);
  To3Object* surname = one->FindByName("surname", true);
  ASSERT_EQ(keyed->BoundObject(), surname);
  delete surname;
  EXPECT_EQ(keyed->BoundObject(), nullptr);
  keyed->SetValue(Variant(std::string("after")));  // no write-back into the freed field
  delete one;
  EXPECT_EQ(count->Value, Variant(int32_t{0}));
}

// An instance renumbered to an index without a key of its own no longer
// feeds the property of its former index; its freed property leaves the
// linked one empty.
TEST_F(o3Collection, RenumberingUnlinksTheFormerIndexAndFreeingEmptiesIt) {
  To3Object* a = item->Clone(coll, nullptr);
  To3Object* b = item->Clone(coll, nullptr);
  TertProperty* second = engine.NewProperty("persons.2.surname");
  second->PropertyName_ = "value";
  second->TreeName_ = "surname";
  second->MappingRow = valueRow.get();
  coll->AddIndexedRuleProperty("2", second);
  coll->BindIndexedRuleProperties(b);
  b->FindByName("surname", true)->SetValue("Bob");
  EXPECT_EQ(second->Value, Variant(std::string("Bob")));
  delete a;  // b is the first now; nothing is keyed "1"
  b->FindByName("surname", true)->SetValue("Bobby");
  EXPECT_EQ(second->Value, Variant(std::string("Bob")));
  EXPECT_EQ(second->BoundObject(), nullptr);
  // A bound instance that goes leaves its property empty.
  To3Object* c = item->Clone(coll, nullptr);
  coll->BindIndexedRuleProperties(c);
  c->FindByName("surname", true)->SetValue("Cy");
  EXPECT_EQ(second->Value, Variant(std::string("Cy")));
  delete c;
  EXPECT_EQ(second->Value, Variant(std::string()));
}

// Freeing a nested collection whose selection the outer collection shares
// clears both; so does freeing any selected object however it goes.
TEST_F(o3Collection, FreedSelectionsReadNothing) {
  auto* inner = To3Object::CreateNamed<To3CollectionPanel>(*coll, "inner");
  To3Object* x = To3Object::CreateNamed<To3Entity>(*inner, "x");
  inner->SetSelectedItem(x);
  ASSERT_EQ(coll->SelectedItem(), x);
  delete inner;
  EXPECT_EQ(coll->SelectedItem(), nullptr);
  // A selected object deep inside an instance.
  To3Object* one = item->Clone(coll, nullptr);
  To3Object* surname = one->FindByName("surname", true);
  coll->SetSelectedItem(surname);
  delete surname;
  EXPECT_EQ(coll->SelectedItem(), nullptr);
  // A selected object taken out and kept by the caller stays readable; the
  // collection freed first leaves it alone.
  auto other = std::make_unique<To3Collection>();
  auto loose = std::make_unique<To3Entity>();
  other->SetSelectedItem(loose.get());
  other.reset();
  loose.reset();
}

// Subsets hold their elements and collection by reference: whichever goes
// first, nothing is left pointing at it.
TEST_F(o3Collection, SubsetsForgetFreedElementsAndCollections) {
  To3Object* a = item->Clone(coll, nullptr);
  To3Object* b = item->Clone(coll, nullptr);
  auto* subset = To3Object::CreateNamed<To3SubSet>(app, "chosen");
  subset->SetCollectionName("persons");
  ASSERT_EQ(subset->Collection(), coll);
  subset->AddElement(a);
  subset->AddElement(b);
  delete a;  // an element without a condition property
  ASSERT_EQ(subset->ElementList().size(), 1u);
  EXPECT_EQ(subset->ElementList()[0].second, b);
  EXPECT_EQ(subset->Count(), 1);
  coll->SetVisible(false);  // frees b
  EXPECT_TRUE(subset->ElementList().empty());
  EXPECT_EQ(subset->Count(), 0);
  To3Object* c = item->Clone(coll, nullptr);
  subset->AddElement(c);
  delete subset;  // the element outlives the subset
  delete coll;
  // A subset outliving its collection.
  auto* other = To3Object::CreateNamed<To3Collection>(app, "others");
  auto* s2 = To3Object::CreateNamed<To3SubSet>(app, "s2");
  s2->SetCollectionName("others");
  ASSERT_EQ(s2->Collection(), other);
  delete other;
  EXPECT_EQ(s2->Collection(), nullptr);
}

}  // namespace
}  // namespace kuvo
