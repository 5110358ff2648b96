/*
 * Binds a fee panel to the model's fee collection and the fee grid. The constructor finds or
 * creates the collection, watches it, creates the data list over rows_, and reads the panel's
 * control names to register client events that route to member handlers. Activate reloads the
 * schedule for the collection's date and currency from the database, merges it into the fee lines,
 * then rebuilds the rows and the total and installs the change handler. rows_ is a filtered view
 * of the collection's children, shared with the data list, and is rebuilt after every change to
 * the lines. Unbind undoes all links, also when construction fails.
 */
#include "FeesManager.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Errors.h"
#include "Field.h"
#include "ListCash.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "UserOptions.h"
#include "ertFactory.h"
#include "ertProperty.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The client's keys.
constexpr int32_t kKeySpace = 32;
constexpr int32_t kKeyEnter = 13;

// The fee collection's child list, reordered in place by the code sort.
struct TFeeChildren : To3Object {
  // Returns the collection's own child vector by reference, so QuickSortFees reorders the children
  // themselves.
  static std::vector<To3Object*>& Of(To3Object& object) { return ChildList(object); }
};

// "Shift" of a key event names no shift key.
bool NoShiftKeys(const std::string& shift) { return shift.empty() || shift == "0" || shift == "[]"; }

// Marks a rule property for recalculation.
void MarkDirty(TertPropertyBase* property) {
  // A missing property is skipped.
  if (property) property->SetState(kErtDirty);
}

// What the grid's editors let the user type: the schedule amount with nine
// integer places and two decimals, a fixed reduction with six and two, a
// percentage up to 100 and a quantity with four integer places.
constexpr double kMaxFeeAmount = 999999999.99;
constexpr double kMaxFixedReduction = 999999.99;
constexpr double kMaxReductionPercent = 100;
constexpr double kMaxQuantity = 9999;

// The amount a line would come to, checked or not, with these values (the
// line's own formula).
double AmountWith(bool fixedReduction, double schedule, double reduction, double quantity) {
  // A -1 reduction counts as none. With schedule 100, quantity 2 and percentage reduction 0.15,
  // the amount is 100 × 2 × 0.85 = 170; with a fixed reduction of 15, it is (100 − 15) × 2 = 170.
  if (fixedReduction) return (schedule - reduction) * quantity;
  return schedule * quantity * (1 - (reduction == -1 ? 0 : reduction));
}

}  // namespace

// ---- creation and binding ---------------------------------------------------------------------------

TFeesManager::TFeesManager(TUser& user, To3FeesCollection& panel) : user_(user), panel_(&panel), handlers_(user, this) {
  To3Application* app = user_.Application.get();
  fees_ = app ? app->Fees() : nullptr;
  // Read before the try block; it only queries the database and leaves no watchers to undo.
  fee_app_ = LoadFeeApp();
  try {
    panel_->AddWatcher(this);
    // When the application has no fee collection, one named "Fees" is created, and the tree parts
    // are re-read before looking it up again.
    if (!fees_ && app) {
      To3Object::CreateNamed<To3Fees>(*app, "Fees");
      app->FindTreeParts();
      fees_ = app->Fees();
    }
    if (fees_) {
      fees_->SetManager(this);
      fees_->AddWatcher(this);
    }
    // The data list keeps a pointer to rows_, so every rebuild of rows_ is what the grid draws.
    data_list_ = std::make_unique<TFeeDataList>(user_, fees_, &rows_);
    // A collection without a currency takes the panel's.
    if (fees_ && fees_->Currency().empty()) fees_->SetCurrency(panel.Currency());
    page_ = static_cast<To3Page*>(FindSelfOrParentOfClass(&panel, To3Page::StaticClassInfo()));
    // Without a page control name, no control settings are read and no events are registered.
    if (page_ && !page_->ControlName().empty()) {
      page_control_ = page_->ControlName();
      ReadPanelSettings();
      RegisterEvents();
    }
  } catch (...) {
    // A throwing constructor runs no destructor, so watchers and registrations made so far are
    // undone here before rethrowing.
    Unbind();
    throw;
  }
}

TFeesManager::~TFeesManager() { Unbind(); }

void TFeesManager::Unbind() {
  // The grid is pointed away from the data list before the list's registration is removed.
  if (!grid_control_.empty()) SetControlProperty(grid_control_ + ".DataList", Variant(""));
  if (!data_list_name_.empty()) user_.RemoveDGDataListServer(data_list_name_);
  data_list_name_.clear();
  // The fee lines outlive the manager while the model is freed: none of
  // them may still call into it.
  if (fees_) {
    // Only handlers this manager installed are cleared, so change events owned by others stay in
    // place.
    for (To3Object* child : fees_->Children())
      if (child && handlers_.OwnsChangeEvent(*child)) child->SetOwnChangeEvent(nullptr);
    if (handlers_.OwnsChangeEvent(*fees_)) fees_->SetOwnChangeEvent(nullptr);
    // The manager link is cleared only while it still names this manager.
    if (fees_->Manager() == this) fees_->SetManager(nullptr);
    fees_->RemoveWatcher(this);
    fees_ = nullptr;
  }
  if (panel_) {
    if (panel_->Manager() == this) panel_->SetManager(nullptr);
    panel_->RemoveWatcher(this);
    panel_ = nullptr;
  }
  handlers_.Release();
  rows_.clear();
}

void TFeesManager::WatchedObjectGone(To3Object& object) {
  // Rows hold raw pointers to the freed lines, so they and the data list's fees are dropped
  // together.
  if (&object == fees_) {
    fees_ = nullptr;
    rows_.clear();
    if (data_list_) data_list_->SetFees(nullptr);
  }
  if (&object == panel_) panel_ = nullptr;
}

void TFeesManager::SetControlProperty(const std::string& path, Variant value) {
  // Paths are taken relative to the page control when one is known: with page "P", the path
  // "G.DataList" is sent as "P.G.DataList".
  user_.SetOutput(page_control_.empty() ? path : page_control_ + "." + path, std::move(value));
}

void TFeesManager::ReadPanelSettings() {
  SetFilter(panel_->FeesFilter());
  search_type_ = panel_->FeeSearchType();
  if (!panel_->CollectionControl().empty()) {
    collection_control_ = panel_->CollectionControl();
    // For a collection control "C", the grid is "CDrawGrid" and the data list "CDataList".
    grid_control_ = collection_control_ + "DrawGrid";
    data_list_name_ = collection_control_ + "DataList";
    SetControlProperty(collection_control_ + ".DrawGrid.Name", Variant(grid_control_));
    AddGridDataList();
  }
  // An empty name from the panel keeps the field's current value.
  auto copy = [](std::string& field, const std::string& name) {
    if (!name.empty()) field = name;
  };
  copy(filter_control_, panel_->FilterControl());
  copy(search_edit_control_, panel_->SearchEditControl());
  copy(search_combo_control_, panel_->SearchComboControl());
  copy(total_control_, panel_->TotalControl());
  copy(search_button_control_, panel_->SearchButtonControl());
  copy(date_control_, panel_->DateControl());
}

void TFeesManager::AddGridDataList() {
  if (grid_control_.empty()) return;
  // The data list is registered under its name before the grid is told to use that name.
  user_.AddDataList(data_list_name_, data_list_.get());
  SetControlProperty(grid_control_ + ".DataList", Variant(data_list_name_));
}

void TFeesManager::RegisterEvent(const std::string& control, const std::string& event,
                                 const std::vector<std::string>& inputs, void (TFeesManager::*handler)()) {
  // The event name joins the panel, control and event with underscores, for example "P_G_OnClick".
  // The handler is registered under that name.
  const std::string name = panel_->ControlName() + "_" + control + "_" + event;
  SetControlProperty(control + "." + event, Variant(name));
  handlers_.Register(name, [this, handler] { (this->*handler)(); });
  std::string joined;
  for (const std::string& input : inputs) {
    if (!joined.empty()) joined += "||";
    // An input without a dot belongs to the control itself, so for control "G", "_Row" becomes
    // "G._Row". Dotted inputs are sent as given.
    joined += input.find('.') == std::string::npos ? control + "." + input : input;
  }
  // The "||"-joined inputs are sent only when there are any.
  if (!joined.empty()) user_.SetOutput("Client._EventFunction", Variant::Array({Variant(name), Variant(joined)}));
}

void TFeesManager::RegisterEvents() {
  if (!grid_control_.empty()) {
    RegisterEvent(grid_control_, "OnSelectCell", {}, &TFeesManager::FeesGrid_OnSelectCell);
    RegisterEvent(grid_control_, "OnKeyDown", {"_Row"}, &TFeesManager::FeesGrid_OnKeyDown);
    RegisterEvent(grid_control_, "OnMouseDown", {"_Row", "MouseCol"}, &TFeesManager::FeesGrid_OnMouseDown);
    RegisterEvent(grid_control_, "OnBeginEditorClick", {}, &TFeesManager::FeesGrid_OnBeginEditorClick);
    RegisterEvent(grid_control_, "OnEndEditorClick", {}, &TFeesManager::FeesGrid_OnEndEditorClick);
  }
  if (!filter_control_.empty()) RegisterEvent(filter_control_, "OnChange", {"Code"}, &TFeesManager::cmbFilter_OnChange);
  if (!search_button_control_.empty() && !search_edit_control_.empty()) {
    std::vector<std::string> inputs;
    if (!search_combo_control_.empty()) inputs.push_back(search_combo_control_ + ".Code");
    inputs.push_back(search_edit_control_ + ".Text");
    // Sending the grid's current row lets a repeated search continue after it.
    inputs.push_back(grid_control_ + "._Row");
    RegisterEvent(search_button_control_, "OnClick", inputs, &TFeesManager::btnFind_OnClick);
    RegisterEvent(search_edit_control_, "OnKeyDown", inputs, &TFeesManager::edtSearch_OnKeyDown);
  }
}

// ---- schedule ---------------------------------------------------------------------------------------

std::string TFeesManager::LoadFeeApp() {
  TLocalDataSet* connection = user_.Connection();
  if (!connection) return {};
  std::unique_ptr<TLocalQuery> query = connection->NewLocalQuery();
  query->SetSQLText(
      "SELECT FEEAPP FROM LOCALIZE\n"
      "WHERE LO_TYPE = '1' AND FORMTYP = :FormTyp AND ID_PARENT = :Id_Parent");
  query->ParamByName("FormTyp").SetAsInteger(user_.Options().FormType);
  query->ParamByName("Id_Parent").SetAsInteger(user_.Options().Localize);
  query->Open();
  // Gives an empty string with no connection or no matching row.
  return query->Eof() ? std::string() : query->FieldByName("FEEAPP").AsString();
}

TDateTime TFeesManager::FindScheduleDate(TDateTime date) {
  TLocalDataSet* connection = user_.Connection();
  if (!connection || !fees_) return 0;
  std::unique_ptr<TLocalQuery> query = connection->NewLocalQuery();
  query->SetSQLText(
      "SELECT Max(FDate) as FDate FROM Fee\n"
      "WHERE FApp=:FApp AND FStruct=:FStruct\n"
      "AND FDate<=:FDate");
  query->ParamByName("FApp").SetAsString(fee_app_);
  query->ParamByName("FStruct").SetAsString(fees_->Currency());
  // floor drops the time of day, so the latest schedule on or before that day is found; 0 means
  // none.
  query->ParamByName("FDate").SetAsDateTime(std::floor(date));
  query->Open();
  if (query->Eof()) return 0;
  TField& field = query->FieldByName("FDate");
  return field.IsNull() ? 0 : field.AsDateTime();
}

void TFeesManager::Reload() {
  if (!fees_) return;
  const TDateTime date = FindScheduleDate(fees_->Date());
  fees_->AssignDate(date);
  const bool refresh = fees_->Refresh() && fees_->RefreshChanged();
  // Nothing is reloaded while the schedule date and currency are unchanged and no refresh is
  // pending.
  if (date == loaded_date_ && fees_->Currency() == loaded_currency_ && !refresh) return;
  if (fees_->ScheduleLoading()) {
    LoadFees();
    // Only a load that replaces an earlier one marks the schedule replaced; the first load does
    // not.
    if (loaded_date_ != 0 || !loaded_currency_.empty()) fees_->SetScheduleReplaced(true);
    // The lines are kept in ascending code order, numeric where codes are integers.
    if (fees_->ChildCount() > 0) QuickSortFees(TFeeChildren::Of(*fees_), 1, 'A');
    if (data_list_->GridInitialised()) RefreshGrid();
  }
  loaded_date_ = date;
  loaded_currency_ = fees_->Currency();
  ShowDate(true);
  // The grid set-up is sent again because the column titles carry the currency.
  if (data_list_->GridInitialised()) data_list_->InitGrid();
  // The fees are recalculated first, then the dirty properties, and the changed values are pushed
  // last.
  if (refresh && user_.Factory) {
    user_.Factory->Properties().RecalculateFees();
    user_.Factory->Properties().RecalculateDirty();
    user_.Factory->PushChangedValues();
  }
}

void TFeesManager::LoadFees() {
  if (!panel_ || !fees_) return;
  // Held until the merge ends, whatever another session's day change does.
  std::shared_ptr<const TFeeList> list = FeesListCash().GetFeeList(user_, panel_->DBCursor(), fee_app_, *fees_);
  if (!list) return;
  const bool refresh = fees_->Refresh() && fees_->RefreshChanged();
  const bool import = user_.Application && user_.Application->LoadMode() == To3Application::TLoadMode::lmImport;
  bool amountsChanged = false;
  std::unordered_set<std::string> codes;
  for (const TFeeData& data : *list) {
    codes.insert(data.Code);
    To3Fee* fee = nullptr;
    for (To3Object* child : fees_->Children()) {
      auto* f = dynamic_cast<To3Fee*>(child);
      // Existing lines are matched by code with a linear search over the children for each
      // schedule entry.
      if (f && f->Code() == data.Code) {
        fee = f;
        break;
      }
    }
    const bool isNew = fee == nullptr;
    if (fee) {
      // On import, unless amounts are unlocked, an existing line is reset to quantity 1, no
      // reduction and the schedule amount.
      if (!fees_->FeeAmountUnlocked() && import) {
        fee->SetQuantity(1);
        fee->SetReduction(fee->FixedReduction() ? 0 : -1);
        fee->SetFeeSchedule(data.Amount);
      }
    } else {
      // New lines are cloned from the first template and start unchecked, with quantity 1, no
      // reduction and a fixed amount.
      fee = dynamic_cast<To3Fee*>(fees_->GetFeeTemplate(0)->Clone(fees_, nullptr));
      if (!fee) throw EConvertError("The fee template does not make fee lines");
      fee->SetChecked(false);
      fee->SetReduction(-1);
      fee->SetQuantity(1);
      fee->SetFeeReadOnly(false);
      fee->SetVisible(true);
      fee->SetCheckEditable(true);
      fee->SetAmountEditable(false);
      fee->SetCode(data.Code);
    }
    fee->SetDescription(data.Name);
    // An amount the user may edit keeps its value on existing lines; other amounts follow the
    // schedule.
    if (isNew || !fee->AmountEditable()) {
      fee->SetFeeSchedule(data.Amount);
      // On refresh the reduction resets to 0 for a fixed reduction and to -1, none, for a
      // percentage.
      if (refresh) fee->SetReduction(fee->FixedReduction() ? 0 : -1);
      amountsChanged = true;
    }
    fee->SetInitial(data.Initial);
    if (isNew) {
      // A code that is not an integer gives the ID -1.
      fee->SetID(TryStrToInt(data.Code).value_or(-1));
      for (const TO3RulePropertyEntry& entry : fee->RuleProperties()) MarkDirty(entry.property);
    }
  }
  // Lines no longer in the schedule go (from the last to the first).
  for (int i = fees_->ChildCount() - 1; i >= 0; --i) {
    if (i >= fees_->ChildCount()) continue;
    auto* fee = dynamic_cast<To3Fee*>(fees_->GetChild(i));
    if (fee && codes.count(fee->Code()) == 0) delete fee;
  }
  BuildRows();  // the rows may have named freed lines
  // Properties of the first template keyed by the code "*" are marked for recalculation.
  if (fees_->TemplateCount() > 0)
    for (const auto& [code, property] : fees_->GetFeeTemplate(0)->CodeRuleProperties())
      if (code == "*") MarkDirty(property);
  if (amountsChanged && user_.Factory) user_.Factory->Properties().RecalculateFees();
}

// ---- rows, total, controls --------------------------------------------------------------------------

void TFeesManager::BuildRows() {
  rows_.clear();
  if (!fees_) return;
  for (To3Object* child : fees_->Children()) {
    auto* fee = dynamic_cast<To3Fee*>(child);
    if (!fee || !fee->Visible()) continue;
    // ffInitial keeps only initial lines and ffSelected only checked ones; hidden lines never
    // show.
    if ((filter_ == TFeeFilter::ffInitial && !fee->Initial()) || (filter_ == TFeeFilter::ffSelected && !fee->Checked()))
      continue;
    rows_.push_back(fee);
  }
}

void TFeesManager::SetFilter(TFeeFilter filter) {
  // An unchanged filter leaves rows_ as it is.
  if (filter == filter_) return;
  filter_ = filter;
  BuildRows();
}

void TFeesManager::RefreshGrid() {
  BuildRows();
  // Sorting must follow BuildRows, which restores the children's order.
  data_list_->SortRows();
  if (data_list_->GridInitialised()) {
    data_list_->RefreshRows();
    data_list_->SetGridProperty(".TwoColors", Variant(true));
  }
  UpdateTotal();
}

void TFeesManager::UpdateTotal() {
  if (total_control_.empty() || !fees_) return;
  total_ = 0;
  checked_count_ = 0;
  // Only the checked lines among the shown rows count toward the total and the count.
  for (const To3Fee* fee : rows_) {
    if (!fee->Checked()) continue;
    total_ += fee->Amount();
    ++checked_count_;
  }
  // A total that is not a number never equals itself: stored, every
  // change event would set it again without end.
  if (!std::isfinite(total_)) total_ = 0;
  // The collection is written only on a difference, since its change event runs back into this
  // method through RefreshGrid.
  if (fees_->AmountTotal() != total_) fees_->SetAmountTotal(total_);
  const std::string currency =
      user_.DictionaryWord("LibFees.FeesCollection.Currency." + fees_->Currency(), fees_->Currency());
  SetControlProperty(
      total_control_ + ".Caption",
      Variant(FormatTranslated(user_, "LibFees.FeesCollection.Label.AmountTotal", "(%0:d Fees) %1:s %2:s",
                               {Variant(checked_count_), Variant(currency), Variant(FeeNumberText(total_, 19, 2))})));
}

void TFeesManager::ShowDate(bool show) {
  if (date_control_.empty()) return;
  // A hidden date, or a zero date, shows an empty caption.
  const bool shown = show && fees_ && fees_->Date() != 0;
  SetControlProperty(date_control_ + ".Caption", Variant(shown ? DateToDotText(fees_->Date()) : std::string()));
}

void TFeesManager::InitControls() {
  if (!collection_control_.empty()) {
    // The collection's own New and Delete buttons are hidden.
    SetControlProperty(collection_control_ + "New.Visible", Variant(false));
    SetControlProperty(collection_control_ + "Delete.Visible", Variant(false));
  }
  // A combo box shows the panel's setting; its model object gets the same.
  auto showCode = [this](const std::string& control, int value) {
    const std::string text = std::to_string(value);
    SetControlProperty(control + ".Code", Variant(text));
    // The bound object is looked for in the panel first, then in the whole application.
    To3Object* bound = panel_ ? panel_->FindByControlName(control) : nullptr;
    if (!bound && user_.Application) bound = user_.Application->FindByControlName(control);
    if (bound) bound->SetValue(text);
  };
  if (panel_ && !filter_control_.empty()) showCode(filter_control_, static_cast<int>(panel_->FeesFilter()));
  if (panel_ && !search_combo_control_.empty())
    showCode(search_combo_control_, static_cast<int>(panel_->FeeSearchType()));
  if (!search_button_control_.empty()) SetControlProperty(search_button_control_ + ".Glyph", Variant("search_small"));
  ShowDate(true);
}

void TFeesManager::Activate() {
  // Loading comes first, so the change handler installed below does not fire while lines are
  // merged.
  Reload();
  InitControls();
  RefreshGrid();
  if (!fees_) return;
  To3ChangeEvent event = handlers_.ChangeEvent([this](To3Object*, uint8_t) { Fees_OnChange(); });
  fees_->SetOwnChangeEvent(event);
  // The handler goes on the collection and on each fee line present now.
  for (To3Object* child : fees_->Children())
    if (dynamic_cast<To3Fee*>(child)) child->SetOwnChangeEvent(event);
}

To3Fee* TFeesManager::RowFee(int32_t row) const {
  // Any row outside rows_, including -1 for a missing input, gives nullptr.
  return row >= 0 && static_cast<size_t>(row) < rows_.size() ? rows_[static_cast<size_t>(row)] : nullptr;
}

bool TFeesManager::MayEdit() const { return SessionMayEdit(user_); }

void TFeesManager::ToggleChecked(int32_t row) {
  To3Fee* fee = RowFee(row);
  // Only lines marked check-editable toggle. Only this row and the total are redrawn; rows_ is not
  // rebuilt.
  if (!fee || !fee->CheckEditable()) return;
  fee->SetChecked(!fee->Checked());
  data_list_->RefreshData(row, 1);
  UpdateTotal();
}

// ---- handlers ---------------------------------------------------------------------------------------

void TFeesManager::FeesGrid_OnSelectCell() {
  To3Fee* fee = RowFee(InputNumber(user_, "Row").value_or(-1));
  if (!fee || !fees_) return;
  fees_->SetSelectedFee(fee);
  // The schedule and reduction columns open only for lines with an editable amount; quantity
  // follows the line's read-only flag.
  data_list_->SetColumnsReadOnly({3, 4}, !fee->AmountEditable());
  data_list_->SetColumnsReadOnly({5}, fee->FeeReadOnly());
}

void TFeesManager::FeesGrid_OnKeyDown() {
  const int32_t row = InputNumber(user_, grid_control_ + "._Row").value_or(-1);
  // Only Space with no modifier toggles the row.
  if (InputNumber(user_, "Key") != kKeySpace || !NoShiftKeys(user_.GetInputStr("Shift"))) return;
  if (MayEdit()) ToggleChecked(row);
}

void TFeesManager::FeesGrid_OnMouseDown() {
  const int32_t row = InputNumber(user_, grid_control_ + "._Row").value_or(-1);
  // Only a click in column 0, the check image, toggles the row.
  if (InputNumber(user_, grid_control_ + ".MouseCol") != 0) return;
  if (MayEdit()) ToggleChecked(row);
}

void TFeesManager::FeesGrid_OnBeginEditorClick() {
  const std::optional<int32_t> col = InputNumber(user_, "Col");
  To3Fee* fee = RowFee(InputNumber(user_, "Row").value_or(-1));
  if (!fee || !col) return;
  std::string text;
  if (*col == 3) {
    text = FloatToDotText(fee->FeeSchedule());
  } else if (*col == 4) {
    const std::string editor = grid_control_ + ".Columns[4].Editor.";
    const bool fixed = fee->FixedReduction();
    // A percentage reduction is edited as a whole percentage, so 0.15 shows as "15".
    text = FloatToDotText(fixed ? fee->Reduction() : fee->Reduction() * 100);
    // A fixed reduction gets a money editor limited to 0 through the schedule amount; a percentage
    // reduction gets a whole-number editor.
    user_.SetOutput(editor + "EditType", Variant(int32_t{fixed ? 2 : 1}));
    user_.SetOutput(editor + "IntegerPlaces", Variant(int32_t{fixed ? 6 : 2}));
    user_.SetOutput(editor + "DecimalPlaces", Variant(int32_t{fixed ? 2 : 0}));
    user_.SetOutput(editor + "MaxValue", fixed ? Variant(fee->FeeSchedule()) : Variant(int32_t{0}));
    if (fixed) user_.SetOutput(editor + "MinValue", Variant(int32_t{0}));
  } else if (*col == 5) {
    text = FloatToDotText(fee->Quantity());
  }
  SetControlProperty(grid_control_ + ".Columns[" + std::to_string(*col) + "].Editor.StrFloat", Variant(text));
}

void TFeesManager::FeesGrid_OnEndEditorClick() {
  // With no rows, only the total is redrawn.
  if (rows_.empty()) {
    UpdateTotal();
    return;
  }
  const std::optional<int32_t> row = InputNumber(user_, "Row");
  const std::optional<int32_t> col = InputNumber(user_, "Col");
  To3Fee* fee = RowFee(row.value_or(-1));
  if (!fee || !col) return;
  const std::string input = user_.GetInputStr("Text");
  // Blank input counts as 0. Text that is not a number, or is infinite, ends the handler without a
  // redraw.
  const std::optional<double> number = Trim(input).empty() ? std::optional<double>(0) : TryTextToFloat(input);
  if (!number || !std::isfinite(*number)) return;
  // The sign of the input is dropped, so -5 is taken as 5.
  const double x = std::fabs(*number);
  const bool writable = MayEdit();
  const bool fixed = fee->FixedReduction();
  double schedule = fee->FeeSchedule(), reduction = fee->Reduction(), quantity = fee->Quantity();
  bool allowed = false;
  switch (*col) {
    case 3:
      allowed = writable && fee->AmountEditable() && x <= kMaxFeeAmount;
      schedule = x;
      break;
    case 4:
      allowed = writable && fee->AmountEditable() &&
                (fixed ? x <= kMaxFixedReduction && x <= std::max(0.0, fee->FeeSchedule()) : x <= kMaxReductionPercent);
      reduction = fixed ? x : x / 100;
      break;
    case 5:
      allowed = writable && !fee->FeeReadOnly() && x <= kMaxQuantity;
      quantity = x;
      break;
    default:
      break;
  }
  // Values beyond the editor's range, or that would make the line's amount
  // infinite or not a number (checked now or later), are refused; the row is
  // drawn again with what it holds.
  if (allowed && std::isfinite(AmountWith(fixed, schedule, reduction, quantity))) {
    if (*col == 3) fee->SetFeeSchedule(schedule);
    if (*col == 4) fee->SetReduction(reduction);
    if (*col == 5) fee->SetQuantity(quantity);
  }
  // The row is redrawn whether or not the value was taken, so a refused edit shows the old value
  // again.
  data_list_->RefreshData(*row, 1);
  UpdateTotal();
}

void TFeesManager::cmbFilter_OnChange() {
  const int32_t code = InputNumber(user_, filter_control_ + ".Code").value_or(0);
  // Codes outside 0 through ffSelected are ignored; a missing code means 0.
  if (code < 0 || code > static_cast<int32_t>(TFeeFilter::ffSelected)) return;
  SetFilter(static_cast<TFeeFilter>(code));
  RefreshGrid();
}

void TFeesManager::btnFind_OnClick() {
  if (!search_combo_control_.empty()) {
    const int32_t type = InputNumber(user_, search_combo_control_ + ".Code").value_or(0);
    // An out-of-range type becomes fstNone, which ends the search further down.
    search_type_ = type >= 0 && type <= static_cast<int32_t>(TFeeSearchType::fstNone)
                       ? static_cast<TFeeSearchType>(type)
                       : TFeeSearchType::fstNone;
  }
  const std::string text = user_.GetInputStr(search_edit_control_ + ".Text");
  int64_t start = 0;
  // A new text or type searches from row 0; repeating the same search continues after the grid's
  // current row.
  if (search_type_ != last_search_type_ || text != last_search_text_) {
    last_search_type_ = search_type_;
    last_search_text_ = text;
  } else {
    start = int64_t{InputNumber(user_, grid_control_ + "._Row").value_or(-1)} + 1;
  }
  if (text.empty() || rows_.empty() || search_type_ == TFeeSearchType::fstNone) return;
  const std::string needle = LowerCase(text);
  const int64_t count = static_cast<int64_t>(rows_.size());
  if (start < 0 || start > count) start = 0;
  // From start to the last row, then once more from the top.
  for (int64_t k = 0; k < (count - start) + count; ++k) {
    const int64_t i = k < count - start ? start + k : k - (count - start);
    const To3Fee* fee = rows_[static_cast<size_t>(i)];
    const std::string& hay = search_type_ == TFeeSearchType::fstCode ? fee->Code() : fee->Description();
    // Matching ignores letter case. A positive position means a match, which becomes the grid's
    // current row.
    if (Pos(needle, LowerCase(hay)) > 0) {
      SetControlProperty(grid_control_ + "._Row", Variant(static_cast<int32_t>(i)));
      return;
    }
  }
}

void TFeesManager::edtSearch_OnKeyDown() {
  // Enter with no modifier runs the same search as the button.
  if (InputNumber(user_, "Key") == kKeyEnter && NoShiftKeys(user_.GetInputStr("Shift"))) btnFind_OnClick();
}

// Any change to the collection or a line rebuilds the rows, redraws the grid and updates the
// total.
void TFeesManager::Fees_OnChange() { RefreshGrid(); }

// ---- the manager table ------------------------------------------------------------------------------

void RegisterFeesManagers() {
  RegisterManagerKind(
      TManagerKind::kFees,
      [](TUser& user, To3Object& object) -> std::shared_ptr<TCustomManager> {
        auto* panel = dynamic_cast<To3FeesCollection*>(&object);
        // Objects that are not fee panels get no manager.
        return panel ? std::make_shared<TFeesManager>(user, *panel) : nullptr;
      },
      TManagerStartPass::kThird,
      [](TCustomManager& manager) {
        auto* fees = dynamic_cast<TFeesManager*>(&manager);
        if (fees) fees->Activate();
        // Reports whether the started manager was a fee manager; only then is it activated.
        return fees != nullptr;
      });
}

}  // namespace kuvo
