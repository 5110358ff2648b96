// Session life, identity, logging, folders and the simple remote operations.
#include "ServerUser.h"

#include <filesystem>

#include "Errors.h"
#include "FileUtils.h"
#include "LanguageTable.h"
#include "ServerApplication.h"
#include "SessionGuard.h"
#include "SessionLogs.h"
#include "SessionSettings.h"
#include "Settings.h"
#include "StrUtils.h"
#include "WorkFolder.h"

namespace kuvo {

namespace {

// Process-wide session numbers, counted from 1. Sessions are made under the
// application lock; the counter is atomic for sessions made without one.
std::atomic<int32_t> g_uid_counter{0};

// A caption or text of a session log line longer than this is cut (room for
// a line's own words beside client texts cut to kLogTextMax).
constexpr size_t kLogPieceMax = 2 * kLogTextMax;

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

// Session locks the calling thread holds.
thread_local int t_session_locks_held = 0;

}  // namespace

// ---- the session lock ---------------------------------------------------------------------------

void TSessionLock::lock() {
  mutex_.lock();
  ++t_session_locks_held;
}

void TSessionLock::unlock() {
  --t_session_locks_held;
  mutex_.unlock();
}

bool TSessionLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++t_session_locks_held;
  return true;
}

bool TSessionLock::HeldByThisThread() { return t_session_locks_held > 0; }

TServerUser::TServerUser() : creation_time_(Now()), log_(true) {
  RegisterHandler("ServerUser_OnSendFiles", [](TServerUser& user) { user.OnSendFiles(); });
  uid_ = std::to_string(++g_uid_counter);
  SetLanguage(kLangEnglish);
  log_.SetLevel(kLogError);
  // A client that makes the same error again and again adds a count, not lines.
  log_.SetFoldRepeats(true);
  GuardSessionVoid("TServerUser.Create", [&] { log_.SetFileName(SessionLogFileName(uid_)); });
  if (TServerApplication* app = ServerApplication()) log_.SetLevel(app->GetLogLevel());
  const TSessionSettings settings = ReadSessionSettings();
  SetEventInputLimits(settings.event_input_max_size, settings.event_input_max_entries);
  // A session owns its work folder or does not exist: without one its files
  // would take names relative to the program's current folder. Made last, so
  // that no later step of the constructor can fail and leave it behind.
  work_folder_ = MakeWorkFolder(&work_folder_id_, &work_folder_held_);
  Log(kLogObjects, "", "TServerUser.Create");
}

TServerUser::~TServerUser() {
  // Open transfer files are closed before their folder goes.
  FreeStreams(upload_streams_);
  FreeStreams(download_streams_);
  RemoveTempFolder();
  Log(kLogObjects, "", "TServerUser.Destroy");
}

void TServerUser::SetEventInputLimits(int64_t maxBytes, int maxEntries) {
  event_input_max_bytes_ = maxBytes;
  event_input_max_entries_ = maxEntries;
}

// ---- identity and state -------------------------------------------------------------------

std::string TServerUser::TransportId() const {
  std::scoped_lock guard(identity_lock_);
  return transport_id_;
}

void TServerUser::SetTransportId(std::string id) {
  std::scoped_lock guard(identity_lock_);
  transport_id_ = std::move(id);
}

std::string TServerUser::PeerAddress() const {
  std::scoped_lock guard(identity_lock_);
  return peer_address_;
}

void TServerUser::SetPeerAddress(std::string address) {
  std::scoped_lock guard(identity_lock_);
  peer_address_ = std::move(address);
}

std::string TServerUser::ClientAddress() const {
  std::scoped_lock guard(identity_lock_);
  return client_address_;
}

void TServerUser::SetClientAddress(std::string address) {
  std::scoped_lock guard(identity_lock_);
  client_address_ = std::move(address);
}

std::string TServerUser::State() const {
  std::scoped_lock guard(state_lock_);
  return state_;
}

void TServerUser::SetState(std::string state) {
  std::scoped_lock guard(state_lock_);
  state_ = std::move(state);
}

void TServerUser::SetLanguage(uint8_t id) {
  if (id == language_id_) return;
  language_id_ = id;
  dictionary_cache_index_ = -1;
}

// The translation operations live in ServerUserTranslate.cpp.

// ---- log and user information ------------------------------------------------------------------

bool TServerUser::WantsLog(int level) const {
  if (level <= log_.Level()) return true;
  TServerApplication* app = ServerApplication();
  return app && level <= app->GetLogLevel();
}

void TServerUser::Log(int level, std::string_view caption, std::string_view text) noexcept {
  try {
    if (!WantsLog(level)) return;
    const bool captionBlank = IsBlank(caption);
    TServerApplication* app = ServerApplication();
    // Callers cut each client text they quote (CapClientText); a caption or
    // text still longer is cut here, its length noted.
    std::string cutCaption, cutText;
    if (caption.size() > kLogPieceMax) caption = cutCaption = CapClientText(caption, kLogPieceMax);
    if (text.size() > kLogPieceMax) text = cutText = CapClientText(text, kLogPieceMax);
    std::string prefix = "UID: " + uid_ + " ";
    if (!captionBlank && app) app->Log(level, prefix + std::string(caption));
    std::string line = prefix;
    if (IsBlank(text)) {
      line += caption;
    } else if (captionBlank) {
      line += text;
    } else {
      line.append(caption).append("\r\n").append(text);
    }
    const size_t written = log_.Log(level, line);
    if (written > 0 && app) app->NoteSessionLogBytes(written);
  } catch (...) {
    // Logging never raises.
  }
}

std::string TServerUser::UserInfo() const {
  std::scoped_lock guard(identity_lock_);
  std::string info = uid_ + "=" + GetAppConfFile() + "\r\n";
  if (!client_address_.empty()) info += "IP Address: " + client_address_ + "\r\n";
  if (!win_domain_.empty()) {
    info += "Windows domain: " + win_domain_ + "\\" + win_user_name_;
  } else {
    info += "User login: " + win_user_name_;
  }
  return info;
}

// ---- folders ----------------------------------------------------------------------------------

bool TServerUser::IsInTempFolder(const std::string& path) const {
  if (work_folder_.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(ReplaceAll(path, "\\", "/")), ec);
  if (ec) return false;
  std::string expanded = absolute.lexically_normal().string();
  if (expanded.compare(0, work_folder_.size(), work_folder_) != 0) return false;
  // The text lies inside; a symbolic link below the folder must not lead out.
  return IsPathInside(expanded, work_folder_);
}

const std::string& TServerUser::WorkFolder() const {
  if (work_folder_.empty()) throw ELogicError("The session has no work folder");
  return work_folder_;
}

bool TServerUser::WorkFolderIsOwn(std::string_view where) const {
  return !work_folder_.empty() && IsOwnWorkFolder(work_folder_, work_folder_id_, where);
}

bool TServerUser::RemoveTempFolder() {
  if (work_folder_.empty()) return false;
  return RemoveWorkFolder(work_folder_, "TServerUser.RemoveTempFolder", &work_folder_id_);
}

std::string TServerUser::FormFileName(const std::string& name) const {
  if (!IsBareFileName(name)) return "";
  std::string path = GetAppConfigDir() + "tfm/" + name + ".tfm";
  return FileExists(path) ? path : "";
}

std::string TServerUser::ImageFileName(const std::string& name) const {
  if (!IsBareFileName(name)) return "";
  std::string path = GetAppConfigDir() + "img/" + name + ".png";
  return FileExists(path) ? path : "";
}

// ---- remote operations besides events and commands ------------------------------------------------

std::string TServerUser::IGetFile(const std::string& fileName, const std::string& fileType,
                                  const std::string& path) {
  return IGetFile(fileName, fileType, path, nullptr);
}

std::string TServerUser::IGetFile(const std::string& fileName, const std::string& fileType,
                                  const std::string& path, std::shared_ptr<TFileReplySource>* file) {
  std::scoped_lock guard(session_lock_);
  RefuseAfterTheStopsHandOver();
  // A postponed command works on the session without its lock.
  if (State() == kStateWait) return "snil";
  struct TTarget {
    std::shared_ptr<TFileReplySource>*& target;
    ~TTarget() { target = nullptr; }
  } reset{file_reply_};
  file_reply_ = file;
  return GuardSession("TServerUser.IGetFile", std::string("snil"),
                      [&] { return DoGetFile(fileName, fileType, path); });
}

std::string TServerUser::ISetFile(const std::string& data, const std::string& fileType,
                                  const std::string& path) {
  if (!ServerApplication()) return "";
  std::scoped_lock guard(session_lock_);
  RefuseAfterTheStopsHandOver();
  if (State() == kStateWait) return "Cancel";
  return GuardSession("TServerUser.ISetFile", std::string("Cancel"),
                      [&] { return DoSetFile(data, fileType, path); });
}

// DoGetFile, DoSetFile and the list transfers live in ServerUserTransfer.cpp.

std::string TServerUser::IOnMessage(const std::string& messageType, const std::string& paramString) {
  if (!ServerApplication()) return "";
  std::scoped_lock guard(session_lock_);
  RefuseAfterTheStopsHandOver();
  if (State() == kStateWait) return "";
  if (SameText(messageType, "ClientError") && WantsLog(kLogEvents)) {
    Log(kLogEvents, "OnMessage   " + CapClientText(messageType) + "\r\n\r\nInput parameters \r\n" +
                        CapClientText(paramString), "");
  }
  return "";
}

}  // namespace kuvo
