#pragma once
// The shared server form of the internal-notes window (registered as
// "FormIntNotes_"): show, close and hide, the three edit fields' exits, the
// list's New and Delete buttons with the delete confirmation, and the click
// on a note (a session handler that the show registers). Each handler works
// on the calling session's IntNotesManager and does nothing for a session
// without one.
//
// Thread safety: as TServerForm (no state; handlers run under the calling
// session's lock).
#include "ServerForm.h"

namespace kuvo {

inline constexpr const char* kNotesRowClickEvent = "FormIntNotes_clcnIntNotesDrawGrid_OnDLClick";

class TFormIntNotes : public TServerForm {
 public:
  TFormIntNotes();

  static void OnShow(TServerUser& user);
  static void OnClose(TServerUser& user);
  static void OnHide(TServerUser& user);
  static void OnEditExit(TServerUser& user);
  // INPUT "FunctionName" "New" or "Delete" (any letter case); others nothing.
  static void OnCollButtonClick(TServerUser& user);
  static void OnNewClick(TServerUser& user);
  static void OnDeleteClick(TServerUser& user);
  static void OnDeleteAnswer(TServerUser& user);
  static void OnRowClick(TServerUser& user);
};

}  // namespace kuvo
