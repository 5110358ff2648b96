#include "Program.h"

#include <csignal>

#include <asio.hpp>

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

bool HasSwitch(std::string_view name) {
  return HasCommandLineParam(std::string("/") + std::string(name)) ||
         HasCommandLineParam(std::string("-") + std::string(name));
}

void RunService(asio::io_context& io, asio::signal_set& signals, const std::string& caption) {
  TSrvcGUIServer service(io);
  service.ServiceStart();
  PrintListening(caption, service.Host());
  RunUntilStopSignal(io, signals);
  service.ServiceStop();
}

void RunTray(asio::io_context& io, asio::signal_set& signals, const std::string& caption) {
  TFormGUIServer form(io, caption);
  form.FormCreate();
  PrintListening(caption, form.Host());
  RunUntilStopSignal(io, signals);
  form.FormClose();
}

// Everything between the single-instance lock and its release.
void RunInstance(const TApplicationFactory& factory, const std::string& caption) {
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::unique_ptr<TServerApplication> app =
      factory ? factory() : std::make_unique<TServerApplication>();
  SetServerApplication(app.get());
  try {
    if (HasCommandLineParam("/A")) {
      RunTray(io, signals, caption);
    } else {
      RunService(io, signals, caption);
    }
  } catch (const std::exception& e) {
    app->Log(1, std::string("Error in main: ") + e.what());
  }
  // The workers end (finishing the requests under way) before the
  // application object goes, so that none runs on a freed one.
  ReleaseSOAPThreadPool();
  SetServerApplication(nullptr);
  app.reset();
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
  const bool silent = HasSwitch("SILENT");
  if (HasSwitch("INSTALL")) return InstallService(GetServiceName(conf), caption, GetExeName(), silent);
  if (HasSwitch("UNINSTALL")) return UninstallService(GetServiceName(conf), silent);

  TSingleInstance instance(caption);
  if (!instance.Acquire(500)) return 0;
  RunInstance(factory, caption);
  instance.Release();
  // Program end: the remaining SOAP sessions are logged out and freed.
  FreeSOAPUserList();
  return 0;
}

}  // namespace kuvo
