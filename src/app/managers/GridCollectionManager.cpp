/*
 * Serves a grid collection to the client as a draw grid. The constructor names the grid and its
 * data list after the collection's control on its page, then registers the data list and four
 * event handlers. InitGrid sets up one column per template, and RefreshRows publishes the row
 * count and button states. Editor events read Row and Col from the input, then either put a cell's
 * value into the editor or write the edited text back. New and Delete add or remove To3Row
 * children of the collection and republish the rows. Unbind, run by the destructor or when the
 * grid is freed, undoes the client binding and the data list registration.
 */
#include "GridCollectionManager.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "AppLog.h"
#include "User.h"
#include "o3Pages.h"

namespace kuvo {

namespace {
// The system colour code of the window background.
constexpr int32_t kEditorColor = -16777211;
}  // namespace

To3GridCollectionManager::To3GridCollectionManager(TUser& session, To3GridCollection* grid)
    : TDGDataListServer(session), grid_(grid), user_(session), handlers_(session, this) {
  // Without a grid nothing is watched or bound, and RowCount later reports 0.
  if (!grid_) return;
  grid_->AddWatcher(this);
  To3Object* page = FindSelfOrParentOfClass(grid_, To3Page::StaticClassInfo());
  if (!page) return;  // never bound: the client's grid stays empty
  page_name_ = page->ControlName();
  control_name_ = grid_->ControlName();
  // A control named "Items" gives the grid "ItemsDrawGrid" and the data list "ItemsDataList".
  grid_name_ = control_name_ + "DrawGrid";
  data_list_name_ = control_name_ + "DataList";
  const std::string pg = page_name_ + ".";
  user_.SetOutputStr(pg + control_name_ + ".DrawGrid.Name", grid_name_);
  user_.AddDataList(data_list_name_, this);
  user_.SetOutputStr(pg + grid_name_ + ".DataList", data_list_name_);
  Bind(grid_name_, "OnBeginEditorClick", [this] { OnBeginEditorClick(); });
  Bind(grid_name_, "OnEndEditorClick", [this] { OnEndEditorClick(); });
  Bind(control_name_, "OnNewClick", [this] { OnNewClick(); });
  // Delete also carries the grid's selected row (_Row), which OnDeleteClick reads back.
  Bind(control_name_, "OnDeleteClick", [this] { OnDeleteClick(); }, grid_name_ + "._Row");
}

To3GridCollectionManager::~To3GridCollectionManager() {
  // Errors from Unbind are logged and swallowed so that they never leave the destructor.
  try {
    Unbind();
  } catch (...) {
    LogCurrentAppError("To3GridCollectionManager.Destroy");
  }
}

void To3GridCollectionManager::Bind(const std::string& control, const std::string& event,
                                    std::function<void()> body, const std::string& values) {
  // The handler name is control_event, for example "ItemsDrawGrid_OnBeginEditorClick"; the client
  // is told to call it for that event.
  const std::string name = control + "_" + event;
  user_.SetOutputStr(page_name_ + "." + control + "." + event, name);
  handlers_.Register(name, std::move(body));
  // Values to send with the event are requested through Client._EventFunction as "name||values".
  if (!values.empty()) user_.SetOutputStr("Client._EventFunction", name + "||" + values);
}

void To3GridCollectionManager::Unbind() {
  handlers_.Release();
  if (grid_) {
    // The grid's manager is cleared only while it still points here, so another manager set on the
    // grid is kept.
    if (grid_->Manager() == static_cast<TCustomManager*>(this)) grid_->SetManager(nullptr);
    grid_->RemoveWatcher(this);
    grid_ = nullptr;
  }
  // An empty data list name means never bound or already unbound, so the client-side steps run at
  // most once.
  if (data_list_name_.empty()) return;
  user_.SetOutputStr(page_name_ + "." + grid_name_ + ".DataList", "");
  if (user_.DataLists().Find(data_list_name_) == static_cast<IDataListServer*>(this))
    user_.RemoveDGDataListServer(data_list_name_);
  data_list_name_.clear();
}

void To3GridCollectionManager::WatchedObjectGone(To3Object& object) {
  // grid_ is nulled before Unbind runs, so Unbind does not touch the grid that is being freed.
  if (&object != grid_) return;
  grid_ = nullptr;
  Unbind();
  LeaveManagerList(user_, this);  // last: may free this manager
}

int32_t To3GridCollectionManager::RowCount() const { return grid_ ? grid_->ChildCount() : 0; }

To3Object* To3GridCollectionManager::Cell(int32_t row, int32_t col) const {
  // Rows are the grid's children by index and columns are its templates; the cell is looked up by
  // the template's name.
  if (!grid_ || row < 0 || row >= RowCount() || col < 0 || col >= grid_->TemplateCount()) return nullptr;
  return FindChildByName(grid_->GetChild(row), grid_->GetTemplate(col)->Name());
}

void To3GridCollectionManager::InitGrid() {
  if (!grid_) return;
  const std::string& t = TableName();
  const int32_t n = grid_->TemplateCount();
  SetEmptyStr(user_.DictionaryWord("LibGrid.DrawGridName.EmptyStr", "There are no items to show in this view"));
  user_.SetOutput(t + ".DrawLines", Variant(false));
  user_.SetOutput(t + ".ColCount", Variant(n));
  user_.SetOutput(t + ".TitleVisible", Variant(true));
  user_.SetOutput(t + ".RowSelect", Variant(true));
  user_.SetOutput(t + ".TwoColors", Variant(true));
  // Every column gets the same width, alignment and editable Te3_Edit editor; only the caption,
  // taken from its template, differs.
  for (int32_t i = 0; i < n; ++i) {
    const std::string p = t + ".Columns[" + std::to_string(i) + "]";
    user_.SetOutput(p + ".Width", Variant(int32_t{4}));
    user_.SetOutputStr(p + ".Title.Caption", grid_->GetTemplate(i)->Content());
    user_.SetOutput(p + ".Alignment", Variant(int32_t{2}));
    user_.SetOutput(p + ".ReadOnly", Variant(false));
    user_.SetOutputStr(p + ".ClassEditor", "Te3_Edit");
    user_.SetOutput(p + ".Editor.BorderStyle", Variant(int32_t{0}));
    user_.SetOutput(p + ".Editor.Alignment", Variant(int32_t{2}));
    user_.SetOutput(p + ".Editor.EditType", Variant(int32_t{0}));
    user_.SetOutput(p + ".Editor.Color", Variant(kEditorColor));
  }
  RefreshRows();
  user_.SetOutputStr(t + "._ReDrawSize", "");
}

void To3GridCollectionManager::RefreshRows() {
  const std::string& t = TableName();
  const std::string ctl = page_name_ + "." + control_name_;
  const bool rows = RowCount() > 0;
  // With no rows the grid shows its empty text and the delete and edit buttons are disabled;
  // _RowCount is sent only when there are rows.
  SetEmptyGrid(!rows);
  user_.SetOutput(t + ".FixedCols", Variant(int32_t{0}));
  if (rows) user_.SetOutput(t + "._RowCount", Variant(RowCount()));
  user_.SetOutput(ctl + ".DeleteButtonEnabled", Variant(rows));
  user_.SetOutput(ctl + ".EditButtonEnabled", Variant(rows));
  RefreshData(0, -1);
}

void To3GridCollectionManager::GetCell(int32_t col, int32_t row, int32_t& /*a*/, int32_t& /*b*/, int32_t& /*c*/,
                                       std::string& text) {
  if (To3Object* cell = Cell(row, col)) text = cell->GetValue();
}

void To3GridCollectionManager::OnBeginEditorClick() {
  const std::optional<int32_t> row = InputNumber(user_, "Row");
  const std::optional<int32_t> col = InputNumber(user_, "Col");
  // When grid_ is null, RowCount() is 0, so the row test fails before grid_ is dereferenced.
  if (!row || !col || *row < 0 || *row >= RowCount() || *col < 0 || *col >= grid_->TemplateCount()) return;
  // A row without a cell for the column edits an empty text.
  To3Object* cell = Cell(*row, *col);
  user_.SetOutputStr(page_name_ + "." + grid_name_ + ".Columns[" + std::to_string(*col) + "].Editor.Text",
                     cell ? cell->GetValue() : "");
}

void To3GridCollectionManager::OnEndEditorClick() {
  if (!SessionMayEdit(user_)) return;
  const std::optional<int32_t> row = InputNumber(user_, "Row");
  const std::optional<int32_t> col = InputNumber(user_, "Col");
  // Cell does the range checks, so a missing or out-of-range row or column leaves every cell
  // unchanged.
  To3Object* cell = row && col ? Cell(*row, *col) : nullptr;
  if (!cell) return;
  cell->SetValue(user_.GetInputStr("Text"));
  RefreshData(*row, 1);
}

void To3GridCollectionManager::OnNewClick() {
  if (!grid_ || !SessionMayEdit(user_)) return;
  To3Row* row = To3Object::CreateNamed<To3Row>(*grid_, grid_->Name() + "_row");
  // Each column template is cloned with the new row as its first argument, giving the row one cell
  // per column.
  for (int i = 0; i < grid_->TemplateCount(); ++i) grid_->GetTemplate(i)->Clone(row, nullptr);
  RefreshRows();
}

void To3GridCollectionManager::OnDeleteClick() {
  if (!grid_ || !SessionMayEdit(user_)) return;
  const std::optional<int32_t> row = InputNumber(user_, grid_name_ + "._Row");
  if (!row || *row < 0 || *row >= RowCount()) return;
  To3Object* gone = grid_->GetChild(*row);
  // The child is detached first; the unique_ptr frees it at scope end, after RefreshRows has
  // republished the count.
  grid_->RemoveChild(gone);
  std::unique_ptr<To3Object> freed(gone);
  RefreshRows();
}

}  // namespace kuvo
