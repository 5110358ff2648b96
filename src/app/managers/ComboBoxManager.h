#pragma once
// To3ComboBoxManager: keeps the item list and the shown value of one combo
// box field in step with the document model. The items come from a
// dictionary table (the field's DBCursor), from a database relation of the
// model (the field's DBRelation) or from the entities of a collection (a
// To3Combobox with a CollectionName); the manager follows the field's change
// notifications and refills the list whenever its source changes.
//
// The file also holds two small helpers the managers of this folder share:
// the data dictionary they read lists from, and the client's Booleans.
//
// Ownership: the session's manager list owns the manager; Field is a plain
// reference, watched, so a field freed first leaves the manager idle.
// Thread safety: REQUIRES the session lock for every member.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "AppLog.h"
#include "ManagerHooks.h"
#include "ServerUser.h"
#include "o3Object.h"

namespace kuvo {

class TFQDataBase;
class TStringList;
class TUser;
class To3Field;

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
  TManagerHandlers hooks_;  // the field's change event
};

}  // namespace kuvo
