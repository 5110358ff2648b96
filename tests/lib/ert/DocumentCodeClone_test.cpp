// A document's code-keyed rule properties with the real rule engine: the
// clone a document gets for its code joins the engine's list (so it is
// recalculated and the rule state can be stored), and the stored state
// reads back with the document bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ERTHelperList.h"
#include "FileUtils.h"
#include "Settings.h"
#include "TempDir.h"
#include "ertExpression.h"
#include "ertFactory.h"
#include "ertRuleFile.h"
#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Fees.h"

namespace kuvo {
namespace {

// Every rule-file test of the process uses this version.
const TRuleFileVersion kCloneVersion = TRuleFileVersion::FromDouble(2.75);

int IndexOf(const TertProperties& list, const TertProperty* p) {
  const auto& items = list.Items();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == p) return static_cast<int>(i);
  return -1;
}

struct TModel {
  TModel() : app(To3Application::Create()), factory(std::make_unique<TERTFactory>(nullptr, app.get())) {}
  ~TModel() { factory.reset(); }
  To3DocumentTemplate* Template() const { return static_cast<To3DocumentTemplate*>(app->DocumentTemplate()); }
  To3Document* NewDocument(const std::string& code) {
    auto* doc = static_cast<To3Document*>(Template()->Clone(app.get(), nullptr));
    doc->SetDocumentCode(code);
    return doc;
  }
  std::unique_ptr<To3Application> app;
  std::unique_ptr<TERTFactory> factory;
};

class DocumentCodeClone : public ::testing::Test {
 protected:
  void SetUp() override {
    SetExeNameForTesting(dir / "bin/kuvoport");
    InitRuleFileVersion(kCloneVersion);
    ASSERT_EQ(RuleFileVersion(), kCloneVersion);
    const TERTHelperList& table = ControlMappingTable();
    for (int i = 0; i < table.Count() && !exists; ++i)
      if (table.Item(i).RuleName == "exists" && table.Item(i).O3Property == "Exists") exists = &table.Item(i);
    ASSERT_NE(exists, nullptr);
    TertEngine& engine = model.factory->Engine();
    // "document.CLM.exists" is the template's code-keyed property;
    // "claims.present" is computed from it.
    origin = engine.NewProperty("document.CLM.exists");
    origin->PropertyName_ = "exists";
    origin->MappingRow = exists;
    origin->SetInputValue(Variant(false));
    model.Template()->AddCodeRuleProperty("CLM", origin);
    dependent = engine.NewProperty("claims.present");
    test::Depends(dependent, origin);
    dependent->Operand = TErtSWExpression::MakeReference(origin);
  }
  void TearDown() override { SetExeNameForTesting(""); }

  test::TempDir dir;
  TModel model;
  const TERTHelperItem* exists = nullptr;
  TertProperty* origin = nullptr;
  TertProperty* dependent = nullptr;
};

TEST_F(DocumentCodeClone, JoinsTheEngineBeforeItsOriginAndTheStateIsStored) {
  TertEngine& engine = model.factory->Engine();
  To3Document* doc = model.NewDocument("CLM");
  auto* clone = dynamic_cast<TertProperty*>(doc->FindRuleProperty("exists"));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Origin, origin);
  const int at = IndexOf(engine.All(), clone);
  ASSERT_GE(at, 0) << "the clone is in the engine's list";
  EXPECT_EQ(engine.All().GetItem(at + 1), origin) << "just before its origin";
  EXPECT_EQ(clone->Value, Variant(true));
  EXPECT_EQ(origin->Value, Variant(true));
  engine.RecalculateAfterEvent("attach");
  EXPECT_EQ(dependent->Value, Variant(true));

  // The state is stored and reads back with the document bound.
  std::string bytes;
  ASSERT_NO_THROW(bytes = model.factory->SaveCompiledFormToBytes());
  {
    TModel read;
    ASSERT_TRUE(read.factory->LoadCompiledFormFromBytes(bytes));
    auto* again = static_cast<To3Document*>(read.app->FindByClass(To3Document::StaticClassInfo()));
    ASSERT_NE(again, nullptr);
    auto* bound = dynamic_cast<TertProperty*>(again->FindRuleProperty("exists"));
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->BoundObject(), again);
    EXPECT_EQ(bound->Name, "document.CLM.exists");
    EXPECT_EQ(read.factory->SaveCompiledFormToBytes(), bytes);
  }

  // The last document of the code goes: its clone leaves the list, the
  // template's value becomes False, and the state is stored again.
  delete doc;
  EXPECT_EQ(IndexOf(engine.All(), clone), -1);
  EXPECT_EQ(origin->Value, Variant(false));
  engine.RecalculateAfterEvent("detach");
  EXPECT_EQ(dependent->Value, Variant(false));
  EXPECT_NO_THROW(model.factory->SaveCompiledFormToBytes());
}

// "Exists" of a code follows the documents of that code however the last
// one goes: a detach clears the code before freeing the document, the combo
// box changes a document's code before it is deleted. A claims document
// left elsewhere keeps it True.
TEST_F(DocumentCodeClone, ExistsAfterDetach) {
  const struct {
    const char* name;
    const char* firstCodeAfter;  // the code the first claims document has when it goes
    bool secondClaims;           // a second claims document stays
    bool exists;                 // "Exists" of CLM afterwards
  } cases[] = {
      {"freed with its code", "CLM", false, false},
      {"code cleared, then freed (a detach)", "", false, false},
      {"code changed, then freed", "DRW", false, false},
      {"code cleared, another claims document stays", "", true, true},
      {"code changed, another claims document stays", "DRW", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TModel form;
    TertEngine& engine = form.factory->Engine();
    TertProperty* claims = engine.NewProperty("document.CLM.exists");
    claims->PropertyName_ = "exists";
    claims->MappingRow = exists;
    claims->SetInputValue(Variant(false));
    form.Template()->AddCodeRuleProperty("CLM", claims);
    TertProperty* present = engine.NewProperty("claims.present");
    test::Depends(present, claims);
    present->Operand = TErtSWExpression::MakeReference(claims);

    To3Document* first = form.NewDocument("CLM");
    if (c.secondClaims) form.NewDocument("CLM");
    engine.RecalculateAfterEvent("attach");
    ASSERT_EQ(claims->Value, Variant(true));
    first->SetDocumentCode(c.firstCodeAfter);
    delete first;
    EXPECT_EQ(claims->Value, Variant(c.exists));
    engine.RecalculateAfterEvent("detach");
    EXPECT_EQ(present->Value, Variant(c.exists));
  }
  // A document that left the code goes after the last one of the code:
  // "Exists" fell with that one and stays False.
  TModel form;
  TertProperty* claims = form.factory->Engine().NewProperty("document.CLM.exists");
  claims->PropertyName_ = "exists";
  claims->MappingRow = exists;
  form.Template()->AddCodeRuleProperty("CLM", claims);
  To3Document* former = form.NewDocument("CLM");
  former->SetDocumentCode("DRW");
  To3Document* last = form.NewDocument("CLM");
  last->SetDocumentCode("");
  delete last;
  EXPECT_EQ(claims->Value, Variant(false));
  delete former;
  EXPECT_EQ(claims->Value, Variant(false));
}

TEST_F(DocumentCodeClone, EveryDocumentOfTheCodeIsListedOnce) {
  TertEngine& engine = model.factory->Engine();
  To3Document* one = model.NewDocument("CLM");
  To3Document* two = model.NewDocument("CLM");
  model.NewDocument("DRW");  // another code binds nothing
  for (To3Document* doc : {one, two}) {
    auto* clone = dynamic_cast<TertProperty*>(doc->FindRuleProperty("exists"));
    ASSERT_NE(clone, nullptr);
    int listed = 0;
    for (TertProperty* p : engine.All().Items()) listed += p == clone;
    EXPECT_EQ(listed, 1);
  }
  EXPECT_EQ(engine.All().GetCount(), 4);
  EXPECT_NO_THROW(model.factory->SaveCompiledFormToBytes());
}

// Forms whose rules hold objects in each way (a fee line's code-keyed
// property, an index-keyed collection instance, a document's code-keyed
// clone) store and read back to the same bytes. With KUVO_RULE_SEEDS set
// their states become seeds of the rule fuzz targets.
TEST_F(DocumentCodeClone, FormsWithEachKindOfBindingStoreAndReadBack) {
  const struct {
    const char* seed;
    bool fees, persons, document;
  } cases[] = {{"binding-fees", true, false, false},
               {"binding-index", false, true, false},
               {"binding-document", false, false, true},
               {"every-binding", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    TModel form;
    TertEngine& engine = form.factory->Engine();
    To3Application& app = *form.app;
    if (c.fees) {
      auto* fees = To3Object::CreateNamed<To3Fees>(app, "fees");
      auto* feeTemplate = To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
      TertProperty* feeCode = engine.NewProperty("fees.1.checked");
      feeCode->PropertyName_ = "checked";
      feeTemplate->AddCodeRuleProperty("1", feeCode);
      for (const char* code : {"1", "002"}) static_cast<To3Fee*>(feeTemplate->Clone(fees, nullptr))->SetCode(code);
    }
    if (c.persons) {
      auto* persons = To3Object::CreateNamed<To3Collection>(app, "persons");
      auto* person = To3Object::CreateNamed<To3CollectionItem>(*persons, "person");
      To3Object::CreateNamed<To3Field>(*person, "surname");
      TertProperty* keyed = engine.NewProperty("persons.1.surname");
      keyed->PropertyName_ = "value";
      keyed->TreeName_ = "surname";
      persons->AddIndexedRuleProperty("1", keyed);
      person->Clone(persons, nullptr);
      person->Clone(persons, nullptr);
    }
    if (c.document) {
      TertProperty* code = engine.NewProperty("document.CLM.exists");
      code->PropertyName_ = "exists";
      code->MappingRow = exists;
      form.Template()->AddCodeRuleProperty("CLM", code);
      form.NewDocument("CLM");
    }
    engine.RecalculateAfterEvent("build");
    const std::string bytes = form.factory->SaveCompiledFormToBytes();
    TModel read;
    ASSERT_TRUE(read.factory->LoadCompiledFormFromBytes(bytes));
    EXPECT_EQ(read.factory->SaveCompiledFormToBytes(), bytes);
    if (const char* dir = std::getenv("KUVO_RULE_SEEDS")) {
      constexpr size_t kHeaderBytes = 12 + 7 + 2 + 11 + 22 + 3 * 2;
      SaveTextToFile(std::string(dir) + "/rule_file/seed-" + c.seed, bytes);
      SaveTextToFile(std::string(dir) + "/rule_state/seed-" + c.seed, bytes.substr(kHeaderBytes));
    }
  }
}
}  // namespace
}  // namespace kuvo
