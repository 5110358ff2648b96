/*
 * Fake rule properties live in their engine's vector, each numbered by its position there, and
 * report releases back to that engine. A property tells its holders when it is destroyed.
 * XmllintRejects writes text to a numbered file and returns the xmllint errors.
 */
#include "o3TestSupport.h"

#include <chrono>

#include "ChildProcess.h"

namespace kuvo::test {

TFakeRuleProperty::~TFakeRuleProperty() {
  std::vector<To3Object*> list;
  // Swapping empties holders first, so a holder that calls back into this property during
  // RulePropertyGone cannot change the vector being walked.
  list.swap(holders);
  for (To3Object* h : list) h->RulePropertyGone(this);
}

void TFakeRuleProperty::ReleaseForDeletedObject(To3Object& object) { engine_.Released(this, object); }

TertPropertyBase* TFakeRuleProperty::CloneForObject(To3Object& copy) {
  TFakeRuleProperty* clone = engine_.Add(name_);
  // The clone keeps a link to its source and to the copied object so tests can check which
  // property was cloned for which copy.
  clone->origin = this;
  clone->bound = &copy;
  return clone;
}

TFakeRuleProperty* TFakeEngine::Add(const std::string& name) {
  properties_.push_back(
      std::make_unique<TFakeRuleProperty>(*this, static_cast<int32_t>(properties_.size()), name));
  return properties_.back().get();
}

void TFakeEngine::Released(TFakeRuleProperty* property, To3Object& object) {
  released.push_back(property->PropertyName() + "@" + object.Name());
}

std::string XmllintRejects(const std::string& xmlText, const TempDir& dir) {
  // The static counter gives each call its own file and log name within the directory, for example
  // written1.xml and xmllint1.txt, then written2.xml.
  static int counter = 0;
  const std::string file = dir.Write("written" + std::to_string(++counter) + ".xml", xmlText);
  const std::string log = dir / ("xmllint" + std::to_string(counter) + ".txt");
  const TProcessResult r = RunProcess({"xmllint", "--noout", file}, "", std::chrono::seconds(60), log);
  return r.Succeeded() ? std::string() : r.error + ReadFile(log) + "\n";
}

}  // namespace kuvo::test
