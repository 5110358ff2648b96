/*
 * Binds a collection of the object model to a three-column grid on the client and keeps the two in
 * step. The constructor hooks the model's change events, which are routed to ObjectChanged.
 * Initialize then names the grid and data list, registers the event handlers and builds the New
 * menu; Unbind undoes all of this, either from the destructor or when the watched collection is
 * destroyed. A row change is a round trip: OnSelectCell stores the row and asks the client for the
 * shown entity's values, OnReadData shows the row, and OnEventsOn ends the cycle. rows_, the
 * current object and collection, and the pending entity are shared by every step and are dropped
 * when the objects they point into leave the model.
 */
#include "CollectionManager.h"

#include <libxml/tree.h>

#include <algorithm>
#include <utility>

#include "AppLog.h"
#include "FileUtils.h"
#include "GridCollectionManager.h"
#include "Settings.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "XmlDoc.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The right to create an address-book contact.
constexpr int kCreateContactRight = 20201;
// Separates the fields of a row text and of a New menu line. An entity row "<|>img<|>Name" splits
// into "", "img" and "Name", which are the texts of grid columns 0, 1 and 2.
constexpr const char* kCellSeparator = "<|>";
// The system colour code of the window background.
constexpr int32_t kWindowColor = -16777211;

// A null object is neither a collection nor an entity, so callers need no separate null check.
bool IsCollection(const To3Object* o) { return o && o->InheritsFrom(To3Collection::StaticClassInfo()); }
bool IsEntity(const To3Object* o) { return o && o->InheritsFrom(To3Entity::StaticClassInfo()); }
// True when o is the ancestor itself or lies anywhere below it, found by walking up the parents; a
// null o gives false.
bool Within(const To3Object* o, const To3Object* ancestor) {
  for (; o; o = o->Parent())
    if (o == ancestor) return true;
  return false;
}

// Field i (from 0) of a row text.
std::string RowField(const std::string& text, int32_t i) {
  const std::vector<std::string> fields = SplitFields(text, kCellSeparator);
  // A negative or out-of-range index gives an empty text. For example, field 2 of "<|>img<|>Name"
  // is "Name", while field 5 is "".
  return i >= 0 && static_cast<size_t>(i) < fields.size() ? fields[static_cast<size_t>(i)] : std::string();
}

// Every To3Field of the subtree in the order of a property search (each
// child's subtree first, then the child; the object itself last).
void CollectFields(To3Object* object, std::vector<To3Field*>& out, int depth = 0) {
  // Subtrees deeper than kMaxTreeDepth are skipped silently rather than walked.
  if (depth > kMaxTreeDepth) return;
  for (To3Object* c : object->Children()) CollectFields(c, out, depth + 1);
  if (auto* field = dynamic_cast<To3Field*>(object)) out.push_back(field);
}

}  // namespace

// ---- helpers -------------------------------------------------------------------------------

bool SessionMayEdit(TUser& session) {
  // Only the exact text "ro" blocks editing here. A session without an application is otherwise
  // editable.
  if (session.Options().AccessRights == "ro") return false;
  return !(session.Application && session.Application->ReadOnly());
}

std::optional<int32_t> InputNumber(TServerUser& session, const std::string& name) {
  // Integers outside the int32 range and values that are neither integer nor text give no number.
  // For example, " 12 " gives 12 and 3000000000 gives nothing.
  const Variant value = session.GetInput(name);
  if (value.IsInteger()) {
    const int64_t v = value.IntegerValue();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (!value.IsText()) return std::nullopt;
  return TryStrToInt(Trim(value.TextValue()));
}

void LeaveManagerList(TUser& session, const TCustomManager* manager) {
  auto& managers = session.Managers();
  // An absent manager leaves the list unchanged.
  auto it = std::find_if(managers.begin(), managers.end(), [manager](const auto& m) { return m.get() == manager; });
  if (it == managers.end()) return;
  // The owner is moved out before the erase. If it was the last owner, the manager is destroyed
  // when freed leaves scope, which is after the list has finished erasing.
  std::shared_ptr<TCustomManager> freed = std::move(*it);
  managers.erase(it);
}

std::string PagePrefixOf(To3Object* object) {
  To3Object* page = FindSelfOrParentOfClass(object, To3Page::StaticClassInfo());
  // With no enclosing page the prefix is empty, so control names are sent unqualified.
  return page ? page->ControlName() + "." : std::string();
}

// ---- creation and binding ------------------------------------------------------------------

To3CollectionManager::To3CollectionManager(TUser& session, To3Collection* collection)
    : TDGDataListServer(session), collection_(collection), user_(session), handlers_(session, this) {
  // A manager without a collection stays inert: every later method returns early on a null
  // collection_.
  if (!collection_) return;
  // Registers this manager as a watcher, so that destroying the collection reaches
  // WatchedObjectGone.
  collection_->AddWatcher(this);
  HookCollection(*collection_);
  // Only direct child collections are hooked; collections nested deeper are not.
  for (To3Object* child : collection_->Children())
    if (IsCollection(child)) HookCollection(*child);
}

To3CollectionManager::~To3CollectionManager() {
  // Errors from unbinding are logged so that none leaves the destructor.
  try {
    Unbind();
  } catch (...) {
    LogCurrentAppError("To3CollectionManager.Destroy");
  }
}

void To3CollectionManager::Unbind() {
  // Handlers are released first, so no registered event reaches this manager while it is being
  // taken apart.
  handlers_.Release();
  if (collection_) {
    ForEachHooked([this](To3Object& o) {
      // A change event is cleared only where this manager's handlers own it, so a hook set by
      // someone else stays in place.
      if (handlers_.OwnsChangeEvent(o)) o.SetOwnChangeEvent({});
    });
    // The collection's manager slot is cleared only when it still points to this manager.
    if (collection_->Manager() == static_cast<TCustomManager*>(this)) collection_->SetManager(nullptr);
    collection_->RemoveWatcher(this);
  }
  // A second call finds bound_ false and collection_ null, so Unbind can run more than once.
  if (bound_) {
    bound_ = false;
    user_.SetOutputStr(grid_name_ + ".DataList", "");
    // The data list is removed only if the name is still registered to this manager.
    if (user_.DataLists().Find(data_list_name_) == static_cast<IDataListServer*>(this))
      user_.RemoveDGDataListServer(data_list_name_);
  }
  collection_ = nullptr;
  // A null argument makes ForgetObject drop every pointer, the rows and the menu.
  ForgetObject(nullptr);
}

void To3CollectionManager::WatchedObjectGone(To3Object& object) {
  // Other watched objects are ignored.
  if (&object != collection_) return;
  collection_ = nullptr;  // its subtree goes with it: nothing to unhook
  Unbind();
  LeaveManagerList(user_, this);  // last: may free this manager
}

// Visits the same objects that HookCollection and BuildNewMenu hook: the collection, its
// collection-item templates and its entity children, then the same for each direct child
// collection.
void To3CollectionManager::ForEachHooked(const std::function<void(To3Object&)>& fn) const {
  if (!collection_) return;
  auto one = [&fn](To3Object& c) {
    fn(c);
    if (auto* custom = dynamic_cast<To3CustomCollection*>(&c)) {
      for (int i = 0; i < custom->TemplateCount(); ++i)
        if (auto* item = dynamic_cast<To3CollectionItem*>(custom->GetTemplate(i))) fn(*item);
    }
    for (To3Object* child : c.Children())
      if (IsEntity(child)) fn(*child);
  };
  one(*collection_);
  for (To3Object* child : collection_->Children())
    if (IsCollection(child)) one(*child);
}

void To3CollectionManager::HookCollection(To3Object& collection) {
  // A single event serves the collection and all its templates, and every change it reports goes
  // to ObjectChanged.
  const To3ChangeEvent event =
      handlers_.ChangeEvent([this](To3Object* o, uint8_t operation) { ObjectChanged(o, operation); });
  collection.SetOwnChangeEvent(event);
  auto* custom = dynamic_cast<To3CustomCollection*>(&collection);
  for (int i = 0; custom && i < custom->TemplateCount(); ++i)
    if (auto* item = dynamic_cast<To3CollectionItem*>(custom->GetTemplate(i))) item->SetOwnChangeEvent(event);
}

void To3CollectionManager::RegisterEditing(const std::string& name, std::function<void()> body) {
  handlers_.Register(name, [this, body = std::move(body)] {
    // The right is checked each time the event fires, not at registration, so a session that turns
    // read-only later is blocked from then on.
    if (SessionMayEdit(user_)) body();
  });
}

void To3CollectionManager::Initialize() {
  if (!collection_) return;
  for (To3Object* child : collection_->Children())
    if (IsCollection(child) && child->Visible()) no_nested_collections_ = false;
  page_prefix_ = PagePrefixOf(collection_);
  control_name_ = collection_->ControlName();
  read_data_event_ = control_name_ + "_CallbackForReadData";
  events_on_event_ = control_name_ + "_CallbackForEventsOn";
  // Example: control "Coll1" on page "Page1" gives the grid "Page1.Coll1DrawGrid", the data list
  // "Coll1DataList" and the read event "Coll1_CallbackForReadData".
  const std::string ctl = page_prefix_ + control_name_;
  user_.SetOutputStr(ctl + ".DrawGrid.Name", control_name_ + "DrawGrid");
  grid_name_ = ctl + "DrawGrid";
  data_list_name_ = control_name_ + "DataList";
  // The data list is registered before bound_ is set, so that Unbind removes it again.
  user_.AddDataList(data_list_name_, this);
  bound_ = true;
  user_.SetOutputStr(grid_name_ + ".DataList", data_list_name_);

  const std::string selectEvent = grid_name_ + "_OnSelectCell";
  handlers_.Register(selectEvent, [this] { OnSelectCell(); });
  const bool documents = collection_->InheritsFrom(To3DocumentCollection::StaticClassInfo());
  // Document collections select on a double click; other collections select when the cell changes.
  user_.SetOutputStr(grid_name_ + (documents ? ".OnDLClick" : ".OnSelectCell"), selectEvent);
  user_.SetOutputStr(ctl + ".OnCollButtonClick", control_name_ + "_OnCollButtonClick");
  // Every handler that changes the model is shut for a read-only session,
  // also when the client sends its event directly.
  RegisterEditing(control_name_ + "_OnCollButtonClick", [this] { OnCollButtonClick(); });
  RegisterEditing(control_name_ + "_OnNewClick", [this] { OnNewClick(); });
  RegisterEditing(control_name_ + "_OnDeleteClick", [this] { OnDeleteClick(); });
  RegisterEditing(control_name_ + "_OnFromAddressBookClick", [this] { OnFromAddressBookClick(); });
  RegisterEditing(control_name_ + "_OnFromAddressBookClick_1", [this] { OnFromAddressBookDone(); });
  RegisterEditing(control_name_ + "_OnToAddressBookClick", [this] { OnToAddressBookClick(); });
  RegisterEditing(control_name_ + "_OnToAddressBookClick_1", [this] { OnToAddressBookDone(); });
  // The read-data and events-on handlers only show data, so they stay open to read-only sessions.
  handlers_.Register(read_data_event_, [this] { OnReadData(); });
  handlers_.Register(events_on_event_, [this] { OnEventsOn(); });

  ReadAddressBookXsl();
  BuildNewMenu();
  HideNested(collection_);
  ShowFirstNested(collection_);
  const To3Object* page = FindSelfOrParentOfClass(collection_, To3Page::StaticClassInfo());
  // Off the active page, the grid is first filled when a model change arrives or when the page
  // becomes active elsewhere.
  if (page && user_.Application && page == user_.Application->ActivePage()) RefreshGrid();
}

void To3CollectionManager::ReadAddressBookXsl() {
  address_book_xsl_.clear();
  const std::string fileName = GetAppConfigDir() + "xslt/addressbook.xml";
  // Without the file the list stays empty, so the address-book buttons stay disabled for every
  // row.
  if (!FileExists(fileName)) return;
  TXmlDoc doc;
  try {
    doc = TXmlDoc::ParseFile(fileName);
  } catch (const std::exception& e) {
    // A parse error leaves the list empty.
    LogAppError("To3CollectionManager.Initialize", std::string("addressbook.xml: ") + e.what());
    return;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // The first element of the name anywhere in the document, in document order.
  std::function<xmlNode*(xmlNode*, const char*, int)> find = [&](xmlNode* node, const char* name,
                                                                 int depth) -> xmlNode* {
    if (!node || depth > kMaxTreeDepth) return nullptr;
    if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    for (xmlNode* c = node->children; c; c = c->next)
      if (xmlNode* hit = find(c, name, depth + 1)) return hit;
    return nullptr;
  };
  auto attribute = [](xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    // A missing attribute gives an empty text.
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
  };
  // Each entry becomes "<direction>_<person name>=<style sheet>". For example, an import-persons
  // person named "Applicant" with xslfile "a.xsl" gives "0_Applicant=a.xsl".
  const std::pair<const char*, const char*> kDirections[] = {{"export-persons", "-1"}, {"import-persons", "0"}};
  for (const auto& [element, dir] : kDirections) {
    xmlNode* list = find(root, element, 0);
    // Only direct person children of the first matching list element count; a missing list adds
    // nothing.
    for (xmlNode* c = list ? list->children : nullptr; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "person") != 0) continue;
      address_book_xsl_.push_back(std::string(dir) + "_" + attribute(c, "name") + "=" + attribute(c, "xslfile"));
    }
  }
}

// ---- rows, menu and grid -------------------------------------------------------------------

void To3CollectionManager::BuildNewMenu() {
  new_menu_items_.clear();
  if (!collection_) return;
  const To3ChangeEvent event =
      handlers_.ChangeEvent([this](To3Object* o, uint8_t operation) { ObjectChanged(o, operation); });
  // Hooks the collection, its templates and its entity children, and adds one menu line per
  // collection-item template.
  auto addTemplates = [&](To3Collection& c) {
    c.SetOwnChangeEvent(event);
    for (int i = 0; i < c.TemplateCount(); ++i) {
      To3CollectionItem* item = c.GetCollectionItem(i);
      if (!item) continue;
      new_menu_items_.push_back({item->Content(), item});
      if (!item->ImageName().empty()) has_images_ = true;
      item->SetOwnChangeEvent(event);
    }
    for (To3Object* child : c.Children())
      if (IsEntity(child)) child->SetOwnChangeEvent(event);
  };
  addTemplates(*collection_);
  for (To3Object* child : collection_->Children()) {
    if (!IsCollection(child)) continue;
    // Each nested collection's templates are preceded by a "-" separator line, but only when the
    // menu already has lines. The menu indices therefore include the separators, and OnNewClick
    // relies on that.
    if (!new_menu_items_.empty()) new_menu_items_.push_back({"-", nullptr});
    addTemplates(*static_cast<To3Collection*>(child));
  }
  const std::string ctl = page_prefix_ + control_name_;
  user_.SetOutputStr(ctl + "._NewButtonMenuClear", "");
  for (const TMenuLine& line : new_menu_items_) {
    const std::string image = line.item ? line.item->ImageName() : "";
    const std::string shortCut = line.item ? line.item->ShortCut() : "";
    // Each client line is text<|>image<|>shortcut, in the order of new_menu_items_; a separator
    // gets an empty image and shortcut.
    user_.SetOutputStr(ctl + "._NewButtonMenuAddItem",
                       line.text + kCellSeparator + image + kCellSeparator + shortCut);
  }
}

void To3CollectionManager::BuildRows() {
  rows_.clear();
  if (!collection_) return;
  // Invisible entities get no row. The image comes from the first template with the entity's name,
  // and stays empty if that template is not a collection item.
  auto entityRows = [this](To3Collection& c) {
    for (To3Object* child : c.Children()) {
      if (!IsEntity(child) || !child->Visible()) continue;
      std::string image;
      for (int i = 0; i < c.TemplateCount(); ++i) {
        auto* item = c.GetCollectionItem(i);
        if (c.GetTemplate(i)->Name() != child->Name()) continue;
        if (item) image = item->ImageName();
        break;
      }
      rows_.push_back({kCellSeparator + image + kCellSeparator + child->Content(), child});
    }
  };
  entityRows(*collection_);
  for (To3Object* child : collection_->Children()) {
    if (!IsCollection(child) || !child->Visible()) continue;
    // A header row has only the indented name and no separator, so it fills column 0 alone.
    // Example: top entities A and B and a nested collection N holding C give rows A, B, N, C,
    // numbered 0 to 3.
    rows_.push_back({"  " + child->Content(), child});
    entityRows(*static_cast<To3Collection*>(child));
  }
}

To3Object* To3CollectionManager::RowObject(int32_t row) const {
  // Rows -1 and past the end give null, which callers take as "no row".
  return row >= 0 && static_cast<size_t>(row) < rows_.size() ? rows_[static_cast<size_t>(row)].object : nullptr;
}

void To3CollectionManager::InitGrid() {
  SetEmptyGrid(true);
  SetEmptyStr("");
  const std::string& g = grid_name_;
  user_.SetOutput(g + ".ColCount", Variant(int32_t{3}));
  // Column 0 is wider only when some template has an image; has_images_ is set by BuildNewMenu, so
  // the menu must be built first.
  user_.SetOutput(g + ".Columns[0].Width", Variant(int32_t{has_images_ ? 3 : 1}));
  user_.SetOutput(g + ".Columns[1].Width", Variant(int32_t{no_nested_collections_ ? 1 : 5}));
  user_.SetOutput(g + ".Columns[2].Width", Variant(int32_t{25}));
  user_.SetOutput(g + ".Columns[1].ColumnType", Variant(int32_t{2}));
  user_.SetOutput(g + ".Columns[2].WordWrap", Variant(false));
  user_.SetOutput(g + "._RowCount", Variant(int32_t{0}));
  user_.SetOutput(g + ".DrawLines", Variant(false));
  user_.SetOutputStr(g + "._RedrawSize", "");
  user_.SetOutput(g + ".ShowHint", Variant(true));
}

void To3CollectionManager::GetCell(int32_t col, int32_t row, int32_t& a, int32_t& /*b*/, int32_t& c,
                                   std::string& text) {
  // Every cell gets the window background colour; header rows additionally set a to 3.
  c = kWindowColor;
  if (To3Object* object = RowObject(row)) {
    text = RowField(rows_[static_cast<size_t>(row)].text, col);
    if (IsCollection(object)) a = 3;
  }
  // Only on the first fill after binding, and only once, row 0 is selected if there are rows.
  if (!first_fill_) return;
  if (!rows_.empty()) user_.SetOutput(grid_name_ + "._Row", Variant(int32_t{0}));
  user_.SetOutput(page_prefix_ + control_name_ + ".LeftPanelTabOrder", Variant(int32_t{0}));
  first_fill_ = false;
}

void To3CollectionManager::RefreshGrid() {
  BuildRows();
  // Rows are rebuilt even before binding, so RowObject works; the client is told nothing until the
  // grid has a name.
  if (grid_name_.empty()) return;  // not bound yet
  user_.SetOutput(grid_name_ + "._RowCount", Variant(static_cast<int32_t>(rows_.size())));
  SetEmptyGrid(rows_.empty());
  user_.SetOutputStr(grid_name_ + "._RedrawSize", "");
  RefreshData(0, -1);
}

// ---- showing parts -------------------------------------------------------------------------

void To3CollectionManager::HideNested(To3Object* collection) {
  auto hide = [this](const To3Object* o) {
    user_.SetOutput(page_prefix_ + o->ControlName() + ".Visible", Variant(false));
    user_.SetOutput(page_prefix_ + o->ControlName() + ".Enabled", Variant(false));
  };
  // Hides and disables the nested collections and the templates of a custom collection; null hides
  // nothing.
  if (!collection) return;
  for (To3Object* child : collection->Children())
    if (IsCollection(child)) hide(child);
  if (auto* custom = dynamic_cast<To3CustomCollection*>(collection))
    for (int i = 0; i < custom->TemplateCount(); ++i) hide(custom->GetTemplate(i));
}

void To3CollectionManager::ShowFirstNested(To3Object* collection) {
  if (!collection) return;
  for (To3Object* child : collection->Children()) {
    if (!IsCollection(child)) continue;
    // Only the first nested collection is made visible, and it is not enabled.
    user_.SetOutput(page_prefix_ + child->ControlName() + ".Visible", Variant(true));
    break;
  }
  auto* custom = dynamic_cast<To3CustomCollection*>(collection);
  if (custom && custom->TemplateCount() > 0)
    user_.SetOutput(page_prefix_ + custom->GetTemplate(0)->ControlName() + ".Visible", Variant(true));
}

void To3CollectionManager::ShowTemplate(To3Object* object) {
  auto* custom = IsCollection(object) ? dynamic_cast<To3CustomCollection*>(object) : nullptr;
  if (!custom || custom->TemplateCount() == 0) return;
  To3Object* first = custom->GetTemplate(0);
  user_.SetOutput(page_prefix_ + first->ControlName() + ".Visible", Variant(true));
  // A copy shows the template's default values; freed at once.
  std::unique_ptr<To3Object> copy(first->CopyTree(nullptr));
  // The unique_ptr frees the copy even if collecting its values throws.
  user_.CollectObjectValues(copy.get(), true);
}

void To3CollectionManager::SetDeleteEnabled(bool enabled) {
  const std::string ctl = page_prefix_ + control_name_;
  // The control name is empty only before Initialize, so nothing is sent then.
  if (!ctl.empty()) user_.SetOutput(ctl + "Delete.Enabled", Variant(enabled));
}

void To3CollectionManager::SetAddressBookEnabled(bool enabled) {
  const std::string ctl = page_prefix_ + control_name_;
  if (ctl.empty()) return;
  // The right is asked as a visible user: a user sees it only through a
  // group of its own groups.
  const bool e = enabled && user_.CanSeeUsers(kCreateContactRight);
  // Both address-book buttons switch together.
  user_.SetOutput(ctl + "FromAddressBook.Enabled", Variant(e));
  user_.SetOutput(ctl + "ToAddressBook.Enabled", Variant(e));
}

void To3CollectionManager::SyncSelection() {
  if (!collection_) return;
  if (auto* current = dynamic_cast<To3Collection*>(current_collection_)) {
    // The current collection selects the current object only if that object is an entity.
    current->SetSelectedItem(IsEntity(current_object_) ? current_object_ : nullptr);
    // The top collection mirrors the current collection's selection; with no current collection
    // its selection is cleared.
    collection_->SetSelectedItem(current->SelectedItem());
  } else {
    collection_->SetSelectedItem(nullptr);
  }
}

void To3CollectionManager::ForgetObject(const To3Object* gone) {
  auto drop = [gone](auto*& p) {
    // With a gone object, only pointers into its subtree are cleared; a null pointer stays null.
    if (!gone || Within(p, gone)) p = nullptr;
  };
  drop(current_object_);
  drop(current_collection_);
  drop(pending_entity_);
  if (!gone) {
    rows_.clear();
    new_menu_items_.clear();
  }
}

// ---- row change cycle ----------------------------------------------------------------------

void To3CollectionManager::OnSelectCell() {
  // A row that is no number changes nothing; one outside a non-empty grid
  // neither (an empty grid still shows its "no row" state).
  const std::optional<int32_t> row = InputNumber(user_, "Row");
  // Example: with rows present, a row of 7 in a four-row grid is ignored, while row 2 is taken.
  if (row && (RowObject(*row) || rows_.empty())) {
    selected_row_ = *row;
    To3Object* object = RowObject(selected_row_);
    // Only an empty grid gets here. The read callback goes straight to ShowNoRow.
    if (!object) {
      user_.SetOutput("Client._Callback", Variant::Array({Variant(read_data_event_)}));
      read_pending_ = true;
    } else if (object != current_object_ && !read_pending_) {
      if (IsEntity(current_object_)) {
        // The values of the entity shown so far go into the model first.
        if (user_.Application) user_.Application->SetCurrentObject(current_object_);
        // The client sends the entity's values and then fires the read-data event.
        user_.RequestGUIValues(current_object_, read_data_event_);
      } else {
        user_.SetOutput("Client._Callback", Variant::Array({Variant(read_data_event_)}));
      }
      // Cleared again by OnEventsOn, or by ShowNoRow when there is no row.
      read_pending_ = true;
    }
  }
  // Any earlier status text is cleared on every selection.
  user_.SetOutputStr("FormMain.lblStatus.Caption", "");
}

void To3CollectionManager::HidePrevious(To3Object* object) {
  auto show = [this](const To3Object* o, const char* property, bool value) {
    user_.SetOutput(page_prefix_ + o->ControlName() + property, Variant(value));
  };
  if (current_object_) {
    To3Object* o = current_object_;
    // Hides the old object and its ancestors up to, but not including, the top collection.
    // current_object_ ends as collection_, or null if the old object lay outside it.
    for (; o && o != collection_; o = o->Parent()) show(o, ".Visible", false);
    current_object_ = o;
  } else {
    if (!last_control_name_.empty())
      user_.SetOutput(page_prefix_ + last_control_name_ + ".Visible", Variant(false));
    if (current_collection_ && current_collection_ != collection_) show(current_collection_, ".Visible", false);
  }
  const bool item = IsEntity(object) || object->InheritsFrom(To3CollectionItem::StaticClassInfo());
  // An entity or template makes its parent collection current; a collection becomes current
  // itself; anything else leaves the current collection unchanged.
  if (item && IsCollection(object->Parent())) {
    current_collection_ = object->Parent();
  } else if (IsCollection(object)) {
    current_collection_ = object;
  }
  HideNested(current_collection_);
  // Example: row C inside the nested collection N makes N current, hides N's nested parts, then
  // shows and enables C and N.
  for (To3Object* o = object; o && o != collection_; o = o->Parent()) {
    show(o, ".Visible", true);
    show(o, ".Enabled", true);
  }
}

void To3CollectionManager::ShowRow(To3Object* object) {
  const std::string name = object->Name();
  // A line without "=" is compared whole. Only an import style sheet for the entry's name enables
  // the address-book buttons.
  const bool hasImport = std::any_of(address_book_xsl_.begin(), address_book_xsl_.end(), [&](const std::string& l) {
    return SameText(l.substr(0, l.find('=')), "0_" + name);
  });
  SetDeleteEnabled(true);
  SetAddressBookEnabled(hasImport);
  // Builds the managers of an entity that was added while another was shown; they were deferred
  // until now.
  if (To3Object* pending = pending_entity_) {
    pending_entity_ = nullptr;
    user_.CreateManagersTree(pending);
  }
  user_.CollectObjectValues(object, true);
  // Lookup fields reload their values as after a change of their binding.
  std::vector<To3Field*> fields;
  CollectFields(object, fields);
  for (To3Field* field : fields)
    if (field->RefreshOnChangeItem() && !field->DBCursor().empty()) field->DoChange(field, kO3DataSourceChanged);
}

void To3CollectionManager::ShowNoRow() {
  // No events-on callback follows this path, so the pending flag is cleared here.
  read_pending_ = false;
  SetDeleteEnabled(false);
  SetAddressBookEnabled(false);
  if (current_collection_) {
    HideNested(current_collection_);
    ShowTemplate(current_collection_);
    if (!last_control_name_.empty())
      user_.SetOutput(page_prefix_ + last_control_name_ + ".Enabled", Variant(false));
    current_collection_ = nullptr;
  }
  last_control_name_.clear();
  // With no row, the top collection becomes the application's current object.
  if (user_.Application) user_.Application->SetCurrentObject(collection_);
}

void To3CollectionManager::OnReadData() {
  To3Object* object = RowObject(selected_row_);
  if (!object) {
    ShowNoRow();
    return;
  }
  To3Application* application = user_.Application.get();
  if (application) {
    application->SetCurrentObject(object);
    // The previous flag is kept so that OnEventsOn can restore it.
    saved_initializing_ = application->InitializingEntity();
    // Until the client confirms (OnEventsOn), its rule events are skipped.
    application->SetInitializingEntity(true);
  }
  // Showing the same control again skips hiding and showing its parts.
  const bool changed = last_control_name_ != object->ControlName();
  if (changed) HidePrevious(object);
  if (!current_object_ && IsEntity(object) && !changed)
    user_.SetOutput(page_prefix_ + object->ControlName() + ".Enabled", Variant(true));
  // During the first fill, current_object_ stays as HidePrevious left it.
  if (!first_fill_) current_object_ = object;
  SyncSelection();
  if (IsEntity(object)) {
    ShowRow(object);
  } else {
    ShowTemplate(object);
    user_.SetOutput(page_prefix_ + object->ControlName() + ".Enabled", Variant(false));
    SetDeleteEnabled(false);
    SetAddressBookEnabled(false);
  }
  last_control_name_ = object->ControlName();
  // The client's answer runs OnEventsOn and ends the cycle.
  user_.SetOutput("Client._Callback", Variant::Array({Variant(events_on_event_)}));
}

void To3CollectionManager::OnEventsOn() {
  if (user_.Application) user_.Application->SetInitializingEntity(saved_initializing_);
  read_pending_ = false;
}

// ---- buttons -------------------------------------------------------------------------------

void To3CollectionManager::OnNewClick() {
  const std::optional<int32_t> index = InputNumber(user_, "MenuItemIndex");
  // A missing or non-numeric index does nothing.
  if (!index) return;
  // An index of -1 asks for the menu state before the menu opens.
  if (*index == -1) {
    for (size_t i = 0; i < new_menu_items_.size(); ++i) {
      const To3CollectionItem* item = new_menu_items_[i].item;
      if (!item) continue;
      // Item i of the client menu matches line i of new_menu_items_; separator lines are skipped
      // but keep their index.
      const std::string name = "mni" + control_name_ + "New" + std::to_string(i);
      // An item shows only when it and its parent are visible.
      const bool visible = item->Visible() && (!item->Parent() || item->Parent()->Visible());
      user_.SetOutput(name + ".Enabled", Variant(item->CanCreateInstance()));
      user_.SetOutput(name + ".Visible", Variant(visible));
    }
    return;
  }
  if (*index < 0 || static_cast<size_t>(*index) >= new_menu_items_.size()) return;
  To3CollectionItem* item = new_menu_items_[static_cast<size_t>(*index)].item;
  // Separators, parentless templates and templates that may not create an instance are refused.
  if (!item || !item->Parent() || !item->CanCreateInstance()) return;
  // The model change reaches ObjectChanged, which rebuilds the rows.
  To3Object* entity = item->Clone(item->Parent(), nullptr);
  auto it = std::find_if(rows_.begin(), rows_.end(), [entity](const TRow& r) { return r.object == entity; });
  // The row is -1 when the new entity got no row, for example when it is invisible.
  const int32_t row = it == rows_.end() ? -1 : static_cast<int32_t>(it - rows_.begin());
  user_.SetOutput(grid_name_ + "._Row", Variant(row));
}

void To3CollectionManager::OnDeleteClick() {
  // The entity is the selected row's at each of the two calls.
  To3Object* entity = RowObject(selected_row_);
  if (!IsEntity(entity)) return;
  TUserOptions& options = user_.Options();
  // A click from the control, compared case-insensitively, only asks for confirmation or posts the
  // callback. The deletion itself happens on the callback, whose Sender differs.
  if (SameText(user_.GetInputStr("Sender"), control_name_)) {
    if (options.ShowDeleteMessage) {
      user_.ShowMessageCheck("LibColl.o3CollectionManager.Collection_OnDeleteClick.Warning", "Warning",
                             "Are you sure to delete \"%s\" ?", "Don't show me this message again", "0",
                             "&Yes,&No", {Variant(Trim(RowField(rows_[static_cast<size_t>(selected_row_)].text, 2)))},
                             control_name_ + "_OnDeleteClick", 2);
    } else {
      user_.SetOutput("Client._Callback", Variant::Array({Variant(control_name_ + "_OnDeleteClick")}));
    }
    return;
  }
  if (options.ShowDeleteMessage) {
    const std::optional<int32_t> result = InputNumber(user_, "ModalResult");
    // Only a modal result of 0 goes on to delete.
    if (!result || *result != 0) return;
    // A ticked box turns the warning off for good and saves the options.
    if (user_.GetInputBool("Checked")) {
      options.ShowDeleteMessage = false;
      options.SaveCommon(user_, false);
    }
  }
  // Out of the list first, so that the change hook sees the whole entity.
  entity->Parent()->RemoveChild(entity);
  // Once removed from the model, the entity is owned here and freed at the end of scope.
  std::unique_ptr<To3Object> gone(entity);
}

void To3CollectionManager::OnCollButtonClick() {
  const std::string function = user_.GetInputStr("FunctionName");
  // Names are compared case-insensitively; unknown names do nothing. The editing check already ran
  // at registration, so the called handlers need none of their own.
  if (SameText(function, "New")) {
    OnNewClick();
  } else if (SameText(function, "Delete")) {
    OnDeleteClick();
  } else if (SameText(function, "FromAddressBook")) {
    OnFromAddressBookClick();
  } else if (SameText(function, "ToAddressBook")) {
    OnToAddressBookClick();
  }
}

// ---- model changes -------------------------------------------------------------------------

void To3CollectionManager::ObjectChanged(To3Object* object, uint8_t operation) {
  if (!collection_ || !object) return;
  // Only additions, removals and property changes are handled.
  if (operation != kO3AfterAddChild && operation != kO3AfterRemoveChild && operation != kO3PropertyChanged) return;
  if (operation == kO3AfterRemoveChild) {
    ForgetObject(object);
    // Removing the current entity leaves no row shown; the application falls back to the top
    // collection.
    if (IsEntity(object)) {
      current_object_ = nullptr;
      if (user_.Application && user_.Application->CurrentObject() == object)
        user_.Application->SetCurrentObject(collection_);
      SyncSelection();
    }
  }
  // Exactly a collection panel is excluded, judged by class identity; its subclasses and other
  // collections set the New button.
  if (IsCollection(object) && &object->ClassInfo() != &To3CollectionPanel::StaticClassInfo())
    user_.SetOutput(page_prefix_ + control_name_ + "New.Enabled", Variant(object->Visible() && object->Enabled()));
  if (operation == kO3AfterAddChild && IsEntity(object)) {
    // While an entity is shown, the managers of the new one wait for ShowRow; a second addition
    // before then replaces the waiting entity.
    if (current_object_) {
      pending_entity_ = object;
    } else {
      user_.CreateManagersTree(object);
    }
  }
  auto refreshCombos = [](To3Collection& c) {
    // The loop runs over a copy of the listener list, so it stays valid if a refresh changes the
    // list.
    for (auto& [name, listener] : std::vector(c.Listeners()))
      if (auto* combo = dynamic_cast<To3Combobox*>(listener)) combo->RefreshItems(&c, true);
  };
  refreshCombos(*collection_);
  for (To3Object* child : collection_->Children())
    if (IsCollection(child)) refreshCombos(*static_cast<To3Collection*>(child));
  // Field changes do not touch the rows.
  if (object->InheritsFrom(To3Field::StaticClassInfo())) return;
  const To3Object* page = FindSelfOrParentOfClass(collection_, To3Page::StaticClassInfo());
  // Off the active page, only rows_ is rebuilt and the client is not told.
  if (page && user_.Application && page == user_.Application->ActivePage()) {
    RefreshGrid();
  } else {
    BuildRows();
  }
}

// ---- the manager table ---------------------------------------------------------------------

void RegisterCollectionManagers() {
  RegisterManagerKind(
      TManagerKind::kCollection,
      [](TUser& session, To3Object& object) -> std::shared_ptr<TCustomManager> {
        // An object that is not a To3Collection gives a manager with no collection, which does
        // nothing.
        return std::make_shared<To3CollectionManager>(session, dynamic_cast<To3Collection*>(&object));
      },
      TManagerStartPass::kFirst,
      [](TCustomManager& manager) {
        auto* collection = dynamic_cast<To3CollectionManager*>(&manager);
        if (collection) collection->Initialize();
        // Start fails for a manager of another kind.
        return collection != nullptr;
      });
  // Grid collections are registered without a start function.
  RegisterManagerKind(TManagerKind::kGridCollection,
                      [](TUser& session, To3Object& object) -> std::shared_ptr<TCustomManager> {
                        return std::make_shared<To3GridCollectionManager>(
                            session, dynamic_cast<To3GridCollection*>(&object));
                      });
}

}  // namespace kuvo
