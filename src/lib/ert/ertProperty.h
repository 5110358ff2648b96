#pragma once
// Rule properties and their recalculation. The rule engine keeps one
// TertProperty per rule value of the opened form: a value bound to a
// published property of a document-model object, or computed from other rule
// properties by an operand. A change of an input marks everything that
// depends on it dirty; after every event the dirty properties are recomputed
// in passes (at most 11) and the computed values are written back into the
// bound objects through their published properties.
//
// Ownership (who frees what):
// - TertEngine owns every TertProperty (made by NewProperty or by cloning)
//   and frees them when it is freed itself. Its list All() owns nothing.
// - A property owns its Inputs, Dependents and Instances lists (not the
//   properties in them), its TypePair and its Operand.
// - Inputs, Dependents, Linked, Origin, Instances, CurrentClone, the
//   TypePair's properties and the operand's references are plain
//   cross-references between properties of one engine. Each property keeps
//   the properties that may refer to it (its referrers, a superset), so a
//   property freed on its own is cleared from exactly those (the cost is
//   its degree, not the size of the form). References made by the engine
//   (cloning, loading, the lists' Add/Insert/Put/Assign, SetLinked) are
//   registered as they are made; the fields written directly are found by
//   a full rebuild, which runs before the first free after NewProperty
//   (until then nothing is registered: a loaded form that frees no
//   property never builds them).
// - An object lists the properties bound to it (To3Object::RuleProperties)
//   and each property knows every object that lists it (ListedBy), so the
//   property that goes is unlisted everywhere. A property belongs to the
//   object that lists it when no other object lists it and no template or
//   collection keys it (a code-keyed or index-keyed property, AddKeyHolder):
//   an object deleted on its own frees the properties that belong to it and
//   only unlists the shared ones (ReleaseForDeletedObject).
// - BoundObject, OwnerObject and Subset are plain references into the
//   object tree, only set through SetBoundObject/SetOwnerObject/SetSubset
//   (BindTo for a listed binding): each watches its object, which tells the
//   property when it is freed, in any order. A collection or subset that
//   holds the property hears when it goes (To3Object::RulePropertyGone).
// - Order at the end of a form: the application tree is freed first (its
//   objects then leave the properties alone), the engine afterwards; or
//   DetachFromTree() before freeing the engine while the tree lives on
//   (the factory's destructor does so; the session frees the factory before
//   the application).
//
// Thread safety: an engine belongs to one session and is used only under
// that session's lock (REQUIRES: session lock held, for every member).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ERTHelperList.h"
#include "Variant.h"
#include "o3Object.h"
#include "o3RuleBinding.h"

namespace kuvo {

class TertProperty;
class TertEngine;
class To3SubSet;

// States of a rule property.
enum : uint8_t {
  kErtNeverSet = 0,
  kErtDirty = 1,
  kErtSetOutside = 2,  // set from outside or sent to the client
  kErtValid = 4,
};
// Kinds of a rule property.
enum : uint8_t {
  kErtOrdinary = 0,
  kErtTemplate = 1,          // stands for its instances; never computed itself
  kErtSubsetElement = 4,     // takes its value from the first element of a subset
  kErtSubsetCondition = 5,   // subset condition of a template
};

// The most recalculation passes of one event, and the pass count from which
// the cycle is logged as unusual.
inline constexpr int kErtMaxPasses = 11;

// How a computed property gets its value (the rule expressions).
class IErtOperand {
 public:
  virtual ~IErtOperand() = default;
  // The value; Empty for an unknown result.
  virtual Variant Evaluate() = 0;
  // A deep copy in which references to properties with a CurrentClone are
  // redirected to that clone.
  virtual std::unique_ptr<IErtOperand> CloneOperand() const = 0;
  // The text found for key in column of the lookup table; nullopt when the
  // operand carries no rule functions.
  virtual std::optional<std::string> LookupValue(std::string_view table, std::string_view column,
                                                 std::string_view key) {
    (void)table, (void)column, (void)key;
    return std::nullopt;
  }
  // property is freed: the operand drops every reference to it.
  virtual void ForgetProperty(const TertProperty* property) { (void)property; }
  // Calls visit for every property the operand refers to and answers true;
  // an operand that cannot list them answers false (the engine then asks
  // every operand to forget a property that is freed).
  virtual bool ForEachReference(const std::function<void(TertProperty*)>& visit) const {
    (void)visit;
    return false;
  }
};

// A name-keyed list of rule properties: look-ups ignore letter case,
// duplicates are allowed and the insertion order is kept. Owns nothing.
// The engine's own list is linked through its properties (a property is in
// it at most once): removing and inserting before a named entry cost O(1);
// the positions (GetItem, Items) are rebuilt on the first read after a
// change.
class TertProperties {
 public:
  TertProperties() = default;
  explicit TertProperties(TertEngine* engine);
  // The Inputs or Dependents list of owner: every property added is told
  // that owner refers to it.
  explicit TertProperties(TertProperty* owner) : owner_(owner) {}
  TertProperties(const TertProperties&) = delete;
  TertProperties& operator=(const TertProperties&) = delete;
  ~TertProperties() = default;

  void Add(TertProperty* property);
  void Insert(int index, TertProperty* property);
  // Deletes the entry of that object (nothing when absent).
  void Remove(const TertProperty* property);

  int GetCount() const { return ix_ ? ix_->count : static_cast<int>(items_.size()); }
  // EListError "Index <i> out of bounds" outside 0..Count-1.
  TertProperty* GetItem(int index) const;
  void Put(int index, TertProperty* property);
  bool Contains(const TertProperty* property) const;
  bool ContainsName(std::string_view name) const;
  int IndexOfName(std::string_view name) const;
  void Assign(const TertProperties& other);
  const std::vector<TertProperty*>& Items() const {
    Settle();
    return items_;
  }

  // One recalculation pass over the engine's list: every dirty property
  // (other than template properties) in list order. True when at least one
  // property was recalculated.
  bool RecalculateDirty();
  // Every property whose ObjectName is "Fees", in list order, whatever its
  // state.
  void RecalculateFees();

 private:
  friend class TertProperty;
  friend class TertEngine;
  void StructureChanged();
  void NoteDirty(TertProperty* property);
  // The engine's list: positions rebuilt from the links when stale.
  void Settle() const;
  void Link(TertProperty* property, TertProperty* before);  // before nullptr: at the end
  void Unlink(TertProperty* property);
  // The engine's list: property goes just before the first entry of its
  // name, or to the end when no entry has that name.
  void InsertBeforeNamed(TertProperty* property);
  void RebuildNames() const;
  void NoteReferrer(TertProperty* property) const;

  mutable std::vector<TertProperty*> items_;
  TertProperty* owner_ = nullptr;  // set on a property's Inputs and Dependents
  // The engine's list only (every property carries two other lists, so
  // this part is not in them): the links, the count, whether items_
  // matches the links, and per interned lower-cased name its first entry
  // and its count.
  struct TNameEntry {
    TertProperty* first = nullptr;
    int count = 0;
  };
  struct TLinks {
    TertEngine* engine = nullptr;
    TertProperty* head = nullptr;
    TertProperty* tail = nullptr;
    int count = 0;
    bool settled = true;
    std::unordered_map<int, TNameEntry> names;
    bool names_valid = true;
  };
  std::unique_ptr<TLinks> ix_;
  // The engine whose own list this is; nullptr for any other list.
  TertEngine* ListEngine() const { return ix_ ? ix_->engine : nullptr; }
};

// Translation of a value through a lookup table: the table property's value
// names the table, the column property's value the result column ("Name"
// when empty). Not owning.
struct TertType {
  TertProperty* Table = nullptr;
  TertProperty* Column = nullptr;
};

class TertProperty : public TertPropertyBase {
 public:
  explicit TertProperty(TertEngine& engine);
  ~TertProperty() override;
  TertProperty(const TertProperty&) = delete;
  TertProperty& operator=(const TertProperty&) = delete;

  // ---- fields ----------------------------------------------------------------
  int32_t Number_ = 0;
  std::string Name;
  std::string ObjectName;
  std::string Selector;
  int32_t AuxNumber = 0;
  int32_t Tag = 0;
  std::string TreeName_;
  std::string PropertyName_;
  std::string ControlName;
  std::string ControlProperty;
  TertProperties Inputs{this};
  TertProperties Dependents{this};
  std::unique_ptr<IErtOperand> Operand;
  const TERTHelperItem* MappingRow = nullptr;
  Variant Value;
  std::unique_ptr<TertType> TypePair;
  TertProperty* CurrentClone = nullptr;
  TertProperty* Linked = nullptr;
  TertProperty* Origin = nullptr;
  std::vector<TertProperty*> Instances;
  // The small fields last, beside the private ones: one word for all.
  uint8_t Kind = kErtOrdinary;
  bool Changed = false;

  uint8_t State() const { return state_; }
  TertEngine& Engine() const { return engine_; }
  To3Object* Subset() const { return subset_; }
  To3Object* BoundObject() const { return bound_object_; }
  To3Object* OwnerObject() const { return owner_object_; }
  // The objects that list this property (one entry per listing).
  const std::vector<To3Object*>& Listers() const { return listers_; }
  // True when a template or collection keys the property (code-keyed or
  // index-keyed): no object it is listed by owns it.
  bool Shared() const { return holders_ && !holders_->keys.empty(); }
  // Registers with a subset object so that neither outlives the other's
  // reference.
  void SetSubset(To3Object* subset);
  // Binds the property to object under its PropertyName (and
  // BoundObject := object).
  void BindTo(To3Object* object);
  // OwnerObject := object, watched so that the property hears when the
  // object is freed (assigning the field directly skips that).
  void SetOwnerObject(To3Object* object);

  // ---- operations ------------------------------------------------------------
  void SetState(uint8_t state) override;
  void SetValue(Variant value);
  void SetInputValue(const Variant& value);
  std::string GetValueText() const;
  std::string GetObjectPropertyPath() const { return ControlName + "." + ControlProperty; }
  // direction 1: dependents' closure; 0 and 2: inputs' closure; else empty.
  std::vector<TertProperty*> GetClosure(int direction) const;
  void Recalculate();
  void AssignFrom(const TertProperty& source);
  void CopyValueToFees();

  // ---- TertPropertyBase --------------------------------------------------------
  int32_t Number() const override { return Number_; }
  const std::string& PropertyName() const override { return PropertyName_; }
  const std::string& TreeName() const override { return TreeName_; }
  void ObjectValueChanged(const Variant& value) override;
  void BeforeObjectDeletion(To3Object& object) override;
  void ReleaseForDeletedObject(To3Object& object) override;
  void ResetCloneLink() override { CurrentClone = nullptr; }
  TertPropertyBase* CloneForObject(To3Object& copy) override;
  bool IsSubsetElementProperty() const override { return Kind == kErtSubsetElement; }
  void BindAfterClone(To3Object& object) override;
  void JoinEngineList() override;
  std::string MappedRuleName() const override;
  std::string MappedO3Property() const override;
  Variant MappedEmptyValue() const override;
  // BoundObject := object, watched (see SetOwnerObject).
  void SetBoundObject(To3Object* object) override;
  To3Object* GetBoundObject() const override { return bound_object_; }
  void SetLinked(TertPropertyBase* linked) override;
  TertPropertyBase* GetLinked() const override { return Linked; }
  TertPropertyBase* GetOrigin() const override { return Origin; }
  std::string ValueText() const override { return GetValueText(); }
  void AddDependent(TertPropertyBase* property) override;
  void RemoveDependent(TertPropertyBase* property) override;
  void MarkDependentsDirty() override;
  void WatchedObjectGone(To3Object& object) override;
  void AddHolder(To3Object& holder) override;
  void AddKeyHolder(To3Object& holder) override;
  void ListedBy(To3Object& object) override;
  void UnlistedBy(To3Object& object) override;

 private:
  friend class TertEngine;
  friend class TertProperties;
  friend class TErtRuleFileReader;
  // The engine's interned id of the lower-cased Name (closures take each
  // name once).
  int NameId() const;
  // Calls visit for every property this one refers to; false when the
  // operand could not list its references.
  bool ForEachOutgoing(const std::function<void(TertProperty*)>& visit) const;
  // Registers this property as a referrer of target.
  void Refer(TertProperty* target);
  void CollectClosure(int direction, std::vector<TertProperty*>& result) const;
  // Drops every reference to gone (a property being freed).
  void Forget(const TertProperty* gone);
  // Tells the collections and subsets that hold this property that it goes.
  void LeaveHolders();
  // Stops watching the bound and owner objects.
  void Unwatch();
  // Writes Value into the bound object's published property named by the
  // mapping row (nothing without one); a value the property refuses is
  // logged.
  void WriteBack();

  uint8_t state_ = kErtNeverSet;
  // Registered with bound_object_ (owner_object_) as a watcher: set with
  // it, cleared when that object went or the watch stopped (the bound
  // object may stay until its listing goes).
  bool bound_watched_ = false;
  bool owner_watched_ = false;
  bool listed_ = false;  // in the engine's list
  int list_name_id_ = -1;  // the name id it is indexed under there
  // The interned id of the lower-cased Name (checked against Name on use).
  mutable int name_id_ = -1;
  TertEngine& engine_;
  To3Object* subset_ = nullptr;
  To3Object* bound_object_ = nullptr;
  To3Object* owner_object_ = nullptr;
  uint32_t bound_slot_ = 0;  // the numbers of the two watcher entries
  uint32_t owner_slot_ = 0;
  // Not owned: the objects that hold this property, and those among them
  // that key it (made with the first holder: most properties have none).
  struct THolders {
    std::vector<To3Object*> all;
    std::vector<To3Object*> keys;
  };
  std::unique_ptr<THolders> holders_;
  std::vector<To3Object*> listers_;      // not owned; each lists this property
  std::vector<TertProperty*> referrers_;  // may refer to this one (a superset)
  // The engine's list: neighbours.
  TertProperty* list_prev_ = nullptr;
  TertProperty* list_next_ = nullptr;
};

// The storage of one engine's properties: slots of one property's size in
// blocks that double with the form (to 2 MiB; the kernel may back such a
// block with huge pages), so a form of many instances costs few allocations
// and few page faults. A freed slot is reused (not under AddressSanitizer:
// there it stays poisoned, so a stale pointer is still reported). Owned by
// the engine; it owns the blocks, the engine the properties built in them.
class TErtPropertyPool {
 public:
  TErtPropertyPool() = default;
  ~TErtPropertyPool();
  TErtPropertyPool(const TErtPropertyPool&) = delete;
  TErtPropertyPool& operator=(const TErtPropertyPool&) = delete;

  // Room for one property (not live until MarkLive).
  void* Allocate();
  void MarkLive(const TertProperty* property);
  // The property no longer counts as live (its destructor has not run yet).
  void MarkGone(const TertProperty* property);
  // Gives back the room of a gone property whose destructor has run.
  void Recycle(void* room);
  // True when property is a live property of this pool (any pointer may be
  // asked: a stale one, one of another engine).
  bool Holds(const TertProperty* property) const;
  size_t Live() const { return live_; }
  // Calls visit for every live property (in storage order); visit may free
  // properties.
  void ForEach(const std::function<void(TertProperty&)>& visit) const;

 private:
  struct TBlock {
    unsigned char* base = nullptr;
    size_t slots = 0;
    size_t used = 0;  // slots handed out at least once
    size_t bytes = 0;
    std::vector<uint8_t> live;
  };
  // The block holding address, or nullptr.
  TBlock* Find(const void* address) const;
  std::vector<std::unique_ptr<TBlock>> blocks_;   // in the order made
  std::vector<TBlock*> by_address_;               // sorted by base
  void* free_ = nullptr;  // the last slot given back; each holds the one before
  size_t live_ = 0;
};

// The lines of the rule-engine log and of the extended log.
using TErtLogSink = std::function<void(int level, const std::string& text)>;

// The rule engine's store of properties (the factory's part of it).
class TertEngine : public IRulePropertyIndex {
 public:
  TertEngine();
  ~TertEngine() override;
  TertEngine(const TertEngine&) = delete;
  TertEngine& operator=(const TertEngine&) = delete;

  // A new property, appended to All() under name.
  TertProperty* NewProperty(std::string_view name);
  // The engine's list of all properties (owns nothing).
  TertProperties& All() { return all_; }
  const TertProperties& All() const { return all_; }
  // Number := position, 0..n-1.
  void Renumber();
  // Frees one property after clearing every reference to it.
  void FreeProperty(TertProperty* property);
  // Every property forgets the objects of the tree (and the objects their
  // properties), for freeing the engine before a living tree.
  void DetachFromTree();
  // Rebuilds every property's referrers from the references themselves
  // (after fields were written directly; FreeProperty does so by itself
  // after NewProperty).
  void RebuildReferences();

  // The rule-engine log ("ERT.log") and the extended log.
  void SetLog(TErtLogSink sink) { log_ = std::move(sink); }
  // The highest level the log writes (none: every level).
  void SetLogLevel(std::function<int()> level) { log_level_ = std::move(level); }
  void SetExtendedLog(TErtLogSink sink) { extended_log_ = std::move(sink); }
  bool Logging() const { return static_cast<bool>(log_); }
  // True when a line of level would be written: the text of a line is made
  // only then.
  bool LogsAt(int level) const { return log_ && (!log_level_ || level <= log_level_()); }
  void Log(int level, const std::string& text) const {
    if (log_) log_(level, text);
  }
  void ExtendedLog(int level, const std::string& text) const {
    if (extended_log_) extended_log_(level, text);
  }

  // The recalculation cycle after an event: passes while one recalculated
  // something, at most 11; logs the cycle when more than 5 ran. Returns the
  // number of passes.
  int RecalculateAfterEvent(std::string_view eventName);
  // For every property of the list with Changed set and Kind 0, in order:
  // send (nothing without a sender), State := 2, Changed := False.
  void PushChangedValues(const std::function<void(TertProperty&)>& send);

  // IRulePropertyIndex
  int Count() const override { return all_.GetCount(); }
  TertPropertyBase* Item(int index) const override { return all_.GetItem(index); }

  // Properties made so far and still alive.
  size_t LiveProperties() const { return pool_.Live(); }

 private:
  friend class TertProperties;
  friend class TertProperty;

  // The properties live in pool_ (made by MakeProperty, freed by
  // FreeProperty or the destructor); all_ links them.
  TErtPropertyPool pool_;
  TertProperties all_;
  TErtLogSink log_;
  std::function<int()> log_level_;
  // References: stale after NewProperty (its fields may be written directly);
  // sweep when an operand could not list its references.
  bool references_stale_ = false;
  bool sweep_operands_ = false;
  // Closures: interned lower-cased names and the mark of the current walk.
  std::unordered_map<std::string, int> name_ids_;
  std::vector<const std::string*> name_texts_;  // by id: the keys of name_ids_
  std::vector<uint32_t> name_marks_;
  uint32_t closure_epoch_ = 0;
  int InternName(const std::string& name);
  // A new property (listed at the end when listed).
  TertProperty* MakeProperty(std::string_view name, bool listed);
  // Unlists the property from every object and stops every watch.
  void Release(TertProperty& property);
  TErtLogSink extended_log_;
  bool destroying_ = false;
  // Dirty bookkeeping of the list: properties that became dirty since the
  // last pass, and each property's position (valid unless stale).
  std::vector<TertProperty*> dirty_;
  std::unordered_map<const TertProperty*, int> position_;
  bool positions_stale_ = true;
  void RebuildPositions();
};

// The log text of a value: "Empty", "Null", texts as they are, Booleans
// "true"/"false", numbers with "." as the decimal separator.
std::string ERTValueToLogText(const Variant& value);

}  // namespace kuvo
