#include "ertProperty.h"

#include "ertText.h"

#include <algorithm>
#include <cstdio>
#include <queue>

#include "Errors.h"
#include "StrUtils.h"
#include "o3Collection.h"
#include "o3SubSet.h"

namespace kuvo {

namespace {

std::string LowerKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The class library's variant equality: "1" and 1 are the same value (a
// text converts for the comparison), so an operand that gives a number for
// a value read as text marks nothing dirty; texts that do not convert
// differ from numbers. Empty (not known yet) differs from every known
// value, "" included, so an input set to "" becomes known.
bool SameValue(const Variant& a, const Variant& b) {
  if (a.VarType() == TVarType::varUnknown || b.VarType() == TVarType::varUnknown) return false;
  if (a.IsEmpty() != b.IsEmpty()) return false;
  return VarEquals(a, b);
}

}  // namespace

// Unassigned is the only cleared value and there is no error value in this
// variant type, so "CLEAR" and "ERROR" never appear; a date, an array and the
// unknown marker are "UNKNOWN".
std::string ERTValueToLogText(const Variant& value) {
  if (value.IsEmpty()) return "EMPTY";
  if (value.IsNull()) return "NULL";
  if (value.VarType() == TVarType::varBoolean) return value.BooleanValue() ? "True" : "False";
  if (value.IsText()) return '"' + ERTShortenText(VarToText(value)) + '"';
  if (value.IsFloat() ||
      value.VarType() == TVarType::varCurrency || value.IsInteger())
    return VarToText(value);
  return "UNKNOWN";
}

// ---- TertProperties ---------------------------------------------------------------

void TertProperties::StructureChanged() {
  if (engine_) engine_->positions_stale_ = true;
}

void TertProperties::NoteDirty(TertProperty* property) {
  if (engine_) engine_->dirty_.push_back(property);
}

void TertProperties::Add(TertProperty* property) {
  items_.push_back(property);
  if (engine_ && !engine_->positions_stale_)
    engine_->position_[property] = static_cast<int>(items_.size()) - 1;
}

void TertProperties::Insert(int index, TertProperty* property) {
  if (index < 0 || index > GetCount()) throw EListError("Index " + std::to_string(index) + " out of bounds");
  items_.insert(items_.begin() + index, property);
  StructureChanged();
}

void TertProperties::Remove(const TertProperty* property) {
  auto it = std::find(items_.begin(), items_.end(), property);
  if (it == items_.end()) return;
  items_.erase(it);
  StructureChanged();
}

TertProperty* TertProperties::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) throw EListError("Index " + std::to_string(index) + " out of bounds");
  return items_[static_cast<size_t>(index)];
}

void TertProperties::Put(int index, TertProperty* property) {
  GetItem(index);
  items_[static_cast<size_t>(index)] = property;
  StructureChanged();
}

bool TertProperties::Contains(const TertProperty* property) const {
  return std::find(items_.begin(), items_.end(), property) != items_.end();
}

bool TertProperties::ContainsName(std::string_view name) const { return IndexOfName(name) >= 0; }

int TertProperties::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

void TertProperties::Assign(const TertProperties& other) {
  items_ = other.items_;
  StructureChanged();
}

bool TertProperties::RecalculateDirty() {
  if (!engine_) {
    // A list that is not the engine's: the plain walk.
    bool any = false;
    for (size_t i = 0; i < items_.size(); ++i) {
      TertProperty* p = items_[i];
      if (p->state_ == kErtDirty && p->Kind != kErtTemplate) {
        p->Recalculate();
        any = true;
      }
    }
    return any;
  }
  // The engine's list: the same walk in list order, visiting only the
  // properties that became dirty (so a change costs its dependents, not the
  // size of the form). Properties made dirty behind the walk's position wait
  // for the next pass, as in a walk by index.
  TertEngine& e = *engine_;
  using Entry = std::pair<int, TertProperty*>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  std::vector<TertProperty*> later;
  int cursor = 0;
  TertProperty* last = nullptr;  // the property recalculated last
  auto take = [&] {
    if (e.positions_stale_) {
      // The list changed: re-sort what is queued by the new positions and
      // go on after the last property recalculated.
      while (!heap.empty()) {
        e.dirty_.push_back(heap.top().second);
        heap.pop();
      }
      e.RebuildPositions();
      if (last) {
        auto it = e.position_.find(last);
        if (it != e.position_.end()) cursor = it->second + 1;
      }
    }
    std::vector<TertProperty*> pending;
    pending.swap(e.dirty_);
    for (TertProperty* p : pending) {
      auto it = e.position_.find(p);
      if (it == e.position_.end()) {
        if (e.owned_.count(p)) later.push_back(p);  // not listed yet (a clone being bound)
        continue;
      }
      if (it->second >= cursor)
        heap.emplace(it->second, p);
      else
        later.push_back(p);
    }
  };
  take();
  bool any = false;
  while (!heap.empty()) {
    const auto [pos, p] = heap.top();
    heap.pop();
    if (pos < cursor) continue;
    if (p->state_ != kErtDirty || p->Kind == kErtTemplate) continue;
    cursor = pos + 1;
    p->Recalculate();
    any = true;
    // The recalculation may free the property itself (a write-back that
    // hides the collection holding its object).
    last = e.owned_.count(p) ? p : nullptr;
    if (last && p->state_ == kErtDirty) later.push_back(p);  // waits for an input: tried again next pass
    take();
  }
  // Freed properties never stay queued (FreeProperty drops them from dirty_).
  std::erase_if(later, [&e](TertProperty* p) { return !e.owned_.count(p); });
  e.dirty_.insert(e.dirty_.end(), later.begin(), later.end());
  return any;
}

void TertProperties::RecalculateFees() {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->ObjectName == "Fees") items_[i]->Recalculate();
}

// ---- TertProperty -------------------------------------------------------------------

TertProperty::TertProperty(TertEngine& engine) : engine_(engine) {}

TertProperty::~TertProperty() = default;

void TertProperty::SetSubset(To3Object* subset) {
  if (subset_ == subset) return;
  if (auto* old = dynamic_cast<To3SubSet*>(subset_)) {
    // Still held when another of its references remains? Only the subset
    // reference is kept through this link.
    old->UnregisterReferrer(this);
    std::erase(holders_, old);
  }
  subset_ = subset;
  if (auto* s = dynamic_cast<To3SubSet*>(subset_)) s->RegisterReferrer(this);
}

void TertProperty::AddHolder(To3Object& holder) {
  if (std::find(holders_.begin(), holders_.end(), &holder) == holders_.end()) holders_.push_back(&holder);
}

void TertProperty::LeaveHolders() {
  std::vector<To3Object*> holders;
  holders.swap(holders_);
  for (To3Object* h : holders) h->RulePropertyGone(this);
  subset_ = nullptr;
}

void TertProperty::Unwatch() {
  if (watched_bound_) watched_bound_->RemoveWatcher(this);
  if (watched_owner_) watched_owner_->RemoveWatcher(this);
  watched_bound_ = watched_owner_ = nullptr;
}

void TertProperty::BindTo(To3Object* object) {
  BoundObject = object;
  if (object) object->AddRuleProperty(PropertyName_, this);
}

// A property whose object does not list it (an index-keyed or code-keyed
// property bound by a collection or a fee) learns this way that the object
// goes.
void TertProperty::SetBoundObject(To3Object* object) {
  if (watched_bound_) watched_bound_->RemoveWatcher(this);
  BoundObject = object;
  watched_bound_ = object;
  if (object) object->AddWatcher(this);
}

void TertProperty::SetOwnerObject(To3Object* object) {
  if (watched_owner_) watched_owner_->RemoveWatcher(this);
  OwnerObject = object;
  watched_owner_ = object;
  if (object) object->AddWatcher(this);
}

// A template passes the state on to its instances, which may be templates
// themselves, and stays valid. A work list instead of recursion: a long chain
// of templates from a crafted rule state cannot exhaust the stack, and a
// template met again on the way is not visited twice.
void TertProperty::SetState(uint8_t state) {
  if (state_ == state) return;
  state_ = state;
  if (state == kErtDirty) engine_.all_.NoteDirty(this);
  if (Kind != kErtTemplate) return;
  std::vector<TertProperty*> templates{this};
  std::vector<TertProperty*> work(Instances.rbegin(), Instances.rend());
  while (!work.empty()) {
    TertProperty* p = work.back();
    work.pop_back();
    if (p->state_ == state) continue;
    p->state_ = state;
    if (state == kErtDirty) engine_.all_.NoteDirty(p);
    if (p->Kind == kErtTemplate) {
      templates.push_back(p);
      work.insert(work.end(), p->Instances.rbegin(), p->Instances.rend());
    }
  }
  for (TertProperty* t : templates) t->state_ = kErtValid;
}

std::string TertProperty::GetValueText() const {
  const uint8_t type = MappingRow ? MappingRow->ValueType : static_cast<uint8_t>(kErtNone);
  if (type == kErtBoolean || type == kErtDate) return MappingRow->ValueToText(Value);
  return VarToStr(Value);
}

void TertProperty::SetInputValue(const Variant& value) {
  if (value.VarType() == TVarType::varUnknown) {
    if (engine_.Logging()) engine_.Log(2, "Trying set Unknown value for property " + Name);
    SetState(kErtSetOutside);
    return;
  }
  if (!SameValue(value, Value) || state_ == kErtNeverSet) {
    if (engine_.Logging()) engine_.Log(4, "pr " + Name + " Value: " + ERTValueToLogText(Value) + " -> " + ERTValueToLogText(value));
    Value = value;
    SetState(kErtSetOutside);
    for (TertProperty* d : GetClosure(1))
      if (d != this) d->SetState(kErtDirty);
  }
}

void TertProperty::SetValue(Variant value) {
  // 1. Unknown values are refused.
  if (value.VarType() == TVarType::varUnknown) {
    if (engine_.Logging()) engine_.Log(4, "Trying set Unknown value for property " + Name);
    SetState(kErtSetOutside);
    return;
  }
  // 2. Dates are kept as numbers.
  if (MappingRow && MappingRow->ValueType == kErtDate) {
    auto d = value.TryToDouble();
    value = Variant(d ? *d : 0.0);
  }
  // 3. The same value again stores nothing.
  const bool same = SameValue(value, Value) && state_ != kErtNeverSet && !Value.IsEmpty();
  if (!same) {
    // 4. Lookup translation.
    if (TypePair && TypePair->Table && !VarToStr(TypePair->Table->Value).empty() && Operand && MappingRow &&
        MappingRow->IsValueOfTextControl()) {
      std::string column = TypePair->Column ? VarToStr(TypePair->Column->Value) : std::string();
      if (column.empty()) column = "Name";
      if (auto text = Operand->LookupValue(VarToStr(TypePair->Table->Value), column, VarToStr(value)))
        value = Variant(*text);
    }
    // 5. Store.
    if (engine_.Logging()) engine_.Log(4, "pr " + Name + " Value: " + ERTValueToLogText(Value) + " -> " + ERTValueToLogText(value));
    Value = value;
    SetState(kErtValid);
    // 6. Write-back through the bound object's published property.
    if (BoundObject && MappingRow && !MappingRow->O3Property.empty() && Kind != kErtSubsetElement) {
      To3Object* target = BoundObject;
      try {
        if (target->SetPropertyText(MappingRow->O3Property, GetValueText())) target->DoChange(target, kO3PropertyChanged);
      } catch (const EKuvoError& e) {
        if (engine_.Logging()) engine_.Log(2, "pr " + Name + " write-back failed: " + e.what());
      }
    }
    // 7. Dependents become dirty.
    for (TertProperty* d : GetClosure(1)) {
      if (d != this)
        d->SetState(kErtDirty);
      else if (Name.find("subset_condition_") != std::string::npos)
        d->SetState(kErtDirty);
    }
    // 8. The linked property receives the value from outside.
    if (Linked) Linked->SetInputValue(value);
    // 9. Subset membership.
    if (subset_ && Kind == kErtOrdinary && BoundObject) {
      if (auto* s = dynamic_cast<To3SubSet*>(subset_)) {
        bool member = false;
        try {
          member = Value.ToBoolean();
        } catch (const EKuvoError&) {
          member = false;
        }
        if (member)
          s->AddElement(BoundObject);
        else
          s->RemoveElement(BoundObject);
      }
    }
    Changed = true;
  }
  // 10. Fee values reach every fee line.
  if (Selector == "*" && ObjectName == "Fees") CopyValueToFees();
}

void TertProperty::CopyValueToFees() {
  if (!BoundObject || !InheritsFromName(BoundObject, "To3Fees")) return;
  const std::string property = MappingRow ? MappingRow->O3Property : std::string();
  const std::string text = GetValueText();
  const std::vector<To3Object*> children = BoundObject->Children();
  for (To3Object* fee : children) {
    if (!InheritsFromName(fee, "To3Fee")) continue;
    std::string excluded;
    if (fee->GetPropertyText("Excluded", excluded) && SameText(excluded, "true")) continue;
    try {
      if (!property.empty() && fee->SetPropertyText(property, text)) fee->DoChange(fee, kO3PropertyChanged);
    } catch (const EKuvoError&) {
      // A fee that cannot take the value keeps its own.
    }
  }
  BoundObject->DoChange(BoundObject, kO3PropertyChanged);
}

std::vector<TertProperty*> TertProperty::GetClosure(int direction) const {
  std::vector<TertProperty*> result;
  if (direction < 0 || direction > 2) return result;
  std::unordered_map<std::string, bool> seen;
  CollectClosure(direction, result, seen);
  return result;
}

// Iterative, so that a long chain of dependents cannot exhaust the stack.
void TertProperty::CollectClosure(int direction, std::vector<TertProperty*>& result,
                                  std::unordered_map<std::string, bool>& seen) const {
  std::vector<const TertProperty*> stack{this};
  while (!stack.empty()) {
    const TertProperty* p = stack.back();
    stack.pop_back();
    const TertProperties& next = direction == 1 ? p->Dependents : p->Inputs;
    for (auto it = next.items_.rbegin(); it != next.items_.rend(); ++it) {
      TertProperty* q = *it;
      if (!seen.emplace(LowerKey(q->Name), true).second) continue;
      result.push_back(q);
      stack.push_back(q);
    }
  }
}

void TertProperty::Recalculate() {
  Variant result;
  if (Kind == kErtSubsetElement) {
    auto* s = dynamic_cast<To3SubSet*>(subset_);
    if (s && !s->ElementList().empty()) {
      To3Object* first = s->ElementList().front().second;
      if (SameText(PropertyName_, "exists")) {
        result = Variant(true);
      } else if (auto* p = dynamic_cast<TertProperty*>(first->FindRuleProperty(PropertyName_))) {
        result = p->Value;
      }
      // A first element without that rule property gives an unknown result.
    }
  } else {
    if (!Operand) {
      SetState(kErtValid);
      return;
    }
    for (TertProperty* input : GetClosure(0)) {
      // An input that no object holds, that nothing computes and that has
      // no value yet starts from the empty value of its type ('' for a
      // text, False, 0). Only such an input: emptying every unbound input
      // before each computation would wipe the results computed earlier
      // (intermediate properties have no object either) and the run-time
      // variables the rules set, so no chain of rules could ever pass a
      // value on. A computed input without a value yet makes this property
      // wait for the next pass instead.
      if (!input->BoundObject && !input->Operand && input->Value.IsEmpty() && input->MappingRow)
        input->SetValue(input->MappingRow->EmptyValue());
      if (input->Value.IsEmpty()) {
        if (engine_.Logging()) engine_.Log(2, "Empty paremeter in property " + input->Name);
        return;
      }
    }
    if (engine_.Logging()) engine_.Log(4, "pr " + Name + " calculate");
    result = Operand->Evaluate();
  }
  if (result.IsEmpty()) {
    SetState(kErtValid);
    if (engine_.Logging()) engine_.Log(4, "pr " + Name + " has unknown result");
    return;
  }
  const Variant old = Value;
  const bool unknown = result.VarType() == TVarType::varUnknown;
  SetValue(result);
  if (!unknown) {
    if (engine_.Logging()) engine_.Log(4, "pr " + Name + " calculated result: " + ERTValueToLogText(old) + " -> " +
                       ERTValueToLogText(Value));
    SetState(kErtValid);
  }
}

void TertProperty::AssignFrom(const TertProperty& source) {
  Name = source.Name;
  ObjectName = source.ObjectName;
  Selector = source.Selector;
  AuxNumber = source.AuxNumber;
  Tag = source.Tag;
  TreeName_ = source.TreeName_;
  PropertyName_ = source.PropertyName_;
  ControlName = source.ControlName;
  ControlProperty = source.ControlProperty;
  Inputs.Assign(source.Inputs);
  Dependents.Assign(source.Dependents);
  state_ = source.state_;
  MappingRow = source.MappingRow;
  // A clone's owner is usually an object of the template, which can be
  // freed before the clone.
  SetOwnerObject(source.OwnerObject);
  SetSubset(source.subset_);
  Value = source.Value;
}

void TertProperty::ObjectValueChanged(const Variant& value) {
  if (MappingRow) SetValue(MappingRow->ConvertValue(value));
}

void TertProperty::BeforeObjectDeletion(To3Object& object) {
  // The object leaves the subset its membership was decided by.
  if (subset_ && Kind == kErtOrdinary && BoundObject == &object) {
    if (auto* s = dynamic_cast<To3SubSet*>(subset_)) s->RemoveElement(&object);
  }
}

void TertProperty::ReleaseForDeletedObject(To3Object& object) {
  if (BoundObject == &object) BoundObject = nullptr;
  // The property that took this one's values from outside has none now.
  if (Linked) Linked->SetInputValue(Linked->MappingRow ? Linked->MappingRow->EmptyValue() : Variant());
  engine_.FreeProperty(this);
}

TertPropertyBase* TertProperty::CloneForObject(To3Object& copy) {
  TertProperty* clone = engine_.NewProperty(Name);
  // NewProperty listed it; BindAfterClone places it before its origin.
  engine_.all_.Remove(clone);
  clone->AssignFrom(*this);
  clone->Kind = kErtOrdinary;
  clone->Origin = this;
  clone->state_ = kErtNeverSet;
  clone->SetState(kErtDirty);
  Instances.push_back(clone);
  CurrentClone = clone;
  // A subset-element clone is bound to the copy (its value reaches the
  // client) but not listed on it: it watches the copy, which tells it when
  // it goes. As an ordinary property it would decide the copy's membership
  // in the subset it only reads, so it keeps no subset.
  if (Kind == kErtSubsetElement) {
    clone->SetSubset(nullptr);
    clone->SetBoundObject(&copy);
  } else {
    clone->BoundObject = &copy;
  }
  return clone;
}

void TertProperty::BindAfterClone(To3Object& object) {
  // 1. Compute from the new instance's own siblings.
  for (TertProperties* list : {&Inputs, &Dependents})
    for (int i = 0; i < list->GetCount(); ++i) {
      TertProperty* p = list->items_[static_cast<size_t>(i)];
      if (p->CurrentClone && p->CurrentClone != p) list->items_[static_cast<size_t>(i)] = p->CurrentClone;
    }
  if (!Origin) return;
  // 2. The lookup pair of the clones.
  if (Origin->TypePair) {
    TypePair = std::make_unique<TertType>();
    TypePair->Table = Origin->TypePair->Table ? Origin->TypePair->Table->CurrentClone : nullptr;
    TypePair->Column = Origin->TypePair->Column ? Origin->TypePair->Column->CurrentClone : nullptr;
  }
  // 3. Listed just before the origin.
  JoinEngineList();
  // 4. The operand, redirected to the clones.
  if (Origin->Operand) Operand = Origin->Operand->CloneOperand();
  // 5. Subset conditions of a template.
  if (Origin->Kind == kErtSubsetCondition && subset_) {
    const bool isTrue = Value.VarType() == TVarType::varBoolean && Value.BooleanValue();
    if (isTrue || !Origin->Operand) {
      if (auto* s = dynamic_cast<To3SubSet*>(subset_)) s->AddElement(&object);
    }
  }
}

void TertProperty::JoinEngineList() {
  TertProperties& all = engine_.all_;
  if (all.Contains(this)) return;
  const int at = all.IndexOfName(Name);
  if (at >= 0)
    all.Insert(at, this);
  else
    all.Add(this);
}

std::string TertProperty::MappedRuleName() const { return MappingRow ? MappingRow->RuleName : std::string(); }
std::string TertProperty::MappedO3Property() const { return MappingRow ? MappingRow->O3Property : std::string(); }
Variant TertProperty::MappedEmptyValue() const { return MappingRow ? MappingRow->EmptyValue() : Variant(); }

void TertProperty::SetLinked(TertPropertyBase* linked) { Linked = dynamic_cast<TertProperty*>(linked); }

void TertProperty::AddDependent(TertPropertyBase* property) {
  if (auto* p = dynamic_cast<TertProperty*>(property)) Dependents.Add(p);
}

void TertProperty::RemoveDependent(TertPropertyBase* property) {
  if (auto* p = dynamic_cast<TertProperty*>(property)) Dependents.Remove(p);
}

void TertProperty::MarkDependentsDirty() {
  std::vector<TertProperty*> done;
  for (TertProperty* d : Dependents.items_) {
    if (std::find(done.begin(), done.end(), d) != done.end()) continue;
    done.push_back(d);
    d->SetState(kErtDirty);
  }
}

void TertProperty::WatchedObjectGone(To3Object& object) {
  std::erase(holders_, &object);
  // Called by a holder's own destruction as well: the watcher entries go
  // too (a no-op when the object is telling its watchers).
  if (watched_bound_ == &object) {
    object.RemoveWatcher(this);
    watched_bound_ = nullptr;
  }
  if (watched_owner_ == &object) {
    object.RemoveWatcher(this);
    watched_owner_ = nullptr;
  }
  if (subset_ == &object) subset_ = nullptr;
  if (BoundObject == &object) BoundObject = nullptr;
  if (OwnerObject == &object) OwnerObject = nullptr;
}

void TertProperty::Forget(const TertProperty* gone) {
  std::erase(Inputs.items_, gone);
  std::erase(Dependents.items_, gone);
  std::erase(Instances, gone);
  if (Linked == gone) Linked = nullptr;
  if (Origin == gone) Origin = nullptr;
  if (CurrentClone == gone) CurrentClone = nullptr;
  if (TypePair) {
    if (TypePair->Table == gone) TypePair->Table = nullptr;
    if (TypePair->Column == gone) TypePair->Column = nullptr;
  }
  if (Operand) Operand->ForgetProperty(gone);
}

// ---- TertEngine -----------------------------------------------------------------------

TertEngine::TertEngine() : all_(this) {}

TertEngine::~TertEngine() {
  destroying_ = true;
  // Collections and subsets still alive forget the properties that go now,
  // and the objects still watched stop telling them.
  for (auto& [p, owned] : owned_) {
    owned->LeaveHolders();
    owned->Unwatch();
  }
}

TertProperty* TertEngine::NewProperty(std::string_view name) {
  auto owned = std::make_unique<TertProperty>(*this);
  TertProperty* p = owned.get();
  p->Name.assign(name);
  owned_.emplace(p, std::move(owned));
  all_.Add(p);
  return p;
}

void TertEngine::Renumber() {
  for (int i = 0; i < all_.GetCount(); ++i) all_.items_[static_cast<size_t>(i)]->Number_ = i;
}

void TertEngine::RebuildPositions() {
  position_.clear();
  position_.reserve(all_.items_.size());
  for (size_t i = 0; i < all_.items_.size(); ++i) position_.emplace(all_.items_[i], static_cast<int>(i));
  positions_stale_ = false;
}

void TertEngine::FreeProperty(TertProperty* property) {
  auto it = owned_.find(property);
  if (it == owned_.end()) return;
  std::unique_ptr<TertProperty> owned = std::move(it->second);
  owned_.erase(it);
  all_.Remove(property);
  std::erase(dirty_, property);
  position_.erase(property);
  for (auto& [p, other] : owned_) other->Forget(property);
  // The objects it was bound to no longer list it.
  if (property->BoundObject) property->BoundObject->RemoveRuleProperty(property);
  property->LeaveHolders();
  property->Unwatch();
}

void TertEngine::DetachFromTree() {
  for (auto& [p, owned] : owned_) {
    if (owned->BoundObject) owned->BoundObject->RemoveRuleProperty(owned.get());
    owned->LeaveHolders();
    owned->Unwatch();
    owned->BoundObject = nullptr;
    owned->OwnerObject = nullptr;
  }
}

int TertEngine::RecalculateAfterEvent(std::string_view eventName) {
  int counter = 0;
  int passes = 1;
  bool again = all_.RecalculateDirty();
  while (again) {
    if (counter > 9) break;
    ++counter;
    ++passes;
    again = all_.RecalculateDirty();
  }
  if (counter > 4)
    ExtendedLog(1, "StateMashine calculated more then 5 times for event " + std::string(eventName));
  return passes;
}

void TertEngine::PushChangedValues(const std::function<void(TertProperty&)>& send) {
  for (int i = 0; i < all_.GetCount(); ++i) {
    TertProperty* p = all_.items_[static_cast<size_t>(i)];
    if (!p->Changed || p->Kind != kErtOrdinary) continue;
    if (send) send(*p);
    p->SetState(kErtSetOutside);
    p->Changed = false;
  }
}

}  // namespace kuvo
