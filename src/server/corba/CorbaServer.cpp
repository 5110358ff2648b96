#include "CorbaServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "CorbaConnections.h"
#include "CorbaTransport.h"
#include "CorbaTypeCodes.h"
#include "Corba_internal.h"  // the ORB's headers first
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include "Errors.h"
#include "FileUtils.h"
#include "GUIEngineFactory_impl.h"
#include "GUIServer.hh"
#include "Settings.h"
#include "StrUtils.h"
#include "ThreadBody.h"

namespace kuvo {

namespace {

constexpr const char* kFactoryKey = "FGUIEngineFactory";

// The ORB is one per process.
std::atomic<bool> g_orb_claimed{false};

// The ORB reports closed server connections only through its log, at trace
// level 20 ("Server close connection from <peer>"). The hook below reads
// those lines and passes the peer on; it forwards the ORB's errors and
// warnings to the extended log and drops the other trace lines.
std::mutex g_hook_lock;  // guards g_hook_target; taken before the tracker's lock
TCorbaConnections* g_hook_target = nullptr;
std::once_flag g_hook_installed;

void OrbLogHook(const char* message) {
  static constexpr std::string_view kClosed = "Server close connection from ";
  std::string_view text = message ? message : "";
  size_t at = text.find(kClosed);
  if (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kClosed.size());
    std::string peer(rest.substr(0, rest.find_first_of(" \r\n")));
    std::scoped_lock guard(g_hook_lock);
    if (g_hook_target) g_hook_target->ConnectionClosed(peer);
    return;
  }
  static constexpr std::string_view kPrefix = "omniORB: ";
  std::string_view content = text.substr(0, kPrefix.size()) == kPrefix ? text.substr(kPrefix.size()) : text;
  for (std::string_view start : {"Error", "Warning", "Failed", "ERROR", "WARNING"}) {
    if (content.substr(0, start.size()) == start) {
      corba::LogServantError("omniORB: " + Trim(content));
      return;
    }
  }
}

void SetHookTarget(TCorbaConnections* target) {
  std::call_once(g_hook_installed, [] { omniORB::setLogFunction(OrbLogHook); });
  std::scoped_lock guard(g_hook_lock);
  g_hook_target = target;
}

std::string Endpoint(const std::string& listenAddress, int port) {
  std::string host = Trim(listenAddress);
  if (host == "0.0.0.0") host.clear();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "giop:tcp:" + host + ":" + std::to_string(port);
}

// Whether another socket holds the port: a listening socket bound to it
// (with the address reuse the ORB's own listener asks for) fails with
// EADDRINUSE. Says why an ORB start failed; the probe socket is closed.
bool PortInUse(const std::string& listenAddress, int port) {
  if (port <= 0 || port > 65535) return false;
  std::string host = Trim(listenAddress);
  if (host.empty()) host = "0.0.0.0";
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  bool inUse = false;
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    inUse = ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 && errno == EADDRINUSE;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return inUse;
}

// The port of the first IIOP profile of the reference; 0 when none.
int ListenPort(CORBA::Object_ptr object) {
  omniIOR* ior = object->_PR_getobj()->_getIOR();
  int port = 0;
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong i = 0; i < profiles.length() && port == 0; ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[i], body);
    port = body.address.port;
  }
  ior->release();
  return port;
}

// An address's share of a cap: the one set (never more than the cap), or a
// quarter of the cap.
int ShareOf(int cap, int perAddress) {
  cap = std::max(1, cap);
  if (perAddress > 0) return std::min(perAddress, cap);
  return std::max(1, cap / 4);
}

template <class T>
typename T::_ptr_type Resolve(CORBA::ORB_ptr orb, const char* name) {
  CORBA::Object_var object = orb->resolve_initial_references(name);
  return T::_narrow(object);
}

}  // namespace

TCorbaOptions TCorbaOptions::FromSettings(const std::string& confFile) {
  TCorbaOptions options;
  options.listenAddress = ReadIniString(confFile, ini::kGeneral, "CorbaListenAddress", "");
  options.remoteAdmin = Trim(ReadIniString(confFile, ini::kGeneral, "CorbaRemoteAdmin", "0")) == "1";
  // A missing, non-numeric or non-positive value keeps the default.
  auto count = [&](const char* key, int def) {
    std::optional<int64_t> v = TryStrToInt64(Trim(ReadIniString(confFile, ini::kGeneral, key, "")));
    return v && *v > 0 ? static_cast<int>(std::min<int64_t>(*v, 1 << 30)) : def;
  };
  options.maxSessions = count("CorbaMaxSessions", options.maxSessions);
  options.maxSessionsPerConnection = count("CorbaMaxSessionsPerConnection", options.maxSessionsPerConnection);
  options.maxSessionsPerAddress = count("CorbaMaxSessionsPerAddress", 0);
  options.maxConnections = count("CorbaMaxConnections", options.maxConnections);
  options.maxConnectionsPerAddress = count("CorbaMaxConnectionsPerAddress", 0);
  // These also take 0; a missing, non-numeric or negative value keeps the default.
  auto zeroOrMore = [&](const char* key, int64_t def) {
    std::optional<int64_t> v = TryStrToInt64(Trim(ReadIniString(confFile, ini::kGeneral, key, "")));
    return v && *v >= 0 ? std::min<int64_t>(*v, 1 << 30) : def;
  };
  options.descriptorReserve = static_cast<int>(zeroOrMore("CorbaDescriptorReserve", options.descriptorReserve));
  options.minRequestRate = static_cast<int>(zeroOrMore("CorbaMinRequestRate", options.minRequestRate));
  options.keepAlive.idleSeconds = static_cast<int>(zeroOrMore("CorbaKeepAliveTime", options.keepAlive.idleSeconds));
  // The system takes at most 32767 seconds and 127 probes.
  options.keepAlive.idleSeconds = std::min(options.keepAlive.idleSeconds, 32767);
  options.keepAlive.intervalSeconds = std::min(count("CorbaKeepAliveInterval", options.keepAlive.intervalSeconds), 32767);
  options.keepAlive.probes = std::min(count("CorbaKeepAliveProbes", options.keepAlive.probes), 127);
  // The SOAP endpoint's idle time-out, unless the CORBA one is set.
  options.sessionTimeoutSeconds = zeroOrMore("SOAPSessionTimeout", options.sessionTimeoutSeconds);
  options.sessionTimeoutSeconds = zeroOrMore("CorbaSessionTimeout", options.sessionTimeoutSeconds);
  return options;
}

int TCorbaOptions::ConnectionShare() const { return ShareOf(maxConnections, maxConnectionsPerAddress); }

int TCorbaOptions::SessionShare() const { return ShareOf(maxSessions, maxSessionsPerAddress); }

// The ORB's objects while the server runs. Released in reverse order of
// creation, all before the ORB is destroyed.
struct TCorbaServer::TOrb {
  CORBA::ORB_var orb;
  PortableServer::POA_var engines;
  PortableServer::Servant_var<TFGUIEngineFactory_impl> factory;
};

TCorbaServer::TCorbaServer() = default;

TCorbaServer::~TCorbaServer() { Stop(); }

void TCorbaServer::SetOptions(const TCorbaOptions& options) {
  options_ = options;
  options_set_ = true;
}

void TCorbaServer::SetSoapSessionTerminator(std::function<void(const std::string&)> terminator) {
  soap_terminator_ = std::move(terminator);
}

void TCorbaServer::SetAdminPeerCheck(std::function<bool(std::string_view)> check) {
  admin_check_ = std::move(check);
}

void TCorbaServer::Start(int port) {
  if (running_) throw ELogicError("The CORBA server runs already");
  if (g_orb_claimed.exchange(true)) throw ELogicError("An ORB runs already in this process");
  TCorbaOptions options = options_set_ ? options_ : TCorbaOptions::FromSettings(GetAppConfFile());
  try {
    StartOrb(port, options);
    ior_file_ = GetAppLogDir() + ChangeFileExt(ExtractFileName(GetExeName()), ".ior");
    if (!WriteIorFile(true)) {
      {
        std::scoped_lock guard(ior_lock_);
        ior_stop_ = false;
      }
      ior_thread_ = std::thread([this] { RunThreadBody("TCorbaServer.RetryIorFile", [this] { RetryIorFile(); }); });
    }
  } catch (const CORBA::Exception& e) {
    ReleaseOrb();
    g_orb_claimed = false;
    throw EEnvironmentError("The ORB did not start on port " + std::to_string(port) + ": " + e._name() +
                            (PortInUse(options.listenAddress, port) ? " (the port is in use by another program)" : ""));
  } catch (...) {
    ReleaseOrb();
    g_orb_claimed = false;
    throw;
  }
  running_ = true;
  CORBA::ORB_ptr orb = orb_->orb.in();
  orb_thread_ = std::thread([orb] {
    try {
      orb->run();
    } catch (...) {
      RunThreadBody("TORBThread.Execute", [] {
        corba::LogServantError("TORBThread.Execute Error: \r\n" + corba::CurrentErrorMessage() + "\r\n");
      });
    }
  });
}

void TCorbaServer::StartOrb(int port, const TCorbaOptions& options) {
  orb_ = std::make_unique<TOrb>();
  const std::string endpoint = Endpoint(options.listenAddress, port);
  // Idle connections stay open: a session lives as long as its connection.
  // Every connection gets a thread of its own at once, which shows it to the
  // connection gate before anything is read; the ORB's default bound on that
  // (10000 connections) is raised when more are allowed.
  const int perConnection = std::max(10000, options.maxConnections + 1000);
  const std::string upper = std::to_string(perConnection);
  const std::string lower = std::to_string(perConnection - 1000);
  const char* settings[][2] = {{"endPoint", endpoint.c_str()}, {"inConScanPeriod", "0"},
                               {"threadPerConnectionPolicy", "1"},
                               {"threadPerConnectionUpperLimit", upper.c_str()},
                               {"threadPerConnectionLowerLimit", lower.c_str()},
                               {"nativeCharCodeSet", "UTF-8"}, {"traceLevel", "20"},
                               {"traceExceptions", "0"},        {"traceInvocations", "0"},
                               {"traceInvocationReturns", "0"}, {"traceTime", "0"},
                               {"traceThreadId", "0"},          {nullptr, nullptr}};
  SetHookTarget(nullptr);  // installs the log hook before the ORB writes its first line
  char program[] = "kuvoport";
  char* argv[] = {program, nullptr};
  int argc = 1;
  orb_->orb = CORBA::ORB_init(argc, argv, "omniORB4", settings);

  PortableServer::POA_var root = Resolve<PortableServer::POA>(orb_->orb, "RootPOA");
  PortableServer::POAManager_var manager = root->the_POAManager();
  // Sessions get random object ids: a reference is the session's only
  // credential, so it must not be guessable from another one.
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  orb_->engines = root->create_POA("GUIEngines", manager, policies);
  policies[0]->destroy();
  manager->activate();

  connections_ = std::make_shared<TCorbaConnections>();
  SetHookTarget(connections_.get());
  std::function<bool(std::string_view)> adminCheck = admin_check_;
  if (!adminCheck && !options.remoteAdmin) adminCheck = [](std::string_view peer) { return corba::IsLocalPeer(peer); };
  orb_->factory = new TFGUIEngineFactory_impl(orb_->engines, connections_, adminCheck, soap_terminator_);
  TFGUIEngineFactory_impl* servant = orb_->factory.in();
  servant->SetSessionLimits(TCorbaSessionLimits{.perConnection = options.maxSessionsPerConnection,
                                                .perAddress = options.SessionShare(),
                                                .total = options.maxSessions,
                                                .connectionsPerAddress = options.ConnectionShare()});
  connections_->Start([servant](const std::string& id) { servant->DeactivateEngine(id); },
                      [](const std::string& line) { corba::LogServantError(line); });
  connections_->SetSessionTimeout(std::chrono::seconds(options.sessionTimeoutSeconds));
  TCorbaConnectionLimits limits;
  limits.maxConnections = std::max(1, options.maxConnections);
  limits.maxPerAddress = options.ConnectionShare();
  limits.descriptorReserve = options.descriptorReserve;
  limits.minRequestRate = options.minRequestRate;
  corba::SetConnectionGate(connections_, limits, options.keepAlive);
  corba::CreateTypeCodes(orb_->orb);
  // The stubs make their nil references on first use, behind a check that
  // is not thread-safe (two first CreateInstance calls at once race on it):
  // made here, before the ORB serves anyone.
  static_cast<void>(GUIEngine::_nil());
  static_cast<void>(FGUIEngineFactory::_nil());
  ActivateFactory();
}

void TCorbaServer::ActivateFactory() {
  // The INS adapter makes the plain key reachable as a corbaloc address.
  PortableServer::POA_var ins = Resolve<PortableServer::POA>(orb_->orb, "omniINSPOA");
  PortableServer::POAManager_var manager = ins->the_POAManager();
  PortableServer::ObjectId_var key = PortableServer::string_to_ObjectId(kFactoryKey);
  ins->activate_object_with_id(key, orb_->factory.in());
  CORBA::Object_var factory = ins->id_to_reference(key);
  manager->activate();
  CORBA::String_var ior = orb_->orb->object_to_string(factory);
  ior_ = ior.in();
  port_ = ListenPort(factory);
}

bool TCorbaServer::WriteIorFile(bool logFailure) {
  ForceDirectories(ExtractFilePath(ior_file_));
  const std::string temp = ior_file_ + ".tmp";
  bool written = false;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << ior_ << '\n';
    written = static_cast<bool>(out.flush());
    out.close();
    written = written && !out.fail();
  }
  if (written && std::rename(temp.c_str(), ior_file_.c_str()) == 0) return true;
  std::remove(temp.c_str());
  if (logFailure)
    corba::LogServantError("Cannot write the IOR file " + ior_file_ + "; it is tried again every " +
                         std::to_string(kIorRetry.count()) + " s\r\n");
  return false;
}

void TCorbaServer::RetryIorFile() {
  std::unique_lock guard(ior_lock_);
  while (!ior_wake_.wait_for(guard, kIorRetry, [this] { return ior_stop_; })) {
    guard.unlock();
    const bool written = WriteIorFile(false);
    guard.lock();
    if (written) return;
  }
}

void TCorbaServer::Stop() {
  if (!running_) return;
  corba::ClearConnectionGate();
  SetHookTarget(nullptr);
  // Closes reported from here on change nothing: the shut-down releases
  // every servant anyway.
  connections_->Stop();
  try {
    orb_->orb->shutdown(true);
  } catch (...) {
    corba::LogServantError("TCorbaServer.Stop Error: \r\n" + corba::CurrentErrorMessage() + "\r\n");
  }
  if (orb_thread_.joinable()) orb_thread_.join();
  if (ior_thread_.joinable()) {
    {
      std::scoped_lock guard(ior_lock_);
      ior_stop_ = true;
    }
    ior_wake_.notify_all();
    ior_thread_.join();
  }
  ReleaseOrb();
  if (!ior_file_.empty()) std::remove(ior_file_.c_str());
  ior_file_.clear();
  ior_.clear();
  port_ = 0;
  running_ = false;
  g_orb_claimed = false;
}

void TCorbaServer::ReleaseOrb() noexcept {
  corba::ClearConnectionGate();
  SetHookTarget(nullptr);
  if (connections_) connections_->Stop();
  corba::ReleaseTypeCodes();
  if (!orb_) return;
  try {
    orb_->factory = static_cast<TFGUIEngineFactory_impl*>(nullptr);
    orb_->engines = PortableServer::POA::_nil();
    if (!CORBA::is_nil(orb_->orb)) orb_->orb->destroy();
  } catch (...) {
    corba::LogServantError("TCorbaServer.Stop Error: \r\n" + corba::CurrentErrorMessage() + "\r\n");
  }
  orb_.reset();
  connections_.reset();
}

}  // namespace kuvo
