#pragma once
// The CORBA front end as the host starts and stops it: the ORB listening on
// the CORBA port, the factory object (reachable through the IOR file in the
// log folder and through "corbaloc::<host>:<port>/FGUIEngineFactory"), one
// GUIEngine object per client session, and the thread that runs the ORB's
// loop. When a client's connection drops, its sessions are logged out and
// freed.
//
// Settings (section General, read at Start unless SetOptions was called):
//   CorbaListenAddress  the address to listen on; empty (default) or
//                       "0.0.0.0" for every interface
//   CorbaRemoteAdmin    "1" lets callers on other hosts use the
//                       administration operations (GetServerUsersInfo,
//                       GetUserLog, TerminateUser); by default only callers on
//                       this host may
//   CorbaMaxSessions    sessions (GUIEngine objects) open at once (10000)
//   CorbaMaxSessionsPerConnection
//                       sessions one client connection may open (100)
//   CorbaMaxSessionsPerAddress
//                       sessions one client address may hold, over all its
//                       connections (0, the default: a quarter of
//                       CorbaMaxSessions); CreateInstance beyond a cap
//                       raises NO_RESOURCES
//   CorbaMaxConnections client connections open at once (1000)
//   CorbaMaxConnectionsPerAddress
//                       connections one client address may hold (0, the
//                       default: a quarter of CorbaMaxConnections); one more
//                       from it is refused
//   CorbaDescriptorReserve
//                       file descriptors a new connection must leave free
//                       for the SOAP endpoint, the database and the logs
//                       (128)
//   CorbaMinRequestRate bytes a second a request being received keeps to be
//                       spared at the limits (500), after its first second
//                       At CorbaMaxConnections, and when a new connection
//                       would take one of the reserve, another connection
//                       without a session gives way to it (one holding a
//                       session never does): an idle one, the one idle
//                       longest first, before one receiving its request
//                       below CorbaMinRequestRate, the slowest of those
//                       first; the address that holds the most, then the
//                       oldest, breaks an exact tie. When none may (every
//                       one holds a session, runs a request or receives
//                       one at the pace), the new one is refused.
//   CorbaKeepAliveTime, CorbaKeepAliveInterval, CorbaKeepAliveProbes
//                       TCP keep-alive of client connections, in seconds
//                       and probes (60, 10, 5): the connection of a client
//                       host that is gone closes about two minutes after
//                       its last traffic, and its sessions end; a time of 0
//                       turns keep-alive off
//   CorbaSessionTimeout a session without a request for this many seconds
//                       ends (logged out); by default SOAPSessionTimeout's
//                       value (12 hours unless set), 0: never
//
// The ORB is one per process: at most one TCorbaServer runs at a time.
// Threads: Start and Stop are called by the host's thread, never from an ORB
// thread (Stop waits for the requests under way).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "CorbaTransport.h"

namespace kuvo {

class TCorbaConnections;

struct TCorbaOptions {
  std::string listenAddress;  // "" for every interface
  bool remoteAdmin = false;   // administration for callers on other hosts
  int maxSessions = 10000;
  int maxSessionsPerConnection = 100;
  int maxSessionsPerAddress = 0;  // 0: a quarter of maxSessions
  int maxConnections = 1000;
  int maxConnectionsPerAddress = 0;  // 0: a quarter of maxConnections
  int descriptorReserve = 128;
  int minRequestRate = 500;  // bytes a second
  TCorbaKeepAlive keepAlive;
  int64_t sessionTimeoutSeconds = 12 * 3600;  // 0: never
  static TCorbaOptions FromSettings(const std::string& confFile);
  // maxConnectionsPerAddress, or its default share of maxConnections.
  int ConnectionShare() const;
  // maxSessionsPerAddress, or its default share of maxSessions.
  int SessionShare() const;
};

class TCorbaServer {
 public:
  TCorbaServer();
  // Stops the server when it runs.
  ~TCorbaServer();
  TCorbaServer(const TCorbaServer&) = delete;
  TCorbaServer& operator=(const TCorbaServer&) = delete;

  // ---- set before Start ----------------------------------------------------------------
  void SetOptions(const TCorbaOptions& options);
  // How TerminateUser ends a SOAP session (by its session id). Without one,
  // terminating a SOAP session is logged as an error and changes nothing.
  void SetSoapSessionTerminator(std::function<void(const std::string& soapSessionId)> terminator);
  // Replaces the caller check of the administration operations (the ORB's
  // peer address, "giop:tcp:<ip>:<port>", or "" for an in-process call).
  void SetAdminPeerCheck(std::function<bool(std::string_view peer)> check);

  // Starts the ORB on the port (0: any free port), activates the factory,
  // writes the IOR file and starts the ORB's loop on a thread of its own.
  // An IOR file that cannot be written (a full log folder) is logged and
  // tried again every kIorRetry until it is there; the ORB runs meanwhile.
  // Throws EEnvironmentError when the ORB cannot start (the port taken, ...)
  // and ELogicError when an ORB already runs in the process.
  void Start(int port);
  static constexpr std::chrono::seconds kIorRetry{2};
  // Shuts the ORB down, waiting for the requests under way; every GUIEngine
  // servant is released and logs its session out. Removes the IOR file.
  // Nothing when not running.
  void Stop();

  bool Running() const { return running_; }
  int Port() const { return port_; }  // the port listened on, 0 when stopped
  const std::string& IOR() const { return ior_; }
  const std::string& IorFileName() const { return ior_file_; }
  // The connection table (for the administration view and tests); nullptr
  // when stopped.
  TCorbaConnections* Connections() const { return connections_.get(); }

 private:
  struct TOrb;  // the ORB's objects, kept out of this header

  void StartOrb(int port, const TCorbaOptions& options);
  void ActivateFactory();
  // Writes the IOR file whole (a temporary file renamed over it); false,
  // with the temporary file removed and a log line, when that fails.
  bool WriteIorFile(bool logFailure);
  // Tries the IOR file again until it is written or the server stops.
  void RetryIorFile();
  void ReleaseOrb() noexcept;

  bool options_set_ = false;
  TCorbaOptions options_;
  std::function<void(const std::string&)> soap_terminator_;
  std::function<bool(std::string_view)> admin_check_;

  bool running_ = false;
  int port_ = 0;
  std::string ior_;
  std::string ior_file_;
  std::shared_ptr<TCorbaConnections> connections_;
  std::unique_ptr<TOrb> orb_;
  std::thread orb_thread_;  // runs the ORB's loop until the ORB shuts down
  std::thread ior_thread_;  // writes the IOR file that could not be written at the start
  std::mutex ior_lock_;
  std::condition_variable ior_wake_;
  bool ior_stop_ = false;  // guarded by ior_lock_
};

}  // namespace kuvo
