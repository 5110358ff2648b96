// ExecuteEvent round trips over IIOP on loopback: the server's GUIEngine with
// a no-op handler of a shared form, beside a bare omniORB servant of the same
// signature that returns its EventValues, measured in the same run. 1 and 8
// client threads; the 8 threads each work on a session of their own.
// Reports calls per second (items_per_second) and the p50 and p99 latency of
// one call in microseconds.
//
// The program is the client; it starts itself twice more as the two servers
// ("corba_bench --serve kuvo|bare <ior file>"), each in a process of its own,
// so that every call crosses the loopback interface.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorbaServer.h"
#include "FileUtils.h"
#include "GUIServer.hh"
#include "ServerApplication.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "Settings.h"

// Declared so that posix_spawn hands the client's own environment unchanged to both server
// processes.
extern char** environ;

namespace kuvo {
namespace {

// EventValues text sent with every call; the bare servant returns it unchanged, so its reply is as
// long as the request.
constexpr const char* kEventValues = "{\r\n;\r\nedtName.Text\r\nvalue\r\n;\r\n}\r\n";

// ---- the servers ------------------------------------------------------------------------------------

class TBenchForm : public TServerForm {
 public:
  // The handler does nothing, so a call to the server engine measures its dispatch and the
  // transport, not any form work.
  TBenchForm() { RegisterHandler("Bench_Noop", [](TServerUser&) {}); }
};

class TBenchApplication : public TServerApplication {
 public:
  TBenchApplication() { AddForm<TBenchForm>("Bench_"); }
};

// Implements the same IDL interface as the server's engine. ExecuteEvent echoes the values and the
// other operations return empty strings, which gives the baseline cost of an omniORB round trip.
class TBareEngine : public POA_GUIEngine {
 public:
  char* ExecuteEvent(const char*, const char*, const char*, const char*, const char* values) override {
    // The ORB owns and frees the returned string after marshalling it, so each reply must be a
    // fresh copy.
    return CORBA::string_dup(values);
  }
  char* GetFile(const char*, const char*, const char*) override { return CORBA::string_dup(""); }
  char* SetFile(const char*, const char*, const char*) override { return CORBA::string_dup(""); }
  char* OnMessage(const char*, const char*) override { return CORBA::string_dup(""); }
  // Out parameters are set even here, so the ORB never marshals unset values.
  char* GetGUIEngine(const char*, const char*, CORBA::String_out t3, GUIEngine_out e) override {
    t3 = CORBA::string_dup("");
    e = GUIEngine::_nil();
    return CORBA::string_dup("");
  }
  char* SetGUIEngine(const char*, const char*, const char*, GUIEngine_ptr) override { return CORBA::string_dup(""); }
  char* CommandGUIEngine(const char*, const char*, const char*, const char*) override {
    return CORBA::string_dup("");
  }
};

// SIGTERM was blocked in main before any thread started. sigwait therefore takes the signal here
// and returns, instead of the default action killing the process.
void WaitForTermination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  sigwait(&set, &signal);
}

// The text is written to a .tmp file first and then renamed. The client, which polls the final
// name, never reads a half-written IOR.
void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream(name + ".tmp") << text << '\n';
  std::rename((name + ".tmp").c_str(), name.c_str());
}

int ServeKuvo(const std::string& iorFile) {
  // mkdtemp fills in the Xs in place. The server gets a throwaway home whose config directory sits
  // beside the bin path that is set as the executable name.
  char tmpl[] = "/tmp/kuvo-corba-bench-XXXXXX";
  std::string home = mkdtemp(tmpl);
  ForceDirectories(home + "/config");
  std::ofstream(home + "/config/kuvoport.conf") << "[General]\nIPAddress=192.0.2.1\n";
  SetExeNameForTesting(home + "/bin/kuvoport");
  {
    TBenchApplication app;
    SetServerApplication(&app);
    TCorbaServer server;
    TCorbaOptions options;
    options.listenAddress = "127.0.0.1";
    server.SetOptions(options);
    server.Start(0);
    // The IOR is written only after Start returns, so the client's first call finds the server
    // listening.
    WriteFile(iorFile, server.IOR());
    WaitForTermination();
    server.Stop();
    // The global pointer is cleared before app is destroyed at the end of the block.
    SetServerApplication(nullptr);
  }
  DeleteDirTree(home, true);
  return 0;
}

int ServeBare(const std::string& iorFile) {
  // Port 0 lets the system pick a free port, and the IOR carries the real one. A scan period of 0
  // keeps idle connections open.
  const char* settings[][2] = {{"endPoint", "giop:tcp:127.0.0.1:0"}, {"inConScanPeriod", "0"},
                               {"nativeCharCodeSet", "UTF-8"}, {nullptr, nullptr}};
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4", settings);
  {
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object);
    PortableServer::Servant_var<TBareEngine> servant = new TBareEngine;
    PortableServer::ObjectId_var id = root->activate_object(servant);
    CORBA::Object_var engine = root->id_to_reference(id);
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    CORBA::String_var ior = orb->object_to_string(engine);
    WriteFile(iorFile, ior.in());
  }
  // orb->run runs in its own thread so that the main thread can block in sigwait.
  std::thread loop([&] { orb->run(); });
  WaitForTermination();
  // shutdown(true) waits for calls in progress; only then is the loop thread joined and the ORB
  // destroyed.
  orb->shutdown(true);
  loop.join();
  orb->destroy();
  return 0;
}

// ---- the client ------------------------------------------------------------------------------------

class TServerProcess {
 public:
  // Spawns this executable in serve mode and polls for the IOR every 20 ms, up to 500 times (about
  // 10 s). If no server ever writes the file, IOR() stays empty.
  TServerProcess(const char* kind) {
    char tmpl[] = "/tmp/kuvo-corba-ior-XXXXXX";
    int fd = mkstemp(tmpl);
    ::close(fd);
    ior_file_ = tmpl;
    // mkstemp only reserves a unique name. The file is removed so that the rename in WriteFile is
    // the sign that the IOR is complete.
    std::remove(ior_file_.c_str());
    char self[] = "/proc/self/exe";
    char serve[] = "--serve";
    std::string kindText = kind;
    char* argv[] = {self, serve, kindText.data(), ior_file_.data(), nullptr};
    posix_spawn(&pid_, self, nullptr, nullptr, argv, environ);
    for (int i = 0; i < 500 && ior_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream(ior_file_) >> ior_;
    }
  }
  // SIGTERM wakes the child's sigwait. waitpid reaps the child before its IOR file is removed.
  ~TServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::remove(ior_file_.c_str());
  }
  const std::string& IOR() const { return ior_; }

 private:
  pid_t pid_ = -1;
  std::string ior_file_;
  std::string ior_;
};

// Client state shared by all benchmark functions; it is built before any benchmark runs and torn
// down after all of them.
struct TClient {
  CORBA::ORB_var orb;
  std::unique_ptr<TServerProcess> kuvo;
  std::unique_ptr<TServerProcess> bare;
  std::vector<GUIEngine_var> sessions;  // one per client thread
  GUIEngine_var bareEngine;
};

TClient* g_client = nullptr;

// Returns the value at the lower rank index. For example, 1000 samples with p = 0.99 give k = 989.
// nth_element reorders values in place.
double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void RunCalls(benchmark::State& state, GUIEngine_ptr engine, const char* event) {
  std::vector<double> latencies;
  // Reserving room avoids reallocation inside the timed loop for the first 65536 calls.
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CORBA::String_var reply = engine->ExecuteEvent("TButton", "btn", "Te3_Button", event, kEventValues);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(reply.in());
  }
  state.SetItemsProcessed(state.iterations());
  // kAvgThreads averages the per-thread percentiles. It is not a percentile of the pooled samples.
  state.counters["p50_us"] = benchmark::Counter(Percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(Percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
}

void BM_KuvoExecuteEvent(benchmark::State& state) {
  // Thread i uses session i. The 8 sessions cover thread indices 0 to 7, and at() throws for any
  // higher index.
  RunCalls(state, g_client->sessions.at(static_cast<size_t>(state.thread_index())), "Bench_Noop");
}

void BM_BareExecuteEvent(benchmark::State& state) { RunCalls(state, g_client->bareEngine, "Bench_Noop"); }

// Real time is used because the work runs in another process, which the thread's CPU time would
// miss.
BENCHMARK(BM_BareExecuteEvent)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KuvoExecuteEvent)->Threads(1)->Threads(8)->UseRealTime();

void SetUpClient(int& argc, char** argv) {
  // Up to 16 connections per server are allowed, so 8 threads can have calls in flight at the same
  // time.
  const char* settings[][2] = {{"maxGIOPConnectionPerServer", "16"}, {"outConScanPeriod", "0"},
                               {"nativeCharCodeSet", "UTF-8"}, {nullptr, nullptr}};
  g_client = new TClient;
  g_client->orb = CORBA::ORB_init(argc, argv, "omniORB4", settings);
  g_client->kuvo = std::make_unique<TServerProcess>("kuvo");
  g_client->bare = std::make_unique<TServerProcess>("bare");
  CORBA::Object_var object = g_client->orb->string_to_object(g_client->kuvo->IOR().c_str());
  FGUIEngineFactory_var factory = FGUIEngineFactory::_narrow(object);
  for (int i = 0; i < 8; ++i) {
    // Each CreateInstance gives a separate engine, that is a session. Each session is initialised
    // once here, before any timed call.
    GUIEngine_var engine = factory->CreateInstance("IDL:GUIEngine:1.0");
    CORBA::String_var reply = engine->ExecuteEvent("", "", "", "Client.OnClientInit", "{\r\n;\r\n}\r\n");
    g_client->sessions.push_back(engine);
  }
  CORBA::Object_var bare = g_client->orb->string_to_object(g_client->bare->IOR().c_str());
  g_client->bareEngine = GUIEngine::_narrow(bare);
}

void TearDownClient() {
  // References are released before the servers are stopped and the ORB is destroyed.
  g_client->sessions.clear();
  g_client->bareEngine = GUIEngine::_nil();
  g_client->kuvo.reset();
  g_client->bare.reset();
  g_client->orb->destroy();
  delete g_client;
}

}  // namespace
}  // namespace kuvo

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Threads created later inherit this mask, so SIGTERM stays pending for WaitForTermination.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
    return std::strcmp(argv[2], "kuvo") == 0 ? kuvo::ServeKuvo(argv[3]) : kuvo::ServeBare(argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  // The ORB sees only the program name, not any arguments left over after benchmark::Initialize.
  int orbArgc = 1;
  kuvo::SetUpClient(orbArgc, argv);
  benchmark::RunSpecifiedBenchmarks();
  kuvo::TearDownClient();
  benchmark::Shutdown();
  return 0;
}
