// The main editor window on a session of the sample home: what its events do,
// the show, the state header, the screen check, page navigation by the
// navigation bar, the keyboard and the panes menu, help and the about command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DataBaseClass.h"
#include "FormIntNotesManager.h"
#include "FormMain.h"
#include "MainWindowTestSupport.h"
#include "StrUtils.h"
#include "ValidationsManager.h"
#include "VisiblePages.h"
#include "ertFactory.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Fees.h"

namespace kuvo::test {
namespace {

const std::string kHelp = "FMFrmMain_mniQorvaneHelp_OnClick";

// What the window's events do, sent through the session's dispatch as the
// client sends them: one row per event name the client's form descriptions
// and continuations use (where its effect shows in this fixture), with its
// input and an effect only that event's handler makes: an entry of the
// reply, a state of the session, or both. The rows run in order on one
// shown session: a continuation follows the step that asks for it.
// "{page0}" and "{page1}" stand for the visible pages' control names.
// Names are found without letter case. Not here: the close's dispatch of a
// notes event no handler serves, and the steps that need a real package,
// export or preview (their own tests).
struct TEffectRow {
  const char* event = "";
  TEntries input = {};
  void (*prepare)(TUser&) = nullptr;
  const char* entry = nullptr;  // this entry with this value is in the reply
  const char* value = "";
  bool (*holds)(TUser&) = nullptr;
};

To3Page* VisiblePage(TUser& u, size_t index) {
  const std::vector<To3Page*> pages = VisiblePages(u.Application.get());
  return index < pages.size() ? pages[index] : nullptr;
}

// The save commands start the save chain; the Sender, not the name, chooses
// the kind of save (the save chain's own tests): each starts a plain save of
// a template here, which goes on to its next step without a dialog.
TEffectRow SaveRow(const char* name) {
  return {.event = name,
          .input = {{"Sender", "mniSave"}},
          .prepare = [](TUser& u) { u.Options().FormState = 'T'; },
          .entry = "Client._Callback",
          .value = "FormMain_OnSaveFormAction",
          .holds = [](TUser& u) { return u.DataBaseClass && u.DataBaseClass->SaveType == kSavePlain; }};
}

const std::vector<TEffectRow>& EffectRows() {
  static const std::vector<TEffectRow> rows = {
      // The show and its continuation.
      {.event = "FormMain_OnShow",
       .input = {{"Resolution", "1280x1024"}},
       .entry = "Client._Callback",
       .value = "FormMain_OnShow_1"},
      {.event = "FormMain_OnShow_1",
       .prepare = [](TUser& u) { u.RulesChanged = true; },
       .holds = [](TUser& u) { return !u.RulesChanged; }},
      // Navigation: the keyboard, both passes of the bar and their end, the
      // panes menu.
      {.event = "FormMain_OnKeyUp",
       .input = {{"ShortCut", "Ctrl+Right"}},
       .prepare = [](TUser& u) { u.Application->SetActivePage(VisiblePage(u, 0)); },
       .entry = "nvbMain._ClickLookBar",
       .value = "1<|>-1"},
      {.event = "FormMain_nvbMain_OnClickLookbar",
       .input = {{"Sender", "nvbMain"}, {"Button", "1"}},
       .prepare = [](TUser& u) { u.Application->SetActivePage(VisiblePage(u, 0)); },
       .entry = "{page0}.Parent",
       .value = "nil"},
      {.event = "FormMain_nvbMain_OnClickLookBar",
       .entry = "{page1}.Parent",
       .value = "pnlMain",
       .holds = [](TUser& u) { return u.Application->ActivePage() == VisiblePage(u, 1); }},
      {.event = "FormMain_nvbMain_OnClickLookbar_1",
       .prepare = [](TUser& u) { u.Application->SetCurrentObject(VisiblePage(u, 0)); },
       .holds = [](TUser& u) { return u.Application->CurrentObject() == VisiblePage(u, 1); }},
      {.event = "FormMain_PaneMenuItem_OnClick",
       .input = {{"Sender", "mniPane{page0}"}},
       .entry = "FormMain.nvbMain._ButtonClickN",
       .value = "0"},
      // The panes: hidden, docked, floating, and the buttons that toggle them.
      {.event = "FormMain_mniVHide_OnClick",
       .input = {{"Sender", "mniVHide"}},
       .entry = "FormValid.Visible",
       .value = "0",
       .holds = [](TUser& u) { return !u.ValidationsManager->Visible(); }},
      {.event = "FormMain_mniVDock_OnClick",
       .input = {{"Sender", "mniVDock"}},
       .entry = "FormValid._ManualDock",
       .value = "pnlValidation<|>4",
       .holds = [](TUser& u) { return u.Options().ValidationPaneDocked; }},
      {.event = "FormMain_mniVUndock_OnClick",
       .input = {{"Sender", "mniVUndock"}},
       .entry = "FormValid._ManualDock",
       .value = "nil<|>4",
       .holds = [](TUser& u) { return !u.Options().ValidationPaneDocked; }},
      {.event = "FormMain_btnValid_OnClick",
       .input = {{"Sender", "btnValid"}},
       .prepare = [](TUser& u) { u.ValidationsManager->MarkVisible(true); },
       .holds = [](TUser& u) { return !u.ValidationsManager->Visible(); }},
      {.event = "FormMain_mniInternalNotesHide_OnClick",
       .input = {{"Sender", "mniInternalNotesHide"}},
       .entry = "FormIntNotes.Visible",
       .value = "0"},
      {.event = "FormMain_mniInternalNotesDocked_OnClick",
       .input = {{"Sender", "mniInternalNotesDocked"}},
       .entry = "FormIntNotes._ManualDock",
       .value = "pnlValidation<|>4"},
      {.event = "FormMain_mniInternalNotesUndocked_OnClick",
       .input = {{"Sender", "mniInternalNotesUndocked"}},
       .entry = "FormIntNotes._ManualDock",
       .value = "nil<|>4"},
      {.event = "FormMain_btnIntNote_OnClick",
       .input = {{"Sender", "btnIntNote"}},
       .prepare = [](TUser& u) { u.IntNotesManager->MarkVisible(true); },
       .holds = [](TUser& u) { return !u.IntNotesManager->Visible(); }},
      // The Windows and View menus check the item of each pane's state.
      {.event = "FormMain_mniWindows_OnClick",
       .input = {{"Sender", "mniWindows"}},
       .prepare = [](TUser& u) { u.ValidationsManager->MarkVisible(false); },
       .entry = "FormMain.mniVHide.Checked",
       .value = "1"},
      {.event = "FormMain_mniView_OnClick",
       .input = {{"Sender", "mniView"}, {"FormIntNotes.Floating", "1"}},
       .prepare = [](TUser& u) { u.IntNotesManager->MarkVisible(true); },
       .entry = "FormMain.mniInternalNotesUndocked.Checked",
       .value = "1"},
      // The view options: the tool bar, the location panel, the page icons.
      {.event = "FormMain_mniToolbar_OnClick",
       .input = {{"Sender", "mniToolbar"},
                 {"mniToolbar.Checked", "0"},
                 {"pnlBtn.Height", "30"},
                 {"FormMain.Height", "600"},
                 {"pnlMain.Top", "80"},
                 {"pnlTop.Height", "70"}},
       .entry = "FormMain.Height",
       .value = "570"},
      {.event = "FormMain_mniLocation_OnClick",
       .input = {{"Sender", "mniLocation"},
                 {"mniLocation.Checked", "1"},
                 {"pnlIndic.Height", "20"},
                 {"FormMain.Height", "600"},
                 {"pnlMain.Top", "80"},
                 {"pnlTop.Height", "70"}},
       .entry = "pnlIndic.Visible",
       .value = "1"},
      {.event = "FormMain_mniValidInfo_OnClick",
       .input = {{"Sender", "mniValidInfo"}, {"mniValidInfo.Checked", "0"}},
       .prepare = [](TUser& u) { u.Options().ShowPageValidation = true; },
       .holds = [](TUser& u) { return !u.Options().ShowPageValidation; }},
      {.event = "FormMain_Validations_Callback",
       .prepare = [](TUser& u) { u.ValidationsManager->SetCallbackPending(true); },
       .holds = [](TUser& u) { return !u.ValidationsManager->CallbackPending(); }},
      // Help, about (in any letter case), close and the close query.
      {.event = kHelp.c_str(),
       .prepare =
           [](TUser& u) {
             u.Options().IPAddress = "192.0.2.1";
             u.Options().WebPort = "8080";
             u.Options().HelpPath = "/opt/kuvo/Webhelp/en/index.htm";
           },
       .entry = "Client._StartURL",
       .value = "http://192.0.2.1:8080/Webhelp/en/index.htm"},
      {.event = "FormMain_mniAbout_OnClick", .entry = "Client._CreateFormModal", .value = "FrmAbout<|>FormAbout"},
      {.event = "FORMMAIN_MNIABOUT_ONCLICK", .entry = "Client._CreateFormModal", .value = "FrmAbout<|>FormAbout"},
      {.event = "FormMain_mniClose_OnClick", .entry = "FormMain._Close", .value = ""},
      {.event = "FormMain_OnCloseQuery", .entry = "Client._Callback", .value = "FormMain_OnCloseQuery_1"},
      {.event = "FormMain_OnCloseQuery_1", .entry = "FormClose._ShowModal", .value = "FormMain_OnCloseQuery_2"},
      {.event = "FormMain_OnCloseQuery_2", .input = {{"ModalResult", "2"}}, .entry = "FormClose._Free", .value = ""},
      // The save commands, and the chain's next step: the page's values.
      SaveRow("FormMain_mniSave_OnClick"),
      SaveRow("FormMain_mniNewForm_OnClick"),
      SaveRow("FormMain_mniRSign_OnClick"),
      SaveRow("FormMain_mniSign_OnClick"),
      SaveRow("FormMain_mniDraft_OnClick"),
      SaveRow("FormMain_btnSubmit_OnClick"),
      SaveRow("FormMain_mniSaveAsDraft_OnClick"),
      SaveRow("FormMain_mniSaveAsTemplate_OnClick"),
      SaveRow("FormMain_btnMainSave_OnClick"),
      {.event = "FormMain_OnSaveFormAction",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "FormMain_OnSaveFormAction"; }},
      // Import from a ZIP file up to a dialog that names no file.
      {.event = "FormMain_mniImport_OnClick", .entry = "Client._Callback", .value = "ImportConfirmation"},
      {.event = "ImportXmlFromFile_OnDone", .entry = "Client._Callback", .value = "ImportConfirmation"},
      {.event = "ImportConfirmation",
       .entry = "Client._ShowMessage",
       .value = "Warning<|>Information already existing in this form will be lost when importing new "
                "data!<|>0<|>Continue,Cancel<|>ImportXmlFromFile_OnDone_Confirmation"},
      {.event = "ImportXmlFromFile_OnDone_Confirmation",
       .input = {{"ModalResult", "0"}},
       .entry = "OpenDialog._Execute",
       .value = "ImportXmlFromFile_OnDone2"},
      {.event = "ImportXmlFromFile_OnDone2",
       .input = {{"ModalResult", "1"}, {"Files", ""}},
       .entry = "Client._Callback",
       .value = "ImportXmlFalse"},
      {.event = "ImportXmlFromFile_OnDone3", .entry = "Client._Callback", .value = "ImportXmlFalse"},
      {.event = "ImportXmlFalse", .entry = "Client._ShowMessage", .value = "Information<|>Import failed<|>0<|>&OK<|>"},
      // Import from a folder up to a list that names no file.
      {.event = "FormMain_mniImportXmlFromFolder_OnClick", .entry = "Client._Callback", .value = "ImportConfirmation"},
      {.event = "ImportXmlFromFolder_OnDone", .entry = "Client._Callback", .value = "ImportConfirmation"},
      {.event = "ImportConfirmation",
       .entry = "Client._ShowMessage",
       .value = "Warning<|>Information already existing in this form will be lost when importing new "
                "data!<|>0<|>Continue,Cancel<|>ImportXmlFromFolder_OnDone_Confirmation"},
      {.event = "ImportXmlFromFolder_OnDone_Confirmation",
       .input = {{"ModalResult", "0"}},
       .entry = "BrowseDirectory._Execute",
       .value = "ImportXmlFromFolder_OnDone2"},
      {.event = "ImportXmlFromFolder_OnDone2",
       .input = {{"ModalResult", "1"}, {"Directory", "C:\\in"}},
       .entry = "Client._GetFileList",
       .value = "C:\\in\\*.*<|>63<|>ImportXmlFromFolder_OnDone3"},
      {.event = "ImportXmlFromFolder_OnDone3",
       .input = {{"Files", ""}},
       .entry = "Client._Callback",
       .value = "ImportXmlFalse"},
      {.event = "ImportFileNamesIncorrect",
       .entry = "Client._ShowMessage",
       .value = "Information<|>The names of the import files are not correct. Please check for proper file "
                "names.<|>0<|>&OK<|>"},
      // Export to a ZIP file and to a folder up to a choice that names none.
      {.event = "FormMain_mniExport_OnClick",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "ExportXmlToFile_OnDone2"; }},
      {.event = "ExportXmlToFile_OnDone",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "ExportXmlToFile_OnDone2"; }},
      {.event = "ExportXmlToFile_OnDone2", .entry = "SaveDialog._Execute", .value = "ExportXmlToFile_OnDone3"},
      {.event = "ExportXmlToFile_OnDone3",
       .input = {{"ModalResult", "1"}, {"Files", ""}},
       .entry = "Client._Callback",
       .value = "ExportXmlFalse"},
      {.event = "ExportXmlFalse", .entry = "Client._ShowMessage", .value = "Information<|>Export failed<|>0<|>&OK<|>"},
      {.event = "FormMain_mniExportXmlToFolder_OnClick",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "ExportXmlToFolder_OnDone2"; }},
      {.event = "ExportXmlToFolder_OnDone",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "ExportXmlToFolder_OnDone2"; }},
      {.event = "ExportXmlToFolder_OnDone2", .entry = "BrowseDirectory._Execute", .value = "ExportXmlToFolder_OnDone3"},
      {.event = "ExportXmlToFolder_OnDone3",
       .input = {{"ModalResult", "1"}, {"Directory", " "}},
       .entry = "Client._Callback",
       .value = "ExportXmlFalse"},
      // The preview asks for the page's values first.
      {.event = "FormMain_btnPreview_OnClick",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "FormMain_btnPreview_OnClick_1"; }},
      {.event = "FormMain_mniPreview_OnClick",
       .prepare = [](TUser& u) { u.GUIValuesDoneEvent.clear(); },
       .holds = [](TUser& u) { return u.GUIValuesDoneEvent == "FormMain_btnPreview_OnClick_1"; }},
  };
  return rows;
}

std::string WithPages(std::string text, TUser& u) {
  for (size_t i = 0; i < 2; ++i) {
    const std::string mark = "{page" + std::to_string(i) + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), VisiblePage(u, i)->ControlName());
  }
  return text;
}

TEST_F(MainWindowTest, EachEventOfTheWindowHasItsEffect) {
  Show();
  ASSERT_TRUE(user_->ValidationsManager);
  ASSERT_TRUE(user_->IntNotesManager);
  for (const TEffectRow& row : EffectRows()) {
    SCOPED_TRACE(row.event);
    if (row.prepare) row.prepare(*user_);
    TEntries input;
    for (const auto& [name, value] : row.input) input.emplace_back(name, WithPages(value, *user_));
    const TEntries reply = Event(row.event, input);
    if (row.entry) {
      const TEntry expected{WithPages(row.entry, *user_), row.value};
      EXPECT_NE(std::find(reply.begin(), reply.end(), expected), reply.end())
          << expected.first << " = " << expected.second << " missing from\n"
          << Lines(reply);
    }
    if (row.holds) {
      EXPECT_TRUE(row.holds(*user_)) << Lines(reply);
    }
  }
}

// A name no handler serves, a misspelt or a cut one among them, does
// nothing: an empty reply and the session as it was, still served.
TEST_F(MainWindowTest, UnknownEventNamesDoNothing) {
  Show();
  To3Page* const active = App().ActivePage();
  for (const char* name : {"FormMain_mniAbout_OnClik", "FormMain_mniAbout", "FormMain_", "mniAbout_OnClick",
                           "FormMain_mniAbout_OnClick_1", "FormMain_OnCloseQuery_3", "FormMain_OnShow_1 "}) {
    SCOPED_TRACE(name);
    user_->RulesChanged = true;
    EXPECT_EQ(Event(name, {{"Sender", "mniVDock"}, {"ModalResult", "1"}}), TEntries{});
    EXPECT_TRUE(user_->RulesChanged);
    EXPECT_EQ(App().ActivePage(), active);
  }
  EXPECT_EQ(ValueOf(Event("FormMain_mniAbout_OnClick"), "Client._CreateFormModal"), "FrmAbout<|>FormAbout");
}

// The show's entries in order (other entries of the reply, such as the
// first page's values, may lie between them), on a large screen.
TEST_F(MainWindowTest, ShowQueuesItsOutputsInOrder) {
  const std::vector<std::string> names = {
      "FormMain.lblStatus.Caption", "FormMain._OverrideMenuEdit", "FormMain._KeyFilter", "FormMain.ResizeDock",
      "btnMainSave.Glyph", "btnSubmit.Glyph", "btnIntNote.Glyph", "btnValid.Glyph", "btnPreview.Glyph",
      "btnHelp.Glyph", "mniAddrBook.Enabled", "mniImport.Enabled", "mniExport.Enabled", "imgRed.Picture",
      "imgGreen.Picture", "imgYellow.Picture", "nvbMain._ClickLookBar", "mniValidInfo.Checked",
      "FormMain.lblZKState.Caption", "FormMain.Caption", "Client._Title", "lblLastSave.Caption",
      "lblLogged.Caption", "FormMain.mniNewForm.Visible", "FormMain.mniSaveAsDraft.Enabled", "btnMainSave.Enabled",
      "mniSave.Enabled", "FormValid.DragKind", "FormIntNotes.DragKind", "mniVDock.Enabled", "btnPreview.Enabled",
      "mniPreview.Enabled", "pnlMain.Ctl3D", "btnSubmit.Hint", "mniQorvaneHelp.OnClick", "btnHelp.OnClick",
      "FormSplash.Visible", "FormValid.Visible", "FormValid._ManualDock", "FormMain.mniTutorial.Enabled",
      "mniValid.Visible", "Client._Callback"};
  const TEntries common = {
      {"FormMain._OverrideMenuEdit", ""},
      {"FormMain._KeyFilter", "Ctrl+Left\r\nCtrl+Right"},
      {"FormMain.ResizeDock", "1"},
      {"btnMainSave.Glyph", "Save"},
      {"btnSubmit.Glyph", "Continue"},
      {"btnIntNote.Glyph", "InternalNote"},
      {"btnValid.Glyph", "Validation"},
      {"btnPreview.Glyph", "preview"},
      {"btnHelp.Glyph", "Help"},
      {"mniAddrBook.Enabled", "0"},
      {"mniImport.Enabled", "1"},
      {"mniExport.Enabled", "1"},
      {"imgRed.Picture", "errorSmall"},
      {"imgGreen.Picture", "infoSmall"},
      {"imgYellow.Picture", "warningSmall"},
      {"nvbMain._ClickLookBar", "0<|>-1"},
      {"mniValidInfo.Checked", "1"},
  };
  const std::string ref = user_->Options().ReferenceNumber;
  const TEntries header = {
      {"FormMain.lblZKState.Caption", " - Template - " + ref},
      {"FormMain.Caption", "Qorvane -  - " + ref},
      {"Client._Title", "Qorvane -  - " + ref},
      {"lblLastSave.Caption", "Last saved on 01.12.2026"},
      {"lblLogged.Caption", "Logged in as Demo User"},
      {"FormMain.mniNewForm.Visible", "1"},
      {"FormMain.mniSaveAsDraft.Enabled", "0"},
      {"btnMainSave.Enabled", "1"},
      {"mniSave.Enabled", "1"},
      {"mniVDock.Enabled", "1"},
      {"btnPreview.Enabled", "1"},
      {"mniPreview.Enabled", "1"},
      {"pnlMain.Ctl3D", "1"},
      {"btnSubmit.Hint", "Move to Ready to Sign and Sign"},
      {"mniQorvaneHelp.OnClick", kHelp},
      {"btnHelp.OnClick", kHelp},
      {"FormSplash.Visible", "0"},
  };
  const TEntries docked = {{"FormValid.Visible", "1"}, {"FormValid.Visible", "1"},
                           {"FormValid._ManualDock", "pnlValidation<|>4"}};
  const TEntries tail = {{"FormMain.mniTutorial.Enabled", "0"},
                         {"mniValid.Visible", "0"},
                         {"Client._Callback", "FormMain_OnShow_1"}};
  const struct {
    const char* name;
    bool docked;
    bool schedulesReplaced;
  } cases[] = {{"undocked", false, false}, {"docked, fee schedules replaced", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user_->Options().FormState = 'T';
    user_->DataBaseClass->LastSaved = EncodeDate(2026, 12, 1);
    user_->Options().ValidationPaneDocked = c.docked;
    if (c.schedulesReplaced && !App().Fees()) {
      To3Object::CreateNamed<To3Fees>(App(), "Fees");
      App().FindTreeParts();
    }
    if (App().Fees()) App().Fees()->SetScheduleReplaced(c.schedulesReplaced);
    if (user_->ValidationsManager) user_->ValidationsManager->MarkVisible(false);
    TEntries expected;
    if (c.schedulesReplaced)
      expected.push_back({"FormMain.lblStatus.Caption", "Fee schedules for templates are being updated."});
    for (const TEntries* part : {&common, &header}) expected.insert(expected.end(), part->begin(), part->end());
    if (c.docked) expected.insert(expected.end(), docked.begin(), docked.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    TEntries reply = Only(Event("FormMain_OnShow", {{"Resolution", "1280x1024"}}), names);
    // The dispatch's own work after the event may schedule the validation
    // callback; it is no part of the show.
    std::erase(reply, TEntry{"Client._Callback", "FormMain_Validations_Callback"});
    EXPECT_EQ(reply, expected) << Lines(reply);
    EXPECT_EQ(user_->Options().ValidationPaneDocked, c.docked);
    EXPECT_TRUE(user_->CollectPageValues);  // a new form
    EXPECT_TRUE(user_->Factory->RulesActive());
    for (To3Page* page : Pages()) EXPECT_TRUE(page->ValuesPending());
    Event("FormMain_OnShow_1");
    EXPECT_FALSE(user_->RulesChanged);
  }
}

// The state line, caption and save commands per state letter, with and
// without a last save.
TEST_F(MainWindowTest, RefreshHeaderPerStateLetter) {
  user_->Options().TemplateName = "Chairs";
  user_->Options().ReferenceNumber = "R-7";
  const struct {
    char state;
    bool readOnly;
    int32_t userParam;  // 0: the login line stays empty
    TDateTime lastSaved;
    const char* stateLine;
    const char* newFormVisible;
    const char* saveAsDraft;
    const char* save;
    const char* lastSave;
  } cases[] = {
      {'F', false, 100, 0, "Chairs - Draft - R-7", "0", "1", "1", ""},
      {'F', true, 0, 0, "Chairs - Draft - R-7", "0", "0", "0", ""},
      {'T', false, 100, EncodeDate(2024, 3, 5) + 0.5, "Chairs - Template - R-7", "1", "0", "1",
       "Last saved on 05.03.2024"},
      {'S', false, 100, 0, "Chairs - Draft - R-7", "0", "0", "1", ""},
      {'C', false, 100, 0, "Chairs - Enviado - R-7", "0", "0", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.state) + (c.readOnly ? " read-only" : ""));
    user_->Options().FormState = c.state;
    user_->Options().UserParam = c.userParam;
    App().SetReadOnly(c.readOnly);
    ASSERT_TRUE(user_->DataBaseClass);
    user_->DataBaseClass->LastSaved = c.lastSaved;
    user_->Output().Clear();
    TFormMain::RefreshHeader(*user_);
    const TEntries expected = {
        {"FormMain.lblZKState.Caption", c.stateLine},
        {"FormMain.Caption", "Qorvane - Chairs - R-7"},
        {"Client._Title", "Qorvane - Chairs - R-7"},
        {"lblLastSave.Caption", c.lastSave},
        {"lblLogged.Caption", c.userParam ? "Logged in as Demo User" : ""},
        {"FormMain.mniNewForm.Visible", c.newFormVisible},
        {"FormMain.mniSaveAsDraft.Enabled", c.saveAsDraft},
        {"btnMainSave.Enabled", c.save},
        {"mniSave.Enabled", c.save},
    };
    EXPECT_EQ(OutputEntries(*user_), expected) << Lines(OutputEntries(*user_));
  }
}

// A read-only application locks the commands that change it and its pages;
// a sent one ("C") keeps both exports.
TEST_F(MainWindowTest, SetupControlsLocksReadOnlyApplications) {
  const std::vector<std::string> locked = {"btnMainSave", "btnSubmit", "mniNewForm", "mniSave", "mniSaveAsDraft",
                                           "mniSaveAsTemplate", "mniRSign", "mniSign", "mniImport",
                                           "mniImportXmlFromFolder"};
  const struct {
    char state;
    bool readOnly;
    bool exportsLocked;
  } cases[] = {{'C', true, false}, {'F', true, true}, {'S', true, true}, {'C', false, false}, {'F', false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.state) + (c.readOnly ? " read-only" : ""));
    user_->Options().FormState = c.state;
    App().SetReadOnly(c.readOnly);
    user_->Output().Clear();
    TFormMain::SetupControls(*user_);
    const TEntries output = OutputEntries(*user_);
    for (const std::string& command : locked) {
      SCOPED_TRACE(command);
      const TEntries entries = Only(output, {command + ".Enabled"});
      // The header enables or disables the two save commands itself first.
      if (c.readOnly) {
        EXPECT_EQ(entries.back().second, "0");
      }
    }
    for (const char* exportCommand : {"mniExport", "mniExportXmlToFolder"}) {
      const TEntries entries = Only(output, {std::string(exportCommand) + ".Enabled"});
      const bool lockedNow = !entries.empty() && entries.back().second == "0";
      EXPECT_EQ(lockedNow, c.exportsLocked) << exportCommand;
    }
    for (To3Page* page : Pages())
      EXPECT_EQ(ValueOf(output, page->ControlName() + ".LockedEdit"), c.readOnly ? "1" : "<none>");
  }
}

// The validation pane docks only on a screen of at least 1024 by 768.
TEST_F(MainWindowTest, ScreenCheckByReportedResolution) {
  const struct {
    const char* resolution;  // nullptr: not sent
    bool large;
    const char* resHeight;
  } cases[] = {{"1280x720", false, "720"}, {"1024x768", true, "768"}, {"1023x768", false, "768"},
               {"", false, ""},            {"axb", false, "b"},      {"1920x1080x2", true, "1080"},
               {nullptr, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution ? c.resolution : "<missing>");
    user_->Input().Clear();
    if (c.resolution) user_->SetInput("Resolution", Variant(std::string(c.resolution)));
    user_->Output().Clear();
    TFormMain::SetupControls(*user_);
    const TEntries output = OutputEntries(*user_);
    EXPECT_EQ(ValueOf(output, "mniVDock.Enabled"), c.large ? "1" : "0");
    EXPECT_EQ(ValueOf(output, "FormValid.DragKind"), c.large ? "<none>" : "dkDrag");
    EXPECT_EQ(ValueOf(output, "FormIntNotes.DragKind"), c.large ? "<none>" : "dkDrag");
    EXPECT_EQ(user_->GetCache("ResHeight").ToText(), c.resHeight);
  }
}

// Ctrl+Left and Ctrl+Right move one visible page and stop at both ends.
TEST_F(MainWindowTest, KeyboardMovesOnePageAndStopsAtBothEnds) {
  const struct {
    int active;  // -1: none
    const char* key;
    const char* click;  // "nvbMain._ClickLookBar", or nullptr for nothing
  } cases[] = {
      {0, "Ctrl+Left", nullptr},  {0, "Ctrl+Right", "1<|>-1"}, {1, "Ctrl+Left", "0<|>-1"},
      {1, "Ctrl+Right", nullptr}, {0, "Ctrl+Up", nullptr},     {1, "", nullptr},
      {-1, "Ctrl+Right", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.active) + " " + c.key);
    App().SetActivePage(c.active < 0 ? nullptr : Pages()[static_cast<size_t>(c.active)]);
    const TEntries reply = Event("FormMain_OnKeyUp", {{"ShortCut", c.key}});
    EXPECT_EQ(ValueOf(reply, "nvbMain._ClickLookBar"), c.click ? c.click : "<none>") << Lines(reply);
  }
}

// The two passes of a button click: the active page leaves, its values are
// fetched when due, and the clicked visible page comes in. The client's
// spelling with a capital B reaches the handler.
TEST_F(MainWindowTest, NavigationBarTwoPassesShowTheClickedPage) {
  Show();
  Event("FormMain_nvbMain_OnClickLookBar", {{"Sender", "nvbMain"}, {"Button", "0"}});
  const TEntries second = Event("FormMain_nvbMain_OnClickLookBar");
  To3Page* first = Pages()[0];
  To3Page* next = Pages()[1];
  ASSERT_EQ(App().ActivePage(), first);
  EXPECT_TRUE(user_->CollectPageValues);
  EXPECT_FALSE(first->ValuesPending());
  const std::string a = first->ControlName(), b = next->ControlName();
  EXPECT_EQ(Only(second, {"FormMain.mniPane" + a + ".OnClick", "FormMain.mniPane" + a + ".Checked", a + ".Parent",
                          a + ".Visible", "FormMain.lblStatus.Caption", "Client._Callback"}),
            (TEntries{{"FormMain.mniPane" + a + ".OnClick", "nil"},
                      {"FormMain.mniPane" + a + ".Checked", "1"},
                      {"FormMain.mniPane" + a + ".OnClick", "FormMain_PaneMenuItem_OnClick"},
                      {a + ".Parent", "pnlMain"},
                      {a + ".Visible", "1"},
                      {"FormMain.lblStatus.Caption", ""},
                      {"Client._Callback", "FormMain_nvbMain_OnClickLookBar_1"}}))
      << Lines(second);

  // With page values to collect, the first pass asks for them.
  const TEntries leave = Event("FormMain_nvbMain_OnClickLookBar", {{"Sender", "nvbMain"}, {"Button", "1"}});
  EXPECT_EQ(Only(leave, {"FormMain.mniPane" + a + ".Checked", a + ".Parent", a + ".Visible"}),
            (TEntries{{"FormMain.mniPane" + a + ".Checked", "0"}, {a + ".Parent", "nil"}, {a + ".Visible", "0"}}));
  EXPECT_NE(ValueOf(leave, "Client._GetValues"), "<none>") << Lines(leave);
  EXPECT_EQ(user_->GUIValuesDoneEvent, "FormMain_nvbMain_OnClickLookBar");
  const TEntries enter = Event("FormMain_nvbMain_OnClickLookBar");
  EXPECT_EQ(App().ActivePage(), next);
  EXPECT_EQ(ValueOf(enter, b + ".Parent"), "pnlMain");
  EXPECT_EQ(ValueOf(Event("FormMain_nvbMain_OnClickLookBar_1"), "Client._Callback"), "<none>");
  EXPECT_EQ(App().CurrentObject(), next);
}

// A "Button" that names no visible page, or none at all, does nothing in
// either pass; a second pass without a kept button does nothing.
TEST_F(MainWindowTest, NavigationIgnoresButtonsOutsideTheVisiblePages) {
  Show();
  user_->Cache().Clear();
  To3Page* const active = App().ActivePage();
  EXPECT_EQ(Event("FormMain_nvbMain_OnClickLookBar"), TEntries{});
  EXPECT_EQ(App().ActivePage(), active);
  const struct {
    const char* name;
    TEntries input;
  } cases[] = {
      {"past the end", {{"Sender", "nvbMain"}, {"Button", "2"}}},
      {"negative", {{"Sender", "nvbMain"}, {"Button", "-1"}}},
      {"no number", {{"Sender", "nvbMain"}, {"Button", "second"}}},
      {"missing", {{"Sender", "nvbMain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Event("FormMain_nvbMain_OnClickLookBar", c.input), TEntries{});
    EXPECT_FALSE(user_->HasCache("Button"));
    EXPECT_EQ(Event("FormMain_nvbMain_OnClickLookBar"), TEntries{});
    EXPECT_EQ(App().ActivePage(), active);
  }
  // A kept button beyond the pages (a crafted Cache) does nothing either.
  user_->SetCache("Button", Variant(int32_t{5}));
  EXPECT_EQ(Event("FormMain_nvbMain_OnClickLookBar"), TEntries{});
}

// The panes menu clicks the button of the page its item names; a sender
// that is no more than the prefix names no page, not even one without a
// control name.
TEST_F(MainWindowTest, PaneMenuItemClicksThePagesButton) {
  const std::string second = Pages()[1]->ControlName();
  const struct {
    std::string sender;
    const char* click;
  } cases[] = {
      {"mniPane" + second, "1"},
      {"mniPane" + UpperCase(second), "1"},
      {"mniPane" + Pages()[0]->ControlName(), "0"},
      {"mniPanepgNone", nullptr},
      {"mniPane", nullptr},
      {"mni", nullptr},
      {"", nullptr},
  };
  for (bool unnamedPage : {false, true}) {
    if (unnamedPage) Pages()[0]->SetControlName("");
    for (const auto& c : cases) {
      if (unnamedPage && c.click && std::string(c.click) == "0") continue;
      SCOPED_TRACE(c.sender + (unnamedPage ? " (first page unnamed)" : ""));
      const TEntries reply = Event("FormMain_PaneMenuItem_OnClick", {{"Sender", c.sender}});
      EXPECT_EQ(ValueOf(reply, "FormMain.nvbMain._ButtonClickN"), c.click ? c.click : "<none>") << Lines(reply);
    }
  }
}

// Help opens the part of the help path from "Webhelp" on, in its own
// spelling and with its own separators, on the server's web address.
TEST_F(MainWindowTest, HelpOpensTheWebhelpPartOfTheHelpPath) {
  user_->Options().IPAddress = "192.0.2.1";
  user_->Options().WebPort = "8080";
  const struct {
    const char* helpPath;
    const char* url;
  } cases[] = {
      {"C:\\Kuvo\\WEBHELP\\en\\index.htm", "http://192.0.2.1:8080/WEBHELP\\en\\index.htm"},
      {"/opt/kuvo/help/Webhelp/en/index.htm", "http://192.0.2.1:8080/Webhelp/en/index.htm"},
      {"webhelp", "http://192.0.2.1:8080/webhelp"},
      {"C:\\Kuvo\\help\\en\\index.htm", nullptr},
      {"   ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helpPath);
    user_->Options().HelpPath = c.helpPath;
    const TEntries reply = Event(kHelp);
    EXPECT_EQ(ValueOf(reply, "Client._StartURL"), c.url ? c.url : "<none>");
  }
}

TEST_F(MainWindowTest, AboutCommandOpensTheModalBox) {
  EXPECT_EQ(Only(Event("FormMain_mniAbout_OnClick"),
                 {"Client._CreateFormModal", "FormAbout._ShowModal", "FormAbout._Free"}),
            (TEntries{{"Client._CreateFormModal", "FrmAbout<|>FormAbout"},
                      {"FormAbout._ShowModal", ""},
                      {"FormAbout._Free", ""}}));
}

// The active page's frame goes out of the window and back in; nothing
// without an active page.
TEST_F(MainWindowTest, ReattachActivePage) {
  for (To3Page* active : {Pages()[1], static_cast<To3Page*>(nullptr)}) {
    App().SetActivePage(active);
    user_->Output().Clear();
    TFormMain::ReattachActivePage(*user_);
    const TEntries expected =
        active ? TEntries{{active->ControlName() + ".Parent", "nil"}, {active->ControlName() + ".Parent", "pnlMain"}}
               : TEntries{};
    EXPECT_EQ(OutputEntries(*user_), expected);
  }
}

// Every collection of the subtree reports a change once; the children of a
// collection are its own business and are not visited.
TEST_F(MainWindowTest, NotifyCollectionsChangedReachesEachOuterCollection) {
  To3Page& page = *Pages()[1];
  auto* panel = To3Object::CreateNamed<To3Control>(page, "panel");
  auto* outer = To3Object::CreateNamed<To3Collection>(*panel, "outer");
  auto* inner = To3Object::CreateNamed<To3Collection>(*outer, "inner");
  auto* beside = To3Object::CreateNamed<To3Collection>(page, "beside");
  std::vector<std::pair<std::string, int>> changes;
  for (To3Object* collection : {static_cast<To3Object*>(outer), static_cast<To3Object*>(inner),
                                static_cast<To3Object*>(beside)})
    collection->SetOwnChangeEvent(
        [&changes](To3Object* object, uint8_t operation) { changes.emplace_back(object->Name(), operation); });
  TFormMain::NotifyCollectionsChanged(&page);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, int>>{{"outer", kO3PropertyChanged},
                                                                {"beside", kO3PropertyChanged}}));
}

}  // namespace
}  // namespace kuvo::test
