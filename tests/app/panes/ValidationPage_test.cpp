// The validation pane's model: the groups of one page, their rows, cells and
// folding, and the page list over the model's visible pages.
#include <gtest/gtest.h>

#include "PaneTestSupport.h"
#include "ValidationPages.h"
#include "VisiblePages.h"

namespace kuvo::test {
namespace {

// Tests TValidationPage and TValidationPages directly against the fixture's model, with no events
// involved.
class ValidationPage : public PaneTest {
 protected:
  // The cells of columns 0, 2, 3 and 5 of every displayed row, "|"-joined.
  static std::vector<std::string> Rows(const TValidationPage& page) {
    std::vector<std::string> rows;
    // Columns 1 and 4 are left out. A header row therefore reads
    // "disclosure_open|errorSmall|Severity 1: 2 error(s)|", ending with its empty column 5.
    for (int r = 0; r < page.RowCount(); ++r)
      rows.push_back(page.GetCellText(r, 0) + "|" + page.GetCellText(r, 2) + "|" + page.GetCellText(r, 3) + "|" +
                     page.GetCellText(r, 5));
    return rows;
  }
  // Two errors and one warning, all groups open.
  TValidationPage TwoErrorsOneWarning() {
    TValidationPage page("Applicant", *user_);
    // The warning is added between the two errors, yet each level keeps its own adding order:
    // "Name missing" stays ahead of "Address missing".
    page.AddMessage(2, "Name missing");
    page.AddMessage(1, "Phone looks odd");
    page.AddMessage(2, "Address missing");
    return page;
  }
};

TEST_F(ValidationPage, TwoErrorsOneWarningGiveFiveRows) {
  TValidationPage page = TwoErrorsOneWarning();
  // Lines holds an icon per level from 2 down to 0, each followed by that level's messages.
  // "infoSmall" appears even though no info message exists.
  EXPECT_EQ(page.Lines(), (std::vector<std::string>{"errorSmall", "Name missing", "Address missing",
                                                    "warningSmall", "Phone looks odd", "infoSmall"}));
  // Headers appear only for levels that have messages: 2 headers plus 3 messages give 5 rows, with
  // no info header.
  EXPECT_EQ(Rows(page), (std::vector<std::string>{
                            "disclosure_open|errorSmall|Severity 1: 2 error(s)|",
                            "|||Name missing",
                            "|||Address missing",
                            "disclosure_open|warningSmall|Severity 2: 1 warning(s)|",
                            "|||Phone looks odd",
                        }));
  EXPECT_EQ(page.Count(2), 2);
  EXPECT_EQ(page.Count(1), 1);
  EXPECT_EQ(page.Count(0), 0);
  EXPECT_EQ(page.WorstLevel(), 2);
  EXPECT_TRUE(page.HasMessages());
  // Column 1, columns 4 and beyond of a header, and rows outside are blank.
  for (auto [row, col] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {0, 4}, {0, 5}, {1, 0}, {5, 0}, {-1, 0}, {5, 5}})
    EXPECT_EQ(page.GetCellText(row, col), "") << row << "," << col;
}

TEST_F(ValidationPage, FoldingByClicks) {
  struct Case {
    const char* what;
    std::vector<int> clicks;
    std::vector<std::string> col0;  // column 0 of the rows after the clicks
    int rows;
  };
  // Click rows are displayed rows, counted after the earlier clicks. In "both folded", folding row
  // 0 moves the warning header from row 3 to row 1, so the second click folds it. Clicks on
  // message rows or outside the rows change nothing.
  const Case cases[] = {
      {"error header folds", {0}, {"disclosure_closed", "disclosure_open", ""}, 3},
      {"and opens again", {0, 0}, {"disclosure_open", "", "", "disclosure_open", ""}, 5},
      {"warning header folds", {3}, {"disclosure_open", "", "", "disclosure_closed"}, 4},
      {"both folded", {0, 1}, {"disclosure_closed", "disclosure_closed"}, 2},
      {"message row", {1}, {"disclosure_open", "", "", "disclosure_open", ""}, 5},
      {"outside the rows", {5, -1, 1000}, {"disclosure_open", "", "", "disclosure_open", ""}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new page, so folding never carries between cases.
    TValidationPage page = TwoErrorsOneWarning();
    for (int row : c.clicks) page.Toggle(row);
    EXPECT_EQ(page.RowCount(), c.rows);
    std::vector<std::string> col0;
    for (int r = 0; r < page.RowCount(); ++r) col0.push_back(page.GetCellText(r, 0));
    EXPECT_EQ(col0, c.col0);
  }
}

TEST_F(ValidationPage, FoldedGroupStaysFoldedAcrossRefill) {
  TValidationPage page = TwoErrorsOneWarning();
  page.Toggle(0);
  // Reset empties the rows but keeps the folding. The refilled level 2 group, now with 3 errors,
  // still shows closed, so the folding belongs to the level, not to the rows.
  page.Reset();
  EXPECT_EQ(page.RowCount(), 0);
  for (const char* text : {"Name missing", "Address missing", "Date missing"}) page.AddMessage(2, text);
  page.AddMessage(1, "Phone looks odd");
  EXPECT_EQ(Rows(page), (std::vector<std::string>{
                            "disclosure_closed|errorSmall|Severity 1: 3 error(s)|",
                            "disclosure_open|warningSmall|Severity 2: 1 warning(s)|",
                            "|||Phone looks odd",
                        }));
  // Init forgets the folding.
  page.Init();
  page.AddMessage(2, "Name missing");
  EXPECT_EQ(page.GetCellText(0, 0), "disclosure_open");
  // After Init, one error gives an open header plus its message: 2 rows.
  EXPECT_EQ(page.RowCount(), 2);
}

TEST_F(ValidationPage, LevelTexts) {
  TValidationPage page("p", *user_);
  page.AddMessage(0, "i1");
  page.AddMessage(0, "i2");
  page.AddMessage(1, "w");
  page.AddMessage(2, "e");
  // Levels 3 and -1 are dropped. RowCount 7 is the error and warning headers with one message each
  // (4) plus the info header with two messages (3).
  page.AddMessage(3, "ignored");
  page.AddMessage(-1, "ignored");
  EXPECT_EQ(page.LevelText(2), "Severity 1: 1 error(s)");
  EXPECT_EQ(page.LevelText(1), "Severity 2: 1 warning(s)");
  EXPECT_EQ(page.LevelText(0), "Severity 3: 2 message(s)");
  // The level 2 key's format takes the severity number and the count. The level 1 key's "%s"
  // format does not fit two numbers, so the English text stays.
  user_->words = {{"FrmValidBase.FormLevelMessage", "Schwere %d: %d Fehler"},
                  // A translation that does not fit the two numbers falls back.
                  {"FrmValidBase.FormLevelMessage2", "Schwere %s"}};
  EXPECT_EQ(page.LevelText(2), "Schwere 1: 1 Fehler");
  EXPECT_EQ(page.LevelText(1), "Severity 2: 1 warning(s)");
  EXPECT_EQ(page.RowCount(), 7);
}

TEST_F(ValidationPage, ActiveValuesCountTotalsAndWorstLevel) {
  AddPage("p1", "Page one");
  AddPage("p2", "Page two");
  struct Value {
    const char* page;
    int level;
    const char* value;
  };
  // On p1 only "1", "TRUE" and "true" are active, while "0", "False" and "" are not. "P1" matches
  // no page because of case, and "p3" names no page at all.
  const Value values[] = {{"p1", 2, "1"},    {"p1", 2, "TRUE"}, {"p1", 2, "true"}, {"p1", 2, "0"},
                          {"p1", 2, "False"}, {"p1", 2, ""},     {"p2", 2, "1"},    {"p2", 0, "1"},
                          {"P1", 2, "1"},    {"p3", 2, "1"}};
  for (const Value& v : values) AddValidation(v.page, v.level, std::string("m ") + v.value, v.value);
  TValidationPages pages(*user_, &App());
  // The first Update reports a change because it builds the pages. The unchanged second Update
  // returns false.
  EXPECT_TRUE(pages.Update());
  ASSERT_EQ(pages.Count(), 2);
  // Page names match with letter case; "1" and "TRUE" in any case are active.
  EXPECT_EQ(pages.Page(0).Messages()[2], (std::vector<std::string>{"m 1", "m TRUE", "m true"}));
  pages.Page(0).Toggle(0);  // folded groups still count
  // The folded error group still counts: 3 active errors on p1 plus 1 on p2 give 4.
  EXPECT_EQ(pages.TotalCount(2), 4);
  EXPECT_EQ(pages.TotalCount(0), 1);
  EXPECT_EQ(pages.WorstLevel(), 2);
  EXPECT_FALSE(pages.Update());  // nothing changed

  struct Worst {
    std::vector<int> levels;
    int worst;
  };
  // WorstLevel is 0 both for no messages and for info only. Only HasMessages tells these two
  // apart.
  for (const Worst& w : {Worst{{}, 0}, Worst{{0, 0}, 0}, Worst{{0, 1}, 1}, Worst{{1, 2, 0}, 2}}) {
    TValidationPage page("x", *user_);
    for (int level : w.levels) page.AddMessage(level, "m");
    EXPECT_EQ(page.WorstLevel(), w.worst);
    EXPECT_EQ(page.HasMessages(), !w.levels.empty());
  }
  // With no application there are no pages, so worst level and rows are both 0.
  TValidationPages none(*user_, nullptr);
  EXPECT_EQ(none.WorstLevel(), 0);
  EXPECT_EQ(none.RowCount(), 0);
}

TEST_F(ValidationPage, RowsOfTheActivePageAndNoActivePage) {
  To3Page* p1 = AddPage("p1", "Page one");
  AddPage("p2", "Page two");
  AddValidation("p1", 2, "e1");
  AddValidation("p2", 1, "w1");
  AddValidation("p2", 1, "w2");
  TValidationPages pages(*user_, &App());
  App().SetActivePage(nullptr);
  // No active page: its name reads as empty, no page is shown.
  EXPECT_TRUE(pages.Update());
  EXPECT_EQ(pages.CurrentPageName(), "");
  EXPECT_EQ(pages.RowCount(), 0);
  EXPECT_EQ(pages.GetCellText(0, 0), "");
  // ToggleRow with no page shown must pass without effect.
  pages.ToggleRow(0);
  App().SetActivePage(p1);
  pages.Update();
  EXPECT_EQ(pages.CurrentPageName(), "p1");
  EXPECT_EQ(pages.RowCount(), 2);
  // Row 0 is p1's error header, so row 1 column 5 holds the message "e1".
  EXPECT_EQ(pages.GetCellText(1, 5), "e1");
  // A freed model leaves the page list without an application.
  user_->Application.reset();
  EXPECT_EQ(pages.Application(), nullptr);
  EXPECT_TRUE(pages.Update());
  EXPECT_EQ(pages.Count(), 0);
}

// ---- the visible pages ------------------------------------------------------------------

class VisiblePagesTest : public PaneTest {};

TEST_F(VisiblePagesTest, VisiblePagesInChildOrder) {
  struct Case {
    const char* what;
    std::vector<bool> visible;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all visible", {true, true, true}, {"p0", "p1", "p2"}},
      {"hidden last", {true, true, false}, {"p0", "p1"}},
      {"hidden between two visible", {true, false, true}, {"p0", "p2"}},
      {"hidden first", {false, true, true}, {"p1", "p2"}},
      {"none visible", {false, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewModel();
    // Each case gets a new model, and pages are named "p0", "p1", ... in child order.
    for (size_t i = 0; i < c.visible.size(); ++i) AddPage("p" + std::to_string(i), "", c.visible[i]);
    // A plain object among the pages is skipped, not counted as a page.
    To3Object::CreateNamed<To3Object>(*App().Pages(), "not a page");
    std::vector<std::string> names;
    for (To3Page* page : VisiblePages(&App())) names.push_back(page->Name());
    EXPECT_EQ(names, c.expected);
    // VisiblePages and GetVisiblePageCount must agree on the count.
    EXPECT_EQ(static_cast<int>(names.size()), App().GetVisiblePageCount());
  }
  EXPECT_TRUE(VisiblePages(nullptr).empty());
  To3Application bare;
  // An application without a pages container yields no pages.
  EXPECT_TRUE(VisiblePages(&bare).empty());
}

TEST_F(VisiblePagesTest, HiddenPageBetweenTwoVisibleOnes) {
  AddPage("p0", "Zero");
  AddPage("p1", "Hidden", false);
  To3Page* last = AddPage("p2", "Two");
  // p1 is hidden, so its error is not taken; only p2's error counts toward TotalCount.
  AddValidation("p1", 2, "error on the hidden page");
  AddValidation("p2", 2, "error on the last visible page");
  TValidationPages pages(*user_, &App());
  pages.Update();
  // The pages taken are the visible ones: the last page's error counts, the
  // hidden page's does not.
  ASSERT_EQ(pages.Count(), 2);
  EXPECT_EQ(pages.Page(0).Name(), "p0");
  EXPECT_EQ(pages.Page(1).Name(), "p2");
  EXPECT_EQ(pages.TotalCount(2), 1);
  EXPECT_EQ(pages.WorstLevel(), 2);
  App().SetActivePage(last);
  // With the last visible page active, its rows are one error header and one message.
  EXPECT_EQ(pages.RowCount(), 2);
}

}  // namespace
}  // namespace kuvo::test
