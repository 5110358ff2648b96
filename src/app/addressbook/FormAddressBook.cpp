/*
 * Server handlers for the address book window's events, all registered by the constructor from
 * kEvents plus one change event per field control. Each is wrapped so that it runs only for a
 * TUser session and any exception is logged instead of escaping. OnCreate builds the person list
 * and role list and hands them to the session's fields, OnShow queues the window's setup and loads
 * the list, and OnDestroy frees both lists. Closing with changes and deleting each take two
 * events: the first shows a message, and its answer arrives as a second event (OnCloseQuery2,
 * OnDelete2) that reads ModalResult. Every handler works through session.AddrDataList and returns
 * early or does nothing when it is null.
 */
#include "FormAddressBook.h"

#include <memory>

#include "AddrDataList.h"
#include "AppLog.h"
#include "FileUtils.h"
#include "InputValues.h"
#include "LocalAddress.h"
#include "RoleDataList.h"
#include "Settings.h"
#include "StrUtils.h"
#include "User.h"

namespace kuvo {

namespace {

using THandler = void (*)(TUser&);

// Pairs an event name with the static handler the constructor registers for it.
struct TEventRow {
  const char* event;
  THandler handler;
};

// Handler for events that are accepted but do nothing.
void Nothing(TUser&) {}

// Every event of the window and its handler; the field events follow.
const TEventRow kEvents[] = {
    {"FMFrmAddrBook_OnCreate", &TFormAddressBook::OnCreate},
    {"FMFrmAddrBook_OnDestroy", &TFormAddressBook::OnDestroy},
    {"FMFrmAddrBook_OnShow", &TFormAddressBook::OnShow},
    {"FMFrmAddrBook_OnClose", &TFormAddressBook::OnClose},
    {"FMFrmAddrBook_OnCloseQuery", &TFormAddressBook::OnCloseQuery},
    {"FMFrmAddrBook_OnCloseQuery2", &TFormAddressBook::OnCloseQuery2},
    {"FMFrmAddrBook_OnKeyDown", &TFormAddressBook::OnKeyDown},
    {"FMFrmAddrBook_ddgAddr_OnDLClick", &TFormAddressBook::OnRowSelected},
    {"FMFrmAddrBook_ddgAddr_Update", &TFormAddressBook::OnListUpdate},
    {"FMFrmAddrBook_edtABFind_OnChange", &TFormAddressBook::OnFindChange},
    {"FMFrmAddrBook_spbFind_OnClick", &TFormAddressBook::OnFind},
    {"FMFrmAddrBook_CanChange", &TFormAddressBook::OnCanChange},
    {"FMFrmAddrBook_spbSaveAll_OnClick", &TFormAddressBook::OnSave},
    {"FMFrmAddrBook_mniSaveAll_OnClick", &TFormAddressBook::OnSave},
    {"FMFrmAddrBook_spbRevertAll_OnClick", &TFormAddressBook::OnRevert},
    {"FMFrmAddrBook_mniRevertAll_OnClick", &TFormAddressBook::OnRevert},
    {"FMFrmAddrBook_mniRevert_OnClick", &TFormAddressBook::OnRevert},
    {"FMFrmAddrBook_mniABExport_OnClick", &TFormAddressBook::OnExport},
    {"FMFrmAddrBook_mniABExport2_OnClick", &Nothing},
    {"FMFrmAddrBook_mniABExport3_OnClick", &TFormAddressBook::OnExport3},
    {"FMFrmAddrBook_mniABImport_OnClick", &TFormAddressBook::OnImport},
    {"FMFrmAddrBook_mniABImport1_OnClick", &Nothing},
    {"FMFrmAddrBook_mniABImport3_OnClick", &Nothing},
    {"FMFrmAddrBook_mniABImport2_OnClick", &TFormAddressBook::OnImport2},
    {"FMFrmAddrBook_spbDelete_OnClick", &TFormAddressBook::OnDelete},
    {"FMFrmAddrBook_spbDelete2_OnClick", &TFormAddressBook::OnDelete2},
    {"FMFrmAddrBook_spbFromAddressBook_OnClick", &TFormAddressBook::OnFromAddressBook},
    {"FMFrmAddrBook_mniExit_OnClick", &TFormAddressBook::OnExit},
    {"FMFrmAddrBook_mniAddPerson_OnClick", &TFormAddressBook::OnNewPerson},
    {"FMFrmAddrBook_mniNewPerson_OnClick", &TFormAddressBook::OnNewPerson},
    {"FMFrmAddrBook_mniAddCompany_OnClick", &TFormAddressBook::OnNewCompany},
    {"FMFrmAddrBook_mniNewCompany_OnClick", &TFormAddressBook::OnNewCompany},
    {"FMFrmAddrBook_mniReset_OnClick", &TFormAddressBook::OnReset},
    {"FMFrmAddrBook_mniABToolbar_OnClick", &TFormAddressBook::OnToolbar},
    {"FMFrmAddrBook_mniStatusBar_OnClick", &TFormAddressBook::OnToolbar},
    {"FMFrmAddrBook_mniAboutAddrBook_OnClick", &TFormAddressBook::OnAbout},
    {"FMFrmAddrBook_mniAddrBookHelp_OnClick", &TFormAddressBook::OnHelp},
    {"FMFrmAddrBook_spbHelp_OnClick", &TFormAddressBook::OnHelp},
};

const std::string kWarning = "Warning";

// Queues the client request that closes the window; OnCloseQuery runs again on that close.
void CloseWindow(TUser& session) { session.SetOutputStr("FMFrmAddrBook._Close", ""); }

// Besides the glyphs and hints, it hides spbAdd and spbDelete and moves spbFromAddressBook to the
// left edge.
void QueueGlyphs(TUser& session) {
  const std::pair<const char*, const char*> kGlyphs[] = {
      {"spbFromAddressBook", "AddFromAddressBook"}, {"spbRevertAll", "RevertAll"}, {"spbSaveAll", "Save"},
      {"spbDelete", "Delete"}, {"spbHelp", "Help"}, {"spbAdd", "Add"}};
  for (const auto& [control, glyph] : kGlyphs) session.SetOutputStr(std::string(control) + ".Glyph", glyph);
  session.SetOutputStr("colRole.ButtonsPanelHeight", "20");
  for (const char* combo : {"cmbTitle", "cmbCountry", "cmbCountryInc", "cmbStateInc", "cmbCounty", "cmbNation",
                            "cmbResid"})
    session.SetOutput(std::string(combo) + ".AutoHint", Variant(true));
  session.SetOutput("spbAdd.Visible", Variant(false));
  session.SetOutput("spbDelete.Visible", Variant(false));
  session.SetOutputStr("spbFromAddressBook.Left", "0");
}

// The additional tab when the settings name an existing file, and the save
// events' extra values; else both page-control tabs hidden.
void QueueAdditionalTab(TUser& session) {
  // The file path comes from the "Addressbook" entry of the settings file. An empty path, a
  // missing file or a failed build all fall through to hiding both tabs.
  const std::string file =
      ToNativePath(ReadIniString(session.Options().ConfFile, ini::kLocation, "Addressbook", ""));
  if (!file.empty() && FileExists(file) && BuildAdditionalTab(session, file)) {
    std::string values;
    const TStringList& extra = session.AddrDataList->ExtraControls;
    // One "name.Text" line per additional control, e.g. "edtA.Text\r\nedtB.Text\r\n", so both save
    // events send those values to the server.
    for (int i = 0; i < extra.Count(); ++i) values += extra.Strings(i) + ".Text\r\n";
    session.SetOutputStr("FMFrmAddrBook_spbSaveAll_OnClick", "nat_data_OnChange");
    session.SetOutputStr("Client._EventFunction", "FMFrmAddrBook_spbSaveAll_OnClick<|>" + values);
    session.SetOutputStr("Client._EventFunction", "FMFrmAddrBook_mniSaveAll_OnClick<|>" + values);
    return;
  }
  session.SetOutput("tsAdditionla.TabVisible", Variant(false));
  session.SetOutput("tsRole.TabVisible", Variant(false));
  session.SetOutputStr("pcRole_Adiitional.ActivePageIndex", "0");
}

// MayChange is false when there is no list, so AddrDataList is only dereferenced when it exists.
void NewEntry(TUser& session, int32_t personType) {
  if (TFormAddressBook::MayChange(session, kCreateContactRight)) session.AddrDataList->NewPerson(personType);
}

}  // namespace

// The event name is captured by value, so the wrapper logs under "TFormAddressBook." plus that
// name. Users that are not a TUser are ignored, and every exception is logged and swallowed.
TFormAddressBook::TFormAddressBook() {
  auto add = [this](const std::string& event, THandler handler) {
    RegisterHandler(event, [event, handler](TServerUser& user) {
      TUser* session = dynamic_cast<TUser*>(&user);
      if (!session) return;
      try {
        handler(*session);
      } catch (...) {
        LogCurrentAppError("TFormAddressBook." + event);
      }
    });
  };
  for (const TEventRow& row : kEvents) add(row.event, row.handler);
  // Every field control's "FMFrmAddrBook_<field>_OnChange" event goes to OnFieldChanged.
  for (const char* field : kAddrFieldControls)
    add(std::string("FMFrmAddrBook_") + field + "_OnChange", &TFormAddressBook::OnFieldChanged);
}

bool TFormAddressBook::MayChange(TUser& session, int right) {
  return session.AddrDataList && !session.AddrDataList->ReadOnly && session.HasRight(right);
}

// An "ro" access setting (any case) forces read-only. Otherwise the session is read-only unless it
// holds at least one of the create, edit and delete rights.
bool TFormAddressBook::ReadOnlySession(TUser& session) {
  if (SameText(session.Options().AccessRights, "ro")) return true;
  for (const int right : {kCreateContactRight, kEditContactRight, kDeleteContactRight})
    if (session.HasRight(right)) return false;
  return true;
}

// Rows below RecordCount are stored contacts and need the edit right; a row at or past it, such as
// the new row NewPerson shows, needs the create right. Example: RecordCount 5 and SelectedRow 5
// gives the create right; the initial -3 gives the edit right.
int TFormAddressBook::EditRight(const TAddrDataList& list) {
  return list.SelectedRow < list.RecordCount ? kEditContactRight : kCreateContactRight;
}

// The lists stay in unique_ptrs until both are built, so a throw from the role list's constructor
// still frees the person list.
void TFormAddressBook::OnCreate(TUser& session) {
  OnDestroy(session);  // lists left from an earlier window go first
  auto persons = std::make_unique<TAddrDataList>(session);
  persons->ReadOnly = ReadOnlySession(session);
  auto roles = std::make_unique<TRoleDataList>(session, "colRole");
  session.AddrDataList = persons.release();
  session.RoleDataList = roles.release();
  session.SetOutput("FMFrmAddrBook.Position", Variant(int32_t{2}));
  session.SetOutputStr("FMFrmAddrBook._KeyFilter", "Enter\r\nDelete\r\nCtrl+A");
  session.SetOutput("tsRole.TabVisible", Variant(false));
  session.SetOutput("edtMiddle.Visible", Variant(false));
  session.SetOutput("lblMiddle.Visible", Variant(false));
}

// The two lists belong to the window of the session: the session's fields
// hold them from this event to the destruction event, which frees them.
void TFormAddressBook::OnDestroy(TUser& session) {
  // The list's registration is removed and both session fields are nulled before the unique_ptrs
  // free the lists at the end of the scope, so the session keeps no pointer to a freed list.
  session.RemoveDGDataListServer(kAddrDataListName);
  std::unique_ptr<TRoleDataList> roles(session.RoleDataList);
  std::unique_ptr<TAddrDataList> persons(session.AddrDataList);
  session.RoleDataList = nullptr;
  session.AddrDataList = nullptr;
}

void TFormAddressBook::OnShow(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  // Modified ends false; the first call makes the second one a change from true.
  list->SetModified(true);
  list->SetModified(false);
  const std::string fullName = session.UserFullName();
  // The logged-in caption appears only when UserParam is nonzero and the user has a full name;
  // otherwise the caption is cleared.
  if (session.Options().UserParam != 0 && !fullName.empty())
    session.SetOutputStr("lblStatusLbl.Caption",
                         session.DictionaryWord("FrmMain.FormMain.lblLogged.Caption", "Logged in as") + " " + fullName);
  else
    session.SetOutputStr("lblStatusLbl.Caption", "");
  QueueGlyphs(session);
  QueueAdditionalTab(session);
  // One country list, read once from "zrtAddress", fills all four country boxes.
  const std::string countries = CountryItems(session, "zrtAddress");
  for (const char* combo : {"cmbCountry", "cmbCountryInc", "cmbNation", "cmbResid"})
    session.SetOutputStr(std::string(combo) + ".ItemsString", countries);
  session.SetOutputStr("spbAdd.DropDownMenu", "pmnAdd");
  session.SetOutputStr("spbFind.Glyph", "search_small");
  // The "|"-separated person columns become the find box's lines. Their index is what OnFind
  // passes to FindText.
  session.SetOutputStr("cmbFind.ItemsString", ReplaceAll(session.Consts().PersonColumns, "|", "\r\n"));
  session.SetOutput("cmbFind.ItemIndex", Variant(int32_t{0}));
  session.SetOutputStr("ddgAddr.DataList", kAddrDataListName);
  session.SetOutputStr("FMFrmAddrBook._OverrideMenuEdit", "1");
  session.SetOutputStr("colRoleDrawGrid.OnBeginEditorClick", "FMFrmAddrBook_colRoleDrawGrid_OnBeginEditorClick");
  session.SetOutputStr("colRoleDrawGrid.OnEndEditorClick", "FMFrmAddrBook_colRoleDrawGrid_OnEndEditorClick");
  // The list is loaded last, after all of the window's setup has been queued.
  list->Reload();
}

void TFormAddressBook::OnClose(TUser& session) {
  if (session.AddrDataList) session.AddrDataList->Current.Id = -4;
}

// An unmodified list closes without asking. Otherwise the close is refused, and the answer to the
// message arrives in OnCloseQuery2.
void TFormAddressBook::OnCloseQuery(TUser& session) {
  if (!session.AddrDataList || !session.AddrDataList->Modified) return;
  session.SetOutput("CanClose", Variant(false));
  session.ShowMessage("FM3AddressBook.ShowMessage.1", kWarning, "Do you wish to save changes?", "0", "Yes,No,Cancel",
                      "FMFrmAddrBook_OnCloseQuery2", 15);
}

// Answer 0 saves and closes only if the save cleared Modified, so a failed save keeps the window
// open. Answer 1 drops the changes and closes. Any other answer, or none, leaves the window open.
void TFormAddressBook::OnCloseQuery2(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  const std::optional<int32_t> answer = InputInteger(session, "ModalResult");
  if (answer == 0) {
    SaveCurrent(session);
    if (!list->Modified) CloseWindow(session);
  } else if (answer == 1) {
    list->SetModified(false);
    CloseWindow(session);
  }
}

// The keys are those of the window's key filter: Enter in a control whose name contains "find"
// clicks the find button, and Delete or 65 on the grid click delete or select all rows.
void TFormAddressBook::OnKeyDown(TUser& session) {
  const std::optional<int32_t> key = InputInteger(session, "Key");
  if (!key) return;
  const std::string active = session.GetInputStr("FMFrmAddrBook.ActiveControl.Name");
  if (*key == 13 && LowerCase(active).find("find") != std::string::npos)
    session.SetOutputStr("spbFind._Click", "");
  else if (*key == 46 && SameText(active, kAddrGridName))
    session.SetOutputStr("spbDelete._Click", "");
  else if (*key == 65 && SameText(active, kAddrGridName))
    session.SetOutputStr("ddgAddr._SelectAll", "");
}

void TFormAddressBook::OnListUpdate(TUser& session) {
  if (session.AddrDataList) session.AddrDataList->Reload();
}

void TFormAddressBook::OnFindChange(TUser& session) {
  if (session.AddrDataList) session.AddrDataList->FindPosition = 0;
}

// Case-insensitive substring search that starts at FindPosition and wraps, visiting each row at
// most once. Example: with RecordCount 10 and FindPosition 8, it tries rows 8, 9, 0 and so on up
// to 7. The sum is formed in 64 bits so it cannot overflow. A hit selects the row, and the next
// search starts after it. No hit resets the position and shows the message. With no records, a
// search always shows that message.
void TFormAddressBook::OnFind(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  const std::string text = UpperCase(session.GetInputStr("edtABFind.Text"));
  const std::optional<int32_t> field = InputInteger(session, "cmbFind.ItemIndex");
  if (text.empty() || !field || *field < 0) return;
  for (int32_t k = 0; k < list->RecordCount; ++k) {
    const int32_t row = static_cast<int32_t>((int64_t{list->FindPosition} + k) % list->RecordCount);
    if (UpperCase(list->FindText(row, *field)).find(text) == std::string::npos) continue;
    session.SetOutput("ddgAddr._Row", Variant(row));
    list->FindPosition = row + 1;
    return;
  }
  list->FindPosition = 0;
  session.ShowMessage("FM3AddressBook.ShowMessage.7", kWarning, "No results matched", "0", "&OK", "", 15);
}

// The national data is read from the client and copied into Current before storing, so it is
// stored with the person. Modified is cleared only after a successful store.
bool TFormAddressBook::SaveCurrent(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list || !MayChange(session, EditRight(*list))) return false;
  CollectNationalData(session);
  list->Current.NationalData = list->Current.PendingNationalData;
  if (!list->SavePerson()) return false;
  list->SetModified(false);
  return true;
}

void TFormAddressBook::OnSave(TUser& session) { SaveCurrent(session); }

// Reloading drops the unsaved edits; the pending national data is reset to the stored data before
// it is shown again.
void TFormAddressBook::OnRevert(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  list->Reload();
  list->SetModified(false);
  list->Current.PendingNationalData = list->Current.NationalData;
  ShowNationalData(session);
}

void TFormAddressBook::OnNewPerson(TUser& session) { NewEntry(session, kNaturalPerson); }
void TFormAddressBook::OnNewCompany(TUser& session) { NewEntry(session, kLegalPerson); }

// SelectedRows is kept for DeleteSelected, which runs in OnDelete2 after the answer. An empty
// selection list gives the single-record wording.
void TFormAddressBook::OnDelete(TUser& session) {
  if (!MayChange(session, kDeleteContactRight)) return;
  TAddrDataList* list = session.AddrDataList;
  list->SelectedRows = session.GetInputStr("ddgAddr.RowSelectList");
  const bool one = list->SelectedRows.empty();
  session.ShowMessage(one ? "FM3AddressBook.ShowMessage.2" : "FM3AddressBook.ShowMessage.0", kWarning,
                      one ? "Are you sure you want to delete this record now?"
                          : "Are you sure you want to delete these records now?",
                      "0", "Yes,No", "FMFrmAddrBook_spbDelete2_OnClick", 15);
}

void TFormAddressBook::OnDelete2(TUser& session) {
  // The answer is an event of its own: the rights are checked again.
  if (!MayChange(session, kDeleteContactRight)) return;
  if (InputInteger(session, "ModalResult") == 0) session.AddrDataList->DeleteSelected();
}

// The "ImportPerson" cache flag is set before the window is asked to close.
void TFormAddressBook::OnFromAddressBook(TUser& session) {
  session.SetCache("ImportPerson", Variant(true));
  CloseWindow(session);
}

void TFormAddressBook::OnExit(TUser& session) { CloseWindow(session); }

void TFormAddressBook::OnReset(TUser& session) { session.SetOutputStr("edtABFind.Text", ""); }

void TFormAddressBook::OnExport(TUser& session) { session.HasRight(kExportAddressBookRight); }

// The message is shown only when ModalResult is true.
void TFormAddressBook::OnExport3(TUser& session) {
  if (InputBoolean(session, "ModalResult").value_or(false))
    session.ShowMessage("FM3AddressBook.ShowMessage.3", "Information", "Export complete", "0", "&OK", "", 15);
}

void TFormAddressBook::OnImport(TUser& session) {
  if (session.HasRight(kImportAddressBookRight)) session.HasRight(kCreateContactRight);
}

// Opens the import form modally; when it closes it fires the mniABImport3 event, which does
// nothing.
void TFormAddressBook::OnImport2(TUser& session) {
  if (!InputBoolean(session, "ModalResult").value_or(false)) return;
  session.SetOutput("Client._CreateFormModal", Variant::Array({Variant("FMImportA"), Variant("FMFrmImportA")}));
  session.SetOutputStr("FMFrmImportA._ShowModal", "FMFrmAddrBook_mniABImport3_OnClick");
  session.SetOutputStr("FMFrmImportA._Free", "");
}

// Both the menu check and the panel's visibility are set to the opposite of the Checked value the
// client sent, so the two stay equal.
void TFormAddressBook::OnToolbar(TUser& session) {
  const std::string sender = session.GetInputStr("Sender");
  const char* panel = nullptr;
  if (SameText(sender, "mniABToolbar")) panel = "pnlToolBar";
  if (SameText(sender, "mniStatusBar")) panel = "pnlABStatus";
  if (!panel) return;  // only the two menu items steer a panel
  const bool checked = session.GetInputBool(sender + ".Checked");
  session.SetOutput(sender + ".Checked", Variant(!checked));
  session.SetOutput(std::string(panel) + ".Visible", Variant(!checked));
}

void TFormAddressBook::OnHelp(TUser& session) {
  const std::string conf = session.Options().ConfFile;
  const std::string help = ReadIniString(conf, "Help", "pt", "");
  std::string address = ReadIniString(conf, ini::kGeneral, "IPAddress", "");
  if (address.empty()) address = LocalHostAddress();
  const std::string port = ReadIniString(conf, ini::kGeneral, "WebPort", "80");
  const size_t at = LowerCase(help).find("webhelp");
  if (Trim(help).empty() || at == std::string::npos) return;
  session.SetOutputStr("Client._StartURL", "http://" + address + ":" + port + "/" + help.substr(at));
}

// Creating, showing and freeing the modal about form are queued in that order.
void TFormAddressBook::OnAbout(TUser& session) {
  session.SetOutput("Client._CreateFormModal", Variant::Array({Variant("FrmAbout"), Variant("FormAbout")}));
  session.SetOutputStr("FormAbout._ShowModal", "");
  session.SetOutputStr("FormAbout._Free", "");
}

}  // namespace kuvo
