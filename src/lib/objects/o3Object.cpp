// The object tree itself: construction and destruction, the child list,
// the notifying write accessors, change events, rule properties and the
// published properties by name.
#include "o3Object.h"

#include <algorithm>

#include "Errors.h"
#include "StrUtils.h"
#include "o3Application.h"

namespace kuvo {

// Both defaults do nothing, so a manager asked to refresh or reload changes nothing unless its own
// class defines these.
void TCustomManager::Refresh(To3Object*) {}
void TCustomManager::Reload() {}

// The info is built once, on the first call, and names TKuvoObject's info as its parent, so class
// checks on a To3Object go on up through TKuvoObject.
const TClassInfo& To3Object::StaticClassInfo() {
  static const TClassInfo info{"To3Object", &TKuvoObject::StaticClassInfo()};
  return info;
}

// Makes a new object with default fields; nothing of this object is copied into it.
std::unique_ptr<To3Object> To3Object::NewInstance() const { return std::make_unique<To3Object>(); }

const TO3PropertyTable& To3Object::StaticPropertyTable() {
  using C = To3Object;
  // Built once, with no parent table. Exists, ChildCount and Index have no setter, so
  // SetPropertyText and SetPropertyVariant return false for them.
  static const TO3PropertyTable table(
      nullptr, {
                   O3TextProperty<C, &C::Name, &C::SetName>("Name"),
                   O3TextProperty<C, &C::Content, &C::SetContent>("Content"),
                   O3BooleanProperty<C, &C::ReadOnly, &C::SetReadOnly>("ReadOnly"),
                   O3BooleanProperty<C, &C::Enabled, &C::SetEnabled>("Enabled"),
                   O3BooleanProperty<C, &C::Visible, &C::SetVisible>("Visible"),
                   O3TextProperty<C, &C::GetValue, &C::SetValue>("Value"),
                   O3IntegerProperty<C, &C::ID, &C::SetID>("ID"),
                   O3IntegerProperty<C, &C::UniqueTreeID, &C::SetUniqueTreeID>("UniqueTreeID"),
                   O3BooleanProperty<C, &C::Exists, nullptr>("Exists"),
                   O3TextProperty<C, &C::AnnexF, &C::SetAnnexF>("AnnexF"),
                   O3IntegerProperty<C, &C::ChildCount, nullptr>("ChildCount"),
                   O3IntegerProperty<C, &C::Index, nullptr>("Index"),
               });
  return table;
}

To3Object::To3Object() = default;

To3Object::~To3Object() {
  if (root_ && root_ != this) root_->ObjectFreed(this);  // no reference of the root outlives the object
  change_event_ = nullptr;
  // Qualified, so this runs the base walk; children go before this object's watchers hear, and
  // each child leaves this list as it is freed.
  To3Object::FreeChildren();
  // Watchers first: a subset drops an element while the element's rule
  // properties still stand, as when its condition property removes it.
  TellWatchers();
  ReleaseRuleProperties();
  // The parent's RemoveChild fires its before/after remove events while this object is still in
  // its list.
  if (listed_in_) listed_in_->RemoveChild(this);
  Unlist();  // in case an override of RemoveChild kept the entry
}

// The search runs from the back, where the newest children are, and removes only the last matching
// entry.
void To3Object::Unlist() {
  if (!listed_in_) return;
  auto& list = listed_in_->children_;
  auto it = std::find(list.rbegin(), list.rend(), this);
  if (it != list.rend()) list.erase(std::next(it).base());
  listed_in_ = nullptr;
  // An object that is itself an application keeps its own mark; any other object clears the mark
  // on its whole subtree.
  if (in_application_ && static_cast<To3Object*>(in_application_) != this) TellListing(nullptr);
}

// Depth-first with an explicit stack. An application's own tree is skipped whole: its children are
// never pushed, so a nested application keeps its marks.
void To3Object::TellListing(To3Application* application) {
  std::vector<To3Object*> stack{this};
  while (!stack.empty()) {
    To3Object* o = stack.back();
    stack.pop_back();
    if (static_cast<To3Object*>(o->in_application_) == o) continue;  // an application's own tree
    o->in_application_ = application;
    o->ListedInApplication(application);
    stack.insert(stack.end(), o->children_.begin(), o->children_.end());
  }
}

// Called only on objects whose children are gone, so the destructor's own child walk, watcher call
// and rule release then find nothing left to do.
void To3Object::FreeLeaf(To3Object* leaf) {
  leaf->change_event_ = nullptr;
  leaf->BeforeFree();
  leaf->TellWatchers();
  leaf->ReleaseRuleProperties();
  // The parent's RemoveChild runs while both objects still have their full
  // class, as it would inside the leaf's own destruction.
  if (leaf->listed_in_) leaf->listed_in_->RemoveChild(leaf);
  delete leaf;
}

// Deepest last descendant first, without recursion. An object whose
// children are being freed has its listener cleared first, as its own
// destruction would.
void To3Object::FreeChildren() {
  To3Object* node = this;
  for (;;) {
    if (!node->children_.empty()) {
      if (node != this) node->change_event_ = nullptr;
      node = node->children_.back();
      continue;
    }
    if (node == this) return;
    // Read before FreeLeaf, because the leaf's RemoveChild clears listed_in_.
    To3Object* up = node->listed_in_;  // the object whose list we came down through
    FreeLeaf(node);
    node = up;
  }
}

// The list is swapped out first, so a call made again while releasing finds it empty and returns
// at once.
void To3Object::ReleaseRuleProperties() {
  if (rule_properties_.empty()) return;
  std::vector<TO3RulePropertyEntry> entries;
  entries.swap(rule_properties_);
  // With the whole tree the entries are only dropped: the rule engine frees
  // the properties afterwards and leaves the objects alone then.
  if (TreeBeingDestroyed()) return;
  // One property may be listed under several names: release it once.
  std::vector<TertPropertyBase*> properties;
  for (const auto& e : entries)
    if (e.property && std::find(properties.begin(), properties.end(), e.property) == properties.end())
      properties.push_back(e.property);
  // Every property hears BeforeObjectDeletion before any is released, so none sees this object
  // half released.
  for (TertPropertyBase* p : properties) p->BeforeObjectDeletion(*this);
  for (TertPropertyBase* p : properties) p->ReleaseForDeletedObject(*this);
}

void To3Object::TellWatchers() {
  // A watcher may register or drop entries while it hears: take the list.
  while (!watchers_.Empty()) {
    // Take empties the list, so watchers added during the calls come round in the next pass; the
    // loop ends only when no call added one.
    const std::vector<IO3ObjectWatcher*> watchers = watchers_.Take();
    for (IO3ObjectWatcher* w : watchers) w->WatchedObjectGone(*this);
  }
}

void To3Object::AddWatcher(IO3ObjectWatcher* watcher) {
  if (watcher) watchers_.Add(watcher);
}

void To3Object::RemoveWatcher(const IO3ObjectWatcher* watcher) { watchers_.Remove(watcher); }

// ---- TO3WatcherList ----------------------------------------------------------------

namespace {
// At 32 entries an index is built; below that, Remove searches the list.
constexpr size_t kWatcherIndexFrom = 32;  // shorter lists are searched
}  // namespace

// Gaps are dropped first. last maps each watcher to its latest position, and previous chains each
// position to the one before it for the same watcher, or to kNoEntry.
void TO3WatcherList::BuildIndex() {
  std::erase(items_, nullptr);
  index_ = std::make_unique<TIndex>();
  index_->last.reserve(items_.size());
  index_->previous.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) IndexEntry(static_cast<uint32_t>(i));
}

void TO3WatcherList::IndexEntry(uint32_t at) {
  // Example: W added at 0 and then at 3 gives last[W] = 3, previous[0] = kNoEntry and previous[3]
  // = 0.
  auto [it, added] = index_->last.try_emplace(items_[at], at);
  index_->previous.push_back(added ? kNoEntry : it->second);
  it->second = at;
}

// Duplicates are kept, one entry per Add, and each Remove drops only the latest.
void TO3WatcherList::Add(IO3ObjectWatcher* watcher) {
  // A field is watched by its few rule properties: one allocation for them.
  if (items_.capacity() == 0) items_.reserve(4);
  items_.push_back(watcher);
  ++live_;
  if (index_)
    IndexEntry(static_cast<uint32_t>(items_.size() - 1));
  else if (items_.size() >= kWatcherIndexFrom)
    BuildIndex();
}

// Without an index, the last occurrence is erased. With one, its place is set to nullptr and last
// steps back along previous to the earlier occurrence.
void TO3WatcherList::Remove(const IO3ObjectWatcher* watcher) {
  if (!index_) {
    auto it = std::find(items_.rbegin(), items_.rend(), watcher);
    if (it == items_.rend()) return;
    items_.erase(std::next(it).base());
    --live_;
    return;
  }
  auto found = index_->last.find(watcher);
  if (found == index_->last.end()) return;
  const uint32_t at = found->second;
  const uint32_t before = index_->previous[at];
  if (before == kNoEntry)
    index_->last.erase(found);
  else
    found->second = before;
  items_[at] = nullptr;
  --live_;
  // Trailing gaps are popped from both vectors, so previous keeps one entry per position of
  // items_.
  while (!items_.empty() && !items_.back()) {
    items_.pop_back();
    index_->previous.pop_back();
  }
  // Close the gaps when they are most of the list.
  if (items_.size() > 2 * live_ + kWatcherIndexFrom) BuildIndex();
}

// Slots are reused last-freed first. A freed slot keeps the next free slot's index in its upper
// bits, read back with >> 1, and the caller must keep the returned index for RemoveSlot.
uint32_t TO3WatcherList::AddSlot(IO3ObjectWatcher* watcher) {
  ++slots_live_;
  if (free_slot_ != kNoEntry) {
    const uint32_t slot = free_slot_;
    free_slot_ = static_cast<uint32_t>(slots_[slot] >> 1);
    slots_[slot] = reinterpret_cast<uintptr_t>(watcher);
    return slot;
  }
  // An object bound to rule properties has several (its own, its fields'
  // clones): one allocation for the first few.
  if (slots_.capacity() == 0) slots_.reserve(8);
  slots_.push_back(reinterpret_cast<uintptr_t>(watcher));
  return static_cast<uint32_t>(slots_.size() - 1);
}

void TO3WatcherList::RemoveSlot(uint32_t slot, const IO3ObjectWatcher* watcher) {
  // A slot that does not hold this watcher is left alone, so a second or stale removal does
  // nothing.
  if (!watcher || slot >= slots_.size() || slots_[slot] != reinterpret_cast<uintptr_t>(watcher)) return;
  --slots_live_;
  // When the last live slot goes, the vector and the free chain are reset, so the next AddSlot
  // starts at slot 0.
  if (slots_live_ == 0) {
    slots_.clear();
    free_slot_ = kNoEntry;
  } else {
    slots_[slot] = FreeSlotMark(free_slot_);
    free_slot_ = slot;
  }
}

// Gives the list watchers, without gaps, and then the slot watchers, skipping free slots marked by
// their low bit. Everything is reset, so the list is empty afterwards.
std::vector<IO3ObjectWatcher*> TO3WatcherList::Take() {
  std::vector<IO3ObjectWatcher*> items;
  items.swap(items_);
  std::erase(items, nullptr);
  index_.reset();
  live_ = 0;
  for (uintptr_t w : slots_)
    if (!(w & 1)) items.push_back(reinterpret_cast<IO3ObjectWatcher*>(w));
  slots_.clear();
  free_slot_ = kNoEntry;
  slots_live_ = 0;
  return items;
}

// True only with a root whose DestroyTree is set; a rootless object never counts as being in a
// destroyed tree.
bool To3Object::TreeBeingDestroyed() const { return root_ && root_->DestroyTree(); }

// The result is 1-based: the third child returns 3. It is -1 without a parent, or when Parent was
// set without a list entry.
int To3Object::Index() const {
  if (!parent_) return -1;
  const auto& list = parent_->children_;
  // An object just appended (a new collection instance) is found at once.
  if (!list.empty() && list.back() == this) return static_cast<int>(list.size());
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin()) + 1;
}

// ---- rule properties ----------------------------------------------------------

void To3Object::AddRuleProperty(std::string_view name, TertPropertyBase* property) {
  // One property may be added under several names; each entry calls ListedBy once and is matched
  // by one UnlistedBy.
  rule_properties_.push_back({std::string(name), property});
  if (property) property->ListedBy(*this);
}

// The list is swapped out before the calls, so an UnlistedBy that calls back in sees no entries.
void To3Object::ClearRulePropertyEntries() {
  std::vector<TO3RulePropertyEntry> entries;
  entries.swap(rule_properties_);
  for (const auto& e : entries)
    if (e.property) e.property->UnlistedBy(*this);
}

// The first entry whose name matches by SameText wins.
TertPropertyBase* To3Object::FindRuleProperty(std::string_view name) const {
  for (const auto& e : rule_properties_)
    if (SameText(e.name, name)) return e.property;
  return nullptr;
}

void To3Object::RemoveRuleProperty(const TertPropertyBase* property) {
  const size_t removed =
      std::erase_if(rule_properties_, [property](const TO3RulePropertyEntry& e) { return e.property == property; });
  // One UnlistedBy for each erased entry balances the ListedBy calls made when they were added.
  for (size_t i = 0; i < removed; ++i) const_cast<TertPropertyBase*>(property)->UnlistedBy(*this);
}

void To3Object::NotifyRuleProperty(std::string_view ruleName, const Variant& value) {
  // The lookup is skipped while the tree is destroyed, but the root is still marked modified even
  // when no property listens.
  if (!rule_properties_.empty() && !TreeBeingDestroyed()) {
    if (TertPropertyBase* p = FindRuleProperty(ruleName)) p->ObjectValueChanged(value);
  }
  if (root_) root_->SetModified(true);
}

// The typed forms build the Variant only when a rule property listens.
void To3Object::NotifyRuleProperty(std::string_view ruleName, std::string_view text) {
  if (!rule_properties_.empty() && !TreeBeingDestroyed()) {
    if (TertPropertyBase* p = FindRuleProperty(ruleName)) p->ObjectValueChanged(Variant(text));
  }
  if (root_) root_->SetModified(true);
}

void To3Object::NotifyRuleProperty(std::string_view ruleName, bool value) {
  if (!rule_properties_.empty() && !TreeBeingDestroyed()) {
    if (TertPropertyBase* p = FindRuleProperty(ruleName)) p->ObjectValueChanged(Variant(value));
  }
  if (root_) root_->SetModified(true);
}

void To3Object::NotifyRuleProperty(std::string_view ruleName, int32_t value) {
  if (!rule_properties_.empty() && !TreeBeingDestroyed()) {
    if (TertPropertyBase* p = FindRuleProperty(ruleName)) p->ObjectValueChanged(Variant(value));
  }
  if (root_) root_->SetModified(true);
}

// ---- the child list --------------------------------------------------------------

void To3Object::SetParent(To3Object* parent) {
  // Leaving the old parent goes through its RemoveChild. root_ is copied only from a new parent;
  // with nullptr it stays as it was.
  if (parent == parent_) return;
  if (parent_) parent_->RemoveChild(this);
  parent_ = parent;
  if (parent) {
    parent->AddChild(this);
    root_ = parent->root_;
  }
}

// No list entry, no events and no root: Index then returns -1 until AddChild lists the object.
void To3Object::SetParentRaw(To3Object* parent) { parent_ = parent; }

void To3Object::AddChild(To3Object* child) {
  if (!child) return;
  // Walks up from this through the parents, so neither this object nor any of its ancestors can be
  // added under it.
  for (const To3Object* p = this; p; p = p->parent_)
    if (p == child) throw ELogicError("An object cannot become a child of itself or of its descendant");
  if (child->parent_) child->parent_->RemoveChild(child);
  // Ownership stays single even when Parent was set without a list entry.
  if (child->listed_in_ && child->listed_in_ != this) child->listed_in_->RemoveChild(child);
  if (child->listed_in_ == this) return;
  // The child takes this listener only when one was set here, so a listener the child already has
  // is not cleared.
  if (change_event_set_) child->SetChangeEvent(change_event_);
  DoChange(child, kO3BeforeAddChild);
  children_.push_back(child);
  child->listed_in_ = this;
  child->parent_ = this;
  // The counter only grows, so IDs are not reused: the first child gets 1, and a child added after
  // a removal still gets a new number.
  ++child_counter_;
  child->id_ = child_counter_;
  if (in_application_) child->TellListing(in_application_);
  DoChange(child, kO3AfterAddChild);
  SetModified(true);
}

void To3Object::RemoveChild(To3Object* child) {
  // A child listed under another object is ignored, so this list and the events stay untouched.
  if (!child || child->listed_in_ != this) return;
  DoChange(child, kO3BeforeRemoveChild);
  child->parent_ = nullptr;
  child->Unlist();
  DoChange(child, kO3AfterRemoveChild);
  SetModified(true);
}

To3Object* To3Object::GetChild(int index) const {
  // Unlike Index, this index is 0-based; out of range gives nullptr.
  if (index < 0 || index >= ChildCount()) return nullptr;
  return children_[index];
}

int To3Object::CountChildrenOfClass(const TClassInfo& cls) const {
  return static_cast<int>(std::count_if(children_.begin(), children_.end(),
                                        [&cls](const To3Object* c) { return c->InheritsFrom(cls); }));
}

To3Object* To3Object::NthChildOfClass(int index, const TClassInfo& cls) const {
  if (index < 0) return nullptr;
  for (To3Object* c : children_)
    if (c->InheritsFrom(cls) && index-- == 0) return c;
  return nullptr;
}

// Only recurses here, so each child's own VisitChildren runs.
void To3Object::VisitChildren() {
  for (To3Object* c : children_) c->VisitChildren();
}

void To3Object::ResetStreamIds() {
  // Set to -1 over the whole subtree.
  unique_tree_id_ = -1;
  for (To3Object* c : children_) c->ResetStreamIds();
}

// ---- write accessors ---------------------------------------------------------------

std::string To3Object::GetValue() const {
  // For value type 2 the stored text itself is lowercased on read, not only the copy returned.
  if (value_type_ == 2) value_ = LowerCase(value_);
  return value_;
}

void To3Object::SetValue(std::string_view text) {
  std::string lowered;
  // Lowered first so that a text differing only in case counts as no change.
  if (value_type_ == 2) {
    lowered = LowerCase(text);
    text = lowered;
  }
  if (text == GetValue()) return;
  value_.assign(text);
  NotifyRuleProperty("value", text);
  // Only objects with a parent mark themselves modified; NotifyRuleProperty has already marked the
  // root.
  if (parent_) SetModified(true);
}

void To3Object::SetReadOnly(bool value) {
  if (value == read_only_) return;
  read_only_ = value;
  // Each setter notifies under its own lowercase rule name ("readonly", "enable", "visible") and
  // only on a real change.
  NotifyRuleProperty("readonly", value);
}

void To3Object::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  NotifyRuleProperty("enable", value);
}

void To3Object::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  NotifyRuleProperty("visible", value);
}

void To3Object::SetName(std::string_view name) {
  if (name == name_) return;
  name_.assign(name);
  DoChange(this, kO3PropertyChanged);
  // The parent's list is keyed by the child's own Name, so the entry follows.
  NotifyRuleProperty("name", name);
}

// Fires a change event but notifies no rule property.
void To3Object::SetControlName(std::string_view name) {
  if (name == control_name_) return;
  control_name_.assign(name);
  DoChange(this, kO3PropertyChanged);
}

void To3Object::SetContent(std::string_view text) {
  if (text == content_) return;
  content_.assign(text);
  NotifyRuleProperty("content", text);
}

bool To3Object::GetModified() const { return modified_; }
void To3Object::SetModified(bool value) { modified_ = value; }
void To3Object::SetControlType(std::string_view type) { control_type_.assign(type); }
void To3Object::SyncControlName() {}

// ---- change events ------------------------------------------------------------------

void To3Object::DoChange(To3Object* object, uint8_t operation) {
  if (change_event_) change_event_(object, operation);
}

// Passed down to the whole subtree. The flag makes later AddChild calls pass it on to new
// children, even when it is empty.
void To3Object::SetChangeEvent(const To3ChangeEvent& event) {
  change_event_ = event;
  change_event_set_ = true;
  for (To3Object* c : children_) c->SetChangeEvent(event);
}

// ---- published properties by name --------------------------------------------------

bool To3Object::GetPropertyText(std::string_view name, std::string& text) const {
  // False when the name is not in the table; text is then left unchanged.
  const TO3Property* p = PropertyTable().Find(name);
  if (!p) return false;
  text = p->getText(*this);
  return true;
}

bool To3Object::GetPropertyVariant(std::string_view name, Variant& value) const {
  const TO3Property* p = PropertyTable().Find(name);
  if (!p) return false;
  value = p->getVariant(*this);
  return true;
}

bool To3Object::SetPropertyText(std::string_view name, std::string_view text) {
  const TO3Property* p = PropertyTable().Find(name);
  // False both for an unknown name and for a property without a setter.
  if (!p || !p->setText) return false;
  p->setText(*this, text);
  return true;
}

bool To3Object::SetPropertyVariant(std::string_view name, const Variant& value) {
  const TO3Property* p = PropertyTable().Find(name);
  if (!p || !p->setVariant) return false;
  p->setVariant(*this, value);
  return true;
}

std::optional<TPropertyText> To3Object::ReadPublishedProperty(std::string_view name, bool) const {
  const TO3Property* p = PropertyTable().Find(name);
  if (!p) return std::nullopt;
  // The second parameter is not used; the flag tells the caller whether the text came from a
  // boolean property.
  return TPropertyText{p->getText(*this), p->kind == TO3PropKind::kBoolean};
}

}  // namespace kuvo
