/*
 * Runs a TCustomGUIServer either as a service or under a console form, and turns an ORB start
 * failure into a report instead of ending the program. PrintListening and CheckSoapEndpoint tell
 * the console and the SOAP log whether the endpoint listens. TStopSignals routes SIGINT, SIGTERM,
 * SIGHUP and SIGURG through one signalfd. A watcher thread serves that descriptor during the
 * start, and RunUntilSignal serves it from the asio loop until a stop signal arrives. The object
 * must exist before other threads are made, and the start watch must end before RunUntilSignal
 * reads the same descriptor.
 */
#include "GUIServerHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <system_error>

#include "ApplicationLogger.h"
#include "CustomGUIServer.h"
#include "FreeMemory.h"
#include "ProcessUtils.h"
#include "Settings.h"
#include "SoapHttpServer.h"
#include "SoapLog.h"

namespace kuvo {

namespace {

// The host raises only when the ORB did not start (the SOAP start logs its
// own failure): the program runs on with the SOAP endpoint alone. The server
// log, the extended log (whatever DebugMode says) and the console (a service
// manager's journal) all say so.
void ReportOrbNotStarted(const char* where, const std::exception& e) {
  std::string text = e.what();
  // Want of address space is named, with the limit that caused it.
  if (const std::string want = WantOfAddressSpaceText(e, AddressSpaceLimit()); !want.empty())
    text += " (" + want + ")";
  // The added clause tells every reader that the process carries on with the SOAP endpoint alone.
  text += "; the program runs on without CORBA (SOAP only)";
  SoapLog(1, std::string("Error in ") + where + ": " + text);
  ApplicationLogger().Log(kLogError, std::string("Error in ") + where + ": " + text);
  // The service's display name is used as the prefix so the line can be told apart in a shared
  // journal.
  std::fprintf(stderr, "%s: %s\n", GetServiceDisplayName(GetAppConfFile()).c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

TSrvcGUIServer::TSrvcGUIServer(asio::io_context& io) : io_(io) {}

TSrvcGUIServer::~TSrvcGUIServer() = default;

void TSrvcGUIServer::ServiceStart() {
  SoapLog(0, "ServiceStart begin");
  try {
    // host_ is kept when Start throws, so a SOAP endpoint that came up before the ORB failed goes
    // on serving.
    host_ = std::make_unique<TCustomGUIServer>(io_);
    host_->Start();
  } catch (const std::exception& e) {
    ReportOrbNotStarted("ServiceStart", e);
  }
  SoapLog(0, "ServiceStart end");
}

void TSrvcGUIServer::ServiceStop() {
  try {
    SoapLog(0, "ServiceStop");
    if (host_) host_->Stop();
    host_.reset();
  } catch (const std::exception& e) {
    // Errors from Stop are only logged, so ServiceStop never raises.
    SoapLog(1, "Error in ServiceStop: " + std::string(e.what()));
  }
}

TFormGUIServer::TFormGUIServer(asio::io_context& io, std::string caption)
    : io_(io), caption_(std::move(caption)) {}

TFormGUIServer::~TFormGUIServer() { FormClose(); }

void TFormGUIServer::FormCreate() {
  host_ = std::make_unique<TCustomGUIServer>(io_);
  // Set before Start so that FormClose still stops a host whose ORB start threw after SOAP was
  // already up.
  started_ = true;
  try {
    host_->Start();
  } catch (const std::exception& e) {
    ReportOrbNotStarted("FormCreate", e);
  }
}

void TFormGUIServer::FormClose() {
  // A second call, such as the destructor's after an explicit FormClose, does nothing.
  if (!started_) return;
  started_ = false;
  host_->Stop();
  host_.reset();
}

void PrintListening(const std::string& caption, const TCustomGUIServer* host) {
  const TSOAPHttpServer* soap = host ? host->SoapServer() : nullptr;
  if (soap && soap->Listening()) {
    std::string address = ReadIniString(GetAppConfFile(), ini::kGeneral, "SOAPListenAddress", "0.0.0.0");
    // The port shown is the one actually bound, while the address is the setting as written.
    std::printf("%s: SOAP endpoint http://%s:%u%s\n", caption.c_str(), address.c_str(),
                static_cast<unsigned>(soap->BoundPort()), kSoapServicePath);
    if (!soap->CapsNote().empty()) std::printf("%s: %s\n", caption.c_str(), soap->CapsNote().c_str());
  } else {
    const std::string why = host && !host->SoapStartError().empty() ? ": " + host->SoapStartError() : "";
    std::printf("%s: SOAP endpoint not listening (port %d)%s\n", caption.c_str(), host ? host->SoapPort() : 0,
                why.c_str());
  }
  std::fflush(stdout);
}

bool CheckSoapEndpoint(const TCustomGUIServer* host) {
  const TSOAPHttpServer* soap = host ? host->SoapServer() : nullptr;
  if (soap && soap->Listening()) return true;
  const std::string why = host && !host->SoapStartError().empty() ? " (" + host->SoapStartError() + ")" : "";
  // A false result is the caller's cue to end the program, and the log says so along with the
  // reason.
  SoapLog(1, "SOAP endpoint not listening on port " + std::to_string(host ? host->SoapPort() : 0) +
                 ": the program ends" + why);
  return false;
}

TStopSignals::TStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGURG);
  // Threads inherit this mask, so every thread made afterwards keeps these signals blocked and
  // they reach only the signalfd.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "blocking the stop signals");
  // Nonblocking, so a read after a wake-up with nothing queued returns at once instead of stalling
  // the thread.
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
}

TStopSignals::~TStopSignals() {
  // The watcher thread is joined before the descriptor it polls is closed.
  EndTheStartWatch();
  if (fd_ >= 0) ::close(fd_);
}

void TStopSignals::WatchTheStart(std::function<void()> onStop) {
  watching_ = true;
  try {
    // Made with the stop signals blocked, as every thread of the program.
    start_watch_ = std::thread([this, onStop = std::move(onStop)] {
      while (watching_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms timeout bounds how long EndTheStartWatch waits for this loop to see watching_
        // cleared.
        if (::poll(&p, 1, 100) <= 0) continue;
        signalfd_siginfo info{};
        if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signo = static_cast<int>(info.ssi_signo);
        if (signo == SIGURG) {
          // A SIGURG during the start is only noted here; RunUntilSignal replays it once before it
          // serves the descriptor.
          request_pending_ = true;
          continue;
        }
        if ((signo == SIGINT || signo == SIGHUP) && IgnoredAtStart(signo)) continue;
        stopped_at_start_ = signo;
        onStop();
        return;
      }
    });
  } catch (const std::system_error&) {
    // Without a watcher thread the start goes unwatched, and the signals stay queued for
    // RunUntilSignal.
    watching_ = false;
  }
}

int TStopSignals::EndTheStartWatch() {
  watching_ = false;
  if (start_watch_.joinable()) start_watch_.join();
  // The stop signal received during the start, or 0 when none came.
  return stopped_at_start_;
}

int TStopSignals::RunUntilSignal(asio::io_context& io) {
  // A stop that arrived during the start ends the run before the loop is entered.
  if (const int signo = stopped_at_start_.load()) return signo;
  if (request_pending_.exchange(false) && on_request_) on_request_();
  // The descriptor is lent to asio for the run and released after it.
  asio::posix::stream_descriptor stream(io, fd_);
  int received = 0;
  // Re-arms itself after each signal that is not a stop, so exactly one async_wait is pending at a
  // time.
  std::function<void()> wait = [&] {
    stream.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code& ec) {
      if (ec) return;
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd_, &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) return wait();  // woken for nothing
      if (info.ssi_signo == SIGURG) {
        if (on_request_) on_request_();
        return wait();
      }
      // A Ctrl-C the parent set to be ignored (a script's background job),
      // and the closed terminal's SIGHUP under nohup, stay ignored; SIGTERM
      // is the stop request of "/S".
      const int signo = static_cast<int>(info.ssi_signo);
      if ((signo == SIGINT || signo == SIGHUP) && IgnoredAtStart(signo)) return wait();
      received = static_cast<int>(info.ssi_signo);
      // Stopping the io_context makes RunNetworkLoop return, with received holding the signal.
      io.stop();
    });
  };
  wait();
  RunNetworkLoop(io);
  // Released rather than closed: the descriptor stays owned by TStopSignals, whose destructor
  // closes it.
  stream.release();
  // 0 when the loop ended for a reason other than a stop signal.
  return received;
}

int RunUntilStopSignal(asio::io_context& io, TStopSignals& signals) { return signals.RunUntilSignal(io); }

}  // namespace kuvo
