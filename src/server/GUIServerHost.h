#pragma once
// The two owners of the host object: the service (default mode, a foreground
// process run by a service manager) and the notification-area program ("/A",
// a foreground process with a console line on start). Both run the host on
// the calling thread's io_context until SIGINT or SIGTERM.
#include <memory>
#include <string>

#include <asio.hpp>

namespace kuvo {

class TCustomGUIServer;

// Writes "ServiceStart begin", "ServiceStart end" and "ServiceStop" to the
// server log; errors of the start and the stop are logged, never raised.
class TSrvcGUIServer {
 public:
  explicit TSrvcGUIServer(asio::io_context& io);
  ~TSrvcGUIServer();
  void ServiceStart();
  void ServiceStop();
  TCustomGUIServer* Host() const { return host_.get(); }

 private:
  asio::io_context& io_;
  std::unique_ptr<TCustomGUIServer> host_;
};

class TFormGUIServer {
 public:
  TFormGUIServer(asio::io_context& io, std::string caption);
  ~TFormGUIServer();
  // Starts the host. An ORB start error is logged and printed; the program
  // runs on with the SOAP endpoint alone.
  void FormCreate();
  // Stops and frees the host when it was started.
  void FormClose();
  TCustomGUIServer* Host() const { return host_.get(); }

 private:
  asio::io_context& io_;
  std::string caption_;
  std::unique_ptr<TCustomGUIServer> host_;
  bool started_ = false;
};

// One line on standard output: where the SOAP endpoint listens.
void PrintListening(const std::string& caption, const TCustomGUIServer* host);
// True when the host runs a listening SOAP endpoint. Otherwise logs at level
// 1 that the program ends for want of it and returns false: a server without
// its endpoint must not run on looking healthy.
bool CheckSoapEndpoint(const TCustomGUIServer* host);
// Runs io until one of the signals of the set arrives; returns its number.
// The set is made before the host starts, so that an early SIGTERM is not
// lost.
int RunUntilStopSignal(asio::io_context& io, asio::signal_set& signals);

}  // namespace kuvo
