#pragma once
// The shared server form of the validation pane (registered as
// "FormValid_"): the pane's show and close events and the click into its
// grid. Each handler works on the calling session's ValidationsManager and
// does nothing for a session without one.
//
// Thread safety: as TServerForm (no state; handlers run under the calling
// session's lock).
#include "ServerForm.h"

namespace kuvo {

class TFormValidBase : public TServerForm {
 public:
  TFormValidBase();

  // Visible without telling the client, then the manager's Update.
  static void OnShow(TServerUser& user);
  static void OnClose(TServerUser& user);
  // INPUT "Sender" names the grid; its "._Row" and ".MouseCol" say where the
  // click went. Column 0 folds or opens a group; a missing or non-numeric
  // value changes nothing.
  static void OnGridMouseDown(TServerUser& user);
};

}  // namespace kuvo
