/*
 * Runs the save-as dialog on the server. The show handler lays the dialog out for the mode in the
 * session's cache and creates a folder tree for it. The exit and key handlers enable Save or press
 * it. The Save click stores the trimmed reference and the selected folder in the session options,
 * then closes the dialog with modal result 1. The folder tree stays in the storage object from the
 * show until the close handler frees it, so the Save click reads the selection from it.
 */
#include "FormSaveAs.h"

#include "AppLog.h"
#include "DataBaseClass.h"
#include "FolderTree.h"
#include "FormMainSupport.h"
#include "StrUtils.h"
#include "User.h"

namespace kuvo {

namespace {

// Values of the cache entry "FormType". Mode 2 has no constant, and OnShow leaves the caption
// empty and the height 0 for any mode other than these three.
constexpr int32_t kModeDraft = 0;
constexpr int32_t kModeTemplate = 1;
constexpr int32_t kModeNewForm = 3;

// Save is gated on the trimmed text, so a reference made only of blanks counts as empty.
std::string TypedReference(TServerUser& user) { return Trim(user.GetInputStr("edtRefNo.Text")); }

// A reference the dialog accepts: not empty and within the settings' length.
bool AcceptedReference(TUser& session, const std::string& reference) {
  // The cast compares in signed 64 bits. With ReferenceLength 10, " AB-123 " trims to six
  // characters and passes, while a ReferenceLength of zero or less refuses every reference.
  return !reference.empty() && static_cast<int64_t>(reference.size()) <= session.Options().ReferenceLength;
}

// The pointer is set to nullptr after the delete so that a second close or a later Save click
// cannot reach the freed tree. Without a storage object there is nothing to free.
void FreeFolderTree(TUser& session) {
  if (!session.DataBaseClass) return;
  delete session.DataBaseClass->FolderTree;
  session.DataBaseClass->FolderTree = nullptr;
}

// A new folder tree of the dialog kept in the storage object.
template <class Tree>
void KeepFolderTree(TUser& session) {
  // The previous tree goes first, so showing the dialog again without a close in between replaces
  // the tree. The release hands ownership to the storage object, whose tree FreeFolderTree deletes
  // later.
  FreeFolderTree(session);
  if (session.DataBaseClass) session.DataBaseClass->FolderTree = Te3_TreeViewServer::Create<Tree>(session, "tvFolders").release();
}

}  // namespace

// Each handler is found by its event name, which the client raises for the dialog's controls.
TFormSaveAs::TFormSaveAs() {
  RegisterHandler("FormSaveAs_OnShow", &FormSaveAs_OnShow);
  RegisterHandler("FormSaveAs_OnClose", &FormSaveAs_OnClose);
  RegisterHandler("FormSaveAs_edtRefNo_OnExit", &FormSaveAs_edtRefNo_OnExit);
  RegisterHandler("FormSaveAs_memDescription_OnExit", &FormSaveAs_memDescription_OnExit);
  RegisterHandler("FormSaveAs_OnKeyDown", &FormSaveAs_OnKeyDown);
  RegisterHandler("FormSaveAs_btnSaveAsSave_OnClick", &FormSaveAs_btnSaveAsSave_OnClick);
}

void TFormSaveAs::FormSaveAs_OnShow(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const TUserOptions& o = session->Options();
  // The mode is put in the session cache before the show. An unset or other value runs neither
  // branch below.
  const int32_t mode = session->GetCacheInt("FormType");
  session->SetOutput("pnlCaptions.Visible", Variant(false));
  session->SetOutput("pnlSaveAsDescription.Visible", Variant(true));
  session->SetOutput("tvFolders.Visible", Variant(true));
  // Only modes 0 and 1 show the folder label, while the tree itself is shown for every mode.
  session->SetOutput("lblFolders.Visible", Variant(mode < 2));
  session->SetOutputStr("lblFolders.Caption",
                        session->DictionaryWord("FrmSaveAs.FormSaveAs.lblProcedure.Caption", "Folder:"));
  std::string caption;
  int32_t height = 0;
  if (mode == kModeDraft || mode == kModeNewForm) {
    // Drafts and new forms pick their folder from the database tree; templates, below, pick it
    // from the template tree.
    KeepFolderTree<TDBFolderTree>(*session);
    if (mode == kModeNewForm) {
      caption = session->DictionaryWord("FrmSaveAs.FormSaveAs.Caption.1", "Enter User Reference");
      session->SetOutputStr("btnSaveAsSave.Caption",
                            session->DictionaryWord("FrmSaveAs.FormSaveAs.btnSaveAsSave.Caption.1", "Create"));
    } else {
      caption = session->DictionaryWord("FrmSaveAs.FormSaveAs.Caption.2", "Save As Draft");
    }
    session->SetOutputStr("lblProcedureName.Caption", o.TemplateName);
    session->SetOutputStr("lblRefNo.Caption",
                          session->DictionaryWord("FrmSaveAs.FormSaveAs.lblRefNo.Caption", "User Reference:"));
    // Modes 0 and 3 get a 130-pixel description panel and a 302-pixel dialog. The template mode
    // needs 410 pixels for its visible description memo.
    session->SetOutput("pnlSaveAsDescription.Height", Variant(int32_t{130}));
    height = 302;
  } else if (mode == kModeTemplate) {
    KeepFolderTree<TTemplFolderTree>(*session);
    session->SetOutputStr("lblProcedureName.Caption", o.TemplateName);
    session->SetOutput("memDescription.Visible", Variant(true));
    session->SetOutput("lblDescription.Visible", Variant(true));
    caption = session->DictionaryWord("FrmSaveAs.FormSaveAs.Caption.3", "Save As Template");
    // The memo starts with the description stored at the last exit of memDescription, so a
    // reopened dialog keeps what was typed.
    session->SetOutputStr("memDescription.LinesString", o.TemplateDescription);
    height = 410;
  }
  session->SetOutputStr("FormSaveAs.Caption", caption);
  session->SetOutput("FormSaveAs.Height", Variant(height));
  session->SetOutput("pnlSaveAsDescription.Top", Variant(int32_t{80}));
  session->SetOutputStr("lblProcedureName.Caption", o.TemplateName);
  // Save starts disabled. Only leaving edtRefNo with a reference enables it, and Enter with a
  // reference presses it.
  session->SetOutput("btnSaveAsSave.Enabled", Variant(false));
  // MaxLength limits typing on the client; the Save click still checks the length itself.
  session->SetOutput("edtRefNo.MaxLength", Variant(o.ReferenceLength));
}

void TFormSaveAs::FormSaveAs_OnClose(TServerUser& user) {
  // Runs for every way the dialog closes, so the tree is always freed.
  if (TUser* session = AsUser(user)) FreeFolderTree(*session);
}

void TFormSaveAs::FormSaveAs_edtRefNo_OnExit(TServerUser& user) {
  // Save is enabled only on leaving the field, and a reference of blanks keeps it disabled.
  user.SetOutput("btnSaveAsSave.Enabled", Variant(!TypedReference(user).empty()));
}

void TFormSaveAs::FormSaveAs_memDescription_OnExit(TServerUser& user) {
  // The memo text is stored at once, so the template description is kept even when the dialog is
  // cancelled.
  if (TUser* session = AsUser(user)) session->Options().TemplateDescription = user.GetInputStr("memDescription.LinesString");
}

void TFormSaveAs::FormSaveAs_OnKeyDown(TServerUser& user) {
  const int32_t key = user.GetInputInt("Key");
  // Enter makes the client click Save, so the click handler's checks still decide; without a typed
  // reference Enter does nothing. Escape closes the dialog and leaves the options untouched.
  if (key == 13 && !TypedReference(user).empty())
    user.SetOutputStr("btnSaveAsSave._Click", "");
  else if (key == 27)
    user.SetOutput("FormSaveAs.ModalResult", Variant(int32_t{2}));
}

void TFormSaveAs::FormSaveAs_btnSaveAsSave_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const std::string reference = TypedReference(user);
  // This check is where an empty or overlong reference is stopped, and the dialog stays open.
  if (!AcceptedReference(*session, reference)) {
    LogAppError("TFormSaveAs.FormSaveAs_btnSaveAsSave_OnClick", "User reference refused: empty or too long.");
    return;
  }
  TUserOptions& o = session->Options();
  o.ReferenceNumber = reference;
  // The folder id is stored as decimal text. Without a tree, the previous SaveAsFolderID remains.
  if (session->DataBaseClass && session->DataBaseClass->FolderTree)
    o.SaveAsFolderID = std::to_string(session->DataBaseClass->FolderTree->GetSelectedId());
  session->SetOutput("FormSaveAs.ModalResult", Variant(int32_t{1}));
}

}  // namespace kuvo
