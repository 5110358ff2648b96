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

// The "key=value" lines of a section of a settings file in file order, a
// repeated key as often as it is written (keys and values trimmed, comments
// and lines without a key left out); none for a file that cannot be read.
std::vector<std::pair<std::string, std::string>> ReadIniSectionLines(const std::string& fileName,
                                                                     const std::string& section);

}  // namespace kuvo
