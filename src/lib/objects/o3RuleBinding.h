#pragma once
// What the document model needs of the rule engine, which lives in a library
// above it: the rule properties bound to an object, the engine's numbered
// list of them (for the tree stream) and the control mapping table's choice
// of an object's value type (for structure XML).
//
// Ownership: rule properties belong to the rule engine. An object keeps
// plain pointers to the ones bound to it; when the object is deleted on its
// own (not with its whole application) it hands each of them back through
// ReleaseForDeletedObject, which unlinks and frees it.
#include <cstdint>
#include <string>
#include <string_view>

#include "Variant.h"

namespace kuvo {

class To3Object;

// One rule value as the object sees it.
class TertPropertyBase {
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
};

// The loaded control mapping table, or nullptr while none is loaded. Set once
// by the table when it has loaded (it lives until the process ends).
const IControlMapping* LoadedControlMapping();
void SetLoadedControlMapping(const IControlMapping* mapping);

}  // namespace kuvo
