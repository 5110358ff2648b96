#pragma once
// TAddrDataList: the server half of the address book's person grid
// ("ddgAddr", data list "AddrDataList"). It lists the contacts of the
// session's organisation, selects, prepares, stores and deletes persons in
// tables Contact and CRegInfo, and exchanges one person with a form party
// through the file "persons.xml".
//
// Organisation: a contact belongs to the organisation of the user who stored
// it last (UZRTID joined with EUSERS.uidparent). The list, its count, the
// duplicate rule and deletions see only the session's organisation's
// contacts.
//
// Transactions: stores and deletions run in a transaction of their own on
// the session's connection, all or nothing, so that they never commit or
// roll back the session's "Edit" transaction, which may hold the
// application's unsaved work.
//
// Ownership: made by the address book window (or an exchange with a form
// party), which puts it into the session's AddrDataList field; it clears
// that field itself when freed if it still points at it. It owns its query
// and its three persons. REQUIRES for every operation: the session lock held.
#include <cstdint>
#include <memory>
#include <string>

#include "DataListServer.h"
#include "Person.h"
#include "StringList.h"

namespace kuvo {

class TFullQuery;
class TLocalQuery;
class TTransaction;
class TUser;

// The name under which the list is registered, and its grid control.
inline constexpr const char* kAddrDataListName = "AddrDataList";
inline constexpr const char* kAddrGridName = "ddgAddr";
// The file through which a person goes to and from a form party.
inline constexpr const char* kPersonsXmlName = "persons.xml";
// NewPerson tries at most this many numbered names.
inline constexpr int32_t kMaxNewPersonNumber = 100000;

class TAddrDataList : public TDGDataListServer {
  KUVO_CLASS_INFO(TAddrDataList, TDGDataListServer)

 public:
  // Registers the list on the session as "AddrDataList" unless it only
  // serves an exchange with a form party (no grid on the client then).
  explicit TAddrDataList(TUser& session, bool registerGrid = true);
  ~TAddrDataList() override;

  // ---- grid events -----------------------------------------------------------------
  void InitGrid() override;
  void SaveParams() override {}
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;

  // ---- the window's operations ---------------------------------------------------------
  // Selects the row named by INPUT "ddgAddr._Row"; a row that is negative or
  // past the rows clears Current and gives false.
  bool SelectRow(TUser& session);
  void Reload();
  // The find's text of one field of a row (0 first name, 1 last name or
  // contact, 2 title, 3 company, 4 department).
  std::string ColumnText(int32_t row, int32_t field);
  // The text the window's find searches under the find box's caption of
  // that index: 0 "Full name" (the display name), 1 "Company"; "" else.
  std::string FindText(int32_t row, int32_t index);
  // Prepares NewEntry with the first free numbered name and shows it as a
  // new last row; nothing is stored.
  void NewPerson(int32_t personType);
  // Stores Current (see the file comment); true when stored. A duplicate
  // gives the warning message; a failure is logged.
  bool SavePerson();
  void DeleteSelected();
  void SetModified(bool value);
  bool WasSavedId(int32_t id) const;

  // ---- exchange with a form party ----------------------------------------------------------
  // Writes Current as persons.xml. Errors reach the caller.
  void WritePersonsXml(const std::string& fileName);
  // Fills Current from persons.xml; a file that is missing, malformed or
  // without "person" changes nothing (false).
  bool ReadPersonsXml(const std::string& fileName);

  // ---- steps ---------------------------------------------------------------------------
  // The duplicate rule: a stored contact of the organisation with the same
  // name, kind, first name (persons, with case) and registrations (in
  // order). In transaction when given. Errors reach the caller.
  bool IsDuplicate(TPerson& person, TTransaction* transaction = nullptr);
  // "WHERE CNamTyp = :CNAMTYP " from persons.xml in the work folder; the
  // kind into personType (0 without a filter).
  std::string PersonTypeFilter(int32_t& personType) const;
  void OpenList();
  void MoveTo(int32_t row);
  void SetRowCount(int32_t count);
  // The ids of the rows named by a ","-separated list; items that are not
  // row numbers of the list are skipped.
  std::string RowsToIds(const std::string& rows);
  // Deletes the contacts (and their registrations) of the organisation
  // named by the ","-separated ids, all or nothing; false after a failure
  // (logged).
  bool DeleteIds(const std::string& ids);
  // The full query over Contact with its insert and modify statements, on
  // the session's connection. Errors reach the caller.
  std::unique_ptr<TFullQuery> BuildContactQuery();

  TUser& User() const { return user_; }
  // The grid control's name: INPUT "Table" of the initialisation, else ddgAddr.
  std::string GridName() const;

  bool Modified = false;
  bool ReadOnly = true;
  int32_t RowCount = 0;
  int32_t CursorRow = -2;
  TStringList SavedIds;
  int32_t SelectedRow = -3;
  int32_t RecordCount = 0;
  bool CanChange = false;
  std::string SelectedRows;  // "ddgAddr.RowSelectList"
  int32_t FindPosition = 0;
  TPerson Current;
  TPerson NewEntry;
  TPerson CursorPerson;
  TStringList ExtraControls;

 private:
  bool SavePersonIn(TTransaction& transaction);
  TUser& user_;
  std::unique_ptr<TLocalQuery> query_;  // the open list
  int32_t query_row_ = -1;              // the list row query_ stands on; -1 unknown
};

// The lines of list joined by "||".
std::string JoinLines(const TStringList& list);

}  // namespace kuvo
