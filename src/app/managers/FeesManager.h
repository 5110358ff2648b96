#pragma once
// The session side of the fee pane of a filing form: one manager per fee
// panel (To3FeesCollection) on a page. It loads the fee schedule valid for
// the fees' date and currency (through the process-wide fee cache) into the
// application's fee lines, shows them in the fee grid, lets the user check
// fees and edit amounts, reductions and quantities, filters and searches the
// list and shows the total of the checked fees.
//
// Ownership: the session's manager list owns the manager; the panel and the
// fee collection (the model's) refer to it as their manager. The manager
// owns its grid data list and rows, and watches the panel and the fees: when
// the model frees them first it forgets them. Freeing the manager removes
// its data list and handlers, and clears the change events of the fees that
// are still its own and the fees' reference to it.
//
// REQUIRES for everything: the session lock held.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CollectionManager.h"
#include "DateUtils.h"
#include "FeeDataList.h"
#include "o3Fees.h"
#include "o3Object.h"

namespace kuvo {

class TUser;
class To3Page;

class TFeesManager : public TCustomManager, public IO3ObjectWatcher {
 public:
  // Creates the fee collection when the application has none, becomes its
  // manager, sets its currency from the panel when it has none (which loads
  // the schedule), and binds the controls when the panel lies on a named
  // page. Database errors reach the caller.
  TFeesManager(TUser& user, To3FeesCollection& panel);
  ~TFeesManager() override;
  TFeesManager(const TFeesManager&) = delete;
  TFeesManager& operator=(const TFeesManager&) = delete;

  // The first showing of the pane: load, controls, grid, change events.
  void Activate();
  // The fees' date, currency or refresh flag changed: load the schedule.
  void Reload() override;
  // Rebuilds, sorts and shows the rows and the total.
  void RefreshGrid();

  // The fee application code of the session's form kind ("" without one).
  std::string LoadFeeApp();
  // The latest schedule date up to date for the fee application and the
  // fees' currency; 0 when there is none.
  TDateTime FindScheduleDate(TDateTime date);
  // Merges the cached schedule into the fee lines (nothing when the cache
  // gives no list).
  void LoadFees();
  void BuildRows();
  void SetFilter(TFeeFilter filter);
  void UpdateTotal();
  // The fees' date as dd.mm.yyyy on the date control (empty when hidden).
  void ShowDate(bool show);
  void InitControls();
  // Inverts the check mark of a shown row when the fee allows it.
  void ToggleChecked(int32_t row);

  // Event handlers (INPUT as the client sends it).
  void FeesGrid_OnSelectCell();
  void FeesGrid_OnKeyDown();
  void FeesGrid_OnMouseDown();
  void FeesGrid_OnBeginEditorClick();
  void FeesGrid_OnEndEditorClick();
  void cmbFilter_OnChange();
  void btnFind_OnClick();
  void edtSearch_OnKeyDown();
  void Fees_OnChange();

  void WatchedObjectGone(To3Object& object) override;

  // ---- state (tests) ---------------------------------------------------------------------------
  To3Fees* Fees() const { return fees_; }
  const TFeeRows& Rows() const { return rows_; }
  TFeeDataList& DataList() { return *data_list_; }
  const std::string& FeeApp() const { return fee_app_; }
  double Total() const { return total_; }
  int32_t CheckedCount() const { return checked_count_; }
  TFeeFilter Filter() const { return filter_; }
  TFeeSearchType SearchType() const { return search_type_; }
  TDateTime LoadedDate() const { return loaded_date_; }
  const std::string& LoadedCurrency() const { return loaded_currency_; }
  const std::string& GridControl() const { return grid_control_; }
  const std::string& DataListName() const { return data_list_name_; }
  const std::vector<std::string>& Events() const { return handlers_.Names(); }

 private:
  void ReadPanelSettings();
  void AddGridDataList();
  void RegisterEvent(const std::string& control, const std::string& event, const std::vector<std::string>& inputs,
                     void (TFeesManager::*handler)());
  void RegisterEvents();
  // Queues "<page control>." + path (path alone without a page control).
  void SetControlProperty(const std::string& path, Variant value);
  // The fee of a shown row; nullptr outside the rows.
  To3Fee* RowFee(int32_t row) const;
  // Whether the session may change the fee lines: a writable session and
  // application.
  bool MayEdit() const;
  void Unbind();

  TUser& user_;
  To3FeesCollection* panel_;  // watched
  To3Fees* fees_ = nullptr;   // watched
  std::string fee_app_;
  TDateTime loaded_date_ = 0;
  std::string loaded_currency_;
  To3Page* page_ = nullptr;
  std::string page_control_;
  std::string collection_control_;
  std::string grid_control_;
  std::string data_list_name_;
  std::string filter_control_;
  std::string search_edit_control_;
  std::string search_combo_control_;
  std::string total_control_;
  std::string search_button_control_;
  std::string date_control_;
  double total_ = 0;
  int32_t checked_count_ = 0;
  TFeeFilter filter_ = TFeeFilter::ffAll;
  TFeeSearchType search_type_ = TFeeSearchType::fstCode;
  TFeeSearchType last_search_type_ = TFeeSearchType::fstNone;
  std::string last_search_text_;
  TFeeRows rows_;
  std::unique_ptr<TFeeDataList> data_list_;
  TManagerHandlers handlers_;
};

// Registers the fee manager's row of the manager table (third start pass).
void RegisterFeesManagers();

}  // namespace kuvo
