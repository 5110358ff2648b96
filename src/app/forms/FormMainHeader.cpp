// The main window's controls set up at its show and its state header.
#include <string>
#include <vector>

#include "AppLog.h"
#include "DataBaseClass.h"
#include "FormMain.h"
#include "FormMainSupport.h"
#include "LocalDataSet.h"
#include "ShortDate.h"
#include "StrUtils.h"
#include "VisiblePages.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The smallest screen on which the validation pane may be docked.
constexpr int32_t kDockWidth = 1024;
// Both bounds must hold: a 1280x720 screen is wide enough but too short, so it counts as small.
constexpr int32_t kDockHeight = 768;

// Queues the client Enabled property under the bare control name, so "mniSave" becomes
// "mniSave.Enabled".
void QueueEnabled(TServerUser& user, const std::string& control, bool enabled) {
  user.SetOutput(control + ".Enabled", Variant(enabled));
}

// Queued before LockReadOnly in SetupControls, so on a read-only application the later false
// values for mniImport and mniExport come after the true values queued here.
void QueueGlyphsAndPictures(TServerUser& user) {
  // Each row pairs a client property with a picture name and yields one queued string output.
  static const char* const kPictures[][2] = {
      {"btnMainSave.Glyph", "Save"},     {"btnSubmit.Glyph", "Continue"},  {"btnIntNote.Glyph", "InternalNote"},
      {"btnValid.Glyph", "Validation"},  {"btnPreview.Glyph", "preview"},  {"btnHelp.Glyph", "Help"},
  };
  for (const auto& [name, picture] : kPictures) user.SetOutputStr(name, picture);
  QueueEnabled(user, "mniAddrBook", false);
  QueueEnabled(user, "mniImport", true);
  QueueEnabled(user, "mniExport", true);
  user.SetOutputStr("imgRed.Picture", "errorSmall");
  user.SetOutputStr("imgGreen.Picture", "infoSmall");
  user.SetOutputStr("imgYellow.Picture", "warningSmall");
}

// The commands that change the application, locked on a read-only one;
// a sent application keeps its exports.
void LockReadOnly(TUser& session, const std::vector<To3Page*>& pages) {
  // Every command that changes the application is disabled, and both imports are among them.
  for (const char* command : {"btnMainSave", "btnSubmit", "mniNewForm", "mniSave", "mniSaveAsDraft",
                              "mniSaveAsTemplate", "mniRSign", "mniSign", "mniImport", "mniImportXmlFromFolder"})
    QueueEnabled(session, command, false);
  // Only a sent application ('C') keeps the two export commands; a read-only draft or template
  // loses them as well.
  if (session.Options().FormState != 'C') {
    QueueEnabled(session, "mniExport", false);
    QueueEnabled(session, "mniExportXmlToFolder", false);
  }
  // Each visible page is locked for editing as well as the commands.
  for (const To3Page* page : pages) session.SetOutput(page->ControlName() + ".LockedEdit", Variant(true));
}

// Splits at every lowercase 'x', and the result always has at least one field: "1280x1024" gives
// {"1280","1024"} and "" gives {""}. An uppercase 'X' does not split, so "1280X1024" stays one
// field.
std::vector<std::string> SplitAtX(const std::string& text) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == 'x')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

// INPUT "Resolution" is "<width>x<height>"; a missing or malformed value is a
// small screen.
void CheckScreen(TUser& session) {
  const std::vector<std::string> fields = SplitAtX(session.GetInputStr("Resolution"));
  // A value with more than one 'x' still passes, and only its first two fields are read.
  const bool twoFields = fields.size() >= 2;
  // A part that is not a number reads as 0 through StrToIntDef, which makes the screen small.
  const int32_t width = twoFields ? StrToIntDef(fields[0], 0) : 0;
  const int32_t height = twoFields ? StrToIntDef(fields[1], 0) : 0;
  // "1024x768" is large; "1024x600" is small because its height is under kDockHeight.
  const bool large = twoFields && width >= kDockWidth && height >= kDockHeight;
  // The raw height text goes into the Cache even when it is not a number, and is empty when the
  // input had no 'x'.
  session.SetCache("ResHeight", Variant(twoFields ? fields[1] : std::string()));
  // On a small screen the validation and internal-notes panes are set to dkDrag, so they are
  // dragged rather than docked.
  if (!large) {
    session.SetOutputStr("FormValid.DragKind", "dkDrag");
    session.SetOutputStr("FormIntNotes.DragKind", "dkDrag");
  }
  // The dock command is enabled only on a large screen.
  QueueEnabled(session, "mniVDock", large);
}

std::string StateText(TUser& session) {
  // Any state other than 'T' and 'C', 'F' included, reads as Draft.
  switch (session.Options().FormState) {
    case 'T':
      return session.DictionaryWord("FrmMain.FormMain.lblZKState.Caption.1", "Template");
    case 'C':
      return session.DictionaryWord("FrmMain.FormMain.lblZKState.Caption.3", "Enviado");
    default:
      return session.DictionaryWord("FrmMain.FormMain.lblZKState.Caption.2", "Draft");
  }
}

// A switch the database cannot show now (it did not answer) reads as off:
// the header of a save that was stored does not fail the save's last step.
bool LoginsEnabled(TUser& session) {
  try {
    // Connection() is checked first, so a session without a connection reads as off and the
    // database is not asked.
    return session.Connection() && session.Connection()->IsLoginEnabled();
  } catch (const EDatabaseError& e) {
    // The error is logged under RefreshHeader's name because RefreshHeader is the only caller.
    LogAppError("TFormMain.RefreshHeader", e.what());
    return false;
  }
}

}  // namespace

void TFormMain::SetupControls(TUser& session) {
  // The visible pages are read once and serve both the first navigation click and the read-only
  // locks.
  const std::vector<To3Page*> pages = VisiblePages(session.Application.get());
  QueueGlyphsAndPictures(session);
  // The navigation bar gets a click at index "0" only when at least one page is visible; with
  // none, no page is opened.
  if (!pages.empty())
    session.SetOutput("nvbMain._ClickLookBar", Variant::Array({Variant(std::string("0")), Variant(std::string("-1"))}));
  session.SetOutput("mniValidInfo.Checked", Variant(session.Options().ShowPageValidation));
  // RefreshHeader runs before LockReadOnly, so the read-only locks come after its save states, and
  // on a read-only application those states are already false.
  RefreshHeader(session);
  // With no Application, no read-only locks are queued.
  if (session.Application && session.Application->ReadOnly()) LockReadOnly(session, pages);
  CheckScreen(session);
  // Preview stays enabled even when read-only; FormMain_btnPreview_OnClick_1 skips regeneration
  // when the access rights are "ro".
  QueueEnabled(session, "btnPreview", true);
  QueueEnabled(session, "mniPreview", true);
  session.SetOutput("pnlMain.Ctl3D", Variant(true));
  session.SetOutputStr("btnSubmit.Hint",
                       session.DictionaryWord("FrmMain.FormMain.btnSubmit.Hint", "Move to Ready to Sign and Sign"));
  // Both help entry points are bound to the same kHelpEvent.
  session.SetOutputStr("mniQorvaneHelp.OnClick", kHelpEvent);
  session.SetOutputStr("btnHelp.OnClick", kHelpEvent);
}

// Every label is rewritten on each call, so a value that has become empty, such as no last save or
// no login, clears its label. This also runs at a save's last step.
void TFormMain::RefreshHeader(TUser& session) {
  const TUserOptions& options = session.Options();
  // Template "VAT", state 'F' and reference "R-12" give "VAT - Draft - R-12".
  session.SetOutputStr("FormMain.lblZKState.Caption",
                       options.TemplateName + " - " + StateText(session) + " - " + options.ReferenceNumber);
  const std::string caption = session.DictionaryWord("FrmMain.FormMain.Caption", "Qorvane") + " - " +
                              options.TemplateName + " - " + options.ReferenceNumber;
  // The same text is used for the window caption and the client's title.
  session.SetOutputStr("FormMain.Caption", caption);
  session.SetOutputStr("Client._Title", caption);
  // With no database object the last save reads as 0, and the label is then emptied.
  const TDateTime lastSaved = session.DataBaseClass ? session.DataBaseClass->LastSaved : 0;
  session.SetOutputStr("lblLastSave.Caption",
                       lastSaved != 0 ? session.DictionaryWord("FrmMain.FormMain.lblLastSave.Caption", "Last saved on") +
                                            " " + DateToStr(lastSaved)
                                      : std::string());
  const std::string fullName = session.UserFullName();
  // The login shows only with a nonzero UserParam, a nonempty full name and logins enabled.
  // LoginsEnabled is evaluated last, so the database is asked only when the first two hold.
  const bool logged = options.UserParam != 0 && !fullName.empty() && LoginsEnabled(session);
  session.SetOutputStr("lblLogged.Caption",
                       logged ? session.DictionaryWord("FrmMain.FormMain.lblLogged.Caption", "Logged in as") + " " +
                                    fullName
                              : std::string());
  const bool readOnly = session.Application && session.Application->ReadOnly();
  // A sent or read-only application cannot take a plain save; a draft save also needs state 'F'.
  const bool savable = options.FormState != 'C' && !readOnly;
  // New form is visible only for a template.
  session.SetOutput("FormMain.mniNewForm.Visible", Variant(options.FormState == 'T'));
  session.SetOutput("FormMain.mniSaveAsDraft.Enabled", Variant(options.FormState == 'F' && !readOnly));
  QueueEnabled(session, "btnMainSave", savable);
  QueueEnabled(session, "mniSave", savable);
}

}  // namespace kuvo
