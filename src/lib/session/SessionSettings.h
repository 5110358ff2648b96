#pragma once
// The settings of the session framework that guard the server against its
// clients: the back-office gate, the work-folder quota, the limit of whole-file
// downloads, the size of one event's input, and the age and the total size of
// the session logs. Read from the settings file each time they are asked for,
// so a changed file takes effect without a restart; a value that is missing or
// no number gives the default.
#include <cstdint>

namespace kuvo {

// Keys (the section is given with each).
inline constexpr const char* kHoxSection = "Hox";
inline constexpr const char* kHoxModeKey = "HoxMode";                        // [Hox]
inline constexpr const char* kBackOfficeRemoteKey = "BackOfficeRemote";      // [General]
inline constexpr const char* kSessionFolderQuotaKey = "SessionFolderQuota";  // [General]
inline constexpr const char* kFileDownloadLimitKey = "FileDownloadLimit";    // [General]
inline constexpr const char* kSessionLogMaxAgeKey = "SessionLogMaxAgeDays";  // [General]
inline constexpr const char* kSessionLogFolderMaxSizeKey = "SessionLogFolderMaxSize";  // [General]
inline constexpr const char* kEventInputMaxSizeKey = "EventInputMaxSize";    // [General]
inline constexpr const char* kEventInputMaxEntriesKey = "EventInputMaxEntries";  // [General]

inline constexpr int64_t kDefaultSessionFolderQuota = int64_t{4} * 1024 * 1024 * 1024;
inline constexpr int64_t kDefaultFileDownloadLimit = int64_t{64} * 1024 * 1024;
inline constexpr int kDefaultSessionLogMaxAgeDays = 30;
// Room for five session logs at the rotation size (each with its ".1").
inline constexpr int64_t kDefaultSessionLogFolderMaxSize = int64_t{1} << 30;
// A real form's events carry far less: a few thousand values, a few MB.
inline constexpr int64_t kDefaultEventInputMaxSize = int64_t{16} * 1024 * 1024;
inline constexpr int kDefaultEventInputMaxEntries = 100000;

struct TSessionSettings {
  // The back-office command is served only when HoxMode is not "0" (a missing
  // key counts as "0") ...
  bool hox_mode = false;
  // ... and only to local peers unless this is set.
  bool back_office_remote = false;
  // Bytes the files of one session's work folder may take; uploads beyond it
  // are refused.
  int64_t session_folder_quota = kDefaultSessionFolderQuota;
  // The largest file sent whole ("FILE", "XML"); larger ones go in chunks.
  int64_t file_download_limit = kDefaultFileDownloadLimit;
  // Session logs older than this are removed; 0 keeps them.
  int session_log_max_age_days = kDefaultSessionLogMaxAgeDays;
  // Bytes all session logs in the log folder may take; beyond it the oldest
  // are removed (those of live sessions last). 0: no cap.
  int64_t session_log_folder_max_size = kDefaultSessionLogFolderMaxSize;
  // Bytes and entries (name and value pairs) of one event's INPUT text; an
  // event beyond either is refused before it is parsed.
  int64_t event_input_max_size = kDefaultEventInputMaxSize;
  int event_input_max_entries = kDefaultEventInputMaxEntries;
};

// The current values from the program's settings file. Never throws.
TSessionSettings ReadSessionSettings() noexcept;

}  // namespace kuvo
