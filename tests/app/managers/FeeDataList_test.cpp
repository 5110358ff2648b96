// The fee grid's cells, number texts, comparison, quicksort and set-up,
// on a session without database.
#include "FeeDataList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "o3Fees.h"

namespace kuvo::test {
namespace {

// Fixture for the data list on its own, with no database. `list_` is declared last because members
// are initialised in declaration order, so `user_`, `fees_` and `rows_` already exist when its
// constructor receives them.
class FeeDataList : public ::testing::Test {
 protected:
  // Creates a fee named "fee" under `fees_`, sets its code, runs the optional setup and then
  // appends it to `rows_`. Row numbers in `GetCell` and `Sort` therefore follow the order of the
  // `Add` calls.
  To3Fee* Add(const std::string& code, const std::function<void(To3Fee&)>& setup = {}) {
    auto* fee = To3Object::CreateNamed<To3Fee>(fees_, "fee");
    fee->SetCode(code);
    if (setup) setup(*fee);
    rows_.push_back(fee);
    return fee;
  }
  // `text` starts as `preset`, so a test can tell whether `GetCell` wrote the cell or left it
  // alone. The three integer outputs start at -1 and are ignored here.
  std::string Cell(int col, int row, const std::string& preset = "") {
    std::string text = preset;
    int32_t a = -1, b = -1, c = -1;
    list_.GetCell(col, row, a, b, c, text);
    return text;
  }
  // Joins the codes of `rows_` in their current order with commas, e.g. "C,B,A". `Sort` reorders
  // `rows_` itself, so this reads the sorted order.
  std::string Codes() const {
    std::string out;
    for (const To3Fee* f : rows_) out += (out.empty() ? "" : ",") + f->Code();
    return out;
  }
  TTestUser user_;
  To3Fees fees_;
  TFeeRows rows_;
  TFeeDataList list_{user_, &fees_, &rows_};
};

// Thousands are grouped with spaces and the decimals are fixed. With precision 9, the ten integer
// digits of 1234567890.5 switch to exponent form, "1.23456789E9", while precision 19 keeps
// 123456789012.345 fixed as "123 456 789 012.35". -0.001 rounds to "0.00" without a minus sign.
TEST_F(FeeDataList, NumberTexts) {
  struct Case {
    double value;
    int precision, decimals;
    const char* text;
  } cases[] = {
      {1234567.891, 9, 2, "1 234 567.89"},
      {0, 9, 2, "0.00"},
      {-1234.5, 9, 2, "-1 234.50"},
      {999, 9, 0, "999"},
      {0.15 * 100, 9, 0, "15"},
      {1e12, 9, 2, "1E12"},
      {1234567890.5, 9, 2, "1.23456789E9"},
      {123456789012.345, 19, 2, "123 456 789 012.35"},
      {-0.001, 9, 2, "0.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FeeNumberText(c.value, c.precision, c.decimals), c.text) << c.value;
}

// The grid's number format rounds exact halves away from zero, in the
// fixed and in the exponent form; values just below a half (most decimal
// halves are not exact in binary) round down.
class FeeRounding : public FeeDataList {};

TEST_F(FeeRounding, ExactHalvesRoundAwayFromZero) {
  struct Case {
    double value;
    int precision, decimals;
    const char* text;
  } cases[] = {
      {12.5, 9, 0, "13"},
      {-12.5, 9, 0, "-13"},
      {2.5, 9, 0, "3"},
      {0.5, 9, 0, "1"},
      {-0.5, 9, 0, "-1"},
      {-0.4, 9, 0, "0"},
      {999.5, 9, 0, "1 000"},
      {50.125, 9, 2, "50.13"},
      {-50.125, 9, 2, "-50.13"},
      {0.125, 19, 2, "0.13"},
      {1234567.125, 9, 2, "1 234 567.13"},  // the ninth significant digit
      {1.005, 9, 2, "1.00"},                // 1.00499999999999989...
      {0.0049, 9, 2, "0.00"},
      {1000000005, 9, 2, "1.00000001E9"},
      {999999999.5, 9, 0, "1E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(FeeNumberText(c.value, c.precision, c.decimals), c.text) << c.value;
  // The cells of a fee: a reduction of 12.5 %, an amount of 50.125.
  Add("001", [](To3Fee& f) {
    // 50.125 and 0.125 are exact in binary, so the half is a true half and must round up.
    f.SetFeeSchedule(50.125);
    f.SetReduction(0.125);
  });
  // Column 3 shows the schedule amount: 50.125 with 2 decimals becomes "50.13".
  EXPECT_EQ(Cell(3, 0), "50.13");
  // Column 4 shows a non-fixed reduction as a percentage: 0.125 × 100 = 12.5, rounded away from
  // zero to "13%".
  EXPECT_EQ(Cell(4, 0), "13%");
}

// Four rows cover the reduction cases: row 0 never sets one and shows "----", row 1 sets 0 and
// shows the translated none caption, row 2 shows "15%", and the fixed row 3 shows the amount 50
// rather than a percentage. Column 0 encodes checked and check-editable together, and column 6 is
// 1470 × 2.5 = 3675.
TEST_F(FeeDataList, Cells) {
  user_.words["LibFees.Fee.Reduction.NoneCaption"] = "keine";
  Add("001", [](To3Fee& f) {
    f.SetDescription("Filing fee");
    f.SetFeeSchedule(1470);
    f.SetQuantity(2.5);
    f.SetChecked(true);
  });
  Add("002", [](To3Fee& f) {
    f.SetReduction(0);
    f.SetCheckEditable(false);
    f.SetChecked(true);
  });
  Add("003", [](To3Fee& f) { f.SetReduction(0.15); });
  Add("004", [](To3Fee& f) {
    f.SetFixedReduction(true);
    f.SetFeeSchedule(100);
    f.SetReduction(50);
    f.SetCheckEditable(false);
  });
  struct Case {
    int col, row;
    const char* text;
  } cases[] = {
      {0, 0, "3_check"},
      {0, 1, "3_check_disabled"},
      {0, 2, "3_uncheck"},
      {0, 3, "3_uncheck_disabled"},
      {1, 0, "001"},
      {2, 0, "Filing fee"},
      {3, 0, "1 470.00"},
      {4, 0, "----"},
      {4, 1, "keine"},
      {4, 2, "15%"},
      {4, 3, "50 \xE2\x82\xAC"},
      {5, 0, "2.5"},
      {6, 0, "3 675.00"},
      {7, 0, ""},
      // Rows outside the list leave the text as the caller preset it.
      {1, 4, "preset"},
      {1, -1, "preset"},
  };
  // Every case passes "preset", so only the cases at rows 4 and -1, which lie outside the four
  // rows, expect it back unchanged.
  for (const Case& c : cases) EXPECT_EQ(Cell(c.col, c.row, "preset"), c.text) << c.col << "," << c.row;
}

// Column 1 compares codes numerically when both are integers ("9" before "10") and otherwise as
// text without letter case. Sort type 'D' flips the sign of the result.
TEST_F(FeeDataList, Comparison) {
  To3Fee a, b;
  struct Case {
    const char* codeA;
    const char* codeB;
    char sortType;
    int result;
  } cases[] = {
      {"9", "10", 'A', -1},  {"10", "9", 'A', 1},  {"9", "10", 'D', 1},
      {"A1", "9", 'A', 1},   {"a1", "A1", 'A', 0},  // text without letter case
      {"-1", "-2", 'A', -1},                        // "-1" is no integer: compared as text
      {"-3", "-2", 'A', -1},                        // integers
  };
  for (const Case& c : cases) {
    a.SetCode(c.codeA);
    b.SetCode(c.codeB);
    EXPECT_EQ(CompareFees(&a, &b, 1, c.sortType), c.result) << c.codeA << " " << c.codeB;
  }
  // Column 0 compares the checked state, so a checked fee sorts after an unchecked one.
  a.SetChecked(true);
  EXPECT_EQ(CompareFees(&a, &b, 0, 'A'), 1);
  a.SetFeeSchedule(5);
  // Column 3 compares schedule amounts (5 against the default). Column 9 is not a compared column,
  // so the result is 0.
  EXPECT_EQ(CompareFees(&a, &b, 3, 'A'), 1);
  EXPECT_EQ(CompareFees(&a, &b, 9, 'A'), 0);
}

// With equal keys, `Sort` returns true and still reorders the rows, which shows it is not stable.
TEST_F(FeeDataList, QuicksortTieOrder) {
  // Equal keys come out in the order of the classic quicksort (a stable
  // sort would keep A,B,C).
  for (const char* code : {"A", "B", "C"}) Add(code, [](To3Fee& f) { f.SetFeeSchedule(7); });
  ASSERT_TRUE(list_.Sort(3, 'A'));
  EXPECT_EQ(Codes(), "C,B,A");
  rows_.clear();
  // The integer codes sort numerically and come before the text code "A1". Descending gives the
  // exact reverse.
  for (const char* code : {"10", "9", "A1", "100", "2"}) Add(code);
  ASSERT_TRUE(list_.Sort(1, 'A'));
  EXPECT_EQ(Codes(), "2,9,10,100,A1");
  ASSERT_TRUE(list_.Sort(1, 'D'));
  EXPECT_EQ(Codes(), "A1,100,10,9,2");
}

// `Sort` refuses an empty list, column 0, a negative column and any sort type other than 'A' or
// 'D'. It returns false, leaves `rows_` in insertion order and keeps the sort column and type at 1
// and 'A'.
TEST_F(FeeDataList, SortRefusals) {
  EXPECT_FALSE(list_.Sort(1, 'A')) << "empty list";
  Add("2");
  Add("1");
  for (auto [col, type] : std::vector<std::pair<int, char>>{{0, 'A'}, {-1, 'A'}, {1, 'X'}})
    EXPECT_FALSE(list_.Sort(col, type)) << col << type;
  EXPECT_EQ(Codes(), "2,1");
  EXPECT_EQ(list_.SortColumn(), 1);
  EXPECT_EQ(list_.SortType(), 'A');
}

TEST_F(FeeDataList, InitGridSendsSetUpWithCurrencyTitles) {
  fees_.SetCurrency("CHF");
  // A translation that does not fit its arguments falls back to the built-in text.
  user_.words["LibFees.DrawGridName.Column.Amount.Title.Caption"] = "Betrag %d";
  user_.words["LibFees.DrawGridName.Column.AmountToPay.Title.Caption"] = "Zu zahlen %0:s";
  // Registering under "FeesDataList" names the data list's outputs. The "Table" input names the
  // client grid, which prefixes the set-up outputs with "Page1.FeesDrawGrid".
  user_.AddDataList("FeesDataList", &list_);
  user_.SetInput("Table", Variant("Page1.FeesDrawGrid"));
  user_.Output().Clear();
  list_.HandleGridEvent("OnInitGrid");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid.Columns[3].Title.Caption"), "Amount CHF");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid.Columns[6].Title.Caption"), "Zu zahlen CHF");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid.ColCount"), "7");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid._SortColType"), "1A");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid.Columns[4].Editor.IntegerPlaces"), "2");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid.Columns[3].Editor.Color"), "-16777211");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid.Columns[2].Width"), "10");
  // No rows: the empty text and one row.
  EXPECT_EQ(OutputOf(user_, "FeesDataList.EmptyStr"), "There are no items to show in this view");
  // With no rows, the grid still gets a row count of 1, alongside the empty text.
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid._RowCount"), "1");
  user_.Output().Clear();
  Add("1");
  // After a row is added, `RefreshRows` reports a non-empty grid.
  list_.RefreshRows();
  EXPECT_EQ(OutputOf(user_, "FeesDataList.EmptyGrid"), "false");
  EXPECT_EQ(OutputOf(user_, "Page1.FeesDrawGrid._RowCount"), "1");
  // Unregisters the list from the session before the fixture's members are destroyed.
  user_.RemoveDGDataListServer("FeesDataList");
}

}  // namespace
}  // namespace kuvo::test
