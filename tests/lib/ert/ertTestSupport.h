#pragma once
// Helpers of the rule-engine tests: an operand computed by a function of its
// input properties, mapping rows made in place, and a log that keeps lines.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ERTHelperList.h"
#include "ertProperty.h"

namespace kuvo::test {

// Evaluates fn over the current values of its properties; a clone refers to
// the clones of its properties, as a rule expression does.
class TFnOperand : public IErtOperand {
 public:
  using Fn = std::function<Variant(const std::vector<TertProperty*>&)>;
  TFnOperand(std::vector<TertProperty*> refs, Fn fn) : refs_(std::move(refs)), fn_(std::move(fn)) {}
  Variant Evaluate() override {
    ++evaluations;
    return fn_(refs_);
  }
  std::unique_ptr<IErtOperand> CloneOperand() const override {
    std::vector<TertProperty*> refs = refs_;
    for (TertProperty*& p : refs)
      if (p && p->CurrentClone) p = p->CurrentClone;
    return std::make_unique<TFnOperand>(refs, fn_);
  }
  void ForgetProperty(const TertProperty* property) override {
    for (TertProperty*& p : refs_)
      if (p == property) p = nullptr;
  }
  bool ForEachReference(const std::function<void(TertProperty*)>& visit) const override {
    for (TertProperty* p : refs_)
      if (p) visit(p);
    return true;
  }
  const std::vector<TertProperty*>& Refs() const { return refs_; }
  int evaluations = 0;

 private:
  std::vector<TertProperty*> refs_;
  Fn fn_;
};

// The sum of the integer values of the referenced properties.
inline std::unique_ptr<TFnOperand> SumOf(std::vector<TertProperty*> refs) {
  return std::make_unique<TFnOperand>(std::move(refs), [](const std::vector<TertProperty*>& r) {
    int64_t sum = 0;
    for (TertProperty* p : r)
      if (p && !p->Value.IsEmpty()) sum += p->Value.ToInt64();
    return Variant(static_cast<int32_t>(sum));
  });
}

// A mapping row of rule name ruleName for any To3Object, bound to the
// published property o3Property, of type valueType.
inline std::unique_ptr<TERTHelperItem> Row(const std::string& ruleName, const std::string& o3Property,
                                           uint8_t valueType) {
  auto row = std::make_unique<TERTHelperItem>();
  row->RuleName = ruleName;
  row->O3Property = o3Property;
  row->ValueType = valueType;
  row->O3Class = &To3Object::StaticClassInfo();
  row->O3ClassName = "To3Object";
  row->GUIClass = "*";
  return row;
}

struct TLogLines {
  std::vector<std::string> lines;
  TErtLogSink Sink() {
    return [this](int level, const std::string& text) { lines.push_back("L" + std::to_string(level) + " " + text); };
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// Makes an input (an operand-less property) and dependency edges.
inline void Depends(TertProperty* dependent, TertProperty* input) {
  dependent->Inputs.Add(input);
  input->Dependents.Add(dependent);
}

}  // namespace kuvo::test
