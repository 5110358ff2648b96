#pragma once
// The session's side of the validation pane (client form "FormValid"): the
// pane's model (TValidationPages over the loaded application) and the grid
// data list "DataListValid" that feeds the pane's grid "sgdValid". Creating
// the manager asks the client to create the pane; freeing it frees the
// client's pane.
//
// RefreshEnabled is switched off by the session while it loads an
// application: updates then still refill the model but send nothing.
//
// Ownership: the session owns the manager (TUser::ValidationsManager); the
// manager owns the model and the data list, which it unregisters from the
// session before freeing it. The session and the application are not owned
// (the model watches the application). REQUIRES: the session lock held.
#include <memory>
#include <string>

#include "DataListServer.h"
#include "ValidationPages.h"

namespace kuvo {

class TFormValidManager;
class To3Application;

inline constexpr const char* kValidDataListName = "DataListValid";

// The server half of the pane's grid: six columns, the cells of the page the
// pane shows.
class TDataListValid : public TDGDataListServer {
 public:
  TDataListValid(TServerUser& session, TFormValidManager& manager);
  void InitGrid() override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;

 private:
  TFormValidManager& manager_;  // the owner
};

class TFormValidManager {
 public:
  TFormValidManager(TServerUser& session, To3Application* application);
  virtual ~TFormValidManager();
  TFormValidManager(const TFormValidManager&) = delete;
  TFormValidManager& operator=(const TFormValidManager&) = delete;

  // Caption, row count and a redraw of the whole grid.
  virtual void RefreshGrid();
  // "Validation Messages" translated, "/" and the Content of the active page
  // ("" after the "/" when no page is active); "" without an application.
  virtual std::string GetCaption();
  // Refills the model and, when RefreshEnabled, refreshes the grid unless
  // nothing changed on the same page and the grid has rows. A change met
  // while RefreshEnabled is off is sent with the next enabled update.
  virtual void Update();

  // Folds or opens a group of the shown page and refreshes the grid.
  void ToggleRow(int row);
  // Sends "FormValid.Visible" when the value changes.
  void SetVisible(bool value);
  void SetDocked(bool value) { docked_ = value; }
  // The pane's Visible flag without telling the client (the client's own
  // show and close events).
  void MarkVisible(bool value) { visible_ = value; }
  To3Application* GetApplication() const { return pages_ ? pages_->Application() : nullptr; }

  TServerUser& Session() const { return session_; }
  TValidationPages* Pages() const { return pages_.get(); }
  TDataListValid* DataList() const { return data_list_.get(); }
  bool Visible() const { return visible_; }
  bool Docked() const { return docked_; }
  bool RefreshEnabled() const { return refresh_enabled_; }
  void SetRefreshEnabled(bool value) { refresh_enabled_ = value; }

 private:
  TServerUser& session_;
  std::unique_ptr<TDataListValid> data_list_;
  std::unique_ptr<TValidationPages> pages_;
  bool visible_ = false;
  bool refresh_enabled_ = false;
  bool docked_ = false;
  // An update changed the model while RefreshEnabled was off.
  bool grid_stale_ = false;
};

}  // namespace kuvo
