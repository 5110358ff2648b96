#pragma once
// What the document model needs of the rule engine, which lives in a library
// above it: the rule properties bound to an object, the engine's numbered
// list of them (for the tree stream) and the control mapping table's choice
// of an object's value type (for structure XML).
//
// Ownership: rule properties belong to the rule engine. An object keeps
// plain pointers to the ones it lists, and each listed property knows every
// object that lists it (ListedBy/UnlistedBy), so either side can go first.
// When an object is deleted on its own (not with its whole application) it
// hands each listed property back through ReleaseForDeletedObject: the
// property frees itself when it belongs to that object (no other object
// lists it and no template or collection keys it), else it is only
// unlisted.
//
// Plain references between the two sides are kept safe in both directions:
// a holder of an object reference registers as the object's watcher
// (To3Object::AddWatcher) and hears when the object is freed; an object that
// keeps a rule-property reference registers as the property's holder
// (TertPropertyBase::AddHolder) and hears when the property is freed
// (To3Object::RulePropertyGone).
#include <cstdint>
#include <string>
#include <string_view>

#include "Variant.h"

namespace kuvo {

class To3Object;

// Something that keeps a plain reference to an object and registered with it
// (To3Object::AddWatcher): it is told when the object is freed, and drops
// every reference to it then.
class IO3ObjectWatcher {
 public:
  virtual void WatchedObjectGone(To3Object& object) = 0;

 protected:
  ~IO3ObjectWatcher() = default;
};

// One rule value as the object sees it.
class TertPropertyBase : public IO3ObjectWatcher {
 public:
  virtual ~TertPropertyBase() = default;

  // Position in the engine's list; the tree stream refers to it by this.
  virtual int32_t Number() const = 0;
  // The short rule-property name ("value", "enable" ...).
  virtual const std::string& PropertyName() const = 0;
  // A published property of the bound object changed to value.
  virtual void ObjectValueChanged(const Variant& value) = 0;
  // The bound object is deleted while its application lives on. First every
  // property bound to it gets BeforeObjectDeletion (a subset drops the
  // object), then each ReleaseForDeletedObject: the property unlinks itself
  // from the engine and frees itself.
  virtual void BeforeObjectDeletion(To3Object&) {}
  virtual void ReleaseForDeletedObject(To3Object& object) = 0;

  // Cloning of an object with its rule properties (the engine's side):
  // clears the link to the clone made last.
  virtual void ResetCloneLink() = 0;
  // A new property of the engine, cloned from this one and bound to copy.
  virtual TertPropertyBase* CloneForObject(To3Object& copy) = 0;
  // A subset-element property: its clone is not listed on the copy.
  virtual bool IsSubsetElementProperty() const = 0;
  // Rebinds this clone to the clones of its inputs and dependents once the
  // whole subtree is copied.
  virtual void BindAfterClone(To3Object& object) = 0;
  // A clone made outside a subtree clone (a document's code-keyed property)
  // joins the engine's list as BindAfterClone places it: just before its
  // origin, so it is recalculated and stored with the rule state.
  virtual void JoinEngineList() {}

  // What collections and subsets ask of a rule property (defaults: a
  // property that takes part in neither).
  // The name under which the tree functions look for objects.
  virtual const std::string& TreeName() const { return PropertyName(); }
  // The mapping row's rule-property name and o3 property ("" without a row).
  virtual std::string MappedRuleName() const { return {}; }
  virtual std::string MappedO3Property() const { return {}; }
  // The empty value of the mapping row's type.
  virtual Variant MappedEmptyValue() const { return {}; }
  virtual void SetBoundObject(To3Object*) {}
  virtual To3Object* GetBoundObject() const { return nullptr; }
  // linked receives every new value of this property from outside.
  virtual void SetLinked(TertPropertyBase* linked) { (void)linked; }
  virtual TertPropertyBase* GetLinked() const { return nullptr; }
  // The property this one was cloned from (a template's or a code's
  // property); nullptr for one that is no clone.
  virtual TertPropertyBase* GetOrigin() const { return nullptr; }
  // The current value as text, as a write-back gives it to the mapped
  // published property ("" for none).
  virtual std::string ValueText() const { return {}; }
  virtual void SetState(uint8_t) {}
  virtual void AddDependent(TertPropertyBase*) {}
  virtual void RemoveDependent(TertPropertyBase*) {}
  // Every dependent gets the dirty state.
  virtual void MarkDependentsDirty() {}
  // An object the property refers to (a collection, subset or template that
  // holds it, or an object it watches) is freed: every reference of the
  // property to it is cleared.
  void WatchedObjectGone(To3Object&) override {}
  // An object keeps a plain reference to this property: the property tells
  // it (To3Object::RulePropertyGone) when it is freed first. The object
  // tells the property through WatchedObjectGone when it goes first.
  virtual void AddHolder(To3Object&) {}
  // As AddHolder, for a template or collection that keys the property by a
  // code or an instance index: such a property is shared and no object that
  // lists it frees it.
  virtual void AddKeyHolder(To3Object& holder) { AddHolder(holder); }
  // object added an entry of this property to its RuleProperties, or
  // dropped one (To3Object keeps both sides in step).
  virtual void ListedBy(To3Object&) {}
  virtual void UnlistedBy(To3Object&) {}
};

// The engine's list of rule properties in number order.
class IRulePropertyIndex {
 public:
  virtual ~IRulePropertyIndex() = default;
  virtual int Count() const = 0;
  // REQUIRES: 0 <= index < Count().
  virtual TertPropertyBase* Item(int index) const = 0;
};

// The control mapping table as the document model asks it.
class IControlMapping {
 public:
  virtual ~IControlMapping() = default;
  // The value type of the best row for ruleName and object; -1 without one.
  virtual int FindValueType(std::string_view ruleName, const To3Object& object) const = 0;
  // The o3 property and client property of the best row for ruleName and
  // object; false without one.
  virtual bool FindBestProperties(std::string_view ruleName, const To3Object& object, std::string& o3Property,
                                  std::string& guiProperty) const {
    (void)ruleName, (void)object, (void)o3Property, (void)guiProperty;
    return false;
  }
};

// The loaded control mapping table, or nullptr while none is loaded. Set once
// by the table when it has loaded (it lives until the process ends).
const IControlMapping* LoadedControlMapping();
void SetLoadedControlMapping(const IControlMapping* mapping);

}  // namespace kuvo
