#pragma once
// Helpers shared by the files of the main window's form (FormMain*.cpp).
//
// REQUIRES: the session lock held.
#include <string>

#include "ServerUser.h"
#include "User.h"

namespace kuvo {

// The two keys the window filters for itself.
inline constexpr const char* kCtrlLeft = "Ctrl+Left";
inline constexpr const char* kCtrlRight = "Ctrl+Right";

// The editor's session behind a handler's session; nullptr for another kind.
inline TUser* AsUser(TServerUser& user) { return dynamic_cast<TUser*>(&user); }

// Queues name := ["nil" or a panel, 4]: the client docks the pane there.
void QueueManualDock(TServerUser& user, const std::string& pane, const std::string& site);

}  // namespace kuvo
