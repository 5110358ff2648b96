// Page navigation of the main window: the navigation bar's two passes, the
// keyboard and the panes menu. Button i is always the i-th visible page.
#include <algorithm>
#include <optional>

#include "FormMain.h"
#include "FormMainSupport.h"
#include "InputValues.h"
#include "StrUtils.h"
#include "VisiblePages.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The prefix of the panes menu's items before the page's control name.
constexpr size_t kPaneItemPrefixLength = 7;  // "mniPane"

// The position of the active page among the visible pages; none without one.
std::optional<int32_t> ActivePosition(const To3Application* app, const std::vector<To3Page*>& pages) {
  if (!app || !app->ActivePage()) return std::nullopt;
  auto it = std::find(pages.begin(), pages.end(), app->ActivePage());
  if (it == pages.end()) return std::nullopt;
  return static_cast<int32_t>(it - pages.begin());
}

// Asks the client to click the navigation bar's button at index, which is a position among the
// visible pages as ActivePosition counts them.
void ClickLookBar(TServerUser& user, int32_t index) {
  user.SetOutput("nvbMain._ClickLookBar", Variant::Array({Variant(index), Variant(std::string("-1"))}));
}

// First pass: the active page leaves the window, its values are fetched
// when due, and the button is kept for the second pass.
void LeaveActivePage(TUser& session) {
  const std::optional<int32_t> button = InputInteger(session, "Button");
  const std::vector<To3Page*> pages = VisiblePages(session.Application.get());
  // A missing or out-of-range button ends the pass before any page is hidden and before a new
  // Button is cached.
  if (!button || *button < 0 || *button >= static_cast<int32_t>(pages.size())) return;
  To3Page* active = session.Application->ActivePage();
  // With no active page there is nothing to detach, but the button is still kept so the second
  // pass can show a page.
  if (active) {
    const std::string& control = active->ControlName();
    session.SetOutput("FormMain.mniPane" + control + ".Checked", Variant(false));
    session.SetOutputStr(control + ".Parent", "nil");
    session.SetOutput(control + ".Visible", Variant(int32_t{0}));
  }
  // If collection is already on, the active page's GUI values are requested with the look-bar
  // event as callback; otherwise only the callback is queued, and collection is switched on only
  // when there was a page to collect from.
  if (session.CollectPageValues) {
    session.RequestGUIValues(active, kLookBarEvent);
  } else {
    session.SetOutputStr("Client._Callback", kLookBarEvent);
    session.CollectPageValues = active != nullptr;
  }
  // ShowKeptPage checks the range again, because the visible pages are read anew on that pass.
  session.SetCache("Button", Variant(*button));
}

// Second pass: the page of the kept button becomes the active page.
void ShowKeptPage(TUser& session) {
  // With no kept button, as when no valid first pass ran, the second pass changes nothing.
  if (!session.HasCache("Button")) return;
  const std::optional<int32_t> button = session.GetCache("Button").TryToInteger();
  const std::vector<To3Page*> pages = VisiblePages(session.Application.get());
  if (!button || *button < 0 || *button >= static_cast<int32_t>(pages.size())) return;
  To3Page* page = pages[static_cast<size_t>(*button)];
  To3Application& app = *session.Application;
  app.SetActivePage(page);
  // Pending values are collected once, then the flag is cleared so a later visit to the page skips
  // the collection.
  if (page->ValuesPending()) {
    session.CollectObjectValues(page, false);
    page->SetValuesPending(false);
  }
  app.SetCurrentObject(page);
  TFormMain::NotifyCollectionsChanged(page);
  const std::string& control = page->ControlName();
  const std::string item = "FormMain.mniPane" + control;
  // The item's OnClick is set to nil while Checked is set and restored afterwards, so the
  // pane-menu event is attached only around the check.
  session.SetOutputStr(item + ".OnClick", "nil");
  session.SetOutput(item + ".Checked", Variant(true));
  session.SetOutputStr(item + ".OnClick", kPaneMenuItemEvent);
  session.SetOutputStr(control + ".Parent", "pnlMain");
  session.SetOutput(control + ".Visible", Variant(true));
  session.SetOutputStr("FormMain.lblStatus.Caption", "");
  UpdateValidations(session);
  session.SetOutputStr("Client._Callback", kLookBarDoneEvent);
}

}  // namespace

void TFormMain::FormMain_OnKeyUp(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string key = session->GetInputStr("ShortCut");
  const std::vector<To3Page*> pages = VisiblePages(session->Application.get());
  const std::optional<int32_t> p = ActivePosition(session->Application.get(), pages);
  if (!p) return;
  // Ctrl+Left on the first page and Ctrl+Right on the last do nothing; from position 2 of 4 they
  // click buttons 1 and 3.
  if (key == kCtrlLeft && *p > 0) ClickLookBar(*session, *p - 1);
  if (key == kCtrlRight && *p < static_cast<int32_t>(pages.size()) - 1) ClickLookBar(*session, *p + 1);
}

void TFormMain::FormMain_nvbMain_OnClickLookbar(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || !session->Application) return;
  // The sender picks the pass: nvbMain itself runs the first pass, and any other sender runs the
  // second.
  if (session->GetInputStr("Sender") == "nvbMain")
    LeaveActivePage(*session);
  else
    ShowKeptPage(*session);
}

void TFormMain::FormMain_nvbMain_OnClickLookbar_1(TServerUser& user) {
  TUser* session = AsUser(user);
  if (session && session->Application) session->Application->SetCurrentObject(session->Application->ActivePage());
}

void TFormMain::FormMain_PaneMenuItem_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string sender = session->GetInputStr("Sender");
  // A sender no longer than "mniPane" names no control; "mniPaneX" gives the control "X".
  if (sender.size() <= kPaneItemPrefixLength) return;
  const std::string control = sender.substr(kPaneItemPrefixLength);
  const std::vector<To3Page*> pages = VisiblePages(session->Application.get());
  // Names are compared with SameText, and the first visible match wins; a hidden or unknown pane
  // sends nothing.
  for (size_t i = 0; i < pages.size(); ++i) {
    if (!SameText(pages[i]->ControlName(), control)) continue;
    // The bar's button is clicked rather than the page switched here, so a menu choice goes
    // through the same two passes as a bar click.
    session->SetOutput("FormMain.nvbMain._ButtonClickN", Variant(static_cast<int32_t>(i)));
    return;
  }
}

void TFormMain::ReattachActivePage(TUser& session) {
  const To3Page* page = session.Application ? session.Application->ActivePage() : nullptr;
  if (!page) return;
  // The parent is set to nil and then to pnlMain in the same reply, so the active page's control
  // is detached and attached again.
  session.SetOutputStr(page->ControlName() + ".Parent", "nil");
  session.SetOutputStr(page->ControlName() + ".Parent", "pnlMain");
}

void TFormMain::NotifyCollectionsChanged(To3Object* object) {
  if (!object) return;
  // A collection gets the change notice and its children are not visited; any other object passes
  // the call on to each child.
  if (auto* collection = dynamic_cast<To3Collection*>(object)) {
    collection->DoChange(collection, kO3PropertyChanged);
    return;
  }
  // By index: a change listener may add or remove children.
  for (int i = 0; i < object->ChildCount(); ++i) NotifyCollectionsChanged(object->GetChild(i));
}

}  // namespace kuvo
