/*
 * Connects the validation model to the client's pane grid. The constructor asks the client for the
 * pane, registers a TDataListValid under kValidDataListName and binds the grid to it. Update
 * refills the TValidationPages model, and RefreshGrid sends the caption, the row count and a
 * redraw; the client then reads each cell through GetCell from the shown page. While refreshes are
 * off, grid_stale_ remembers a skipped refresh. The destructor unbinds and unregisters the data
 * list before it frees the client pane.
 */
#include "FormValidManager.h"

#include "ServerUser.h"
#include "StrUtils.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The window colour of the client's grid cells.
constexpr int32_t kClWindow = -16777211;

// One property write for one grid column: the column index, the property name that follows
// "Columns[n]." and the value to send.
struct TColumnSetting {
  int column;
  const char* property;
  Variant value;
};

// The pane grid's column settings, in the order they are sent.
std::vector<TColumnSetting> ValidColumnSettings() {
  return {
      {0, "Width", Variant(int32_t{15})},       {0, "VertAlign", Variant("vaCenter")},
      {0, "ColumnType", Variant("csImage")},    {0, "ImageInvert", Variant(true)},
      {0, "FixedWidth", Variant(true)},         {1, "Width", Variant(int32_t{1})},
      {1, "FixedWidth", Variant(true)},         {2, "Width", Variant(int32_t{15})},
      {2, "FixedWidth", Variant(true)},         {2, "VertAlign", Variant("vaCenter")},
      {2, "ColumnType", Variant("csImage")},    {3, "Width", Variant(int32_t{3})},
      {3, "FixedWidth", Variant(true)},         {3, "WordWrap", Variant(false)},
      {3, "FontStyle", Variant("[fsBold]")},    {4, "Width", Variant(int32_t{8})},
      {4, "VertAlign", Variant("vaTopJustify")}, {4, "ColumnType", Variant("csImage")},
      {4, "FixedWidth", Variant(true)},         {4, "ImageInvert", Variant(true)},
      {5, "Width", Variant(int32_t{375})},
  };
}

}  // namespace

// ---- TDataListValid ---------------------------------------------------------------------------

TDataListValid::TDataListValid(TServerUser& session, TFormValidManager& manager)
    : TDGDataListServer(session), manager_(manager) {}

void TDataListValid::InitGrid() {
  const std::string& grid = TableName();
  TServerUser& session = Session();
  session.SetOutput(grid + ".DefaultRowHeight", Variant(int32_t{18}));
  session.SetOutput(grid + ".ColCount", Variant(int32_t{6}));
  for (const TColumnSetting& s : ValidColumnSettings())
    session.SetOutput(grid + ".Columns[" + std::to_string(s.column) + "]." + s.property, s.value);
  // The grid starts with one row and is flagged empty until RefreshGrid sends the real count.
  session.SetOutput(grid + "._RowCount", Variant(int32_t{1}));
  session.SetOutputStr(grid + "._RedrawSize", "");
  SetEmptyGrid(true);
  SetEmptyStr("");
}

void TDataListValid::GetCell(int32_t col, int32_t row, int32_t& a, int32_t& /*b*/, int32_t& c,
                             std::string& text) {
  TValidationPages* pages = manager_.Pages();
  if (!pages) return;
  // Every cell gets the window colour in c; a row past the shown page's rows keeps the text it was
  // passed.
  c = kClWindow;
  if (row < pages->RowCount()) text = pages->GetCellText(row, col);
  // A header's level text in column 3 sets a to 3. Column 4 shows "bullet2" only on rows whose
  // column 5 holds a message, so message rows get the bullet and header rows do not.
  if (col == 3 && !Trim(text).empty()) a = 3;
  if (col == 4 && !pages->GetCellText(row, 5).empty()) text = "bullet2";
}

// ---- TFormValidManager ------------------------------------------------------------------------

TFormValidManager::TFormValidManager(TServerUser& session, To3Application* application)
    : session_(session) {
  pages_ = std::make_unique<TValidationPages>(session, application);
  session.SetOutput("Client._CreateFormModal", Variant::Array({Variant("FrmValid"), Variant("FormValid")}));
  data_list_ = std::make_unique<TDataListValid>(session, *this);
  session.AddDataList(kValidDataListName, data_list_.get());
  session.SetOutputStr("FormValid.sgdValid.DataList", kValidDataListName);
  refresh_enabled_ = true;
}

TFormValidManager::~TFormValidManager() {
  if (data_list_) {
    session_.SetOutputStr("FormValid.sgdValid.DataList", "");
    // Out of the session's table before it is freed: no grid event reaches it.
    session_.RemoveDGDataListServer(kValidDataListName);
    data_list_.reset();
  }
  // The client pane is freed only after its grid has been unbound from the data list.
  session_.SetOutputStr("FormValid._Free", "");
  pages_.reset();
}

std::string TFormValidManager::GetCaption() {
  To3Application* application = GetApplication();
  if (!application) return "";
  To3Page* active = application->ActivePage();
  return session_.DictionaryWord("FrmValidBase.GetFormCaption.2", "Validation Messages") + "/" +
         (active ? active->Content() : std::string());
}

void TFormValidManager::RefreshGrid() {
  if (!pages_ || !data_list_) return;
  grid_stale_ = false;
  session_.SetOutputStr("FormValid.Caption", GetCaption());
  int32_t rows = pages_->RowCount();
  data_list_->SetEmptyGrid(rows == 0);
  session_.SetOutput(data_list_->TableName() + "._RowCount", Variant(rows));
  data_list_->RefreshData(0, -1);
}

void TFormValidManager::Update() {
  if (!pages_ || !GetApplication() || !data_list_) return;
  std::string shownBefore = pages_->CurrentPageName();
  bool changed = pages_->Update();
  // The redraw is skipped only when all of these hold: the lines are unchanged, the grid has rows,
  // the active page is the one shown before and no deferred change is pending. For example, a
  // switch from page A to page B with no new messages still redraws, because ActivePageName now
  // reads B while shownBefore was A.
  if (!changed && !data_list_->EmptyGrid() && pages_->ActivePageName() == shownBefore && !grid_stale_) return;
  if (refresh_enabled_) {
    RefreshGrid();
  } else {
    grid_stale_ = true;  // the model moved on without the grid
  }
}

void TFormValidManager::ToggleRow(int row) {
  if (!pages_) return;
  pages_->ToggleRow(row);
  // Toggling changes the shown page's row count, so the grid is refreshed here even while
  // RefreshEnabled is off.
  RefreshGrid();
}

void TFormValidManager::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  session_.SetOutput("FormValid.Visible", Variant(value));
}

}  // namespace kuvo
