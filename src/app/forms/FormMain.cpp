/*
 * Binds the main editor window's client event names to TFormMain handlers through one table, which
 * the constructor registers in order, and implements the show, close, help and about events.
 * Several names share one handler, so menu items, buttons and callbacks that belong together reach
 * the same code. The show event runs a fixed sequence: it marks pages pending and collects the
 * first one's values, switches rules on with property change flags cleared, refreshes validations,
 * sets up the controls, hides the splash and docks the validation pane when the options ask for
 * it. Its last output tells the client which callback event to run.
 */
#include "FormMain.h"

#include "DataBaseClass.h"
#include "FormMainSupport.h"
#include "LocalDataSet.h"
#include "ShortDate.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "VisiblePages.h"
#include "ertFactory.h"
#include "ertProperty.h"
#include "o3Application.h"
#include "o3Fees.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

using F = TFormMain;

// The rows of the save chain, the import and export commands and the close
// query sit between this window's own rows; the order is the client's
// contract for the duplicate name.
const std::vector<TFormMain::TEventRow> kEventTable = {
    {"FormMain_OnShow", &F::FormMain_OnShow},
    {"FormMain_OnShow_1", &F::FormMain_OnShow_1},
    {"FormMain_OnClose", &F::FormMain_OnClose},
    {"FormMain_OnKeyUp", &F::FormMain_OnKeyUp},
    {"FormMain_nvbMain_OnClickLookbar", &F::FormMain_nvbMain_OnClickLookbar},
    {"FormMain_nvbMain_OnClickLookbar_1", &F::FormMain_nvbMain_OnClickLookbar_1},
    {"FormMain_PaneMenuItem_OnClick", &F::FormMain_PaneMenuItem_OnClick},
    {"FormMain_btnValid_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniVHide_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniVDock_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniVUndock_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniVUndock_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniInternalNotesHide_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniInternalNotesDocked_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniInternalNotesUndocked_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_btnIntNote_OnClick", &F::FormMain_mniVHide_OnClick},
    {"FormMain_mniWindows_OnClick", &F::FormMain_mniWindows_OnClick},
    {"FormMain_mniView_OnClick", &F::FormMain_mniWindows_OnClick},
    {"FormMain_mniLocation_OnClick", &F::FormMain_mniLocation_OnClick},
    {"FormMain_mniToolbar_OnClick", &F::FormMain_mniLocation_OnClick},
    {"FormMain_mniValidInfo_OnClick", &F::FormMain_mniLocation_OnClick},
    {"FormMain_mniAbout_OnClick", &F::FormMain_mniAbout_OnClick},
    {"FormMain_mniClose_OnClick", &F::FormMain_mniClose_OnClick},
    {"FormMain_OnCloseQuery", &F::FormMain_OnCloseQuery},
    {"FormMain_OnCloseQuery_1", &F::FormMain_OnCloseQuery_1},
    {"FormMain_OnCloseQuery_2", &F::FormMain_OnCloseQuery_2},
    {kHelpEvent, &F::FMFrmMain_mniQorvaneHelp_OnClick},
    {"FormMain_mniSave_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_mniNewForm_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_mniRSign_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_mniSign_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_mniDraft_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_btnSubmit_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_mniSaveAsDraft_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_mniSaveAsTemplate_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_btnMainSave_OnClick", &F::FormMain_mniSave_OnClick},
    {"FormMain_OnSaveFormAction", &F::FormMain_OnSaveFormAction},
    {kValidationsCallbackEvent, &FormMain_Validations_Callback},
    {"ImportConfirmation", &F::ConfirmImport},
    {"FormMain_mniExport_OnClick", &F::ExportXmlToFile_OnDone},
    {"ExportXmlToFile_OnDone", &F::ExportXmlToFile_OnDone},
    {"ExportXmlToFile_OnDone2", &F::ExportXmlToFile_OnDone2},
    {"ExportXmlToFile_OnDone3", &F::ExportXmlToFile_OnDone3},
    {"ExportXmlToFile_OnDone4", &F::ExportXmlToFile_OnDone4},
    {"ExportXmlToFile_OnDone5", &F::ExportXmlToFile_OnDone5},
    {"ExportXmlOk", &F::ExportXmlOk},
    {"ExportXmlFalse", &F::ExportXmlFalse},
    {"FormMain_mniExportXmlToFolder_OnClick", &F::ExportXmlToFolder_OnDone},
    {"ExportXmlToFolder_OnDone", &F::ExportXmlToFolder_OnDone},
    {"ExportXmlToFolder_OnDone2", &F::ExportXmlToFolder_OnDone2},
    {"ExportXmlToFolder_OnDone3", &F::ExportXmlToFolder_OnDone3},
    {"FormMain_mniImport_OnClick", &F::ImportXmlFromFile_OnDone},
    {"ImportXmlFromFile_OnDone", &F::ImportXmlFromFile_OnDone},
    {"ImportXmlFromFile_OnDone_Confirmation", &F::ImportXmlFromFile_OnDone_Confirmation},
    {"ImportXmlFromFile_OnDone2", &F::ImportXmlFromFile_OnDone2},
    {"ImportXmlFromFile_OnDone3", &F::ImportXmlFromFile_OnDone3},
    {"ImportXmlFromFile_OnDone4", &F::ImportXmlFromFile_OnDone4},
    {"FormMain_mniImportXmlFromFolder_OnClick", &F::ImportXmlFromFolder_OnDone},
    {"ImportXmlFromFolder_OnDone", &F::ImportXmlFromFolder_OnDone},
    {"ImportXmlFromFolder_OnDone_Confirmation", &F::ImportXmlFromFolder_OnDone_Confirmation},
    {"ImportXmlFromFolder_OnDone2", &F::ImportXmlFromFolder_OnDone2},
    {"ImportXmlFromFolder_OnDone3", &F::ImportXmlFromFolder_OnDone3},
    {"ImportXmlFromFolder_OnDone4", &F::ImportXmlFromFolder_OnDone4},
    {"ImportXmlFromFolder_OnDone5", &F::ImportXmlFromFolder_OnDone5},
    {"ImportData", &F::ImportData},
    {"ImportXmlOk", &F::ImportXmlOk},
    {"ImportXmlFalse", &F::ImportXmlFalse},
    {"ImportFileNamesIncorrect", &F::ImportFileNamesIncorrect},
    {"FormMain_btnPreview_OnClick", &F::FormMain_btnPreview_OnClick},
    {"FormMain_mniPreview_OnClick", &F::FormMain_btnPreview_OnClick},
    {"FormMain_btnPreview_OnClick_1", &F::FormMain_btnPreview_OnClick_1},
};

// The show's sending of the pages: every visible page's values are due when
// it is next shown; the first one's go out now.
void MarkPagesPending(TUser& session) {
  // One list serves both the marking and the collection, so the page collected now is also the
  // first page marked pending.
  const std::vector<To3Page*> pages = VisiblePages(session.Application.get());
  for (To3Page* page : pages) page->SetValuesPending(true);
  // With no visible page nothing is collected, and the marking loop did nothing either.
  if (!pages.empty()) session.CollectObjectValues(pages.front(), false);
}

void StartRules(TUser& session) {
  // The application is marked modified before the factory check, so a session without a factory
  // still ends up modified.
  if (session.Application) session.Application->SetModified(true);
  if (!session.Factory) return;
  session.Factory->SetRulesActive(true);
  // Every property's Changed flag is cleared after the rules are switched on, so Changed reflects
  // only what happens after the show.
  for (TertProperty* property : session.Factory->Properties().Items()) property->Changed = false;
}

// The form is made visible before the manager is updated and the dock is queued; without a manager
// the form is still shown and docked into pnlValidation.
void DockValidationPane(TUser& session) {
  session.SetOutput("FormValid.Visible", Variant(true));
  if (session.ValidationsManager) {
    session.ValidationsManager->SetVisible(true);
    session.ValidationsManager->SetDocked(true);
  }
  QueueManualDock(session, "FormValid", "pnlValidation");
}

bool FeeSchedulesReplaced(const TUser& session) {
  const To3Application* app = session.Application.get();
  // False when there is no application or no fee container; the checks stop at the first null.
  return app && app->Fees() && app->Fees()->ScheduleReplaced();
}

}  // namespace

TFormMain::TFormMain() {
  // Each row is registered in table order, and a name that appears twice is registered twice.
  for (const TEventRow& row : kEventTable) RegisterHandler(row.name, row.handler);
}

// Does nothing without a manager or when its Pages() is null, so it is safe to call before the
// pages exist.
void UpdateValidations(TUser& session) {
  if (session.ValidationsManager && session.ValidationsManager->Pages()) session.ValidationsManager->Update();
}

void TFormMain::FormMain_OnShow(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  // The status line is set only when fee schedules were replaced, FormState is 'T' and UserParam
  // is above zero; the dictionary lookup falls back to the English text.
  if (FeeSchedulesReplaced(*session) && session->Options().FormState == 'T' && session->Options().UserParam > 0)
    session->SetOutputStr("FormMain.lblStatus.Caption",
                          session->DictionaryWord("GUIUser.User.OnClientInit_EventsOn.Templates.Updated",
                                                  "Fee schedules for templates are being updated."));
  session->SetOutputStr("FormMain._OverrideMenuEdit", "");
  // The key filter is the two key names joined by CRLF.
  session->SetOutputStr("FormMain._KeyFilter", std::string(kCtrlLeft) + "\r\n" + kCtrlRight);
  session->SetOutput("FormMain.ResizeDock", Variant(true));
  // Pages first, then rules, validations and controls, so the rules go on only after the first
  // page's values have been collected.
  MarkPagesPending(*session);
  StartRules(*session);
  UpdateValidations(*session);
  SetupControls(*session);
  session->SetOutput("FormSplash.Visible", Variant(false));
  if (session->Options().ValidationPaneDocked) DockValidationPane(*session);
  session->SetOutput("FormMain.mniTutorial.Enabled", Variant(false));
  // True only for an application loaded in lmNew mode, and false when there is no application.
  session->CollectPageValues =
      session->Application && session->Application->LoadMode() == To3Application::TLoadMode::lmNew;
  session->SetOutput("mniValid.Visible", Variant(false));
  // Sent last, so the callback request follows every output above.
  session->SetOutputStr("Client._Callback", kShowDoneEvent);
}

void TFormMain::FormMain_OnShow_1(TServerUser& user) {
  // Only the rule change flag is reset, and only for a TUser session.
  if (TUser* session = AsUser(user)) session->RulesChanged = false;
}

void TFormMain::FormMain_OnClose(TServerUser& user) {
  // Closing the main window runs the notes form's done event through the session's dispatcher.
  if (TUser* session = AsUser(user)) session->DispatchEvent("FormIntNotes_OnDone");
}

void TFormMain::FMFrmMain_mniQorvaneHelp_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const TUserOptions& options = session->Options();
  // A blank help path sends no URL.
  if (Trim(options.HelpPath).empty()) return;
  const size_t at = Pos("WEBHELP", UpperCase(options.HelpPath));
  if (at == 0) return;
  session->SetOutputStr("Client._StartURL", "http://" + options.IPAddress + ":" + options.WebPort + "/" +
                                                options.HelpPath.substr(at - 1));
}

void TFormMain::FormMain_mniAbout_OnClick(TServerUser& user) {
  // The three outputs go out in this order: create the modal form FrmAbout of class FormAbout,
  // show it modally, then free it.
  user.SetOutput("Client._CreateFormModal",
                 Variant::Array({Variant(std::string("FrmAbout")), Variant(std::string("FormAbout"))}));
  user.SetOutputStr("FormAbout._ShowModal", "");
  user.SetOutputStr("FormAbout._Free", "");
}

}  // namespace kuvo
