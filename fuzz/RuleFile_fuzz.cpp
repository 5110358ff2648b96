// The rule-file reader: the whole input is a rule file. Whatever it accepts
// is a proper tree and state that writes, reads and writes again to the
// same bytes; whatever it refuses is refused with false, never a fault. The
// header must carry the process-wide version (the seeds do). What loads
// then runs its rules, has objects of each kind deleted and is freed as the
// rule_state target does.
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "RuleFuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::InitRuleFuzz();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kuvo::fuzz::TRuleForm form;
  if (!form.Load(input)) return 0;
  kuvo::fuzz::CheckLoadedForm(form, input);
  kuvo::fuzz::RunRules(form);
  kuvo::fuzz::DeleteObjects(form, input);
  kuvo::fuzz::FreeForm(form);
  return 0;
}
