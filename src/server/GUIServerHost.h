#pragma once
// The two owners of the host object: the service (default mode, a foreground
// process run by a service manager) and the notification-area program ("/A",
// a foreground process with a console line on start). Both run the host on
// the calling thread's io_context until SIGINT, SIGTERM or SIGHUP.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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
// The stop signals, SIGINT, SIGTERM and SIGHUP (the terminal the program
// runs on has closed), read from a signalfd. Made on the
// main thread before the program starts any other thread: it blocks both in
// that thread, and every thread made later inherits the mask, so a stop
// signal stays pending in the kernel until it is read here. None is lost:
// not one that comes before the host has started, and not one that a
// thread's handler would have taken (the Firebird client installs handlers
// of its own; a sanitizer's runtime defers a signal to the thread that
// received it). Children started through ChildProcess get an empty mask.
// A SIGINT or SIGHUP that the program's parent set to be ignored (a
// script's background job, nohup) is read and dropped: it stays ignored. SIGTERM, the stop
// request of "/S", always stops the program.
// SIGURG, read the same way, asks the program to look for work requests
// (BackupCommand.h) and stops nothing; a program without a handler ignores
// it, as the system does by default.
class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;
  // Runs io until a stop signal arrives; returns its number.
  int RunUntilSignal(asio::io_context& io);
  // Called on the io thread for each SIGURG while RunUntilSignal runs; set
  // before the run, cleared after it.
  void SetRequestHandler(std::function<void()> handler) { on_request_ = std::move(handler); }
  // While the start runs (its wait for the database), before RunUntilSignal:
  // a thread of its own takes the signals and calls onStop at the first stop
  // signal (the stop begins then, and bounds the start's waits);
  // RunUntilSignal then returns that signal at once. A SIGURG meanwhile is
  // kept for the run. Without a thread to be had, the signals wait for the
  // run, as before the watch.
  void WatchTheStart(std::function<void()> onStop);
  // Ends the watch; the stop signal it took, or 0.
  int EndTheStartWatch();

 private:
  int fd_ = -1;
  std::function<void()> on_request_;
  std::thread start_watch_;
  std::atomic<bool> watching_{false};
  std::atomic<bool> request_pending_{false};
  std::atomic<int> stopped_at_start_{0};
};

// Runs io until a stop signal arrives; returns its number.
int RunUntilStopSignal(asio::io_context& io, TStopSignals& signals);

}  // namespace kuvo
