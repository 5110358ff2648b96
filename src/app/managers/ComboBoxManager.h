#pragma once
// To3ComboBoxManager: keeps the item list and the shown value of one combo
// box field in step with the document model. The items come from a
// dictionary table (the field's DBCursor), from a database relation of the
// model (the field's DBRelation) or from the entities of a collection (a
// To3Combobox with a CollectionName); the manager follows the field's change
// notifications and refills the list whenever its source changes.
//
// The file also holds the small hooks that the managers of this folder use
// to attach themselves to model objects and session events without leaving
// anything behind when they go: a hook reaches its manager only while the
// manager lives, and the manager recognises (and removes) the hooks that are
// still its own.
//
// Ownership: the session's manager list owns the manager; Field is a plain
// reference, watched, so a field freed first leaves the manager idle.
// Thread safety: REQUIRES the session lock for every member.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "AppLog.h"
#include "ServerUser.h"
#include "o3Object.h"

namespace kuvo {

class TFQDataBase;
class TStringList;
class TUser;
class To3Field;

// A change event of a model object that belongs to one manager.
template <class Manager>
struct TManagerChange {
  std::weak_ptr<const void> alive;  // expires with the manager
  Manager* manager;
  void (Manager::*method)(To3Object* sender, uint8_t operation);
  void operator()(To3Object* sender, uint8_t operation) const {
    if (!alive.expired()) (manager->*method)(sender, operation);
  }
};

// A session event handler that belongs to one manager; what the handler
// raises is logged under where ("Class.Method") and goes no further.
template <class Manager>
struct TManagerHandler {
  std::weak_ptr<const void> alive;
  Manager* manager;
  void (Manager::*method)(TServerUser& user);
  const char* where;
  void operator()(TServerUser& user) const {
    if (alive.expired()) return;
    try {
      (manager->*method)(user);
    } catch (...) {
      LogCurrentAppError(where);
    }
  }
};

// Whether object's change event is manager's own.
template <class Manager>
bool HoldsManagerChange(const To3Object& object, const Manager* manager) {
  const auto* hook = object.ChangeEvent().template target<TManagerChange<Manager>>();
  return hook && hook->manager == manager;
}

// Clears object's change event when it is still manager's own.
template <class Manager>
void DropManagerChange(To3Object* object, const Manager* manager) {
  if (object && HoldsManagerChange(*object, manager)) object->SetOwnChangeEvent({});
}

// Unregisters the session handler of the name when it is manager's own (a
// later manager may have registered the same name meanwhile).
template <class Manager>
void DropManagerHandler(TServerUser& user, std::string_view name, const Manager* manager) {
  const TEventHandler* handler = user.Handlers().Find(name);
  if (!handler) return;
  const auto* hook = handler->template target<TManagerHandler<Manager>>();
  if (hook && hook->manager == manager) user.UnregisterHandler(name);
}

// The data dictionary the managers read lists from: the storage's, else
// the session's own; nullptr without a connection.
TFQDataBase* ManagerDictionary(TUser& user);

// A Boolean of the client: "true"/"false" in any letter case or a number
// (not 0 is true); anything else reads as false.
bool ClientBoolean(std::string_view text);

class To3ComboBoxManager : public TCustomManager, public IO3ObjectWatcher {
 public:
  // Takes the field's table, refreshes a collection combo box's items,
  // fills the list and becomes the field's change event.
  To3ComboBoxManager(TUser& user, To3Field& field);
  // Gives the field's change event back (when still its own).
  ~To3ComboBoxManager() override;
  To3ComboBoxManager(const To3ComboBoxManager&) = delete;
  To3ComboBoxManager& operator=(const To3ComboBoxManager&) = delete;

  // Second start pass: a collection combo box rebuilds its items, which
  // reach FillItems through Combobox_OnChange (operation 1).
  void Run();
  // The field's change event: operation 5 (table changed), 6 (relation
  // changed, or the relation's values refreshed), 1 (a combo box's items
  // rebuilt; else a country field tells its panel's manager).
  void Combobox_OnChange(To3Object* sender, uint8_t operation);

  const std::string& DBCursor() const { return db_cursor_; }
  const std::string& DBRelation() const { return db_relation_; }
  const std::string& CollectionName() const { return collection_name_; }
  To3Field* Field() const { return field_; }

  void WatchedObjectGone(To3Object& object) override;

 private:
  // Sends the items and the value of field (nothing without a list).
  void FillItems(To3Field& field);
  // The item list of the current source; nullptr when there is none.
  std::unique_ptr<TStringList> ItemsOf(To3Field& field);
  // Clears the sender's other sources without hearing its notifications.
  void ClearSenderSources(To3Field& field, bool cursor, bool relation, bool collection);

  TUser& user_;
  std::string db_cursor_;
  std::string db_relation_;
  std::string collection_name_;
  To3Field* field_ = nullptr;  // watched
  bool clearing_ = false;      // inside ClearSenderSources
  std::shared_ptr<const void> alive_ = std::make_shared<int>(0);
};

}  // namespace kuvo
