// Rule properties: assignment, write-back, closures, cloning with objects,
// freeing in every order; recalculation passes and their bound.
#include <gtest/gtest.h>

#include "Errors.h"
#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Fees.h"
#include "o3SubSet.h"

namespace kuvo {
namespace {

using test::Depends;
using test::Row;
using test::SumOf;
using test::TFnOperand;
using test::TLogLines;

struct Fixture {
  TertEngine engine;
  TLogLines log, ext;
  std::unique_ptr<TERTHelperItem> valueRow = Row("value", "Value", kErtInteger);
  std::unique_ptr<TERTHelperItem> textRow = Row("value", "Value", kErtString);
  Fixture() {
    engine.SetLog(log.Sink());
    engine.SetExtendedLog(ext.Sink());
  }
  TertProperty* Input(const std::string& name, int value) {
    TertProperty* p = engine.NewProperty(name);
    p->MappingRow = valueRow.get();
    p->SetInputValue(Variant(value));
    return p;
  }
  TertProperty* Computed(const std::string& name, std::vector<TertProperty*> inputs) {
    TertProperty* p = engine.NewProperty(name);
    p->MappingRow = valueRow.get();
    for (TertProperty* i : inputs) Depends(p, i);
    p->Operand = SumOf(inputs);
    p->SetState(kErtDirty);
    return p;
  }
};

TEST(ertProperty, ListLookupsAndOutOfBounds) {
  TertEngine engine;
  TertProperty* a = engine.NewProperty("Alpha");
  TertProperty* b = engine.NewProperty("beta");
  TertProperties list;
  list.Add(a);
  list.Add(b);
  list.Add(a);  // duplicates allowed
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.IndexOfName("ALPHA"), 0);
  EXPECT_TRUE(list.ContainsName("Beta"));
  EXPECT_EQ(list.IndexOfName("gamma"), -1);
  list.Remove(a);
  EXPECT_EQ(list.GetItem(0), b);
  list.Remove(a);
  list.Remove(a);  // absent: nothing
  EXPECT_EQ(list.GetCount(), 1);
  for (int bad : {-1, 1, 100}) {
    try {
      list.GetItem(bad);
      FAIL() << bad;
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "Index " + std::to_string(bad) + " out of bounds");
    }
  }
}

TEST(ertProperty, ValuesAreLoggedByKind) {
  const struct {
    Variant value;
    std::string text;
  } cases[] = {
      {Variant(), "EMPTY"},
      {Variant::Null(), "NULL"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant("abc"), "\"abc\""},
      {Variant(std::string(40, 'x')), "\"" + std::string(27, 'x') + "...\""},
      {Variant(1.5), "1.5"},
      {Variant(7), "7"},
      {Variant::Unknown(), "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ERTValueToLogText(c.value), c.text);
  }
}

TEST(ertProperty, SetValueStoresOnceAndMarksTheDependentsClosure) {
  Fixture f;
  TertProperty* a = f.Input("a", 1);
  TertProperty* b = f.Computed("b", {a});
  TertProperty* c = f.Computed("c", {b});
  f.engine.RecalculateAfterEvent("e");
  ASSERT_EQ(c->Value, Variant(int32_t{1}));
  EXPECT_EQ(b->State(), kErtValid);
  EXPECT_EQ(c->State(), kErtValid);

  a->SetValue(Variant(int32_t{1}));  // same value, state not 0, value not Empty
  EXPECT_EQ(b->State(), kErtValid);
  a->SetValue(Variant(int32_t{5}));
  EXPECT_EQ(a->State(), kErtValid);
  EXPECT_TRUE(a->Changed);
  EXPECT_EQ(b->State(), kErtDirty);
  EXPECT_EQ(c->State(), kErtDirty);  // the whole closure
  EXPECT_EQ(f.log.Count("pr a Value: 1 -> 5"), 1);
  EXPECT_EQ(f.engine.RecalculateAfterEvent("e"), 2);
  EXPECT_EQ(c->Value, Variant(int32_t{5}));

  // Unknown values are refused.
  a->SetValue(Variant::Unknown());
  EXPECT_EQ(a->State(), kErtSetOutside);
  EXPECT_EQ(a->Value, Variant(int32_t{5}));
  EXPECT_EQ(f.log.Count("Trying set Unknown value for property a"), 1);
}

TEST(ertProperty, WriteBackThroughThePublishedPropertyAndLinked) {
  Fixture f;
  To3Application app;
  To3Object* field = To3Object::CreateNamed<To3Field>(app, "f1");
  TertProperty* p = f.engine.NewProperty("f1.value");
  p->PropertyName_ = "value";
  p->MappingRow = f.textRow.get();
  p->BindTo(field);
  TertProperty* linked = f.engine.NewProperty("other");
  p->Linked = linked;

  p->SetValue(Variant(std::string("abc")));
  EXPECT_EQ(field->GetValue(), "abc");
  EXPECT_EQ(linked->Value, Variant(std::string("abc")));
  EXPECT_EQ(linked->State(), kErtSetOutside);

  // A change of the object reaches the property (and its write-back stops).
  field->SetValue("xyz");
  EXPECT_EQ(p->Value, Variant(std::string("xyz")));
  EXPECT_EQ(linked->Value, Variant(std::string("xyz")));
}

// An operand that carries the rule functions: looks codes up in one table.
class TLookupOperand : public TFnOperand {
 public:
  TLookupOperand() : TFnOperand({}, [](const std::vector<TertProperty*>&) { return Variant(); }) {}
  std::optional<std::string> LookupValue(std::string_view table, std::string_view column,
                                         std::string_view key) override {
    asked = std::string(table) + "/" + std::string(column) + "/" + std::string(key);
    return key == "PT" ? std::optional<std::string>("Portugal") : std::nullopt;
  }
  std::string asked;
};

TEST(ertProperty, LookupTranslationOnlyForTheValueOfATextControl) {
  struct Case {
    bool textControl;
    const char* table;
    const char* column;
    const char* stored;
    const char* asked;
  } cases[] = {
      {true, "countries", "", "Portugal", "countries/Name/PT"},
      {true, "countries", "Title", "Portugal", "countries/Title/PT"},
      {true, "", "", "PT", ""},          // no table named
      {false, "countries", "", "PT", ""},  // not the value of a text control
  };
  // A property with a lookup pair of table (and column) values, and the
  // operand that records what it is asked.
  struct TLookupForm {
    Fixture f;
    std::unique_ptr<TERTHelperItem> row = Row("value", "", kErtString);
    TertProperty* p = nullptr;
    TLookupOperand* seen = nullptr;
    TLookupForm(bool textControl, Variant tableValue, const char* columnValue) {
      row->ValueOfTextControl = textControl;
      TertProperty* table = f.engine.NewProperty("t");
      table->Value = std::move(tableValue);
      TertProperty* column = nullptr;
      if (columnValue) {
        column = f.engine.NewProperty("c");
        column->Value = Variant(std::string(columnValue));
      }
      p = f.engine.NewProperty("p");
      p->MappingRow = row.get();
      p->TypePair = std::make_unique<TertType>(TertType{table, column});
      auto op = std::make_unique<TLookupOperand>();
      seen = op.get();
      p->Operand = std::move(op);
    }
  };
  for (const Case& c : cases) {
    TLookupForm form(c.textControl, Variant(std::string(c.table)), c.column);
    TertProperty* p = form.p;
    TLookupOperand* seen = form.seen;
    p->SetValue(Variant(std::string("PT")));
    EXPECT_EQ(p->Value, Variant(std::string(c.stored))) << c.table << c.textControl;
    EXPECT_EQ(seen->asked, c.asked);
  }
  // A value or table with no text (an array) asks nothing; the value is
  // stored as it is (this threw out of the recalculation before).
  for (bool arrayValue : {true, false}) {
    SCOPED_TRACE(arrayValue ? "array value" : "array table");
    TLookupForm form(true, arrayValue ? Variant(std::string("countries")) : Variant::Array({Variant(1)}), nullptr);
    TertProperty* p = form.p;
    TLookupOperand* seen = form.seen;
    const Variant value = arrayValue ? Variant::Array({Variant(std::string("PT"))}) : Variant(std::string("PT"));
    EXPECT_NO_THROW(p->SetValue(value));
    EXPECT_EQ(p->Value.IsArray(), arrayValue);
    EXPECT_EQ(seen->asked, "");
  }
}

TEST(ertProperty, DatesAreKeptAsNumbers) {
  Fixture f;
  auto row = Row("value", "", kErtDate);
  TertProperty* p = f.engine.NewProperty("d");
  p->MappingRow = row.get();
  p->SetValue(Variant(std::string("not a date")));
  EXPECT_EQ(p->Value, Variant(0.0));
  p->SetValue(Variant(int32_t{45000}));
  EXPECT_EQ(p->Value, Variant(45000.0));
}

TEST(ertProperty, SubsetConditionMarksItselfOthersDoNot) {
  struct Case {
    const char* name;
    uint8_t stateAfter;
  } cases[] = {{"x.subset_condition_1", kErtDirty}, {"x.plain", kErtValid}};
  for (const Case& c : cases) {
    Fixture f;
    TertProperty* p = f.engine.NewProperty(c.name);
    Depends(p, p);
    p->SetValue(Variant(true));
    EXPECT_EQ(p->State(), c.stateAfter) << c.name;
  }
}

TEST(ertProperty, ClosureTakesEachNameOnceAndStartOnlyOnACycle) {
  Fixture f;
  TertProperty* a = f.engine.NewProperty("a");
  TertProperty* b = f.engine.NewProperty("b");
  TertProperty* c = f.engine.NewProperty("c");
  Depends(b, a);
  Depends(c, a);
  Depends(c, b);
  auto down = a->GetClosure(1);
  EXPECT_EQ(down.size(), 2u);
  EXPECT_TRUE(a->GetClosure(5).empty());
  EXPECT_EQ(c->GetClosure(0).size(), 2u);
  EXPECT_EQ(c->GetClosure(2).size(), 2u);
  Depends(a, c);  // a cycle back to a
  auto cyc = a->GetClosure(1);
  EXPECT_NE(std::find(cyc.begin(), cyc.end(), a), cyc.end());
}

// The step that fills inputs without a bound object: an input that has a
// value (a computed intermediate result, a run-time variable) keeps it; one
// that has none starts from its type's empty value. A bound input that is
// Empty leaves the property dirty and is logged on every pass.
TEST(ertProperty, UnboundInputsKeepTheirValuesAndEmptyOnesStartEmpty) {
  Fixture f;
  TertProperty* a = f.Input("a", 4);
  TertProperty* mid = f.Computed("mid", {a});  // intermediate, no bound object
  TertProperty* runtime = f.engine.NewProperty("runtime");
  runtime->MappingRow = f.valueRow.get();
  runtime->Value = Variant(int32_t{10});  // a run-time variable
  runtime->SetState(kErtValid);
  TertProperty* unset = f.engine.NewProperty("unset");  // never given a value
  unset->MappingRow = f.valueRow.get();
  TertProperty* top = f.Computed("top", {mid, runtime, unset});
  f.engine.RecalculateAfterEvent("e");
  EXPECT_EQ(mid->Value, Variant(int32_t{4}));
  EXPECT_EQ(runtime->Value, Variant(int32_t{10}));
  EXPECT_EQ(unset->Value, Variant(int32_t{0}));
  EXPECT_EQ(top->Value, Variant(int32_t{14}));
  EXPECT_EQ(f.engine.RecalculateAfterEvent("e2"), 1);  // converged: nothing dirty

  // A bound input without a value: the dependent stays dirty, logged each pass.
  To3Application app;
  To3Object* field = To3Object::CreateNamed<To3Field>(app, "f");
  TertProperty* bound = f.engine.NewProperty("bound");
  bound->MappingRow = f.valueRow.get();
  bound->BindTo(field);
  TertProperty* waits = f.Computed("waits", {bound});
  f.log.lines.clear();
  f.engine.All().RecalculateDirty();
  f.engine.All().RecalculateDirty();
  EXPECT_EQ(waits->State(), kErtDirty);
  EXPECT_EQ(f.log.Count("Empty paremeter in property bound"), 2);
}

TEST(ertProperty, TemplatePropertyForwardsItsStateToItsInstances) {
  Fixture f;
  TertProperty* t = f.engine.NewProperty("t");
  t->Kind = kErtTemplate;
  TertProperty* i1 = f.engine.NewProperty("t");
  TertProperty* i2 = f.engine.NewProperty("t");
  t->Instances = {i1, i2};
  t->SetState(kErtDirty);
  EXPECT_EQ(i1->State(), kErtDirty);
  EXPECT_EQ(i2->State(), kErtDirty);
  EXPECT_EQ(t->State(), kErtValid);
}

// A rule state can chain templates as deep as it likes, and loop them.
TEST(ertProperty, LongAndCyclicTemplateChainsForwardWithoutRecursion) {
  Fixture f;
  constexpr int kDepth = 300000;
  std::vector<TertProperty*> chain;
  for (int i = 0; i < kDepth; ++i) {
    chain.push_back(f.engine.NewProperty("t" + std::to_string(i)));
    chain.back()->Kind = kErtTemplate;
    if (i > 0) chain[i - 1]->Instances = {chain[i]};
  }
  TertProperty* leaf = f.engine.NewProperty("leaf");
  chain.back()->Instances = {leaf, chain.front()};  // back to the start
  chain.front()->SetState(kErtDirty);
  EXPECT_EQ(leaf->State(), kErtDirty);
  EXPECT_EQ(chain[kDepth / 2]->State(), kErtValid);
}

// ---- cloning with objects --------------------------------------------------------

struct CloneFixture : Fixture {
  std::unique_ptr<TERTHelperItem> totalRow = Row("total", "", kErtInteger);
  To3Application app;
  To3Collection* coll = nullptr;
  To3CollectionItem* item = nullptr;
  To3Object* qty = nullptr;
  To3Object* price = nullptr;
  TertProperty* pQty = nullptr;
  TertProperty* pPrice = nullptr;
  TertProperty* pTotal = nullptr;
  CloneFixture() {
    coll = To3Object::CreateNamed<To3Collection>(app, "lines");
    item = To3Object::CreateNamed<To3CollectionItem>(*coll, "line");
    qty = To3Object::CreateNamed<To3Field>(*item, "qty");
    price = To3Object::CreateNamed<To3Field>(*item, "price");
    pQty = Bound("line.qty", qty, 2);
    pPrice = Bound("line.price", price, 3);
    pTotal = Computed("line.total", {pQty, pPrice});
    pTotal->MappingRow = totalRow.get();
    pTotal->PropertyName_ = "total";
    pTotal->SetOwnerObject(item);
    item->AddRuleProperty("total", pTotal);
    pTotal->SetBoundObject(item);
    f_run();
  }
  TertProperty* Bound(const std::string& name, To3Object* object, int value) {
    TertProperty* p = engine.NewProperty(name);
    p->PropertyName_ = "value";
    p->MappingRow = textRow.get();
    p->BindTo(object);
    object->SetValue(std::to_string(value));
    return p;
  }
  void f_run() { engine.RecalculateAfterEvent("e"); }
};

// The instance's property of short name name inside object named child.
TertProperty* PropertyOf(To3Object* instance, const std::string& child, const std::string& name) {
  To3Object* o = child.empty() ? instance : instance->FindByName(child, true);
  return o ? dynamic_cast<TertProperty*>(o->FindRuleProperty(name)) : nullptr;
}

TEST(ertProperty, InputsRedirectedAfterAClone) {
  CloneFixture f;
  ASSERT_EQ(f.pTotal->Value, Variant(int32_t{5}));
  To3Object* one = f.item->Clone(f.coll, nullptr);
  To3Object* two = f.item->Clone(f.coll, nullptr);
  TertProperty* total1 = PropertyOf(one, "", "total");
  TertProperty* total2 = PropertyOf(two, "", "total");
  TertProperty* qty2 = PropertyOf(two, "qty", "value");
  ASSERT_TRUE(total1 && total2 && qty2);
  EXPECT_EQ(total2->Origin, f.pTotal);
  EXPECT_EQ(f.pTotal->Instances.size(), 2u);
  EXPECT_EQ(total2->State(), kErtDirty);  // clones start dirty
  // Its inputs are its own siblings, and so is its operand.
  EXPECT_TRUE(total2->Inputs.Contains(qty2));
  EXPECT_FALSE(total2->Inputs.Contains(f.pQty));
  EXPECT_FALSE(qty2->Dependents.Contains(f.pTotal));
  auto* op = dynamic_cast<TFnOperand*>(total2->Operand.get());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Refs()[0], qty2);
  // Listed just before the origin.
  const int at = f.engine.All().IndexOfName("line.total");
  EXPECT_NE(f.engine.All().GetItem(at), f.pTotal);
  EXPECT_EQ(f.engine.All().GetItem(f.engine.All().GetCount() - 1), f.pTotal);

  f.engine.RecalculateAfterEvent("add");
  EXPECT_EQ(total1->Value, Variant(int32_t{5}));
  two->FindByName("qty", true)->SetValue("10");
  f.engine.RecalculateAfterEvent("edit");
  EXPECT_EQ(total2->Value, Variant(int32_t{13}));
  EXPECT_EQ(total1->Value, Variant(int32_t{5}));
  EXPECT_EQ(f.pTotal->Value, Variant(int32_t{5}));
}

// Freeing instances, templates, the tree and the engine in every order the
// model allows leaves no reference behind (ASan checks the accesses).
TEST(ertProperty, FreeingInEveryOrderLeavesNoReference) {
  enum Order { kInstanceFirst, kTemplateFirst, kHideCollection, kTreeThenEngine, kEngineDetachedFirst };
  for (Order order : {kInstanceFirst, kTemplateFirst, kHideCollection, kTreeThenEngine, kEngineDetachedFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    auto f = std::make_unique<CloneFixture>();
    To3Object* one = f->item->Clone(f->coll, nullptr);
    To3Object* two = f->item->Clone(f->coll, nullptr);
    TertProperty* total2 = PropertyOf(two, "", "total");
    const size_t before = f->engine.LiveProperties();
    switch (order) {
      case kInstanceFirst:
        delete one;
        EXPECT_EQ(f->engine.LiveProperties(), before - 3);
        EXPECT_EQ(f->pTotal->Instances.size(), 1u);
        f->engine.RecalculateAfterEvent("after");
        two->FindByName("price", true)->SetValue("7");
        f->engine.RecalculateAfterEvent("after");
        EXPECT_EQ(total2->Value, Variant(int32_t{9}));
        break;
      case kTemplateFirst: {
        f->coll->RemoveChild(f->item);
        delete f->item;
        EXPECT_EQ(total2->Origin, nullptr);
        EXPECT_EQ(total2->OwnerObject(), nullptr) << "the clone's owner was the template";
        two->FindByName("qty", true)->SetValue("1");
        f->engine.RecalculateAfterEvent("after");
        EXPECT_EQ(total2->Value, Variant(int32_t{4}));
        delete one;
        break;
      }
      case kHideCollection:
        f->coll->SetSelectedItem(two);
        f->coll->SetVisible(false);
        EXPECT_EQ(f->coll->ChildCount(), 0);
        EXPECT_EQ(f->coll->SelectedItem(), nullptr);
        EXPECT_EQ(f->engine.LiveProperties(), before - 6);
        f->engine.RecalculateAfterEvent("after");
        break;
      case kTreeThenEngine:
        break;  // the fixture frees the tree, then the engine
      case kEngineDetachedFirst: {
        // The engine goes while the tree lives on.
        f->engine.DetachFromTree();
        EXPECT_EQ(two->FindRuleProperty("total"), nullptr);
        break;
      }
    }
  }
}

// Enough instances for the engine's storage to take several blocks and for
// the template's watcher list to be indexed: rows deleted from the middle
// free exactly their properties, a stale pointer is no longer taken for a
// live property (its room may be reused), and the rows left still compute.
TEST(ertProperty, ManyInstancesFreedFromTheMiddle) {
  CloneFixture f;
  std::vector<To3Object*> rows;
  for (int i = 0; i < 300; ++i) rows.push_back(f.item->Clone(f.coll, nullptr));
  const size_t before = f.engine.LiveProperties();
  std::vector<TertProperty*> gone;
  for (size_t i = 1; i < rows.size(); i += 2) {
    gone.push_back(PropertyOf(rows[i], "", "total"));
    delete rows[i];
  }
  EXPECT_EQ(f.engine.LiveProperties(), before - 150 * 3);
  EXPECT_EQ(f.coll->ChildCount(), 150);
  EXPECT_EQ(f.pTotal->Instances.size(), 150u);
  for (TertProperty* p : gone) f.engine.FreeProperty(p);  // stale: nothing happens
  EXPECT_EQ(f.engine.LiveProperties(), before - 150 * 3);
  // New rows take the rooms of the freed ones.
  for (int i = 0; i < 10; ++i) rows.push_back(f.item->Clone(f.coll, nullptr));
  EXPECT_EQ(f.engine.LiveProperties(), before - 140 * 3);
  To3Object* last = rows.back();
  last->FindByName("qty", true)->SetValue("5");
  rows[0]->FindByName("price", true)->SetValue("4");
  f.engine.RecalculateAfterEvent("after");
  EXPECT_EQ(PropertyOf(last, "", "total")->Value, Variant(int32_t{8}));
  EXPECT_EQ(PropertyOf(rows[0], "", "total")->Value, Variant(int32_t{6}));
  EXPECT_EQ(last->Index(), 160);
}

TEST(Recalculation, ACycleEndsAtElevenPassesWithTheLogLine) {
  Fixture f;
  TertProperty* a = f.engine.NewProperty("a");
  TertProperty* b = f.engine.NewProperty("b");
  // b := a + 1 and a := b + 1: each pass changes both again.
  auto plusOne = [](const std::vector<TertProperty*>& r) {
    return Variant(static_cast<int32_t>((r[0]->Value.IsEmpty() ? 0 : r[0]->Value.ToInt64()) + 1));
  };
  a->Operand = std::make_unique<TFnOperand>(std::vector<TertProperty*>{b}, plusOne);
  b->Operand = std::make_unique<TFnOperand>(std::vector<TertProperty*>{a}, plusOne);
  a->MappingRow = b->MappingRow = f.valueRow.get();
  Depends(a, b);
  Depends(b, a);
  a->Value = Variant(int32_t{0});
  b->Value = Variant(int32_t{0});
  a->SetState(kErtDirty);
  EXPECT_EQ(f.engine.RecalculateAfterEvent("Client.OnLoop"), kErtMaxPasses);
  ASSERT_EQ(f.ext.lines.size(), 1u);
  EXPECT_EQ(f.ext.lines[0], "L1 StateMashine calculated more then 5 times for event Client.OnLoop");
}

TEST(Recalculation, PassCountsAroundTheLogThreshold) {
  // A chain whose members are listed last first needs one pass per member.
  struct Case {
    int chain;
    int passes;
    bool logged;
  } cases[] = {{1, 2, false}, {4, 5, false}, {5, 6, true}, {20, 11, true}};
  for (const Case& c : cases) {
    Fixture f;
    TertProperty* in = f.Input("in", 1);
    std::vector<TertProperty*> chain(static_cast<size_t>(c.chain));
    for (int i = c.chain - 1; i >= 0; --i) chain[static_cast<size_t>(i)] = f.engine.NewProperty("c" + std::to_string(i));
    TertProperty* prev = in;
    for (TertProperty* p : chain) {
      p->MappingRow = f.valueRow.get();
      Depends(p, prev);
      p->Operand = SumOf({prev});
      prev = p;
    }
    // Reverse the list order so that each link waits for the next pass.
    auto& all = f.engine.All();
    for (TertProperty* p : chain) all.Remove(p);
    for (TertProperty* p : chain) all.Insert(1, p);
    in->SetValue(Variant(int32_t{2}));
    EXPECT_EQ(f.engine.RecalculateAfterEvent("ev"), c.passes) << c.chain;
    EXPECT_EQ(f.ext.lines.size(), c.logged ? 1u : 0u) << c.chain;
  }
}

TEST(Recalculation, OnlyDirtyPropertiesRecompute) {
  Fixture f;
  TertProperty* a = f.Input("a", 1);
  TertProperty* b = f.Input("b", 1);
  TertProperty* sa = f.Computed("sa", {a});
  TertProperty* sb = f.Computed("sb", {b});
  f.engine.RecalculateAfterEvent("e");
  auto* opA = dynamic_cast<TFnOperand*>(sa->Operand.get());
  auto* opB = dynamic_cast<TFnOperand*>(sb->Operand.get());
  const int evalA = opA->evaluations, evalB = opB->evaluations;
  a->SetInputValue(Variant(int32_t{3}));
  f.engine.RecalculateAfterEvent("e");
  EXPECT_EQ(opA->evaluations, evalA + 1);
  EXPECT_EQ(opB->evaluations, evalB);
  EXPECT_EQ(sa->Value, Variant(int32_t{3}));
  // Pushing sends the changed ordinary values once.
  std::vector<std::string> sent;
  f.engine.PushChangedValues([&sent](TertProperty& p) { sent.push_back(p.Name); });
  EXPECT_NE(std::find(sent.begin(), sent.end(), "sa"), sent.end());
  EXPECT_EQ(sa->State(), kErtSetOutside);
  sent.clear();
  f.engine.PushChangedValues([&sent](TertProperty& p) { sent.push_back(p.Name); });
  EXPECT_TRUE(sent.empty());
}

// A fee-list value for every fee ("Fees", selector "*") reaches each line
// that is not excluded, also when the value itself is unchanged.
TEST(ertProperty, FeeValuesReachEveryLineButTheExcluded) {
  Fixture f;
  auto scheduleRow = Row("feeschedule", "FeeSchedule", kErtExtended);
  To3Application app;
  auto* fees = To3Object::CreateNamed<To3Fees>(app, "Fees");
  auto* tmpl = To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
  std::vector<To3Fee*> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(static_cast<To3Fee*>(tmpl->Clone(fees, nullptr)));
  lines[1]->SetExcluded(true);
  int listChanges = 0;
  fees->SetOwnChangeEvent([&listChanges, fees](To3Object* o, uint8_t op) {
    if (o == fees && op == kO3PropertyChanged) ++listChanges;
  });
  struct Case {
    const char* objectName;
    const char* selector;
    bool copied;
  } cases[] = {{"Fees", "*", true}, {"Fees", "005", false}, {"Other", "*", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.objectName) + " " + c.selector);
    for (To3Fee* line : lines) line->SetFeeSchedule(1);
    listChanges = 0;
    TertProperty* p = f.engine.NewProperty(std::string(c.objectName) + ".feeschedule");
    p->ObjectName = c.objectName;
    p->Selector = c.selector;
    p->PropertyName_ = "feeschedule";
    p->MappingRow = scheduleRow.get();
    p->BindTo(fees);
    p->SetValue(Variant(120.5));
    EXPECT_EQ(lines[0]->FeeSchedule(), c.copied ? 120.5 : 1);
    EXPECT_EQ(lines[1]->FeeSchedule(), 1) << "excluded";
    EXPECT_EQ(lines[2]->FeeSchedule(), c.copied ? 120.5 : 1);
    EXPECT_EQ(lines[2]->Amount(), 0) << "unchecked lines stay at 0";
    EXPECT_EQ(listChanges, c.copied ? 1 : 0);
    // The same value again stores nothing but is copied again.
    lines[0]->SetFeeSchedule(7);
    p->SetValue(Variant(120.5));
    EXPECT_EQ(lines[0]->FeeSchedule(), c.copied ? 120.5 : 7);
    f.engine.FreeProperty(p);
  }
}

// The same value in another variant type stores nothing (the class
// library's equality: a text that converts equals the number); texts that
// do not convert and the Empty value differ.
TEST(ertProperty, EqualValuesOfAnotherTypeStoreNothing) {
  const struct {
    const char* what;
    Variant stored;
    Variant next;
    bool same;
  } cases[] = {
      {"text and number", Variant("1"), Variant(int32_t{1}), true},
      {"number and text", Variant(int32_t{2}), Variant("2"), true},
      {"float and integer", Variant(3.0), Variant(int32_t{3}), true},
      {"text that is no number", Variant("abc"), Variant(int32_t{1}), false},
      {"other number", Variant("1"), Variant(int32_t{2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    TertProperty* a = f.engine.NewProperty("a");
    TertProperty* b = f.engine.NewProperty("b");
    Depends(b, a);
    b->Operand = std::make_unique<TFnOperand>(std::vector<TertProperty*>{a},
                                              [](const std::vector<TertProperty*>& r) { return r[0]->Value; });
    a->SetValue(c.stored);
    f.engine.RecalculateAfterEvent("e");
    ASSERT_EQ(b->State(), kErtValid);
    a->Changed = false;
    a->SetValue(c.next);
    EXPECT_EQ(a->Changed, !c.same);
    EXPECT_EQ(b->State(), c.same ? kErtValid : kErtDirty);
    // From outside likewise: the value keeps its type when it is the same.
    TertProperty* in = f.engine.NewProperty("in");
    in->SetInputValue(c.stored);
    in->SetInputValue(c.next);
    EXPECT_EQ(in->Value.VarType(), (c.same ? c.stored : c.next).VarType());
  }
  // An input set to "" becomes known: Empty is no value yet.
  Fixture f;
  TertProperty* in = f.engine.NewProperty("in");
  in->SetState(kErtDirty);
  in->SetInputValue(Variant(""));
  EXPECT_EQ(in->Value, Variant(""));
  EXPECT_FALSE(in->Value.IsEmpty());
}

// The clone of a subset-element property is bound to the copy (watched,
// not listed on it), takes no part in the subset's membership, and lets go
// of the copy when the copy is deleted.
TEST(ertProperty, SubsetElementClonesAreBoundToTheirCopy) {
  CloneFixture f;
  auto* subset = To3Object::CreateNamed<To3SubSet>(f.app, "chosen");
  TertProperty* first = f.engine.NewProperty("line.qty.first");
  first->PropertyName_ = "first";
  first->MappingRow = f.textRow.get();
  first->Kind = kErtSubsetElement;
  first->SetSubset(subset);
  f.qty->AddRuleProperty("first", first);
  first->SetBoundObject(f.qty);
  To3Object* one = f.item->Clone(f.coll, nullptr);
  To3Object* qty1 = one->FindByName("qty", true);
  ASSERT_EQ(first->Instances.size(), 1u);
  TertProperty* clone = first->Instances[0];
  EXPECT_EQ(clone->BoundObject(), qty1);
  EXPECT_EQ(qty1->FindRuleProperty("first"), nullptr) << "not listed on the copy";
  EXPECT_EQ(clone->Subset(), nullptr);
  clone->SetValue(Variant("1"));
  EXPECT_TRUE(subset->ElementList().empty()) << "its value decides no membership";
  delete one;
  EXPECT_EQ(clone->BoundObject(), nullptr);
  clone->SetValue(Variant("2"));  // nothing to write back into
}

// "readonly" is notified when the flag changes, by the setter and by name.
TEST(ReadOnlyNotifies, WhenTheFlagChanges) {
  Fixture f;
  auto row = Row("readonly", "ReadOnly", kErtBoolean);
  To3Application app;
  auto* field = To3Object::CreateNamed<To3Field>(app, "name");
  for (To3Object* object : {static_cast<To3Object*>(&app), static_cast<To3Object*>(field)}) {
    SCOPED_TRACE(object->Name());
    TertProperty* ro = f.engine.NewProperty(object->Name() + ".readonly");
    ro->PropertyName_ = "readonly";
    ro->MappingRow = row.get();
    ro->BindTo(object);
    TertProperty* shown = f.engine.NewProperty(object->Name() + ".shown");
    Depends(shown, ro);
    auto op = std::make_unique<TFnOperand>(std::vector<TertProperty*>{ro},
                                           [](const std::vector<TertProperty*>& r) { return r[0]->Value; });
    TFnOperand* counter = op.get();
    shown->Operand = std::move(op);
    ro->SetInputValue(Variant(false));
    f.engine.RecalculateAfterEvent("load");
    app.SetModified(false);

    object->SetReadOnly(true);
    EXPECT_EQ(ro->Value, Variant(true));
    EXPECT_TRUE(app.GetModified());
    EXPECT_EQ(f.engine.RecalculateAfterEvent("lock"), 2);
    EXPECT_EQ(shown->Value, Variant(true));
    const int evaluations = counter->evaluations;
    ro->Changed = false;
    object->SetReadOnly(true);  // unchanged: nothing heard
    EXPECT_FALSE(ro->Changed);
    f.engine.RecalculateAfterEvent("again");
    EXPECT_EQ(counter->evaluations, evaluations);
    ASSERT_TRUE(object->SetPropertyText("ReadOnly", "false"));  // by name, as the rules write
    EXPECT_EQ(ro->Value, Variant(false));
    f.engine.RecalculateAfterEvent("unlock");
    EXPECT_EQ(shown->Value, Variant(false));
  }
  f.engine.DetachFromTree();
}

}  // namespace
}  // namespace kuvo
