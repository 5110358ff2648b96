#include "ServerApplication.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FileUtils.h"
#include "HomeLock.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "SessionLogs.h"
#include "SessionSettings.h"
#include "Settings.h"
#include "StrUtils.h"
#include "Version.h"
#include "WorkFolder.h"

namespace kuvo {

namespace {

std::atomic<TServerApplication*> g_server_application{nullptr};

}  // namespace

TServerApplication* ServerApplication() { return g_server_application.load(std::memory_order_acquire); }

void SetServerApplication(TServerApplication* application) {
  g_server_application.store(application, std::memory_order_release);
}

TServerApplication::TServerApplication()
    : server_log_(true), users_(std::make_shared<const UserTable>()) {
  server_log_.SetLevel(kLogError);
  PrepareLogAndTempFolder();
  RemoveOldSessionLogs();
  CapSessionLogs();
  version_ = build::kVersionText;
}

std::string ServerLogFileName() {
  const std::string logDir = GetAppLogDir();
  if (logDir.empty()) return ChangeFileExt(GetExeName(), ".log");
  return logDir + ChangeFileExt(ExtractFileName(GetExeName()), ".log");
}

void TServerApplication::PrepareLogAndTempFolder() {
  GuardSessionVoid("TServerApplication.Create", [&] {
    std::string conf = GetAppConfFile();
    std::string debugMode = ReadIniString(conf, ini::kGeneral, "DebugMode", "");
    if (!debugMode.empty()) server_log_.SetLevel(StrToIntDef(Trim(debugMode), kLogError));
    std::string logDir = GetAppLogDir();
    if (!logDir.empty()) ForceDirectories(logDir);
    server_log_.SetFileName(ServerLogFileName());
    Log(kLogStart, "Server start");
    ReportRepeatedSettings(conf);
    std::string temp = GetAppTempDir();
    if (!IsDirectory(temp)) ForceDirectories(temp);
    KeepTempFolderPrivate("TServerApplication.Create");
    RemoveTempDirs();
  });
}

void TServerApplication::ReportRepeatedSettings(const std::string& conf) {
  std::vector<std::string> notes = RepeatedSettingsNotes(conf);
  const std::string fm = GetFMConfigFile();
  if (!fm.empty()) {
    std::vector<std::string> more = RepeatedSettingsNotes(ToNativePath(fm));
    notes.insert(notes.end(), more.begin(), more.end());
  }
  const std::string caption = GetServiceDisplayName(conf);
  for (const std::string& note : notes) {
    Log(kLogStart, note);
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), note.c_str());
  }
  std::fflush(stderr);
}

TServerApplication::~TServerApplication() {
  // Forms go first, in registration order; the sessions belong to the
  // transports and are not touched.
  for (auto& entry : forms_) entry.second.reset();
  forms_.clear();
  RemoveTempDirs();
  Log(kLogStart, "Server stop");
}

std::shared_ptr<TServerUser> TServerApplication::CreateUser() { return std::make_shared<TServerUser>(); }

std::shared_ptr<TServerUser> TServerApplication::AddUser(std::string* failure) {
  RemoveOldSessionLogsHourly();
  // Declared before the lock: a session that cannot be entered is freed
  // after it.
  std::shared_ptr<TServerUser> user;
  std::scoped_lock guard(application_lock_);
  user = GuardSession("TServerApplication.AddUser", std::shared_ptr<TServerUser>(), [&] {
    try {
      return CreateUser();
    } catch (...) {
      if (failure) *failure = CurrentExceptionMessage();
      throw;
    }
  });
  if (!user) return nullptr;
  try {
    auto table = std::make_shared<UserTable>(*users_.load());
    table->push_back(UserEntry{user->UID(), user, user->GetLogFileName()});
    users_.store(std::move(table));
  } catch (...) {
    LogSessionError("TServerApplication.AddUser", CurrentExceptionMessage());
    return nullptr;
  }
  return user;
}

void TServerApplication::RemoveUser(const TServerUser& user) {
  std::scoped_lock guard(application_lock_);
  std::shared_ptr<const UserTable> current = users_.load();
  for (size_t i = 0; i < current->size(); ++i) {
    if ((*current)[i].uid == user.UID()) {
      auto table = std::make_shared<UserTable>(*current);
      table->erase(table->begin() + static_cast<std::ptrdiff_t>(i));
      users_.store(std::move(table));
      return;
    }
  }
}

std::vector<std::shared_ptr<TServerUser>> TServerApplication::Users() const {
  std::shared_ptr<const UserTable> table = users_.load();
  std::vector<std::shared_ptr<TServerUser>> users;
  users.reserve(table->size());
  for (const auto& entry : *table) {
    if (auto user = entry.user.lock()) users.push_back(std::move(user));
  }
  return users;
}

TLockedUsers TServerApplication::LockUsers() {
  TLockedUsers locked;
  locked.lock_ = std::unique_lock<TApplicationLock>(application_lock_);
  locked.users_ = Users();
  return locked;
}

std::shared_ptr<TServerUser> TLockedUsers::Find(std::string_view uid) const {
  for (const auto& user : users_) {
    if (user->UID() == uid) return user;
  }
  return nullptr;
}

std::shared_ptr<TServerUser> TServerApplication::FindUser(std::string_view uid) const {
  std::shared_ptr<const UserTable> table = users_.load();
  for (const auto& entry : *table) {
    if (entry.uid == uid) return entry.user.lock();
  }
  return nullptr;
}

int TServerApplication::UserCount() const { return static_cast<int>(users_.load()->size()); }

TServerForm* TServerApplication::AddForm(const std::string& name,
                                         const std::function<std::unique_ptr<TServerForm>()>& create) {
  Log(kLogObjects, "Adding form " + name);
  try {
    std::unique_ptr<TServerForm> form = create();
    if (!form) throw ELogicError("no form was created for " + name);
    TServerForm* result = form.get();
    forms_.emplace_back(name, std::move(form));
    return result;
  } catch (...) {
    LogSessionError("TServerApplication.AddForm", CurrentExceptionMessage());
    throw;
  }
}

TServerForm* TServerApplication::Form(int index) const {
  if (index < 0 || index >= FormCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return forms_[static_cast<size_t>(index)].second.get();
}

TServerForm* TServerApplication::FindForm(std::string_view name) const {
  for (const auto& [formName, form] : forms_) {
    if (SameText(formName, name)) return form.get();
  }
  return nullptr;
}

const TEventHandler* TServerApplication::FindFormHandler(std::string_view eventName) const {
  for (const auto& entry : forms_) {
    if (const TEventHandler* handler = entry.second->FindHandler(eventName)) return handler;
  }
  return nullptr;
}

void TServerApplication::Log(int level, const std::string& text) noexcept {
  try {
    server_log_.Log(level, text);
  } catch (...) {
    // The server log never raises to its callers.
  }
}

void TServerApplication::RemoveTempDirs() noexcept {
  std::string temp;
  try {
    temp = GetAppTempDir();
  } catch (...) {
    LogSessionError("TServerApplication.RemoveTempDirs", CurrentExceptionMessage());
    return;
  }
  RemoveTempDirsIn(temp);
}

void TServerApplication::RemoveTempDirsIn(const std::string& tempDir) noexcept {
  GuardSessionVoid("TServerApplication.RemoveTempDirs", [&] {
    // A guard against deleting outside the program's data: the folder itself,
    // not a text that merely contains the words ("/srv/mydata/temporary"),
    // nor a link or ".." leading elsewhere.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(ToNativePath(tempDir)), ec);
    if (ec) return;
    const std::string base = canonical.string();
    if (base.size() <= 3 || !SameText(canonical.filename().string(), "temp") ||
        !SameText(canonical.parent_path().filename().string(), "data"))
      return;
    // The work folders are the sessions' of the program that holds the
    // home: another program (a second start) never deletes them.
    if (HomeHeldByAnotherProcess(canonical.parent_path().string())) {
      ApplicationLogger().Log(kLogError, "The work folders in " + base +
                                             " belong to the program that runs on this home; none deleted");
      return;
    }
    // Worked on through the folder opened here: a name in it is never
    // followed out of it (a link, a mount point, a folder swapped meanwhile).
    TFolderFd temp(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (!temp || !ListFolderAt(temp.Get(), names))
      throw EEnvironmentError("Cannot list folder " + base + ": " + std::strerror(errno));
    for (const std::string& name : names) {
      struct stat st {};
      if (!MatchesMask(name, "000*") || ::fstatat(temp.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        continue;
      GuardSessionVoid("TServerApplication.RemoveTempDirs", [&] {
        bool held = false;
        errno = 0;
        if (RemoveWorkFolderAt(temp.Get(), name, &held)) return;
        if (held) {
          ApplicationLogger().Log(kLogError,
                                  "The work folder " + base + "/" + name + " is held by a live session; not deleted");
          return;
        }
        if (errno == EXDEV)
          throw EEnvironmentError("Cannot delete folder " + base + "/" + name +
                                  ": it is or holds a mount point, which the clean-up does not enter");
        throw EEnvironmentError("Cannot delete folder " + base + "/" + name + ": " + std::strerror(errno));
      });
    }
  });
}

void TServerApplication::RemoveOldSessionLogs() noexcept {
  GuardSessionVoid("TServerApplication.RemoveOldSessionLogs", [&] {
    int days = ReadSessionSettings().session_log_max_age_days;
    if (days <= 0) return;
    // The names from the table, not the sessions: no session is held here.
    std::vector<std::string> live;
    for (const auto& entry : *users_.load()) live.push_back(entry.log_file);
    int removed = kuvo::RemoveOldSessionLogs(SessionLogFolder(), days, live);
    if (removed > 0)
      Log(kLogObjects, "Removed " + std::to_string(removed) + " session logs older than " + std::to_string(days) +
                           " days");
  });
}

void TServerApplication::RemoveOldSessionLogsHourly() noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep hour = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count();
  Clock::rep last = last_log_sweep_.load();
  if (last != 0 && now - last < hour) return;
  // One thread sweeps; the others go on.
  if (!last_log_sweep_.compare_exchange_strong(last, now)) return;
  if (last == 0) return;
  RemoveOldSessionLogs();
  CapSessionLogs();  // measures the folder again
}

void TServerApplication::CapSessionLogs() noexcept {
  // One run at a time; a writer that finds one running goes on.
  if (cap_running_.exchange(true)) return;
  GuardSessionVoid("TServerApplication.CapSessionLogs", [&] {
    const int64_t cap = ReadSessionSettings().session_log_folder_max_size;
    std::vector<std::string> live;
    for (const auto& entry : *users_.load()) live.push_back(entry.log_file);
    const int64_t before = session_log_bytes_.load();
    TSessionLogSweep sweep = kuvo::CapSessionLogs(SessionLogFolder(), cap, cap - cap / 10, live);
    // Bytes written while the folder was measured stay counted.
    session_log_bytes_.fetch_add(sweep.bytes - before);
    // The next run when the logs pass the cap again, but not before a
    // hundredth of it was written (the count runs ahead of the folder while
    // lines go to logs being deleted); when what is left could not be brought
    // below the cap, when they have grown by a tenth of it beyond that. So
    // the folder is never listed for each line.
    const int64_t next = sweep.bytes <= cap ? std::max(cap, sweep.bytes + cap / 100) : sweep.bytes + cap / 10;
    cap_run_at_.store(cap <= 0 ? std::numeric_limits<int64_t>::max() : next);
    if (sweep.removed > 0)
      Log(kLogError, "Removed " + std::to_string(sweep.removed) + " session logs: they took more than " +
                         std::to_string(cap) + " bytes; " + std::to_string(sweep.bytes) + " bytes are left");
  });
  cap_running_.store(false);
}

void TServerApplication::NoteSessionLogBytes(size_t bytes) noexcept {
  const int64_t total = session_log_bytes_.fetch_add(static_cast<int64_t>(bytes)) + static_cast<int64_t>(bytes);
  if (total > cap_run_at_.load()) CapSessionLogs();
}

// TranslateForm and TranslateXmlForm live in FormDescription.cpp and
// FormDescriptionXml.cpp.

}  // namespace kuvo
