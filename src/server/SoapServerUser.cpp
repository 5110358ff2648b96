#include "SoapServerUser.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FileTransfer.h"
#include "ServerApplication.h"
#include "ProcessUtils.h"
#include "ReplyStreams.h"
#include "ServerUser.h"
#include "SoapLedgers.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

enum TMethod { kExecuteEvent, kOnMessage, kCommandGUIEngine, kGetFile, kSetFile, kConnect };
constexpr std::string_view kMethods[] = {"ExecuteEvent", "OnMessage", "CommandGUIEngine",
                                         "GetFile",      "SetFile",   "Connect"};

int MethodIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kMethods); ++i)
    if (SameText(name, kMethods[i])) return static_cast<int>(i);
  return -1;
}

bool IsOnDestroy(std::string_view eventName) { return SameText(eventName, "Client.OnDestroy"); }

std::atomic<Te3SOAPServerUser::TKeepHook> g_keep_hook{nullptr};

}  // namespace

void Te3SOAPServerUser::SetKeepHookForTesting(TKeepHook hook) { g_keep_hook = hook; }

bool IsSoapMethod(std::string_view name) { return MethodIndex(name) >= 0; }

void Te3SOAPServerUser::DropReply() {
  if (kept_bytes_ > 0) StoredReplies().Give(kept_address_, kept_bytes_);
  kept_bytes_ = 0;
  kept_file_.reset();
  kept_file_charge_.reset();  // after its file is gone
  std::string().swap(kept_text_);  // clear() would keep the buffer
  for (std::string& p : remake_) std::string().swap(p);
  kept_ = TKept::kNothing;
}

std::string NewSessionId() {
  unsigned char bytes[16];
  FillRandomBytes(bytes, sizeof bytes, "a session id");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return id;
}

Te3SOAPServerUser::Te3SOAPServerUser(std::string id)
    : TBaseSOAPServerUser(std::move(id)), streams_(std::make_shared<TReplyStreams>()) {
  if (TServerApplication* app = ServerApplication()) {
    std::string failure;
    user_ = app->AddUser(&failure);
    // Refused: the client gets the reason as a fault, and no session is
    // listed (a session without its object would answer "True" to Connect).
    if (!user_) throw ESessionRefused("The server cannot open a session: " + failure);
  }
  if (user_) {
    user_->SetTransportId(Id());
    user_->SetSOAP(true);
  }
}

Te3SOAPServerUser::~Te3SOAPServerUser() {
  streams_->EndAll();
  DropReply();
  std::shared_ptr<TServerUser> user = std::move(user_);
  if (!user) return;
  try {
    if (TServerApplication* app = ServerApplication()) app->RemoveUser(*user);
    // A postponed command still running keeps the session; the session's
    // own end then logs it out.
    user->FinishSession();
  } catch (const std::exception& e) {
    SoapLog(1, "Te3SOAPServerUser.Destroy Error: \r\n" + std::string(e.what()) + "\r\n");
  } catch (...) {
  }
}

std::shared_ptr<TServerUser> Te3SOAPServerUser::User() const {
  std::scoped_lock guard(lock_);
  return user_;
}

bool Te3SOAPServerUser::Finished() const { return User() == nullptr; }

bool Te3SOAPServerUser::LoggedIn() const {
  std::shared_ptr<TServerUser> user = User();
  return user && user->LoggedIn();
}

bool Te3SOAPServerUser::MayStoreFiles() const {
  std::shared_ptr<TServerUser> user = User();
  return user && user->LoggedIn() && !user->LoggedOut();
}

void Te3SOAPServerUser::FreeUser() {
  std::shared_ptr<TServerUser> user = User();
  if (!user) return;
  // The session's downloads still being written end with it.
  streams_->EndAll();
  // The logout first (its lock rows, its journal row). While a postponed
  // command runs it waits: RunPostponedCommand logs the session out after
  // the command, or the session's own end does.
  user->FinishSession();
  {
    std::scoped_lock guard(lock_);
    if (user_ != user) return;  // another road freed it meanwhile
    user_.reset();
  }
  if (TServerApplication* app = ServerApplication()) app->RemoveUser(*user);
  // Freed here, or by the last request that still runs on it.
}

void Te3SOAPServerUser::Execute(Te3SOAPParser& m, const std::string& peerAddress) {
  Touch();
  // A long request must not count as idle time.
  struct TTouchAtEnd {
    Te3SOAPServerUser& self;
    ~TTouchAtEnd() { self.Touch(); }
  } touchAtEnd{*this};
  uint64_t generation = 0;
  bool lostChunk = false;
  {
    std::unique_lock guard(lock_);
    if (!last_request_id_.empty() && last_request_id_ == m.RequestID()) return AnswerRepeat(m, guard);
    last_request_id_ = m.RequestID();
    DropReply();
    generation = ++generation_;
    if (!m.RequestID().empty()) kept_ = TKept::kRunning;
    if (user_ && !peerAddress.empty()) user_->SetPeerAddress(peerAddress);
    if (!lost_downloads_.empty()) lostChunk = LostChunkDownload(m);
  }
  try {
    int method = MethodIndex(m.MethodName());
    if (lostChunk) m.SetFaultString(kChunkGone);
    else if (method < 0) m.SetFaultString("Method " + CapClientText(m.MethodName()) + " is not supported!");
    else RunMethod(method, m);
  } catch (const std::exception& e) {
    m.SetFaultString("Server Error: " + std::string(e.what()) + "!");
  }
  // One without a RequestID has no repeat.
  if (!m.RequestID().empty()) KeepAnswer(generation, m, peerAddress);
}

void Te3SOAPServerUser::AnswerRepeat(Te3SOAPParser& m, std::unique_lock<std::mutex>& guard) {
  switch (kept_) {
    case TKept::kRunning:
      return m.SetResult(std::string(kStateWait));
    case TKept::kReply:
      return m.SetResult(kept_text_);
    case TKept::kFault:
      return m.SetFaultString(kept_text_);
    case TKept::kFile: {
      const std::shared_ptr<TTransferFile> file = kept_file_;
      guard.unlock();
      try {
        std::string text;
        file->ReadAll(text);
        return m.SetResult(std::move(text));
      } catch (const std::exception& e) {
        // Dropped meanwhile by the session's next request, or unreadable.
        SoapLog(kLogError, "Te3SOAPServerUser: a kept reply cannot be read: " + std::string(e.what()));
      }
      break;
    }
    case TKept::kRemake: {
      const std::array<std::string, 3> remake = remake_;
      std::shared_ptr<TServerUser> user = user_;
      guard.unlock();
      if (!user) break;
      GetFile(*user, remake[0], remake[1], remake[2], m);
      return;
    }
    case TKept::kChunkGone:
      // The download has moved on past the lost chunk: it must begin again.
      if (!remake_[2].empty() &&
          std::find(lost_downloads_.begin(), lost_downloads_.end(), remake_[2]) == lost_downloads_.end()) {
        if (lost_downloads_.size() >= kMaxOpenTransfers) lost_downloads_.erase(lost_downloads_.begin());
        lost_downloads_.push_back(remake_[2]);
      }
      return m.SetFaultString(kChunkGone);
    case TKept::kNothing:
    case TKept::kGone:
      break;
  }
  m.SetFaultString(kReplyGone);
}

bool Te3SOAPServerUser::LostChunkDownload(const Te3SOAPParser& m) {
  if (!SameText(m.MethodName(), "GetFile")) return false;
  const std::string type = m.GetParam("FileType");
  const bool begin = SameText(type, "BPART");
  if (!begin && !SameText(type, "PART")) return false;
  auto it = std::find(lost_downloads_.begin(), lost_downloads_.end(), m.GetParam("Path"));
  if (it == lost_downloads_.end()) return false;
  if (!begin) return true;
  lost_downloads_.erase(it);
  return false;
}

void Te3SOAPServerUser::GetFile(TServerUser& user, const std::string& fileName, const std::string& fileType,
                                const std::string& path, Te3SOAPParser& m) {
  // A logged-out session's download goes as text: its streams have ended.
  std::shared_ptr<TFileReplySource> file;
  std::string result = user.IGetFile(fileName, fileType, path, user.LoggedOut() ? nullptr : &file);
  if (file) return m.SetResultFile(std::move(file), streams_);
  m.SetResult(std::move(result));
}

namespace {

// A download that reads the same again when it is repeated (not a chunk of
// a chunked download, which moves on).
bool IsRepeatableRead(const Te3SOAPParser& m) {
  if (!SameText(m.MethodName(), "GetFile")) return false;
  const std::string type = m.GetParam("FileType");
  return !SameText(type, "BPART") && !SameText(type, "PART");
}

bool IsChunkRead(const Te3SOAPParser& m) {
  if (!SameText(m.MethodName(), "GetFile")) return false;
  const std::string type = m.GetParam("FileType");
  return SameText(type, "BPART") || SameText(type, "PART");
}

}  // namespace

void Te3SOAPServerUser::KeepAnswer(uint64_t generation, const Te3SOAPParser& m, const std::string& peerAddress) {
  // What a repeat gets when the answer cannot be kept.
  TKept lost = TKept::kGone;
  try {
    const bool fault = !m.FaultString().empty();
    const std::string& text = fault ? m.FaultString() : m.Result();
    if (!fault && IsChunkRead(m)) lost = TKept::kChunkGone;
    std::unique_lock guard(lock_);
    if (generation != generation_) return;  // a later request took over
    auto remake = [&] {
      // Made again for a repeat: nothing to hold.
      kept_ = TKept::kRemake;
      remake_ = {m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path")};
    };
    if (!fault && m.ResultFile()) return remake();
    const auto size = static_cast<int64_t>(text.size());
    std::string address = peerAddress;
    if (size == 0 || StoredReplies().TryTake(address, size)) {
      // The bytes are the session's to give back before anything here can
      // fail (the copy of the text without memory).
      kept_address_.swap(address);
      kept_bytes_ = size;
      kept_ = fault ? TKept::kFault : TKept::kReply;
      kept_text_ = text;
      return;
    }
    if (!fault && IsRepeatableRead(m)) return remake();
    if (lost == TKept::kChunkGone) remake_[2] = m.GetParam("Path");
    // A fault is short: it fits unless the memory is full.
    if (fault) {
      kept_ = lost;
      return;
    }
    // Too large for memory: into the work folder, written outside the lock.
    // Meanwhile kept_ stays kRunning: a repeat waits for the outcome.
    std::shared_ptr<TServerUser> user = user_;
    guard.unlock();
    if (TKeepHook hook = g_keep_hook.load()) hook();
    auto charge = std::make_unique<TTempSpaceCharge>(peerAddress);
    std::shared_ptr<TTransferFile> file;
    if (user && charge->Grow(size)) {
      try {
        file = TTransferFile::CreateReplacing(user->WorkFolder() + "kept-reply");
        file->Append(text);
      } catch (const std::exception& e) {
        SoapLog(kLogError, "Te3SOAPServerUser: a reply cannot be kept for a repeat: " + std::string(e.what()));
        file.reset();
      }
    }
    guard.lock();
    if (generation != generation_) return;
    if (!file) {
      kept_ = lost;
      return;
    }
    kept_ = TKept::kFile;
    kept_file_ = std::move(file);
    kept_file_charge_ = std::move(charge);
  } catch (const std::exception& e) {
    // Out of memory: nothing kept, and the repeat says so.
    SoapLog(kLogError, "Te3SOAPServerUser: a reply cannot be kept for a repeat: " + std::string(e.what()));
    std::scoped_lock guard(lock_);
    if (generation == generation_) kept_ = lost;
  }
}

void Te3SOAPServerUser::RunMethod(int method, Te3SOAPParser& m) {
  if (method == kConnect) return m.SetResult("True");
  if (method == kExecuteEvent) return m.SetResult(ExecuteEvent(m));
  std::shared_ptr<TServerUser> user = User();
  if (!user) return m.SetResult("");
  switch (method) {
    case kOnMessage:
      return m.SetResult(user->IOnMessage(m.GetParam("MessageType"), m.GetParam("ParamString")));
    case kGetFile:
      return GetFile(*user, m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path"), m);
    case kSetFile:
      // Files come only from a logged-in client: the sessions at the door of
      // one address could fill the temp folder otherwise.
      if (!MayStoreFiles()) throw EKuvoError("SetFile refused: " + std::string(kNotLoggedIn));
      return m.SetResult(user->ISetFile(m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path")));
    default:
      break;
  }
  std::string command = m.GetParam("Command");
  std::string result = user->ICommandGUIEngine(m.GetParam("EngineName"), m.GetParam("ParamString"),
                                               m.GetParam("IDEngine"), command);
  if (UpperCase(command) == "DISCONNECT") FreeUser();
  m.SetResult(std::move(result));
}

std::string Te3SOAPServerUser::ExecuteEvent(const Te3SOAPParser& m) {
  std::string eventName = m.GetParam("EventName");
  std::shared_ptr<TServerUser> user = User();
  if (!user || (user->LoggedOut() && !IsOnDestroy(eventName))) return std::string(kFixedEmptyReply);
  if (user->State() == kStateWait) {
    // The postponed initialisation runs; the session ends when it is over.
    if (IsOnDestroy(eventName)) user->SetDestroyRequested(true);
    return std::string(kFixedEmptyReply);
  }
  std::string result = user->IExecuteEvent(m.ParamRef("SenderClass"), m.ParamRef("SenderName"),
                                           m.ParamRef("SenderType"), eventName,
                                           m.ParamRef("EventValues"));
  // A logout ends the session's downloads still being written.
  if (user->LoggedOut()) streams_->EndAll();
  if (IsOnDestroy(eventName)) FreeUser();
  return result;
}

bool Te3SOAPServerUser::HasPostponedCommand() const {
  std::shared_ptr<TServerUser> user = User();
  // Scheduling a command sets the state to "wait" at once; the state's leaf
  // lock spares the session lock (which another request may hold for long)
  // in the common case without a command.
  return user && user->State() == kStateWait && user->HasPostponedCommand();
}

bool Te3SOAPServerUser::RunPostponedCommand() {
  std::shared_ptr<TServerUser> user = User();
  if (!user || !HasPostponedCommand()) return false;
  SoapLog(5, "OnPostponedCommand ");
  user->RunPostponedCommand();
  SoapLog(5, "OnPostponedCommand end");
  Touch();
  if (user->DestroyRequested()) {
    // A disconnect or destroy came while the command ran.
    user->FinishSession();
    FreeUser();
  }
  return true;
}

}  // namespace kuvo
