// The collection grid manager on an in-process session: grid set-up and
// cells, the row change cycle, New and Delete, the address-book buttons,
// read-only sessions and managers freed with their model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CollectionTestSupport.h"
#include "DBUserIni.h"
#include "DbTestSupport.h"
#include "o3Application.h"

namespace kuvo::test {
namespace {

class CollectionManager : public CollectionFixture {
 protected:
  // The reply of a New click with MenuItemIndex.
  TEntries New(const std::string& index) { return Event("Coll_OnNewClick", {{"MenuItemIndex", index}}); }
};

constexpr const char* kCellColor = "^^-16777211";

TEST_F(CollectionManager, GridSetUpAndCellsFirstFillOnly) {
  user_->CreateManagersTree(&App());
  user_->StartManagers();
  const TEntries start = TakeOutput();
  // The collection's page is active: the grid is filled at once.
  EXPECT_EQ(Pick(start, {"pg.Coll.DrawGrid.Name", "pg.CollDrawGrid.DataList", "pg.CollDrawGrid.OnSelectCell",
                         "pg.Coll.OnCollButtonClick", "pg.CollDrawGrid._RowCount", "CollDataList.EmptyGrid"}),
            "pg.Coll.DrawGrid.Name = CollDrawGrid\npg.CollDrawGrid.DataList = CollDataList\n"
            "pg.CollDrawGrid.OnSelectCell = pg.CollDrawGrid_OnSelectCell\n"
            "pg.Coll.OnCollButtonClick = Coll_OnCollButtonClick\npg.CollDrawGrid._RowCount = 4\n"
            "CollDataList.EmptyGrid = false\n")
      << Show(start);
  // The New menu: both kinds, a separator, the nested kind.
  EXPECT_EQ(Pick(start, {"pg.Coll._NewButtonMenuAddItem"}),
            "pg.Coll._NewButtonMenuAddItem = Applicant<|>img_a<|>\npg.Coll._NewButtonMenuAddItem = Agent<|><|>\n"
            "pg.Coll._NewButtonMenuAddItem = -<|><|>\npg.Coll._NewButtonMenuAddItem = Inventor<|><|>\n");

  const TEntries init = Event("DLS_CollDataList_OnInitGrid", {{"Table", "pg.CollDrawGrid"}});
  EXPECT_EQ(Pick(init, {"pg.CollDrawGrid.ColCount", "pg.CollDrawGrid.Columns[0].Width",
                        "pg.CollDrawGrid.Columns[1].Width", "pg.CollDrawGrid.Columns[2].Width",
                        "pg.CollDrawGrid.Columns[1].ColumnType", "pg.CollDrawGrid._RowCount", "CollDataList.EmptyGrid"}),
            "CollDataList.EmptyGrid = true\npg.CollDrawGrid.ColCount = 3\npg.CollDrawGrid.Columns[0].Width = 3\n"
            "pg.CollDrawGrid.Columns[1].Width = 5\npg.CollDrawGrid.Columns[2].Width = 25\n"
            "pg.CollDrawGrid.Columns[1].ColumnType = 2\npg.CollDrawGrid._RowCount = 0\n")
      << Show(init);

  const TEntries first = Event("DLS_CollDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "5"}, {"Col", "3"}});
  const std::string c = kCellColor;
  // Row 0: an entry; row 2: the nested collection's header (A = 3); row 4 does not exist.
  const std::string expected = " ^^ ^^ " + c + ">|<img_a^^ ^^ " + c + ">|<Alice^^ ^^ " + c + ">|<" +  //
                               " ^^ ^^ " + c + ">|< ^^ ^^ " + c + ">|<Bob^^ ^^ " + c + ">|<" +           //
                               "  Inventors^^3^^ " + c + ">|< ^^3^^ " + c + ">|< ^^3^^ " + c + ">|<" +  //
                               " ^^ ^^ " + c + ">|< ^^ ^^ " + c + ">|<Ivan^^ ^^ " + c + ">|<" +         //
                               " ^^ ^^ " + c + ">|< ^^ ^^ " + c + ">|< ^^ ^^ " + c + ">|<";
  EXPECT_EQ(ValueOf(first, "CollDataList.TempData"), expected);
  EXPECT_EQ(Pick(first, {"pg.CollDrawGrid._Row", "pg.Coll.LeftPanelTabOrder"}),
            "pg.CollDrawGrid._Row = 0\npg.Coll.LeftPanelTabOrder = 0\n");
  const TEntries second = Event("DLS_CollDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "3"}});
  EXPECT_EQ(Pick(second, {"pg.CollDrawGrid._Row", "pg.Coll.LeftPanelTabOrder"}), "");
}

TEST_F(CollectionManager, RowChangeCycle) {
  StartManagers();
  Event("DLS_CollDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "3"}});  // first fill
  To3CollectionManager& m = *CollManager();
  const std::string read = "Client._Callback = " + m.ReadDataEvent() + "\n";
  const std::string eventsOn = "Client._Callback = " + m.EventsOnEvent() + "\n";
  struct Step {
    std::string event;
    std::string row;
    std::string output;  // of Client._Callback, Delete.Enabled, tI.Visible
    bool initializing;
    bool readPending;
    To3Object* current;
  };
  const std::vector<Step> steps = {
      {"pg.CollDrawGrid_OnSelectCell", "1", read, false, true, nullptr},
      // A second selection while the first is pending queues nothing more.
      {"pg.CollDrawGrid_OnSelectCell", "0", "", false, true, nullptr},
      {m.ReadDataEvent(), "", "pg.CollDelete.Enabled = 1\n" + eventsOn, true, true, a1_},
      {m.EventsOnEvent(), "", "", false, false, a1_},
      // The row already shown: only the status line.
      {"pg.CollDrawGrid_OnSelectCell", "0", "", false, false, a1_},
      {"pg.CollDrawGrid_OnSelectCell", "abc", "", false, false, a1_},
      {"pg.CollDrawGrid_OnSelectCell", "99", "", false, false, a1_},
      // Leaving an entry: its client values go into the model first.
      {"pg.CollDrawGrid_OnSelectCell", "2", "Client._GetValues = GUIDataToBO_OnDone\n", false, true, a1_},
      // A header row shows the nested collection's first template.
      {m.ReadDataEvent(), "", "pg.tI.Visible = 0\npg.tI.Visible = 1\npg.CollDelete.Enabled = 0\n" + eventsOn, true,
       true, inv_},
      {m.EventsOnEvent(), "", "", false, false, inv_},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event + " " + step.row);
    const TEntries reply = step.row.empty() ? Event(step.event) : Event(step.event, {{"Row", step.row}});
    std::string output;  // each value up to its first array element
    for (const auto& [name, value] : reply)
      if (name == "Client._Callback" || name == "Client._GetValues" || name == "pg.CollDelete.Enabled" ||
          name == "pg.tI.Visible")
        output += name + " = " + value.substr(0, value.find("<|>")) + "\n";
    EXPECT_EQ(output, step.output) << Show(reply);
    if (step.event.find("OnSelectCell") != std::string::npos) {
      EXPECT_EQ(ValueOf(reply, "FormMain.lblStatus.Caption"), "");
    }
    EXPECT_EQ(App().InitializingEntity(), step.initializing);
    EXPECT_EQ(m.ReadPending(), step.readPending);
    EXPECT_EQ(m.CurrentObject(), step.current);
  }
  EXPECT_EQ(m.SelectedRow(), 2);
}

TEST_F(CollectionManager, CollectionWithoutVisibleEntries) {
  for (To3Object* o : {a1_, b1_, static_cast<To3Object*>(inv_)}) o->SetVisible(false);
  user_->CreateManagersTree(&App());
  user_->StartManagers();
  EXPECT_EQ(Pick(TakeOutput(), {"pg.CollDrawGrid._RowCount", "CollDataList.EmptyGrid"}),
            "pg.CollDrawGrid._RowCount = 0\nCollDataList.EmptyGrid = true\n");
  const TEntries select = Event("pg.CollDrawGrid_OnSelectCell", {{"Row", "3"}});
  EXPECT_EQ(ValueOf(select, "Client._Callback"), CollManager()->ReadDataEvent());
  EXPECT_TRUE(CollManager()->ReadPending());
  const TEntries shown = Event(CollManager()->ReadDataEvent());
  EXPECT_EQ(Pick(shown, {"pg.CollDelete.Enabled", "pg.CollFromAddressBook.Enabled", "pg.CollToAddressBook.Enabled"}),
            "pg.CollDelete.Enabled = 0\npg.CollFromAddressBook.Enabled = 0\npg.CollToAddressBook.Enabled = 0\n");
  EXPECT_FALSE(CollManager()->ReadPending());
  EXPECT_EQ(App().CurrentObject(), coll_);
}

TEST_F(CollectionManager, InitializingEntityIsRestoredNotCleared) {
  StartManagers();
  App().SetInitializingEntity(true);
  ShowRow(1);
  EXPECT_TRUE(CollManager()->SavedInitializing());
  EXPECT_TRUE(App().InitializingEntity());
}

// Changes of the model reach the grid: an entry added while a row is shown
// waits for its managers until the next row is shown; a nested collection's
// state sets the New button; off the active page only the rows are rebuilt.
TEST_F(CollectionManager, ModelChangesFollowTheGrid) {
  auto* lookup = To3Object::CreateNamed<To3Field>(*a1_, "lookup");
  lookup->SetRefreshOnChangeItem(true);
  lookup->SetDBCursor("countries");
  std::vector<uint8_t> lookupChanges;
  lookup->SetOwnChangeEvent([&](To3Object*, uint8_t operation) { lookupChanges.push_back(operation); });
  StartManagers();
  Event("DLS_CollDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "3"}});
  ShowRow(0);
  // The shown entry's lookup field reloads its values.
  EXPECT_EQ(lookupChanges, std::vector<uint8_t>{kO3DataSourceChanged});
  To3CollectionManager& m = *CollManager();

  // A combo box listing the collection's entries is rebuilt.
  auto* combo = To3Object::CreateNamed<To3Combobox>(*page_, "combo");
  combo->SetCollectionName("coll");
  const size_t items = combo->GetItems().size();
  To3Object* added = AddEntity(*ta_, "Neo");
  EXPECT_EQ(combo->GetItems().size(), items + 1);
  EXPECT_EQ(m.PendingEntity(), added);
  EXPECT_EQ(ValueOf(TakeOutput(), "pg.CollDrawGrid._RowCount"), "5");
  ShowRow(2);
  EXPECT_EQ(m.PendingEntity(), nullptr);
  EXPECT_EQ(m.CurrentObject(), added);

  inv_->SetEnabled(false);
  inv_->DoChange(inv_, kO3PropertyChanged);
  EXPECT_EQ(ValueOf(TakeOutput(), "pg.CollNew.Enabled"), "0");

  App().SetActivePage(nullptr);
  To3Object* nested = AddEntity(*ti_, "Ida");
  EXPECT_EQ(ValueOf(TakeOutput(), "pg.CollDrawGrid._RowCount"), "<none>");
  EXPECT_EQ(m.Rows().size(), 6u);
  EXPECT_EQ(m.Rows().back().object, nested);
}

TEST_F(CollectionManager, DeleteMatrix) {
  struct Case {
    bool showMessage;
    std::string modalResult;
    std::string checked;
    bool deleted;
    bool showMessageAfter;
  };
  const Case cases[] = {
      {true, "0", "False", true, true},   {true, "0", "True", true, false},  {true, "1", "False", false, true},
      {true, "1", "True", false, true},   {true, "abc", "True", false, true}, {true, "", "", false, true},
      {false, "1", "True", true, false},  {false, "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.showMessage) + " " + c.modalResult + " " + c.checked);
    user_->Managers().clear();
    NewModel();
    BuildModel();
    user_->Options().ShowDeleteMessage = c.showMessage;
    StartManagers();
    ShowRow(1);
    const TEntries ask = Event("Coll_OnDeleteClick", {{"Sender", "Coll"}});
    if (c.showMessage) {
      EXPECT_EQ(ValueOf(ask, "Client._ShowMessageCheck"),
                "Warning<|>Are you sure to delete \"Bob\" ?<|>Don't show me this message again<|>0<|>"
                "&Yes,&No<|>Coll_OnDeleteClick");
    } else {
      EXPECT_EQ(ValueOf(ask, "Client._Callback"), "Coll_OnDeleteClick");
    }
    EXPECT_EQ(coll_->ChildCount(), 3);  // asking deletes nothing
    Event("Coll_OnDeleteClick", {{"ModalResult", c.modalResult}, {"Checked", c.checked}});
    EXPECT_EQ(coll_->ChildCount(), c.deleted ? 2 : 3);
    EXPECT_EQ(user_->Options().ShowDeleteMessage, c.showMessageAfter);
    if (c.deleted) {
      EXPECT_EQ(CollManager()->CurrentObject(), nullptr);
      EXPECT_EQ(CollManager()->Rows().size(), 3u);
    }
  }
}

// "Checked" in the confirmation turns the message off for good: the
// setting is stored in the session user's settings in a fresh embedded
// database, and a fresh reader of them finds it.
TEST_F(CollectionManager, CheckedSettingIsStoredInTheDatabase) {
  const std::string path = FreshDatabase(dir_, "collection.fdb");
  user_->Options().UserParam = 100;
  user_->OpenConnection(path);
  user_->LoadUser(100);
  StartManagers();
  ShowRow(0);
  Event("Coll_OnDeleteClick", {{"ModalResult", "0"}, {"Checked", "True"}});
  EXPECT_EQ(coll_->ChildCount(), 2);
  EXPECT_FALSE(user_->Options().ShowDeleteMessage);
  TDBUserIni stored(user_->Connection(), 100);
  EXPECT_EQ(stored.ReadString("Common", "ShowDeleteMessage", "<none>"), "0");
}

TEST_F(CollectionManager, DeleteNeedsAnEntryRow) {
  user_->Options().ShowDeleteMessage = false;
  StartManagers();
  for (const char* row : {"2", "7"}) {  // a header row, then a row past the end (kept at 2)
    Event("pg.CollDrawGrid_OnSelectCell", {{"Row", row}});
    EXPECT_EQ(ValueOf(Event("Coll_OnDeleteClick", {{"Sender", "Coll"}}), "Client._Callback"), "<none>");
    Event("Coll_OnDeleteClick");
    EXPECT_EQ(coll_->ChildCount(), 3);
  }
}

TEST_F(CollectionManager, NewMenu) {
  StartManagers();
  const TEntries states = New("-1");
  EXPECT_EQ(Show(EntriesStartingWith(states, "mniCollNew")),
            "mniCollNew0.Enabled = 1\nmniCollNew0.Visible = 1\n"
            "mniCollNew1.Enabled = 0\nmniCollNew1.Visible = 1\n"  // one Agent allowed, one exists
            "mniCollNew3.Enabled = 1\nmniCollNew3.Visible = 1\n");
  const std::string before = Fingerprint(App());
  // A separator, past the end, negative, not a number, a refused kind.
  for (const char* index : {"2", "4", "-2", "x", "", "1"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(ValueOf(New(index), "pg.CollDrawGrid._Row"), "<none>");
    EXPECT_EQ(Fingerprint(App()), before);
  }
  const TEntries added = New("0");
  ASSERT_EQ(coll_->ChildCount(), 4);
  EXPECT_EQ(coll_->GetChild(3)->Name(), "tA");
  EXPECT_EQ(ValueOf(added, "pg.CollDrawGrid._Row"), "2");  // after a1 and b1, before the header
  const TEntries nested = New("3");
  EXPECT_EQ(inv_->ChildCount(), 2);
  EXPECT_EQ(ValueOf(nested, "pg.CollDrawGrid._Row"), "5");
}

// The buttons follow the import list of the entry's kind and the right
// "Create Contact", asked as a user that the session's user sees through its
// groups: on the sample database the demo user (100, group 10) sees nobody;
// a clerk (101) sees the members of the group below its own.
TEST_F(CollectionManager, AddressBookButtonsFollowTheImportListAndTheRight) {
  const std::string path = FreshDatabase(dir_, "collection.fdb");
  Isql(path,
       "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (11, 1, 20, 'Clerks');"
       "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (12, 1, 20, 'Contacts');"
       "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (101, 1, 22, 'clerk');"
       "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (20201, 1, 22, 'contact');"
       "INSERT INTO UINHERIT (UID, UIDP) VALUES (12, 11);"
       "INSERT INTO UINHERIT (UID, UIDP) VALUES (101, 11);"
       "INSERT INTO UINHERIT (UID, UIDP) VALUES (20201, 12);"
       "COMMIT;");
  user_->OpenConnection(path);
  struct Case {
    const char* file;  // nullptr: no file
    std::vector<std::string> lines;
    const char* tA;  // FromAddressBook.Enabled for a1 and b1, for a user who has the right
    const char* tB;
    int logLines;  // lines about addressbook.xml in the extended log
  };
  const Case cases[] = {
      {"<cfg><export-persons><person name='tA' xslfile='a.xsl'/><person name='tB'/></export-persons>"
       "<x><import-persons><person name='tB' xslfile='b.xsl'/></import-persons></x></cfg>",
       {"-1_tA=a.xsl", "-1_tB=", "0_tB=b.xsl"}, "0", "1", 0},
      {"<cfg><import-persons><person name='tA' xslfile='a.xsl'/>", {}, "0", "0", 1},
      {nullptr, {}, "0", "0", 0},
  };
  for (const int32_t userId : {100, 101}) {
    user_->Options().UserParam = userId;
    const bool right = userId == 101;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(userId) + " " + (c.file ? c.file : "none"));
      user_->Managers().clear();
      NewModel();
      BuildModel();
      std::filesystem::remove(dir_ / "config/xslt/addressbook.xml");
      if (c.file) dir_.Write("config/xslt/addressbook.xml", c.file);
      std::filesystem::remove(dir_ / "log/kuvoport_ext.log");
      StartManagers();
      EXPECT_EQ(CollManager()->AddressBookXsl(), c.lines);
      std::ifstream log(dir_ / "log/kuvoport_ext.log");
      int logLines = 0;
      for (std::string line; std::getline(log, line);) logLines += line.find("addressbook.xml") != std::string::npos;
      EXPECT_EQ(logLines, c.logLines);
      Event("DLS_CollDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "3"}});
      Event("pg.CollDrawGrid_OnSelectCell", {{"Row", "0"}});
      EXPECT_EQ(ValueOf(Event(CollManager()->ReadDataEvent()), "pg.CollFromAddressBook.Enabled"), c.tA);
      Event(CollManager()->EventsOnEvent());
      Event("pg.CollDrawGrid_OnSelectCell", {{"Row", "1"}});
      const TEntries shown = Event(CollManager()->ReadDataEvent());
      const std::string want = right ? c.tB : "0";
      EXPECT_EQ(ValueOf(shown, "pg.CollFromAddressBook.Enabled"), want);
      EXPECT_EQ(ValueOf(shown, "pg.CollToAddressBook.Enabled"), want);
      Event(CollManager()->EventsOnEvent());
    }
  }
}

// Every event that changes the model, sent directly, in both kinds of
// read-only session: nothing changes.
TEST_F(CollectionManager, ReadOnlySessionChangesNothing) {
  const std::vector<std::pair<std::string, TEntries>> events = {
      {"Coll_OnNewClick", {{"MenuItemIndex", "0"}}},
      {"Coll_OnDeleteClick", {{"ModalResult", "0"}, {"Checked", "True"}}},
      {"Coll_OnCollButtonClick", {{"FunctionName", "New"}, {"MenuItemIndex", "0"}}},
      {"Coll_OnCollButtonClick", {{"FunctionName", "Delete"}, {"ModalResult", "0"}}},
      {"Coll_OnFromAddressBookClick", {}},
      {"Coll_OnFromAddressBookClick_1", {{"ModalResult", "1"}}},
      {"Coll_OnToAddressBookClick", {}},
      {"Coll_OnToAddressBookClick_1", {}},
      {"Grid_OnNewClick", {}},
      {"Grid_OnDeleteClick", {{"GridDrawGrid._Row", "0"}}},
      {"GridDrawGrid_OnEndEditorClick", {{"Row", "0"}, {"Col", "0"}, {"Text", "changed"}}},
  };
  for (const bool rights : {true, false}) {
    SCOPED_TRACE(rights ? "AccessRights ro" : "read-only application");
    user_->Managers().clear();
    NewModel();
    BuildModel();
    StartManagers();
    Event("Grid_OnNewClick");
    ShowRow(1);
    user_->Options().ShowDeleteMessage = true;
    if (rights) {
      user_->Options().AccessRights = "ro";
    } else {
      App().SetReadOnly(true);
    }
    const std::string before = Fingerprint(App());
    for (const auto& [name, input] : events) {
      SCOPED_TRACE(name);
      Event(name, input);
      EXPECT_EQ(Fingerprint(App()), before);
    }
    EXPECT_TRUE(user_->Options().ShowDeleteMessage);
    user_->Options().AccessRights = "si";
  }
}

// Freed managers: their handlers are gone (all but one that another manager
// took over), their change events cleared, and every event is harmless.
TEST_F(CollectionManager, FreedManagersLeaveNothingBehind) {
  StartManagers();
  std::vector<std::string> names = CollManager()->Handlers().Names();
  const std::vector<std::string> gridNames = GridManager()->HandlerNames();
  names.insert(names.end(), gridNames.begin(), gridNames.end());
  ASSERT_EQ(names.size(), 14u);
  // A second collection whose control takes over one of the names.
  auto* other = To3Object::CreateNamed<To3Collection>(*page_, "other");
  other->SetControlName("Coll");
  other->SetControlType("TE3_COLLECTION");
  auto otherManager = std::make_shared<To3CollectionManager>(*user_, other);
  otherManager->Handlers().Register("Coll_OnNewClick", [] {});

  user_->Managers().clear();
  TakeOutput();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(user_->Handlers().Find(name) != nullptr, name == "Coll_OnNewClick");
  }
  EXPECT_FALSE(coll_->ChangeEvent());
  EXPECT_FALSE(ta_->ChangeEvent());
  EXPECT_FALSE(inv_->ChangeEvent());
  EXPECT_FALSE(a1_->ChangeEvent());
  EXPECT_EQ(coll_->Manager(), nullptr);
  EXPECT_EQ(user_->DataLists().Find("CollDataList"), nullptr);
  const std::string before = Fingerprint(App());
  for (const char* grid : {"DLS_CollDataList_OnInitGrid", "DLS_CollDataList_OnGetData", "DLS_GridDataList_OnGetData"})
    names.push_back(grid);
  for (const std::string& name : names)
    Event(name, {{"Row", "0"}, {"Col", "3"}, {"MenuItemIndex", "0"}, {"BeginRow", "0"}, {"Count", "2"}});
  EXPECT_EQ(Fingerprint(App()), before);
  AddEntity(*ta_, "After");  // a model change reaches no manager
  EXPECT_TRUE(TakeOutput().empty());
}

// A manager whose collection is freed first leaves the session's list; the
// collection's events then reach nothing.
TEST_F(CollectionManager, ManagerGoesWithItsCollection) {
  StartManagers();
  ASSERT_EQ(user_->Managers().size(), 2u);
  page_->RemoveChild(coll_);
  std::unique_ptr<To3Object>(coll_).reset();
  EXPECT_EQ(user_->Managers().size(), 1u);
  EXPECT_EQ(user_->Handlers().Find("Coll_OnNewClick"), nullptr);
  EXPECT_EQ(user_->DataLists().Find("CollDataList"), nullptr);
  Event("pg.CollDrawGrid_OnSelectCell", {{"Row", "0"}});
  Event("DLS_CollDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "3"}});
}

}  // namespace
}  // namespace kuvo::test
