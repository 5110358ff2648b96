#include "Program.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "ApplicationLogger.h"
#include "BackupCommand.h"
#include "DatabaseWatch.h"
#include "GUIServerHost.h"
#include "ProcessUtils.h"
#include "ServerApplication.h"
#include "ServiceUnit.h"
#include "Settings.h"
#include "SoapThread.h"
#include "SoapUserList.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

// A stop signal ends the program within 10 seconds whatever the database
// does: database calls still running 5 seconds after the signal are ended
// (later ones fail at once), so the workers finish and the sessions log out
// without it; whatever still holds the program after 9 seconds is cut short.
// Form locks that were not released then are released by the next start.
constexpr std::chrono::seconds kStopDatabaseGrace{5};
constexpr std::chrono::seconds kStopLimit{9};

void BoundTheStop() {
  const auto now = std::chrono::steady_clock::now();
  BeginDatabaseStop(now + kStopDatabaseGrace);
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    ApplicationLogger().Log(kLogError, "The program did not end within " + std::to_string(kStopLimit.count()) +
                                           " seconds of the stop signal: it ends now");
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

bool HasSwitch(std::string_view name) {
  return HasCommandLineParam(std::string("/").append(name)) ||
         HasCommandLineParam(std::string("-").append(name));
}

// Both modes return the process exit code: 1 when the SOAP endpoint does
// not listen (the host is stopped again at once), else 0 after a stop signal.
int RunService(asio::io_context& io, TStopSignals& signals, const std::string& caption,
               TSingleInstance& instance) {
  TSrvcGUIServer service(io);
  service.ServiceStart();
  PrintListening(caption, service.Host());
  const bool listening = CheckSoapEndpoint(service.Host());
  if (listening) RunUntilStopSignal(io, signals);
  BoundTheStop();
  instance.MarkStopping();
  service.ServiceStop();
  return listening ? 0 : 1;
}

int RunTray(asio::io_context& io, TStopSignals& signals, const std::string& caption,
            TSingleInstance& instance) {
  TFormGUIServer form(io, caption);
  form.FormCreate();
  PrintListening(caption, form.Host());
  const bool listening = CheckSoapEndpoint(form.Host());
  if (listening) RunUntilStopSignal(io, signals);
  BoundTheStop();
  instance.MarkStopping();
  form.FormClose();
  return listening ? 0 : 1;
}

// Everything between the single-instance lock and its release.
int RunInstance(const TApplicationFactory& factory, const std::string& caption,
                TSingleInstance& instance, TStopSignals& signals) {
  asio::io_context io(1);
  std::unique_ptr<TServerApplication> app =
      factory ? factory() : std::make_unique<TServerApplication>();
  SetServerApplication(app.get());
  int code = 0;
  // "/B" of another process asks this instance for a backup of its database.
  TBackupRequests backups(caption);
  signals.SetRequestHandler([&backups] { backups.Wake(); });
  try {
    code = HasCommandLineParam("/A") ? RunTray(io, signals, caption, instance)
                                     : RunService(io, signals, caption, instance);
  } catch (const std::exception& e) {
    app->Log(1, std::string("Error in main: ") + e.what());
    code = 1;
  }
  signals.SetRequestHandler({});
  backups.Stop();
  // The workers end (finishing the requests under way) before the
  // application object goes, so that none runs on a freed one.
  ReleaseSOAPThreadPool();
  SetServerApplication(nullptr);
  app.reset();
  return code;
}

// Takes the instance lock, waiting at most the usual 500 ms. In "/A" mode
// the console hears why the start waits or ends; a service ends silently
// when another instance runs. A lock file that is not safe to use is always
// reported (exit code 1).
std::optional<int> AcquireInstance(TSingleInstance& instance, const std::string& caption) {
  const bool console = HasCommandLineParam("/A");
  auto onBusy = [&](const TInstanceHolder& holder) {
    if (console && holder.stopping)
      std::fprintf(stderr, "%s: waiting for the instance that is stopping (pid %d)\n",
                   caption.c_str(), static_cast<int>(holder.pid));
  };
  if (instance.Acquire(500, onBusy)) return std::nullopt;
  if (!instance.Error().empty()) {
    std::fprintf(stderr, "%s: not started: %s\n", caption.c_str(), instance.Error().c_str());
    return 1;
  }
  if (console)
    std::fprintf(stderr, "%s: already running (pid %d)\n", caption.c_str(),
                 static_cast<int>(instance.Holder().pid));
  return 0;
}

}  // namespace

int RunProgram(const TApplicationFactory& factory) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string conf = GetAppConfFile();
  const std::string caption = GetServiceDisplayName(conf);
  if (HasCommandLineParam("/S")) {
    StopExecute(caption, false);
    return 0;
  }
  if (HasSwitch("B")) return RunBackupCommand(caption);
  const bool silent = HasSwitch("SILENT");
  if (HasSwitch("INSTALL")) return InstallService(GetServiceName(conf), caption, GetExeName(), silent);
  if (HasSwitch("UNINSTALL")) return UninstallService(GetServiceName(conf), silent);

  // Before any thread of the program exists: every later thread inherits
  // the blocked stop signals.
  TStopSignals signals;
  TSingleInstance instance(caption);
  if (auto refused = AcquireInstance(instance, caption)) return *refused;
  int code = RunInstance(factory, caption, instance, signals);
  instance.Release();
  // Program end: the remaining SOAP sessions are logged out and freed.
  FreeSOAPUserList();
  return code;
}

}  // namespace kuvo
