#pragma once
// The validation pane's model: one TValidationPage per visible page of the
// application (VisiblePages), filled with the active validation messages of
// the document model that name the page. A message is active while its
// Value reads true ("TRUE" in any letter case, or "1"). The page the pane
// shows is the one named like the application's active page.
//
// Ownership: owns its pages. The session and the application are not owned;
// the application is watched, so a model freed before this object leaves it
// without an application instead of a dangling one. REQUIRES: the session
// lock held.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "o3Object.h"
#include "ValidationPage.h"

namespace kuvo {

class To3Application;

class TValidationPages final : private IO3ObjectWatcher {
 public:
  TValidationPages(TServerUser& session, To3Application* application);
  ~TValidationPages();
  TValidationPages(const TValidationPages&) = delete;
  TValidationPages& operator=(const TValidationPages&) = delete;

  void Clear();
  int Count() const { return static_cast<int>(pages_.size()); }
  // REQUIRES: 0 <= index < Count().
  TValidationPage& Page(int index) const { return *pages_[static_cast<size_t>(index)]; }
  // The page of that name (letter case ignored), or nullptr.
  TValidationPage* FindPage(std::string_view name) const;
  // The sum of a level's counts over all pages, folded groups included.
  int TotalCount(int level) const;
  // The highest WorstLevel of all pages; 0 without pages or messages.
  int WorstLevel() const;

  // A page for each visible page of the application, then RefreshAll.
  void Build();
  // Refills every page in one walk of the model; true when the lines of any
  // page changed.
  bool RefreshAll();
  // RefreshAll once built, else Build (true); then CurrentPageName becomes
  // the active page's name ("" when no page is active). Without an
  // application: Clear and true.
  bool Update();

  // Of the page named like the active page: its displayed rows (0 when no
  // page matches, also when no page is active; without an application the
  // first page's), a cell text, a click on the disclosure icon.
  int RowCount() const;
  std::string GetCellText(int row, int col) const;
  void ToggleRow(int row);

  bool Built() const { return built_; }
  To3Application* Application() const { return application_; }
  const std::string& CurrentPageName() const { return current_page_name_; }
  // The Name of the application's active page; "" when none is active.
  std::string ActivePageName() const;

 private:
  void WatchedObjectGone(To3Object& object) override;
  // The page the pane shows (see RowCount), or nullptr.
  TValidationPage* ShownPage() const;
  // Every active message of the model for the given pages, in tree order.
  void FillPages(const std::vector<TValidationPage*>& pages);

  TServerUser& session_;
  std::vector<std::unique_ptr<TValidationPage>> pages_;
  bool built_ = false;
  To3Application* application_;  // watched: nullptr once the model is freed
  std::string current_page_name_;
};

}  // namespace kuvo
