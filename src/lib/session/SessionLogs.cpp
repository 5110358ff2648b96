#include "SessionLogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

std::string MakeRunTag() {
  return LocalTimeText(std::time(nullptr), "%Y%m%d-%H%M%S") + "-" + std::to_string(::getpid());
}

// Taken while the program starts, before any session exists.
const std::string g_real_run_tag = MakeRunTag();

std::mutex g_tag_lock;  // guards g_test_run_tag
std::string g_test_run_tag;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<8 digits>-<6 digits>-<digits>_<digits>" or "<digits>".
bool IsLogSuffix(std::string_view s) {
  if (AllDigits(s)) return true;
  if (s.size() < 18 || s[8] != '-' || s[15] != '-') return false;
  if (!AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9, 6))) return false;
  std::string_view rest = s.substr(16);
  size_t underscore = rest.find('_');
  return underscore != std::string_view::npos && AllDigits(rest.substr(0, underscore)) &&
         AllDigits(rest.substr(underscore + 1));
}

}  // namespace

std::string SessionLogRunTag() {
  std::scoped_lock guard(g_tag_lock);
  return g_test_run_tag.empty() ? g_real_run_tag : g_test_run_tag;
}

void SetSessionLogRunTagForTesting(const std::string& tag) {
  std::scoped_lock guard(g_tag_lock);
  g_test_run_tag = tag;
}

namespace {

std::string LogDirSetting() { return LogFolderSetting(); }

}  // namespace

std::string SessionLogFileName(const std::string& uid) {
  const std::string suffix = std::string("_").append(SessionLogRunTag()) + "_" + uid + ".log";
  std::string logDir = LogDirSetting();
  std::string exe = GetExeName();
  if (logDir.empty()) return ChangeFileExt(exe, suffix);
  return logDir + ChangeFileExt(ExtractFileName(exe), "") + suffix;
}

std::string SessionLogFolder() {
  std::string logDir = LogDirSetting();
  if (logDir.empty()) return ExtractFilePath(GetExeName());
  return logDir;
}

bool IsSessionLogName(const std::string& fileName, const std::string& programName) {
  std::string_view name = fileName;
  // A log rotated by size keeps its name with ".1" appended.
  if (name.ends_with(".log.1")) name.remove_suffix(2);
  const std::string prefix = programName + "_";
  if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".log")) return false;
  return IsLogSuffix(name.substr(prefix.size(), name.size() - prefix.size() - 4));
}

namespace {

// A session's files: its log and, beside it under the log's name with the
// extensions ".ert" and ".ert_ext", what the rule engine wrote of the
// session's saves (ertFactory.h). They are measured and removed together;
// such files whose log is gone already form a group of their own.
struct TLogFile {
  std::string path;                // the log (live sessions are named by it), else the group's first file
  std::vector<std::string> files;  // every file of the group
  int64_t size = 0;
  std::time_t changed = 0;  // the newest file's last change
  long changed_ns = 0;      // within the second
};

// The session log whose group a file of `name` belongs to ("" for none): a
// session log itself, or the rule engine's file beside one.
std::string GroupLogName(const std::string& name, const std::string& program) {
  for (std::string_view ext : {".ert_ext", ".ert"}) {
    if (!std::string_view(name).ends_with(ext)) continue;
    std::string log = name.substr(0, name.size() - ext.size()) + ".log";
    return IsSessionLogName(log, program) ? log : "";
  }
  return IsSessionLogName(name, program) ? name : "";
}

// The session logs of the program in folder with the files beside each
// (regular files only: a link is neither followed nor removed).
std::vector<TLogFile> ListSessionLogs(const std::string& folder) {
  const std::string program = ChangeFileExt(ExtractFileName(GetExeName()), "");
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<TLogFile> logs;
  std::map<std::string, size_t> groups;  // log name -> index in logs
  for (const std::string& name : ListDir(RemoveTrailingDelimiter(base), program + "_*", true)) {
    const std::string log = GroupLogName(name, program);
    if (log.empty()) continue;
    const std::string path = base + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto [at, added] = groups.emplace(log, logs.size());
    if (added) logs.push_back(TLogFile{base + log, {}, 0, 0, 0});
    TLogFile& group = logs[at->second];
    group.files.push_back(path);
    group.size += static_cast<int64_t>(st.st_size);
    if (std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) > std::tie(group.changed, group.changed_ns)) {
      group.changed = st.st_mtim.tv_sec;
      group.changed_ns = st.st_mtim.tv_nsec;
    }
  }
  return logs;
}

bool IsKept(const std::vector<std::string>& keep, const std::string& path) {
  return std::find(keep.begin(), keep.end(), path) != keep.end();
}

// Removes every file of the group; false when one stays.
bool RemoveLog(const std::string& operation, const TLogFile& log) {
  bool removed = true;
  for (const std::string& path : log.files) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    LogSessionError(operation, "Cannot delete " + path);
    removed = false;
  }
  return removed;
}

}  // namespace

int RemoveOldSessionLogs(const std::string& folder, int maxAgeDays, const std::vector<std::string>& keep) noexcept {
  if (maxAgeDays <= 0) return 0;
  int removed = 0;
  GuardSessionVoid("RemoveOldSessionLogs", [&] {
    const std::time_t limit = std::time(nullptr) - static_cast<std::time_t>(maxAgeDays) * 86400;
    for (const TLogFile& log : ListSessionLogs(folder)) {
      if (log.changed >= limit || IsKept(keep, log.path)) continue;
      if (RemoveLog("RemoveOldSessionLogs", log)) ++removed;
    }
  });
  return removed;
}

TSessionLogSweep CapSessionLogs(const std::string& folder, int64_t maxBytes, int64_t keepBytes,
                                const std::vector<std::string>& keep) noexcept {
  TSessionLogSweep sweep;
  GuardSessionVoid("CapSessionLogs", [&] {
    std::vector<TLogFile> logs = ListSessionLogs(folder);
    for (const TLogFile& log : logs) sweep.bytes += log.size;
    if (maxBytes <= 0 || sweep.bytes <= maxBytes) return;
    // The logs of ended sessions first, then the live ones; each part oldest
    // first.
    std::vector<std::pair<bool, const TLogFile*>> order;
    order.reserve(logs.size());
    for (const TLogFile& log : logs) order.emplace_back(IsKept(keep, log.path), &log);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return !a.first;
      return std::tie(a.second->changed, a.second->changed_ns, a.second->path) <
             std::tie(b.second->changed, b.second->changed_ns, b.second->path);
    });
    for (const auto& entry : order) {
      if (sweep.bytes <= keepBytes) break;
      if (!RemoveLog("CapSessionLogs", *entry.second)) continue;
      sweep.bytes -= entry.second->size;
      ++sweep.removed;
    }
  });
  return sweep;
}

}  // namespace kuvo
