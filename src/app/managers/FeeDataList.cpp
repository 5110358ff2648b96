#include "FeeDataList.h"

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
constexpr int kColumnCount = 7;
// The euro sign (U+20AC) as UTF-8; the transport encodes it for the client.
constexpr const char* kEuroSign = "\xE2\x82\xAC";

// Inserts a blank between groups of three integer digits.
std::string GroupThousands(const std::string& fixed) {
  size_t start = fixed.empty() || fixed[0] != '-' ? 0 : 1;
  size_t end = fixed.find('.');
  if (end == std::string::npos) end = fixed.size();
  std::string out = fixed.substr(0, start);
  for (size_t k = start; k < end; ++k) {
    if (k > start && (end - k) % 3 == 0) out += ' ';
    out += fixed[k];
  }
  return out + fixed.substr(end);
}

// The exponent form with at most precision significant digits ("1.5E12").
std::string ExponentText(double value, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", precision - 1, value);
  std::string text(buf);
  size_t e = text.find('E');
  std::string mantissa = text.substr(0, e);
  if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  int exponent = std::atoi(text.c_str() + e + 1);
  return mantissa + "E" + std::to_string(exponent);
}

// Whether the text reads as an integer other than "-1" (which stands for
// "no number").
bool CodeAsInteger(const std::string& code, int32_t& value) {
  std::optional<int32_t> v = TryStrToInt(code);
  if (!v || code == "-1") return false;
  value = *v;
  return true;
}

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::string FeeNumberText(double value, int precision, int decimals) {
  if (!std::isfinite(value)) return FloatToDotText(value);
  if (value == 0) value = 0;  // no "-0"
  // Rounded to the precision's significant digits first.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
  const double rounded = std::strtod(buf, nullptr);
  const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  if (exponent >= precision) return ExponentText(value, precision);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  std::string fixed(buf);
  if (fixed.find_first_not_of("-0.") == std::string::npos && fixed[0] == '-') fixed.erase(0, 1);
  return GroupThousands(fixed);
}

std::string FormatTranslated(TServerUser& session, const std::string& key, const std::string& defaultText,
                             const std::vector<Variant>& args) {
  try {
    return FormatWithArgs(session.DictionaryWord(key, defaultText), args);
  } catch (...) {
    return FormatWithArgs(defaultText, args);
  }
}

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
  SetGridProperty("._SortColType", Variant("1A"));
  SetGridProperty(".Columns[0].ColumnType", Variant(int32_t{2}));
  SetGridProperty(".Columns[0].Width", Variant(int32_t{2}));
  SetGridProperty(".Columns[0].ImageInvert", Variant(true));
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
  RefreshRows();
  SetGridProperty("._ReDrawSize", Variant(""));
}

bool TFeeDataList::CanSort(int32_t column, char sortType) const {
  return rows_ && !rows_->empty() && column >= 1 && (sortType == 'A' || sortType == 'D');
}

bool TFeeDataList::Sort(int32_t column, char sortType) {
  if (!CanSort(column, sortType)) return false;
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
  text.clear();
  const To3Fee* fee = (*rows_)[static_cast<size_t>(row)];
  if (!fee) return;
  switch (col) {
    case 0:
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
        text = FeeNumberText(fee->Reduction() * 100, 9, 0) + "%";
      }
      break;
    case 5:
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
