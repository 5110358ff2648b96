/*
 * Builds one TValidationPage per visible application page and refills the pages from the model.
 * RefreshAll empties every page while keeping its old messages, walks the object tree once through
 * FillPages, and compares the new messages with the old to report a change. Update runs Build the
 * first time and RefreshAll after that. The shown page is looked up by the active page's name on
 * each call.
 */
#include "ValidationPages.h"

#include <algorithm>
#include <unordered_map>

#include "StrUtils.h"
#include "VisiblePages.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

TValidationPages::TValidationPages(TServerUser& session, To3Application* application)
    : session_(session), application_(application) {
  if (application_) application_->AddWatcher(this);
}

TValidationPages::~TValidationPages() {
  if (application_) application_->RemoveWatcher(this);
}

void TValidationPages::WatchedObjectGone(To3Object& object) {
  if (&object == application_) application_ = nullptr;
}

void TValidationPages::Clear() { pages_.clear(); }

TValidationPage* TValidationPages::FindPage(std::string_view name) const {
  for (const auto& page : pages_)
    if (SameText(page->Name(), name)) return page.get();
  return nullptr;
}

int TValidationPages::TotalCount(int level) const {
  int total = 0;
  for (const auto& page : pages_) total += page->Count(level);
  return total;
}

int TValidationPages::WorstLevel() const {
  int worst = 0;
  for (const auto& page : pages_) worst = std::max(worst, page->WorstLevel());
  return worst;
}

void TValidationPages::Build() {
  Clear();
  for (To3Page* page : VisiblePages(application_))
    pages_.push_back(std::make_unique<TValidationPage>(page->Name(), session_));
  RefreshAll();
  built_ = true;
}

void TValidationPages::FillPages(const std::vector<TValidationPage*>& pages) {
  if (!application_ || pages.empty()) return;
  // Page names are matched with letter case, as the messages give them.
  std::unordered_map<std::string_view, std::vector<TValidationPage*>> byName;
  // Several pages may share a name, so each name maps to a list, and one message reaches all of
  // them.
  for (TValidationPage* page : pages) byName[page->Name()].push_back(page);
  // Each object before its children, children in order; no recursion over
  // the tree's depth.
  std::vector<To3Object*> stack{application_};
  while (!stack.empty()) {
    To3Object* object = stack.back();
    stack.pop_back();
    const auto& children = object->Children();
    // Children are pushed in reverse so that the first child is popped first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    auto* validation = dynamic_cast<To3Validation*>(object);
    if (!validation) continue;
    auto hit = byName.find(validation->PageName());
    // A validation is skipped when its page is not among the given pages or when its Value does
    // not read true.
    if (hit == byName.end() || !TextToBool(validation->GetValue())) continue;
    for (TValidationPage* page : hit->second)
      page->AddMessage(static_cast<int>(validation->Level()), validation->Message());
  }
}

bool TValidationPages::RefreshAll() {
  std::vector<TValidationPage::TMessageGroups> before;
  std::vector<TValidationPage*> pages;
  before.reserve(pages_.size());
  for (const auto& page : pages_) {
    before.push_back(page->TakeMessages());
    pages.push_back(page.get());
  }
  FillPages(pages);
  bool changed = false;
  // Once one page differs, the || stops comparing the remaining pages.
  for (size_t i = 0; i < pages_.size(); ++i) changed = changed || pages_[i]->Messages() != before[i];
  return changed;
}

bool TValidationPages::Update() {
  if (!application_) {
    Clear();
    // Without an application every page is dropped and a change is always reported.
    return true;
  }
  bool changed = true;
  if (built_) {
    changed = RefreshAll();
  } else {
    Build();
  }
  // The name is recorded after the refill, so the manager can compare it with the active page on
  // its next update.
  current_page_name_ = ActivePageName();
  return changed;
}

std::string TValidationPages::ActivePageName() const {
  To3Page* active = application_ ? application_->ActivePage() : nullptr;
  return active ? active->Name() : std::string();
}

TValidationPage* TValidationPages::ShownPage() const {
  // Without an application there is no active page name, so the first page, if any, is shown.
  if (!application_) return pages_.empty() ? nullptr : pages_.front().get();
  return FindPage(ActivePageName());
}

int TValidationPages::RowCount() const {
  TValidationPage* page = ShownPage();
  return page ? page->RowCount() : 0;
}

std::string TValidationPages::GetCellText(int row, int col) const {
  TValidationPage* page = ShownPage();
  return page ? page->GetCellText(row, col) : std::string();
}

void TValidationPages::ToggleRow(int row) {
  if (TValidationPage* page = ShownPage()) page->Toggle(row);
}

}  // namespace kuvo
