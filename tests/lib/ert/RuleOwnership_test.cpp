// Who frees a rule property: an object frees the properties that belong to
// it and only unlists the shared ones (a code-keyed property listed by
// several fee lines); the references read from a stored rule state are
// watched like the ones made in memory, and a state whose references could
// dangle is refused; a states list merges "CH" and "LI" only once the whole
// state is read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "ERTHelperList.h"
#include "StrUtils.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Fees.h"
#include "o3States.h"

namespace kuvo {
namespace {

// The version every rule-file test of the process uses.
const TRuleFileVersion kOwnedVersion = TRuleFileVersion::FromDouble(2.75);

const TERTHelperItem* TableRow(std::string_view rule, std::string_view o3Class) {
  const TERTHelperList& table = ControlMappingTable();
  for (int i = 0; i < table.Count(); ++i)
    if (SameText(table.Item(i).RuleName, rule) && table.Item(i).O3ClassName == o3Class) return &table.Item(i);
  return nullptr;
}

TertProperty* Named(TERTFactory& factory, std::string_view name) {
  for (TertProperty* p : factory.Properties().Items())
    if (p->Name == name) return p;
  return nullptr;
}

// A form with the rule engine of a session: a fee list whose template keys
// a "quantity" rule by the code 001, and a collection of persons whose first
// instance's surname feeds an index-keyed property. Freed as a logout does:
// the factory first, then the application.
struct TOwnedForm {
  std::unique_ptr<To3Application> app = To3Application::Create();
  std::unique_ptr<TERTFactory> factory = std::make_unique<TERTFactory>(nullptr, app.get());
  To3Fees* fees = nullptr;
  To3FeeTemplate* tmpl = nullptr;
  TertProperty* code = nullptr;
  ~TOwnedForm() {
    factory.reset();
    app.reset();
  }

  void Build() {
    fees = To3Object::CreateNamed<To3Fees>(*app, "Fees");
    tmpl = To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
    code = factory->Engine().NewProperty("fee.001.quantity");
    code->PropertyName_ = "quantity";
    code->MappingRow = TableRow("quantity", "To3Fee");
    ASSERT_NE(code->MappingRow, nullptr);
    tmpl->AddCodeRuleProperty("001", code);
  }
  void AddPersons() {
    auto* coll = To3Object::CreateNamed<To3Collection>(*app, "persons");
    auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, "person");
    To3Object::CreateNamed<To3Field>(*item, "surname");
    To3Object* instance = item->Clone(coll, nullptr);
    TertProperty* keyed = factory->Engine().NewProperty("persons.1.surname");
    keyed->PropertyName_ = "value";
    keyed->TreeName_ = "surname";
    keyed->MappingRow = TableRow("value", "To3Field");
    coll->AddIndexedRuleProperty("1", keyed);
    coll->BindIndexedRuleProperties(instance);
  }
  To3Fee* Line(const std::string& feeCode) {
    auto* line = static_cast<To3Fee*>(tmpl->Clone(fees, nullptr));
    line->SetCode(feeCode);
    return line;
  }
  // Loads the state of other into this (empty) form.
  bool LoadFrom(TOwnedForm& other) {
    const bool loaded = factory->LoadCompiledFormFromBytes(other.factory->SaveCompiledFormToBytes());
    fees = dynamic_cast<To3Fees*>(app->FindByName("Fees", false));
    code = Named(*factory, "fee.001.quantity");
    return loaded;
  }
};

class RulePropertyOwnership : public ::testing::Test {
 protected:
  void SetUp() override { InitRuleFileVersion(kOwnedVersion); }
};

// Two lines whose codes give the same key ("1" and "001") list the
// template's one code-keyed property. Deleting either line (as the fee
// manager drops a code no longer in the schedule) only unlists it: the
// other line goes on feeding it and receiving its values.
TEST_F(RulePropertyOwnership, ACodeRuleSharedByTwoLinesOutlivesEither) {
  for (const bool dropBound : {false, true}) {
    SCOPED_TRACE(dropBound ? "the line it is bound to goes" : "the other line goes");
    TOwnedForm form;
    form.Build();
    To3Fee* first = form.Line("1");
    To3Fee* second = form.Line("001");
    ASSERT_EQ(first->FindRuleProperty("quantity"), form.code);
    ASSERT_EQ(form.code->BoundObject(), second);
    const size_t live = form.factory->Engine().LiveProperties();
    To3Fee* survivor = dropBound ? first : second;
    delete (dropBound ? second : first);

    EXPECT_EQ(form.factory->Engine().LiveProperties(), live);
    EXPECT_TRUE(form.tmpl->HoldsCodeRuleProperty(form.code));
    EXPECT_EQ(form.code->BoundObject(), survivor);
    survivor->SetQuantity(3);
    EXPECT_EQ(VarToStr(form.code->Value), "3");
    form.code->SetValue(Variant(5.0));
    EXPECT_EQ(survivor->Quantity(), 5);
  }
}

// The line a shared code-keyed rule moves to when its bound line goes shows
// the rule's current value at once, as a line that takes the code does: in
// memory and after the state was stored and read back.
TEST_F(RulePropertyOwnership, SharedFeeRuleMoves) {
  for (const bool reloaded : {false, true}) {
    SCOPED_TRACE(reloaded ? "after save and load" : "in memory");
    TOwnedForm stored;
    stored.Build();
    To3Fee* first = stored.Line("1");
    stored.Line("001");
    stored.code->SetValue(Variant(41.0));
    ASSERT_EQ(first->Quantity(), 0) << "the rule's value reaches only its bound line";
    TOwnedForm loaded;
    if (reloaded) {
      ASSERT_TRUE(loaded.LoadFrom(stored));
    }
    TOwnedForm& form = reloaded ? loaded : stored;
    ASSERT_NE(form.code, nullptr);
    ASSERT_EQ(form.fees->ChildCount(), 2);
    auto* bound = static_cast<To3Fee*>(form.code->BoundObject());
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->Quantity(), 41);
    delete bound;
    auto* moved = dynamic_cast<To3Fee*>(form.code->BoundObject());
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->Quantity(), 41);
    EXPECT_EQ(VarToStr(form.code->Value), "41");
  }
}

// With one line, deleting it leaves the template's rule for the lines that
// take the code later.
TEST_F(RulePropertyOwnership, TheTemplatesCodeRuleSurvivesItsOnlyLine) {
  TOwnedForm form;
  form.Build();
  delete form.Line("001");
  ASSERT_TRUE(form.tmpl->HoldsCodeRuleProperty(form.code));
  EXPECT_EQ(form.code->BoundObject(), nullptr);
  To3Fee* later = form.Line("1");
  EXPECT_EQ(later->FindRuleProperty("quantity"), form.code);
  EXPECT_EQ(form.code->BoundObject(), later);
  later->SetQuantity(2);
  EXPECT_EQ(VarToStr(form.code->Value), "2");
}

class LoadedStateReferences : public RulePropertyOwnership {};

// After save and load, the objects deleted first leave no reference in the
// properties read from the state: a fee line, and a collection instance
// whose field an index-keyed property is bound to; then values are set and
// the session logs out (factory first, as the session frees them).
TEST_F(LoadedStateReferences, DeletedObjectsLeaveNoReferenceBehind) {
  TOwnedForm stored;
  stored.Build();
  stored.AddPersons();
  stored.Line("1");
  stored.Line("001");

  TOwnedForm form;
  ASSERT_TRUE(form.LoadFrom(stored));
  ASSERT_NE(form.code, nullptr);
  ASSERT_EQ(form.fees->ChildCount(), 2);
  TertProperty* keyed = Named(*form.factory, "persons.1.surname");
  auto* persons = dynamic_cast<To3CustomCollection*>(form.app->FindByName("persons", false));
  ASSERT_TRUE(keyed && persons);
  ASSERT_EQ(keyed->BoundObject(), persons->GetChild(0)->FindByName("surname", true));

  delete persons->GetChild(0);
  EXPECT_EQ(keyed->BoundObject(), nullptr);
  keyed->SetValue(Variant(std::string("Doe")));

  auto* bound = static_cast<To3Fee*>(form.code->BoundObject());
  ASSERT_NE(bound, nullptr);
  delete bound;
  ASSERT_EQ(Named(*form.factory, "fee.001.quantity"), form.code) << "shared: only unlisted";
  form.code->SetValue(Variant(4.0));
  auto* other = dynamic_cast<To3Fee*>(form.code->BoundObject());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Quantity(), 4);
}

// A plain logout after save and load, and one after the field that an
// index-keyed property is bound to (without listing it) was deleted: the
// factory goes first and detaches its properties from the tree.
TEST_F(LoadedStateReferences, LogoutAfterReload) {
  for (const bool deleteField : {false, true}) {
    SCOPED_TRACE(deleteField ? "a bound field deleted" : "nothing deleted");
    TOwnedForm stored;
    stored.Build();
    stored.AddPersons();
    stored.Line("001");
    auto form = std::make_unique<TOwnedForm>();
    ASSERT_TRUE(form->LoadFrom(stored));
    if (deleteField) {
      TertProperty* keyed = Named(*form->factory, "persons.1.surname");
      ASSERT_NE(keyed, nullptr);
      delete keyed->GetBoundObject();
      EXPECT_EQ(keyed->GetBoundObject(), nullptr);
    }
    form.reset();
  }
}

// A state whose references later code would follow into freed memory is
// refused as a load failure: a property listed by an object it is not
// bound to, a subset reference to an object that is no subset, and an
// InstanceRoot outside the object's ancestors.
TEST_F(LoadedStateReferences, CrossReferencesAreChecked) {
  struct Case {
    const char* name;
    void (*spoil)(TOwnedForm&);
  } cases[] = {
      {"listed by two objects",
       [](TOwnedForm& f) {
         TertProperty* p = f.factory->Engine().NewProperty("loose");
         p->PropertyName_ = "value";
         p->BindTo(f.app->FindByName("persons", false));
         f.fees->AddRuleProperty("value", p);
       }},
      {"listed by an object it is not bound to",
       [](TOwnedForm& f) {
         TertProperty* p = f.factory->Engine().NewProperty("loose");
         p->PropertyName_ = "value";
         f.fees->AddRuleProperty("value", p);
         p->SetBoundObject(f.app->FindByName("persons", false));
       }},
      {"a subset that is no subset (nothing would tell the property it goes)",
       [](TOwnedForm& f) {
         TertProperty* p = f.factory->Engine().NewProperty("loose");
         p->PropertyName_ = "value";
         p->SetSubset(f.fees);
       }},
      {"instance root outside the ancestors",
       [](TOwnedForm& f) {
         auto* persons = dynamic_cast<To3CustomCollection*>(f.app->FindByName("persons", false));
         persons->GetChild(0)->GetChild(0)->SetInstanceRoot(f.fees);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOwnedForm stored;
    stored.Build();
    stored.AddPersons();
    {
      TOwnedForm good;
      EXPECT_TRUE(good.LoadFrom(stored));
    }
    c.spoil(stored);
    TOwnedForm form;
    EXPECT_FALSE(form.LoadFrom(stored));
  }
}

class StatesMergeOnLoad : public RulePropertyOwnership {};

// A stored list holding "CH" and "LI" apart (an older state or a crafted
// one) with a rule property bound to "LI": the merge waits until the
// property records are read, then frees "LI" and the property that belongs
// to it.
TEST_F(StatesMergeOnLoad, LiGoesAfterTheWholeStateIsRead) {
  TOwnedForm stored;
  auto* list = To3Object::CreateNamed<To3StatesList>(*stored.app, "states");
  list->SetStatesID(1);
  auto* ch = To3Object::CreateNamed<To3State>(*list, "state");
  ch->SetStateCode("CH");
  ch->SetChecked(true);
  auto* li = To3Object::CreateNamed<To3State>(*list, "state");
  li->SetStateCode("LI");
  TertProperty* onLi = stored.factory->Engine().NewProperty("states.li.checked");
  onLi->PropertyName_ = "checked";
  onLi->BindTo(li);
  TertProperty* reader = stored.factory->Engine().NewProperty("states.reader");
  reader->Inputs.Add(onLi);
  onLi->Dependents.Add(reader);

  TOwnedForm form;
  ASSERT_TRUE(form.factory->LoadCompiledFormFromBytes(stored.factory->SaveCompiledFormToBytes()));
  auto* loaded = dynamic_cast<To3StatesList*>(form.app->FindByName("states", false));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->ChildCount(), 1);
  EXPECT_EQ(static_cast<To3State*>(loaded->GetChild(0))->StateCode(), "CH/LI");
  EXPECT_EQ(Named(*form.factory, "states.li.checked"), nullptr) << "freed with LI";
  TertProperty* left = Named(*form.factory, "states.reader");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Inputs.GetCount(), 0);
  EXPECT_EQ(form.factory->Engine().LiveProperties(), 1u);
}

}  // namespace
}  // namespace kuvo
