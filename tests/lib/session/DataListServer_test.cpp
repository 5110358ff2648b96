/*
 * Tests for TDGDataListServer, the server half of a grid whose client half is a TDGDataListClient.
 * AddDataList queues the client's creation and six event bindings named "DLS_<list>_<event>".
 * IExecuteEvent later routes those event names back to the grid's virtual methods, reading their
 * arguments from the request text. TRecordingGrid overrides the virtuals to log each call, so the
 * tests can check routing, how cells are built into blocks, how client counts are clamped, how
 * column widths are parsed, and how long a registration lasts when a grid is freed without being
 * removed.
 */
#include "DataListServer.h"

#include <gtest/gtest.h>

#include "Errors.h"
#include "StrUtils.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

// Records every call; cells hold "r<row>c<col>" unless a test sets cell_.
class TRecordingGrid : public TDGDataListServer {
 public:
  using TDGDataListServer::TDGDataListServer;
  // Each override appends one "Name args;" token to calls, so one string comparison checks both
  // which methods ran and in what order.
  void InitGrid() override { calls += "Init;"; }
  void CloseGrid() override { calls += "Close;"; }
  void SaveParams() override { calls += "SaveParams;"; }
  // The value returned here decides whether the reply carries a "Sort" entry (see
  // SortAnsweredTrueQueuesSort); the sortType received is a single character taken from the
  // client's SortType field.
  bool Sort(int32_t col, char sortType) override {
    calls += "Sort " + std::to_string(col) + " " + sortType + ";";
    return sort_result;
  }
  void DLDblClick(int32_t col, int32_t row) override {
    calls += "DblClick " + std::to_string(col) + " " + std::to_string(row) + ";";
  }
  // cells counts every cell the server asks for, which lets the clamping test bound a block's
  // size; with fill false the text is left as passed in.
  void GetCell(int32_t col, int32_t row, int32_t&, int32_t&, int32_t&, std::string& text) override {
    ++cells;
    if (fill) text = "r" + std::to_string(row) + "c" + std::to_string(col);
  }
  std::string calls;
  bool sort_result = false;
  bool fill = true;
  int cells = 0;
};

class DataListServerTest : public SessionTest {
 protected:
  // The user logs in before the grid is registered, and output is cleared after AddDataList, so
  // each test sees only the output its own actions produce.
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
    grid_ = std::make_unique<TRecordingGrid>(*user_);
    user_->AddDataList("Fee_List", grid_.get());
    user_->Output().Clear();
  }
  void TearDown() override {
    // The registration is removed before the grid object is destroyed.
    user_->RemoveDGDataListServer("Fee_List");
    grid_.reset();
    SessionTest::TearDown();
  }
  std::shared_ptr<TTestUser> user_;
  std::unique_ptr<TRecordingGrid> grid_;
};

TEST_F(DataListServerTest, RegistrationQueuesTheClientHalf) {
  TRecordingGrid other(*user_);
  user_->AddDataList("Addr", &other);
  const TVarList& out = user_->Output();
  // Seven entries: one "Client._Create" followed by one binding for each of the six grid events.
  ASSERT_EQ(out.Count(), 7);
  EXPECT_EQ(out.Names(0), "Client._Create");
  // The create arguments are joined by "<|>": the client class, nil and the list name.
  EXPECT_EQ(OutputValueText(out.Objects(0).Value()), "TDGDataListClient<|>nil<|>Addr");
  const char* events[] = {"OnInitGrid", "OnCloseGrid", "OnGetData", "OnSort", "OnDLDblClick", "OnSaveParams"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out.Names(i + 1), std::string("Addr.") + events[i]);
    EXPECT_EQ(out.Objects(i + 1).Value().TextValue(), std::string("DLS_Addr_") + events[i]);
  }
  EXPECT_EQ(other.ListName(), "Addr");
  user_->Output().Clear();
  // Removing a name that is not registered still frees the client half.
  user_->RemoveDGDataListServer("Addr");
  user_->RemoveDGDataListServer("Nobody");
  // Two entries come from the two removals, the second being "Nobody._Free", so a removal queues
  // the free even for a name that was never registered.
  ASSERT_EQ(user_->Output().Count(), 2);
  EXPECT_EQ(user_->Output().Names(1), "Nobody._Free");
}

TEST_F(DataListServerTest, EventRouting) {
  struct Case {
    const char* event;
    std::vector<std::pair<std::string, std::string>> input;
    const char* calls;
  } cases[] = {
      {"DLS_Fee_List_OnInitGrid", {{"Table", "FEES"}}, "Init;"},
      {"DLS_fee_list_ONCLOSEGRID", {}, "Close;"},
      {"DLS_Fee_List_OnSort", {{"Col", "2"}, {"SortType", "Desc"}}, "Sort 2 D;"},
      {"DLS_Fee_List_OnSort", {{"Col", "1"}}, "Sort 1 A;"},
      {"DLS_Fee_List_OnDLDblClick", {{"Col", "3"}, {"Row", "7"}}, "DblClick 3 7;"},
      {"DLS_Fee_List_OnSaveParams", {{"ColumnsWidth", "1,5"}}, "SaveParams;"},
      {"DLS_Fee_List_OnInit", {{"Table", "FEES"}}, "Init;"},  // a part selects the first name that holds it
      {"DLS_Fee_List_ParamsOnSave", {}, ""},       // not a part of the text
      {"DLS_Fee_List_Grid", {}, ""},               // found at a position that selects nothing
      {"DLS_Fee_List_", {}, ""},                   // empty event name
      {"DLS_Fee_OnInitGrid", {}, ""},              // no grid "Fee"
      {"DLS_Fee_List_Other_OnInitGrid", {}, ""},   // no grid "Fee_List_Other"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    grid_->calls.clear();
    // Request text is "{", ";", then each field as a name line, a value line and ";", closed by
    // "}"; every line ends in CR LF.
    std::string text = "{\r\n;\r\n";
    for (const auto& [name, value] : c.input) text += name + "\r\n" + value + "\r\n;\r\n";
    // The event names are matched ignoring case ("DLS_fee_list_ONCLOSEGRID"). A SortType of "Desc"
    // arrives at Sort as 'D', and a missing SortType arrives as 'A'.
    std::string reply = user_->IExecuteEvent("", "", "", c.event, text + "}\r\n");
    EXPECT_EQ(grid_->calls, c.calls);
    EXPECT_EQ(reply, "{\r\n;\r\n}\r\n");  // none of these queues anything in the base
  }
  // OnInitGrid stores its Table field, so the grid keeps "FEES" after the routing cases.
  EXPECT_EQ(grid_->TableName(), "FEES");
}

TEST_F(DataListServerTest, SortAnsweredTrueQueuesSort) {
  grid_->sort_result = true;
  // When Sort answers true, the reply carries "Sort" with value "1". An empty SortType is passed
  // on as 'A', the same as a missing one.
  EXPECT_EQ(Event(*user_, "DLS_Fee_List_OnSort", {{"Col", "0"}, {"SortType", ""}}),
            "{\r\n;\r\nSort\r\n1\r\n;\r\n}\r\n");
  EXPECT_EQ(grid_->calls, "Sort 0 A;");
}

TEST_F(DataListServerTest, CellFormat) {
  struct Case {
    const char* text;
    int32_t a, b, c;
    const char* cell;
  } cases[] = {
      {"t", -1, -1, -1, "t"},           {"t", 5, -1, 7, "t^^5^^ ^^7"}, {"t", 5, -1, -1, "t^^5"},
      {"t", -1, 3, -1, "t^^ ^^3"},      {"t", -1, -1, 9, "t^^ ^^ ^^9"}, {"", -1, -1, -1, " "},
      {"", 0, 0, 0, " ^^0^^0^^0"},      {"x", -2, 4, -1, "x^^-2^^4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    // FormatCell joins the text and three numbers with "^^", and only -1 counts as absent.
    // Trailing absent numbers are dropped, and inner ones become a space: ("t",5,-1,7) gives
    // "t^^5^^ ^^7". Empty text becomes " ", and -2 is written as a value.
    EXPECT_EQ(TDGDataListServer::FormatCell(c.text, c.a, c.b, c.c), c.cell);
  }
}

TEST_F(DataListServerTest, BlocksOfCells) {
  grid_->fill = false;
  // Count rows times Col columns from BeginRow are sent, each cell followed by ">|<". Here 2 x 2
  // empty cells each go out as a single space.
  EXPECT_EQ(Event(*user_, "DLS_Fee_List_OnGetData", {{"BeginRow", "0"}, {"Count", "2"}, {"Col", "2"}}),
            "{\r\n;\r\nFee_List.TempData\r\n >|< >|< >|< >|<\r\n;\r\n}\r\n");
  grid_->fill = true;
  EXPECT_EQ(Event(*user_, "DLS_Fee_List_OnGetData", {{"BeginRow", "5"}, {"Count", "1"}, {"Col", "2"}}),
            "{\r\n;\r\nFee_List.TempData\r\nr5c0>|<r5c1>|<\r\n;\r\n}\r\n");
  // Nothing to build goes out as the empty text.
  EXPECT_EQ(Event(*user_, "DLS_Fee_List_OnGetData", {{"BeginRow", "0"}, {"Count", "0"}, {"Col", "3"}}),
            "{\r\n;\r\nFee_List.TempData\r\nsnil\r\n;\r\n}\r\n");
}

TEST_F(DataListServerTest, LineBreaksInsideCells) {
  class TBreakGrid : public TDGDataListServer {
   public:
    using TDGDataListServer::TDGDataListServer;
    void GetCell(int32_t, int32_t, int32_t& a, int32_t&, int32_t&, std::string& text) override {
      text = "two\r\nlines";
      a = 1;
    }
  } grid(*user_);
  grid.SetListName("Notes");
  grid.GetData(0, 1, 1);
  // The CR LF inside the text becomes "<|>", and the first number 1 is appended as "^^1".
  EXPECT_EQ(user_->Output().GetValue("Notes.TempData").TextValue(), "two<|>lines^^1>|<");
}

TEST_F(DataListServerTest, ClientCountsAreClamped) {
  // 2000000000 rows x 100000 columns would overflow, so the block is clamped to at most
  // kMaxGridBlockCells cells but still holds some.
  Event(*user_, "DLS_Fee_List_OnGetData", {{"BeginRow", "0"}, {"Count", "2000000000"}, {"Col", "100000"}});
  EXPECT_LE(grid_->cells, kMaxGridBlockCells);
  EXPECT_GT(grid_->cells, 0);
  grid_->cells = 0;
  Event(*user_, "DLS_Fee_List_OnGetData", {{"BeginRow", "2147483647"}, {"Count", "5"}, {"Col", "1"}});
  // Starting at row 2147483647, only that one row fits in the 32-bit range, so 5 requested rows
  // build just one cell.
  EXPECT_EQ(grid_->cells, 1);  // rows beyond the 32-bit range do not wrap around
  Event(*user_, "DLS_Fee_List_OnSaveParams", {{"ColumnsWidth", "1000000000,7"}});
  // The count 1000000000 in ColumnsWidth is cut to kMaxGridColumns, and the first width is still
  // read as 7.
  EXPECT_EQ(grid_->ColumnWidths().Count(), kMaxGridColumns);
  EXPECT_EQ(grid_->ColumnWidths().Get(0), 7);
}

TEST_F(DataListServerTest, ColumnWidths) {
  grid_->SetColumnWidth(4, 99);
  struct Case {
    const char* text;
    std::vector<intptr_t> widths;
  } cases[] = {
      {"", {0, 0, 0, 0, 99}},                   // nothing changes
      {"3,10,a", {10, 0, 0, 0, 99}},            // a letter and missing widths are 0
      {"x,1,2", {10, 0, 0, 0, 99}},             // no count: nothing
      {"2, 30 ,40", {30, 40, 0, 0, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // ColumnsWidth text is a count followed by that many widths. Missing or non-numeric widths
    // become 0, and columns past the count keep their width (99 at index 4). A non-numeric count
    // changes nothing, and spaces around numbers are accepted.
    grid_->ParseColumnWidths(c.text);
    EXPECT_EQ(grid_->ColumnWidths().Items(), c.widths);
  }
  // A negative column index throws EListError.
  EXPECT_THROW(grid_->SetColumnWidth(-1, 1), EListError);
}

TEST_F(DataListServerTest, GridProperties) {
  grid_->SetEmptyGrid(true);
  grid_->SetEmptyStr("No fees");
  grid_->RefreshData(0, -1);
  const TVarList& out = user_->Output();
  // Each setter queues its own property, and RefreshData queues "_RefreshData" with its two
  // arguments joined by "<|>".
  ASSERT_EQ(out.Count(), 3);
  EXPECT_EQ(out.Names(0), "Fee_List.EmptyGrid");
  EXPECT_EQ(out.Objects(0).Value().TextValue(), "true");
  EXPECT_EQ(out.Names(1), "Fee_List.EmptyStr");
  EXPECT_EQ(out.Names(2), "Fee_List._RefreshData");
  EXPECT_EQ(OutputValueText(out.Objects(2).Value()), "0<|>-1");
  EXPECT_TRUE(grid_->EmptyGrid());
}

// A grid freed without being removed drops out of its session's table: the
// client's events for it reach nothing (under ASan a stale entry is a
// use-after-scope).
class DataListLifetimeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
  }
  std::shared_ptr<TTestUser> user_;
};

TEST_F(DataListLifetimeTest, AFreedGridReceivesNoEvents) {
  {
    TRecordingGrid gone(*user_);
    // The grid registers from inside a scope, so its destructor runs before the checks below.
    user_->AddDataList("Fee_List", &gone);
    Event(*user_, "DLS_Fee_List_OnInitGrid", {{"Table", "FEES"}});
    EXPECT_EQ(gone.calls, "Init;");
    EXPECT_EQ(user_->DataLists().Count(), 1);
  }  // freed by its owner, never removed
  // Destroying the grid alone removes it from the session's table, without any call to
  // RemoveDGDataListServer.
  EXPECT_EQ(user_->DataLists().Count(), 0);
  const char* events[] = {"OnInitGrid", "OnCloseGrid", "OnGetData", "OnSort", "OnDLDblClick", "OnSaveParams"};
  for (const char* event : events) {
    SCOPED_TRACE(event);
    // Every event name for the freed grid, with fields for every handler supplied, answers the
    // bare reply and calls nothing.
    EXPECT_EQ(Event(*user_, std::string("DLS_Fee_List_") + event,
                    {{"BeginRow", "0"}, {"Count", "2"}, {"Col", "2"}, {"ColumnsWidth", "1,5"}}),
              "{\r\n;\r\n}\r\n");
  }
  // A later grid of the same name is found again; removing it still works.
  TRecordingGrid next(*user_);
  // Registering the same name again after the drop makes it reachable once more.
  user_->AddDataList("Fee_List", &next);
  Event(*user_, "DLS_Fee_List_OnCloseGrid");
  EXPECT_EQ(next.calls, "Close;");
  user_->RemoveDGDataListServer("Fee_List");
  EXPECT_EQ(user_->DataLists().Count(), 0);
}

TEST_F(DataListLifetimeTest, AFreedFirstGridUncoversTheSecondOfTheName) {
  TRecordingGrid second(*user_);
  {
    TRecordingGrid first(*user_);
    user_->AddDataList("Addr", &first);
    user_->AddDataList("Addr", &second);
    Event(*user_, "DLS_Addr_OnCloseGrid");
    // With two grids under one name, events go to the one registered first.
    EXPECT_EQ(first.calls, "Close;");  // the first of the name wins
  }
  Event(*user_, "DLS_Addr_OnCloseGrid");
  // Once the first grid is destroyed, the second of the name receives the events.
  EXPECT_EQ(second.calls, "Close;");
}

}  // namespace
}  // namespace kuvo::test
