/*
 * Formats fee numbers, compares fees by grid column, and serves the fee grid's cells and set-up.
 * FeeNumberText rounds half away from zero through RoundHalfAway, then either writes the exponent
 * form or builds fixed digits and groups them with GroupThousands. TFeeDataList reads and sorts a
 * row vector it does not own. Every grid property goes through SetGridProperty, which drops it
 * until the table name is known. InitGrid sends the column set-up and ends with RefreshRows. Sort
 * stores the column and order, so later SortRows calls from the owner keep the user's order after
 * the rows are rebuilt.
 */
#include "FeeDataList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "MessageBox.h"
#include "ServerUser.h"
#include "StrUtils.h"
#include "o3Fees.h"

namespace kuvo {

namespace {

// The system colour of window backgrounds.
constexpr int32_t kWindowColor = -16777211;
// Sizes the width, title and alignment tables below, so a new column needs an entry in each.
constexpr int kColumnCount = 7;
// The euro sign (U+20AC) as UTF-8; the transport encodes it for the client.
constexpr const char* kEuroSign = "\xE2\x82\xAC";

// Inserts a blank between groups of three integer digits.
std::string GroupThousands(const std::string& fixed) {
  // start skips a leading minus. For "-1234567.89", start is 1 and end is 8; blanks go before the
  // digits at k = 2 and k = 5, giving "-1 234 567.89".
  size_t start = fixed.empty() || fixed[0] != '-' ? 0 : 1;
  size_t end = fixed.find('.');
  if (end == std::string::npos) end = fixed.size();
  std::string out = fixed.substr(0, start);
  for (size_t k = start; k < end; ++k) {
    // A blank goes in when the integer digits still to come are a multiple of three, never before
    // the first digit.
    if (k > start && (end - k) % 3 == 0) out += ' ';
    out += fixed[k];
  }
  // The dot and the decimals are appended unchanged; with no dot, the substring is empty.
  return out + fixed.substr(end);
}

// The decimal digits of a magnitude rounded half away from zero, as the
// grid's number format rounds: at most precision significant digits and no
// digit below 10^-decimals. value = 0.digits x 10^(exponent + 1), that is
// digits[0] stands at 10^exponent; empty digits for a value rounding to 0.
struct TRoundedDigits {
  std::string digits;
  int exponent = 0;
};

TRoundedDigits RoundHalfAway(double magnitude, int precision, int decimals) {
  TRoundedDigits out;
  if (magnitude == 0) return out;
  // Forty significant digits show whether the rest of the exact binary
  // value is exactly one half: a double differs from a decimal half by at
  // least its unit in the last place, which lies within the seventeenth
  // significant digit.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.39e", magnitude);
  std::string all;
  for (const char* p = buf; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') all += *p;
  // all holds the forty mantissa digits without the point, and exponent is the power of ten of the
  // first digit.
  const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  // keep counts the digits at or above 10^-decimals, capped at precision. For 1234.5678 with
  // precision 9 and decimals 2: exponent 3, keep = min(9, 6) = 6, digits "123456", next digit 7
  // rounds up to "123457", read as 1234.57.
  const int keep = std::min(precision, exponent + 1 + decimals);
  // A negative keep means the value lies wholly below half the last decimal place. For example,
  // 0.0004 with two decimals gives keep -1, which rounds to 0.
  if (keep < 0) return out;
  std::string digits = all.substr(0, static_cast<size_t>(keep));
  int e = exponent;
  // For 9.996 with two decimals, keep is 3 and the digits are "999". The next digit 6 carries,
  // every nine becomes 0, and a leading one makes "1000" with e = 1. After trimming, that is "1"
  // at 10^1, that is 10.00.
  if (static_cast<size_t>(keep) < all.size() && all[static_cast<size_t>(keep)] >= '5') {
    // Carry upward; a run of nines becomes a one in front.
    int k = keep - 1;
    while (k >= 0 && digits[static_cast<size_t>(k)] == '9') digits[static_cast<size_t>(k--)] = '0';
    if (k >= 0) {
      ++digits[static_cast<size_t>(k)];
    } else {
      // This also covers keep 0. For 0.006 with two decimals, the digits are empty; the 6 carries
      // into a new "1" at e = -2, so the value reads as 0.01.
      digits.insert(digits.begin(), '1');
      ++e;
    }
  }
  // Trailing zeros are dropped, so the digit count is the number of significant digits. An empty
  // string (keep 0 with no carry) means the value rounds to 0.
  const size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) return out;
  out.digits = digits.substr(0, last + 1);
  out.exponent = e;
  return out;
}

// The exponent form with at most precision significant digits ("1.5E12").
std::string ExponentText(const TRoundedDigits& r, bool negative) {
  std::string text = negative ? "-" : "";
  text += r.digits.substr(0, 1);
  if (r.digits.size() > 1) {
    text += '.';
    text.append(r.digits, 1);
  }
  text += 'E';
  // The exponent is written without a plus sign or padding, for example digits "123456789" with
  // exponent 9 giving "1.23456789E9".
  text += std::to_string(r.exponent);
  return text;
}

// Whether the text reads as an integer other than "-1" (which stands for
// "no number").
bool CodeAsInteger(const std::string& code, int32_t& value) {
  // value is written only on success, so callers must check the result before using it.
  std::optional<int32_t> v = TryStrToInt(code);
  if (!v || code == "-1") return false;
  value = *v;
  return true;
}

// Uses only operator<, so it serves bools, integers and doubles alike; a NaN compares equal to
// everything.
template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::string FeeNumberText(double value, int precision, int decimals) {
  if (!std::isfinite(value)) return FloatToDotText(value);
  const bool negative = std::signbit(value);
  const TRoundedDigits r = RoundHalfAway(std::fabs(value), precision, decimals);
  // The exponent form is used once the integer digits exceed precision. For 1234567890.5 with
  // precision 9, the exponent is 9, so the result is "1.23456789E9".
  if (!r.digits.empty() && r.exponent >= precision) return ExponentText(r, negative);
  // The fixed form: the integer digits, then the decimals, zeros where the
  // rounded digits end; a value rounding to 0 shows no sign.
  auto digitAt = [&r](int power) {
    // Maps a power of ten to an index into the rounded digits. With "123457" at exponent 3, power
    // 3 gives '1' and power -2 gives '7'; powers outside the digits read as '0'.
    const int index = r.exponent - power;
    return !r.digits.empty() && index >= 0 && static_cast<size_t>(index) < r.digits.size()
               ? r.digits[static_cast<size_t>(index)]
               : '0';
  };
  std::string fixed = negative && !r.digits.empty() ? "-" : "";
  // Starts at the highest integer power, or at 0, so a value below one still gets a single "0"
  // before the decimals.
  for (int power = std::max(r.digits.empty() ? 0 : r.exponent, 0); power >= 0; --power) fixed += digitAt(power);
  if (decimals > 0) {
    fixed += '.';
    for (int power = -1; power >= -decimals; --power) fixed += digitAt(power);
  }
  return GroupThousands(fixed);
}

std::string FormatTranslated(TServerUser& session, const std::string& key, const std::string& defaultText,
                             const std::vector<Variant>& args) {
  // A throw from the lookup or from formatting the translation falls back to the built-in text
  // with the same arguments.
  try {
    return FormatWithArgs(session.DictionaryWord(key, defaultText), args);
  } catch (...) {
    return FormatWithArgs(defaultText, args);
  }
}

// Gives nullptr for an object that is not a fee, which CompareFees treats as equal to everything.
const To3Fee* AsFee(const To3Object* object) { return dynamic_cast<const To3Fee*>(object); }

int CompareFees(const To3Fee* a, const To3Fee* b, int column, char sortType) {
  if (!a || !b) return 0;
  int result = 0;
  switch (column) {
    case 0:
      result = Sign(a->Checked(), b->Checked());
      break;
    case 1: {
      int32_t x = 0, y = 0;
      // Codes compare numerically only when both parse, so "9" sorts before "10", while "10"
      // against "9a" compares as text.
      if (CodeAsInteger(a->Code(), x) && CodeAsInteger(b->Code(), y)) {
        result = Sign(x, y);
      } else {
        result = CompareText(a->Code(), b->Code());
      }
      break;
    }
    case 2:
      result = CompareText(a->Description(), b->Description());
      break;
    case 3:
      result = Sign(a->FeeSchedule(), b->FeeSchedule());
      break;
    case 4:
      result = Sign(a->Reduction(), b->Reduction());
      break;
    case 5:
      result = Sign(a->Quantity(), b->Quantity());
      break;
    case 6:
      result = Sign(a->Amount(), b->Amount());
      break;
    default:
      break;
  }
  // Clamps text comparison results to -1, 0 or 1 before negating them for descending order.
  result = result < 0 ? -1 : (result > 0 ? 1 : 0);
  return sortType == 'D' ? -result : result;
}

// ---- TFeeDataList -----------------------------------------------------------------------------------

TFeeDataList::TFeeDataList(TServerUser& session, To3Fees* fees, TFeeRows* rows)
    : TDGDataListServer(session), rows_(rows), fees_(fees) {}

void TFeeDataList::SetGridProperty(const std::string& property, Variant value) {
  if (GridInitialised()) Session().SetOutput(TableName() + property, std::move(value));
}

void TFeeDataList::RefreshRows() {
  const bool any = rows_ && !rows_->empty();
  SetEmptyGrid(!any);
  // With no rows the count is still 1, paired with the empty-grid flag set just above.
  SetGridProperty("._RowCount", Variant(any ? static_cast<int32_t>(rows_->size()) : int32_t{1}));
  RefreshData(0, -1);
}

void TFeeDataList::SetColumnsReadOnly(const std::vector<int>& columns, bool readOnly) {
  for (int n : columns) SetGridProperty(".Columns[" + std::to_string(n) + "].ReadOnly", Variant(readOnly));
}

void TFeeDataList::InitGrid() {
  TServerUser& session = Session();
  SetEmptyGrid(true);
  SetEmptyStr(session.DictionaryWord("LibFees.DrawGridName.EmptyStr", "There are no items to show in this view"));
  SetGridProperty(".DrawLines", Variant(false));
  SetGridProperty(".ColCount", Variant(int32_t{kColumnCount}));
  SetGridProperty(".TitleVisible", Variant(true));
  SetGridProperty(".TwoColors", Variant(true));
  SetGridProperty(".FixedCols", Variant(int32_t{0}));
  SetGridProperty(".RowSelect", Variant(true));
  SetGridProperty(".RangeSelect", Variant(false));
  // Matches the defaults of sort_column_ and sort_type_, which are column 1 ascending.
  SetGridProperty("._SortColType", Variant("1A"));
  SetGridProperty(".Columns[0].ColumnType", Variant(int32_t{2}));
  SetGridProperty(".Columns[0].Width", Variant(int32_t{2}));
  SetGridProperty(".Columns[0].ImageInvert", Variant(true));
  // The entry for column 0 is skipped by the loop; that column's width is set separately above.
  static constexpr int32_t kWidths[kColumnCount] = {2, 3, 10, 5, 3, 3, 5};
  for (int col = 1; col < kColumnCount; ++col)
    SetGridProperty(".Columns[" + std::to_string(col) + "].Width", Variant(kWidths[col]));

  struct TTitle {
    const char* key;
    const char* text;
  };
  static constexpr TTitle kTitles[kColumnCount] = {
      {nullptr, ""},
      {"LibFees.DrawGridName.Column.FeeCode.Title.Caption", "Fee Code"},
      {"LibFees.DrawGridName.Column.Description.Title.Caption", "Description"},
      {"LibFees.DrawGridName.Column.Amount.Title.Caption", "Amount %s"},
      {"LibFees.DrawGridName.Column.Reduction.Title.Caption", "Reduction"},
      {"LibFees.DrawGridName.Column.Quantity.Title.Caption", "Quantity"},
      {"LibFees.DrawGridName.Column.AmountToPay.Title.Caption", "Amount to Pay %s"},
  };
  const std::string currency = fees_ ? fees_->Currency() : std::string();
  for (int col = 0; col < kColumnCount; ++col) {
    std::string title;
    // These two titles carry a "%s" that takes the fees' currency; the currency is empty when
    // there are no fees.
    if (col == 3 || col == 6) {
      title = FormatTranslated(session, kTitles[col].key, kTitles[col].text, {Variant(currency)});
    } else if (kTitles[col].key) {
      title = session.DictionaryWord(kTitles[col].key, kTitles[col].text);
    }
    SetGridProperty(".Columns[" + std::to_string(col) + "].Title.Caption", Variant(std::move(title)));
  }
  static constexpr int32_t kAlignments[kColumnCount] = {2, 2, 0, 1, 2, 2, 1};
  for (int col = 0; col < kColumnCount; ++col)
    SetGridProperty(".Columns[" + std::to_string(col) + "].Alignment", Variant(kAlignments[col]));

  // In-cell editors of the schedule amount, the reduction and the quantity.
  struct TEditor {
    int column, alignment, editType, integerPlaces, decimalPlaces;
  };
  // Each entry lists column, alignment, edit type, integer places and decimal places. A decimal
  // value of -1 means no DecimalPlaces property is sent. The reduction editor is set again for
  // each edit by the fee manager.
  static constexpr TEditor kEditors[] = {{3, 1, 2, 9, 2}, {4, 2, 1, 2, -1}, {5, 2, 1, 4, -1}};
  for (const TEditor& e : kEditors) {
    const std::string column = ".Columns[" + std::to_string(e.column) + "]";
    SetGridProperty(column + ".ClassEditor", Variant("Te3_Edit"));
    SetGridProperty(column + ".Editor.BorderStyle", Variant(int32_t{0}));
    SetGridProperty(column + ".Editor.Color", Variant(kWindowColor));
    SetGridProperty(column + ".Editor.Alignment", Variant(int32_t{e.alignment}));
    SetGridProperty(column + ".Editor.EditType", Variant(int32_t{e.editType}));
    SetGridProperty(column + ".Editor.IntegerPlaces", Variant(int32_t{e.integerPlaces}));
    if (e.decimalPlaces >= 0) SetGridProperty(column + ".Editor.DecimalPlaces", Variant(int32_t{e.decimalPlaces}));
  }
  // Runs after the column set-up, undoing the empty flag set at the start when there are rows.
  RefreshRows();
  SetGridProperty("._ReDrawSize", Variant(""));
}

bool TFeeDataList::CanSort(int32_t column, char sortType) const {
  return rows_ && !rows_->empty() && column >= 1 && (sortType == 'A' || sortType == 'D');
}

bool TFeeDataList::Sort(int32_t column, char sortType) {
  if (!CanSort(column, sortType)) return false;
  // The column and order are kept even though SortRows re-checks them, so the manager's later
  // SortRows calls reuse them after each rebuild.
  sort_column_ = column;
  sort_type_ = sortType;
  SortRows();
  RefreshRows();
  return true;
}

void TFeeDataList::SortRows() {
  if (!CanSort(sort_column_, sort_type_)) return;
  // The rows are the manager's; sorting them in place is what it asks for.
  QuickSortFees(*rows_, sort_column_, sort_type_);
}

void TFeeDataList::GetCell(int32_t col, int32_t row, int32_t&, int32_t&, int32_t&, std::string& text) {
  if (!rows_ || row < 0 || static_cast<size_t>(row) >= rows_->size()) return;
  // Cleared after the range check, so a null fee or an unknown column yields empty text.
  text.clear();
  const To3Fee* fee = (*rows_)[static_cast<size_t>(row)];
  if (!fee) return;
  switch (col) {
    case 0:
      // For example, a checked line that cannot be toggled shows "3_check_disabled".
      text = std::string(fee->Checked() ? "3_check" : "3_uncheck") + (fee->CheckEditable() ? "" : "_disabled");
      break;
    case 1:
      text = fee->Code();
      break;
    case 2:
      text = fee->Description();
      break;
    case 3:
      text = FeeNumberText(fee->FeeSchedule(), 9, 2);
      break;
    case 4:
      if (fee->FixedReduction()) {
        text = FeeNumberText(fee->Reduction(), 9, 0) + " " + kEuroSign;
      } else if (fee->Reduction() == -1) {
        text = "----";
      } else if (fee->Reduction() == 0) {
        text = Session().DictionaryWord("LibFees.Fee.Reduction.NoneCaption", "none");
      } else {
        // The fraction shows as a whole percentage, so 0.15 becomes "15%".
        text = FeeNumberText(fee->Reduction() * 100, 9, 0) + "%";
      }
      break;
    case 5:
      // The quantity is written without grouping or fixed decimals.
      text = FloatToDotText(fee->Quantity());
      break;
    case 6:
      text = FeeNumberText(fee->Amount(), 19, 2);
      break;
    default:
      break;
  }
}

}  // namespace kuvo
