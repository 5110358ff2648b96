/*
 * Serves the address book's registrations grid. The constructor loads the route and role lookups
 * from the dictionary. For a list with a prefix, it also publishes the grid and data-list names
 * and registers six named session handlers. Those handlers look up the session's current role and
 * person lists only when called. Add and delete go through WritableLists, change the current
 * person's registrations, mark the person list modified and call RefreshRoleGrid. RefreshRoleGrid
 * fills Rows from the person's Registrations text, and GetCell maps each row's route and role
 * codes through the lookups. StoreRegistrations writes the same registration lines to CRegInfo.
 */
#include "RoleDataList.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "AddrDataList.h"
#include "AppLog.h"
#include "FQDataBase.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "Person.h"
#include "StrUtils.h"
#include "Transaction.h"
#include "User.h"

namespace kuvo {

namespace {

// Dictionary table that LoadLookups reads all four lookup columns from.
constexpr const char* kLookupTable = "fmPType";
// Grid name RefreshRoleGrid sends output to when it runs before InitGrid has set shown_grid_.
constexpr const char* kRefreshGridName = "colRoleDrawGrid";

// The session's two lists when both exist and registrations may change.
struct TLists {
  // Both pointers are taken from the session at each handler call and are never stored, so no list
  // outlives its session field through them.
  TRoleDataList* roles = nullptr;
  TAddrDataList* persons = nullptr;
  // True only when both lists exist; a session with either list gone yields an empty TLists, and
  // every handler then does nothing.
  explicit operator bool() const { return roles && persons; }
};

// Sessions that are not a TUser have no such lists, so the dynamic_cast failing returns an empty
// TLists.
TLists CurrentLists(TServerUser& session) {
  auto* user = dynamic_cast<TUser*>(&session);
  if (!user) return {};
  return {user->RoleDataList, user->AddrDataList};
}

// Lists that may edit registrations: both present and not read-only.
TLists WritableLists(TServerUser& session) {
  TLists lists = CurrentLists(session);
  // A read-only person list turns the result empty, so adding and deleting registrations silently
  // do nothing.
  if (lists && lists.persons->ReadOnly) return {};
  return lists;
}

// Shared by the direct delete handler and the confirmed delete; both end here with the row to
// remove.
void DeleteRegistrationRow(TServerUser& session, int32_t row) {
  TLists lists = WritableLists(session);
  if (!lists) return;
  TPerson& person = lists.persons->Current;
  // Out-of-range rows are ignored, including the default SelectedRow of -1 when no cell was ever
  // selected.
  if (row < 0 || row >= person.RegistrationCount()) return;
  person.DeleteRegistration(row);
  // The person list is flagged modified before the grid is rebuilt, so the change is picked up on
  // save.
  lists.persons->SetModified(true);
  TRoleDataList::RefreshRoleGrid(*lists.roles, lists.persons->User());
}

// The route number of a route code; codes that are not numbers sort last.
int32_t RouteSortKey(const std::string& name) { return TryStrToInt(name).value_or(INT32_MAX); }

}  // namespace

// With prefix "colRole", GridName becomes "colRoleDrawGrid" and DataListName becomes
// "colRoleDataList". LoadLookups runs before Prefix is set because it does not use it, and a list
// without a prefix stops there with only the lookups.
TRoleDataList::TRoleDataList(TUser& session, const std::string& prefix)
    : TDGDataListServer(session), user_(session) {
  LoadLookups();
  Prefix = prefix;
  GridName = prefix + "DrawGrid";
  DataListName = prefix + "DataList";
  RegisterOnSession();
}

// Clears the session field only if it still points here, so a newer list installed in the meantime
// keeps its place.
TRoleDataList::~TRoleDataList() {
  if (user_.RoleDataList == this) user_.RoleDataList = nullptr;
  // A list without a prefix registered no data list and no handlers, so there is nothing more to
  // remove.
  if (Prefix.empty()) return;
  user_.RemoveDGDataListServer(DataListName);
  // A newer list of the session uses the same handlers; they stay for it.
  if (user_.RoleDataList != nullptr) return;
  // Unregisters all six names that RegisterOnSession registered.
  for (const std::string& name : HandlerNames()) user_.UnregisterHandler(name);
}

// ---- lookups -----------------------------------------------------------------------------------

void TRoleDataList::LoadLookups() {
  try {
    // Without a database the lookups stay empty, so GetCell shows empty route and role cells.
    TFQDataBase* dictionary = user_.DataBase();
    if (!dictionary) return;
    auto codes = dictionary->LookupValues(user_, kLookupTable, "Code");
    auto routes = dictionary->LookupValues(user_, kLookupTable, "Route");
    auto groups = dictionary->LookupValues(user_, kLookupTable, "Group_");
    auto names = dictionary->LookupValues(user_, kLookupTable, "Name");
    // All four columns must come back; if any is missing, neither lookup is filled.
    if (codes && routes && groups && names) FillLookups(*codes, *routes, *groups, *names, Routes, Roles);
  } catch (...) {
    // The lists keep what they received; unknown codes show as empty cells.
    LogCurrentAppError("TRoleDataList.Create");
  }
}

// Entries already in routesOut take part in the merge and the sort. Example: routes 2, 10, x, 2
// with groups A, B, C, D give "2=A", "10=B", "x=C", and the last row then replaces "2=A" in place
// with "2=D". The sort keys 2, 10 and INT32_MAX keep the order 2, 10, x, which is numeric rather
// than text order.
void TRoleDataList::FillLookups(const TStringList& codes, const TStringList& routes, const TStringList& groups,
                                const TStringList& names, TStringList& routesOut, TStringList& rolesOut) {
  // Route rows stop at the shorter of the routes and groups columns; the codes and names columns
  // play no part here.
  const int rows = std::min(routes.Count(), groups.Count());
  for (int i = 0; i < rows; ++i) {
    const std::string group = groups.Strings(i);
    if (group.empty()) continue;
    const std::string route = routes.Strings(i);
    int index = routesOut.IndexOfName(route);
    if (index >= 0) {
      routesOut.SetStrings(index, route + "=" + group);
    } else {
      routesOut.Add(route + "=" + group);
    }
  }
  // Stable: entries with equal keys keep their order.
  std::vector<std::pair<int32_t, std::string>> sorted;
  // Each entry is paired with its numeric key before the list is cleared and rebuilt in sorted
  // order.
  for (int i = 0; i < routesOut.Count(); ++i)
    sorted.emplace_back(RouteSortKey(routesOut.Names(i)), routesOut.Strings(i));
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  routesOut.Clear();
  for (const auto& entry : sorted) routesOut.Add(entry.second);
  // Roles depend on codes, routes and names only, so a row with an empty group still yields a
  // role. The code is trimmed, and a route that is not a number is stored as object 0.
  const int roleRows = std::min({codes.Count(), routes.Count(), names.Count()});
  for (int i = 0; i < roleRows; ++i) {
    rolesOut.AddObject(Trim(codes.Strings(i)) + "=" + names.Strings(i),
                       std::make_shared<int32_t>(StrToIntDef(routes.Strings(i), 0)));
  }
}

// Reads the route number that FillLookups attached as the role's shared object.
int32_t TRoleDataList::RoleRoute(int index) const {
  if (index < 0 || index >= Roles.Count()) return 0;
  // A role without an attached object gives a null pointer, which falls to 0.
  auto route = std::static_pointer_cast<int32_t>(Roles.Objects(index));
  return route ? *route : 0;
}

// ---- session registration ---------------------------------------------------------------------------

std::vector<std::string> TRoleDataList::HandlerNames() const {
  // Order matters: index 0 is the grid's select event, 1 to 3 are prefix events bound at the end
  // of RegisterOnSession, 4 is the direct delete and 5 is the confirmation's answer. With GridName
  // "colRoleDrawGrid", name 5 equals kRoleDeleteConfirmEvent.
  return {GridName + "_OnSelectCell", Prefix + "_OnCollButtonClick", Prefix + "_OnNewClick",
          Prefix + "_OnDeleteClick",  Prefix + "_OnDeleteClick2",    "FMFrmAddrBook_" + GridName + "_OnDeleteClick"};
}

void TRoleDataList::RegisterOnSession() {
  if (Prefix.empty()) return;
  // Tells the client which grid and data list belong to this prefix before any handler is bound.
  user_.SetOutputStr(Prefix + ".DrawGrid.Name", GridName);
  user_.AddDataList(DataListName, this);
  user_.SetOutputStr(GridName + ".DataList", DataListName);
  const std::vector<std::string> names = HandlerNames();
  const std::string prefix = Prefix;
  // No handler captures the list: each finds the session's current lists.
  user_.RegisterHandler(names[0], [](TServerUser& session) {
    // Records the client's row so the confirmed delete (handler 5) knows which line to remove.
    if (TLists lists = CurrentLists(session)) lists.roles->SelectedRow = session.GetInputInt("Row");
  });
  // Button 0 calls the client back into the new handler and button 1 into the delete handler; any
  // other index does nothing.
  user_.RegisterHandler(names[1], [prefix](TServerUser& session) {
    const int32_t button = session.GetInputInt("ButtonIndex");
    if (button == 0) session.SetOutputStr("Client._Callback", prefix + "_OnNewClick");
    if (button == 1) session.SetOutputStr("Client._Callback", prefix + "_OnDeleteClick");
  });
  user_.RegisterHandler(names[2], [](TServerUser& session) {
    TLists lists = WritableLists(session);
    if (!lists) return;
    TPerson& person = lists.persons->Current;
    person.AddRegistration();
    lists.persons->SetModified(true);
    RefreshRoleGrid(*lists.roles, lists.persons->User());
    // Moves the client's row to the registration just appended, which is the last index.
    session.SetOutput(lists.roles->shown_grid_ + "._Row", Variant(person.RegistrationCount() - 1));
  });
  user_.RegisterHandler(names[3], [](TServerUser& session) {
    TLists lists = WritableLists(session);
    // Asks for confirmation only when there is at least one registration; the answer arrives as
    // kRoleDeleteConfirmEvent.
    if (!lists || lists.persons->Current.RegistrationCount() < 1) return;
    session.ShowMessage("LibRole.ShowMessage.1", "Warning", "Do you really want to delete the selected line ?",
                        "0", "&OK,&Cancel", kRoleDeleteConfirmEvent, 15);
  });
  user_.RegisterHandler(names[4], [](TServerUser& session) {
    // Deletes the row the client reports for that grid, with no confirmation step.
    DeleteRegistrationRow(session, session.GetInputInt("colRoleDrawGrid._Row"));
  });
  // The confirmation's answer: button 0 (OK) deletes the selected line.
  user_.RegisterHandler(names[5], [](TServerUser& session) {
    TLists lists = CurrentLists(session);
    // Only a ModalResult that trims to the integer 0 goes on; Cancel, empty or non-numeric answers
    // return.
    if (!lists || TryStrToInt(Trim(session.GetInputStr("ModalResult"))) != std::optional<int32_t>(0)) return;
    DeleteRegistrationRow(session, lists.roles->SelectedRow);
  });
  // Binds only the first four names. The control is GridName for name 0 and Prefix for the others,
  // and the event is what follows "control_". Example: "colRoleDrawGrid_OnSelectCell" becomes
  // output "colRoleDrawGrid.OnSelectCell".
  for (size_t i = 0; i < 4; ++i) {
    const std::string control = i == 0 ? GridName : Prefix;
    const std::string event = names[i].substr(control.size() + 1);
    user_.SetOutputStr(control + "." + event, names[i]);
  }
}

// ---- grid ---------------------------------------------------------------------------------------

void TRoleDataList::InitGrid() {
  // From here on RefreshRoleGrid writes to this grid rather than the fallback name.
  shown_grid_ = GridName;
  SetEmptyStr(user_.DictionaryWord("LibRole.EmptyStr", "There are no items to show in this view"));
  const std::string& g = GridName;
  auto out = [&](const std::string& name, Variant value) { user_.SetOutput(name, std::move(value)); };
  out(g + ".TitleVisible", Variant(true));
  out(g + ".DrawLines", Variant(false));
  out(g + ".RowSelect", Variant(true));
  out(g + ".ColCount", Variant(3));
  const int widths[] = {7, 10, 10};
  const char* titles[] = {"Route", "Role", "Registration No."};
  for (int i = 0; i < 3; ++i) {
    const std::string column = g + ".Columns[" + std::to_string(i) + "]";
    out(column + ".Width", Variant(widths[i]));
    out(column + ".Title.Caption",
        Variant(user_.DictionaryWord("LibRole.Columns[" + std::to_string(i) + "].Title.Caption", titles[i])));
  }
  // Every column is editable; the route and role columns get combo editors and the registration
  // number column gets its own editor.
  for (int i = 0; i < 3; ++i) out(g + ".Columns[" + std::to_string(i) + "].ReadOnly", Variant(false));
  const char* comboEditors[] = {"EditorRoute", "EditorRole"};
  for (int i = 0; i < 2; ++i) {
    const std::string column = g + ".Columns[" + std::to_string(i) + "]";
    out(column + ".ClassEditor", Variant("Te3_ComboBox"));
    out(column + ".Editor.Name", Variant(comboEditors[i]));
    // Style 2 and the OnChange handler name are set on each editor by name, not on the column.
    out(std::string(comboEditors[i]) + ".Style", Variant(2));
    out(std::string(comboEditors[i]) + ".OnChange", Variant("FMFrmAddrBook_Editor_OnChange"));
  }
  out(g + ".Columns[2].ClassEditor", Variant("Te3_RegNoEdit"));
  out(g + ".Columns[2].Editor.Name", Variant("EditorRegNo"));
  out("EditorRegNo.OnInvalidRegNo", Variant("FMFrmAddrBook_Editor_OnInvalidRegNo"));
  // Fills the freshly set-up grid with the current person's registrations.
  RefreshRoleGrid(*this, user_);
}

void TRoleDataList::GetCell(int32_t col, int32_t row, int32_t& /*a*/, int32_t& /*b*/, int32_t& c,
                            std::string& text) {
  // The colour is set even for rows out of range, which return with text untouched.
  c = kClWindow;
  if (row < 0 || row >= Rows.Count()) return;
  // Splits the row's registration line on kRegistrationSeparator: field 0 is the route code, field
  // 1 the role code and field 2 the registration number, which is shown as is.
  text = ExtractField(Rows.Strings(row), col, kRegistrationSeparator);
  if (col == 0) {
    // A route code shows its group through the Routes lookup; an unknown code shows as empty.
    text = text.empty() ? "" : Routes.Values(text);
  } else if (col == 1) {
    text = text.empty() ? "" : Roles.Values(text);
    if (!text.empty()) {
      try {
        // A failed translation is logged and the untranslated role name stays in the cell.
        text = user_.TranslateWord(text, 2, user_.LanguageId());
      } catch (...) {
        LogCurrentAppError("TRoleDataList.GetCell");
      }
    }
  }
}

void TRoleDataList::RefreshRoleGrid(TRoleDataList& list, TUser& session) {
  if (list.shown_grid_.empty()) list.shown_grid_ = kRefreshGridName;
  // Each line of the current person's Registrations becomes one row; with no person list the grid
  // is emptied.
  list.Rows.SetText(session.AddrDataList ? session.AddrDataList->Current.Registrations : "");
  const int32_t count = list.Rows.Count();
  list.SetEmptyGrid(count == 0);
  // At least one row is always reported, so an empty person shows one row carrying the empty-grid
  // text.
  session.SetOutput(list.shown_grid_ + "._RowCount", Variant(std::max(count, 1)));
  session.SetOutputStr(list.shown_grid_ + "._ReDrawSize", list.EmptyStr());
  list.RefreshData(0, -1);
}

// ---- store ------------------------------------------------------------------------------------------

void TRoleDataList::StoreRegistrations(TTransaction& transaction, int32_t personId, const TPerson& person) {
  TLocalDataSet* db = transaction.Database();
  // Throws before any statement runs, so nothing is deleted without a connection.
  if (!db) throw EDatabaseError("Database not connected");
  auto remove = db->NewLocalQuery();
  remove->SetTransaction(&transaction);
  // All existing rows of the person are removed first, and then every current line is inserted, in
  // the same transaction.
  remove->SetSQLText("DELETE FROM CRegInfo WHERE CPers_ID = :CPERS_ID");
  remove->ParamByName("CPERS_ID").SetAsInteger(personId);
  remove->ExecSQL();
  auto insert = db->NewLocalQuery();
  insert->SetTransaction(&transaction);
  insert->SetSQLText("INSERT INTO CREGINFO (CPERS_ID, CREGNO_ID, CROUTE, CROLE, CREGNO) \r\n"
                     "VALUES (:CPERS_ID, :CREGNO_ID, :CROUTE, :CROLE, :CREGNO ) ");
  // Prepared once and reused for every line, with all five parameters rebound each time.
  insert->Prepare();
  const std::vector<std::string> lines = person.RegistrationLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    insert->ParamByName("CPERS_ID").SetAsInteger(personId);
    // CREGNO_ID is the line's zero-based position, so ids run 0, 1, 2 in Registrations order.
    insert->ParamByName("CREGNO_ID").SetAsInteger(static_cast<int32_t>(i));
    insert->ParamByName("CROUTE").SetAsInteger(StrToIntDef(ExtractField(lines[i], 0, kRegistrationSeparator), 0));
    insert->ParamByName("CROLE").SetAsInteger(StrToIntDef(ExtractField(lines[i], 1, kRegistrationSeparator), 0));
    insert->ParamByName("CREGNO").SetAsString(ExtractField(lines[i], 2, kRegistrationSeparator));
    insert->ExecSQL();
  }
}

}  // namespace kuvo
