#pragma once
// What an instance lock file holds, for the two locks that use the same
// text: the display name's (ProcessUtils.cpp) and the home's (HomeLock.cpp).
#include "ProcessUtils.h"

namespace kuvo::internal {

// Reads "<pid>\n" and, once the holder's stop has begun, "stopping\n".
TInstanceHolder ReadInstanceHolder(int fd);
// Writes this process's pid, with the stopping line when asked; false when
// the file could not be written whole.
bool WriteInstanceHolder(int fd, bool stopping);

}  // namespace kuvo::internal
