// The rule-state reader past its header: the input is what follows a proper
// header (so every run reaches the counts, the tree, the property, operand
// and event records). A state that loads writes, reads and writes again to
// the same bytes, and the rules then run over it: every property marked
// dirty, one recalculation cycle, the changed values pushed and the client
// values collected, all without a fault. Then a fee line, an index-keyed
// target, a document and a collection instance are deleted, each followed
// by a cycle, the state still writes and reads, and the form is freed
// factory first or application first (the last input byte chooses).
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "RuleFuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::InitRuleFuzz();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes =
      kuvo::fuzz::RuleFileHeader() + std::string(reinterpret_cast<const char*>(data), size);
  kuvo::fuzz::TRuleForm form;
  if (!form.Load(bytes)) return 0;
  kuvo::fuzz::CheckLoadedForm(form, bytes);
  kuvo::fuzz::RunRules(form);
  kuvo::fuzz::DeleteObjects(form, bytes);
  kuvo::fuzz::FreeForm(form);
  return 0;
}
