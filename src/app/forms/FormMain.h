#pragma once
// The shared server form of the main editor window (registered as
// "FormMain_"): the window's show and close, the state header, page
// navigation by the navigation bar, the keyboard and the panes menu, help,
// the about command, and the panes and view options of the View and Windows
// menus. The save chain, the import, export and preview commands and the
// close query register their rows of the event table here too.
//
// The form keeps nothing per session: what a multi-step command must
// remember lives in the session (its Cache, CollectPageValues, the options).
// Every handler does nothing for a session that is no TUser.
//
// Thread safety: as TServerForm (the handler table is read-only once built;
// handlers run under the calling session's lock).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerForm.h"

namespace kuvo {

class To3Object;
class TUser;

// Event names the window queues as continuations.
inline constexpr const char* kShowDoneEvent = "FormMain_OnShow_1";
inline constexpr const char* kLookBarEvent = "FormMain_nvbMain_OnClickLookBar";
inline constexpr const char* kLookBarDoneEvent = "FormMain_nvbMain_OnClickLookBar_1";
inline constexpr const char* kPaneMenuItemEvent = "FormMain_PaneMenuItem_OnClick";
inline constexpr const char* kPanesMenuEvent = "FormMain_mniVHide_OnClick";
inline constexpr const char* kHelpEvent = "FMFrmMain_mniQorvaneHelp_OnClick";

class TFormMain : public TServerForm {
 public:
  using THandler = void (*)(TServerUser&);
  struct TEventRow {
    const char* name;
    THandler handler;
  };

  // Registers the window's event table in order (a repeated name keeps its
  // first registration).
  TFormMain();

  // ---- show, help, about (FormMain.cpp) and navigation (FormMainNavigation.cpp) -----------
  static void FormMain_OnShow(TServerUser& user);
  static void FormMain_OnShow_1(TServerUser& user);
  static void FormMain_OnClose(TServerUser& user);
  // INPUT "ShortCut": "Ctrl+Left" or "Ctrl+Right" moves one visible page.
  static void FormMain_OnKeyUp(TServerUser& user);
  // Two passes: INPUT "Sender" "nvbMain" leaves the active page and keeps
  // INPUT "Button" (a visible page's index; anything else does nothing) in
  // the Cache; any other sender shows the page of the Cache's "Button".
  static void FormMain_nvbMain_OnClickLookbar(TServerUser& user);
  static void FormMain_nvbMain_OnClickLookbar_1(TServerUser& user);
  // INPUT "Sender" "mniPane<control name>" clicks that page's button.
  static void FormMain_PaneMenuItem_OnClick(TServerUser& user);
  static void FMFrmMain_mniQorvaneHelp_OnClick(TServerUser& user);
  static void FormMain_mniAbout_OnClick(TServerUser& user);

  // ---- panes and view options (FormMainView.cpp) -----------------------------------------
  // INPUT "Sender" names the menu item or button.
  static void FormMain_mniVHide_OnClick(TServerUser& user);
  static void FormMain_mniWindows_OnClick(TServerUser& user);
  static void FormMain_mniLocation_OnClick(TServerUser& user);

  // ---- save chain and close query (FormMainSave.cpp); import, export and preview
  // (FormMainImport.cpp) ----------------------------------------------------------------------
  static void FormMain_mniClose_OnClick(TServerUser& user);
  static void FormMain_OnCloseQuery(TServerUser& user);
  static void FormMain_OnCloseQuery_1(TServerUser& user);
  static void FormMain_OnCloseQuery_2(TServerUser& user);
  static void FormMain_mniSave_OnClick(TServerUser& user);
  static void FormMain_OnSaveFormAction(TServerUser& user);
  static void ConfirmImport(TServerUser& user);
  static void ExportXmlToFile_OnDone(TServerUser& user);
  static void ExportXmlToFile_OnDone2(TServerUser& user);
  static void ExportXmlToFile_OnDone3(TServerUser& user);
  static void ExportXmlToFile_OnDone4(TServerUser& user);
  static void ExportXmlToFile_OnDone5(TServerUser& user);
  static void ExportXmlOk(TServerUser& user);
  static void ExportXmlFalse(TServerUser& user);
  static void ExportXmlToFolder_OnDone(TServerUser& user);
  static void ExportXmlToFolder_OnDone2(TServerUser& user);
  static void ExportXmlToFolder_OnDone3(TServerUser& user);
  static void ImportXmlFromFile_OnDone(TServerUser& user);
  static void ImportXmlFromFile_OnDone_Confirmation(TServerUser& user);
  static void ImportXmlFromFile_OnDone2(TServerUser& user);
  static void ImportXmlFromFile_OnDone3(TServerUser& user);
  static void ImportXmlFromFile_OnDone4(TServerUser& user);
  static void ImportXmlFromFolder_OnDone(TServerUser& user);
  static void ImportXmlFromFolder_OnDone_Confirmation(TServerUser& user);
  static void ImportXmlFromFolder_OnDone2(TServerUser& user);
  static void ImportXmlFromFolder_OnDone3(TServerUser& user);
  static void ImportXmlFromFolder_OnDone4(TServerUser& user);
  static void ImportXmlFromFolder_OnDone5(TServerUser& user);
  static void ImportData(TServerUser& user);
  static void ImportXmlOk(TServerUser& user);
  static void ImportXmlFalse(TServerUser& user);
  static void ImportFileNamesIncorrect(TServerUser& user);
  static void FormMain_btnPreview_OnClick(TServerUser& user);
  static void FormMain_btnPreview_OnClick_1(TServerUser& user);
  // The clean-up after a failed or refused save (FormMainSave.cpp): the
  // save's transaction rolled back, the form relocked, the window enabled,
  // the reference number and the draft mark restored.
  static void AbortSave(TUser& session);
  // True (logged, AbortSave run) when the window would not offer the save
  // of the storage's SaveType: a read-only application, a plain save of a
  // sent one, a draft save outside state "F", a sign save it may not make.
  static bool RefuseSave(TUser& session);
  // The client's file dialog (kind 0 open, 1 save) of ZIP files; the client
  // answers executeEvent with INPUT "ModalResult" and "Files".
  static void CreateDialog(TServerUser& user, int kind, const std::string& title, const std::string& initialDir,
                           const std::string& executeEvent);
  // The client's folder dialog; the answer brings "ModalResult" and "Directory".
  static void BrowseDirectory(TServerUser& user, const std::string& title, const std::string& directory,
                              const std::string& executeEvent);

  // ---- operations (FormMainHeader.cpp, FormMainNavigation.cpp) --------------------------------
  // Glyphs, commands' Enabled, read-only locks, the screen check (INPUT
  // "Resolution") and the help binding.
  static void SetupControls(TUser& session);
  // The state line, the window's caption, last save, login and the save
  // commands' Enabled.
  static void RefreshHeader(TUser& session);
  // Takes the active page's frame out of the window and puts it back;
  // nothing without an active page.
  static void ReattachActivePage(TUser& session);
  // Fires the change of every collection in object's subtree (a collection's
  // own children are not visited).
  static void NotifyCollectionsChanged(To3Object* object);
};

// INPUT "ModalResult" as an integer; nothing when it is missing or no number.
std::optional<int32_t> InputModalResult(TServerUser& user);

// The validation manager's Update for a session that has one with a model;
// nothing otherwise.
void UpdateValidations(TUser& session);

}  // namespace kuvo
