#pragma once
// The servant of the server's entry object: creates one GUIEngine object per
// client session and offers the administration operations (user list, log
// files, ending a session).
//
// The administration operations serve callers on this host only (loopback or
// one of the host's own addresses) unless the settings allow any caller;
// others get NO_PERMISSION and nothing changes.
//
// Thread safety: operations run on the ORB's threads, several at once. The
// servant's fields are set before activation and only read afterwards.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CorbaConnections.h"
#include "GUIServer.hh"

namespace kuvo {

// Ends the SOAP session with this id (logout and free); supplied by the host.
using TSoapSessionTerminator = std::function<void(const std::string& soapSessionId)>;
// Whether a caller (the ORB's peer address; "" in-process) may use the
// administration operations.
using TAdminPeerCheck = std::function<bool(std::string_view peer)>;

class TFGUIEngineFactory_impl : public POA_FGUIEngineFactory {
 public:
  // `engines` is the adapter the GUIEngine objects are activated in.
  TFGUIEngineFactory_impl(PortableServer::POA_ptr engines, std::shared_ptr<TCorbaConnections> connections,
                          TAdminPeerCheck adminCheck, TSoapSessionTerminator soapTerminator);
  ~TFGUIEngineFactory_impl() override;

  GUIEngine_ptr CreateInstance(const char* RepositoryId) override;
  char* GetServerUsersInfo() override;
  char* GetUserLog(const char* UserID) override;
  char* TerminateUser(const char* UserID) override;

  CORBA::Boolean _dispatch(omniCallHandle& handle) override;
  CORBA::Boolean _is_a(const char* repositoryId) override;

  // Sessions (GUIEngine objects) one client connection may hold, those of
  // one client address, and all sessions at once; CreateInstance beyond any
  // of them raises NO_RESOURCES. REQUIRES: called before activation.
  void SetSessionLimits(const TCorbaSessionLimits& limits);

  // Deactivates the GUIEngine object with this id; its servant logs the
  // session out when the ORB releases it. Never throws; an object that is
  // no longer active is passed over.
  void DeactivateEngine(const std::string& objectId) noexcept;

  // The texts of the operations, without the caller check (the servant's
  // operations add it).
  std::string UsersInfo() const;
  static std::string UserLog(const std::string& uid);
  std::string Terminate(const std::string& uid);

 private:
  // Logs a refused CreateInstance: at most one line per kRefusalLogPeriod,
  // the first refusal of an address's run at its share always, its further
  // ones never; a line counts the refusals not told since the last.
  enum class TRefusalLine { kAtMostPerPeriod, kFirstOfARun, kCounted };
  void LogRefusal(const std::string& why, const std::string& peer,
                  TRefusalLine line = TRefusalLine::kAtMostPerPeriod);
  static constexpr std::chrono::seconds kRefusalLogPeriod{10};
  std::mutex refusals_lock_;  // leaf: guards the two fields below
  std::chrono::steady_clock::time_point refusal_logged_{};
  uint64_t refusals_untold_ = 0;

  // Throws NO_PERMISSION for a caller the settings do not admit.
  void CheckAdminCaller(const char* operation) const;

  PortableServer::POA_var engines_;
  std::shared_ptr<TCorbaConnections> connections_;
  TAdminPeerCheck admin_check_;
  TSoapSessionTerminator soap_terminator_;
  TCorbaSessionLimits limits_;
};

}  // namespace kuvo
