#pragma once
// What the rule-file and rule-state targets share: a form (application and
// rule factory) to load into, the header with the process-wide version, and
// the checks of a loaded state.
#include <memory>
#include <string>
#include <string_view>

#include "ertFactory.h"
#include "o3Application.h"

namespace kuvo::fuzz {

// Sets the process-wide rule-file version the seeds carry (2.75) and loads
// the control mapping table.
void InitRuleFuzz();
// The rule file's header up to, not including, the property count.
std::string RuleFileHeader();

struct TRuleForm {
  TRuleForm();
  ~TRuleForm();
  bool Load(std::string_view bytes);
  std::unique_ptr<To3Application> app;
  std::unique_ptr<TERTFactory> factory;
};

// The tree is a proper tree; saving, loading and saving again gives the
// same bytes.
void CheckLoadedForm(TRuleForm& form, std::string_view input);
// Every property dirty, a recalculation cycle, the values pushed and
// collected.
void RunRules(TRuleForm& form);
// Deletes one object of each kind the rules hold in their own way (a fee
// line, the object an index-keyed property is bound to, a document, a
// collection instance), each followed by a recalculation cycle with the
// values pushed; the state then still writes and reads.
void DeleteObjects(TRuleForm& form, std::string_view input);
// Frees the form: the rule factory first, then the application (as a
// logout does).
void FreeForm(TRuleForm& form);

}  // namespace kuvo::fuzz
