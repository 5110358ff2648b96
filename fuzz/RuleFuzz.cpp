// Shared parts of the rule-file and rule-state targets.
#include "RuleFuzz.h"

#include <vector>

#include "ERTHelperList.h"
#include "FuzzSupport.h"
#include "VarList.h"
#include "ertEvents.h"

namespace kuvo::fuzz {

void InitRuleFuzz() {
  InitRuleFileVersion(TRuleFileVersion::FromDouble(2.75));
  ControlMappingTable();
}

std::string RuleFileHeader() {
  TQorWriter out;
  WriteFilerString(out, "VOKU_FM___");
  WriteFilerString(out, "ERT__");
  out.WriteInteger(3);
  const TRuleFileVersion version = RuleFileVersion();
  out.WriteValue(TValueType::vaExtended);
  out.Write(std::string_view(reinterpret_cast<const char*>(version.bytes.data()), version.bytes.size()));
  WriteFilerString(out, "01234567890123456789");
  for (int i = 0; i < 3; ++i) WriteFilerString(out, "");
  return out.TakeData();
}

TRuleForm::TRuleForm() : app(To3Application::Create()), factory(std::make_unique<TERTFactory>(nullptr, app.get())) {}

TRuleForm::~TRuleForm() { factory.reset(); }

bool TRuleForm::Load(std::string_view bytes) { return factory->LoadCompiledFormFromBytes(bytes); }

namespace {

void CheckTree(const To3Object& root) {
  std::vector<std::pair<const To3Object*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [o, depth] = stack.back();
    stack.pop_back();
    FUZZ_CHECK(depth <= kMaxTreeDepth, std::to_string(depth));
    for (const To3Object* c : o->Children()) {
      FUZZ_CHECK(c->Parent() == o, c->Name());
      stack.emplace_back(c, depth + 1);
    }
  }
}

std::string Save(TRuleForm& form, std::string_view input) {
  try {
    return form.factory->SaveCompiledFormToBytes();
  } catch (const EKuvoError& e) {
    FUZZ_CHECK(false, std::string("a loaded state does not write: ") + e.what() + "\n" + Show(input));
  }
  return {};
}

}  // namespace

void CheckLoadedForm(TRuleForm& form, std::string_view input) {
  CheckTree(*form.app);
  const std::string written = Save(form, input);
  TRuleForm again;
  FUZZ_CHECK(again.Load(written), "the written state does not read\n" + Show(input));
  const std::string rewritten = Save(again, written);
  FUZZ_CHECK(rewritten == written, Show(input) + "\nwrites " + Show(written) + "\nthen " + Show(rewritten));
}

void RunRules(TRuleForm& form) {
  TertEngine& engine = form.factory->Engine();
  for (TertProperty* p : engine.All().Items()) p->SetState(kErtDirty);
  engine.RecalculateAfterEvent("fuzz");
  form.factory->PushChangedValues();
  TVarList values;
  CollectGUIValues(form.app.get(), values);
  GetGUIValueNames(form.app.get());
}

}  // namespace kuvo::fuzz
