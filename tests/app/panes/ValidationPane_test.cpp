// The validation pane through the session's dispatch: creation and freeing,
// the grid's data list, the pane's show and grid clicks, and when an update
// refreshes the grid.
#include <gtest/gtest.h>

#include <functional>

#include "PaneTestSupport.h"
#include "StrUtils.h"
#include "ValidationsManager.h"

namespace kuvo::test {
namespace {

// The six cells of a header row and of a message row.
std::string HeaderRow(const char* disclosure, const char* icon, const std::string& levelText) {
  // Six cells per row, matching the grid's ColCount of 6. A header carries its level text in
  // column 3 with "3" as the second field. A message row has "bullet2" in column 4 and its text in
  // column 5.
  return Cell(disclosure) + Cell("") + Cell(icon) + Cell(levelText, "3") + Cell("") + Cell("");
}
std::string MessageRow(const std::string& text) {
  return Cell("") + Cell("") + Cell("") + Cell("") + Cell("bullet2") + Cell(text);
}

class ValidationPane : public PaneTest {
 protected:
  // The fourth validation has value "0", so it is inactive. Applicant thus shows 2 errors and 1
  // warning and no info group.
  void SetUp() override {
    PaneTest::SetUp();
    applicant_ = AddPage("Applicant", "Applicant data");
    fees_ = AddPage("Fees", "Fee list");
    App().SetActivePage(applicant_);
    AddValidation("Applicant", 2, "Name missing");
    AddValidation("Applicant", 1, "Phone looks odd");
    AddValidation("Applicant", 2, "Address missing");
    AddValidation("Applicant", 0, "Inactive note", "0");
  }
  void CreateManager() {
    // Creating the manager queues its form and data-list output outside any event. TakeOutput
    // captures that output before the grid-init event adds its own reply.
    user_->ValidationsManager = std::make_unique<To3ValidationsManager>(*user_, &App());
    created_ = TakeOutput();
    init_ = Event("DLS_DataListValid_OnInitGrid", {{"Table", "sgdValid"}});
  }
  To3ValidationsManager& Manager() { return *user_->ValidationsManager; }
  // The pane's entries of a reply (without the main window's).
  static TEntries Pane(const TEntries& entries) {
    TEntries pane;
    for (const auto& e : entries)
      if (e.first.rfind("FormMain.", 0) != 0 && e.first.rfind("lbl", 0) != 0) pane.push_back(e);
    return pane;
  }
  static TEntries GridRefresh(const std::string& caption, int rows) {
    // The reply of a grid refresh: the caption, EmptyGrid true only for 0 rows, the row count, and
    // the refresh request.
    return {{"FormValid.Caption", caption},
            {"DataListValid.EmptyGrid", rows == 0 ? "true" : "false"},
            {"sgdValid._RowCount", std::to_string(rows)},
            {"DataListValid._RefreshData", "0<|>-1"}};
  }
  std::string Block(int rows) {
    // Requests rows from 0 across all 6 columns and returns only the TempData text of the reply.
    return ValueOf(Event("DLS_DataListValid_OnGetData",
                         {{"BeginRow", "0"}, {"Count", std::to_string(rows)}, {"Col", "6"}}),
                   "DataListValid.TempData");
  }
  TEntries Click(const std::string& row, const std::string& col) {
    // Sends the sender, row and column as strings, so tests can also pass non-numeric values.
    return Event("FormValid_sgdValid_OnMouseDown", {{"Sender", "sgdValid"}, {"sgdValid._Row", row}, {"sgdValid.MouseCol", col}});
  }

  To3Page* applicant_ = nullptr;
  To3Page* fees_ = nullptr;
  TEntries created_;
  TEntries init_;
};

TEST_F(ValidationPane, CreationAndGridInitialisation) {
  CreateManager();
  TEntries created = {{"Client._CreateFormModal", "FrmValid<|>FormValid"},
                      {"Client._Create", "TDGDataListClient<|>nil<|>DataListValid"}};
  for (const char* e : {"OnInitGrid", "OnCloseGrid", "OnGetData", "OnSort", "OnDLDblClick", "OnSaveParams"})
    created.emplace_back(std::string("DataListValid.") + e, std::string("DLS_DataListValid_") + e);
  created.emplace_back("FormValid.sgdValid.DataList", "DataListValid");
  EXPECT_EQ(created_, created) << Show(created_);

  TEntries init = {{"sgdValid.DefaultRowHeight", "18"}, {"sgdValid.ColCount", "6"}};
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"0].Width", "15"},          {"0].VertAlign", "vaCenter"},    {"0].ColumnType", "csImage"},
      {"0].ImageInvert", "1"},     {"0].FixedWidth", "1"},          {"1].Width", "1"},
      {"1].FixedWidth", "1"},      {"2].Width", "15"},              {"2].FixedWidth", "1"},
      {"2].VertAlign", "vaCenter"}, {"2].ColumnType", "csImage"},   {"3].Width", "3"},
      {"3].FixedWidth", "1"},      {"3].WordWrap", "0"},            {"3].FontStyle", "[fsBold]"},
      {"4].Width", "8"},           {"4].VertAlign", "vaTopJustify"}, {"4].ColumnType", "csImage"},
      {"4].FixedWidth", "1"},      {"4].ImageInvert", "1"},         {"5].Width", "375"}};
  // Each pair becomes a full property name, e.g. "0].Width" gives "sgdValid.Columns[0].Width".
  for (const auto& [property, value] : columns) init.emplace_back("sgdValid.Columns[" + property, value);
  init.insert(init.end(), {{"sgdValid._RowCount", "1"},
                           {"sgdValid._RedrawSize", ""},
                           {"DataListValid.EmptyGrid", "true"},
                           {"DataListValid.EmptyStr", ""}});
  EXPECT_EQ(init_, init) << Show(init_);
  // Refreshes start enabled, and the pane counts as visible only after OnShow.
  EXPECT_TRUE(Manager().RefreshEnabled());
  EXPECT_FALSE(Manager().Visible());
}

TEST_F(ValidationPane, ShowListsTwoErrorsAndOneWarning) {
  CreateManager();
  TEntries shown = Event("FormValid_OnShow");
  // The caption is the default title, "/", and the active page's content. The 5 rows are 2 headers
  // plus 3 messages; the inactive note is not counted.
  EXPECT_EQ(Pane(shown), GridRefresh("Validation Messages/Applicant data", 5)) << Show(shown);
  EXPECT_TRUE(Manager().Visible());
  // Block(6) asks for one row more than exists, and the sixth row comes back as six blank cells.
  EXPECT_EQ(Block(6), HeaderRow("disclosure_open", "errorSmall", "Severity 1: 2 error(s)") +
                          MessageRow("Name missing") + MessageRow("Address missing") +
                          HeaderRow("disclosure_open", "warningSmall", "Severity 2: 1 warning(s)") +
                          MessageRow("Phone looks odd") + Cell("") + Cell("") + Cell("") + Cell("") + Cell("") +
                          Cell(""));
  Event("FormValid_OnClose");
  EXPECT_FALSE(Manager().Visible());
  // The caption key replaces the title, and the page part follows the page's content. Fees has no
  // validations, so 0 rows.
  user_->words = {{"FrmValidBase.GetFormCaption.2", "Prüfmeldungen"}};
  fees_->SetContent("Gebühren");
  App().SetActivePage(fees_);
  EXPECT_EQ(Pane(Event("FormValid_OnShow")), GridRefresh("Prüfmeldungen/Gebühren", 0));
}

TEST_F(ValidationPane, ClicksIntoTheGrid) {
  CreateManager();
  Event("FormValid_OnShow");
  struct Case {
    const char* what;
    std::string row, col;
    TEntries reply;
    int rows;  // rows of the page afterwards
  };
  const std::string caption = "Validation Messages/Applicant data";
  // The cases run in order on one page: the fourth folds the error group and the fifth reopens it.
  // Clicks on a message row or an outside row still answer with a refresh of unchanged rows. A
  // click in column 2 or with non-numeric input answers nothing.
  const Case cases[] = {
      {"a message row changes nothing", "1", "0", GridRefresh(caption, 5), 5},
      {"another column changes nothing", "0", "2", {}, 5},
      {"a row outside changes nothing", "7", "0", GridRefresh(caption, 5), 5},
      {"the error header folds its group", "0", "0", GridRefresh(caption, 3), 3},
      {"the folded header opens it again", "0", "0", GridRefresh(caption, 5), 5},
      {"a non-numeric row", "first", "0", {}, 5},
      {"a non-numeric column", "0", "zero", {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TEntries reply = Click(c.row, c.col);
    EXPECT_EQ(reply, c.reply) << Show(reply);
    EXPECT_EQ(Manager().Pages()->RowCount(), c.rows);
  }
  // Missing values change nothing either; the framework logs the missing name.
  for (const std::vector<TEntry>& input : std::vector<std::vector<TEntry>>{
           {{"sgdValid._Row", "0"}, {"sgdValid.MouseCol", "0"}},
           {{"Sender", "sgdValid"}, {"sgdValid.MouseCol", "0"}},
           {{"Sender", "sgdValid"}, {"sgdValid._Row", "0"}}}) {
    // If any one of Sender, the row or MouseCol is missing, the reply is empty and no group folds.
    EXPECT_TRUE(Event("FormValid_sgdValid_OnMouseDown", input).empty());
    EXPECT_EQ(Manager().Pages()->RowCount(), 5);
  }
  EXPECT_NE(ReadFile(user_->GetLogFileName()).find("Could not found INPUT parameter \"sgdValid.MouseCol\""),
            std::string::npos);
}

TEST_F(ValidationPane, FoldedGroupSurvivesRefresh) {
  CreateManager();
  Event("FormValid_OnShow");
  Click("0", "0");
  // The group is folded before the new error arrives. The next OnShow shows 3 rows because the
  // error group stays closed.
  AddValidation("Applicant", 2, "Date missing");
  TEntries reply = Event("FormValid_OnShow");
  EXPECT_EQ(Pane(reply), GridRefresh("Validation Messages/Applicant data", 3)) << Show(reply);
  EXPECT_EQ(Block(3), HeaderRow("disclosure_closed", "errorSmall", "Severity 1: 3 error(s)") +
                          HeaderRow("disclosure_open", "warningSmall", "Severity 2: 1 warning(s)") +
                          MessageRow("Phone looks odd"));
}

TEST_F(ValidationPane, WhenAnUpdateRefreshesTheGrid) {
  CreateManager();
  struct Step {
    const char* what;
    std::function<void()> before;
    bool refreshes;
  };
  // The steps run in order on one manager. A new message on Fees also refreshes while Applicant is
  // shown, and an unchanged update refreshes nothing.
  const Step steps[] = {
      {"first update builds the pages", nullptr, true},
      {"nothing changed on the same page", nullptr, false},
      {"a message changed", [this] { AddValidation("Applicant", 0, "Info"); }, true},
      {"a message of another page changed",
       [this] { AddValidation("Fees", 1, "Fee warning"); }, true},
      {"nothing changed again", nullptr, false},
      {"another page is shown", [this] { App().SetActivePage(fees_); }, true},
      {"the same page with rows", nullptr, false},
      {"a page without messages",
       [this] { App().SetActivePage(AddPage("Empty", "Nothing")); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.before) s.before();
    TEntries reply = Pane(Event("FormValid_OnShow"));
    EXPECT_EQ(!reply.empty(), s.refreshes) << Show(reply);
  }
  // The new page is not in the built list: no rows, the grid stays empty,
  // and every update refreshes it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Pane(Event("FormValid_OnShow")), GridRefresh("Validation Messages/Nothing", 0));
}

TEST_F(ValidationPane, RefreshSwitchedOff) {
  CreateManager();
  Event("FormValid_OnShow");
  Manager().SetRefreshEnabled(false);
  AddValidation("Applicant", 2, "Date missing");
  // With refreshes off, OnShow replies with nothing at all, not even main-window entries.
  EXPECT_TRUE(Event("FormValid_OnShow").empty());
  // The model followed all the same.
  EXPECT_EQ(Manager().Pages()->TotalCount(2), 3);
  // The change met while refreshes were off reaches the grid with the next
  // update, although that update itself changes nothing.
  Manager().SetRefreshEnabled(true);
  // The 6 rows are 3 errors and 1 warning under 2 headers.
  EXPECT_EQ(Pane(Event("FormValid_OnShow")), GridRefresh("Validation Messages/Applicant data", 6));
  // The pending refresh was used up by the previous update, so this one sends nothing.
  EXPECT_TRUE(Pane(Event("FormValid_OnShow")).empty());
}

TEST_F(ValidationPane, NoActivePage) {
  CreateManager();
  App().SetActivePage(nullptr);
  TEntries reply = Event("FormValid_OnShow");
  EXPECT_EQ(Pane(reply), GridRefresh("Validation Messages/", 0)) << Show(reply);
  // With no page shown, a header-column click still answers with a refresh of 0 rows.
  EXPECT_EQ(Click("0", "0"), GridRefresh("Validation Messages/", 0));
  // A request for one row yields one row of blank cells.
  EXPECT_EQ(Block(1), Cell("") + Cell("") + Cell("") + Cell("") + Cell("") + Cell(""));
}

TEST_F(ValidationPane, FreeingTheManager) {
  CreateManager();
  Event("FormValid_OnShow");
  // Hooking the validations first lets the test check below that freeing the manager removes the
  // hook.
  Manager().HookValidations(Validations());
  user_->ValidationsManager.reset();
  // Freeing queues three entries in this order: detaching the data list from the grid, freeing the
  // data list, and freeing the form.
  EXPECT_EQ(TakeOutput(), (TEntries{{"FormValid.sgdValid.DataList", ""},
                                    {"DataListValid._Free", ""},
                                    {"FormValid._Free", ""}}));
  EXPECT_EQ(user_->DataLists().Find("DataListValid"), nullptr);
  // The data list is gone from the session, so its data event answers nothing.
  EXPECT_TRUE(Event("DLS_DataListValid_OnGetData", {{"BeginRow", "0"}, {"Count", "5"}, {"Col", "6"}}).empty());
  // The change hook went with the manager: changes of the messages reach
  // nothing.
  AddValidation("Applicant", 2, "Date missing");
  // A change notification now produces no output, and the container's change event is cleared.
  Validations()->DoChange(Validations(), kO3PropertyChanged);
  EXPECT_TRUE(TakeOutput().empty());
  EXPECT_FALSE(Validations()->ChangeEvent());
}

TEST_F(ValidationPane, ModelFreedBeforeTheManager) {
  CreateManager();
  Event("FormValid_OnShow");
  Manager().HookValidations(Validations());
  user_->Application.reset();
  // Freeing the model first makes the manager drop both its application and its hooked
  // validations, and OnShow then answers nothing.
  EXPECT_EQ(Manager().GetApplication(), nullptr);
  EXPECT_EQ(Manager().HookedValidations(), nullptr);
  EXPECT_TRUE(Pane(Event("FormValid_OnShow")).empty());
  user_->ValidationsManager.reset();
  // Freeing the manager afterwards still queues its three freeing entries.
  EXPECT_EQ(TakeOutput().size(), 3u);
}

}  // namespace
}  // namespace kuvo::test
