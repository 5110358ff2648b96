#pragma once
// The shared server form of the save-as dialog (registered as
// "FormSaveAs_"): the user reference and the folder of an application saved
// as a draft (mode 0), as a template (mode 1), or of a new application made
// from a template (mode 3). The mode is the session's Cache "FormType"; the
// folder tree of the open dialog is the session's
// TDataBaseClass::FolderTree from the show to the close.
//
// Thread safety: as TServerForm (no state of its own; the handlers run
// under the calling session's lock).
#include "ServerForm.h"

namespace kuvo {

class TFormSaveAs : public TServerForm {
 public:
  TFormSaveAs();

  static void FormSaveAs_OnShow(TServerUser& user);
  static void FormSaveAs_OnClose(TServerUser& user);
  static void FormSaveAs_edtRefNo_OnExit(TServerUser& user);
  static void FormSaveAs_memDescription_OnExit(TServerUser& user);
  // INPUT "Key": 13 (Enter) presses Save when a reference was typed, 27
  // (Escape) cancels.
  static void FormSaveAs_OnKeyDown(TServerUser& user);
  // Modal result 1 only for a reference that, trimmed, is not empty and
  // fits ReferenceLength; otherwise the dialog stays open.
  static void FormSaveAs_btnSaveAsSave_OnClick(TServerUser& user);
};

}  // namespace kuvo
