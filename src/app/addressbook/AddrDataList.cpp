/*
 * Serves the address book grid: it lists the contacts of the session's organisation, keeps one
 * selected person editable, and adds, checks for duplicates, stores and deletes contacts. OpenList
 * counts the rows and then opens one ordered list query. MoveTo positions that query on a row and
 * loads CursorPerson, which GetCell, ColumnText, FindText and RowsToIds all read. Rows from
 * RecordCount up to RowCount stand for the unstored person in NewEntry, and the selected row
 * always shows Current. Writes run in a transaction of the list's own, and the select, update and
 * delete statements only reach contacts whose UZRTID user belongs to :ORGID.
 */
#include "AddrDataList.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "AppLog.h"
#include "DatabaseError.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "RoleDataList.h"
#include "StrUtils.h"
#include "Transaction.h"
#include "User.h"
#include "XMLFileManager.h"

namespace kuvo {

namespace {

// Restricts a select over "Contact C" to the contacts last stored by a user
// of the organisation :ORGID.
constexpr const char* kOrgJoin = "JOIN EUSERS users ON users.uid = c.uzrtid AND users.uidparent = :ORGID \r\n";

// Has no WHERE of its own: BuildContactQuery appends kOrgJoin, which refers to the alias C, and
// the search on CPers_ID then narrows it to one row.
constexpr const char* kContactSelect =
    "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion, \r\n"
    " CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, JAddrCity, \r\n"
    " CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, CNATIONALDATA \r\n"
    ", UZRTID \r\n"
    "FROM Contact C \r\n";
// Carries no organisation condition; a contact is tied to an organisation only through the UZRTID
// it stores, which kOrgJoin and the EXISTS clauses match later.
constexpr const char* kContactInsert =
    "INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion, \r\n"
    " CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, JAddrCity, \r\n"
    " CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, CNATIONALDATA \r\n"
    ", UZRTID \r\n"
    ") VALUES (:CPers_ID, :CNamTyp, :CNamLegl, :CNamQual, :CNameMiddle, :CNamPref, :CCountry, :CRegion, \r\n"
    " :CKeyWord, :CStreetDtls, :CCity, :CPCode, :JNamLast, :JNamFirst, :JAddrAtt, :JAddrStr, :JAddrCity, \r\n"
    " :CNatio, :CResid, :CCountryInc, :CStateInc, :CPhoNo, :CFaxNo, :CEMail, :CRegCount, :CAdd3, :CNATIONALDATA \r\n"
    ", :UZRTID \r\n"
    ")";
// The EXISTS clause makes an update of another organisation's contact change no row, even when its
// CPers_ID is bound.
constexpr const char* kContactModify =
    "UPDATE Contact SET CNamTyp = :CNamTyp, CNamLegl = :CNamLegl, CNamQual = :CNamQual, CNameMiddle = :CNameMiddle, \r\n"
    " CNamPref = :CNamPref, CCountry = :CCountry, CRegion = :CRegion, CKeyWord = :CKeyWord, \r\n"
    " CStreetDtls = :CStreetDtls, CCity = :CCity, CPCode = :CPCode, JNamLast = :JNamLast, \r\n"
    " JNamFirst = :JNamFirst, JAddrAtt = :JAddrAtt, JAddrStr = :JAddrStr, JAddrCity = :JAddrCity, \r\n"
    " CNatio = :CNatio, CResid = :CResid, CCountryInc =:CCountryInc, CStateInc =:CStateInc, \r\n"
    " CPhoNo = :CPhoNo, CFaxNo = :CFaxNo, CEMail = :CEMail, CRegCount=:CRegCount, CAdd3 = :CAdd3 , "
    "CNATIONALDATA = :CNATIONALDATA\r\n"
    ", UZRTID = :UZRTID \r\n"
    "WHERE CPers_ID = :CPers_ID AND EXISTS (SELECT 1 FROM EUSERS users \r\n"
    "WHERE users.uid = Contact.UZRTID AND users.uidparent = :ORGID)";

// A contact's registrations, then the contact, each only when the contact
// belongs to the organisation :ORGID.
constexpr const char* kDeleteRegistrations =
    "DELETE FROM CRegInfo WHERE CPers_ID = :CPERS_ID AND EXISTS (SELECT 1 FROM Contact C \r\n"
    "JOIN EUSERS users ON users.uid = C.uzrtid AND users.uidparent = :ORGID WHERE C.CPers_ID = :CPERS_ID)";
// Runs after kDeleteRegistrations in DeleteIds. The registrations statement checks its
// organisation through this contact row, so deleting the contact first would leave its
// registrations behind.
constexpr const char* kDeleteContact =
    "DELETE FROM Contact C WHERE C.CPers_ID = :CPERS_ID AND EXISTS (SELECT 1 FROM EUSERS users \r\n"
    "WHERE users.uid = C.uzrtid AND users.uidparent = :ORGID)";

// The enabled states that follow Modified (M) and ReadOnly (R).
enum class TEnableRule { kModifiedWritable, kUnmodifiedWritable, kUnmodified };
// One row of kEnableTable: the control property to set and the rule that gives its value.
struct TEnableEntry {
  const char* property;
  TEnableRule rule;
};
// Example: after a change on a writable list, the save and revert controls are enabled, while add,
// import, export, the find panel and the grid are disabled.
constexpr TEnableEntry kEnableTable[] = {
    {"spbRevertAll.Enabled", TEnableRule::kModifiedWritable},
    {"mniRevertAll.Enabled", TEnableRule::kModifiedWritable},
    {"spbSaveAll.Enabled", TEnableRule::kModifiedWritable},
    {"mniSaveAll.Enabled", TEnableRule::kModifiedWritable},
    {"mniRevert.Enabled", TEnableRule::kModifiedWritable},
    {"mniAddPerson.Enabled", TEnableRule::kUnmodifiedWritable},
    {"mniAddCompany.Enabled", TEnableRule::kUnmodifiedWritable},
    {"spbAdd.Enabled", TEnableRule::kUnmodifiedWritable},
    {"pnlFind.Enabled", TEnableRule::kUnmodified},
    {"ddgAddr.Enabled", TEnableRule::kUnmodified},
    {"mniABImport.Enabled", TEnableRule::kUnmodifiedWritable},
    {"mniABExport.Enabled", TEnableRule::kUnmodifiedWritable},
};

// A transaction of the address book's own on the session's connection; the
// "Edit" transaction is never touched. nullptr (logged) without a connection.
std::unique_ptr<TTransaction> NewOwnTransaction(TUser& user, const char* where) {
  // Returns nullptr without a connection, so callers can give up without throwing.
  if (!user.EnsureConnected(where)) return nullptr;
  auto transaction = std::make_unique<TTransaction>(
      user.Connection(), "AddressBook", std::vector<std::string>{"read_committed", "rec_version", "nowait"});
  // Started here, so callers only ever commit or roll back.
  transaction->StartTransaction();
  return transaction;
}

// Ends a failed transaction; never throws.
void RollbackQuietly(TTransaction& transaction) noexcept {
  try {
    // The InTransaction check skips a transaction that has already ended, such as one SavePersonIn
    // rolled back before returning false.
    if (transaction.InTransaction()) transaction.Rollback();
  } catch (...) {
    LogCurrentAppError("TAddrDataList.Rollback");
  }
}

// Unlike NewOwnTransaction, throws when there is no connection, so callers either get a query or
// leave through their catch.
std::unique_ptr<TLocalQuery> NewQuery(TUser& user, TTransaction* transaction, const std::string& sql) {
  // Without a transaction the query keeps whatever transaction the connection gives it.
  if (!user.EnsureConnected("TAddrDataList")) throw EDatabaseError("Database not connected");
  auto query = user.Connection()->NewLocalQuery();
  if (transaction) query->SetTransaction(transaction);
  query->SetSQLText(sql);
  return query;
}

}  // namespace

// The list is registered with the session under kAddrDataListName only when registerGrid is set.
TAddrDataList::TAddrDataList(TUser& session, bool registerGrid)
    : TDGDataListServer(session), Current(session), NewEntry(session), CursorPerson(session), user_(session) {
  if (registerGrid) session.AddDataList(kAddrDataListName, this);
}

TAddrDataList::~TAddrDataList() {
  // Clears the session's pointer only if it still points here, so a newer list stored there stays.
  if (user_.AddrDataList == this) user_.AddrDataList = nullptr;
}

// Falls back to kAddrGridName while no table name is set.
std::string TAddrDataList::GridName() const { return TableName().empty() ? kAddrGridName : TableName(); }

// ---- grid ---------------------------------------------------------------------------------

void TAddrDataList::InitGrid() {
  const std::string grid = GridName();
  SetEmptyStr("");
  user_.SetOutput(grid + ".TwoColors", Variant(false));
  user_.SetOutput(grid + ".ColCount", Variant(2));
  user_.SetOutput(grid + ".Columns[0].Width", Variant(2));
  user_.SetOutput(grid + ".Columns[1].Width", Variant(10));
  user_.SetOutput(grid + ".Columns[0].Title.TitleType", Variant(2));
  user_.SetOutput(grid + ".Columns[0].ColumnType", Variant(2));
  user_.SetOutputStr(grid + ".Columns[0].Title.Caption", "_");
  user_.SetOutputStr(grid + ".Columns[1].Title.Caption",
                     user_.DictionaryWord("LibAddr.Columns[1].Title.Caption", "Name"));
  // A failed open is logged and leaves an empty grid, with no query and a count of zero, rather
  // than throwing to the caller.
  try {
    OpenList();
  } catch (...) {
    LogCurrentAppError("TAddrDataList.InitGrid");
    query_.reset();
    RecordCount = 0;
  }
  SetRowCount(RecordCount);
  RefreshData(0, -1);
  user_.SetOutput(grid + "._ReDrawSize", Variant(true));
}

void TAddrDataList::SetRowCount(int32_t count) {
  RowCount = count;
  SetEmptyGrid(count == 0);
  // The client always gets at least one row: a count of 0 sends _RowCount 1 and sets the
  // empty-grid flag instead.
  user_.SetOutput(GridName() + "._RowCount", Variant(std::max(count, 1)));
}

// Picks which person a row shows. The selected row shows Current with its unsaved edits, rows
// below RecordCount come from the query, and rows up to RowCount show NewEntry. For example, with
// RecordCount 5 and RowCount 6 after NewPerson, row 5 shows NewEntry.
void TAddrDataList::GetCell(int32_t col, int32_t row, int32_t& /*a*/, int32_t& /*b*/, int32_t& /*c*/,
                            std::string& text) {
  const TPerson* person = nullptr;
  if (row < 0) return;
  if (row == SelectedRow) {
    person = &Current;
  } else if (row < RecordCount) {
    MoveTo(row);
    person = &CursorPerson;
  } else if (row < RowCount) {
    person = &NewEntry;  // the new person not stored yet
  } else {
    return;
  }
  switch (col) {
    case 0:
      text = person->PersonType == kLegalPerson ? "Company" : "Person";
      break;
    case 1:
      text = person->DisplayName();
      break;
    case 2:
      // Column 2 offers a revert only for a person that was saved before.
      text = person->WasSaved() ? "RevertChanges" : "";
      break;
    default:
      break;
  }
}

bool TAddrDataList::SelectRow(TUser& session) {
  // Reads the row the client clicked. A row past RecordCount copies NewEntry; MoveTo then only
  // records the row, because it is outside the query.
  const int32_t row = session.GetInputInt(GridName() + "._Row");
  if (row < 0 || row >= RowCount) {
    // No person stands on that row: nothing of the last one stays editable.
    Current.Clear();
    return false;
  }
  SelectedRow = row;
  MoveTo(row);
  if (row < RecordCount) {
    Current.Assign(CursorPerson);
  } else {
    Current.Assign(NewEntry);
  }
  return true;
}

void TAddrDataList::Reload() {
  // -3 and -2 match no real row, so no row counts as selected and the next MoveTo loads from the
  // query.
  SelectedRow = -3;
  CursorRow = -2;
  InitGrid();
  user_.SetOutputStr(std::string(kAddrGridName) + "._Click", "");
  user_.SetOutputStr(std::string(kAddrGridName) + "._ClearSelect", "");
}

// For a legal person, fields 1 and 3 swap Name and OtherName; rows outside the query give "".
std::string TAddrDataList::ColumnText(int32_t row, int32_t field) {
  if (row < 0 || row >= RecordCount) return "";
  MoveTo(row);
  const TPerson& p = CursorPerson;
  const bool legal = p.PersonType == kLegalPerson;
  switch (field) {
    case 0:
      return p.FirstName;
    case 1:
      return legal ? p.OtherName : p.Name;
    case 2:
      return p.Title;
    case 3:
      return legal ? p.Name : p.OtherName;
    case 4:
      return p.Department;
    default:
      return "";
  }
}

std::string TAddrDataList::FindText(int32_t row, int32_t index) {
  if (row < 0 || row >= RecordCount) return "";
  if (index == 0) {
    MoveTo(row);
    return CursorPerson.DisplayName();
  }
  // Index 1 is field 3 of ColumnText: OtherName for a natural person, Name for a legal one.
  return index == 1 ? ColumnText(row, 3) : std::string();
}

// ---- the list -----------------------------------------------------------------------------

std::string TAddrDataList::PersonTypeFilter(int32_t& personType) const {
  personType = 0;
  // Reads person-type from the persons XML in the work folder. "legal" and "natural" are matched
  // without regard to case; any other value gives no filter and a personType of 0.
  std::string kind = ReadXmlTagText(user_.WorkDir + kPersonsXmlName, "person", "person-type");
  if (SameText(kind, "legal")) personType = kLegalPerson;
  if (SameText(kind, "natural")) personType = kNaturalPerson;
  return personType == 0 ? "" : "WHERE CNamTyp = :CNAMTYP \r\n";
}

void TAddrDataList::OpenList() {
  query_.reset();
  CursorRow = -2;
  query_row_ = -1;
  int32_t personType = 0;
  const std::string filter = PersonTypeFilter(personType);
  // The same query object first counts the rows, then runs the ordered select. bind() is called
  // again after SetSQLText so the new statement gets its parameters.
  auto query = NewQuery(user_, nullptr, std::string("SELECT Count(C.CPERS_ID) FROM Contact C \r\n") + kOrgJoin + filter);
  auto bind = [&] {
    query->ParamByName("ORGID").SetAsInteger(user_.OrgUID());
    if (personType != 0) query->ParamByName("CNAMTYP").SetAsInteger(personType);
  };
  bind();
  query->Open();
  // An empty result counts as 0 rows.
  RecordCount = query->Eof() ? 0 : query->Fields(0).AsInteger();
  query->Close();
  // ORDER BY 2, 5, 3, 6, 4 sorts by CNamTyp, then by CNamLegl without regard to case with the
  // exact text as a tie-break, and then by CNamQual in the same way.
  query->SetSQLText(std::string("SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, \r\n"
                                "Upper(CNamLegl), Upper(CNamQual), C.* FROM Contact C\r\n") +
                    kOrgJoin + filter + "ORDER BY 2, 5, 3, 6, 4 ");
  bind();
  query->Open();
  query_ = std::move(query);
}

// A step to the next row costs one Next; any other jump rewinds with First and walks forward. For
// example, going from row 3 to 4 takes one Next, and going from 4 to 2 takes First and two Next
// calls.
void TAddrDataList::MoveTo(int32_t row) {
  if (row == CursorRow) return;
  CursorRow = row;
  if (!query_ || row < 0 || row >= RecordCount) return;
  // query_row_ is -1 after OpenList, so the first move always rewinds.
  if (query_row_ >= 0 && row == query_row_ + 1) {
    query_->Next();
  } else {
    query_->First();
    for (int32_t i = 0; i < row && !query_->Eof(); ++i) query_->Next();
  }
  query_row_ = row;
  // Rows deleted by another session since the count leave the query short.
  if (query_->Eof()) {
    CursorPerson.Clear();
    return;
  }
  CursorPerson.LoadFromQuery(*query_);
}

// ---- new, duplicate, store ------------------------------------------------------------------

void TAddrDataList::NewPerson(int32_t personType) {
  NewEntry.Clear();
  NewEntry.PersonType = personType;
  const std::string base = user_.DictionaryWord("LibAddr.NewPerson.LastName", "Unnamed");
  // A natural person gets the numbered name as its first name, a legal person as its name.
  std::string& target = personType == kNaturalPerson ? NewEntry.FirstName : NewEntry.Name;
  // Tries "Unnamed 1", "Unnamed 2", and so on, stopping at the first name that is no duplicate. If
  // every number up to kMaxNewPersonNumber is taken, the last number stays.
  for (int32_t n = 1; n <= kMaxNewPersonNumber; ++n) {
    target = base + " " + std::to_string(n);
    if (!IsDuplicate(NewEntry)) break;
  }
  // Adds one row past the stored ones for NewEntry and selects it.
  SetRowCount(RecordCount + 1);
  user_.SetOutput(GridName() + "._Row", Variant(RecordCount));
  RefreshData(RecordCount, 1);
  SetModified(true);
}

bool TAddrDataList::IsDuplicate(TPerson& person, TTransaction* transaction) {
  struct TCandidate {
    int32_t id;
    int32_t type;
    std::string firstName;
  };
  std::vector<TCandidate> rows;
  {
    auto query = NewQuery(user_, transaction,
                          std::string("SELECT * FROM Contact C \r\n") + kOrgJoin + "WHERE C.CNamLegl = :CNAMLEGL");
    query->ParamByName("ORGID").SetAsInteger(user_.OrgUID());
    query->ParamByName("CNAMLEGL").SetAsString(person.Name);
    for (query->Open(); !query->Eof(); query->Next()) {
      rows.push_back({query->FieldByName("CPers_ID").AsInteger(), query->FieldByName("CNamTyp").AsInteger(),
                      query->FieldByName("CNamQual").AsString()});
    }
  }
  for (const TCandidate& row : rows) {
    // A candidate matches only with the same person type, for a natural person the same first name
    // from CNamQual, and registrations equal to the person's own.
    bool match = row.type == person.PersonType;
    if (match && person.PersonType == kNaturalPerson) match = row.firstName == person.FirstName;
    if (match && person.ReadRegistrations(row.id, transaction) == person.Registrations) return true;
  }
  return false;
}

std::unique_ptr<TFullQuery> TAddrDataList::BuildContactQuery() {
  if (!user_.EnsureConnected("TAddrDataList.BuildContactQuery")) throw EDatabaseError("Database not connected");
  std::unique_ptr<TFullQuery> query = user_.Connection()->NewFullQuery();
  if (!query) throw EDatabaseError("Database not connected");
  // Only a contact of the session's organisation is found and changed: an
  // id of another one finds no row, and its insert fails on the key.
  query->SetSelectSQL(std::string(kContactSelect) + kOrgJoin);
  query->SetInsertSQL(kContactInsert);
  query->SetModifySQL(kContactModify);
  const int32_t org = user_.OrgUID();
  query->ParamByName("ORGID").SetAsInteger(org);
  // The organisation id is copied into the handler, which binds ORGID on every statement that
  // declares it, such as the modify statement's EXISTS clause.
  query->SetOnExternalParams([org](TFullDataSet&, TCustomLocalQuery& statement) {
    if (TParam* p = statement.FindParam("ORGID")) p->SetAsInteger(org);
  });
  return query;
}

bool TAddrDataList::SavePerson() {
  std::unique_ptr<TTransaction> transaction;
  try {
    transaction = NewOwnTransaction(user_, "TAddrDataList.SavePerson");
    // Without a connection nothing is stored and the caller gets false; any exception is logged,
    // rolled back and also gives false.
    if (!transaction) return false;
    return SavePersonIn(*transaction);
  } catch (...) {
    LogCurrentAppError("TAddrDataList.SavePerson");
    if (transaction) RollbackQuietly(*transaction);
    return false;
  }
}

// REQUIRES: transaction running; errors reach the caller, which rolls back.
bool TAddrDataList::SavePersonIn(TTransaction& transaction) {
  // Only a person not yet stored (Id < 0) is checked for duplicates; an edit of a stored person
  // keeps its own row.
  if (Current.Id < 0 && IsDuplicate(Current, &transaction)) {
    RollbackQuietly(transaction);
    user_.ShowMessage("LibAddr.SavePerson.DuplicateRecord.Message", "Warning",
                      "Record already exists in the Address Book", "0", "&OK", "", 15);
    return false;
  }
  int32_t id = Current.Id;
  if (id < 0) {
    // A new person takes its id from the Contact generator inside this transaction.
    id = user_.Connection()->NextId("Contact", "CPers_ID");
    if (id < 0) {
      LogAppError("TAddrDataList.SavePerson", "The generator of table Contact gave no id; nothing stored");
      RollbackQuietly(transaction);
      return false;
    }
  }
  {
    std::unique_ptr<TFullQuery> query = BuildContactQuery();
    query->SetTransaction(&transaction);
    query->Open();
    query->First();
    query->ClearSearch();
    query->BeginSearch(false);
    // Searches the organisation's contacts for this id. StoreToQuery then writes the person's
    // fields into the record, and Post sends them with the insert or modify statement set in
    // BuildContactQuery.
    query->FieldByName("CPers_ID").SetAsInteger(id);
    query->ApplySearch();
    query->Edit();
    Current.StoreToQuery(*query, id);
    query->Post();
  }
  // The registrations are stored in the same transaction, so the commit takes both the contact and
  // its registrations, or neither.
  TRoleDataList::StoreRegistrations(transaction, id, Current);
  transaction.Commit();
  // Only a committed row gives the person its id: a failed store leaves a
  // new person new, so that the duplicate rule still applies to it.
  Current.Id = id;
  SavedIds.Add(std::to_string(id));
  return true;
}

// SavedIds holds the ids as decimal strings.
bool TAddrDataList::WasSavedId(int32_t id) const { return SavedIds.IndexOf(std::to_string(id)) >= 0; }

// ---- delete -----------------------------------------------------------------------------------

void TAddrDataList::DeleteSelected() {
  // A multiple selection takes precedence over Current. With neither, a negative Current.Id is
  // sent, which no contact row matches.
  const std::string ids = !SelectedRows.empty() ? RowsToIds(SelectedRows) : std::to_string(Current.Id);
  DeleteIds(ids);
  SetModified(false);
  Reload();
}

std::string TAddrDataList::RowsToIds(const std::string& rows) {
  // Ascending and once each, so that the list query is walked forward once
  // whatever order the client sent.
  std::set<int32_t> wanted;
  for (const std::string& item : SplitFields(rows, ",")) {
    std::optional<int32_t> row = TryStrToInt(Trim(item));
    // Items that are not numbers and rows outside the list are dropped. For example, "4, 1,1,x,9"
    // with RecordCount 5 gives rows {1, 4}.
    if (row && *row >= 0 && *row < RecordCount) wanted.insert(*row);
  }
  std::string ids;
  for (int32_t row : wanted) {
    MoveTo(row);
    if (!ids.empty()) ids += ",";
    ids += std::to_string(CursorPerson.Id);
  }
  return ids;
}

bool TAddrDataList::DeleteIds(const std::string& ids) {
  std::vector<int32_t> list;
  // Items that do not parse as integers are skipped; an empty result returns true without opening
  // a transaction.
  for (const std::string& item : SplitFields(ids, ","))
    if (std::optional<int32_t> id = TryStrToInt(Trim(item))) list.push_back(*id);
  if (list.empty()) return true;
  std::unique_ptr<TTransaction> transaction;
  try {
    transaction = NewOwnTransaction(user_, "TAddrDataList.DeleteIds");
    if (!transaction) return false;
    auto registrations = NewQuery(user_, transaction.get(), kDeleteRegistrations);
    auto contact = NewQuery(user_, transaction.get(), kDeleteContact);
    // Every id is deleted in one transaction, so a single failure rolls all of them back.
    for (int32_t id : list) {
      for (TLocalQuery* query : {registrations.get(), contact.get()}) {
        query->ParamByName("CPERS_ID").SetAsInteger(id);
        query->ParamByName("ORGID").SetAsInteger(user_.OrgUID());
        query->ExecSQL();
      }
    }
    transaction->Commit();
    return true;
  } catch (...) {
    LogCurrentAppError("TAddrDataList.DeleteIds");
    if (transaction) RollbackQuietly(*transaction);
    return false;
  }
}

// ---- enabled states ---------------------------------------------------------------------------

void TAddrDataList::SetModified(bool value) {
  // Outputs are sent only when the value changes; becoming modified also clears the grid selection
  // on the client.
  if (Modified == value) return;
  Modified = value;
  if (value) user_.SetOutputStr(std::string(kAddrGridName) + "._ClearSelect", "");
  for (const TEnableEntry& entry : kEnableTable) {
    bool enabled = false;
    switch (entry.rule) {
      case TEnableRule::kModifiedWritable:
        enabled = Modified && !ReadOnly;
        break;
      case TEnableRule::kUnmodifiedWritable:
        enabled = !Modified && !ReadOnly;
        break;
      case TEnableRule::kUnmodified:
        enabled = !Modified;
        break;
    }
    user_.SetOutput(entry.property, Variant(enabled));
  }
}

// Joins the list's strings with "||" between them: ["a", "b"] gives "a||b", and an empty list
// gives "".
std::string JoinLines(const TStringList& list) {
  std::string text;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) text += "||";
    text += list.Strings(i);
  }
  return text;
}

}  // namespace kuvo
