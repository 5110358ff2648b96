#pragma once
// Names and clean-up of the session logs: by age, and by the bytes all of
// them take. UIDs start at 1 in every run, so a session log's name carries
// the run as well: the process's start time and id
// ("<program>_<yyyymmdd-hhnnss>-<pid>_<uid>.log"). Two runs never write into
// one file, and logs of earlier runs can be told from the current ones.
#include <cstdint>
#include <string>
#include <vector>

namespace kuvo {

// The run part of session log names: the local time the process started
// (to the second) and its process id, such as "20240131-094500-4242".
std::string SessionLogRunTag();
// Tests stand in for another run; an empty text restores the real tag.
void SetSessionLogRunTagForTesting(const std::string& tag);

// The session log of a UID: the folder of `LogDir` ([Location], default the
// log folder) followed by "<program>_<run tag>_<uid>.log"; with an empty
// `LogDir`, the program's path with its extension replaced by that suffix.
std::string SessionLogFileName(const std::string& uid);

// The folder that holds session logs, with a trailing "/" (the program's own
// folder for an empty `LogDir`).
std::string SessionLogFolder();

// Whether a file name (no folder) is a session log of the program: of this
// run or another, or of the earlier form "<program>_<uid>.log"; also such a
// log rotated by size (".1" appended).
bool IsSessionLogName(const std::string& fileName, const std::string& programName);

// A session log goes with the rule engine's ".ert" and ".ert_ext" files
// beside it (its name with those extensions): the two functions below
// measure, date (by the newest) and delete them as one.

// Deletes session logs of the program in `folder` whose last change is more
// than maxAgeDays days ago, except those listed in `keep` (full paths, the
// logs of live sessions). Other files are never touched. Returns how many
// were deleted; never throws (failures go to the extended log).
int RemoveOldSessionLogs(const std::string& folder, int maxAgeDays, const std::vector<std::string>& keep) noexcept;

struct TSessionLogSweep {
  int removed = 0;     // logs deleted
  int64_t bytes = 0;   // the session logs left in the folder take this many bytes
};

// Measures the session logs of the program in `folder`; when they take more
// than maxBytes (0: no cap), deletes them, oldest (by last change) first,
// until they take at most keepBytes: first the logs not listed in `keep`,
// and the listed (live) ones only when the others do not suffice. Other
// files are never touched. Never throws (failures go to the extended log).
TSessionLogSweep CapSessionLogs(const std::string& folder, int64_t maxBytes, int64_t keepBytes,
                                const std::vector<std::string>& keep) noexcept;

}  // namespace kuvo
