#pragma once
// The session side of a repeating group of the filing form: one manager per
// collection with a collection control ("TE3_COLLECTION"). It feeds the
// control's three-column grid (one row per visible entry, nested collections
// as header rows), shows the controls of the selected row, creates and
// deletes entries, and follows every change of the collection in the model.
// Attached-document collections derive from it and override its virtual
// operations.
//
// Ownership: the session's manager list owns the manager; the collection
// (not owned) refers to it as its manager. Every handler and change event it
// installs reaches it only while it lives; freeing it unregisters the
// handlers still bound to it and clears the change events still its own.
// When its collection is freed first, the manager lets go of the client
// binding and leaves the session's list.
//
// REQUIRES for everything: the session lock held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DataListServer.h"
#include "ManagerHooks.h"
#include "o3Object.h"

namespace kuvo {

class TServerUser;
class TUser;
class To3Collection;
class To3CollectionItem;
class To3CustomCollection;


// Whether the session may change its model: not with the option
// AccessRights "ro", nor when the loaded application is read-only.
bool SessionMayEdit(TUser& session);
// INPUT name as a whole number; nullopt when it is missing or not one.
std::optional<int32_t> InputNumber(TServerUser& session, const std::string& name);
// Takes manager out of the session's manager list, which frees it when the
// list held the last reference: the caller touches nothing of it afterwards.
void LeaveManagerList(TUser& session, const TCustomManager* manager);
// "<page ControlName>." of the nearest page among object and its ancestors;
// "" when there is none.
std::string PagePrefixOf(To3Object* object);

class To3CollectionManager : public TDGDataListServer, public TCustomManager, public IO3ObjectWatcher {
  KUVO_CLASS_INFO(To3CollectionManager, TDGDataListServer)

 public:
  // One grid row: "<col0><|><col1><|><col2>" and its model object.
  struct TRow {
    std::string text;
    To3Object* object;
  };
  // One New menu line: the template's Content and the template, or "-" and nullptr.
  struct TMenuLine {
    std::string text;
    To3CollectionItem* item;
  };

  // Installs the change event on the collection, its entry templates and its
  // nested collections (with theirs).
  To3CollectionManager(TUser& session, To3Collection* collection);
  ~To3CollectionManager() override;

  // Binds the grid, the buttons and the events on the client; reads the
  // address-book style sheets; builds the New menu; shows the first nested
  // part; fills the grid when the collection's page is active. Nothing
  // without a collection.
  virtual void Initialize();
  void InitGrid() override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;

  void BuildRows();
  virtual void RefreshGrid();
  void BuildNewMenu();
  void SyncSelection();
  void HideNested(To3Object* collection);
  void ShowFirstNested(To3Object* collection);
  void ShowTemplate(To3Object* object);

  // Event handlers (INPUT as the client sends it).
  virtual void OnSelectCell();
  virtual void OnReadData();
  void OnEventsOn();
  virtual void OnNewClick();
  virtual void OnDeleteClick();
  void OnCollButtonClick();
  // The model's change hook: 1 child added, 3 child removed, 4 changed.
  virtual void ObjectChanged(To3Object* object, uint8_t operation);

  // The address-book exchange (CollectionExchange.cpp).
  virtual void OnFromAddressBookClick();  // opens the address book to take a person
  virtual void OnFromAddressBookDone();   // the address book window closed
  virtual void OnToAddressBookClick();    // sends the shown entry to the address book
  virtual void OnToAddressBookDone();     // the client's values were applied
  // Runs the style sheet of the line "<-1 or 0>_<name>" of AddressBookXsl
  // on source into target (nothing without that line or when the run fails).
  void TransformPerson(const std::string& source, const std::string& target, const std::string& name,
                       bool exportDir);
  // The entity's data form through its export style sheet into persons.xml.
  void ExportPerson(To3Object& entity);
  // The To3Entity of Rows at SelectedRow; nullptr for none.
  To3Object* SelectedEntity() const;

  // The collection was freed: the manager lets go of it and leaves the
  // session's list.
  void WatchedObjectGone(To3Object& object) override;

  To3Collection* Collection() const { return collection_; }
  To3Object* CurrentObject() const { return current_object_; }
  To3Object* CurrentCollection() const { return current_collection_; }
  To3Object* PendingEntity() const { return pending_entity_; }
  const std::vector<std::string>& AddressBookXsl() const { return address_book_xsl_; }
  const std::vector<TRow>& Rows() const { return rows_; }
  const std::vector<TMenuLine>& NewMenuItems() const { return new_menu_items_; }
  const std::string& GridName() const { return grid_name_; }
  const std::string& ControlName() const { return control_name_; }
  const std::string& PagePrefix() const { return page_prefix_; }
  const std::string& DataListName() const { return data_list_name_; }
  const std::string& ReadDataEvent() const { return read_data_event_; }
  const std::string& EventsOnEvent() const { return events_on_event_; }
  int32_t SelectedRow() const { return selected_row_; }
  bool ReadPending() const { return read_pending_; }
  bool SavedInitializing() const { return saved_initializing_; }
  bool FirstFill() const { return first_fill_; }
  bool HasImages() const { return has_images_; }
  bool NoNestedCollections() const { return no_nested_collections_; }
  TManagerHandlers& Handlers() { return handlers_; }

 protected:
  // The object of row, or nullptr outside Rows.
  To3Object* RowObject(int32_t row) const;
  // Registers name to run body unless the session is read-only.
  void RegisterEditing(const std::string& name, std::function<void()> body);
  // Delete and the address-book buttons; address book only with the right.
  void SetDeleteEnabled(bool enabled);
  void SetAddressBookEnabled(bool enabled);
  // The objects that carry this manager's change event: for the collection
  // and each nested collection, itself, its entry templates and its entries.
  void ForEachHooked(const std::function<void(To3Object&)>& fn) const;
  void HookCollection(To3Object& collection);
  void ReadAddressBookXsl();
  void ShowRow(To3Object* object);
  void HidePrevious(To3Object* object);
  void ShowNoRow();
  // Drops every plain reference into the subtree of gone.
  void ForgetObject(const To3Object* gone);
  void Unbind();

  // ---- fields, in the declared order of the design ------------------------------------------
  To3Object* current_object_ = nullptr;
  std::vector<std::string> address_book_xsl_;
  std::string last_control_name_;
  To3Object* current_collection_ = nullptr;
  std::string read_data_event_;
  std::string events_on_event_;
  bool no_nested_collections_ = true;
  bool has_images_ = false;
  std::string data_list_name_;
  To3Object* pending_entity_ = nullptr;
  bool saved_initializing_ = false;
  bool read_pending_ = false;
  std::string grid_name_;
  std::string control_name_;
  std::string page_prefix_;
  bool first_fill_ = true;
  std::vector<TRow> rows_;
  std::vector<TMenuLine> new_menu_items_;
  int32_t selected_row_ = 0;
  To3Collection* collection_;  // not owned; nullptr once freed

 private:
  TUser& user_;
  bool bound_ = false;  // Initialize registered the data list
  TManagerHandlers handlers_;
};

// Joins the collection and grid collection managers to the session's
// manager table: creators, and the start of every collection manager
// (subclasses included) in the first pass.
void RegisterCollectionManagers();

}  // namespace kuvo
