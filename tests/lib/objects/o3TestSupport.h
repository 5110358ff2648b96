#pragma once
// Helpers of the document-model tests: a stand-in for the rule engine's
// properties and list, a check of written XML by xmllint, and small trees.
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "o3Object.h"
#include "o3RuleBinding.h"

namespace kuvo::test {

class TFakeEngine;

// A rule property that records what the object tells it.
class TFakeRuleProperty : public TertPropertyBase {
 public:
  TFakeRuleProperty(TFakeEngine& engine, int32_t number, std::string name)
      : engine_(engine), number_(number), name_(std::move(name)) {}
  // Like a real property, it tells its holders when it goes first.
  ~TFakeRuleProperty() override;
  void AddHolder(To3Object& holder) override { holders.push_back(&holder); }
  void WatchedObjectGone(To3Object& object) override { std::erase(holders, &object); }
  int32_t Number() const override { return number_; }
  const std::string& PropertyName() const override { return name_; }
  void ObjectValueChanged(const Variant& value) override { received.push_back(value); }
  void BeforeObjectDeletion(To3Object&) override { ++before_deletion; }
  void ReleaseForDeletedObject(To3Object& object) override;
  void ResetCloneLink() override { ++reset_links; }
  TertPropertyBase* CloneForObject(To3Object& copy) override;
  bool IsSubsetElementProperty() const override { return subset_element; }
  void BindAfterClone(To3Object&) override { ++bound_after_clone; }

  std::vector<Variant> received;
  int before_deletion = 0;
  int reset_links = 0;
  int bound_after_clone = 0;
  bool subset_element = false;
  TFakeRuleProperty* origin = nullptr;
  To3Object* bound = nullptr;
  std::vector<To3Object*> holders;

 private:
  TFakeEngine& engine_;
  int32_t number_;
  std::string name_;
};

// The engine's list: owns its properties; remembers the released ones.
class TFakeEngine : public IRulePropertyIndex {
 public:
  TFakeRuleProperty* Add(const std::string& name);
  int Count() const override { return static_cast<int>(properties_.size()); }
  TertPropertyBase* Item(int index) const override { return properties_[index].get(); }
  TFakeRuleProperty* Property(int index) const { return properties_[index].get(); }
  // Called by a property handed back by a deleted object.
  void Released(TFakeRuleProperty* property, To3Object& object);

  std::vector<std::string> released;  // "property name@object name"

 private:
  std::vector<std::unique_ptr<TFakeRuleProperty>> properties_;
};

// The output of "xmllint --noout" on the text, "" when it accepts it.
std::string XmllintRejects(const std::string& xmlText, const TempDir& dir);

}  // namespace kuvo::test
