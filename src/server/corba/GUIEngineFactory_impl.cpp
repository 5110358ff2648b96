#include "GUIEngineFactory_impl.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "ApplicationLogger.h"
#include "Base64.h"
#include "CorbaConnections.h"
#include "Corba_internal.h"
#include "Errors.h"
#include "GUIEngine_impl.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "StringList.h"

namespace kuvo {

using corba::CurrentErrorMessage;
using corba::LogServantError;
using corba::ToCorba;

namespace {

constexpr const char* kGUIEngineRepositoryId = "IDL:GUIEngine:1.0";

// The file's lines, each followed by CR LF; "" when it cannot be read.
std::string LogFileText(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  TStringList lines;
  lines.SetText(content.str());
  return lines.Text();
}

}  // namespace

TFGUIEngineFactory_impl::TFGUIEngineFactory_impl(PortableServer::POA_ptr engines,
                                                 std::shared_ptr<TCorbaConnections> connections,
                                                 TAdminPeerCheck adminCheck, TSoapSessionTerminator soapTerminator)
    : engines_(PortableServer::POA::_duplicate(engines)),
      connections_(std::move(connections)),
      admin_check_(std::move(adminCheck)),
      soap_terminator_(std::move(soapTerminator)) {}

TFGUIEngineFactory_impl::~TFGUIEngineFactory_impl() = default;

void TFGUIEngineFactory_impl::SetSessionLimits(const TCorbaSessionLimits& limits) { limits_ = limits; }

GUIEngine_ptr TFGUIEngineFactory_impl::CreateInstance(const char* RepositoryId) {
  if (!RepositoryId || std::strcmp(RepositoryId, kGUIEngineRepositoryId) != 0) return GUIEngine::_nil();
  PortableServer::ObjectId_var id = corba::RandomObjectId();
  const std::string idText = corba::ObjectIdToText(id);
  // The ORB names the peer by the address of the connection's socket; its
  // host part is the client's address.
  const std::string peer(corba::CurrentCallPeer());
  std::string address = corba::PeerHost(peer);
  if (address.empty()) address = peer;
  // The client that asked for the session holds it from now on, even if it
  // never calls it; the caps keep one connection, and one client host, from
  // taking the table.
  using TAdmission = TCorbaConnections::TAdmission;
  const TAdmission admission = connections_->Admit(idText, peer, address, limits_);
  switch (admission) {
    case TAdmission::kAdmitted:
      break;
    case TAdmission::kAddressFull:
    case TAdmission::kAddressStillFull:
      // The first refusal of a run is told, the further ones counted.
      LogRefusal("its address holds its share of " + std::to_string(limits_.perAddress) +
                     " sessions (its further refusals are counted until it gets a session again)",
                 peer, admission == TAdmission::kAddressFull ? TRefusalLine::kFirstOfARun : TRefusalLine::kCounted);
      throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    case TAdmission::kNoConnectionRoom:
      // Its client could not reach the engine over a connection of its own.
      LogRefusal("its address holds its share of " + std::to_string(limits_.connectionsPerAddress) +
                     " connections, and the session's calls may need one more",
                 peer);
      throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    default:
      LogRefusal("too many sessions", peer);
      throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
  }
  TGUIEngine_impl* servant = nullptr;
  try {
    servant = new TGUIEngine_impl(engines_, connections_);
  } catch (const ESessionRefused& e) {
    // No session without its work folder: refused as the caps refuse.
    connections_->Released(idText);
    LogServantError("TFGUIEngineFactory_impl.CreateInstance refused for the caller " + CapClientText(peer) + ": " +
                    e.what());
    throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
  } catch (...) {
    connections_->Released(idText);
    throw;
  }
  PortableServer::Servant_var<TGUIEngine_impl> owner(servant);  // the adapter takes its own reference
  servant->SetObjectId(idText, true);  // from here on the servant releases the admission
  engines_->activate_object_with_id(id, servant);
  CORBA::Object_var object = engines_->id_to_reference(id);
  return GUIEngine::_narrow(object);
}

// Refusals come in floods (a client may ask again and again): one line per
// ten seconds, and the next line counts those between.
void TFGUIEngineFactory_impl::LogRefusal(const std::string& why, const std::string& peer, TRefusalLine line) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t untold = 0;
  {
    std::scoped_lock guard(refusals_lock_);
    const bool recent =
        refusal_logged_ != std::chrono::steady_clock::time_point() && now - refusal_logged_ < kRefusalLogPeriod;
    if (line == TRefusalLine::kCounted || (line == TRefusalLine::kAtMostPerPeriod && recent)) {
      ++refusals_untold_;
      return;
    }
    refusal_logged_ = now;
    untold = std::exchange(refusals_untold_, 0);
  }
  std::string more;
  if (untold > 0) more = " (since the last such line " + std::to_string(untold) + " more refused)";
  LogServantError("TFGUIEngineFactory_impl.CreateInstance refused for the caller " + CapClientText(peer) + ": " + why +
                  more);
}

char* TFGUIEngineFactory_impl::GetServerUsersInfo() {
  CheckAdminCaller("GetServerUsersInfo");
  return ToCorba(GuardSession("TFGUIEngineFactory_impl.GetServerUsersInfo", std::string(),
                              [&] { return UsersInfo(); }));
}

char* TFGUIEngineFactory_impl::GetUserLog(const char* UserID) {
  CheckAdminCaller("GetUserLog");
  return ToCorba(GuardSession("TFGUIEngineFactory_impl.GetUserLog", std::string(),
                              [&] { return UserLog(UserID); }));
}

char* TFGUIEngineFactory_impl::TerminateUser(const char* UserID) {
  CheckAdminCaller("TerminateUser");
  return ToCorba(Terminate(UserID));
}

std::string TFGUIEngineFactory_impl::UsersInfo() const {
  TServerApplication* app = ServerApplication();
  if (!app) return "";
  std::vector<std::string> items;
  // The sessions are released after the lock (a session may end meanwhile).
  TLockedUsers locked = app->LockUsers();
  for (const std::shared_ptr<TServerUser>& user : locked.Users()) {
    items.push_back("UserID=" + user->UID());
    items.push_back("UserInfo=" + StringToBase64(user->UserInfo()));
    if (!user->IsSOAP()) {
      std::string state = connections_->ConnState(user->TransportId());
      if (!state.empty()) items.push_back("ConnState=" + state);
    }
    items.push_back("USER_INFO_END");
  }
  return corba::CommaText(items);
}

std::string TFGUIEngineFactory_impl::UserLog(const std::string& uid) {
  TServerApplication* app = ServerApplication();
  if (!app) return "";
  std::string fileName;
  TLockedUsers locked = app->LockUsers();
  if (uid == "-1") {
    fileName = app->GetLogFileName();
  } else if (std::shared_ptr<TServerUser> user = locked.Find(uid)) {
    fileName = user->GetLogFileName();
  }
  if (fileName.empty()) return "";
  return StringToBase64(LogFileText(fileName));
}

std::string TFGUIEngineFactory_impl::Terminate(const std::string& uid) {
  try {
    TServerApplication* app = ServerApplication();
    std::shared_ptr<TServerUser> user = app ? app->FindUser(uid) : nullptr;
    if (!user) return "User " + uid + " is not found";
    if (user->IsSOAP()) {
      if (!soap_terminator_) throw ELogicError("no SOAP front end to end session " + user->TransportId());
      soap_terminator_(user->TransportId());
    } else {
      connections_->SessionEnded(user->TransportId(), "terminated (TerminateUser)");
      PortableServer::ObjectId_var id = corba::TextToObjectId(user->TransportId());
      engines_->deactivate_object(id);
    }
  } catch (...) {
    LogServantError("TFGUIEngineFactory_impl.TerminateUser Error: \r\n" + CurrentErrorMessage() + "\r\n");
  }
  return "";
}

void TFGUIEngineFactory_impl::DeactivateEngine(const std::string& objectId) noexcept {
  try {
    PortableServer::ObjectId_var id = corba::TextToObjectId(objectId);
    engines_->deactivate_object(id);
  } catch (const PortableServer::POA::ObjectNotActive&) {
    // Ended meanwhile (TerminateUser).
  } catch (...) {
    LogServantError("TFGUIEngineFactory_impl.OnConnectionEvent Error: \r\n" + CurrentErrorMessage() + "\r\n");
  }
}

void TFGUIEngineFactory_impl::CheckAdminCaller(const char* operation) const {
  std::string_view peer = corba::CurrentCallPeer();
  if (!admin_check_ || admin_check_(peer)) return;
  LogServantError(std::string("TFGUIEngineFactory_impl.") + operation + " refused for the caller " +
                  std::string(peer));
  throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
}

CORBA::Boolean TFGUIEngineFactory_impl::_dispatch(omniCallHandle& handle) {
  corba::TCallPeerScope peer(handle.peeraddress());
  TCorbaRequestScope request(connections_.get(), std::string(corba::CurrentCallPeer()), std::string());
  // Its connection was given up for a new one, its client told so: nothing runs.
  if (request.Refused()) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  if (_impl_FGUIEngineFactory::_dispatch(handle)) return true;
  if (omniServant::_dispatch(handle)) return true;
  throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
}

CORBA::Boolean TFGUIEngineFactory_impl::_is_a(const char* repositoryId) {
  return repositoryId && std::strcmp(repositoryId, FGUIEngineFactory::_PD_repoId) == 0;
}

}  // namespace kuvo
