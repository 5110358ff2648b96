#include "GUIEngine_impl.h"

#include <cstring>

#include "ApplicationLogger.h"
#include "CorbaConnections.h"
#include "Corba_internal.h"
#include "DatabaseWatch.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "StrUtils.h"

namespace kuvo {

using corba::CurrentErrorMessage;
using corba::LogServantError;
using corba::ToCorba;

namespace {

bool IsClientOnDestroy(std::string_view eventName) { return SameText(eventName, "Client.OnDestroy"); }

// Names of handlers that a logged-out session still runs.
bool EndsWithOnDestroy(std::string_view eventName) {
  static constexpr std::string_view kSuffix = "_OnDestroy";
  return eventName.size() >= kSuffix.size() && SameText(eventName.substr(eventName.size() - kSuffix.size()), kSuffix);
}

// The argument comes from the client (SetFile's carries a whole file), so
// the line quotes at most its beginning.
std::string OperationError(const char* operation, const char* argumentName, std::string_view argument) {
  return std::string("TGUIEngine_impl.") + operation + " Error:  " + argumentName + "  " +
         CapClientText(argument) + "  \r\n" + CapClientText(CurrentErrorMessage()) + "\r\n";
}

}  // namespace

TGUIEngine_impl::TGUIEngine_impl(PortableServer::POA_ptr adapter, std::shared_ptr<TCorbaConnections> connections)
    : adapter_(PortableServer::POA::_duplicate(adapter)), connections_(std::move(connections)) {
  if (TServerApplication* app = ServerApplication()) {
    std::string failure;
    user_ = app->AddUser(&failure);
    if (!user_) throw ESessionRefused(failure);
    had_user_ = true;
  }
}

TGUIEngine_impl::~TGUIEngine_impl() {
  if (connections_ && !object_id_.empty()) {
    if (admitted_) {
      connections_->Released(object_id_);
    } else {
      connections_->Forget(object_id_);
    }
  }
  std::shared_ptr<TServerUser> user;
  {
    std::scoped_lock guard(lock_);
    user = std::move(user_);
  }
  if (!user) return;
  try {
    if (TServerApplication* app = ServerApplication()) app->RemoveUser(*user);
    user->FinishSession();
  } catch (...) {
    LogServantError("TGUIEngine_impl.Destroy Error: \r\n" + CurrentErrorMessage() + "\r\n");
  }
}

void TGUIEngine_impl::SetObjectId(const std::string& id, bool admitted) {
  object_id_ = id;
  admitted_ = admitted;
  if (std::shared_ptr<TServerUser> user = User()) {
    user->SetTransportId(id);
    user->SetSOAP(false);
  }
}

std::shared_ptr<TServerUser> TGUIEngine_impl::User() const {
  std::scoped_lock guard(lock_);
  return user_;
}

std::shared_ptr<TServerUser> TGUIEngine_impl::RequestUser() {
  std::string_view peer = corba::CurrentCallPeer();
  std::shared_ptr<TServerUser> user;
  bool peerChanged = false;
  {
    std::scoped_lock guard(lock_);
    user = user_;
    if (!peer.empty() && peer != last_peer_) {
      last_peer_ = peer;
      peerChanged = true;
    }
  }
  // The session trusts only this address for its local-installation check.
  if (user && peerChanged) user->SetPeerAddress(corba::PeerHost(peer));
  return user;
}

void TGUIEngine_impl::EndSession() {
  std::shared_ptr<TServerUser> user = User();
  if (!user) return;
  // The logout first; while a postponed command runs it waits for
  // CommandGUIEngine to end the session after the command (or for the
  // session object's own end).
  user->FinishSession();
  {
    std::scoped_lock guard(lock_);
    if (user_ != user) return;
    user_.reset();
  }
  if (TServerApplication* app = ServerApplication()) app->RemoveUser(*user);
  // Freed here, or by the last request that still runs on it.
}

char* TGUIEngine_impl::ExecuteEvent(const char* SenderClass, const char* SenderName, const char* SenderType,
                                    const char* EventName, const char* EventValues) {
  std::string result;
  try {
    std::shared_ptr<TServerUser> user = RequestUser();
    if (!user) return ToCorba(std::string(kFixedEmptyReply));
    if (!user->LoggedOut() || IsClientOnDestroy(EventName) || EndsWithOnDestroy(EventName)) {
      result = user->IExecuteEvent(SenderClass, SenderName, SenderType, EventName, EventValues);
    } else {
      result = kFixedEmptyReply;
    }
    if (IsClientOnDestroy(EventName)) EndSession();
  } catch (...) {
    LogServantError(OperationError("ExecuteEvent", "EventName", EventName));
  }
  return ToCorba(result);
}

char* TGUIEngine_impl::GetFile(const char* FileName, const char* FileType, const char* Path) {
  std::string result;
  try {
    if (std::shared_ptr<TServerUser> user = RequestUser()) result = user->IGetFile(FileName, FileType, Path);
  } catch (...) {
    LogServantError(OperationError("GetFile", "FileName", FileName));
  }
  return ToCorba(result);
}

char* TGUIEngine_impl::SetFile(const char* FileName, const char* FileType, const char* Path) {
  std::string result;
  try {
    // The first argument carries the Base64 data. Files come only from a
    // logged-in client, as over SOAP: engines that never log in could fill
    // the temp folder otherwise.
    if (std::shared_ptr<TServerUser> user = RequestUser()) {
      if (!user->LoggedIn() || user->LoggedOut()) {
        LogServantError("TGUIEngine_impl.SetFile refused: the session is not logged in\r\n");
        return ToCorba("Cancel");
      }
      result = user->ISetFile(FileName, FileType, Path);
    }
  } catch (...) {
    LogServantError(OperationError("SetFile", "FileName", FileName));
  }
  return ToCorba(result);
}

char* TGUIEngine_impl::OnMessage(const char* MessageType, const char* ParamString) {
  std::string result;
  try {
    if (std::shared_ptr<TServerUser> user = RequestUser()) result = user->IOnMessage(MessageType, ParamString);
  } catch (...) {
    LogServantError(OperationError("OnMessage", "ParamString", ParamString));
  }
  return ToCorba(result);
}

char* TGUIEngine_impl::GetGUIEngine(const char*, const char*, CORBA::String_out Text3, GUIEngine_out Engine) {
  Text3 = CORBA::string_dup("");
  Engine = GUIEngine::_nil();
  try {
    Engine = _this();
  } catch (...) {
    Engine = GUIEngine::_nil();
  }
  return CORBA::string_dup("");
}

char* TGUIEngine_impl::SetGUIEngine(const char*, const char*, const char*, GUIEngine_ptr) {
  return CORBA::string_dup("");
}

char* TGUIEngine_impl::CommandGUIEngine(const char* EngineName, const char* ParamString, const char* IDEngine,
                                        const char* Command) {
  std::string result;
  try {
    std::shared_ptr<TServerUser> user = RequestUser();
    if (!user) return ToCorba(result);
    result = user->ICommandGUIEngine(EngineName, ParamString, IDEngine, Command);
    if (UpperCase(Command) == "DISCONNECT") {
      EndSession();
    } else if (user->HasPostponedCommand()) {
      // A CORBA reply cannot be followed by more work, so a postponed command
      // runs now; the client that polls sees its outcome with the next call.
      user->RunPostponedCommand();
      if (user->DestroyRequested()) user->FinishSession();
    }
  } catch (...) {
    LogServantError(OperationError("CommandGUIEngine", "Command", Command));
  }
  return ToCorba(result);
}

CORBA::Boolean TGUIEngine_impl::_dispatch(omniCallHandle& handle) {
  // The ORB's threads answer requests: their database calls end at the
  // stop by the requests' deadline.
  MarkRequestThread();
  corba::TCallPeerScope peer(handle.peeraddress());
  const std::string caller(corba::CurrentCallPeer());
  TCorbaRequestScope request(connections_.get(), caller, object_id_);
  // Its connection was given up for a new one, its client told so: nothing runs.
  if (request.Refused()) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  if (connections_ && !caller.empty()) NoteCaller(caller);
  // After the request (whatever it answered): a login it made keeps the
  // connections of the session from giving way at the caps.
  struct TLoginNote {
    TGUIEngine_impl* self;
    ~TLoginNote() { self->NoteLogin(); }
  } login{this};
  if (_impl_GUIEngine::_dispatch(handle)) return true;
  if (omniServant::_dispatch(handle)) return true;
  throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
}

void TGUIEngine_impl::NoteCaller(const std::string& peer) {
  {
    std::scoped_lock guard(lock_);
    if (peer == listed_peer_) return;
    listed_peer_ = peer;
  }
  connections_->Notify(object_id_, peer);
}

void TGUIEngine_impl::NoteLogin() noexcept {
  if (!connections_ || end_noted_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<TServerUser> user = User();
  try {
    // A logged-out or ended session holds its connections no longer.
    if (had_user_ && (!user || user->LoggedOut())) {
      end_noted_.store(true, std::memory_order_relaxed);
      connections_->SessionEnded(object_id_, "logged out");
      return;
    }
    if (login_noted_.load(std::memory_order_relaxed) || !user || !user->LoggedIn()) return;
    login_noted_.store(true, std::memory_order_relaxed);
    connections_->LoggedIn(object_id_);
  } catch (...) {
    LogServantError("TGUIEngine_impl.NoteLogin Error: \r\n" + CurrentErrorMessage() + "\r\n");
  }
}

CORBA::Boolean TGUIEngine_impl::_is_a(const char* repositoryId) {
  return repositoryId && std::strcmp(repositoryId, GUIEngine::_PD_repoId) == 0;
}

PortableServer::POA_ptr TGUIEngine_impl::_default_POA() { return PortableServer::POA::_duplicate(adapter_); }

}  // namespace kuvo
