#include "ertProperty.h"

#include "ertText.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <queue>

#include "Errors.h"
#include "StrUtils.h"
#include "o3Collection.h"
#include "o3SubSet.h"

#if defined(__SANITIZE_ADDRESS__)
#define KUVO_ERT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUVO_ERT_ASAN 1
#endif
#endif
#ifdef KUVO_ERT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kuvo {

namespace {

#ifdef KUVO_ERT_ASAN
inline constexpr bool kReuseSlots = false;
void Poison(const void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void Unpoison(const void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline constexpr bool kReuseSlots = true;
void Poison(const void*, size_t) {}
void Unpoison(const void*, size_t) {}
#endif

// The pool's blocks: the first holds this many properties, each next one
// twice as many, up to the huge-page size.
inline constexpr size_t kFirstBlockSlots = 32;
inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;
inline constexpr size_t kSlotBytes = sizeof(TertProperty);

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

TertProperties::TertProperties(TertEngine* engine) : ix_(std::make_unique<TLinks>()) { ix_->engine = engine; }

void TertProperties::StructureChanged() {
  if (ListEngine()) ListEngine()->positions_stale_ = true;
}

void TertProperties::NoteDirty(TertProperty* property) {
  if (ListEngine()) ListEngine()->dirty_.push_back(property);
}

// While the engine's references are stale (a load, properties made by
// NewProperty) the next free rebuilds them all: nothing is noted until then.
void TertProperties::NoteReferrer(TertProperty* property) const {
  if (owner_ && property && property != owner_ && !owner_->engine_.references_stale_)
    property->referrers_.push_back(owner_);
}

void TertProperties::Settle() const {
  if (!ListEngine() || ix_->settled) return;
  items_.clear();
  items_.reserve(static_cast<size_t>(ix_->count));
  for (TertProperty* p = ix_->head; p; p = p->list_next_) items_.push_back(p);
  ix_->settled = true;
}

void TertProperties::RebuildNames() const {
  ix_->names.clear();
  for (TertProperty* p = ix_->head; p; p = p->list_next_) {
    p->list_name_id_ = p->NameId();
    TNameEntry& e = ix_->names[p->list_name_id_];
    if (!e.first) e.first = p;
    ++e.count;
  }
  ix_->names_valid = true;
}

void TertProperties::Link(TertProperty* property, TertProperty* before) {
  TertProperty* p = property;
  p->listed_ = true;
  if (!before) {
    p->list_prev_ = ix_->tail;
    p->list_next_ = nullptr;
    (ix_->tail ? ix_->tail->list_next_ : ix_->head) = p;
    ix_->tail = p;
    if (ix_->settled) items_.push_back(p);
  } else {
    p->list_next_ = before;
    p->list_prev_ = before->list_prev_;
    (before->list_prev_ ? before->list_prev_->list_next_ : ix_->head) = p;
    before->list_prev_ = p;
    ix_->settled = false;
  }
  ++ix_->count;
}

void TertProperties::Unlink(TertProperty* p) {
  if (ix_->names_valid) {
    auto it = ix_->names.find(p->list_name_id_);
    if (it == ix_->names.end()) {
      ix_->names_valid = false;
    } else if (--it->second.count == 0) {
      ix_->names.erase(it);
    } else if (it->second.first == p) {
      // The next entry of the name follows (the first one had none before
      // it); with names kept together that is the next entry.
      TertProperty* q = p->list_next_;
      while (q && q->list_name_id_ != p->list_name_id_) q = q->list_next_;
      it->second.first = q;
      if (!q) ix_->names_valid = false;
    }
  }
  (p->list_prev_ ? p->list_prev_->list_next_ : ix_->head) = p->list_next_;
  (p->list_next_ ? p->list_next_->list_prev_ : ix_->tail) = p->list_prev_;
  if (ix_->settled && !items_.empty() && items_.back() == p)
    items_.pop_back();
  else
    ix_->settled = false;
  p->list_prev_ = p->list_next_ = nullptr;
  p->listed_ = false;
  --ix_->count;
}

void TertProperties::InsertBeforeNamed(TertProperty* property) {
  if (property->listed_) return;
  if (!ix_->names_valid) RebuildNames();
  const int key = property->NameId();
  auto it = ix_->names.find(key);
  if (it != ix_->names.end() && !SameText(it->second.first->Name, property->Name)) {
    RebuildNames();  // a name was changed in place
    it = ix_->names.find(key);
  }
  property->list_name_id_ = key;
  if (it != ix_->names.end()) {
    Link(property, it->second.first);
    it->second.first = property;
    ++it->second.count;
  } else {
    Link(property, nullptr);
    ix_->names.emplace(key, TNameEntry{property, 1});
  }
  StructureChanged();
}

void TertProperties::Add(TertProperty* property) {
  if (!ListEngine()) {
    items_.push_back(property);
    NoteReferrer(property);
    return;
  }
  if (property->listed_) return;  // the engine's list holds a property once
  Link(property, nullptr);
  if (ix_->names_valid) {
    property->list_name_id_ = property->NameId();
    TNameEntry& e = ix_->names[property->list_name_id_];
    if (!e.first) e.first = property;
    ++e.count;
  }
  if (!ListEngine()->positions_stale_) ListEngine()->position_[property] = ix_->count - 1;
}

void TertProperties::Insert(int index, TertProperty* property) {
  if (index < 0 || index > GetCount()) throw EListError("Index " + std::to_string(index) + " out of bounds");
  if (!ListEngine()) {
    items_.insert(items_.begin() + index, property);
    NoteReferrer(property);
    return;
  }
  if (property->listed_) {
    Unlink(property);
    index = std::min(index, ix_->count);
  }
  TertProperty* before = index < ix_->count ? GetItem(index) : nullptr;
  Link(property, before);
  ix_->names_valid = false;
  StructureChanged();
}

void TertProperties::Remove(const TertProperty* property) {
  if (!ListEngine()) {
    auto it = std::find(items_.begin(), items_.end(), property);
    if (it == items_.end()) return;
    items_.erase(it);
    return;
  }
  if (!Contains(property)) return;
  Unlink(const_cast<TertProperty*>(property));
  StructureChanged();
}

TertProperty* TertProperties::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) throw EListError("Index " + std::to_string(index) + " out of bounds");
  Settle();
  return items_[static_cast<size_t>(index)];
}

void TertProperties::Put(int index, TertProperty* property) {
  TertProperty* old = GetItem(index);
  if (!ListEngine()) {
    items_[static_cast<size_t>(index)] = property;
    NoteReferrer(property);
    return;
  }
  if (old == property) return;
  if (property->listed_) Unlink(property);
  Link(property, old);
  Unlink(old);
  ix_->names_valid = false;
  StructureChanged();
}

bool TertProperties::Contains(const TertProperty* property) const {
  if (ListEngine()) return property && property->listed_ && &property->engine_ == ListEngine();
  return std::find(items_.begin(), items_.end(), property) != items_.end();
}

bool TertProperties::ContainsName(std::string_view name) const { return IndexOfName(name) >= 0; }

int TertProperties::IndexOfName(std::string_view name) const {
  Settle();
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

void TertProperties::Assign(const TertProperties& other) {
  if (!ListEngine()) {
    items_ = other.Items();
    for (TertProperty* p : items_) NoteReferrer(p);
    return;
  }
  const std::vector<TertProperty*> items = other.Items();
  while (ix_->head) Unlink(ix_->head);
  for (TertProperty* p : items) Add(p);
  StructureChanged();
}

bool TertProperties::RecalculateDirty() {
  if (!ListEngine()) {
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
  TertEngine& e = *ListEngine();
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
        if (e.pool_.Holds(p)) later.push_back(p);  // not listed yet (a clone being bound)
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
    last = e.pool_.Holds(p) ? p : nullptr;
    if (last && p->state_ == kErtDirty) later.push_back(p);  // waits for an input: tried again next pass
    take();
  }
  // Freed properties never stay queued (FreeProperty drops them from dirty_).
  std::erase_if(later, [&e](TertProperty* p) { return !e.pool_.Holds(p); });
  e.dirty_.insert(e.dirty_.end(), later.begin(), later.end());
  return any;
}

void TertProperties::RecalculateFees() {
  Settle();
  const std::vector<TertProperty*> items = items_;  // a recalculation may change the list
  for (TertProperty* p : items)
    if (ListEngine() == nullptr || ListEngine()->pool_.Holds(p)) {
      if (p->ObjectName == "Fees") p->Recalculate();
    }
}

// ---- TErtPropertyPool ----------------------------------------------------------------

TErtPropertyPool::~TErtPropertyPool() {
  for (auto& b : blocks_) {
    Unpoison(b->base, b->bytes);
    std::free(b->base);
  }
}

void* TErtPropertyPool::Allocate() {
  if (kReuseSlots && free_) {
    void* room = free_;
    Unpoison(room, kSlotBytes);
    std::memcpy(&free_, room, sizeof free_);
    return room;
  }
  if (blocks_.empty() || blocks_.back()->used == blocks_.back()->slots) {
    auto block = std::make_unique<TBlock>();
    size_t slots = blocks_.empty() ? kFirstBlockSlots : blocks_.back()->slots * 2;
    const bool large = slots * kSlotBytes >= kLargeBlockBytes;
    if (large) slots = kLargeBlockBytes / kSlotBytes;
    block->slots = slots;
    block->bytes = large ? kLargeBlockBytes : slots * kSlotBytes;
    block->base = static_cast<unsigned char*>(
        std::aligned_alloc(large ? kLargeBlockBytes : alignof(std::max_align_t), block->bytes));
    if (!block->base) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (large) madvise(block->base, block->bytes, MADV_HUGEPAGE);  // a hint: refused, the block is as good
#endif
    Poison(block->base, block->bytes);
    block->live.assign(slots, 0);
    TBlock* b = block.get();
    blocks_.push_back(std::move(block));
    by_address_.insert(std::upper_bound(by_address_.begin(), by_address_.end(), b,
                                        [](const TBlock* x, const TBlock* y) { return x->base < y->base; }),
                       b);
  }
  TBlock& b = *blocks_.back();
  void* room = b.base + b.used * kSlotBytes;
  ++b.used;
  Unpoison(room, kSlotBytes);
  return room;
}

TErtPropertyPool::TBlock* TErtPropertyPool::Find(const void* address) const {
  const auto* a = static_cast<const unsigned char*>(address);
  auto it = std::upper_bound(by_address_.begin(), by_address_.end(), a,
                             [](const unsigned char* x, const TBlock* b) { return x < b->base; });
  if (it == by_address_.begin()) return nullptr;
  TBlock* b = *std::prev(it);
  return a < b->base + b->slots * kSlotBytes ? b : nullptr;
}

void TErtPropertyPool::MarkLive(const TertProperty* property) {
  TBlock* b = Find(property);
  const size_t i = static_cast<size_t>(reinterpret_cast<const unsigned char*>(property) - b->base) / kSlotBytes;
  b->live[i] = 1;
  ++live_;
}

void TErtPropertyPool::MarkGone(const TertProperty* property) {
  TBlock* b = Find(property);
  const size_t i = static_cast<size_t>(reinterpret_cast<const unsigned char*>(property) - b->base) / kSlotBytes;
  if (b->live[i]) --live_;
  b->live[i] = 0;
}

void TErtPropertyPool::Recycle(void* room) {
  // The free slots are chained through their first bytes: giving rooms
  // back allocates nothing (no list that grows while a form is freed).
  if (kReuseSlots) {
    std::memcpy(room, &free_, sizeof free_);
    free_ = room;
  }
  Poison(room, kSlotBytes);
}

bool TErtPropertyPool::Holds(const TertProperty* property) const {
  if (!property) return false;
  const TBlock* b = Find(property);
  if (!b) return false;
  const size_t offset = static_cast<size_t>(reinterpret_cast<const unsigned char*>(property) - b->base);
  return offset % kSlotBytes == 0 && offset / kSlotBytes < b->used && b->live[offset / kSlotBytes];
}

void TErtPropertyPool::ForEach(const std::function<void(TertProperty&)>& visit) const {
  for (size_t k = 0; k < blocks_.size(); ++k) {
    const TBlock& b = *blocks_[k];
    for (size_t i = 0; i < b.used; ++i)
      if (b.live[i]) visit(*std::launder(reinterpret_cast<TertProperty*>(b.base + i * kSlotBytes)));
  }
}

// ---- TertProperty -------------------------------------------------------------------

TertProperty::TertProperty(TertEngine& engine) : engine_(engine) {}

TertProperty::~TertProperty() = default;

void TertProperty::Refer(TertProperty* target) {
  if (target && target != this && !engine_.references_stale_) target->referrers_.push_back(this);
}

bool TertProperty::ForEachOutgoing(const std::function<void(TertProperty*)>& visit) const {
  for (TertProperty* p : Inputs.items_) visit(p);
  for (TertProperty* p : Dependents.items_) visit(p);
  for (TertProperty* p : Instances) visit(p);
  for (TertProperty* p : {Linked, Origin, CurrentClone})
    if (p) visit(p);
  if (TypePair) {
    if (TypePair->Table) visit(TypePair->Table);
    if (TypePair->Column) visit(TypePair->Column);
  }
  return !Operand || Operand->ForEachReference(visit);
}

int TertProperty::NameId() const {
  if (name_id_ < 0 || !SameText(*engine_.name_texts_[static_cast<size_t>(name_id_)], Name))
    name_id_ = engine_.InternName(Name);
  return name_id_;
}

void TertProperty::SetSubset(To3Object* subset) {
  if (subset_ == subset) return;
  if (auto* old = dynamic_cast<To3SubSet*>(subset_)) {
    // Still held when another of its references remains? Only the subset
    // reference is kept through this link.
    old->UnregisterReferrer(this);
    if (holders_) std::erase(holders_->all, old);
  }
  subset_ = subset;
  if (auto* s = dynamic_cast<To3SubSet*>(subset_)) s->RegisterReferrer(this);
}

void TertProperty::AddHolder(To3Object& holder) {
  if (!holders_) holders_ = std::make_unique<THolders>();
  std::vector<To3Object*>& all = holders_->all;
  if (std::find(all.begin(), all.end(), &holder) == all.end()) all.push_back(&holder);
}

void TertProperty::AddKeyHolder(To3Object& holder) {
  AddHolder(holder);
  std::vector<To3Object*>& keys = holders_->keys;
  if (std::find(keys.begin(), keys.end(), &holder) == keys.end()) keys.push_back(&holder);
}

void TertProperty::ListedBy(To3Object& object) { listers_.push_back(&object); }

void TertProperty::UnlistedBy(To3Object& object) {
  auto it = std::find(listers_.rbegin(), listers_.rend(), &object);
  if (it == listers_.rend()) return;
  listers_.erase(std::next(it).base());
  // An object that lists the property no more leaves it unbound.
  if (bound_object_ == &object && std::find(listers_.begin(), listers_.end(), &object) == listers_.end())
    SetBoundObject(nullptr);
}

void TertProperty::LeaveHolders() {
  std::vector<To3Object*> holders;
  if (holders_) {
    holders.swap(holders_->all);
    holders_->keys.clear();
  }
  for (To3Object* h : holders) h->RulePropertyGone(this);
  subset_ = nullptr;
}

void TertProperty::Unwatch() {
  if (bound_watched_) bound_object_->RemoveWatcherSlot(bound_slot_, this);
  if (owner_watched_) owner_object_->RemoveWatcherSlot(owner_slot_, this);
  bound_watched_ = owner_watched_ = false;
}

void TertProperty::BindTo(To3Object* object) {
  SetBoundObject(object);
  if (object) object->AddRuleProperty(PropertyName_, this);
}

// The bound object is watched: whether it lists the property or not (an
// index-keyed or code-keyed property bound by a collection or a fee), the
// property hears when it goes.
void TertProperty::SetBoundObject(To3Object* object) {
  if (bound_object_ == object && (bound_watched_ || !object)) return;
  if (bound_watched_) bound_object_->RemoveWatcherSlot(bound_slot_, this);
  bound_object_ = object;
  bound_watched_ = object != nullptr;
  if (object) bound_slot_ = object->AddWatcherSlot(this);
}

void TertProperty::SetOwnerObject(To3Object* object) {
  if (owner_object_ == object && (owner_watched_ || !object)) return;
  if (owner_watched_) owner_object_->RemoveWatcherSlot(owner_slot_, this);
  owner_object_ = object;
  owner_watched_ = object != nullptr;
  if (object) owner_slot_ = object->AddWatcherSlot(this);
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
    if (engine_.LogsAt(2)) engine_.Log(2, "Trying set Unknown value for property " + Name);
    SetState(kErtSetOutside);
    return;
  }
  if (!SameValue(value, Value) || state_ == kErtNeverSet) {
    if (engine_.LogsAt(4)) engine_.Log(4, "pr " + Name + " Value: " + ERTValueToLogText(Value) + " -> " + ERTValueToLogText(value));
    Value = value;
    SetState(kErtSetOutside);
    for (TertProperty* d : GetClosure(1))
      if (d != this) d->SetState(kErtDirty);
  }
}

void TertProperty::SetValue(Variant value) {
  // 1. Unknown values are refused.
  if (value.VarType() == TVarType::varUnknown) {
    if (engine_.LogsAt(4)) engine_.Log(4, "Trying set Unknown value for property " + Name);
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
    // 4. Lookup translation. It needs the table, column and key as texts;
    // a value that has none (an array) is stored as it is.
    if (TypePair && TypePair->Table && Operand && MappingRow && MappingRow->IsValueOfTextControl()) {
      std::string table, column, key;
      try {
        table = VarToStr(TypePair->Table->Value);
        column = TypePair->Column ? VarToStr(TypePair->Column->Value) : std::string();
        key = VarToStr(value);
      } catch (const EConvertError&) {
        table.clear();
      }
      if (!table.empty()) {
        if (column.empty()) column = "Name";
        if (auto text = Operand->LookupValue(table, column, key)) value = Variant(*text);
      }
    }
    // 5. Store.
    if (engine_.LogsAt(4)) engine_.Log(4, "pr " + Name + " Value: " + ERTValueToLogText(Value) + " -> " + ERTValueToLogText(value));
    Value = value;
    SetState(kErtValid);
    // 6. Write-back through the bound object's published property.
    WriteBack();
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
    if (subset_ && Kind == kErtOrdinary && bound_object_) {
      if (auto* s = dynamic_cast<To3SubSet*>(subset_)) {
        bool member = false;
        try {
          member = Value.ToBoolean();
        } catch (const EKuvoError&) {
          member = false;
        }
        if (member)
          s->AddElement(bound_object_);
        else
          s->RemoveElement(bound_object_);
      }
    }
    Changed = true;
  }
  // 10. Fee values reach every fee line.
  if (Selector == "*" && ObjectName == "Fees") CopyValueToFees();
}

void TertProperty::CopyValueToFees() {
  To3Object* const fees = bound_object_;
  if (!fees || !InheritsFromName(fees, "To3Fees")) return;
  const std::string property = MappingRow ? MappingRow->O3Property : std::string();
  const std::string text = GetValueText();
  const std::vector<To3Object*> children = fees->Children();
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
  if (bound_object_ == fees) fees->DoChange(fees, kO3PropertyChanged);
}

std::vector<TertProperty*> TertProperty::GetClosure(int direction) const {
  std::vector<TertProperty*> result;
  if (direction < 0 || direction > 2) return result;
  CollectClosure(direction, result);
  return result;
}

// Iterative, so that a long chain of dependents cannot exhaust the stack.
// Each name is taken once (letter case ignored): the engine's interned name
// ids carry the mark of this walk, so no text is made per walk.
void TertProperty::CollectClosure(int direction, std::vector<TertProperty*>& result) const {
  const uint32_t mark = ++engine_.closure_epoch_;
  if (mark == 0) {  // wrapped: no old mark may look current
    std::fill(engine_.name_marks_.begin(), engine_.name_marks_.end(), 0);
    engine_.closure_epoch_ = 1;
  }
  const uint32_t epoch = engine_.closure_epoch_;
  std::vector<const TertProperty*> stack{this};
  while (!stack.empty()) {
    const TertProperty* p = stack.back();
    stack.pop_back();
    const TertProperties& next = direction == 1 ? p->Dependents : p->Inputs;
    for (auto it = next.items_.rbegin(); it != next.items_.rend(); ++it) {
      TertProperty* q = *it;
      const int id = q->NameId();
      uint32_t& seen = engine_.name_marks_[static_cast<size_t>(id)];
      if (seen == epoch) continue;
      seen = epoch;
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
      if (!input->bound_object_ && !input->Operand && input->Value.IsEmpty() && input->MappingRow)
        input->SetValue(input->MappingRow->EmptyValue());
      if (input->Value.IsEmpty()) {
        if (engine_.LogsAt(2)) engine_.Log(2, "Empty paremeter in property " + input->Name);
        return;
      }
    }
    if (engine_.LogsAt(4)) engine_.Log(4, "pr " + Name + " calculate");
    result = Operand->Evaluate();
  }
  if (result.IsEmpty()) {
    SetState(kErtValid);
    if (engine_.LogsAt(4)) engine_.Log(4, "pr " + Name + " has unknown result");
    return;
  }
  const Variant old = Value;
  const bool unknown = result.VarType() == TVarType::varUnknown;
  SetValue(result);
  if (!unknown) {
    if (engine_.LogsAt(4)) engine_.Log(4, "pr " + Name + " calculated result: " + ERTValueToLogText(old) + " -> " +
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
  SetOwnerObject(source.owner_object_);
  SetSubset(source.subset_);
  Value = source.Value;
}

void TertProperty::ObjectValueChanged(const Variant& value) {
  if (MappingRow) SetValue(MappingRow->ConvertValue(value));
}

void TertProperty::BeforeObjectDeletion(To3Object& object) {
  // The object leaves the subset its membership was decided by.
  if (subset_ && Kind == kErtOrdinary && bound_object_ == &object) {
    if (auto* s = dynamic_cast<To3SubSet*>(subset_)) s->RemoveElement(&object);
  }
}

// The object no longer lists the property. A property that belongs to it
// (nobody else lists it, no template or collection keys it: its own clone
// or a property the rule file bound to it) is freed; a shared one (a
// code-keyed property listed by several fee lines, an index-keyed one) is
// only unlisted and moves on to another object that lists it.
void TertProperty::WriteBack() {
  if (!bound_object_ || !MappingRow || MappingRow->O3Property.empty() || Kind == kErtSubsetElement) return;
  To3Object* target = bound_object_;
  try {
    if (target->SetPropertyText(MappingRow->O3Property, GetValueText())) target->DoChange(target, kO3PropertyChanged);
  } catch (const EKuvoError& e) {
    if (engine_.LogsAt(2)) engine_.Log(2, "pr " + Name + " write-back failed: " + e.what());
  }
}

void TertProperty::ReleaseForDeletedObject(To3Object& object) {
  std::erase(listers_, &object);
  if (!Shared() && listers_.empty()) {
    if (bound_object_ == &object) SetBoundObject(nullptr);
    // The property that took this one's values from outside has none now.
    if (Linked) Linked->SetInputValue(Linked->MappingRow ? Linked->MappingRow->EmptyValue() : Variant());
    engine_.FreeProperty(this);
    return;
  }
  if (bound_object_ != &object) return;
  // A shared property moves to another object that lists it (a fee line of
  // the same code key), which takes its current value as a line does when
  // it takes the code; a value not known yet leaves the object's own.
  SetBoundObject(!listers_.empty() ? listers_.back() : nullptr);
  if (bound_object_ && state_ != kErtNeverSet && !GetValueText().empty()) WriteBack();
}

TertPropertyBase* TertProperty::CloneForObject(To3Object& copy) {
  TertProperty* clone = engine_.MakeProperty(Name, false);  // BindAfterClone lists it before its origin
  clone->name_id_ = name_id_;  // the same name
  // Its origin, its siblings and their operands refer to a clone: one
  // allocation for the usual few referrers instead of a doubling series.
  clone->referrers_.reserve(4);
  clone->AssignFrom(*this);
  clone->Kind = kErtOrdinary;
  clone->Origin = this;
  clone->Refer(this);
  clone->state_ = kErtNeverSet;
  clone->SetState(kErtDirty);
  Instances.push_back(clone);
  CurrentClone = clone;
  Refer(clone);
  // A subset-element clone is bound to the copy (its value reaches the
  // client) but not listed on it: it watches the copy, which tells it when
  // it goes. As an ordinary property it would decide the copy's membership
  // in the subset it only reads, so it keeps no subset.
  if (Kind == kErtSubsetElement) clone->SetSubset(nullptr);
  clone->SetBoundObject(&copy);
  return clone;
}

void TertProperty::BindAfterClone(To3Object& object) {
  // 1. Compute from the new instance's own siblings (the entry replaced no
  // longer refers to its property: its referrer entry goes, found from the
  // end where the copy put it).
  for (TertProperties* list : {&Inputs, &Dependents})
    for (TertProperty*& entry : list->items_) {
      TertProperty* p = entry;
      if (!p->CurrentClone || p->CurrentClone == p) continue;
      entry = p->CurrentClone;
      Refer(entry);
      auto r = std::find(p->referrers_.rbegin(), p->referrers_.rend(), this);
      if (r != p->referrers_.rend()) p->referrers_.erase(std::next(r).base());
    }
  if (!Origin) return;
  // 2. The lookup pair of the clones.
  if (Origin->TypePair) {
    TypePair = std::make_unique<TertType>();
    TypePair->Table = Origin->TypePair->Table ? Origin->TypePair->Table->CurrentClone : nullptr;
    TypePair->Column = Origin->TypePair->Column ? Origin->TypePair->Column->CurrentClone : nullptr;
    Refer(TypePair->Table);
    Refer(TypePair->Column);
  }
  // 3. Listed just before the first entry of its name (the origin or an
  // earlier clone), at the end when no entry has that name.
  JoinEngineList();
  // 4. The operand, redirected to the clones.
  if (Origin->Operand) {
    Operand = Origin->Operand->CloneOperand();
    if (Operand && !Operand->ForEachReference([this](TertProperty* p) { Refer(p); })) engine_.sweep_operands_ = true;
  }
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
  if (!all.Contains(this)) all.InsertBeforeNamed(this);
}

std::string TertProperty::MappedRuleName() const { return MappingRow ? MappingRow->RuleName : std::string(); }
std::string TertProperty::MappedO3Property() const { return MappingRow ? MappingRow->O3Property : std::string(); }
Variant TertProperty::MappedEmptyValue() const { return MappingRow ? MappingRow->EmptyValue() : Variant(); }

void TertProperty::SetLinked(TertPropertyBase* linked) {
  Linked = dynamic_cast<TertProperty*>(linked);
  Refer(Linked);
}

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
  if (holders_) {
    std::erase(holders_->all, &object);
    std::erase(holders_->keys, &object);
  }
  // Called by a holder's own destruction as well: the watcher entries go
  // too (a no-op when the object is telling its watchers).
  if (bound_watched_ && bound_object_ == &object) {
    object.RemoveWatcherSlot(bound_slot_, this);
    bound_watched_ = false;
  }
  if (owner_watched_ && owner_object_ == &object) {
    object.RemoveWatcherSlot(owner_slot_, this);
    owner_watched_ = false;
  }
  if (subset_ == &object) subset_ = nullptr;
  // An object deleted on its own that still lists the property hands it
  // back right after its watchers have heard (the subset it belongs to
  // still sees it bound).
  if (bound_object_ == &object &&
      (object.TreeBeingDestroyed() || std::find(listers_.begin(), listers_.end(), &object) == listers_.end()))
    bound_object_ = nullptr;
  if (object.TreeBeingDestroyed()) std::erase(listers_, &object);
  if (owner_object_ == &object) owner_object_ = nullptr;
}

// Called for every property that may refer to gone. Instances holds a clone
// once (the clones of one origin go last first, so it is found at the end).
void TertProperty::Forget(const TertProperty* gone) {
  std::erase(Inputs.items_, gone);
  std::erase(Dependents.items_, gone);
  auto it = std::find(Instances.rbegin(), Instances.rend(), gone);
  if (it != Instances.rend()) Instances.erase(std::next(it).base());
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
  // and the objects still watched stop telling them. The objects that list
  // them are freed already (or detached: DetachFromTree).
  pool_.ForEach([](TertProperty& p) {
    p.LeaveHolders();
    p.Unwatch();
  });
  pool_.ForEach([this](TertProperty& p) {
    pool_.MarkGone(&p);
    p.~TertProperty();
  });
}

int TertEngine::InternName(const std::string& name) {
  auto [it, added] = name_ids_.emplace(LowerKey(name), static_cast<int>(name_ids_.size()));
  if (added) {
    name_marks_.push_back(0);
    name_texts_.push_back(&it->first);
  }
  return it->second;
}

TertProperty* TertEngine::MakeProperty(std::string_view name, bool listed) {
  void* room = pool_.Allocate();
  TertProperty* p = nullptr;
  try {
    p = new (room) TertProperty(*this);
  } catch (...) {
    pool_.Recycle(room);
    throw;
  }
  try {
    p->Name.assign(name);
  } catch (...) {
    p->~TertProperty();
    pool_.Recycle(room);
    throw;
  }
  pool_.MarkLive(p);
  if (listed) all_.Add(p);
  return p;
}

TertProperty* TertEngine::NewProperty(std::string_view name) {
  // Its fields may be written directly from now on: the referrers are
  // rebuilt before the next free, and the name index before the next use.
  references_stale_ = true;
  all_.ix_->names_valid = false;
  return MakeProperty(name, true);
}

void TertEngine::Renumber() {
  const std::vector<TertProperty*>& items = all_.Items();
  for (size_t i = 0; i < items.size(); ++i) items[i]->Number_ = static_cast<int32_t>(i);
}

void TertEngine::RebuildPositions() {
  const std::vector<TertProperty*>& items = all_.Items();
  position_.clear();
  position_.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) position_.emplace(items[i], static_cast<int>(i));
  positions_stale_ = false;
}

void TertEngine::RebuildReferences() {
  pool_.ForEach([](TertProperty& p) { p.referrers_.clear(); });
  pool_.ForEach([this](TertProperty& p) {
    TertProperty* q = &p;
    const bool listed = q->ForEachOutgoing([this, q](TertProperty* target) {
      if (target != q && pool_.Holds(target)) target->referrers_.push_back(q);
    });
    if (!listed) sweep_operands_ = true;
  });
  references_stale_ = false;
}

void TertEngine::Release(TertProperty& property) {
  std::vector<To3Object*> listers;
  listers.swap(property.listers_);
  for (To3Object* o : listers) o->RemoveRuleProperty(&property);
  property.LeaveHolders();
  property.Unwatch();
  property.bound_object_ = nullptr;
  property.owner_object_ = nullptr;
}

// The cost is the property's degree: only the properties that may refer to
// it are visited (all of them only while an operand cannot list its
// references).
void TertEngine::FreeProperty(TertProperty* property) {
  if (!pool_.Holds(property)) return;
  if (references_stale_) RebuildReferences();
  pool_.MarkGone(property);
  // Destroyed and its room given back when this function is left.
  struct TEnd {
    TErtPropertyPool& pool;
    TertProperty* p;
    ~TEnd() {
      p->~TertProperty();
      pool.Recycle(p);
    }
  } end{pool_, property};
  if (property->listed_) all_.Remove(property);
  position_.erase(property);
  // Freed properties left in the dirty queue are skipped by the next pass;
  // the queue is only trimmed when they pile up.
  if (dirty_.size() > 2 * pool_.Live() + 1024)
    std::erase_if(dirty_, [this](TertProperty* p) { return !pool_.Holds(p); });
  std::vector<TertProperty*> referrers;
  referrers.swap(property->referrers_);
  for (TertProperty* r : referrers)
    if (r != property && pool_.Holds(r)) r->Forget(property);
  if (sweep_operands_)
    pool_.ForEach([property](TertProperty& other) {
      if (other.Operand) other.Operand->ForgetProperty(property);
    });
  // The properties it referred to drop it from their referrers.
  property->ForEachOutgoing([this, property](TertProperty* target) {
    if (target == property || !pool_.Holds(target)) return;
    auto& list = target->referrers_;
    auto r = std::find(list.rbegin(), list.rend(), property);
    if (r != list.rend()) list.erase(std::next(r).base());
  });
  // The objects that list it no longer do.
  Release(*property);
}

void TertEngine::DetachFromTree() {
  pool_.ForEach([this](TertProperty& p) { Release(p); });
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
  const std::vector<TertProperty*> items = all_.Items();  // a sender may change the list
  for (TertProperty* p : items) {
    if (!pool_.Holds(p) || !p->Changed || p->Kind != kErtOrdinary) continue;
    if (send) send(*p);
    p->SetState(kErtSetOutside);
    p->Changed = false;
  }
}

}  // namespace kuvo
