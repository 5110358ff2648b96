/*
 * Reads the session settings from the program's settings file on each call, starting from the
 * struct's defaults and overwriting a field only when its key holds a usable number. Most numeric
 * keys must be positive, while the log age and the log folder size also accept 0, which the struct
 * reads as keeping logs and as no cap. When an exception escapes, the fields assigned before it
 * keep their new values and the rest keep their defaults.
 */
#include "SessionSettings.h"

#include <algorithm>

#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

std::string Read(const std::string& conf, const char* section, const char* key) {
  return Trim(ReadIniString(conf, section, key, ""));
}

// A positive number of the key, or the default.
int64_t ReadPositive(const std::string& conf, const char* key, int64_t def) {
  std::optional<int64_t> v = TryStrToInt64(Read(conf, ini::kGeneral, key));
  return v && *v > 0 ? *v : def;
}

}  // namespace

TSessionSettings ReadSessionSettings() noexcept {
  TSessionSettings s;
  try {
    const std::string conf = GetAppConfFile();
    std::string hox = Read(conf, kHoxSection, kHoxModeKey);
    // Any text other than "0" turns the mode on; a missing or blank key reads as empty after
    // trimming and counts as off.
    s.hox_mode = !hox.empty() && hox != "0";
    s.back_office_remote = Read(conf, ini::kGeneral, kBackOfficeRemoteKey) == "1";
    s.session_folder_quota = ReadPositive(conf, kSessionFolderQuotaKey, s.session_folder_quota);
    s.file_download_limit = ReadPositive(conf, kFileDownloadLimitKey, s.file_download_limit);
    s.event_input_max_size = ReadPositive(conf, kEventInputMaxSizeKey, s.event_input_max_size);
    // Capped at 2^30 so that narrowing to int cannot overflow: 5000000000 gives 1073741824.
    s.event_input_max_entries = static_cast<int>(
        std::min<int64_t>(ReadPositive(conf, kEventInputMaxEntriesKey, s.event_input_max_entries), 1 << 30));
    std::optional<int64_t> days = TryStrToInt64(Read(conf, ini::kGeneral, kSessionLogMaxAgeKey));
    // Unlike ReadPositive, 0 is accepted here; anything above 100000 is capped before the cast to
    // int.
    if (days && *days >= 0) s.session_log_max_age_days = static_cast<int>(std::min<int64_t>(*days, 100000));
    std::optional<int64_t> logBytes = TryStrToInt64(Read(conf, ini::kGeneral, kSessionLogFolderMaxSizeKey));
    if (logBytes && *logBytes >= 0) s.session_log_folder_max_size = *logBytes;
  } catch (...) {
    // The defaults stand.
  }
  return s;
}

}  // namespace kuvo
