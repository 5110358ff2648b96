#pragma once
// Passing files: a file written under a name of its own beside the file it is
// to become, and renamed over that file once it is whole (an upload, an
// extracted archive entry, a reply kept for a repeat).
//
// Their names are reserved. No name from outside can take one: a client's
// path, a name in a package or an archive entry that is one is refused
// (IsBareFileName, the archive reader, the transfer confinement). The
// program's folder listings (ListDir) do not show them and a folder's size
// (FolderBytes) leaves them to their writers' own counts, so a half-written
// file is never listed, packed, cleaned away or counted twice. Only the
// removal of a whole folder tree takes them with it.
//
// The name is ".kuvo-" followed by the process id, "-", a count of the
// process and ".part": letters, digits, "-" and ".", which every file system
// holds (vfat and SMB shares too).
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kuvo {

// A passing name (no folder) not given before in this process.
std::string NewPassingFileName();

// Whether name is reserved for passing files: ".kuvo-" at its start and
// ".part" at its end, without regard to letter case and with trailing dots
// and spaces dropped (file systems that fold letter case or drop those, such
// as vfat and SMB, reach a passing file under such names too).
bool IsPassingFileName(std::string_view name);

// Creates a new passing file in folder (with or without a trailing "/"),
// exclusively (a name that is taken is passed over) and without following a
// link: the descriptor, opened with flags | O_CREAT | O_EXCL | O_NOFOLLOW |
// O_CLOEXEC, and its path in path; -1 with errno set when it cannot be made.
int CreatePassingFile(const std::string& folder, int flags, mode_t mode, std::string& path);

}  // namespace kuvo
