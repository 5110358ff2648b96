// Searching the object tree, and copying subtrees (clone and structural
// copy, assigning published properties).
#include <algorithm>

#include "Errors.h"
#include "StrUtils.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Object.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// A property query with its values converted to text once.
class TPropertyQuery {
 public:
  // Pairs names with values only up to the shorter span, so 3 names with 2 values check just the
  // first two names. Each value is turned into text once here, and Matches compares plain strings
  // for every object it visits. names_ keeps a span into the caller's array, so that array must
  // outlive the query.
  TPropertyQuery(const TClassInfo& cls, std::span<const std::string_view> names,
                 std::span<const Variant> values)
      : cls_(cls), names_(names.first(std::min(names.size(), values.size()))) {
    texts_.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
      texts_.push_back(VarToText(values[i]));
      // byName_[i] marks the entries whose name is "Name" under SameText, so that Matches can read
      // the object's name directly instead of looking up a property.
      byName_.push_back(SameText(names_[i], "Name"));
    }
  }

  // An object matches when it inherits from cls_ and, for every non-empty name, its text equals
  // the stored text under SameText. Empty names are skipped, so a query of only empty names
  // matches any object of the class.
  bool Matches(const To3Object& object) const {
    if (!object.InheritsFrom(cls_)) return false;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].empty()) continue;
      // The name, which every search by element name reads, without a copy.
      if (byName_[i]) {
        if (!SameText(object.Name(), texts_[i])) return false;
        continue;
      }
      // A property missing from this object's table reads as empty text, so such an object matches
      // only an empty value.
      const TO3Property* p = object.PropertyTable().Find(names_[i]);
      if (!SameText(p ? p->getText(object) : std::string(), texts_[i])) return false;
    }
    return true;
  }

  // Children's subtrees first, then the object itself.
  To3Object* FindIn(To3Object* object) const {
    // The first child whose subtree holds a match wins, so an ancestor is returned only when none
    // of its descendants matches. For a root R with children A and B, where A has the child A1,
    // the order is A1, A, B, R.
    for (To3Object* c : object->Children())
      if (To3Object* found = FindIn(c)) return found;
    return Matches(*object) ? object : nullptr;
  }

 private:
  const TClassInfo& cls_;
  std::span<const std::string_view> names_;
  std::vector<std::string> texts_;
  std::vector<bool> byName_;
};

}  // namespace

// Uses the same truncation and comparison rules as TPropertyQuery, applied to this object alone.
bool To3Object::MatchesProperties(const TClassInfo& cls, std::span<const std::string_view> names,
                                  std::span<const Variant> values) const {
  return TPropertyQuery(cls, names, values).Matches(*this);
}

// Searches this object's whole subtree, this object included, in children-first order.
To3Object* To3Object::FindByProperties(const TClassInfo& cls, std::span<const std::string_view> names,
                                       std::span<const Variant> values) {
  return TPropertyQuery(cls, names, values).FindIn(this);
}

// Continues a FindByProperties search after found, in the same children-first order. At each level
// it scans the subtrees of the later siblings, then tests the parent, because a parent comes after
// all its children. With R(A(A1), B) and found A1, it tries A and then B's subtree, then R. If
// found is root, nothing comes after it and null is returned.
To3Object* To3Object::FindByPropertiesAfter(To3Object* root, To3Object* found, const TClassInfo& cls,
                                            std::span<const std::string_view> names,
                                            std::span<const Variant> values) {
  const TPropertyQuery query(cls, names, values);
  for (To3Object* current = found; current && current != root;) {
    To3Object* parent = current->Parent();
    // The walk left the tree without meeting root, so found was not below root.
    if (!parent) return nullptr;
    const auto& siblings = parent->Children();
    auto it = std::find(siblings.begin(), siblings.end(), current);
    // A current that is missing from its parent's list skips the sibling scan, but the parent is
    // still tested.
    if (it != siblings.end()) {
      for (++it; it != siblings.end(); ++it)
        if (To3Object* next = query.FindIn(*it)) return next;
    }
    if (query.Matches(*parent)) return parent;
    current = parent;
  }
  return nullptr;
}

// Compares ClassInfo by identity, so subclasses of cls do not match, unlike the property queries,
// which use InheritsFrom. The search is pre-order: this object comes before its children.
To3Object* To3Object::FindByClass(const TClassInfo& cls) {
  if (&ClassInfo() == &cls) return this;
  for (To3Object* c : children_)
    if (To3Object* found = c->FindByClass(cls)) return found;
  return nullptr;
}

// Pre-order search that compares control names with SameText.
To3Object* To3Object::FindByControlName(std::string_view controlName) {
  if (SameText(control_name_, controlName)) return this;
  for (To3Object* c : children_)
    if (To3Object* found = c->FindByControlName(controlName)) return found;
  return nullptr;
}

// This object is compared with ==, while the direct children are compared with SameText before any
// child's subtree is entered. A direct child therefore wins over a deeper match in an earlier
// sibling's subtree.
To3Object* To3Object::FindByName(std::string_view name, bool recursive) {
  if (name_ == name) return this;
  for (To3Object* c : children_)
    if (SameText(c->name_, name)) return c;
  for (To3Object* c : children_)
    if (To3Object* found = c->FindByName(name, recursive)) return found;
  return nullptr;
}

// Collects the whole subtree in pre-order: every object named name, plus any file entity named
// name followed by "_entity". For example, "logo" also takes an entity named "logo_entity" (11 = 4
// + 7 characters). A null list collects nothing.
void To3Object::FindAllByName(std::string_view name, bool recursive, std::vector<To3Object*>* list) {
  if (!list) return;
  const bool entity = InheritsFrom(To3FileEntity::StaticClassInfo()) &&
                      name_.size() == name.size() + 7 && name_.starts_with(name) &&
                      name_.ends_with("_entity");
  if (name_ == name || entity) list->push_back(this);
  for (To3Object* c : children_) c->FindAllByName(name, recursive, list);
}

// Starts at object itself and follows parent links upward. Returns null when no object inherits
// from cls or when object is null.
To3Object* FindSelfOrParentOfClass(To3Object* object, const TClassInfo& cls) {
  for (To3Object* o = object; o; o = o->Parent())
    if (o->InheritsFrom(cls)) return o;
  return nullptr;
}

// Name of the nearest template at or above object; an empty string when there is none.
std::string GetTemplateName(const To3Object* object) {
  for (const To3Object* o = object; o; o = o->Parent())
    if (o->InheritsFrom(To3CustomTemplate::StaticClassInfo())) return o->Name();
  return "";
}

// Pre-order collection of the validations whose PageName equals pageName exactly.
void CollectPageValidations(To3Object* object, std::string_view pageName, std::vector<To3Object*>& list) {
  if (!object) return;
  if (auto* v = dynamic_cast<To3Validation*>(object); v && v->PageName() == pageName) list.push_back(v);
  for (To3Object* c : object->Children()) CollectPageValidations(c, pageName, list);
}

// ---- copies ----------------------------------------------------------------------------

void To3Object::AssignProperties(const To3Object& source) {
  // Copies by name and in text form: each source property goes to the same-named property of this
  // class when that property has a setter. Names this class lacks, and properties without setText,
  // are skipped.
  const TO3PropertyTable& mine = PropertyTable();
  for (const TO3Property* from : source.PropertyTable().All()) {
    const TO3Property* to = mine.Find(from->name);
    if (!to || !to->setText) continue;
    try {
      to->setText(*this, from->getText(source));
    } catch (const EKuvoError&) {
      // A value this class cannot take is left out.
    }
  }
  // value_type_ sits outside the property table, so it is copied here separately.
  value_type_ = source.value_type_;
}

To3Object* To3Object::Clone(To3Object* parent, To3Object* instanceRoot) {
  std::unique_ptr<To3Object> owned = NewCopy();
  To3Object* copy = owned.get();
  // When parent is this object, SetParent adds the copy to children_, and the loop would otherwise
  // clone the copy as well.
  const std::vector<To3Object*> children = children_;  // the copy may join this list
  // A cloned template starts its own instance, so its descendants receive the copy as their
  // instance root. Any other object inherits the instanceRoot passed down from above.
  copy->instance_root_ = InheritsFrom(To3CustomTemplate::StaticClassInfo()) ? copy : instanceRoot;
  // The copy joins parent before its children are cloned into it. Without a parent, the caller
  // owns the returned copy.
  if (parent) {
    copy->SetParent(parent);
    owned.release();  // the parent owns it now
  }
  for (To3Object* c : children) c->Clone(copy, copy->instance_root_);
  copy->attributes_ = attributes_;
  copy->rule_properties_.reserve(rule_properties_.size());
  for (const TO3RulePropertyEntry& e : rule_properties_) {
    // Every rule property is cloned for the copy, but only those that are not subset-element
    // properties enter the copy's list.
    TertPropertyBase* clone = e.property->CloneForObject(*copy);
    if (!e.property->IsSubsetElementProperty()) copy->AddRuleProperty(e.name, clone);
  }
  // Published properties are assigned last, after the children and rule properties exist.
  copy->AssignProperties(*this);
  // The copy takes the parent's current child_counter_ as its id.
  if (parent) copy->id_ = parent->child_counter_;
  copy->change_event_ = change_event_;
  // With a parent this release is a no-op; without one it hands ownership to the caller.
  owned.release();
  return copy;
}

// A structural copy: only published properties and value_type_ are copied, with no attributes,
// rule properties, instance root or id. The subtree is built while the copy is still held by the
// unique_ptr, and it joins parent only at the end.
To3Object* To3Object::CopyTree(To3Object* parent) {
  std::unique_ptr<To3Object> copy = NewCopy();
  copy->AssignProperties(*this);
  const std::vector<To3Object*> children = children_;
  for (To3Object* c : children) c->CopyTree(copy.get());
  if (parent) copy->SetParent(parent);
  return copy.release();
}

void To3Object::ResetRulePropertyCloneLinks() {
  // Resets the clone link of each rule property in the whole subtree.
  for (const TO3RulePropertyEntry& e : rule_properties_) e.property->ResetCloneLink();
  for (To3Object* c : children_) c->ResetRulePropertyCloneLinks();
}

void To3Object::BindRulePropertiesAfterClone(To3Object* object) {
  if (!object) return;
  // Binds each rule property to the object that holds it, recursing through the subtree; a null
  // object is a no-op.
  for (const TO3RulePropertyEntry& e : object->rule_properties_) e.property->BindAfterClone(*object);
  for (To3Object* c : object->children_) BindRulePropertiesAfterClone(c);
}

}  // namespace kuvo
