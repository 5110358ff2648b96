// The grid collection manager on an in-process session: binding, grid
// set-up, new rows, cell editing and deletion with the client's numbers
// checked, and a grid on no page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CollectionTestSupport.h"

namespace kuvo::test {
namespace {

class GridCollectionManager : public CollectionFixture {
 protected:
  std::string CellValue(int row, int col) {
    To3Object* cell = GridManager()->Cell(row, col);
    return cell ? cell->GetValue() : "<none>";
  }
};

TEST_F(GridCollectionManager, BindsOnCreationAndUnbindsWhenFreed) {
  // Creating the managers' tree binds the grid: the client learns the draw grid, its data list and
  // the four handlers, and the delete event sends along the draw grid's selected row.
  user_->CreateManagersTree(grid_);
  const TEntries bound = TakeOutput();
  EXPECT_EQ(Pick(bound, {"pg.Grid.DrawGrid.Name", "pg.GridDrawGrid.DataList", "pg.GridDrawGrid.OnBeginEditorClick",
                         "pg.GridDrawGrid.OnEndEditorClick", "pg.Grid.OnNewClick", "pg.Grid.OnDeleteClick",
                         "Client._EventFunction"}),
            "pg.Grid.DrawGrid.Name = GridDrawGrid\npg.GridDrawGrid.DataList = GridDataList\n"
            "pg.GridDrawGrid.OnBeginEditorClick = GridDrawGrid_OnBeginEditorClick\n"
            "pg.GridDrawGrid.OnEndEditorClick = GridDrawGrid_OnEndEditorClick\n"
            "pg.Grid.OnNewClick = Grid_OnNewClick\npg.Grid.OnDeleteClick = Grid_OnDeleteClick\n"
            "Client._EventFunction = Grid_OnDeleteClick||GridDrawGrid._Row\n")
      << Show(bound);
  // The handler names are taken before the managers are freed, so that each one can be checked as
  // unregistered afterwards.
  const std::vector<std::string> names = GridManager()->HandlerNames();
  EXPECT_EQ(names.size(), 4u);
  // Clearing the managers frees the grid manager. This unbinds the data list on the client and
  // frees it there.
  user_->Managers().clear();
  const TEntries freed = TakeOutput();
  EXPECT_EQ(Pick(freed, {"pg.GridDrawGrid.DataList", "GridDataList._Free"}),
            "pg.GridDrawGrid.DataList = \nGridDataList._Free = \n");
  for (const std::string& name : names) EXPECT_EQ(user_->Handlers().Find(name), nullptr) << name;
  // The grid keeps no pointer to the freed manager.
  EXPECT_EQ(grid_->Manager(), nullptr);
}

TEST_F(GridCollectionManager, EmptyGridThenNewRows) {
  StartManagers();
  // The client names the table "T", and every column setting is written under that name.
  const TEntries init = Event("DLS_GridDataList_OnInitGrid", {{"Table", "T"}});
  // T._RowCount is picked but is missing from the expected text: an empty grid sends no row count,
  // and its delete and edit buttons stay disabled.
  EXPECT_EQ(Pick(init, {"GridDataList.EmptyStr", "T.ColCount", "T.Columns[2].Title.Caption", "T.Columns[2].Editor.Color",
                        "GridDataList.EmptyGrid", "T.FixedCols", "pg.Grid.DeleteButtonEnabled",
                        "pg.Grid.EditButtonEnabled", "T._RowCount", "GridDataList._RefreshData"}),
            "GridDataList.EmptyStr = There are no items to show in this view\nT.ColCount = 3\n"
            "T.Columns[2].Title.Caption = Col 2\nT.Columns[2].Editor.Color = -16777211\n"
            "GridDataList.EmptyGrid = true\nT.FixedCols = 0\npg.Grid.DeleteButtonEnabled = 0\n"
            "pg.Grid.EditButtonEnabled = 0\nGridDataList._RefreshData = 0<|>-1\n")
      << Show(init);
  // Each of the 3 columns writes 9 settings, so there are 27 entries under "T.Columns[".
  EXPECT_EQ(EntriesStartingWith(init, "T.Columns[").size(), 3u * 9u);
  // The redraw comes after all the settings.
  EXPECT_EQ(init.back().first, "T._ReDrawSize");

  const TEntries added = Event("Grid_OnNewClick");
  // The first new row sends a count of 1 and enables both buttons.
  EXPECT_EQ(Pick(added, {"T._RowCount", "pg.Grid.DeleteButtonEnabled", "pg.Grid.EditButtonEnabled"}),
            "T._RowCount = 1\npg.Grid.DeleteButtonEnabled = 1\npg.Grid.EditButtonEnabled = 1\n");
  ASSERT_EQ(grid_->ChildCount(), 1);
  const To3Object* row = grid_->GetChild(0);
  EXPECT_TRUE(row->InheritsFrom(To3Row::StaticClassInfo()));
  EXPECT_EQ(row->Name(), "grid_row");
  // A new row gets one field for each of the three columns, named c0 to c2.
  ASSERT_EQ(row->ChildCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(row->GetChild(i)->Name(), "c" + std::to_string(i));
    EXPECT_TRUE(row->GetChild(i)->InheritsFrom(To3Field::StaticClassInfo()));
  }
}

// The Part's edge cases and the client's bad numbers, on three rows: two
// with the same Name and one loaded without a cell for the last column.
TEST_F(GridCollectionManager, EditAndDeleteCases) {
  StartManagers();
  Event("DLS_GridDataList_OnInitGrid", {{"Table", "T"}});
  Event("Grid_OnNewClick");
  Event("Grid_OnNewClick");
  auto* partial = To3Object::CreateNamed<To3Row>(*grid_, "grid_row");
  To3Object::CreateNamed<To3Field>(*partial, "C0")->SetValue("p0");  // names match without letter case
  To3Object::CreateNamed<To3Field>(*partial, "c1")->SetValue("p1");
  GridManager()->Cell(0, 1)->SetValue("x");
  GridManager()->Cell(1, 1)->SetValue("y");
  // Both added rows are named "grid_row", so only their position can tell them apart.
  ASSERT_EQ(grid_->GetChild(0)->Name(), grid_->GetChild(1)->Name());

  struct Case {
    std::string event;
    TEntries input;
    std::string output;  // the entries named in Pick below
    std::string cells;   // cells (0,0) (1,1) (2,0) (2,2) afterwards
    int rows;
  };
  const std::string editor = "pg.GridDrawGrid.Columns[";
  // The cells read as (0,0) empty, (1,1) "y", (2,0) "p0" and (2,2) missing.
  const std::string unchanged = "|y|p0|<none>";
  // Negative, too large or non-numeric Row or Col values, or a missing Row key, give no reply and
  // change nothing; ending an edit on a missing cell creates no cell; only the valid edit of (0,0)
  // writes "abc" and refreshes row 0.
  const std::vector<Case> cases = {
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "1"}, {"Col", "1"}}, editor + "1].Editor.Text = y\n", unchanged, 3},
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "2"}, {"Col", "0"}}, editor + "0].Editor.Text = p0\n", unchanged, 3},
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "2"}, {"Col", "2"}}, editor + "2].Editor.Text = \n", unchanged, 3},
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "-1"}, {"Col", "0"}}, "", unchanged, 3},
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "3"}, {"Col", "0"}}, "", unchanged, 3},
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "0"}, {"Col", "3"}}, "", unchanged, 3},
      {"GridDrawGrid_OnBeginEditorClick", {{"Row", "zero"}, {"Col", "0"}}, "", unchanged, 3},
      {"GridDrawGrid_OnEndEditorClick", {{"Row", "2"}, {"Col", "2"}, {"Text", "q"}}, "", unchanged, 3},
      {"GridDrawGrid_OnEndEditorClick", {{"Row", "9"}, {"Col", "0"}, {"Text", "q"}}, "", unchanged, 3},
      {"GridDrawGrid_OnEndEditorClick", {{"Col", "0"}, {"Text", "q"}}, "", unchanged, 3},
      {"GridDrawGrid_OnEndEditorClick", {{"Row", "0"}, {"Col", "0"}, {"Text", "abc"}},
       "GridDataList._RefreshData = 0<|>1\n", "abc|y|p0|<none>", 3},
      {"Grid_OnDeleteClick", {{"GridDrawGrid._Row", "-1"}}, "", "abc|y|p0|<none>", 3},
      {"Grid_OnDeleteClick", {{"GridDrawGrid._Row", "3"}}, "", "abc|y|p0|<none>", 3},
      {"Grid_OnDeleteClick", {{"GridDrawGrid._Row", "1x"}}, "", "abc|y|p0|<none>", 3},
      {"Grid_OnDeleteClick", {}, "", "abc|y|p0|<none>", 3},
      // Rows are found by position: deleting row 0 leaves the second one first.
      {"Grid_OnDeleteClick", {{"GridDrawGrid._Row", "0"}}, "T._RowCount = 2\nGridDataList._RefreshData = 0<|>-1\n",
       "|p1|<none>|<none>", 2},
  };
  for (const Case& c : cases) {
    // Each failure reports the event and its input.
    SCOPED_TRACE(c.event + " " + Show(c.input));
    const TEntries reply = Event(c.event, c.input);
    EXPECT_EQ(Pick(reply, {"pg.GridDrawGrid.Columns[0].Editor.Text", "pg.GridDrawGrid.Columns[1].Editor.Text",
                           "pg.GridDrawGrid.Columns[2].Editor.Text", "T._RowCount", "GridDataList._RefreshData"}),
              c.output)
        << Show(reply);
    // Four cells are joined with "|" into one string, so a single check covers both the edited
    // cell and the cells after a shift.
    EXPECT_EQ(CellValue(0, 0) + "|" + CellValue(1, 1) + "|" + CellValue(2, 0) + "|" + CellValue(2, 2), c.cells);
    EXPECT_EQ(grid_->ChildCount(), c.rows);
  }
  // After row 0 is deleted, the old row 1 comes first with its "y" in column 1.
  EXPECT_EQ(CellValue(0, 1), "y");
}

TEST_F(GridCollectionManager, CellsOfTheDataList) {
  StartManagers();
  Event("DLS_GridDataList_OnInitGrid", {{"Table", "T"}});
  Event("Grid_OnNewClick");
  GridManager()->Cell(0, 2)->SetValue("v2");
  // The client asks for 2 rows of 4 columns, although there is only one row and three columns.
  const TEntries data = Event("DLS_GridDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "2"}, {"Col", "4"}});
  // 2 x 4 = 8 items, each followed by ">|<". Only (0,2) holds "v2"; every other item, including
  // the fourth column and the absent second row, comes as a single space.
  EXPECT_EQ(ValueOf(data, "GridDataList.TempData"), " >|< >|<v2>|< >|< >|< >|< >|< >|<");
}

TEST_F(GridCollectionManager, GridOnNoPageIsNeverBound) {
  // The grid hangs directly under the application, on no page.
  auto* loose = To3Object::CreateNamed<To3GridCollection>(App(), "loose");
  loose->SetControlName("Loose");
  To3Object::CreateNamed<To3GridColumn>(*loose, "c0");
  // A manager built directly on such a grid writes nothing, registers no handler and gets no data
  // list name.
  To3GridCollectionManager manager(*user_, loose);
  EXPECT_TRUE(TakeOutput().empty());
  EXPECT_TRUE(manager.HandlerNames().empty());
  EXPECT_EQ(manager.DataListName(), "");
  EXPECT_EQ(user_->Handlers().Find("Loose_OnNewClick"), nullptr);
}

}  // namespace
}  // namespace kuvo::test
