#pragma once
// The files "/B" and the running instance exchange beside the home's lock
// file (BackupCommand.h): the request, its mark once taken, the progress and
// the answer, and what both sides read of the settings.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kuvo::backup_exchange {

inline constexpr const char* kRequest = ".request";
inline constexpr const char* kRunning = ".running";
inline constexpr const char* kResult = ".result";
inline constexpr const char* kProgress = ".progress";
// A request or answer file is a path and a line or two.
inline constexpr size_t kMaxExchangeFile = 16 * 1024;
// How long a backup's writer may make no progress, by default (section
// Location, BackupStallTimeout); also the bound of the command's own look
// at FILE and of each folder's look.
inline constexpr int kDefaultBackupStallTimeout = 300;

bool EndsWith(const std::string& s, const std::string& tail);

// Writes text into a new file of this user only, then gives it its name:
// a reader never sees half a file. Root gives the file to `reader` (the
// instance's user), so that the instance may read it. With `held`, the file
// keeps an exclusive flock from before it has its name, and stays open in
// *held for the caller to close: its reader learns from the lock whether
// the writer still lives.
bool WriteExchangeFile(const std::string& path, const std::string& text, std::string& error,
                       uid_t reader = static_cast<uid_t>(-1), int* held = nullptr);

// The text of a request or answer file: a plain file of this user, root or
// `writer` (the instance's user), not through a link, at most
// kMaxExchangeFile bytes.
std::optional<std::string> ReadExchangeFile(const std::string& path, uid_t writer = 0);

// The first line of text; the lines after it go to *rest.
std::string FirstLine(const std::string& text, std::string* rest = nullptr);

// Section Location, BackupStallTimeout (at least 1).
int StallTimeout();

// The database that "/B" backs up: DataBaseProduction (else DataBaseDemo),
// a relative file taken from the home.
std::string SourceDatabase();

}  // namespace kuvo::backup_exchange
