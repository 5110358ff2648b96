// The designated-states panel manager on a real database: the selectable
// states through the states cache (Switzerland and Liechtenstein joined),
// the synchronisation of stored lists, the distribution between the
// entities of the related collection, the client's events and the rule
// flags, and a freed manager that leaves nothing behind.
#include "StatesPanelManager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "AppManagers.h"
#include "FQDataBase.h"
#include "StatesTestSupport.h"
#include "UserManagers.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Pages.h"
#include "o3States.h"

namespace kuvo::test {
namespace {

// The panel's element text; NewPanel replaces %TABLE% and %TYPE%. The tests expect
// clbStates.MaxChecked to be "3" from statesmaxcount while rbAll is off, and the distribution
// switch to work only once the collection holds two entities.
constexpr const char* kPanel =
    "<statespanel name='sp' dbcursor='%TABLE%' statestype='%TYPE%' statesmaxcount='3' minitemscount='2' "
    "relatedcollection='applicants' statescontrol='clbStates' selectedcontrol='lblSelected' fewstatescontrol='rbFew' "
    "allstatescontrol='rbAll' distributioncontrol='chkDistr' summarycontrol='lblSummary' listcontrol='cbApplicant'/>";

// Builds the states model and the applicants collection in code; the helpers below send the
// panel's client events through the session.
class StatesPanelManager : public ManagersDbTest {
 protected:
  // The model's states (with a list template) and the related collection.
  void NewModel(int applicants) {
    // Makes the States object with its list template, and the collection with its item template.
    // It then adds the given number of entities, named "Applicant 1" onwards.
    states_ = To3Object::CreateNamed<To3States>(App(), "States");
    To3Object::CreateNamed<To3StatesTemplate>(*states_, "stateslist");
    applicants_ = To3Object::CreateNamed<To3Collection>(App(), "applicants");
    To3Object::CreateNamed<To3CollectionItem>(*applicants_, "applicant");
    for (int i = 0; i < applicants; ++i) AddApplicant("Applicant " + std::to_string(i + 1));
  }
  // When a manager is active, the entity added here is also seen by that manager, as the
  // distribution test shows.
  To3Entity* AddApplicant(const std::string& name) {
    auto* entity = To3Object::CreateNamed<To3Entity>(*applicants_, "applicant");
    entity->SetContent(name);
    return entity;
  }
  // A panel with its bound fields (the summary field holds format).
  To3StatesPanel* NewPanel(const std::string& table = "fmStates", int type = 2, const std::string& format = "") {
    std::string xml = kPanel;
    // The lengths 7 and 6 are the sizes of "%TABLE%" and "%TYPE%"; each placeholder occurs once in
    // kPanel.
    xml.replace(xml.find("%TABLE%"), 7, table);
    xml.replace(xml.find("%TYPE%"), 6, std::to_string(type));
    auto* panel = Add<To3StatesPanel>(App(), xml);
    // Each control gets a bound field, so the panel's values, such as rbAll's "true" or "false",
    // can be read back through FindByControlName.
    for (const char* control : {"rbAll", "rbFew", "chkDistr", "cbApplicant", "lblSummary"})
      Add<To3Field>(*panel, std::string("<field name='") + control + "' controlname='" + control + "'/>");
    // The summary field's value is the format used for lblSummary's caption; there, %s becomes the
    // checked codes and other placeholders stay as they are.
    if (!format.empty()) panel->FindByControlName("lblSummary")->SetValue(format);
    return panel;
  }
  // AddManager puts the manager on the session's list and attaches it to the panel. Activate then
  // registers the panel's event handlers, which the freed-manager test checks for.
  To3StatesPanelManager* NewManager(To3StatesPanel& panel) {
    auto* manager = AddManager<To3StatesPanelManager>(panel);
    manager->Activate();
    return manager;
  }
  // rbAll maps to its own click event and any other control to chkDistr's; the checked state is
  // sent as "true" or "false".
  TEntries Click(const std::string& control, bool checked) {
    const std::string event = control == "rbAll" ? "sp.rbAll_OnClick" : "sp.chkDistr_OnClick";
    return Event(event, {{"Sender", control}, {control + ".Checked", checked ? "true" : "false"}});
  }
  // ItemIndex is the clicked row. CheckedItems has one "1" or "0" line per selectable code, each
  // ending in CRLF.
  TEntries CheckItem(int index, const std::string& items) {
    return Event("sp.clbStates_OnClickCheck",
                 {{"clbStates.ItemIndex", std::to_string(index)}, {"clbStates.CheckedItems", items}});
  }
  // Counts only the lists with a non-zero StatesID, which are the per-entity lists. The summary
  // list, a child of States with ID 0, is left out.
  int PartyLists() const {
    int count = 0;
    for (To3Object* child : states_->Children())
      if (auto* list = dynamic_cast<To3StatesList*>(child); list && list->StatesID() != 0) ++count;
    return count;
  }
  // Finds the list whose StatesID equals the given value; the tests pass an entity's ID here.
  To3StatesList* ListOf(int32_t id) const {
    for (To3Object* child : states_->Children())
      if (auto* list = dynamic_cast<To3StatesList*>(child); list && list->StatesID() == id) return list;
    return nullptr;
  }

  To3States* states_ = nullptr;
  To3Collection* applicants_ = nullptr;
};

// A dictionary list of its own: AT and CH only.
constexpr const char* kOnlyChSql =
    "INSERT INTO REFLIST (LISTNAME, CODE, NAME, SORTNO, DATEB, DATEE) VALUES ('fmStOnlyCH', 'AT', 'Austria', 1, "
    "'2000-01-01', '2100-01-01');"
    "INSERT INTO REFLIST (LISTNAME, CODE, NAME, SORTNO, DATEB, DATEE) VALUES ('fmStOnlyCH', 'CH', 'Switzerland', 2, "
    "'2000-01-01', '2100-01-01');"
    "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, TNTYPE, DATEB, DATEE) VALUES (60, 101, "
    "'fmStOnlyCH', 'T', '2000-01-01', '2100-01-01');"
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, TNMAINTENANCE, TNEDIT, TNINTEGERCODE, "
    "TNMULTILANG, TNVIEWDATA, FQSELECT, DATEB, DATEE) VALUES (60, 60, 'Two states', 'N', 'N', '0', '1', '1', "
    "'SELECT r.Code, r.Name FROM REFLIST r WHERE r.LISTNAME = ''fmStOnlyCH'' AND r.DATEB <= :DateMaintenance AND "
    "r.DATEE > :DateMaintenance ORDER BY r.SORTNO', '2000-01-01', '2100-01-01');";

// German session: Austria and Switzerland come from the dictionary, while Germany and France keep
// their English names. In fmStates, CH and LI form one "CH/LI" entry, but the two-state table
// lists CH alone.
TEST_F(StatesPanelManager, SwitzerlandAndLiechtensteinAreOneEntry) {
  Sql(kOnlyChSql);
  LoadDbDictionary(
      {{"DB.fmCntr.Switzerland", "Switzerland", "Schweiz"}, {"DB.fmCntr.Austria", "Austria", "Österreich"}});
  Start("de");
  NewModel(1);
  struct Case {
    const char *table, *items, *codes;
  } cases[] = {
      {"fmStates", "AT Österreich\r\nCH/LI Schweiz/Liechtenstein\r\nDE Germany\r\nFR France\r\n", "AT CH/LI DE FR "},
      {"fmStOnlyCH", "AT Österreich\r\nCH Schweiz\r\n", "AT CH "},
  };
  int type = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Each panel gets its own states type, first 2 and then 3.
    To3StatesPanelManager* manager = NewManager(*NewPanel(c.table, type++));
    // Each ItemsString line is "code name" ending in CRLF, and CodesText gives each code followed
    // by one blank.
    EXPECT_EQ(LastOf(TakeOutput(), "clbStates.ItemsString"), c.items);
    EXPECT_EQ(manager->CodesText(), c.codes);
    ASSERT_NE(manager->SummaryList(), nullptr);
    // The summary list holds one state for each selectable code.
    EXPECT_EQ(manager->SummaryList()->ChildCount(), static_cast<int>(manager->Codes().size()));
  }
}

// A stored list of the panel's type, with XX and AT checked, is taken on as the summary list. XX
// is dropped because the table does not list it, so only AT, the first row, stays checked. An
// unreadable table lists nothing, so AT is dropped as well.
TEST_F(StatesPanelManager, StoredStatesTheTableNoLongerListsAreDropped) {
  Start();
  NewModel(1);
  struct Case {
    const char *table, *items, *checkedItems, *missing;
    int type;
  } cases[] = {
      {"fmStates", "AT Austria\r\nCH/LI Switzerland/Liechtenstein\r\nDE Germany\r\nFR France\r\n",
       "1\r\n0\r\n0\r\n0\r\n", " XX", 2},
      // A table that cannot be read: no states at all, every checked code reported.
      {"noSuchStates", "", "", " XX AT", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Each case adds a fresh stored list, given the same type as that case's panel.
    auto* stored = To3Object::CreateNamed<To3StatesList>(*states_, "stateslist");
    stored->SetStatesType(c.type);
    for (const char* code : {"XX", "AT"}) To3Object::CreateNamed<To3State>(*stored, "state")->SetStateCode(code);
    stored->CheckState("XX", true);
    stored->CheckState("AT", true);
    To3StatesPanelManager* manager = NewManager(*NewPanel(c.table, c.type));
    const TEntries out = TakeOutput();
    EXPECT_EQ(manager->SummaryList(), stored);
    EXPECT_EQ(stored->FindState("XX"), nullptr);
    EXPECT_EQ(stored->ChildCount(), static_cast<int>(manager->Codes().size()));
    EXPECT_EQ(LastOf(out, "clbStates.ItemsString"), c.items);
    EXPECT_EQ(LastOf(out, "clbStates.CheckedItems"), c.checkedItems);
    // The checked codes that are gone are reported, each with a leading blank.
    EXPECT_EQ(stored->IsNonExisitingState(), c.missing);
  }
}

// MissingCodes takes blank-wrapped codes and a CodesText-style known list, and returns each
// unknown code with a leading blank. "E" is missing even though "ES" is known. CH and LI each
// count as known through "CH/LI", but "H/L" does not. An empty known list reports every code.
TEST_F(StatesPanelManager, MissingCodesComparesWholeCodes) {
  struct Case {
    const char *codes, *known, *missing;
  } cases[] = {
      {" E  AT ", "ES AT ", " E"},  // not a part of "ES"
      {" ES  AT ", "ES AT ", ""},
      {" CH  LI ", "AT CH/LI ", ""},  // known while "CH/LI" is selectable
      {" CH/LI ", "AT CH/LI ", ""},
      {" LI ", "AT CH ", " LI"},
      {" H/L ", "AT CH/LI ", " H/L"},
      {" AT  DE ", "", " AT DE"},
      {"", "AT ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codes) + "|" + c.known);
    EXPECT_EQ(MissingCodes(c.codes, c.known), c.missing);
  }
}

// With France ending yesterday, the session's work date hides FR. A states date two days back
// (midnight of that day) lists FR again on both panels.
TEST_F(StatesPanelManager, AStatesDateChangeReloadsEveryPanel) {
  // France ends yesterday: only an earlier states date still lists it.
  Sql("UPDATE REFLIST SET DATEE = 'YESTERDAY' WHERE LISTNAME = 'fmStates' AND CODE = 'FR';");
  Start();
  NewModel(1);
  To3StatesPanelManager* first = NewManager(*NewPanel("fmStates", 2));
  To3StatesPanelManager* second = NewManager(*NewPanel("fmStates", 1));
  // Saved so the test can check at the end that the states date change does not alter the
  // database's work date.
  const TDateTime workDate = User().DataBase()->WorkDate();
  EXPECT_EQ(first->CodesText(), "AT CH/LI DE ");
  EXPECT_EQ(second->CodesText(), "AT CH/LI DE ");
  TakeOutput();
  // Each panel reloads its codes and its summary list, giving one ItemsString output per panel.
  states_->SetStatesDate(std::floor(Now()) - 2);
  for (To3StatesPanelManager* manager : {first, second}) {
    EXPECT_EQ(manager->CodesText(), "AT CH/LI DE FR ");
    EXPECT_NE(manager->SummaryList()->FindState("FR"), nullptr);
  }
  EXPECT_EQ(CountOf(TakeOutput(), "clbStates.ItemsString"), 2);
  EXPECT_EQ(User().DataBase()->WorkDate(), workDate);  // put back
}

// With a single entity, the click is undone (Checked "0") and no entity lists are made.
TEST_F(StatesPanelManager, DistributionNeedsTheLeastNumberOfEntities) {
  Start();
  NewModel(1);
  To3StatesPanelManager* manager = NewManager(*NewPanel());
  TEntries out = Click("chkDistr", true);
  EXPECT_EQ(LastOf(out, "chkDistr.Checked"), "0");
  EXPECT_EQ(PartyLists(), 0);
  EXPECT_FALSE(manager->SummaryList()->DifferentApplicants());
  // The second entity enables the switch without checking it.
  AddApplicant("Applicant 2");  // now enough: the switch is enabled, still off
  out = TakeOutput();
  EXPECT_EQ(LastOf(out, "chkDistr.Enabled"), "1");
  EXPECT_EQ(LastOf(out, "chkDistr.Checked"), "0");
  // The checked switch makes one list per entity and points the combo at the current entity.
  // Unchecking it removes those lists, and the current list goes back to the summary list.
  out = Click("chkDistr", true);
  EXPECT_EQ(PartyLists(), 2);
  EXPECT_TRUE(manager->SummaryList()->DifferentApplicants());
  EXPECT_EQ(LastOf(out, "cbApplicant.Code"), std::to_string(manager->CurrentID()));
  EXPECT_NE(manager->CurrentList(), manager->SummaryList());
  Click("chkDistr", false);
  EXPECT_EQ(PartyLists(), 0);
  EXPECT_EQ(manager->CurrentList(), manager->SummaryList());
}

// With three entity lists, the third entity is chosen through the combo by its ID. Row 2 of AT,
// CH/LI, DE, FR is DE, so only that entity's list checks DE, and the summary shows it checked.
TEST_F(StatesPanelManager, DeletingAnEntityFreesItsListAndUnchecksItsStates) {
  Start();
  NewModel(3);
  To3StatesPanelManager* manager = NewManager(*NewPanel());
  Click("chkDistr", true);
  ASSERT_EQ(PartyLists(), 3);
  To3Entity* third = dynamic_cast<To3Entity*>(applicants_->GetChild(2));
  ASSERT_NE(third, nullptr);
  Event("sp.cbApplicant_OnChange", {{"cbApplicant.Code", std::to_string(third->ID())}});
  ASSERT_EQ(manager->CurrentID(), third->ID());
  CheckItem(2, "0\r\n0\r\n1\r\n0\r\n");  // DE for the third applicant only
  EXPECT_TRUE(manager->SummaryList()->FindState("DE")->Checked());
  const int32_t id = third->ID();
  // Deleting the entity removes its list, leaving two. The summary then unchecks DE, since no
  // remaining entity has it.
  delete third;
  EXPECT_EQ(ListOf(id), nullptr);
  EXPECT_EQ(PartyLists(), 2);
  EXPECT_FALSE(manager->SummaryList()->FindState("DE")->Checked());
}

// With DefaultChecked, each new entity list starts with all four states checked.
TEST_F(StatesPanelManager, DefaultCheckedListsAndMaxChecked) {
  Start();
  NewModel(2);
  To3StatesPanel* panel = NewPanel();
  panel->SetDefaultChecked(true);
  NewManager(*panel);
  Click("chkDistr", true);
  ASSERT_EQ(PartyLists(), 2);
  for (To3Object* child : states_->Children())
    if (auto* list = dynamic_cast<To3StatesList*>(child); list && list->StatesID() != 0) {
      EXPECT_EQ(list->CheckedCount(), 4);
      for (To3Object* state : list->Children()) EXPECT_TRUE(dynamic_cast<To3State*>(state)->Checked());
    }
  // rbAll on sets MaxChecked to "0", and off sets it back to statesmaxcount's "3".
  EXPECT_EQ(LastOf(Click("rbAll", true), "clbStates.MaxChecked"), "0");
  EXPECT_EQ(LastOf(Click("rbAll", false), "clbStates.MaxChecked"), "3");
}

// None of these inputs may change the summary list. They cover: an index past the four codes, an
// index that is negative or not a number, too few lines, and "maybe". "maybe" reads as unchecked,
// which row 0 already is.
TEST_F(StatesPanelManager, BadClientValuesAndReadOnlySessionsChangeNothing) {
  Start();
  NewModel(2);
  To3StatesPanelManager* manager = NewManager(*NewPanel());
  struct Case {
    const char *what, *index, *items;
  } cases[] = {
      {"index past the codes", "4", "1\r\n1\r\n1\r\n1\r\n1\r\n"},
      {"negative index", "-1", "1\r\n1\r\n1\r\n1\r\n"},
      {"index no number", "x", "1\r\n1\r\n1\r\n1\r\n"},
      {"fewer lines than codes", "0", "1\r\n1\r\n"},
      {"not a Boolean reads unchecked", "0", "maybe\r\n1\r\n1\r\n1\r\n"},
  };
  // CheckedCodes gives each checked code with a blank on both sides, as " AT " at the end shows.
  const std::string before = manager->SummaryList()->CheckedCodes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event("sp.clbStates_OnClickCheck", {{"clbStates.ItemIndex", c.index}, {"clbStates.CheckedItems", c.items}});
    EXPECT_EQ(manager->SummaryList()->CheckedCodes(), before);
  }
  // A combo code that names no entity leaves CurrentID at 0 and makes no lists.
  Event("sp.cbApplicant_OnChange", {{"cbApplicant.Code", "77"}});  // names no entity
  EXPECT_EQ(manager->CurrentID(), 0);
  EXPECT_EQ(PartyLists(), 0);
  // Each mode sets one read-only switch. Both are reset at the end of the pass, so the second mode
  // tests its switch alone.
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "AccessRights ro" : "application ReadOnly");
    if (mode == 0)
      User().Options().AccessRights = "ro";
    else
      App().SetReadOnly(true);
    CheckItem(0, "1\r\n0\r\n0\r\n0\r\n");
    Click("chkDistr", true);
    Click("rbAll", true);
    EXPECT_EQ(manager->SummaryList()->CheckedCodes(), before);
    EXPECT_EQ(PartyLists(), 0);
    EXPECT_FALSE(manager->SummaryList()->AllStates());
    User().Options().AccessRights = "si";
    App().SetReadOnly(false);
  }
  CheckItem(0, "1\r\n0\r\n0\r\n0\r\n");  // a writable session again
  EXPECT_EQ(manager->SummaryList()->CheckedCodes(), " AT ");
}

// While importing, the rbAll and distribution clicks change nothing. Once import ends, rbAll takes
// effect.
TEST_F(StatesPanelManager, ImportingHoldsTheChoiceAndShowSelectionShowsIt) {
  Start();
  NewModel(2);
  To3StatesPanel* panel = NewPanel();
  To3StatesPanelManager* manager = NewManager(*panel);
  App().SetImporting(true);
  Click("rbAll", true);
  Click("chkDistr", true);
  EXPECT_FALSE(manager->SummaryList()->AllStates());
  EXPECT_EQ(PartyLists(), 0);
  App().SetImporting(false);
  Click("rbAll", true);
  ASSERT_TRUE(manager->SummaryList()->AllStates());
  // ShowSelection pushes the whole choice to the client: rbAll checked, the fields set to "true"
  // and "false", every row checked, and lblSelected hidden.
  manager->ShowSelection(true);
  const TEntries out = TakeOutput();
  EXPECT_EQ(LastOf(out, "rbAll.Checked"), "1");
  EXPECT_EQ(panel->FindByControlName("rbAll")->GetValue(), "true");
  EXPECT_EQ(panel->FindByControlName("rbFew")->GetValue(), "false");
  EXPECT_EQ(LastOf(out, "clbStates.CheckedItems"), "1\r\n1\r\n1\r\n1\r\n");
  EXPECT_EQ(LastOf(out, "lblSelected.Visible"), "0");
  EXPECT_TRUE(manager->SummaryList()->AllStatesChecked());
}

// In both texts, only the placeholder each one uses is filled. The selected caption replaces %d
// with the count, 2, and keeps %s and %n. The summary replaces %s with " AT, DE " and keeps %n%x.
TEST_F(StatesPanelManager, FormatTextsTakeTheirPlaceholderLiterally) {
  Start();
  NewModel(1);
  User().words = {{"LibStates.o3StatesPanelManager.SetControlsEnabled.Selected", "%s%n %d chosen"}};
  NewManager(*NewPanel("fmStates", 2, "States %n%x: %s"));
  CheckItem(0, "1\r\n0\r\n0\r\n0\r\n");
  const TEntries out = CheckItem(2, "1\r\n0\r\n1\r\n0\r\n");
  EXPECT_EQ(LastOf(out, "lblSelected.Caption"), "%s%n 2 chosen");
  EXPECT_EQ(LastOf(out, "lblSummary.Caption"), "States %n%x:  AT, DE ");
}

// The collection's own change event, set before the manager exists, counts its calls in
// savedCalls.
TEST_F(StatesPanelManager, FreedManagersLeaveNothingBehind) {
  Start();
  NewModel(2);
  int savedCalls = 0;
  applicants_->SetOwnChangeEvent([&savedCalls](To3Object*, uint8_t) { ++savedCalls; });
  To3StatesPanel* panel = NewPanel();
  NewManager(*panel);
  Click("chkDistr", true);
  const std::vector<std::string> events = {"sp.clbStates_OnClickCheck", "sp.rbAll_OnClick", "sp.chkDistr_OnClick",
                                           "sp.cbApplicant_OnChange"};
  for (const std::string& name : events) EXPECT_NE(User().Handlers().Find(name), nullptr) << name;
  // Freeing the managers removes the four handlers and clears the change events of States and of
  // every entity.
  FreeManagers();
  for (const std::string& name : events) EXPECT_EQ(User().Handlers().Find(name), nullptr) << name;
  EXPECT_FALSE(static_cast<bool>(states_->ChangeEvent()));
  for (To3Object* child : applicants_->Children()) EXPECT_FALSE(static_cast<bool>(child->ChangeEvent()));
  // The model's notifications and the four events reach nobody now.
  savedCalls = 0;
  TakeOutput();
  // After the freeing, a states date change, a new entity and a deletion give no output, but they
  // still reach the collection's own event.
  states_->SetStatesDate(std::floor(Now()) - 3);
  AddApplicant("Applicant 3");
  delete applicants_->GetChild(0);
  EXPECT_GT(savedCalls, 0);  // the collection's own event is back
  EXPECT_TRUE(TakeOutput().empty());
  for (const std::string& name : events) EXPECT_TRUE(Event(name, {{"Sender", "rbAll"}}).empty()) << name;
}

// The factory makes four managers: the states panel, the country panel, the combo field inside it,
// and the applicants combo box.
TEST_F(StatesPanelManager, TheFactoryMakesAndStartsTheManagers) {
  Start();
  NewModel(2);
  NewPanel();
  auto* country = Add<To3CountryPanel>(App(),
                                       "<countrypanel name='cp' countrycontrol='cbCountry' "
                                       "regioncontrol='cbRegion'/>");
  Add<To3Field>(*country, "<field name='country' controlname='cbCountry' controltype='TE3_CCOMBOBOX' value='GB_'/>");
  auto* combo = Add<To3Combobox>(App(), "<combobox name='cb' controlname='cbApplicant2' controltype='TE3_COMBOBOX'/>");
  combo->SetCollectionName("applicants");
  RegisterAppManagers();
  User().CreateManagersTree(&App());
  ASSERT_EQ(User().Managers().size(), 4u);  // with the country field's combo box
  EXPECT_NE(country->Manager(), nullptr);
  TakeOutput();
  // StartManagers first activates every manager, which registers the handlers, and then runs them,
  // which fills the combo with the collection's entities.
  User().StartManagers();
  const TEntries out = TakeOutput();
  EXPECT_NE(User().Handlers().Find("sp.rbAll_OnClick"), nullptr);                        // Activate, first pass
  EXPECT_EQ(LastOf(out, "cbApplicant2.ItemsString"), "Applicant 1\r\nApplicant 2\r\n");  // Run, second pass
}

}  // namespace
}  // namespace kuvo::test
