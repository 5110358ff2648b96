/*
 * Serves the grid data lists of a session: HandleGridEvent picks an action from the upper-cased
 * event name's position in kGridEvents, reads the event's INPUT values, clamps the client's
 * numbers and calls the virtual operations that subclasses override. GetData gathers cells through
 * GetCell, joins them with FormatCell and queues the whole block as one output. The session's
 * AddDataList registers a grid under a name and tells the client to create its half and name its
 * events; RemoveDGDataListServer drops the grid and frees that client half.
 */
#include "DataListServer.h"

#include <algorithm>
#include <climits>

#include "Errors.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// The client's event names in one text; where an event name is found selects
// the action (a part of a name selects the first event that contains it).
constexpr std::string_view kGridEvents = "ONINITGRID ONCLOSEGRID ONGETDATA ONSORT ONDLDBLCLICKONSAVEPARAMS";
// The values are the 1-based offsets of each name in kGridEvents; a position that is not one of
// them does nothing.
enum GridEventPos : size_t {
  kInitGrid = 1,
  kCloseGrid = 12,
  kGetData = 24,
  kSort = 34,
  kDblClick = 41,
  kSaveParams = 53,
};

constexpr const char* kClientEvents[] = {"OnInitGrid", "OnCloseGrid", "OnGetData",
                                         "OnSort",     "OnDLDblClick", "OnSaveParams"};

// -1 stands for "no value" and is sent as a single blank so that the fields after it keep their
// places.
void AppendNumberOrBlank(std::string& out, int32_t v) {
  if (v == -1) {
    out += ' ';
  } else {
    out += std::to_string(v);
  }
}

}  // namespace

TDGDataListServer::TDGDataListServer(TServerUser& session) : session_(session) {}

std::string TDGDataListServer::FormatCell(const std::string& text, int32_t a, int32_t b, int32_t c) {
  // An empty text is sent as one blank.
  std::string cell = text.empty() ? std::string(" ") : text;
  if (a == -1 && b == -1 && c == -1) return cell;
  cell += "^^";
  AppendNumberOrBlank(cell, a);
  // b is written when it or c is set, so c always lands in the fourth field: a=1, b=-1, c=3 on "x"
  // gives "x^^1^^ ^^3".
  if (b != -1 || c != -1) {
    cell += "^^";
    AppendNumberOrBlank(cell, b);
  }
  if (c != -1) {
    cell += "^^";
    cell += std::to_string(c);
  }
  return cell;
}

void TDGDataListServer::GetData(int32_t beginRow, int32_t count, int32_t colCount) {
  std::string block;
  // Rows past the largest 32-bit row number do not exist.
  const int64_t end = std::min<int64_t>(int64_t{beginRow} + count, int64_t{INT32_MAX} + 1);
  for (int64_t row = beginRow; row < end; ++row) {
    for (int32_t col = 0; col < colCount; ++col) {
      std::string text;
      int32_t a = -1, b = -1, c = -1;
      GetCell(col, static_cast<int32_t>(row), a, b, c, text);
      block += FormatCell(text, a, b, c);
      // Every cell, the last included, ends with ">|<".
      block += ">|<";
    }
  }
  // Line breaks inside cell texts are sent as "<|>".
  if (block.find("\r\n") != std::string::npos) block = ReplaceAll(block, "\r\n", "<|>");
  session_.SetOutputStr(list_name_ + ".TempData", std::move(block));
}

void TDGDataListServer::HandleGridEvent(const std::string& event) {
  switch (Pos(UpperCase(event), kGridEvents)) {
    case kInitGrid:
      table_name_ = session_.GetInputStr("Table");
      InitGrid();
      break;
    case kCloseGrid:
      CloseGrid();
      break;
    case kGetData: {
      // The client's numbers are clamped: one request builds a bounded block.
      int32_t cols = std::clamp(session_.GetInputInt("Col"), 0, kMaxGridColumns);
      // The cell limit caps the rows: 256 columns allow 200000 / 256 = 781 rows; with 0 columns
      // the row cap alone applies, and no cells are built.
      int32_t rowLimit = cols > 0 ? std::min(kMaxGridBlockRows, kMaxGridBlockCells / cols) : kMaxGridBlockRows;
      int32_t rows = std::clamp(session_.GetInputInt("Count"), 0, rowLimit);
      GetData(session_.GetInputInt("BeginRow"), rows, cols);
      break;
    }
    case kSort: {
      int32_t col = session_.GetInputInt("Col");
      std::string sortType = session_.GetInputStr("SortType");
      // A missing SortType sorts as 'A'; "Sort" is queued only when the grid reports that it
      // sorted.
      if (Sort(col, sortType.empty() ? 'A' : sortType[0])) session_.SetOutput("Sort", Variant(true));
      break;
    }
    case kDblClick:
      DLDblClick(session_.GetInputInt("Col"), session_.GetInputInt("Row"));
      break;
    case kSaveParams:
      // The widths are stored before SaveParams so that the override can read them.
      ParseColumnWidths(session_.GetInputStr("ColumnsWidth"));
      SaveParams();
      break;
    default:
      break;
  }
}

void TDGDataListServer::SetEmptyGrid(bool empty) {
  empty_grid_ = empty;
  session_.SetOutputStr(list_name_ + ".EmptyGrid", empty ? "true" : "false");
}

void TDGDataListServer::SetEmptyStr(const std::string& text) {
  empty_str_ = text;
  session_.SetOutputStr(list_name_ + ".EmptyStr", text);
}

void TDGDataListServer::RefreshData(int32_t firstRow, int32_t rowCount) {
  session_.SetOutput(list_name_ + "._RefreshData", Variant::Array({Variant(firstRow), Variant(rowCount)}));
}

void TDGDataListServer::SetColumnWidth(int32_t column, int32_t width) {
  if (column < 0 || column >= kMaxGridColumns)
    throw EListError("List index out of bounds (" + std::to_string(column) + ")");
  if (column >= column_widths_.Count()) column_widths_.SetCount(column + 1);
  column_widths_.SetItem(column, width);
}

void TDGDataListServer::ParseColumnWidths(const std::string& text) {
  if (text.empty()) return;
  std::vector<std::string> fields = SplitFields(text, ",");
  // n is clamped to 0..kMaxGridColumns, so SetColumnWidth cannot throw here; "3,10,20" stores 10,
  // 20 and 0.
  int32_t n = std::clamp(StrToIntDef(Trim(fields[0]), 0), 0, kMaxGridColumns);
  for (int32_t i = 0; i < n; ++i) {
    size_t field = static_cast<size_t>(i) + 1;
    SetColumnWidth(i, field < fields.size() ? StrToIntDef(Trim(fields[field]), 0) : 0);
  }
}

// ---- the session's side ----------------------------------------------------------------------------

void TServerUser::AddDataList(const std::string& name, TDGDataListServer* grid) {
  grid->SetListName(name);
  data_lists_.Add(name, grid);
  // Tells the client to create its half under the same name and maps each client event to
  // "DLS_<name>_<event>", the form that SplitGridEventName takes apart.
  SetOutput("Client._Create", Variant::Array({Variant("TDGDataListClient"), Variant("nil"), Variant(name)}));
  for (const char* event : kClientEvents) SetOutputStr(name + "." + event, "DLS_" + name + "_" + event);
}

void TServerUser::RemoveDGDataListServer(const std::string& name) {
  // Runs under the session guard; the client half is freed even when no entry had that name.
  GuardSessionVoid("TServerUser.RemoveDGDataListServer", [&] {
    data_lists_.Remove(name);
    SetOutputStr(name + "._Free", "");
  });
}

}  // namespace kuvo
