// The fee manager on the sample database: loading and merging the schedule,
// refresh, total, search, editor input and the session's rights, and its
// destruction before the model.
#include "FeesManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "ERTHelperList.h"
#include "FeesTestSupport.h"
#include "ertProperty.h"
#include "ListCash.h"
#include "UserOptions.h"

namespace kuvo::test {
namespace {

// The panel names the database cursor and the client controls the manager binds: the grid
// collection, the total and date labels, the search edit, button and combo, and the filter combo.
constexpr const char* kPanel =
    "<feescollection dbcursor=\"fmFees\" collectioncontrol=\"Fees\" totalcontrol=\"lblTotal\" "
    "datecontrol=\"lblDate\" searcheditcontrol=\"edtSearch\" searchbuttoncontrol=\"btnFind\" "
    "filtercontrol=\"cmbFilter\" searchcombocontrol=\"cmbSearch\"/>";

// Builds on `FeesDbTest`, which provides the sample database, `panel_`, `NewFeeSession` and
// `NewModel`.
class FeesManager : public FeesDbTest {
 protected:
  // A session with a model holding the lines of codes (checked), and its
  // activated manager with the client grid initialised.
  void Start(const std::vector<std::string>& checkedCodes = {}, const std::string& panel = kPanel) {
    user_ = &NewFeeSession("en");
    fees_ = NewModel(*user_, panel);
    for (const std::string& code : checkedCodes) AddFee(*fees_, code, true);
    manager_ = std::make_unique<TFeesManager>(*user_, *panel_);
    panel_->SetManager(manager_.get());
    user_->SetInput("Table", Variant("Page1.FeesDrawGrid"));
    manager_->DataList().HandleGridEvent("OnInitGrid");
    manager_->Activate();
    user_->Output().Clear();
  }
  // The manager is released before the base tear-down, so it is destroyed while its model still
  // exists.
  void TearDown() override {
    manager_.reset();
    FeesDbTest::TearDown();
  }
  // Joins the codes of the model's fee children in child order. After loading, the fees are sorted
  // by code.
  std::string Codes() const {
    std::string out;
    for (const To3Object* c : fees_->Children())
      if (auto* f = dynamic_cast<const To3Fee*>(c)) out += (out.empty() ? "" : ",") + f->Code();
    return out;
  }
  // Returns the first fee child with the given code, or `nullptr`.
  To3Fee* Fee(const std::string& code) const {
    for (To3Object* c : fees_->Children())
      if (auto* f = dynamic_cast<To3Fee*>(c); f && f->Code() == code) return f;
    return nullptr;
  }
  // Clears the session input and then sets each name to a text `Variant`. The manager's handlers
  // read their arguments from this input.
  void Input(const std::vector<std::pair<std::string, std::string>>& values) {
    user_->Input().Clear();
    for (const auto& [name, value] : values) user_->SetInput(name, Variant(value));
  }
  TTestUser* user_ = nullptr;
  To3Fees* fees_ = nullptr;
  std::unique_ptr<TFeesManager> manager_;
};

// `Activate` merges the schedule into the model. 009 is not in the schedule and is dropped. 002
// keeps its checked state but takes the schedule's description. 003 is added unchecked with
// quantity 1, reduction -1 (none), amount 265 and ID 3. 001 is initial and 003 is not.
TEST_F(FeesManager, LoadDropsOldCodesAndAddsNewOnesUnchecked) {
  user_ = &NewFeeSession("en");
  fees_ = NewModel(*user_, kPanel);
  AddFee(*fees_, "009", true);
  AddFee(*fees_, "002", true)->SetDescription("old text");
  manager_ = std::make_unique<TFeesManager>(*user_, *panel_);
  manager_->Activate();
  EXPECT_EQ(manager_->FeeApp(), "EP1001");
  EXPECT_EQ(Codes(), "001,002,003") << "009 left the schedule; sorted by code";
  EXPECT_TRUE(Fee("002")->Checked());
  EXPECT_EQ(Fee("002")->Description(), "Search fee");
  To3Fee* added = Fee("003");
  EXPECT_FALSE(added->Checked());
  EXPECT_EQ(added->Quantity(), 1);
  EXPECT_EQ(added->Reduction(), -1);
  EXPECT_EQ(added->FeeSchedule(), 265);
  EXPECT_EQ(added->ID(), 3);
  EXPECT_FALSE(added->Initial());
  EXPECT_TRUE(Fee("001")->Initial());
  EXPECT_EQ(manager_->Rows().size(), 3u);
  EXPECT_EQ(fees_->Date(), EncodeDate(2024, 1, 1)) << "the schedule's date";
  EXPECT_FALSE(fees_->ScheduleReplaced());
}

TEST_F(FeesManager, BindsControlsAndEvents) {
  user_ = &NewFeeSession("en");
  fees_ = NewModel(*user_, kPanel);
  manager_ = std::make_unique<TFeesManager>(*user_, *panel_);
  manager_->Activate();
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Page1.Fees.DrawGrid.Name", "FeesDrawGrid"},
      {"Page1.FeesDrawGrid.DataList", "FeesDataList"},
      {"Page1.FeesDrawGrid.OnKeyDown", "pnlFees_FeesDrawGrid_OnKeyDown"},
      {"Page1.btnFind.OnClick", "pnlFees_btnFind_OnClick"},
      {"Page1.btnFind.Glyph", "search_small"},
      {"Page1.cmbFilter.Code", "0"},
      {"Page1.FeesNew.Visible", "0"},
      {"Page1.lblDate.Caption", "01.01.2024"},
      {"Page1.lblTotal.Caption", "(0 Fees) EUR 0.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputOf(*user_, c.name), c.value) << c.name;
  // Each event function names a handler and, after "<|>", the client values sent with it,
  // separated by "||". The order of the list is part of the check.
  std::vector<std::string> functions;
  for (const auto& [name, value] : OutputEntries(*user_))
    if (name == "Client._EventFunction") functions.push_back(value);
  EXPECT_EQ(functions, (std::vector<std::string>{
                           "pnlFees_FeesDrawGrid_OnKeyDown<|>FeesDrawGrid._Row",
                           "pnlFees_FeesDrawGrid_OnMouseDown<|>FeesDrawGrid._Row||FeesDrawGrid.MouseCol",
                           "pnlFees_cmbFilter_OnChange<|>cmbFilter.Code",
                           "pnlFees_btnFind_OnClick<|>cmbSearch.Code||edtSearch.Text||FeesDrawGrid._Row",
                           "pnlFees_edtSearch_OnKeyDown<|>cmbSearch.Code||edtSearch.Text||FeesDrawGrid._Row",
                       }));
  EXPECT_EQ(manager_->Events().size(), 8u);
  // The session's handler of the name reaches the manager.
  Input({{"FeesDrawGrid._Row", "0"}, {"Key", "32"}, {"Shift", ""}});
  const TEventHandler* handler = user_->Handlers().Find("pnlFees_FeesDrawGrid_OnKeyDown");
  ASSERT_NE(handler, nullptr);
  (*handler)(*user_);
  EXPECT_TRUE(manager_->Rows()[0]->Checked());
}

TEST_F(FeesManager, LaterScheduleAndCurrencyReload) {
  AddSchedules();
  Start();
  EXPECT_EQ(Fee("001")->FeeSchedule(), 140);
  // A date of 2025-06-01 moves the model's date to 2025-01-01, the schedule dated then, raising
  // 001 from 140 to 160 and updating the date label.
  fees_->SetDate(EncodeDate(2025, 6, 1));
  EXPECT_EQ(fees_->Date(), EncodeDate(2025, 1, 1));
  EXPECT_EQ(Fee("001")->FeeSchedule(), 160);
  EXPECT_TRUE(fees_->ScheduleReplaced());
  EXPECT_EQ(OutputOf(*user_, "Page1.lblDate.Caption"), "01.01.2025");
  user_->Output().Clear();
  // Changing the currency reloads the CHF schedule, dated 2024-01-01 with 001 at 150, and retitles
  // amount column 3.
  fees_->SetCurrency("CHF");
  EXPECT_EQ(fees_->Date(), EncodeDate(2024, 1, 1));
  EXPECT_EQ(Fee("001")->FeeSchedule(), 150);
  EXPECT_EQ(OutputOf(*user_, "Page1.FeesDrawGrid.Columns[3].Title.Caption"), "Amount CHF");
}

TEST_F(FeesManager, FailedWalkKeepsTheApplicationsFees) {
  // The cursor names a table that does not exist, so reading the schedule fails. The application's
  // own lines, 001 and 777 both checked, stay as they were, and the cache stays empty.
  Start({"001", "777"}, "<feescollection dbcursor=\"fmNoSuchTable\" collectioncontrol=\"Fees\"/>");
  EXPECT_EQ(Codes(), "001,777");
  EXPECT_TRUE(Fee("777")->Checked());
  EXPECT_EQ(FeesListCash().Count(), 0u);
  const std::string log = ExtendedLog();
  const std::string line = "An error occured in TFeesListCash.GetFeeList";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again after the first match must fail, which means the error is logged exactly once.
  EXPECT_EQ(log.find(line, first + line.size()), std::string::npos) << "one log line";
}

TEST_F(FeesManager, RefreshResetsReductionsOfLockedAmounts) {
  Start({"001", "002"});
  Fee("001")->SetReduction(0.15);
  Fee("002")->SetAmountEditable(true);
  Fee("002")->SetReduction(0.2);
  Fee("002")->SetFeeSchedule(999);
  // Switching refresh off and on runs a refresh. Fee 001, whose amount is locked, has its
  // reduction reset to -1. Fee 002, with an editable amount, keeps its reduction of 0.2 and its
  // amount of 999.
  fees_->SetRefresh(false);
  fees_->SetRefresh(true);
  EXPECT_EQ(Fee("001")->Reduction(), -1);
  EXPECT_EQ(Fee("002")->Reduction(), 0.2);
  EXPECT_EQ(Fee("002")->FeeSchedule(), 999);
}

TEST_F(FeesManager, TotalCountsCheckedRowsShown) {
  Start({"001", "003"});
  // Checked total: 001 at 135 plus 003 at 265 × 2.5 = 662.5, which gives 797.5.
  Fee("003")->SetQuantity(2.5);  // 265 * 2.5
  manager_->RefreshGrid();
  EXPECT_EQ(OutputOf(*user_, "Page1.lblTotal.Caption"), "(2 Fees) EUR 797.50");
  EXPECT_EQ(fees_->AmountTotal(), 797.5);
  user_->Output().Clear();
  // Filter code 1 shows the initial fees only: two rows, of which only 001 is checked, so the
  // total drops to 135.
  Input({{"cmbFilter.Code", "1"}});
  manager_->cmbFilter_OnChange();
  EXPECT_EQ(manager_->Rows().size(), 2u) << "initial fees only";
  EXPECT_EQ(manager_->CheckedCount(), 1);
  EXPECT_EQ(fees_->AmountTotal(), 135);
  EXPECT_EQ(OutputOf(*user_, "Page1.lblTotal.Caption"), "(1 Fees) EUR 135.00");
  // A filter code out of range changes nothing.
  Input({{"cmbFilter.Code", "7"}});
  manager_->cmbFilter_OnChange();
  EXPECT_EQ(manager_->Filter(), TFeeFilter::ffInitial);
}

TEST_F(FeesManager, SearchMovesOnAndWrapsOnce) {
  Start();
  struct Step {
    const char* type;  // 0 code, 1 description
    const char* text;
    const char* row;
    const char* found;
  } steps[] = {
      {"0", "00", "1", "0"},                                                            // a new text starts at the top
      {"0", "00", "0", "1"},       {"0", "00", "1", "2"},       {"0", "00", "2", "0"},  // wraps once
      {"0", "3", "0", "2"},        {"1", "SEARCH", "0", "1"},                           // a new type starts at the top
      {"1", "zzz", "1", "<none>"}, {"2", "fee", "0", "<none>"},
  };
  for (const Step& s : steps) {
    user_->Output().Clear();
    Input({{"cmbSearch.Code", s.type}, {"edtSearch.Text", s.text}, {"FeesDrawGrid._Row", s.row}});
    manager_->btnFind_OnClick();
    EXPECT_EQ(OutputOf(*user_, "Page1.FeesDrawGrid._Row"), s.found) << s.text << " after " << s.row;
  }
  // Enter in the search edit searches on.
  user_->Output().Clear();
  // Key 13 (Enter) in the search edit runs the search. After two presses from row 0, the grid row
  // sent is 0.
  Input({{"cmbSearch.Code", "0"}, {"edtSearch.Text", "00"}, {"FeesDrawGrid._Row", "0"}, {"Key", "13"}});
  manager_->edtSearch_OnKeyDown();
  manager_->edtSearch_OnKeyDown();
  EXPECT_EQ(OutputOf(*user_, "Page1.FeesDrawGrid._Row"), "0");
}

// In column 4 a non-fixed "15" is stored as 0.15 and a fixed one as 15. "-20" is stored as 0.2.
// Texts that are not numbers and rows -1, 3 (past the three loaded rows) and "x" leave 0.5 in
// place.
TEST_F(FeesManager, EditorInput) {
  Start({"001"});
  To3Fee* fee = Fee("001");
  fee->SetAmountEditable(true);
  struct Case {
    const char* row;
    const char* col;
    const char* text;
    bool fixed;
    double reduction;  // expected
  } cases[] = {
      {"0", "4", "15", false, 0.15},   {"0", "4", "15", true, 15},    {"0", "4", "-20", false, 0.2},
      {"0", "4", "1,2.3", false, 0.5}, {"0", "4", "abc", false, 0.5},  // not numbers: unchanged
      {"-1", "4", "30", false, 0.5},   {"3", "4", "30", false, 0.5},  {"x", "4", "30", false, 0.5},
  };
  for (const Case& c : cases) {
    fee->SetFixedReduction(c.fixed);
    fee->SetReduction(0.5);
    user_->Output().Clear();
    Input({{"Row", c.row}, {"Col", c.col}, {"Text", c.text}});
    manager_->FeesGrid_OnEndEditorClick();
    EXPECT_DOUBLE_EQ(fee->Reduction(), c.reduction) << c.row << " " << c.text;
    if (c.reduction == 0.5) {
      // A refused edit sends no output at all.
      EXPECT_EQ(user_->Output().Count(), 0) << c.row << " " << c.text;
    }
  }
  // Column 5 sets the quantity.
  Input({{"Row", "0"}, {"Col", "5"}, {"Text", "3"}});
  manager_->FeesGrid_OnEndEditorClick();
  EXPECT_EQ(fee->Quantity(), 3);
  Input({{"Row", "0"}, {"Col", "4"}});
  fee->SetFixedReduction(false);
  fee->SetReduction(0.15);
  // Opening the editor on column 4 sends a non-fixed reduction as its percentage: 0.15 becomes
  // "15".
  manager_->FeesGrid_OnBeginEditorClick();
  EXPECT_EQ(OutputOf(*user_, "Page1.FeesDrawGrid.Columns[4].Editor.StrFloat"), "15");
}

// `Start` checks 001, so Space and a click on column 0 uncheck it only when the session is
// writable. That is why `Checked()` is expected to equal `!writable`. The editor takes 42 in
// column 3 only when writable. The manager is reset at the end of each pass so the next `Start`
// builds a fresh one.
TEST_F(FeesManager, ReadOnlySessionChangesNothing) {
  enum Mode { kWritable, kReadOnlyApp, kReadOnlyRights };
  for (Mode mode : {kWritable, kReadOnlyApp, kReadOnlyRights}) {
    Start({"001"});
    To3Fee* fee = Fee("001");
    fee->SetAmountEditable(true);
    if (mode == kReadOnlyApp) user_->Application->SetReadOnly(true);
    if (mode == kReadOnlyRights) user_->Options().AccessRights = "ro";
    const bool writable = mode == kWritable;
    Input({{"FeesDrawGrid._Row", "0"}, {"Key", "32"}, {"Shift", ""}});
    manager_->FeesGrid_OnKeyDown();
    EXPECT_EQ(fee->Checked(), !writable) << "Space, mode " << mode;
    fee->SetChecked(true);
    Input({{"FeesDrawGrid._Row", "0"}, {"FeesDrawGrid.MouseCol", "0"}});
    manager_->FeesGrid_OnMouseDown();
    EXPECT_EQ(fee->Checked(), !writable) << "mouse, mode " << mode;
    Input({{"Row", "0"}, {"Col", "3"}, {"Text", "42"}});
    manager_->FeesGrid_OnEndEditorClick();
    EXPECT_EQ(fee->FeeSchedule() == 42, writable) << "editor, mode " << mode;
    manager_.reset();
  }
}

TEST_F(FeesManager, EditorRespectsTheFeesFlags) {
  Start({"001"});
  To3Fee* fee = Fee("001");
  // A read-only fee refuses both the amount (it stays 135) and the quantity (it stays 1).
  fee->SetFeeReadOnly(true);
  Input({{"Row", "0"}, {"Col", "3"}, {"Text", "42"}});
  manager_->FeesGrid_OnEndEditorClick();
  EXPECT_EQ(fee->FeeSchedule(), 135) << "amount not editable";
  Input({{"Row", "0"}, {"Col", "5"}, {"Text", "4"}});
  manager_->FeesGrid_OnEndEditorClick();
  EXPECT_EQ(fee->Quantity(), 1) << "read-only fee";
  // With its check not editable, Space leaves the fee checked.
  fee->SetCheckEditable(false);
  Input({{"FeesDrawGrid._Row", "0"}, {"Key", "32"}, {"Shift", ""}});
  manager_->FeesGrid_OnKeyDown();
  EXPECT_TRUE(fee->Checked());
}

// After the manager is destroyed, neither the model nor the fee keeps a change event, the model's
// manager is null, and none of the manager's event names is still registered.
TEST_F(FeesManager, DestroyLeavesNoEventsOnTheModel) {
  Start({"001"});
  const std::vector<std::string> events = manager_->Events();
  EXPECT_FALSE(events.empty());
  EXPECT_TRUE(fees_->ChangeEvent());
  manager_.reset();
  EXPECT_FALSE(fees_->ChangeEvent());
  EXPECT_FALSE(Fee("001")->ChangeEvent());
  EXPECT_EQ(fees_->Manager(), nullptr);
  for (const std::string& name : events) EXPECT_EQ(user_->Handlers().Find(name), nullptr) << name;
  // Changes and freeing the model reach no freed manager.
  Fee("001")->SetChecked(false);
  fees_->SetCurrency("CHF");
  user_->Application.reset();
}

// The grid's editors take only what their columns hold, and no value makes
// a line's amount or the total infinite or not a number (which used to set
// the total again on every change event until the stack ran out).
class FeeEditorRange : public FeesManager {};

// Each case resets the schedule, the reduction (0 if fixed, otherwise 0.5) and the quantity to 1.
// `col - 3` maps columns 3, 4 and 5 onto the schedule, reduction and quantity entries of `before`
// and `after`. The limits are a percentage of 100, an amount of 999999999.99, a quantity of 9999
// and a fixed reduction up to the amount. 1e308 × 10 overflows a double and is refused, while
// 1e308 × 1.5 stays finite and is taken.
TEST_F(FeeEditorRange, RefusesValuesBeyondTheColumns) {
  Start({"001"});
  To3Fee* fee = Fee("001");
  fee->SetAmountEditable(true);
  struct Case {
    const char* what;
    bool fixed;
    double schedule;  // set on the model before the edit
    const char* col;
    const char* text;
    bool taken;
  } cases[] = {
      {"percentage up to 100", false, 135, "4", "100", true},
      {"percentage above 100", false, 135, "4", "101", false},
      {"largest amount", false, 135, "3", "999999999.99", true},
      {"amount with ten places", false, 135, "3", "1000000000", false},
      {"amount 1e308", false, 135, "3", "1e308", false},
      {"infinite amount", false, 135, "3", "inf", false},
      {"largest quantity", false, 135, "5", "9999", true},
      {"quantity with five places", false, 135, "5", "10000", false},
      {"fixed reduction up to the amount", true, 135, "4", "135", true},
      {"fixed reduction above the amount", true, 135, "4", "136", false},
      // An amount from elsewhere (a package) beyond the editor's range: a
      // quantity that would make the line infinite is refused.
      {"quantity making the amount infinite", false, 1e308, "5", "10", false},
      {"quantity keeping it finite", false, 1e308, "5", "1.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fee->SetFixedReduction(c.fixed);
    fee->SetFeeSchedule(c.schedule);
    fee->SetReduction(c.fixed ? 0 : 0.5);
    fee->SetQuantity(1);
    const double before[] = {fee->FeeSchedule(), fee->Reduction(), fee->Quantity()};
    Input({{"Row", "0"}, {"Col", c.col}, {"Text", c.text}});
    manager_->FeesGrid_OnEndEditorClick();
    const double after[] = {fee->FeeSchedule(), fee->Reduction(), fee->Quantity()};
    const int col = std::stoi(c.col) - 3;
    EXPECT_EQ(after[col] != before[col], c.taken) << after[col];
    EXPECT_TRUE(std::isfinite(fee->Amount())) << fee->Amount();
    EXPECT_TRUE(std::isfinite(fees_->AmountTotal())) << fees_->AmountTotal();
  }
}

TEST_F(FeeEditorRange, TheReportedEditsEndWithAFiniteTotal) {
  Start({"001"});
  To3Fee* fee = Fee("001");
  fee->SetAmountEditable(true);
  // The 100 % reduction is taken, 1e308 is refused so the schedule stays 135, and quantity 10 is
  // taken. The amount is therefore 135 × 10 with a full reduction, which is 0.
  for (const auto& [col, text] : {std::pair{"4", "100"}, {"3", "1e308"}, {"5", "10"}}) {
    Input({{"Row", "0"}, {"Col", col}, {"Text", text}});
    manager_->FeesGrid_OnEndEditorClick();
  }
  EXPECT_EQ(fee->FeeSchedule(), 135);
  EXPECT_EQ(fee->Quantity(), 10);
  EXPECT_EQ(fee->Amount(), 0) << "a full reduction";
  EXPECT_EQ(fees_->AmountTotal(), 0);
}

// A line that is not a number already (its values set on the model) gives a
// total of 0, once: the grid's refresh ends.
TEST_F(FeeEditorRange, NotANumberTotalEndsTheRefresh) {
  Start({"001", "002"});
  To3Fee* fee = Fee("001");
  // These values go straight into the model, bypassing the editor's checks, and the assertion
  // confirms they make the amount NaN.
  fee->SetFeeSchedule(1e308);
  fee->SetReduction(1);
  fee->SetQuantity(10);
  ASSERT_TRUE(std::isnan(fee->Amount()));
  // Refreshing ends with a total of 0, while the caption still counts both checked lines.
  manager_->RefreshGrid();
  EXPECT_EQ(fees_->AmountTotal(), 0);
  EXPECT_EQ(OutputOf(*user_, "Page1.lblTotal.Caption"), "(2 Fees) EUR 0.00");
}

// The template's code-keyed rule property is shared by the lines whose codes
// give its key ("1" and "001"): the manager dropping the line whose code left
// the schedule only unlists it, and the other line goes on feeding it.
class RulePropertyOwnership : public FeesManager {};

TEST_F(RulePropertyOwnership, FeeManagerDropsALineOfASharedCode) {
  // The mapping row links the rule name "quantity" to the model's Quantity property as an extended
  // value. `engine` is declared before the session is built, and the tree is freed explicitly at
  // the end while the engine still exists.
  TERTHelperItem row;
  row.RuleName = "quantity";
  row.O3Property = "Quantity";
  row.ValueType = kErtExtended;
  TertEngine engine;
  user_ = &NewFeeSession("en");
  fees_ = NewModel(*user_, kPanel);
  TertProperty* code = engine.NewProperty("fee.001.quantity");
  code->PropertyName_ = "quantity";
  code->MappingRow = &row;
  // The property is keyed on code "001" in template 0. Both "1" and "001" are then added as lines.
  fees_->GetFeeTemplate(0)->AddCodeRuleProperty("001", code);
  AddFee(*fees_, "1");
  AddFee(*fees_, "001");
  manager_ = std::make_unique<TFeesManager>(*user_, *panel_);
  manager_->Activate();
  ASSERT_EQ(Codes(), "001,002,003") << "\"1\" is not in the schedule";
  EXPECT_EQ(engine.LiveProperties(), 1u);
  EXPECT_TRUE(fees_->GetFeeTemplate(0)->HoldsCodeRuleProperty(code));
  EXPECT_EQ(code->BoundObject(), Fee("001"));
  // A change to 001's quantity reaches the property's value as "3".
  Fee("001")->SetQuantity(3);
  EXPECT_EQ(VarToStr(code->Value), "3");
  // The tree goes before the engine.
  manager_.reset();
  user_->Application.reset();
}

}  // namespace
}  // namespace kuvo::test
