// The rule re-run after every event of the session, and the rule variables
// every session sets in its model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "PaneTestSupport.h"
#include "Settings.h"
#include "ERTHelperList.h"
#include "ValidationsManager.h"
#include "ertFactory.h"
#include "o3Control.h"

namespace kuvo::test {
namespace {

// Counts its evaluations and gives 1, 2, ... up to limit, then limit again:
// in a cycle it keeps the passes going until the limit is reached.
class TCountUpTo : public IErtOperand {
 public:
  TCountUpTo(int limit, int* calls) : limit_(limit), calls_(calls) {}
  Variant Evaluate() override { return Variant(static_cast<int32_t>(std::min(++*calls_, limit_))); }
  std::unique_ptr<IErtOperand> CloneOperand() const override { return std::make_unique<TCountUpTo>(limit_, calls_); }

 private:
  int limit_;
  int* calls_;
};

// The value of another property.
class TCopyOf : public IErtOperand {
 public:
  explicit TCopyOf(TertProperty* source) : source_(source) {}
  Variant Evaluate() override { return source_->Value; }
  std::unique_ptr<IErtOperand> CloneOperand() const override { return std::make_unique<TCopyOf>(source_); }

 private:
  TertProperty* source_;
};

constexpr const char* kEvent = "Test_Touch";

class RuleRerunTest : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    user_->Factory = std::make_unique<TERTFactory>(user_.get(), &App());
    user_->ValidationsManager = std::make_unique<To3ValidationsManager>(*user_, &App());
    user_->ValidationsManager->HookValidations(Validations());
    user_->ValidationsManager->SetRefreshEnabled(false);
    user_->Factory->SetValidationObject(Validations());
    user_->RegisterHandler(kEvent, [this](TServerUser&) {
      if (touch_) touch_();
    });
  }

  // A and B computed from each other; A counts up to limit. The event marks
  // A dirty and the model modified.
  void CycleUpTo(int limit) {
    TertEngine& engine = user_->Factory->Engine();
    TertProperty* a = engine.NewProperty("a");
    TertProperty* b = engine.NewProperty("b");
    a->Value = Variant(int32_t{0});
    b->Value = Variant(int32_t{0});
    a->Operand = std::make_unique<TCountUpTo>(limit, &calls_);
    b->Operand = std::make_unique<TCopyOf>(a);
    a->Inputs.Add(b);
    b->Dependents.Add(a);
    b->Inputs.Add(a);
    a->Dependents.Add(b);
    user_->Factory->SetRulesActive(true);
    touch_ = [this, a] {
      a->SetState(kErtDirty);
      App().SetModified(true);
    };
  }

  // A new session and model for the next case of a table.
  void Fresh() {
    TearDown();
    std::remove((dir_ / "log/kuvoport_ext.log").c_str());
    touch_ = nullptr;
    calls_ = 0;
    SetUp();
  }

  std::string ExtendedLog() {
    std::ifstream in(dir_ / "log/kuvoport_ext.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::function<void()> touch_;
  int calls_ = 0;
};

const std::string kLogLine = std::string("StateMashine calculated more then 5 times for event ") + kEvent;

// Passes are counted by A's evaluations: one per pass that found it dirty.
TEST_F(RuleRerunTest, PassesAreBoundedAndALongRunIsLogged) {
  struct Case {
    int limit;
    int evaluations;
    bool logged;
  };
  const Case cases[] = {
      {3, 4, false},    // 5 passes, 4 of them with a change
      {4, 5, true},     // 6 passes, 5 with a change: the first run logged
      {100, 11, true},  // never settles: exactly 11 passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    Fresh();
    CycleUpTo(c.limit);
    Event(kEvent);
    EXPECT_EQ(calls_, c.evaluations);
    EXPECT_EQ(ExtendedLog().find(kLogLine) != std::string::npos, c.logged) << ExtendedLog();
    EXPECT_TRUE(user_->RulesChanged);
    EXPECT_FALSE(App().GetModified());
  }
}

TEST_F(RuleRerunTest, NoPassWithoutActiveRulesOrWithoutAChange) {
  struct Case {
    const char* name;
    bool rulesActive;
    bool modified;
  };
  const Case cases[] = {{"before the main window was shown", false, true},
                        {"an event that changed nothing", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    CycleUpTo(100);
    user_->Factory->SetRulesActive(c.rulesActive);
    TertProperty* a = user_->Factory->Properties().GetItem(0);
    touch_ = [this, a, &c] {
      a->SetState(kErtDirty);
      App().SetModified(c.modified);
    };
    const TEntries reply = Event(kEvent);
    EXPECT_EQ(calls_, 0);
    EXPECT_FALSE(user_->RulesChanged);
    EXPECT_FALSE(user_->ValidationsManager->RefreshEnabled());
    EXPECT_EQ(ValueOf(reply, "Client._Callback"), "<none>") << Show(reply);
  }
}

TEST_F(RuleRerunTest, ChangedValuesGoToTheClientAndTheValidationsRefresh) {
  user_->Factory->SetRulesActive(true);
  auto* field = To3Object::CreateNamed<To3Field>(*AddPage("page", "Page"), "title");
  field->SetControlName("edtTitle");
  field->SetControlType("Te3_Edit");
  TertEngine& engine = user_->Factory->Engine();
  TertProperty* input = engine.NewProperty("input");
  TertProperty* shown = engine.NewProperty("page.title.value");
  shown->PropertyName_ = "value";
  shown->ControlName = "edtTitle";
  shown->ControlProperty = "Text";
  shown->MappingRow = ControlMappingTable().FindBest("value", "Text", field, "Value");
  ASSERT_NE(shown->MappingRow, nullptr);
  shown->BindTo(field);
  shown->Operand = std::make_unique<TCopyOf>(input);
  shown->Inputs.Add(input);
  input->Dependents.Add(shown);
  touch_ = [input] { input->SetInputValue(Variant(std::string("A title"))); };

  const TEntries reply = Event(kEvent);
  EXPECT_EQ(ValueOf(reply, "edtTitle.Text"), "A title") << Show(reply);
  EXPECT_EQ(field->GetValue(), "A title");
  EXPECT_TRUE(user_->ValidationsManager->RefreshEnabled());
  EXPECT_EQ(ValueOf(reply, "Client._Callback"), kValidationsCallbackEvent) << Show(reply);
  EXPECT_TRUE(user_->RulesChanged);
  EXPECT_FALSE(App().GetModified());

  // The next event changes nothing: no value is sent again.
  user_->RulesChanged = false;
  touch_ = nullptr;
  const TEntries quiet = Event(kEvent);
  EXPECT_EQ(ValueOf(quiet, "edtTitle.Text"), "<none>") << Show(quiet);
  EXPECT_FALSE(user_->RulesChanged);
}

// ---- rule variables ------------------------------------------------------------------

class RuntimeVariablesTest : public PaneTest {
 protected:
  // The value each rule variable reached, by the rule property bound to
  // the model under its name.
  std::string Variable(const std::string& name) {
    TertProperty* p = Property(name);
    return p ? p->GetValueText() : "<unbound>";
  }
  TertProperty* Property(const std::string& name) {
    if (TertPropertyBase* found = App().FindRuleProperty(name)) return dynamic_cast<TertProperty*>(found);
    TertProperty* p = user_->Factory->Engine().NewProperty(name);
    p->PropertyName_ = name;
    // The row of the model's run-time variables: any value as it comes.
    p->MappingRow = ControlMappingTable().FindBest("runtime", "", &App(), "runtime");
    p->BindTo(&App());
    return p;
  }
};

TEST_F(RuntimeVariablesTest, FixedVariablesThenTheConfigurationFileInItsOrder) {
  dir_.Write("config/fm.conf", "[Runtime Variables]\nregion=north\ntoday=12345\n");
  dir_.Write("config/kuvoport.conf", "[General]\nIPAddress=192.0.2.1\n[Location]\nFMConfigFile=" +
                                         (dir_ / "config/fm.conf") + "\n");
  user_->Options().ConfFile = dir_ / "config/kuvoport.conf";
  user_->Factory = std::make_unique<TERTFactory>(user_.get(), &App());
  App().SetReferenceNumber("REF-1");
  App().SetProceedingsLanguage("EN");
  for (const char* name : {"Is_user_reference", "Is_language_of_proceedings", "form_state", "today", "region"})
    Property(name);
  user_->SetRuntimeVariables();
  EXPECT_EQ(Variable("Is_user_reference"), "REF-1");
  EXPECT_EQ(Variable("Is_language_of_proceedings"), "en");
  EXPECT_EQ(Variable("region"), "north");
  // An entry named after a fixed variable replaces it.
  EXPECT_EQ(Variable("today"), "12345");
}

TEST_F(RuntimeVariablesTest, WithoutTheConfigurationFileTheFixedVariablesStillCome) {
  user_->Options().ConfFile = dir_ / "config/kuvoport.conf";
  user_->Factory = std::make_unique<TERTFactory>(user_.get(), &App());
  Property("today");
  user_->SetRuntimeVariables();
  EXPECT_EQ(Variable("today"), std::to_string(static_cast<int64_t>(Now())));
}

}  // namespace
}  // namespace kuvo::test
