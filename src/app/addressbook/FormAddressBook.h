#pragma once
// TFormAddressBook: the shared server form of the address book window
// ("FMFrmAddrBook", form description "FMAddressBook"): the person list, the
// fields of the selected person, find, save, revert, new and delete, the
// close question, and the copy of a person into the form's collection.
// Also here: the country rules of the address fields and the additional-data
// tab (CountryRules.cpp), which the window's handlers run.
//
// Per-session state lives in the session: its AddrDataList and RoleDataList
// (made by the creation event, freed by the destruction event) and the Cache
// value "ImportPerson". The form holds only its handler table.
//
// Rights: every changing command (new, save, delete, field changes) acts
// only while the list is not ReadOnly and the session has its right; browse,
// find and revert always act. The window's list is ReadOnly in a session
// with the access rights "ro" and in one without any of the rights to
// create, edit or delete contacts.
//
// Thread safety: as TServerForm; every handler runs under the calling
// session's lock and touches only that session's objects.
#include <cstdint>
#include <string>

#include "ServerForm.h"

namespace kuvo {

class TAddrDataList;
class TUser;

// The rights the window asks for.
inline constexpr int kExportAddressBookRight = 20123;
inline constexpr int kImportAddressBookRight = 20124;
inline constexpr int kCreateContactRight = 20201;
inline constexpr int kEditContactRight = 20202;
inline constexpr int kDeleteContactRight = 20203;

// The 21 person fields; each has the change event "FMFrmAddrBook_<field>_OnChange".
inline constexpr const char* kAddrFieldControls[] = {
    "edtLastName", "edtFirstName", "cmbTitle",   "edtMiddle",  "edtCompany",  "edtDepartment", "edtPOBox",
    "edtBuilding", "memAddress",   "edtDistrict", "edtPCode",  "edtCity",     "cmbCountry",    "cmbCounty",
    "cmbCountryInc", "cmbStateInc", "edtPhoneNo", "edtFaxNo",  "edtEMail",    "cmbNation",     "cmbResid"};

class TFormAddressBook : public TServerForm {
 public:
  // Registers the window's 59 events.
  TFormAddressBook();

  // ---- handlers (FormAddressBook.cpp) -----------------------------------------------
  static void OnCreate(TUser& session);
  static void OnDestroy(TUser& session);
  static void OnShow(TUser& session);
  static void OnClose(TUser& session);
  static void OnCloseQuery(TUser& session);
  static void OnCloseQuery2(TUser& session);
  static void OnKeyDown(TUser& session);
  static void OnListUpdate(TUser& session);
  static void OnFindChange(TUser& session);
  static void OnFind(TUser& session);
  static void OnSave(TUser& session);
  static void OnRevert(TUser& session);
  static void OnNewPerson(TUser& session);
  static void OnNewCompany(TUser& session);
  static void OnDelete(TUser& session);
  static void OnDelete2(TUser& session);
  static void OnFromAddressBook(TUser& session);
  static void OnExit(TUser& session);
  static void OnReset(TUser& session);
  static void OnExport(TUser& session);
  static void OnExport3(TUser& session);
  static void OnImport(TUser& session);
  static void OnImport2(TUser& session);
  static void OnToolbar(TUser& session);
  static void OnHelp(TUser& session);
  static void OnAbout(TUser& session);

  // ---- handlers of the fields (FormAddressBookFields.cpp) ------------------------------
  static void OnRowSelected(TUser& session);
  static void OnCanChange(TUser& session);
  // The 21 field events and the additional-data controls' change events.
  static void OnFieldChanged(TUser& session);

  // Whether the session may change its persons: the list is not ReadOnly
  // and the session has right. False without a list.
  static bool MayChange(TUser& session, int right);
  // The ReadOnly the window's list gets (see the file comment).
  static bool ReadOnlySession(TUser& session);
  // The right of an edit of the selected row: editing a stored person, or
  // creating the pending new one.
  static int EditRight(const TAddrDataList& list);
  // Save: national data, then SavePerson; true when stored.
  static bool SaveCurrent(TUser& session);
};

// ---- country rules and additional data (CountryRules.cpp) ------------------------------
// Items "code<|>name" joined by "||" of a code list, sorted by name.
std::string CountryItems(TUser& session, const std::string& table);
// Queue the county and state-of-incorporation controls for Current.
void ShowCountyRules(TUser& session);
void ShowStateIncRules(TUser& session);
// The row (1 to 7) of the county (or state) table that country selects; 0
// for none. Row 1 only with Localize 17.
int CountyRow(const std::string& country, int32_t localize, bool stateTable);
// Creates the additional-data tab from the file and fills ExtraControls;
// false when the file cannot be read (nothing queued then).
bool BuildAdditionalTab(TUser& session, const std::string& fileName);
// PendingNationalData of Current from the additional controls' INPUT values.
void CollectNationalData(TUser& session);
// The additional controls' texts from NationalData of Current.
void ShowNationalData(TUser& session);

}  // namespace kuvo
