#pragma once
// To3Object: the base of every object of a filing form's document model (the
// "o3" tree): a named node with a text value, a content text, flags for the
// client control that shows it, children in insertion order, and the rule
// properties bound to it. Every write accessor of a property that the rules
// read reports the new value to the bound rule property by its short
// rule-property name and marks the application root modified. The class
// also carries the tree's persistent forms: the tree-stream record
// (o3Stream.h) and the per-object application XML (o3Xml.h).
//
// Ownership: an object listed in a parent's child list belongs to that
// parent, which frees it (last child first) when it is freed itself. An
// object in no child list belongs to whoever made it (a std::unique_ptr);
// AddChild and SetParent move ownership to the new parent, RemoveChild and
// SetParent(nullptr) give it back to the caller. Deleting a listed object
// takes it out of its parent's list first. Parent, Root, InstanceRoot and
// Manager are plain back references.
//
// Other plain references to an object (a collection's selection, a subset's
// elements, an entity's or a fee's template, a rule property's bound or
// owner object) are registered with it as watchers (AddWatcher): when the
// object is freed, in whatever order, each watcher hears WatchedObjectGone
// and drops its reference; a watcher that drops its reference first calls
// RemoveWatcher. So no free order leaves a dangling reference.
//
// Destruction runs without recursion (deepest last descendant first), so a
// deep tree cannot exhaust the stack while it is freed.
//
// Thread safety: a tree belongs to one session and is used only under that
// session's lock (REQUIRES: session lock held, for every member).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ClassInfo.h"
#include "StrUtils.h"
#include "Variant.h"
#include "o3Properties.h"
#include "o3RuleBinding.h"

struct _xmlNode;

namespace kuvo {

class TXMLTag;
class To3Object;
class To3Application;
class To3TreeWriter;
class To3TreeReader;

// How deep a tree may nest: trees read from streams or XML deeper than this
// are refused, and the recursive operations never go deeper.
inline constexpr int kMaxTreeDepth = 256;
// The largest "id" structure XML may give an object: its parent numbers the
// children added later from there, which must leave room in 32 bits.
inline constexpr int32_t kMaxXmlObjectId = 0x3FFFFFFF;

// A document-model class as a value: its class information and how to make
// an instance of it (nullptr for a registered class that is not a
// document-model object).
using To3Factory = std::unique_ptr<To3Object> (*)();
struct TO3ClassRef {
  const TClassInfo* info = nullptr;
  To3Factory create = nullptr;
  explicit operator bool() const { return info != nullptr; }
};
template <class T>
TO3ClassRef O3ClassOf() {
  return {&T::StaticClassInfo(), []() -> std::unique_ptr<To3Object> { return std::make_unique<T>(); }};
}

// Operation codes of DoChange.
enum : uint8_t {
  kO3BeforeAddChild = 0,
  kO3AfterAddChild = 1,
  kO3BeforeRemoveChild = 2,
  kO3AfterRemoveChild = 3,
  kO3PropertyChanged = 4,    // name, control name or a rule-driven property
  kO3DataSourceChanged = 5,  // a field's lookup table or column
  kO3RelationChanged = 6,    // a field's database relation
};

// The listener of DoChange: the changed object and the operation code.
using To3ChangeEvent = std::function<void(To3Object* object, uint8_t operation)>;

// The base of the session objects that drive the client controls of one
// object; both operations do nothing here.
class TCustomManager {
 public:
  virtual ~TCustomManager() = default;
  virtual void Refresh(To3Object* object);
  virtual void Reload();
};

// A rule property bound to an object under a short name (not owned).
struct TO3RulePropertyEntry {
  std::string name;
  TertPropertyBase* property;
};

// The watchers of one object (see To3Object). Entries may repeat; adding
// and dropping one cost O(1) on average: a long list keeps an index by
// watcher and leaves gaps that are closed when they are many.
class TO3WatcherList {
 public:
  void Add(IO3ObjectWatcher* watcher);
  // Drops the last entry of watcher (nothing when absent).
  void Remove(const IO3ObjectWatcher* watcher);
  // An entry kept by its number: the watcher keeps the number and drops the
  // entry with it, in O(1) without any index (a rule property and the
  // object it is bound to or owned by: a template watched by every clone
  // of its many instances). Numbers of dropped entries are used again.
  uint32_t AddSlot(IO3ObjectWatcher* watcher);
  // Drops entry slot when it is watcher's (a stale number does nothing).
  void RemoveSlot(uint32_t slot, const IO3ObjectWatcher* watcher);
  bool Empty() const { return live_ == 0 && slots_live_ == 0; }
  // The entries (the ordered ones first, in order); the list is empty
  // afterwards.
  std::vector<IO3ObjectWatcher*> Take();

 private:
  void BuildIndex();
  void IndexEntry(uint32_t at);
  std::vector<IO3ObjectWatcher*> items_;  // nullptr: a dropped entry
  // A long list's index: each watcher's last entry, and per entry the same
  // watcher's entry before it (kNoEntry: none), so a watcher listed once
  // costs one map node.
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  struct TIndex {
    std::unordered_map<const IO3ObjectWatcher*, uint32_t> last;
    std::vector<uint32_t> previous;
  };
  std::unique_ptr<TIndex> index_;
  size_t live_ = 0;
  // The numbered entries: a watcher's address, or for a free number the
  // next free number shifted left with the low bit set (a watcher's
  // address is even). Dropping an entry never allocates: a collection that
  // frees its instances drops long runs of them.
  static uintptr_t FreeSlotMark(uint32_t next) { return (static_cast<uintptr_t>(next) << 1) | 1; }
  std::vector<uintptr_t> slots_;
  uint32_t free_slot_ = kNoEntry;  // the last number freed
  size_t slots_live_ = 0;
};

}  // namespace kuvo

// Inside the body of every document-model class derived from To3Object:
//   class To3Field : public To3Control { KUVO_O3_CLASS(To3Field, To3Control) ... };
#define KUVO_O3_CLASS(Class, Parent)                                        \
  KUVO_CLASS_INFO(Class, Parent)                                            \
  std::unique_ptr<::kuvo::To3Object> NewInstance() const override {         \
    return std::make_unique<Class>();                                       \
  }

// Added by a class that publishes properties of its own; the class defines
// StaticPropertyTable() with its parent's table as the table's parent.
#define KUVO_O3_PROPERTIES                                                  \
 public:                                                                    \
  static const ::kuvo::TO3PropertyTable& StaticPropertyTable();             \
  const ::kuvo::TO3PropertyTable& PropertyTable() const override {          \
    return StaticPropertyTable();                                           \
  }

namespace kuvo {

class To3Object : public TKuvoObject, public IPublishedProperties, public IO3ObjectWatcher {
 public:
  To3Object();
  ~To3Object() override;
  To3Object(const To3Object&) = delete;
  To3Object& operator=(const To3Object&) = delete;

  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  // A new object of this object's class with its defaults (the virtual
  // constructor).
  virtual std::unique_ptr<To3Object> NewInstance() const;
  static const TO3PropertyTable& StaticPropertyTable();
  virtual const TO3PropertyTable& PropertyTable() const { return StaticPropertyTable(); }

  // Makes a T named name as the last child of parent (the parent owns it).
  template <class T>
  static T* CreateNamed(To3Object& parent, std::string_view name) {
    auto object = std::make_unique<T>();
    object->SetName(name);
    object->SetParent(&parent);
    return static_cast<T*>(object.release());
  }
  // Appends an object that nobody else owns as the last child.
  template <class T>
  T* Adopt(std::unique_ptr<T> child) {
    AddChild(child.get());
    return child.release();  // a throwing AddChild leaves child unlisted or unlinks it on delete
  }

  // ---- fields ----------------------------------------------------------------
  const std::string& Name() const { return name_; }
  const std::string& Content() const { return content_; }
  To3Object* Parent() const { return parent_; }
  const std::vector<To3Object*>& Children() const { return children_; }
  int ChildCount() const { return static_cast<int>(children_.size()); }
  const std::string& ControlType() const { return control_type_; }
  const std::string& ControlName() const { return control_name_; }
  bool ReadOnly() const { return read_only_; }
  // Rules bound to "readonly" hear a change (the session's read-only flag).
  void SetReadOnly(bool value);
  bool Enabled() const { return enabled_; }
  bool Visible() const { return visible_; }
  int32_t ID() const { return id_; }
  void SetID(int32_t id) { id_ = id; }
  int32_t UniqueTreeID() const { return unique_tree_id_; }
  void SetUniqueTreeID(int32_t id) { unique_tree_id_ = id; }
  const To3ChangeEvent& ChangeEvent() const { return change_event_; }
  // Sets the listener of this object only (as the session's managers do).
  void SetOwnChangeEvent(To3ChangeEvent event) { change_event_ = std::move(event); }
  bool ChangeEventSet() const { return change_event_set_; }
  bool Exists() const { return exists_; }
  uint8_t ValueType() const { return value_type_; }
  void SetValueType(uint8_t type) { value_type_ = type; }
  TCustomManager* Manager() const { return manager_; }
  void SetManager(TCustomManager* manager) { manager_ = manager; }
  const std::string& AnnexF() const { return annex_f_; }
  void SetAnnexF(std::string_view fileName) { annex_f_.assign(fileName); }
  // Extra attributes, one "name=value" line each.
  std::vector<std::string>& Attributes() { return attributes_; }
  const std::vector<std::string>& Attributes() const { return attributes_; }
  To3Object* InstanceRoot() const { return instance_root_; }
  void SetInstanceRoot(To3Object* root) { instance_root_ = root; }
  To3Application* Root() const { return root_; }
  void SetRoot(To3Application* root) { root_ = root; }
  int32_t ChildCounter() const { return child_counter_; }
  void SetChildCounter(int32_t counter) { child_counter_ = counter; }
  // 1-based position in the parent's child list; -1 without a parent.
  int Index() const;
  // True when the application root is freeing its whole tree.
  bool TreeBeingDestroyed() const;

  // ---- rule properties (keyed by short name, letter case ignored) -----------
  const std::vector<TO3RulePropertyEntry>& RuleProperties() const { return rule_properties_; }
  void AddRuleProperty(std::string_view name, TertPropertyBase* property);
  // The first entry of that name, or nullptr.
  TertPropertyBase* FindRuleProperty(std::string_view name) const;
  // Drops the entries of property (the property is not freed).
  void RemoveRuleProperty(const TertPropertyBase* property);
  // Drops every entry without handing the properties back to the engine.
  void ClearRulePropertyEntries();
  // A rule property this object holds a plain reference to (registered with
  // TertPropertyBase::AddHolder) is freed: drop the reference.
  virtual void RulePropertyGone(const TertPropertyBase* property) { (void)property; }

  // ---- watchers (see the file comment) ------------------------------------------
  // Entries may repeat; RemoveWatcher drops one. Neither is needed from
  // inside WatchedObjectGone for the object that is going.
  void AddWatcher(IO3ObjectWatcher* watcher);
  void RemoveWatcher(const IO3ObjectWatcher* watcher);
  // The same with an entry kept by its number (TO3WatcherList::AddSlot).
  uint32_t AddWatcherSlot(IO3ObjectWatcher* watcher) { return watchers_.AddSlot(watcher); }
  void RemoveWatcherSlot(uint32_t slot, const IO3ObjectWatcher* watcher) { watchers_.RemoveSlot(slot, watcher); }
  // Another object this one registered with is freed; nothing here.
  void WatchedObjectGone(To3Object& object) override { (void)object; }

  // ---- virtual operations ----------------------------------------------------
  virtual void SetParent(To3Object* parent);
  virtual std::string GetValue() const;
  virtual void SetValue(std::string_view text);
  // The object that a data-form element addresses: the first object of this
  // subtree (children's subtrees first, this object last) named like it.
  virtual To3Object* FindChildForXMLTag(const TXMLTag& tag);
  // Whether FindChildForXMLTag(tag) makes a new child (an entry); source is
  // then the object the entry is cloned from (nullptr for a new object of
  // its own). Decided without changing anything, so that a data-form load
  // checks its bounds before it makes the entries.
  virtual bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
    (void)tag, (void)source;
    return false;
  }
  virtual void SetEnabled(bool value);
  virtual void SetVisible(bool value);
  virtual void SetName(std::string_view name);
  virtual void SetControlName(std::string_view name);
  virtual void SetContent(std::string_view text);
  virtual bool GetModified() const;
  virtual void SetModified(bool value);
  virtual void SetControlType(std::string_view type);
  virtual void SyncControlName();
  virtual void AddChild(To3Object* child);
  // Takes child out of the list (not freed: the caller owns it now).
  virtual void RemoveChild(To3Object* child);
  // Sets Parent only, without touching any child list.
  virtual void SetParentRaw(To3Object* parent);
  virtual To3Object* FindByName(std::string_view name, bool recursive);
  virtual void FindAllByName(std::string_view name, bool recursive, std::vector<To3Object*>* list);
  virtual void VisitChildren();
  virtual void AssignProperties(const To3Object& source);
  virtual void DoChange(To3Object* object, uint8_t operation);
  virtual void FreeChildren();
  // A deep copy; owned by parent when one is given, else by the caller.
  virtual To3Object* Clone(To3Object* parent, To3Object* instanceRoot);
  virtual void WriteToStream(To3TreeWriter& writer);
  virtual void ReadFromStream(To3TreeReader& reader);
  virtual To3Object* FindByControlName(std::string_view controlName);
  virtual void SaveToXML(_xmlNode* element, bool dataMode);
  virtual void LoadFromXML(const TXMLTag& tag, bool dataMode);
  // EReadError when a data-form load gave this object more children than
  // the application's XmlInstanceLimit, or the form more rule properties
  // than its RulePropertyLimit.
  void CheckXmlInstanceCount() const;
  // EReadError, before anything is made, when the entries that the child
  // elements of tag make (MakesChildForXMLTag) would pass a bound: more
  // children than XmlInstanceLimit, more entries in the whole load than
  // XmlInstanceTotalLimit, or more rule properties than RulePropertyLimit
  // with the clones of the entries' sources. Else the entries count as made
  // by the load.
  void CheckXmlInstancePlan(const TXMLTag& tag);
  // UniqueTreeID := -1 on this object and everything it streams (its
  // subtree; collections add their templates).
  virtual void ResetStreamIds();

  // ---- operations ------------------------------------------------------------
  // The index-th child (0-based), nullptr outside the list.
  To3Object* GetChild(int index) const;
  int CountChildrenOfClass(const TClassInfo& cls) const;
  To3Object* NthChildOfClass(int index, const TClassInfo& cls) const;
  // Instance of cls, and every non-empty name's property read as text equals
  // the value at the same position as text, ignoring case (Booleans
  // "true"/"false"; a missing property reads as "").
  bool MatchesProperties(const TClassInfo& cls, std::span<const std::string_view> names,
                         std::span<const Variant> values) const;
  // The first match of this subtree: for each child, its subtree first, then
  // the child; this object last.
  To3Object* FindByProperties(const TClassInfo& cls, std::span<const std::string_view> names,
                              std::span<const Variant> values);
  // The next match after found, walking up to root (tested last).
  static To3Object* FindByPropertiesAfter(To3Object* root, To3Object* found, const TClassInfo& cls,
                                          std::span<const std::string_view> names,
                                          std::span<const Variant> values);
  // Itself when its class is exactly cls, else the first hit among the
  // children, depth first.
  To3Object* FindByClass(const TClassInfo& cls);
  // The listener of this object and its whole subtree; children added later
  // inherit it.
  void SetChangeEvent(const To3ChangeEvent& event);
  void NotifyRuleProperty(std::string_view ruleName, const Variant& value);
  void NotifyRuleProperty(std::string_view ruleName, std::string_view text);
  void NotifyRuleProperty(std::string_view ruleName, bool value);
  void NotifyRuleProperty(std::string_view ruleName, int32_t value);
  // Object references of the tree stream (o3Stream.h).
  static void WriteObjectRef(To3Object* object, To3TreeWriter& writer);
  static To3Object* ReadObjectRef(To3TreeReader& reader, To3Object* parent);
  // A structural copy without rule properties or attributes.
  To3Object* CopyTree(To3Object* parent);
  void ResetRulePropertyCloneLinks();
  static void BindRulePropertiesAfterClone(To3Object* object);

  // ---- published properties by name ------------------------------------------
  bool GetPropertyText(std::string_view name, std::string& text) const;
  bool GetPropertyVariant(std::string_view name, Variant& value) const;
  // False when there is no writable property of that name; a value that does
  // not convert raises EConvertError.
  bool SetPropertyText(std::string_view name, std::string_view text);
  bool SetPropertyVariant(std::string_view name, const Variant& value);
  std::optional<TPropertyText> ReadPublishedProperty(std::string_view name,
                                                     bool preferStrings) const override;

 protected:
  // The application's constructor: this object is the root of its tree.
  void BecomeTreeRoot(To3Application* self) { in_application_ = self; }
  // Sets Parent and Root as a reader does: no child list is touched.
  void StoreParentRoot(To3Object* parent, To3Application* root) {
    parent_ = parent;
    root_ = root;
  }
  // Frees the rule properties of an object deleted on its own.
  void ReleaseRuleProperties();
  // Tells every watcher that this object goes (the list is emptied).
  void TellWatchers();
  // The object is about to be freed with an ancestor: it is still complete
  // and in the tree (its parent chain intact). Nothing here.
  virtual void BeforeFree() {}
  // Heard by every object of a subtree that joins the child lists of an
  // application's tree (application: its root) or leaves them (nullptr).
  // Not heard while the object's own destruction runs (its class is gone by
  // then): an object that keeps account of itself does so in its
  // destructor. Nothing here.
  virtual void ListedInApplication(To3Application* application) { (void)application; }
  // A new object of the class that clones and copies of this object get
  // (templates make their item class).
  virtual std::unique_ptr<To3Object> NewCopy() const { return NewInstance(); }
  // Another object's child list, for subclasses that reorder it in place.
  static std::vector<To3Object*>& ChildList(To3Object& object) { return object.children_; }

  std::string name_;
  std::string content_;
  To3Object* parent_ = nullptr;
  std::vector<To3Object*> children_;  // owned (see the file comment)
  std::string control_type_;
  std::string control_name_;
  bool read_only_ = false;
  bool enabled_ = true;
  bool visible_ = true;
  mutable std::string value_;  // lower-cased on read for Boolean values
  int32_t id_ = -1;
  int32_t unique_tree_id_ = -1;
  To3ChangeEvent change_event_;
  bool change_event_set_ = false;
  bool modified_ = true;
  bool exists_ = true;
  uint8_t value_type_ = 5;
  TCustomManager* manager_ = nullptr;
  std::string annex_f_;
  std::vector<std::string> attributes_;
  std::vector<TO3RulePropertyEntry> rule_properties_;
  TO3WatcherList watchers_;  // not owned; each registered itself
  To3Object* instance_root_ = nullptr;
  To3Application* root_ = nullptr;
  int32_t child_counter_ = 0;

 private:
  friend class To3TreeReader;
  // Frees a leaf (no children) with its full dynamic type still in place.
  static void FreeLeaf(To3Object* leaf);
  void Unlist();
  // ListedInApplication(application) for this object and its subtree,
  // which take application as the tree they are in (an application's own
  // tree stays its own).
  void TellListing(To3Application* application);

  To3Object* listed_in_ = nullptr;  // the object whose child list holds this one
  // The application whose tree lists this object (through the child lists,
  // at any depth; the application itself for its root), or nullptr. Kept
  // as subtrees join and leave, so no step walks up a deep chain.
  To3Application* in_application_ = nullptr;
};

// AObject or its nearest ancestor that is an instance of cls; nullptr.
To3Object* FindSelfOrParentOfClass(To3Object* object, const TClassInfo& cls);
// Name of the nearest template among object and its ancestors; "".
std::string GetTemplateName(const To3Object* object);
// Appends every validation message of the subtree whose page is pageName.
void CollectPageValidations(To3Object* object, std::string_view pageName, std::vector<To3Object*>& list);

}  // namespace kuvo
