// The main window's panes (validation and internal notes: hidden, docked in
// "pnlValidation" or floating) and its view options (tool bar, location
// panel, validation icons of the navigation bar).
#include <array>
#include <optional>

#include "FormIntNotesManager.h"
#include "FormMain.h"
#include "FormMainSupport.h"
#include "InputValues.h"
#include "ValidationsManager.h"

namespace kuvo {

namespace {

// Heights and tops the client reports are screen coordinates; anything
// outside is no value the client sends.
constexpr int32_t kMaxPixels = 32767;

// Shows the pane and docks it at site ("nil": floating).
void ShowPane(TServerUser& user, const std::string& pane, const std::string& site) {
  user.SetOutput(pane + ".Visible", Variant(true));
  QueueManualDock(user, pane, site);
}

void PlaceValidationPane(TUser& session, const std::string& sender) {
  TFormValidManager* vm = session.ValidationsManager.get();
  if (sender == "mniVHide") {
    session.SetOutput("FormValid.Visible", Variant(false));
    if (vm) vm->SetVisible(false);
  } else {
    ShowPane(session, "FormValid", sender == "mniVDock" ? "pnlValidation" : "nil");
  }
  const bool docked = sender == "mniVDock";
  if (vm) vm->SetDocked(docked);
  session.Options().ValidationPaneDocked = docked;
  if (vm && sender != "mniVHide") vm->SetVisible(true);
}

void PlaceNotesPane(TUser& session, const std::string& sender) {
  TFormIntNotesManager* nm = session.IntNotesManager.get();
  if (sender == "mniInternalNotesHide") {
    session.SetOutput("FormIntNotes.Visible", Variant(false));
  } else {
    ShowPane(session, "FormIntNotes", sender == "mniInternalNotesDocked" ? "pnlValidation" : "nil");
  }
  if (nm) nm->SetVisible(sender != "mniInternalNotesHide");
}

// The radio item of a pane's state: hidden, docked or floating.
const char* PaneItem(bool visible, bool floating, const char* hide, const char* docked, const char* undocked) {
  if (!visible) return hide;
  return floating ? undocked : docked;
}

// Shows or hides the tool bar or the location panel: the window, the page
// area and the top panel grow or shrink by the panel's height. Every value
// is checked first; a missing or impossible one changes nothing.
void TogglePanel(TUser& session, const std::string& sender, const std::string& panel) {
  const std::optional<bool> checked = InputBoolean(session, sender + ".Checked");
  const std::optional<int32_t> height = InputInteger(session, panel + ".Height");
  static const std::array<const char*, 3> kResized = {"FormMain.Height", "pnlMain.Top", "pnlTop.Height"};
  std::array<int32_t, 3> values{};
  if (!checked || !height || *height < 0 || *height > kMaxPixels) return;
  for (size_t i = 0; i < kResized.size(); ++i) {
    const std::optional<int32_t> value = InputInteger(session, kResized[i]);
    if (!value || *value < 0 || *value > kMaxPixels) return;
    values[i] = *checked ? *value + *height : *value - *height;
    if (values[i] < 0) return;
  }
  for (size_t i = 0; i < kResized.size(); ++i) session.SetOutput(kResized[i], Variant(values[i]));
  session.SetOutput(panel + ".Visible", Variant(*checked));
  for (const char* top : {"pnlLookbar.Top", "pnlIndic.Top", "pnlBtn.Top"}) session.SetOutput(top, Variant(int32_t{0}));
}

}  // namespace

void QueueManualDock(TServerUser& user, const std::string& pane, const std::string& site) {
  user.SetOutput(pane + "._ManualDock", Variant::Array({Variant(site), Variant(int32_t{4})}));
}

void TFormMain::FormMain_mniVHide_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string sender = session->GetInputStr("Sender");
  if (sender == "mniVHide" || sender == "mniVDock" || sender == "mniVUndock") {
    PlaceValidationPane(*session, sender);
  } else if (sender == "mniInternalNotesHide" || sender == "mniInternalNotesDocked" ||
             sender == "mniInternalNotesUndocked") {
    PlaceNotesPane(*session, sender);
  } else if (sender == "btnValid") {
    if (session->ValidationsManager) session->ValidationsManager->SetVisible(!session->ValidationsManager->Visible());
  } else if (sender == "btnIntNote") {
    if (session->IntNotesManager) session->IntNotesManager->SetVisible(!session->IntNotesManager->Visible());
  }
}

void TFormMain::FormMain_mniWindows_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const char* item = nullptr;
  if (session->GetInputStr("Sender") == "mniView") {
    const bool visible = session->IntNotesManager && session->IntNotesManager->Visible();
    item = PaneItem(visible, visible && session->GetInputBool("FormIntNotes.Floating"), "mniInternalNotesHide",
                    "mniInternalNotesDocked", "mniInternalNotesUndocked");
  } else {
    const bool visible = session->ValidationsManager && session->ValidationsManager->Visible();
    item = PaneItem(visible, visible && session->GetInputBool("FormValid.Floating"), "mniVHide", "mniVDock",
                    "mniVUndock");
  }
  const std::string path = std::string("FormMain.") + item;
  session->SetOutputStr(path + ".OnClick", "nil");
  session->SetOutput(path + ".Checked", Variant(true));
  session->SetOutputStr(path + ".OnClick", kPanesMenuEvent);
}

void TFormMain::FormMain_mniLocation_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string sender = session->GetInputStr("Sender");
  if (sender == "mniToolbar") {
    TogglePanel(*session, sender, "pnlBtn");
  } else if (sender == "mniLocation") {
    TogglePanel(*session, sender, "pnlIndic");
  } else if (sender == "mniValidInfo") {
    const std::optional<bool> checked = InputBoolean(*session, "mniValidInfo.Checked");
    if (!checked) return;
    session->Options().ShowPageValidation = *checked;
    UpdateValidations(*session);
  }
}

}  // namespace kuvo
