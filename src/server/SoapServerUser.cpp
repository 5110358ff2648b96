#include "SoapServerUser.h"

#include <cerrno>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "ServerApplication.h"
#include "ProcessUtils.h"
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

}  // namespace

bool IsSoapMethod(std::string_view name) { return MethodIndex(name) >= 0; }

void Te3SOAPServerUser::KeepReply(const std::string& reply) {
  if (!TakeStoredReplyBytes(static_cast<int64_t>(reply.size()))) return;
  stored_reply_ = reply;
}

void Te3SOAPServerUser::DropReply() {
  GiveStoredReplyBytes(static_cast<int64_t>(stored_reply_.size()));
  std::string().swap(stored_reply_);  // clear() would keep the buffer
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

Te3SOAPServerUser::Te3SOAPServerUser(std::string id) : TBaseSOAPServerUser(std::move(id)) {
  if (TServerApplication* app = ServerApplication()) user_ = app->AddUser();
  if (user_) {
    user_->SetTransportId(Id());
    user_->SetSOAP(true);
  }
}

Te3SOAPServerUser::~Te3SOAPServerUser() {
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
  {
    std::scoped_lock guard(lock_);
    if (!last_request_id_.empty() && last_request_id_ == m.RequestID()) {
      m.SetResult(stored_reply_.empty() ? std::string(kStateWait) : stored_reply_);
      return;
    }
    last_request_id_ = m.RequestID();
    DropReply();
    if (user_ && !peerAddress.empty()) user_->SetPeerAddress(peerAddress);
  }
  try {
    int method = MethodIndex(m.MethodName());
    if (method < 0) {
      m.SetFaultString("Method " + CapClientText(m.MethodName()) + " is not supported!");
      return;
    }
    m.SetResult(RunMethod(method, m));
    std::scoped_lock guard(lock_);
    // A later request may have taken over the repeat guard meanwhile; one
    // without a RequestID has no repeat.
    if (!m.RequestID().empty() && last_request_id_ == m.RequestID()) KeepReply(m.Result());
  } catch (const std::exception& e) {
    m.SetFaultString("Server Error: " + std::string(e.what()) + "!");
  }
}

std::string Te3SOAPServerUser::RunMethod(int method, const Te3SOAPParser& m) {
  if (method == kConnect) return "True";
  if (method == kExecuteEvent) return ExecuteEvent(m);
  std::shared_ptr<TServerUser> user = User();
  if (!user) return "";
  switch (method) {
    case kOnMessage:
      return user->IOnMessage(m.GetParam("MessageType"), m.GetParam("ParamString"));
    case kGetFile:
      return user->IGetFile(m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path"));
    case kSetFile:
      // Files come only from a logged-in client: the sessions at the door of
      // one address could fill the temp folder otherwise.
      if (!MayStoreFiles()) throw EKuvoError("SetFile refused: " + std::string(kNotLoggedIn));
      return user->ISetFile(m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path"));
    default:
      break;
  }
  std::string command = m.GetParam("Command");
  std::string result = user->ICommandGUIEngine(m.GetParam("EngineName"), m.GetParam("ParamString"),
                                               m.GetParam("IDEngine"), command);
  if (UpperCase(command) == "DISCONNECT") FreeUser();
  return result;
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
  std::string result = user->IExecuteEvent(m.GetParam("SenderClass"), m.GetParam("SenderName"),
                                           m.GetParam("SenderType"), eventName,
                                           m.GetParam("EventValues"));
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
