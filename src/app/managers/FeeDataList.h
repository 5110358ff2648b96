#pragma once
// The server half of the fee grid: one row per fee line shown, seven columns
// (check mark image, code, description, schedule amount, reduction,
// quantity, amount to pay). The fee manager owns it, hands it the rows to
// show and tells it when they changed; the grid formats the cells, sets up
// the client grid's columns and sorts the rows.
//
// Also the fee comparison and the in-place quicksort that the fee manager
// uses to sort the model's fee lines by code, and the number texts of the
// fee pane.
//
// Ownership: the rows belong to the fee manager, the fees to the model.
// Not synchronised: used within its session's events, under the session lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DataListServer.h"
#include "Variant.h"

namespace kuvo {

class To3Fee;
class To3Fees;
class To3Object;
class TServerUser;

// The rows of the fee grid: the fee lines shown, in display order.
using TFeeRows = std::vector<To3Fee*>;

// value as a number with a blank as thousands separator and "." as decimal
// separator, rounded to precision significant digits and shown with
// decimals decimals; a value with more integer digits than precision is
// written in exponent form ("1.5E12").
std::string FeeNumberText(double value, int precision, int decimals);

// The translation of key formatted with args; the built-in text
// defaultText when the translation does not fit the arguments.
std::string FormatTranslated(TServerUser& session, const std::string& key, const std::string& defaultText,
                             const std::vector<Variant>& args);

// Compares two fees by a grid column: -1, 0 or 1 ascending ('A'), negated
// for 'D'. Column 0 checked, 1 code (as integers when both are integers
// other than "-1", else text without letter case), 2 description (text
// without letter case), 3 schedule amount, 4 reduction, 5 quantity, 6
// amount; other columns compare equal. A missing fee (nullptr) compares
// equal to everything.
int CompareFees(const To3Fee* a, const To3Fee* b, int column, char sortType);

// The classic in-place quicksort by CompareFees: the middle position is the
// pivot, which follows its item when that is exchanged; not stable. items
// holds To3Fee* or To3Object* (an object that is no fee compares equal).
template <class T>
void QuickSortFees(std::vector<T*>& items, int column, char sortType);

class TFeeDataList : public TDGDataListServer {
  KUVO_CLASS_INFO(TFeeDataList, TDGDataListServer)

 public:
  // rows: the manager's rows (not owned); fees: the session's fee lines.
  TFeeDataList(TServerUser& session, To3Fees* fees, TFeeRows* rows);

  // Sends the row count (1 with the empty text when there are no rows) and
  // a full refresh.
  void RefreshRows();
  // ".Columns[n].ReadOnly" for each column n.
  void SetColumnsReadOnly(const std::vector<int>& columns, bool readOnly);
  // The client grid's set-up: properties, columns, editors, titles.
  void InitGrid() override;
  // Sorts by the column when CanSort holds; true when it sorted.
  bool Sort(int32_t column, char sortType) override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;

  // True with rows, a column from 1 and the sort type 'A' or 'D'.
  bool CanSort(int32_t column, char sortType) const;
  // Sorts the rows by the stored column and sort type when they allow it.
  void SortRows();

  // Whether the client initialised the grid (its path is known).
  bool GridInitialised() const { return !TableName().empty(); }
  // Queues the grid property path + property = value (nothing before the
  // client initialised the grid).
  void SetGridProperty(const std::string& property, Variant value);

  int32_t SortColumn() const { return sort_column_; }
  char SortType() const { return sort_type_; }
  void SetFees(To3Fees* fees) { fees_ = fees; }

 private:
  TFeeRows* rows_;  // not owned
  int32_t sort_column_ = 1;
  char sort_type_ = 'A';
  To3Fees* fees_;  // the model's
};

// ---- template definition ---------------------------------------------------------------------------

const To3Fee* AsFee(const To3Object* object);
inline const To3Fee* AsFee(const To3Fee* fee) { return fee; }

template <class T>
void QuickSortFees(std::vector<T*>& items, int column, char sortType) {
  auto compare = [&](int i, int j) { return CompareFees(AsFee(items[i]), AsFee(items[j]), column, sortType); };
  // Recursion on the left part, a loop over the right part.
  auto sort = [&](auto& self, int l, int r) -> void {
    int i = l;
    do {
      i = l;
      int j = r;
      int p = (l + r) / 2;
      do {
        while (compare(i, p) < 0) ++i;
        while (compare(j, p) > 0) --j;
        if (i <= j) {
          if (i != j) std::swap(items[i], items[j]);
          if (p == i) {
            p = j;
          } else if (p == j) {
            p = i;
          }
          ++i;
          --j;
        }
      } while (i <= j);
      if (l < j) self(self, l, j);
      l = i;
    } while (i < r);
  };
  if (items.size() > 1) sort(sort, 0, static_cast<int>(items.size()) - 1);
}

}  // namespace kuvo
