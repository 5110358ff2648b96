// The address book window through its events on a real session and
// database: the show, row and field chains, the close question, find, and
// the rights of the changing commands.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "AddrWindowTestSupport.h"
#include "FormAddressBook.h"
#include "StrUtils.h"
#include "UserApplication.h"

namespace kuvo {
namespace {

using test::EntryLines;
using test::TEntries;
using test::ValueOf;
using test::ValuesOf;

// Fixture for the address book window tests; Contacts counts the stored rows through SQL and
// parses the single value returned.
class FormAddressBook : public test::AddrWindowTest {
 protected:
  int Contacts() { return std::stoi(Values("SELECT COUNT(*) FROM CONTACT;").at(0)); }
};

// The names the form description declares ("Name" lines).
std::set<std::string> DescribedControls() {
  // If the description file cannot be opened, the set is empty and every control check below
  // fails.
  std::ifstream in(std::string(KUVO_SOURCE_DIR) + "/config/tfm/FMAddressBook.tfm");
  std::set<std::string> names;
  std::string line, previous;
  while (std::getline(in, line)) {
    // A control's name is the line that follows a line reading exactly "Name".
    if (previous == "Name") names.insert(line);
    previous = line;
  }
  return names;
}

TEST_F(FormAddressBook, ShowRowAndFieldChainNameOnlyDescribedControls) {
  StorePerson(kNaturalPerson, "Smith", "Anna");
  // Opening the window writes its show chain: the grid bound to AddrDataList, the additional-data
  // tab hidden, and the find box on its first choice.
  const TEntries show = Open();
  EXPECT_EQ(ValueOf(show, "ddgAddr.DataList"), "AddrDataList");
  EXPECT_EQ(ValueOf(show, "tsAdditionla.TabVisible"), "0") << EntryLines(show);
  EXPECT_EQ(ValueOf(show, "cmbFind.ItemIndex"), "0");
  // Clicking the stored row fills the fields, enables the address panel and sets
  // FMFrmAddrBook_CanChange as the client callback.
  const TEntries row = ClickRow(0);
  EXPECT_EQ(ValueOf(row, "edtLastName.Text"), "Smith") << EntryLines(row);
  EXPECT_EQ(ValueOf(row, "edtFirstName.Text"), "Anna");
  EXPECT_EQ(ValueOf(row, "pnlAddr.Enabled"), "1");
  EXPECT_EQ(ValueOf(row, "Client._Callback"), "FMFrmAddrBook_CanChange");
  // Digits only, the caret after the last one.
  const TEntries code = Event("FMFrmAddrBook_edtPCode_OnChange", {{"Sender", "edtPCode"}, {"edtPCode.Text", "12-34 5"}});
  EXPECT_EQ(ValueOf(code, "edtPCode.Text"), "12345");
  EXPECT_EQ(ValueOf(code, "edtPCode.SelStart"), "5");
  // The cleaned code goes straight into the current person, before any save.
  EXPECT_EQ(List().Current.PostCode, "12345");
  Event("FMFrmAddrBook_edtLastName_OnChange", {{"Sender", "edtLastName"}, {"edtLastName.Text", "Smythe"}});
  // A field change marks the list modified; saving clears the flag and writes the row.
  EXPECT_TRUE(List().Modified);
  Event("FMFrmAddrBook_spbSaveAll_OnClick");
  EXPECT_FALSE(List().Modified);
  // Values flattens the one stored row into its two column values.
  EXPECT_EQ(Values("SELECT CNAMLEGL, CPCODE FROM CONTACT;"), (std::vector<std::string>{"Smythe", "12345"}));

  // Every window control the handlers named is in the form description.
  const std::set<std::string> described = DescribedControls();
  for (const TEntries* reply : {&show, &row, &code}) {
    for (const auto& [name, value] : *reply) {
      // The control is the part of the entry name before the first dot; names with no dot are
      // skipped below.
      const std::string control = name.substr(0, name.find('.'));
      // Data lists and the registrations grid's inner grid are the client's own.
      const bool dataList = control.size() > 8 && control.substr(control.size() - 8) == "DataList";
      // Client, the window itself, the registrations grid's inner grid and any name ending in
      // "DataList" are not in the form description.
      if (control == "Client" || control == "FMFrmAddrBook" || control == "colRoleDrawGrid" || dataList ||
          name.find('.') == std::string::npos)
        continue;
      EXPECT_TRUE(described.count(control)) << name;
    }
  }
}

// The window's 59 events as its form description names them, written out by
// hand: a renamed or missing event fails here, and so does a handler for an
// event the description binds but nothing serves.
TEST_F(FormAddressBook, EveryEventOfTheWindowIsRegistered) {
  // The window must be registered under this name before its handler table can be checked.
  const TServerForm* form = application_->FindForm("FMFrmAddrBook");
  ASSERT_TRUE(form);
  const char* const events[] = {
      "FMFrmAddrBook_OnCreate", "FMFrmAddrBook_OnDestroy", "FMFrmAddrBook_OnShow", "FMFrmAddrBook_OnClose",
      "FMFrmAddrBook_OnCloseQuery", "FMFrmAddrBook_OnCloseQuery2", "FMFrmAddrBook_OnKeyDown",
      "FMFrmAddrBook_ddgAddr_OnDLClick", "FMFrmAddrBook_ddgAddr_Update", "FMFrmAddrBook_edtABFind_OnChange",
      "FMFrmAddrBook_spbFind_OnClick", "FMFrmAddrBook_edtLastName_OnChange", "FMFrmAddrBook_edtFirstName_OnChange",
      "FMFrmAddrBook_cmbTitle_OnChange", "FMFrmAddrBook_edtMiddle_OnChange", "FMFrmAddrBook_edtCompany_OnChange",
      "FMFrmAddrBook_edtDepartment_OnChange", "FMFrmAddrBook_edtPOBox_OnChange",
      "FMFrmAddrBook_edtBuilding_OnChange", "FMFrmAddrBook_memAddress_OnChange",
      "FMFrmAddrBook_edtDistrict_OnChange", "FMFrmAddrBook_edtPCode_OnChange", "FMFrmAddrBook_edtCity_OnChange",
      "FMFrmAddrBook_cmbCountry_OnChange", "FMFrmAddrBook_cmbCounty_OnChange",
      "FMFrmAddrBook_cmbCountryInc_OnChange", "FMFrmAddrBook_cmbStateInc_OnChange",
      "FMFrmAddrBook_edtPhoneNo_OnChange", "FMFrmAddrBook_edtFaxNo_OnChange", "FMFrmAddrBook_edtEMail_OnChange",
      "FMFrmAddrBook_cmbNation_OnChange", "FMFrmAddrBook_cmbResid_OnChange", "FMFrmAddrBook_CanChange",
      "FMFrmAddrBook_spbSaveAll_OnClick", "FMFrmAddrBook_mniSaveAll_OnClick",
      "FMFrmAddrBook_spbRevertAll_OnClick", "FMFrmAddrBook_mniRevertAll_OnClick",
      "FMFrmAddrBook_mniRevert_OnClick", "FMFrmAddrBook_mniABExport_OnClick",
      "FMFrmAddrBook_mniABExport2_OnClick", "FMFrmAddrBook_mniABExport3_OnClick",
      "FMFrmAddrBook_mniABImport_OnClick", "FMFrmAddrBook_mniABImport1_OnClick",
      "FMFrmAddrBook_mniABImport3_OnClick", "FMFrmAddrBook_mniABImport2_OnClick",
      "FMFrmAddrBook_spbDelete_OnClick", "FMFrmAddrBook_spbDelete2_OnClick",
      "FMFrmAddrBook_spbFromAddressBook_OnClick", "FMFrmAddrBook_mniExit_OnClick",
      "FMFrmAddrBook_mniAddPerson_OnClick", "FMFrmAddrBook_mniNewPerson_OnClick",
      "FMFrmAddrBook_mniAddCompany_OnClick", "FMFrmAddrBook_mniNewCompany_OnClick",
      "FMFrmAddrBook_mniReset_OnClick", "FMFrmAddrBook_mniABToolbar_OnClick",
      "FMFrmAddrBook_mniStatusBar_OnClick", "FMFrmAddrBook_mniAboutAddrBook_OnClick",
      "FMFrmAddrBook_mniAddrBookHelp_OnClick", "FMFrmAddrBook_spbHelp_OnClick"};
  // Guards the hand-written list, so an event dropped from it cannot go unnoticed.
  ASSERT_EQ(std::size(events), 59u);
  // Exactly these names, nothing more (the table keeps them sorted without
  // letter case).
  std::set<std::string> expected, registered;
  // Both sides are upper-cased because the handler table ignores letter case; comparing whole sets
  // fails on a missing name and on an extra one alike.
  for (const char* event : events) expected.insert(UpperCase(event));
  for (const std::string& name : form->Handlers().Names()) registered.insert(UpperCase(name));
  EXPECT_EQ(registered, expected);
  // A second count catches two list entries that differ only in letter case, since they collapse
  // into one set element.
  EXPECT_EQ(expected.size(), 59u);
  // Events the description binds that no handler serves must stay unregistered.
  for (const char* unserved :
       {"FMFrmAddrBook_ddgAddr_OnDblClick", "FMFrmAddrBook_spbAdd_OnClick", "FMFrmAddrBook_colRole_OnClick",
        "FMFrmAddrBook_colRole_OnDblClick", "FMFrmAddrBook_mniCut_OnClick", "FMFrmAddrBook_mniCopy_OnClick",
        "FMFrmAddrBook_mniPaste_OnClick", "FMFrmAddrBook_mniDelete_OnClick",
        "FMFrmAddrBook_colRoleDrawGrid_OnBeginEditorClick", "FMFrmAddrBook_colRoleDrawGrid_OnEndEditorClick"})
    EXPECT_FALSE(form->FindHandler(unserved)) << unserved;
  // The form description goes through the framework's form download.
  std::ifstream in(std::string(KUVO_SOURCE_DIR) + "/config/tfm/FMAddressBook.tfm", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Copies the real description into the test directory, so the framework's form download has a
  // file to serve.
  dir_.Write("config/tfm/FMAddressBook.tfm", text.str());
  const std::string served = user_->IGetFile("FMAddressBook", "FORM", "");
  // The served text must not be "snil" and must name the window.
  ASSERT_NE(served, "snil");
  EXPECT_NE(served.find("FMFrmAddrBook"), std::string::npos);
}

TEST_F(FormAddressBook, CloseQueryAnswers) {
  StorePerson(kNaturalPerson, "Smith", "Anna");
  // Answer "0" saves and closes, "1" drops the change and closes, while "2" and a non-number keep
  // the window open with the change still pending.
  struct Case {
    const char* answer;
    const char* storedName;
    bool closes;
    bool modified;
  } cases[] = {{"0", "Changed", true, false}, {"1", "Smith", true, false}, {"2", "Smith", false, true},
               {"x", "Smith", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Resets the stored name each round, because the "0" case saves "Changed".
    Sql("UPDATE CONTACT SET CNAMLEGL = 'Smith';");
    Open();
    ClickRow(0);
    Event("FMFrmAddrBook_edtLastName_OnChange", {{"Sender", "edtLastName"}, {"edtLastName.Text", "Changed"}});
    const TEntries query = Event("FMFrmAddrBook_OnCloseQuery");
    // A modified list holds the close with CanClose "0" until the answer arrives.
    EXPECT_EQ(ValueOf(query, "CanClose"), "0") << EntryLines(query);
    const TEntries answer = Event("FMFrmAddrBook_OnCloseQuery2", {{"ModalResult", c.answer}});
    EXPECT_EQ(ValueOf(answer, "FMFrmAddrBook._Close") != "<none>", c.closes) << EntryLines(answer);
    EXPECT_EQ(List().Modified, c.modified);
    EXPECT_EQ(Values("SELECT CNAMLEGL FROM CONTACT;").at(0), c.storedName);
    // Ends the window between cases so the next Open starts fresh.
    Event("FMFrmAddrBook_OnDestroy");
  }
  // Not modified: nothing is asked.
  Open();
  // With nothing modified, no CanClose entry is written and the close is not held.
  EXPECT_EQ(ValueOf(Event("FMFrmAddrBook_OnCloseQuery"), "CanClose"), "<none>");
}

TEST_F(FormAddressBook, FindWrapsAndReportsNoMatch) {
  StorePerson(kNaturalPerson, "Berg", "Anna");
  StorePerson(kNaturalPerson, "Moss", "Anna");
  Open();
  std::vector<std::string> rows;
  // Three searches for "anna" step through both matches and then wrap: rows 0, 1, then 0 again.
  for (int i = 0; i < 3; ++i)
    rows.push_back(ValueOf(Event("FMFrmAddrBook_spbFind_OnClick", {{"edtABFind.Text", "anna"}, {"cmbFind.ItemIndex", "0"}}),
                           "ddgAddr._Row"));
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "1", "0"}));
  const TEntries none =
      Event("FMFrmAddrBook_spbFind_OnClick", {{"edtABFind.Text", "zzz"}, {"cmbFind.ItemIndex", "1"}});
  EXPECT_NE(EntryLines(none).find("No results matched"), std::string::npos) << EntryLines(none);
  EXPECT_EQ(List().FindPosition, 0);
  // A field index that is not a number finds nothing and asks nothing.
  EXPECT_EQ(Event("FMFrmAddrBook_spbFind_OnClick", {{"edtABFind.Text", "anna"}, {"cmbFind.ItemIndex", "x"}}).size(),
            0u);
}

// With ReadOnly set, as the window always opens, no changing event touches
// the stored persons or the shown one.
TEST_F(FormAddressBook, ReadOnlyListIgnoresEveryChangingEvent) {
  StorePerson(kNaturalPerson, "Smith", "Anna");
  // Snapshots the stored row as text, so the end of the test can compare it exactly.
  const std::string before = EntryLines({{"rows", Values("SELECT CNAMLEGL, CNAMQUAL FROM CONTACT;").at(0)}});
  // Opened with ReadOnly set, as the test name says.
  Open(true);
  ClickRow(0);
  const std::vector<std::pair<const char*, TEntries>> events = {
      {"FMFrmAddrBook_mniAddPerson_OnClick", {}},
      {"FMFrmAddrBook_mniNewCompany_OnClick", {}},
      {"FMFrmAddrBook_edtLastName_OnChange", {{"Sender", "edtLastName"}, {"edtLastName.Text", "X"}}},
      {"FMFrmAddrBook_edtPCode_OnChange", {{"Sender", "edtPCode"}, {"edtPCode.Text", "1-2"}}},
      {"FMFrmAddrBook_spbSaveAll_OnClick", {}},
      {"FMFrmAddrBook_mniSaveAll_OnClick", {}},
      {"FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", ""}}},
      {"FMFrmAddrBook_spbDelete2_OnClick", {{"ModalResult", "0"}}},
      {"FMFrmAddrBook_OnCloseQuery2", {{"ModalResult", "0"}}},
  };
  // For every changing event there must be no message, no new name on the current person and no
  // modified flag.
  for (const auto& [event, input] : events) {
    SCOPED_TRACE(event);
    const TEntries reply = Event(event, input);
    EXPECT_EQ(ValueOf(reply, "Client._ShowMessage"), "<none>") << EntryLines(reply);
    EXPECT_EQ(List().Current.Name, "Smith");
    EXPECT_FALSE(List().Modified);
  }
  // No add, save or delete reached the database, and the stored row is unchanged.
  EXPECT_EQ(Contacts(), 1);
  EXPECT_EQ(EntryLines({{"rows", Values("SELECT CNAMLEGL, CNAMQUAL FROM CONTACT;").at(0)}}), before);
}

TEST_F(FormAddressBook, DeleteAsksAndTheAnswerDeletes) {
  StorePerson(kNaturalPerson, "Smith", "Anna");
  StorePerson(kNaturalPerson, "Jones", "Bob");
  Open();
  ClickRow(0);
  // An empty selection asks about "this record" and two selected rows ask about "these records";
  // asking alone deletes nothing.
  for (const auto& [rows, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "Are you sure you want to delete this record now?"},
           {"0,1", "Are you sure you want to delete these records now?"}}) {
    const TEntries ask = Event("FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", rows}});
    EXPECT_NE(EntryLines(ask).find(text), std::string::npos) << EntryLines(ask);
  }
  // Answer "1" keeps both rows; answer "0" then deletes both, since the last question was about
  // rows 0 and 1.
  Event("FMFrmAddrBook_spbDelete2_OnClick", {{"ModalResult", "1"}});
  EXPECT_EQ(Contacts(), 2);
  Event("FMFrmAddrBook_spbDelete2_OnClick", {{"ModalResult", "0"}});
  EXPECT_EQ(Contacts(), 0);
}

TEST_F(FormAddressBook, CopyKeysToolbarAndClose) {
  Open();
  // Copying from the address book sets the session's ImportPerson flag and closes the window with
  // an empty close entry.
  const TEntries copy = Event("FMFrmAddrBook_spbFromAddressBook_OnClick");
  EXPECT_TRUE(user_->GetCacheBool("ImportPerson"));
  EXPECT_EQ(ValueOf(copy, "FMFrmAddrBook._Close"), "");
  struct Key {
    const char* key;
    const char* active;
    const char* queued;
  } keys[] = {{"13", "edtABFind", "spbFind._Click"}, {"46", "DDGADDR", "spbDelete._Click"},
              {"65", "ddgAddr", "ddgAddr._SelectAll"}, {"65", "edtCity", ""}, {"x", "ddgAddr", ""}};
  for (const Key& k : keys) {
    SCOPED_TRACE(std::string(k.key) + " " + k.active);
    const TEntries reply =
        Event("FMFrmAddrBook_OnKeyDown", {{"Key", k.key}, {"FMFrmAddrBook.ActiveControl.Name", k.active}});
    // Only the first reply entry is checked, and an empty reply counts as nothing queued.
    EXPECT_EQ(reply.empty() ? "" : reply[0].first, k.queued);
  }
  const TEntries bar =
      Event("FMFrmAddrBook_mniStatusBar_OnClick", {{"Sender", "mniStatusBar"}, {"mniStatusBar.Checked", "1"}});
  // Here the status panel's visibility comes back as the opposite of the Checked value the client
  // sent.
  EXPECT_EQ(ValueOf(bar, "pnlABStatus.Visible"), "0");
  Event("FMFrmAddrBook_OnClose");
  EXPECT_EQ(List().Current.Id, -4);
}

// A window that never got its destruction event leaves its lists to the
// logout, which frees them (their queries use the session's connection).
TEST_F(FormAddressBook, LogoutFreesTheListsOfAWindowLeftOpen) {
  Open();
  ASSERT_NE(user_->AddrDataList, nullptr);
  ASSERT_NE(user_->RoleDataList, nullptr);
  // This event ends the session; both list pointers must be null after it.
  Event("Client.OnClientDone");
  EXPECT_EQ(user_->AddrDataList, nullptr);
  EXPECT_EQ(user_->RoleDataList, nullptr);
}

// ---- edits the way the program opens the window ------------------------------------------

class AddressBookEdits : public FormAddressBook {};

// The window opens editable in an editable session: new, the fields and save
// store a person, delete removes it; with the access rights "ro" nothing is
// stored.
TEST_F(AddressBookEdits, NewSaveDeleteFollowTheSession) {
  struct Case {
    const char* accessRights;
    int storedAfterSave;
  };
  // The access rights "si" and an empty string open the window editable; "ro" opens it read-only,
  // so the save stores nothing.
  const Case cases[] = {{"si", 1}, {"", 1}, {"ro", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("access rights \"") + c.accessRights + "\"");
    // Every case starts from an empty table, so the counts below belong to that case alone.
    Sql("DELETE FROM CONTACT;");
    user_->Options().AccessRights = c.accessRights;
    // The create and show events are sent by hand rather than through Open, so ReadOnly follows
    // the session's access rights.
    Event("FMFrmAddrBook_OnCreate");
    Event("FMFrmAddrBook_OnShow");
    EXPECT_EQ(List().ReadOnly, c.storedAfterSave == 0);
    Event("FMFrmAddrBook_mniAddPerson_OnClick");
    ClickRow(List().RecordCount);  // the new row
    Event("FMFrmAddrBook_edtLastName_OnChange", {{"Sender", "edtLastName"}, {"edtLastName.Text", "Silva"}});
    Event("FMFrmAddrBook_edtFirstName_OnChange", {{"Sender", "edtFirstName"}, {"edtFirstName.Text", "Ana"}});
    Event("FMFrmAddrBook_spbSaveAll_OnClick");
    EXPECT_EQ(Contacts(), c.storedAfterSave);
    if (c.storedAfterSave) {
      EXPECT_EQ(Values("SELECT CNAMLEGL, CNAMQUAL FROM CONTACT;"), (std::vector<std::string>{"Silva", "Ana"}));
      // Refreshes the grid before row 0 is picked for deletion.
      Event("FMFrmAddrBook_ddgAddr_Update");
      ClickRow(0);
      Event("FMFrmAddrBook_spbDelete_OnClick", {{"ddgAddr.RowSelectList", ""}});
      Event("FMFrmAddrBook_spbDelete2_OnClick", {{"ModalResult", "0"}});
      EXPECT_EQ(Contacts(), 0);
    }
    // Closing the window here lets the next case create and show it from scratch.
    Event("FMFrmAddrBook_OnDestroy");
  }
}

// ---- find ---------------------------------------------------------------------------------

class FindColumns : public FormAddressBook {};

// The find box's captions are "Full name" (index 0) and "Company" (index 1):
// each index searches what its caption names.
TEST_F(FindColumns, EachIndexSearchesItsCaption) {
  // Two rows: the company "Acme" at row 0 and the person "Anna Berg" at row 1, as the expected
  // rows below show.
  StorePerson(kLegalPerson, "Acme", "");
  StorePerson(kNaturalPerson, "Berg", "Anna");
  Open();
  ASSERT_EQ(List().RecordCount, 2);
  struct Case {
    const char* text;
    const char* index;
    const char* row;  // "<none>" for no match
  };
  const Case cases[] = {
      {"acme", "1", "0"},         // a company under "Company"
      {"anna berg", "0", "1"},    // first and last name together
      {"acme", "0", "0"},         // a company's display name is its name
      {"berg", "1", "<none>"},    // a last name is no company
      {"anna", "2", "<none>"},    // no third caption
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.index);
    // Each case first sends the find text's change event, as typing would, before searching.
    Event("FMFrmAddrBook_edtABFind_OnChange");
    const TEntries reply = Event("FMFrmAddrBook_spbFind_OnClick", {{"edtABFind.Text", c.text}, {"cmbFind.ItemIndex", c.index}});
    EXPECT_EQ(ValueOf(reply, "ddgAddr._Row"), c.row) << EntryLines(reply);
  }
}

}  // namespace
}  // namespace kuvo
