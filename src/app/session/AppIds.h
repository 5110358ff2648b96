#pragma once
// Fixed numbers of the filing application shared by its session classes.
#include <cstdint>

namespace kuvo {

// The user id of a session without a user row ("user" absent, no number, or
// no row of eusers).
inline constexpr int32_t kNoUserID = -1000;
// The default folder, also the default of the parameter "folderid".
inline constexpr int32_t kDefaultFolderID = 50003;
// The lock name space of forms, and the operation type of every form lock
// (the right "Edit Draft").
inline constexpr const char* kFormsLockName = "FORMS";
inline constexpr int32_t kEditDraftOperation = 20312;

}  // namespace kuvo
