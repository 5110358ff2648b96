#pragma once
// The host object: reads the settings and starts the two front ends, the SOAP
// endpoint always and the ORB only when the settings enable it.
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

namespace kuvo {

class TSOAPHttpServer;

// A running ORB with the factory servant, as the CORBA front end provides it.
class IORBHost {
 public:
  virtual ~IORBHost() = default;
  // Shuts the ORB down and waits for the requests under way.
  virtual void Shutdown() = 0;
};

// Starts the ORB listening on the port; throws when that fails.
using TORBStarter = std::function<std::unique_ptr<IORBHost>(int corbaPort)>;

// Threads: created, started, stopped and freed by the thread that runs the
// io_context (the host's network thread), or while it does not run.
class TCustomGUIServer {
 public:
  explicit TCustomGUIServer(asio::io_context& io);
  // Destroys the ORB when there is one.
  ~TCustomGUIServer();
  TCustomGUIServer(const TCustomGUIServer&) = delete;
  TCustomGUIServer& operator=(const TCustomGUIServer&) = delete;

  // A failed SOAP start is logged and passed over; an ORB start error is
  // raised to the caller.
  void Start();
  // Shuts the ORB down, stops and frees the SOAP endpoint. Called once.
  void Stop();

  const std::string& HostAddress() const { return host_address_; }
  const std::string& WebPort() const { return web_port_; }
  int SoapPort() const { return soap_port_; }
  int CorbaPort() const { return corba_port_; }
  bool OrbStarted() const { return orb_ != nullptr; }
  // The endpoint while the host runs (nullptr otherwise).
  TSOAPHttpServer* SoapServer() const { return soap_.get(); }
  // Why the endpoint did not start, in the system's words ("bind: Address
  // already in use"); empty when it started.
  const std::string& SoapStartError() const { return soap_error_; }

  // The ports from the settings file: the explicit key, else
  // base + 100 x Localize + FormType (each 0 when absent). A key that is not
  // a number counts as absent.
  static int PortSetting(const std::string& confFile, const char* key, int base);
  // The address the local host name resolves to ("127.0.0.1" when none).
  static std::string LocalHostNameAddress();

  // The CORBA front end registers its starter here; without one, a start
  // with CORBA enabled fails.
  static void SetORBStarter(TORBStarter starter);

 private:
  void StartSoap(const std::string& confFile);

  asio::io_context& io_;
  std::string host_address_;
  std::string web_port_;
  int soap_port_ = 0;
  int corba_port_ = 0;
  std::unique_ptr<IORBHost> orb_;
  std::unique_ptr<TSOAPHttpServer> soap_;
  std::string soap_error_;
};

}  // namespace kuvo
