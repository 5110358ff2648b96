// In-process events through TServerUser::IExecuteEvent: an event text with 10
// INPUT values, a shared-form handler that reads them and queues 10 OUTPUT
// entries, and the reply text. One thread on one session, and 8 threads each
// on its own session (sessions share no lock on the event path).
// And the memory a parsed INPUT of many tiny entries takes, in bytes per
// entry and as a multiple of its text: the compact INPUT list against the
// general list of named Variants (heap bytes as the allocator counts them).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "ServerApplication.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "Settings.h"

namespace kuvo {
namespace {

constexpr int kValues = 10;
constexpr int kSessions = 8;

class TBenchForm : public TServerForm {
 public:
  TBenchForm() {
    RegisterHandler("Bench_btnRun_OnClick", [](TServerUser& user) {
      for (int i = 0; i < kValues; ++i) {
        std::string value = user.GetInputStr("edt" + std::to_string(i) + ".Text");
        user.SetOutputStr("Bench.lbl" + std::to_string(i) + ".Caption", std::move(value));
      }
    });
  }
};

class TBenchApplication : public TServerApplication {
 public:
  TBenchApplication() { AddForm<TBenchForm>("Bench_"); }
};

// The application, its folders and the sessions, made once for all runs.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/kuvo-bench-XXXXXX";
    home = mkdtemp(tmpl);
    ForceDirectories(home + "/config");
    std::ofstream(home + "/config/kuvoport.conf") << "[General]\nIPAddress=192.0.2.1\n";
    SetExeNameForTesting(home + "/bin/kuvoport");
    app = std::make_unique<TBenchApplication>();
    SetServerApplication(app.get());
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(app->AddUser());
      sessions.back()->SetPeerAddress("127.0.0.1");
      sessions.back()->IExecuteEvent("", "", "", "Client.OnClientInit", "{\r\n;\r\n}\r\n");
    }
    eventText = "{\r\n;\r\n";
    for (int i = 0; i < kValues; ++i)
      eventText += "edt" + std::to_string(i) + ".Text\r\nvalue number " + std::to_string(i) + "\r\n;\r\n";
    eventText += "}\r\n";
  }
  ~Fixture() {
    sessions.clear();
    SetServerApplication(nullptr);
    app.reset();
    DeleteDirTree(home, true);
  }
  std::string home;
  std::unique_ptr<TBenchApplication> app;
  std::vector<std::shared_ptr<TServerUser>> sessions;
  std::string eventText;
};

Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_ExecuteEvent(benchmark::State& state) {
  Fixture& f = GetFixture();
  TServerUser& user = *f.sessions[static_cast<size_t>(state.thread_index()) % kSessions];
  size_t replyBytes = 0;
  for (auto _ : state) {
    std::string reply = user.IExecuteEvent("", "", "", "Bench_btnRun_OnClick", f.eventText);
    replyBytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(replyBytes), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ExecuteEvent)->Threads(1)->Threads(kSessions)->UseRealTime();

// An event text of `entries` entries of the smallest kind a client sends in
// bulk: an eight-letter name and a one-letter value.
std::string TinyEntriesText(int entries) {
  std::string text = "{\n;\n";
  for (int i = 0; i < entries; ++i) text += "N" + std::to_string(1000000 + i) + "\nv\n;\n";
  return text + "}\n";
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void ReportMemory(benchmark::State& state, size_t bytes, size_t textBytes) {
  const double entries = static_cast<double>(state.range(0));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / entries;
  state.counters["text_per_entry"] = static_cast<double>(textBytes) / entries;
  state.counters["times_text"] = static_cast<double>(bytes) / static_cast<double>(textBytes);
}

void BM_ParsedInputMemory(benchmark::State& state) {
  Fixture& f = GetFixture();
  TServerUser& user = *f.sessions[0];
  const std::string text = TinyEntriesText(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    user.Lock();
    const size_t before = HeapInUse();
    user.ParsingText(text);
    bytes = HeapInUse() - before;
    benchmark::DoNotOptimize(user.Input().Count());
    user.Input().Clear();
    user.Unlock();
  }
  ReportMemory(state, bytes, text.size());
}
BENCHMARK(BM_ParsedInputMemory)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same entries in the general list (a name string and a Variant each).
void BM_VariantListMemory(benchmark::State& state) {
  const std::string text = TinyEntriesText(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    {
      TVarList list;
      list.Reserve(static_cast<size_t>(state.range(0)));
      for (int i = 0; i < state.range(0); ++i) list.Add("N" + std::to_string(1000000 + i), Variant(std::string("v")));
      bytes = HeapInUse() - before;
      benchmark::DoNotOptimize(list.Count());
    }
  }
  ReportMemory(state, bytes, text.size());
}
BENCHMARK(BM_VariantListMemory)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kuvo
