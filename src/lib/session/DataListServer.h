#pragma once
// The server half of a client grid whose rows the server supplies on demand.
// The client asks for blocks of cells as it scrolls and reports sorting,
// double clicks and column widths through events "DLS_<list name>_<event>";
// the session routes them here (HandleGridEvent). Subclasses supply the cells
// through GetCell and act on the events through the other virtual operations.
//
// Ownership: a grid belongs to the object that created it (a manager of the
// session); the session's data-list table refers to it weakly. The owner
// removes it (TServerUser::RemoveDGDataListServer, which also frees the client
// half) before freeing it; a grid freed without that simply drops out of the
// table. The grid refers to its session, which outlives it.
//
// Not synchronised: used only within its session's events, under the session
// lock.
#include <cstdint>
#include <string>

#include "ClassInfo.h"
#include "DataListTable.h"
#include "Lists.h"

namespace kuvo {

class TServerUser;

// Limits on what a client may ask for in one request: the rows and columns of
// a block (also bounded by their product) and the columns of a width list.
inline constexpr int32_t kMaxGridBlockRows = 10000;
inline constexpr int32_t kMaxGridColumns = 256;
inline constexpr int32_t kMaxGridBlockCells = 200000;

class TDGDataListServer : public TKuvoObject, public IDataListServer {
  KUVO_CLASS_INFO(TDGDataListServer, TKuvoObject)

 public:
  explicit TDGDataListServer(TServerUser& session);
  ~TDGDataListServer() override = default;
  TDGDataListServer(const TDGDataListServer&) = delete;
  TDGDataListServer& operator=(const TDGDataListServer&) = delete;

  // Builds the block of rows beginRow .. beginRow + count - 1 and columns
  // 0 .. colCount - 1 and queues it as "<list name>.TempData".
  virtual void GetData(int32_t beginRow, int32_t count, int32_t colCount);
  virtual void InitGrid() {}
  virtual void CloseGrid() {}
  // Called after the column widths were stored.
  virtual void SaveParams() {}
  // True when the grid sorted itself by the column; the client then redraws.
  virtual bool Sort(int32_t /*col*/, char /*sortType*/) { return false; }
  virtual void DLDblClick(int32_t /*col*/, int32_t /*row*/) {}
  // The text and display attributes of one cell; the base leaves the preset
  // values (empty text, -1 attributes).
  virtual void GetCell(int32_t /*col*/, int32_t /*row*/, int32_t& /*a*/, int32_t& /*b*/, int32_t& /*c*/,
                       std::string& /*text*/) {}

  // The event part of a grid event name ("OnGetData" ...), INPUT filled.
  void HandleGridEvent(const std::string& event) override;

  void SetEmptyGrid(bool empty);
  void SetEmptyStr(const std::string& text);
  // Queues a redraw: 0 and -1 for the whole grid, a row and 1 for one row.
  void RefreshData(int32_t firstRow, int32_t rowCount);
  // Stores the width, extending the list with zeros up to the column.
  // EListError for a column outside 0 .. kMaxGridColumns - 1.
  void SetColumnWidth(int32_t column, int32_t width);
  // "n,w0,w1,...": widths for columns 0 .. n - 1; a missing or bad width is 0.
  void ParseColumnWidths(const std::string& text);

  bool EmptyGrid() const { return empty_grid_; }
  const std::string& EmptyStr() const { return empty_str_; }
  const TLList& ColumnWidths() const { return column_widths_; }
  TServerUser& Session() const { return session_; }
  const std::string& ListName() const { return list_name_; }
  void SetListName(std::string name) { list_name_ = std::move(name); }
  const std::string& TableName() const { return table_name_; }

  // One cell of a block: the text alone when a, b and c are all -1, else
  // "text^^a[^^b[^^c]]" with a -1 that must be written as a blank.
  static std::string FormatCell(const std::string& text, int32_t a, int32_t b, int32_t c);

 private:
  bool empty_grid_ = false;
  std::string empty_str_;
  TLList column_widths_;
  TServerUser& session_;
  std::string list_name_;
  std::string table_name_;
};

}  // namespace kuvo
