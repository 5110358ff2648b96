#pragma once
// The shared server form of the about box (registered as "FormAbout_"): its
// show fills the version, the contact lines of the settings section "About"
// and the session's product texts.
//
// Thread safety: as TServerForm (no state; the handler runs under the
// calling session's lock and only reads the settings file).
#include <string>
#include <utility>
#include <vector>

#include "ServerForm.h"

namespace kuvo {

class TFormAbout : public TServerForm {
 public:
  TFormAbout();

  static void FormAbout_OnShow(TServerUser& user);
};

}  // namespace kuvo
