// The person list: the duplicate rule, new persons, stores in a transaction
// of their own, deletions, the organisation's boundary, the list and the
// window's enabled states. Real database rows checked with isql-fb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AddrTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"

namespace kuvo::test {
namespace {

// Each test opens books from AddrDbTest: user 100 of the sample organisation, and user 200 of the
// organisation its SetUp adds.
class AddrDataList : public AddrDbTest {};

// Each registration line is route<|>role<|>number, and each line ends with CRLF. kTwoRegsSwapped
// holds the same two lines in the other order.
constexpr const char* kTwoRegs = "1<|>1<|>EP1\r\n2<|>2<|>EP2\r\n";
constexpr const char* kTwoRegsSwapped = "2<|>2<|>EP2\r\n1<|>1<|>EP1\r\n";

TEST_F(AddrDataList, DuplicateRule) {
  // The seeds are ACME for organisation 100, Globex for 200, Ann Lee with two registrations, and
  // an O'Brien whose first name carries SQL-like quotes.
  TBook own = OpenBook(100);
  TBook other = OpenBook(200);
  ASSERT_GT(Store(own, kLegalPerson, "ACME", ""), 0);
  ASSERT_GT(Store(other, kLegalPerson, "Globex", ""), 0);
  ASSERT_GT(Store(own, kNaturalPerson, "Lee", "Ann", kTwoRegs), 0);
  ASSERT_GT(Store(own, kNaturalPerson, "O'Brien", "x' OR '1'='1", ""), 0);
  struct Case {
    const char* what;
    int32_t type;
    const char* name;
    const char* first;
    const char* regs;
    bool duplicate;
  } cases[] = {
      {"same company, own organisation", kLegalPerson, "ACME", "", "", true},
      {"company of another organisation", kLegalPerson, "Globex", "", "", false},
      {"company with a registration more", kLegalPerson, "ACME", "", "1<|>1<|>EP9\r\n", false},
      {"first name differs in case", kNaturalPerson, "Lee", "ann", kTwoRegs, false},
      {"registrations in another order", kNaturalPerson, "Lee", "Ann", kTwoRegsSwapped, false},
      {"same person and registrations", kNaturalPerson, "Lee", "Ann", kTwoRegs, true},
      {"other kind, same name", kNaturalPerson, "ACME", "", "", false},
      {"quotes in the values are data", kNaturalPerson, "O'Brien", "x' OR '1'='1", "", true},
      {"a quote does not widen the match", kNaturalPerson, "O'Brien", "y", "", false},
  };
  // probe is never stored. IsDuplicate compares it with the stored rows, and the cases show what
  // counts: same kind, exact name and first name (case matters), the same registrations in the
  // same order, and the session's own organisation.
  TPerson probe(*own.user);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPerson(probe, c.type, c.name, c.first, c.regs);
    EXPECT_EQ(own.persons->IsDuplicate(probe), c.duplicate);
  }

  // A new duplicate is refused with the warning; a stored person is never
  // tested, however it looks.
  own.user->Output().Clear();
  // Store gives -1 when SavePerson refuses, and the refusal is queued as Client._ShowMessage.
  EXPECT_EQ(Store(own, kLegalPerson, "ACME", ""), -1);
  EXPECT_NE(OutputOf(*own.user, "Client._ShowMessage").find("Record already exists in the Address Book"),
            std::string::npos);
  own.user->Output().Clear();
  // The different registration line makes this Ann Lee new, so she is stored.
  const int32_t id = Store(own, kNaturalPerson, "Lee", "Ann", "1<|>1<|>EP9\r\n");
  ASSERT_GT(id, 0);
  own.persons->Current.Registrations = kTwoRegs;  // now looks like the other Ann Lee
  // Current now has an Id, so this save updates her without the duplicate test, and two CONTACT
  // rows named Lee remain.
  EXPECT_TRUE(own.persons->SavePerson());
  EXPECT_EQ(OutputOf(*own.user, "Client._ShowMessage"), "<none>");
  EXPECT_EQ(Count("CONTACT", "CNAMLEGL = 'Lee'"), 2);
}

TEST_F(AddrDataList, NewPersonTakesTheFirstFreeNumber) {
  TBook book = OpenBook(100);
  // The stored person's first name is "Unnamed 1", so NewPerson must take the next free number, 2.
  ASSERT_GT(Store(book, kNaturalPerson, "", "Unnamed 1"), 0);
  book.persons->InitGrid();
  ASSERT_EQ(book.persons->RecordCount, 1);
  book.user->Output().Clear();
  // NewPerson only adds a grid row. RowCount becomes 2 while RecordCount stays 1, the new row's
  // index 1 is queued as ddgAddr._Row, and nothing reaches CONTACT.
  book.persons->NewPerson(kNaturalPerson);
  EXPECT_EQ(book.persons->NewEntry.FirstName, "Unnamed 2");
  EXPECT_EQ(book.persons->NewEntry.Name, "");
  EXPECT_EQ(book.persons->RowCount, 2);
  EXPECT_EQ(OutputOf(*book.user, "ddgAddr._Row"), "1");
  EXPECT_EQ(OutputOf(*book.user, "ddgAddr._RowCount"), "2");
  EXPECT_EQ(OutputOf(*book.user, "AddrDataList._RefreshData"), "1<|>1");
  EXPECT_TRUE(book.persons->Modified);
  EXPECT_EQ(Count("CONTACT"), 1);  // nothing stored yet

  // The client selects the new last row: the new person becomes Current.
  book.user->SetInput("ddgAddr._Row", Variant(1));
  // SelectRow reads the row from the session's input "ddgAddr._Row".
  ASSERT_TRUE(book.persons->SelectRow(*book.user));
  EXPECT_EQ(book.persons->Current.FirstName, "Unnamed 2");
  // kClearedPersonId marks a person that has not been stored yet.
  EXPECT_EQ(book.persons->Current.Id, kClearedPersonId);

  // A legal person gets the number in Name. No stored Name uses it, since the stored person's Name
  // is empty, so 1 is free again.
  book.persons->NewPerson(kLegalPerson);
  EXPECT_EQ(book.persons->NewEntry.Name, "Unnamed 1");
  EXPECT_EQ(book.persons->NewEntry.PersonType, kLegalPerson);
}

TEST_F(AddrDataList, SaveStoresOneRowAndItsRegistrations) {
  TBook book = OpenBook(100);
  // The fields X and Y are not numbers, and the query below shows them stored as 0.
  const int32_t id = Store(book, kNaturalPerson, "Lee", "Ann", "1<|>1<|>EP1\r\n2<|>X<|>EP2\r\nY<|>2<|>EP3\r\n");
  ASSERT_GT(id, 0);
  const std::string key = "CPERS_ID = " + std::to_string(id);
  EXPECT_EQ(Values("SELECT CNAMTYP, CNAMLEGL, CNAMQUAL, UZRTID FROM CONTACT WHERE " + key + ";"),
            (std::vector<std::string>{"2", "Lee", "Ann", "100"}));
  // CREGNO_ID numbers the lines from 0 in their order. Each row then reads CROUTE, CROLE, CREGNO;
  // for example, "2<|>X<|>EP2" gives 1, 2, 0, EP2.
  EXPECT_EQ(Values("SELECT CREGNO_ID, CROUTE, CROLE, CREGNO FROM CREGINFO WHERE " + key + " ORDER BY 1;"),
            (std::vector<std::string>{"0", "1", "1", "EP1", "1", "2", "0", "EP2", "2", "0", "2", "EP3"}));
  EXPECT_TRUE(book.persons->WasSavedId(id));

  // A store again replaces the rows.
  book.persons->Current.Registrations = "3<|>3<|>EP4\r\n";
  // Current keeps its Id from the first store, so this save replaces the three registration rows
  // with the single new one, numbered 0 again.
  ASSERT_TRUE(book.persons->SavePerson());
  EXPECT_EQ(Values("SELECT CREGNO_ID, CROUTE, CREGNO FROM CREGINFO WHERE " + key + ";"),
            (std::vector<std::string>{"0", "3", "EP4"}));
  EXPECT_EQ(Count("CONTACT"), 1);
}

TEST_F(AddrDataList, SaveNeverEndsTheSessionsEdit) {
  TBook book = OpenBook(100);
  TLocalDataSet& db = *book.user->Connection();
  db.StartEdit();
  // The session's own edit transaction holds an uncommitted row 9999. The list's stores must
  // commit on their own and leave that edit open.
  auto pending = db.NewLocalQuery();
  pending->SetSQLText("INSERT INTO CONTACT (CPERS_ID, CNAMLEGL) VALUES (9999, 'unsaved work')");
  pending->ExecSQL();

  const int32_t stored = Store(book, kLegalPerson, "ACME", "");
  EXPECT_GT(stored, 0);
  EXPECT_EQ(Store(book, kLegalPerson, "ACME", ""), -1);  // duplicate
  SetPerson(book.persons->Current, kLegalPerson, "Initech", "");
  // The 41-character post code makes the insert fail in the database, so Current.Id stays negative
  // and the error goes to the extended log.
  book.persons->Current.PostCode = std::string(41, '9');  // longer than CPCODE
  EXPECT_FALSE(book.persons->SavePerson());
  EXPECT_LT(book.persons->Current.Id, 0);

  EXPECT_TRUE(db.InEdit());
  // isql-fb uses another connection, so the uncommitted row 9999 stays out of its sight.
  EXPECT_EQ(Count("CONTACT", "CPERS_ID = 9999"), 0);  // still the session's own
  EXPECT_EQ(Count("CONTACT", "CPERS_ID = " + std::to_string(stored)), 1);
  EXPECT_EQ(Count("CONTACT", "CNAMLEGL = 'Initech'"), 0);
  EXPECT_NE(ExtendedLog().find("An error occured in TAddrDataList.SavePerson"), std::string::npos);
  // The rollback drops only row 9999. ACME was committed by its own transaction, so one contact
  // remains.
  db.RollbackEdit();
  EXPECT_EQ(Count("CONTACT"), 1);
}

TEST_F(AddrDataList, GeneratorFailureRefusesTheSave) {
  // With the generator dropped, SavePerson gets no id, and neither the contact nor its
  // registration row is written.
  Sql("DROP GENERATOR GEN_CONTACT;");
  TBook book = OpenBook(100);
  EXPECT_EQ(Store(book, kLegalPerson, "ACME", "1<|>1<|>EP1\r\n"), -1);
  EXPECT_EQ(Count("CONTACT"), 0);
  EXPECT_EQ(Count("CREGINFO"), 0);
  EXPECT_NE(ExtendedLog().find("The generator of table Contact gave no id"), std::string::npos);
}

// Companies are listed before persons, and each group is sorted by name without regard to case. A
// person's cell shows the first name before the name. persons.xml filters by person-type, and case
// is ignored there too ("NATURAL").
TEST_F(AddrDataList, ListsCompaniesFirstAndFollowsPersonsXml) {
  TBook book = OpenBook(100);
  Store(book, kNaturalPerson, "Zeta", "Ann");
  Store(book, kLegalPerson, "beta corp", "");
  Store(book, kNaturalPerson, "alpha", "Bob");
  Store(book, kLegalPerson, "Alpha Inc", "");
  struct Case {
    const char* personsXml;  // nullptr: no file
    std::vector<std::string> rows;
  } cases[] = {
      {nullptr, {"Company|Alpha Inc", "Company|beta corp", "Person|Bob alpha", "Person|Ann Zeta"}},
      {"<persons><person person-type=\"legal\"/></persons>", {"Company|Alpha Inc", "Company|beta corp"}},
      {"<persons><person person-type=\"NATURAL\"/></persons>", {"Person|Bob alpha", "Person|Ann Zeta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.personsXml ? c.personsXml : "no file");
    // The file is removed before each case, so a case without XML runs with no file at all.
    std::filesystem::remove(book.user->WorkDir + "persons.xml");
    if (c.personsXml) std::ofstream(book.user->WorkDir + "persons.xml") << c.personsXml;
    book.persons->Reload();
    std::vector<std::string> rows;
    // Column 0 gives the kind and column 1 the shown name. The three integers are output values
    // the test ignores.
    for (int32_t row = 0; row < book.persons->RowCount; ++row) {
      int32_t a = -1, b = -1, cc = -1;
      std::string kind, name;
      book.persons->GetCell(0, row, a, b, cc, kind);
      book.persons->GetCell(1, row, a, b, cc, name);
      rows.push_back(kind + "|" + name);
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(AddrDataList, GridEventsThroughTheSession) {
  TBook book = OpenBook(100);
  book.user->SetInput("Table", Variant(std::string("ddgAddr")));
  // The event is dispatched by name through the logged-in session. With no rows, the grid still
  // gets one row and the EmptyGrid flag.
  book.user->DispatchEvent("DLS_AddrDataList_OnInitGrid");
  EXPECT_EQ(book.persons->RecordCount, 0);
  EXPECT_EQ(OutputOf(*book.user, "ddgAddr._RowCount"), "1");
  EXPECT_EQ(OutputOf(*book.user, "AddrDataList.EmptyGrid"), "true");
  EXPECT_EQ(OutputOf(*book.user, "ddgAddr.Columns[1].Title.Caption"), "Name");

  const int32_t id = Store(book, kLegalPerson, "ACME", "");
  // OtherName joins the person's shown name: "Ann Lee - ACME".
  SetPerson(book.persons->Current, kNaturalPerson, "Lee", "Ann");
  book.persons->Current.OtherName = "ACME";
  ASSERT_TRUE(book.persons->SavePerson());
  book.user->DispatchEvent("DLS_AddrDataList_OnInitGrid");
  book.user->Output().Clear();
  book.user->SetInput("BeginRow", Variant(0));
  book.user->SetInput("Count", Variant(3));
  book.user->SetInput("Col", Variant(3));
  // Three rows of three columns are asked for. Cells are joined by ">|<", and the third row, past
  // the two records, is blank.
  book.user->DispatchEvent("DLS_AddrDataList_OnGetData");
  // Both were stored by this list: the hidden third column says so.
  EXPECT_EQ(OutputOf(*book.user, "AddrDataList.TempData"),
            "Company>|<ACME>|<RevertChanges>|<Person>|<Ann Lee - ACME>|<RevertChanges>|< >|< >|< >|<");
  EXPECT_TRUE(book.persons->WasSavedId(id));
}

TEST_F(AddrDataList, AnotherOrganisationNeitherListsNorDeletes) {
  TBook other = OpenBook(200);
  const int32_t id = Store(other, kLegalPerson, "Globex", "", "1<|>1<|>EP1\r\n");
  ASSERT_GT(id, 0);
  TBook own = OpenBook(100);
  own.persons->InitGrid();
  EXPECT_EQ(own.persons->RecordCount, 0);
  // Another organisation's id is no row of this session's organisation. The call reports success
  // and deletes nothing, as the counts show.
  EXPECT_TRUE(own.persons->DeleteIds(std::to_string(id)));
  EXPECT_EQ(Count("CONTACT"), 1);
  EXPECT_EQ(Count("CREGINFO"), 1);
  other.persons->InitGrid();
  EXPECT_EQ(other.persons->RecordCount, 1);
}

TEST_F(AddrDataList, DeleteIsAllOrNothing) {
  TBook book = OpenBook(100);
  const int32_t first = Store(book, kLegalPerson, "ACME", "", "1<|>1<|>EP1\r\n");
  const int32_t second = Store(book, kLegalPerson, "Globex", "");
  // SET TERM lets isql-fb take the trigger body, which holds semicolons. The trigger refuses to
  // delete only the second contact.
  Sql("CREATE EXCEPTION E_KEEP 'kept';\n"
      "SET TERM ^ ;\n"
      "CREATE TRIGGER T_KEEP FOR CONTACT BEFORE DELETE AS BEGIN IF (OLD.CPERS_ID = " +
      std::to_string(second) + ") THEN EXCEPTION E_KEEP; END^\nSET TERM ; ^\n");
  TLocalDataSet& db = *book.user->Connection();
  db.StartEdit();  // the session's unsaved work
  // The first contact's deletion, registration included, is undone with the second's: both counts
  // stay, and the session's edit remains open.
  EXPECT_FALSE(book.persons->DeleteIds(std::to_string(first) + "," + std::to_string(second)));
  EXPECT_TRUE(db.InEdit());
  EXPECT_EQ(Count("CONTACT"), 2);
  EXPECT_EQ(Count("CREGINFO"), 1);
  EXPECT_NE(ExtendedLog().find("An error occured in TAddrDataList.DeleteIds"), std::string::npos);
  db.RollbackEdit();

  // Selected rows that are no rows of the list are skipped.
  book.persons->InitGrid();
  // Only 0 is a row of the two-row list: "x" is no number, -1 and 7 are outside it, and the
  // repeated 0 gives the id once.
  book.persons->SelectedRows = "0,x,-1,7,0";
  EXPECT_EQ(book.persons->RowsToIds(book.persons->SelectedRows), std::to_string(first));
  // Deleting the first contact takes its registration too, and the list reloads to one record.
  book.persons->DeleteSelected();
  EXPECT_EQ(Count("CONTACT"), 1);
  EXPECT_EQ(Count("CREGINFO"), 0);
  EXPECT_EQ(book.persons->RecordCount, 1);
}

// A row outside the list selects nobody: Current is cleared.
TEST_F(AddrDataList, SelectRowIgnoresRowsOutsideTheList) {
  TBook book = OpenBook(100);
  Store(book, kLegalPerson, "ACME", "");
  book.persons->InitGrid();
  // The list has one row, so -1, 1 and 5 all fall outside it.
  for (int32_t row : {-1, 1, 5}) {
    SCOPED_TRACE(row);
    SetPerson(book.persons->Current, kNaturalPerson, "Shown", "Before");
    book.user->SetInput("ddgAddr._Row", Variant(row));
    EXPECT_FALSE(book.persons->SelectRow(*book.user));
    EXPECT_EQ(book.persons->Current.Name, "");
    EXPECT_EQ(book.persons->Current.FirstName, "");
  }
  book.user->SetInput("ddgAddr._Row", Variant(0));
  EXPECT_TRUE(book.persons->SelectRow(*book.user));
  EXPECT_EQ(book.persons->Current.Name, "ACME");
  // SelectedRow records the index that was taken.
  EXPECT_EQ(book.persons->SelectedRow, 0);
}

TEST_F(AddrDataList, ColumnTextByKind) {
  TBook book = OpenBook(100);
  TPerson& p = book.persons->Current;
  SetPerson(p, kLegalPerson, "ACME", "Ann");
  p.OtherName = "Lee";
  p.Title = "Dr";
  p.Department = "Legal";
  ASSERT_TRUE(book.persons->SavePerson());
  // SetPerson clears Title and Department, so the natural person's row has them empty.
  SetPerson(p, kNaturalPerson, "Zeta", "Bob");
  p.OtherName = "Initech";
  ASSERT_TRUE(book.persons->SavePerson());
  book.persons->InitGrid();
  // Row 0 is the company, since companies come first. Field 1 is OtherName for a company but Name
  // for a person; field 3 is Name for a company but OtherName for a person.
  const std::vector<std::string> want[] = {{"Ann", "Lee", "Dr", "ACME", "Legal", ""},
                                           {"Bob", "Zeta", "", "Initech", "", ""}};
  for (int32_t row = 0; row < 2; ++row)
    for (int32_t field = 0; field < 6; ++field) {
      SCOPED_TRACE(std::to_string(row) + "/" + std::to_string(field));
      EXPECT_EQ(book.persons->ColumnText(row, field), want[row][static_cast<size_t>(field)]);
    }
  // Rows outside the list give empty text.
  EXPECT_EQ(book.persons->ColumnText(2, 0), "");
  EXPECT_EQ(book.persons->ColumnText(-1, 0), "");

  TStringList lines;
  // JoinLines separates lines with "||", and an empty list gives an empty string.
  EXPECT_EQ(JoinLines(lines), "");
  lines.Add("a");
  lines.Add("b");
  EXPECT_EQ(JoinLines(lines), "a||b");
}

// Save All needs an editable, modified list. Add and export need an editable, unmodified list. The
// grid is enabled whenever the list is unmodified. A modified list also queues _ClearSelect, which
// is the 13th entry.
TEST_F(AddrDataList, EnabledStatesFollowModifiedAndReadOnly) {
  TBook book = OpenBook(100);
  struct Case {
    bool readOnly;
    bool modified;
    bool saveAll, add, find;
  } cases[] = {
      {false, true, true, false, false},
      {false, false, false, true, true},
      {true, true, false, false, false},
      {true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.readOnly) + std::to_string(c.modified));
    book.persons->ReadOnly = c.readOnly;
    // Modified starts opposite to the wanted value, so each SetModified is a change and queues its
    // entries.
    book.persons->Modified = !c.modified;
    book.user->Output().Clear();
    book.persons->SetModified(c.modified);
    EXPECT_EQ(OutputOf(*book.user, "spbSaveAll.Enabled"), c.saveAll ? "1" : "0");
    EXPECT_EQ(OutputOf(*book.user, "mniABExport.Enabled"), c.add ? "1" : "0");
    EXPECT_EQ(OutputOf(*book.user, "spbAdd.Enabled"), c.add ? "1" : "0");
    EXPECT_EQ(OutputOf(*book.user, "ddgAddr.Enabled"), c.find ? "1" : "0");
    EXPECT_EQ(OutputOf(*book.user, "ddgAddr._ClearSelect"), c.modified ? "" : "<none>");
    EXPECT_EQ(OutputEntries(*book.user).size(), c.modified ? 13u : 12u);
  }
  book.user->Output().Clear();
  // Setting the same value is no change, and nothing is queued.
  book.persons->SetModified(book.persons->Modified);  // no change: nothing queued
  EXPECT_TRUE(OutputEntries(*book.user).empty());
}

}  // namespace
// ---- the organisation of a stored person ----------------------------------------------------

class PersonOrganisation : public AddrDbTest {};

// Saving a person whose id is another organisation's contact changes that
// contact in no way: the select finds no row of the session's organisation
// and the update requires one.
TEST_F(PersonOrganisation, AnotherOrganisationsContactIsNotOverwritten) {
  TBook other = OpenBook(200);
  const int32_t id = Store(other, kLegalPerson, "Globex", "", "1<|>1<|>EP1\r\n");
  ASSERT_GT(id, 0);
  TBook own = OpenBook(100);
  TPerson& current = own.persons->Current;
  // The own session points Current at the other organisation's contact id. The save finds no row
  // of organisation 100 and changes nothing.
  SetPerson(current, kLegalPerson, "Hijacked", "");
  current.Id = id;
  EXPECT_FALSE(own.persons->SavePerson());
  EXPECT_EQ(Values("SELECT CNAMLEGL, UZRTID FROM CONTACT WHERE CPERS_ID = " + std::to_string(id) + ";"),
            (std::vector<std::string>{"Globex", "200"}));
  EXPECT_EQ(Count("CONTACT"), 1);
  EXPECT_EQ(Count("CREGINFO"), 1);
  // The owner still edits its own contact.
  other.persons->Current.Name = "Globex Ltd";
  // The owner's Current still holds the id from Store, so this save is an update of the same row,
  // not a new contact.
  EXPECT_TRUE(other.persons->SavePerson());
  EXPECT_EQ(Values("SELECT CNAMLEGL FROM CONTACT;"), std::vector<std::string>{"Globex Ltd"});
}

}  // namespace kuvo::test
