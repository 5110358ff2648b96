/*
 * Keeps a subset's element list in step with its elements and with the rules that read it.
 * AddElement and RemoveElement keep count_ equal to the list size, push "count" to the rules, mark
 * what depends on "sum" dirty, and keep the "attribute_property" rule properties fed by the first
 * element. Each element and the collection is watched, so WatchedObjectGone drops it, while the
 * destructor unwatches them and tells every registered referrer. The tree stream carries only
 * element references, and reading rebuilds the count from them.
 */
#include "o3SubSet.h"

#include <algorithm>

#include "o3Application.h"
#include "o3Stream.h"

namespace kuvo {

// The base table is chained first; Count has no setter, so it changes only with the element list.
const TO3PropertyTable& To3SubSet::StaticPropertyTable() {
  using C = To3SubSet;
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::CollectionName, &C::SetCollectionName>("CollectionName"),
          O3TextProperty<C, &C::ElementName, &C::SetElementName>("ElementName"),
          O3IntegerProperty<C, &C::Count, nullptr>("Count"),
          O3IntegerProperty<C, &C::Sum, &C::SetSum>("Sum"),
      });
  return table;
}

To3SubSet::~To3SubSet() {
  SetCollection(nullptr);
  change_event_ = nullptr;
  std::vector<TertPropertyBase*> referrers;
  // The list is swapped out before the callbacks, so a referrer that calls UnregisterReferrer from
  // its callback edits the emptied member, not the vector being walked.
  referrers.swap(referrers_);
  for (TertPropertyBase* p : referrers) p->WatchedObjectGone(*this);
  for (const auto& e : element_list_) e.second->RemoveWatcher(this);
  element_list_.clear();
}

void To3SubSet::SetCollection(To3Object* collection) {
  if (collection_) collection_->RemoveWatcher(this);
  collection_ = collection;
  if (collection) collection->AddWatcher(this);
}

void To3SubSet::WatchedObjectGone(To3Object& object) {
  // There is no return here: the same object may also be an element and is then dropped below.
  if (&object == collection_) collection_ = nullptr;
  auto it = std::find_if(element_list_.begin(), element_list_.end(),
                         [&object](const auto& e) { return e.second == &object; });
  if (it == element_list_.end()) return;
  // While the whole tree goes, the entry is only erased and the count corrected; no rule is
  // notified and no attribute property is rewired.
  if (TreeBeingDestroyed()) {
    element_list_.erase(it);
    count_ = static_cast<int32_t>(element_list_.size());
    return;
  }
  RemoveElement(&object);
}

void To3SubSet::RegisterReferrer(TertPropertyBase* property) {
  if (!property) return;
  // A repeated registration keeps one entry in referrers_, but AddHolder is still called each
  // time.
  if (std::find(referrers_.begin(), referrers_.end(), property) == referrers_.end()) referrers_.push_back(property);
  property->AddHolder(*this);
}

void To3SubSet::UnregisterReferrer(const TertPropertyBase* property) { std::erase(referrers_, property); }

std::vector<TertPropertyBase*> To3SubSet::AttributeProperties() const {
  std::vector<TertPropertyBase*> list;
  for (const auto& e : rule_properties_)
    if (e.property && e.property->MappedRuleName() == "attribute_property") list.push_back(e.property);
  return list;
}

void To3SubSet::DirtySumDependents() {
  if (TertPropertyBase* sum = FindRuleProperty("sum")) sum->MarkDependentsDirty();
}

void To3SubSet::AddElement(To3Object* object) {
  if (!object) return;
  for (const auto& e : element_list_)
    if (e.second == object) return;
  element_list_.emplace_back(object->Name(), object);
  object->AddWatcher(this);
  count_ = static_cast<int32_t>(element_list_.size());
  // Only the first element feeds the attribute properties, so wiring happens when the list grows
  // from empty to one.
  if (count_ == 1) WireAttributeProperties();
  NotifyRuleProperty("count", count_);
  DirtySumDependents();
}

void To3SubSet::RemoveElement(To3Object* object) {
  auto it = std::find_if(element_list_.begin(), element_list_.end(),
                         [object](const auto& e) { return e.second == object; });
  if (it == element_list_.end()) return;
  // Removing the first element moves the feed: each attribute property is unhooked from the
  // removed object's rule property of the same name, set to that property's empty value, then
  // wired to the new first element. With A and B listed, removing A leaves them fed by B; removing
  // B leaves A's wiring untouched.
  const bool first = it == element_list_.begin();
  element_list_.erase(it);
  object->RemoveWatcher(this);
  count_ = static_cast<int32_t>(element_list_.size());
  if (first) {
    for (TertPropertyBase* p : AttributeProperties()) {
      if (TertPropertyBase* source = object->FindRuleProperty(p->PropertyName())) {
        source->RemoveDependent(p);
        p->ObjectValueChanged(source->MappedEmptyValue());
      }
    }
    if (!element_list_.empty()) WireAttributeProperties();
  }
  NotifyRuleProperty("count", count_);
  DirtySumDependents();
}

void To3SubSet::WireAttributeProperties() {
  if (element_list_.empty()) return;
  To3Object* first = element_list_.front().second;
  for (TertPropertyBase* p : AttributeProperties()) {
    if (TertPropertyBase* source = first->FindRuleProperty(p->PropertyName())) {
      source->AddDependent(p);
      p->SetState(1);
    }
  }
}

void To3SubSet::SetCollectionName(std::string_view name) {
  if (name == collection_name_) return;
  collection_name_.assign(name);
  To3Object* root = root_;
  SetCollection(root ? root->FindByName(name, true) : nullptr);
}

void To3SubSet::SetElementName(std::string_view name) {
  if (name == element_name_) return;
  element_name_.assign(name);
  std::string_view look = name;
  // A name holding "_entity" anywhere loses its last seven characters for the lookup, so
  // "owner_entity" looks up "owner"; the full name is stored either way.
  if (look.find("_entity") != std::string_view::npos && look.size() >= 7) look.remove_suffix(7);
  To3Object* root = root_;
  To3Object* element = root ? root->FindByName(look, true) : nullptr;
  const IControlMapping* mapping = LoadedControlMapping();
  if (!element || !mapping) return;
  // Each setter name with a best mapping appends "o3=gui" text to the element's attributes; a
  // later name change appends again.
  for (const std::string& n : element_seter_prop_names_) {
    std::string o3, gui;
    if (mapping->FindBestProperties(n, *element, o3, gui)) element->Attributes().push_back(o3 + "=" + gui);
  }
}

void To3SubSet::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  out.WriteListBegin();
  for (const auto& e : element_list_) WriteObjectRef(e.second, writer);
  out.WriteListEnd();
}

void To3SubSet::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  in.ReadListBegin();
  while (!in.EndOfList()) {
    To3Object* element = ReadObjectRef(reader, nullptr);
    // Null references and elements already listed are skipped; unlike AddElement, reading notifies
    // no rule and wires nothing.
    if (!element) continue;
    bool listed = false;
    for (const auto& e : element_list_) listed = listed || e.second == element;
    if (listed) continue;
    element_list_.emplace_back(element->Name(), element);
    element->AddWatcher(this);
  }
  in.ReadListEnd();
  // The stream does not store the count: it is the number of elements read.
  count_ = static_cast<int32_t>(element_list_.size());
}

}  // namespace kuvo
