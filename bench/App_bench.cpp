// Events of the filing application's session on the sample model: a value
// change of the title field ("GUIDataToBO_OnDone" with the field's value,
// rules active: the value goes into the model, the validation's rule is
// recomputed, the changed value and the validations' callback go out) next
// to the framework's no-op event ("Client.OnClientIdle"), each through the
// session's whole event path (parse, dispatch, reply), on 1 and 8 sessions
// at once (one session per thread). Counter: events per second.
//
// New-form initialisations on a fresh embedded database of the sample home
// (login as user 100 with mode "-nw", the whole initialisation inside the
// event "OnClientInit_1", logout), next to what the storage does of it
// alone: a connection, TDataBaseClass::Connect and CreateApplication.
// Counter: initialisations per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "ApplicationLogger.h"
#include "ChildProcess.h"
#include "ClientText.h"
#include "DataBaseClass.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "SampleModel.h"
#include "ServerApplication.h"
#include "Settings.h"
#include "TextValueStream.h"
#include "User.h"
#include "UserApplication.h"
#include "ertFactory.h"
#include "o3Application.h"

namespace {

using namespace kuvo;
using kuvo::test::EventText;
namespace fs = std::filesystem;

constexpr int kMaxSessions = 8;


// A home with the settings file, one application object and kMaxSessions
// logged-in sessions, each with the sample model loaded from its rule file
// and the rules active. Made once, kept for the process.
struct TBenchHome {
  TBenchHome() {
    dir = std::string(KUVO_BENCH_DIR);
    fs::remove_all(dir);
    fs::create_directories(dir + "/log");
    // The sample home's configuration with the bench's database.
    fs::copy(std::string(KUVO_SOURCE_DIR) + "/config", dir + "/config", fs::copy_options::recursive);
    database = dir + "/data/kuvo.fdb";
    fs::create_directories(dir + "/data");
    std::ofstream(dir + "/config/kuvoport.conf", std::ios::app)
        << "\n[Location]\nDataBaseProduction=" << database << "\nDataBaseDemo=" << database << "\n";
    SetExeNameForTesting(dir + "/bin/kuvoport");
    ApplicationLogger().SetFileName(dir + "/log/kuvoport_ext.log");
    kuvo::bench::UseBenchFirebird(dir);
    kuvo::bench::CreateBenchDatabase(database);
    const std::string rules = SampleRuleFileBytes();
    application = std::make_unique<TUserApplication>();
    SetServerApplication(application.get());
    for (int i = 0; i < kMaxSessions; ++i) {
      auto user = std::dynamic_pointer_cast<TUser>(application->AddUser());
      user->SetPeerAddress("127.0.0.1");
      user->IExecuteEvent("", "", "", "Client.OnClientInit", EventText({{"WinUserName", "bench"}}));
      user->Application = std::make_unique<To3Application>();
      user->Factory = std::make_unique<TERTFactory>(user.get(), user->Application.get());
      if (!user->Factory->LoadCompiledFormFromBytes(rules)) throw std::runtime_error("the sample rules do not load");
      user->Application->FindTreeParts();
      user->Factory->SetValidationObject(user->Application->FindByName("Validations", false));
      user->Factory->SetRulesActive(true);
      users.push_back(std::move(user));
    }
  }
  std::string dir;
  std::string database;
  std::unique_ptr<TUserApplication> application;
  std::vector<std::shared_ptr<TUser>> users;
};

TBenchHome& Home() {
  static TBenchHome home;
  return home;
}

void BM_ValueChangeEvent(benchmark::State& state) {
  TUser& user = *Home().users[static_cast<size_t>(state.thread_index())];
  // The title alternates between a text and empty, so every event changes
  // the model and the validation's rule.
  const std::string texts[] = {EventText({{"EDTTITLE.TEXT", "Folding chair"}}), EventText({{"EDTTITLE.TEXT", ""}})};
  // The event must reach the rules: the validation follows the title.
  user.IExecuteEvent("", "", "", "GUIDataToBO_OnDone", texts[0]);
  To3Object* validation = user.Application->FindByName(sample::kTitleValidation, true);
  if (!validation || validation->GetValue() != "false" || !user.RulesChanged) {
    state.SkipWithError("the value change does not reach the rules");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    std::string reply = user.IExecuteEvent("", "", "", "GUIDataToBO_OnDone", texts[i ^= 1]);
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValueChangeEvent)->Threads(1)->Threads(8)->UseRealTime();

void BM_NoOpEvent(benchmark::State& state) {
  TUser& user = *Home().users[static_cast<size_t>(state.thread_index())];
  const std::string text = EventText({});
  for (auto _ : state) {
    std::string reply = user.IExecuteEvent("", "", "", "Client.OnClientIdle", text);
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoOpEvent)->Threads(1)->Threads(8)->UseRealTime();

// A session of the application as a non-SOAP transport drives it.
std::string Command(TServerUser& user, const std::string& command, const std::string& params = "") {
  return user.ICommandGUIEngine("", params, "", command);
}

void BM_NewFormInitialisation(benchmark::State& state) {
  TBenchHome& home = Home();
  for (auto _ : state) {
    std::shared_ptr<TServerUser> user = home.application->AddUser();
    user->SetPeerAddress("127.0.0.1");
    Command(*user, "InitStr", "user=100||mode=-nw||proceedingslanguage=en");
    user->IExecuteEvent("", "", "", "Client.OnClientInit", EventText({{"WinUserName", "bench"}}));
    const std::string reply = user->IExecuteEvent("", "", "", "OnClientInit_1", EventText({}));
    if (reply.find("FormMain._ShowModal") == std::string::npos) {
      state.SkipWithError("the initialisation did not show the main window");
      break;
    }
    user->IExecuteEvent("", "", "", "Client.OnClientDone", EventText({}));
    home.application->RemoveUser(*user);
  }
  state.counters["inits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewFormInitialisation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectAndCreateApplication(benchmark::State& state) {
  TBenchHome& home = Home();
  for (auto _ : state) {
    TUser user;
    user.Options().UserParam = 100;
    user.OpenConnection(home.database);
    user.CreateDocumentModel();
    user.DataBaseClass = std::make_unique<TDataBaseClass>(user, user.Connection(), user.DataBase());
    if (!user.DataBaseClass->Connect(user)) {
      state.SkipWithError("cannot open the database");
      break;
    }
    user.DataBaseClass->CreateApplication("BENCH", user, false);
  }
  state.counters["inits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectAndCreateApplication)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
