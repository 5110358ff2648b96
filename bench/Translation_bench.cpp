// Word translation on a dictionary of 20,000 keys in 5 languages:
//  - TServerUser::DictionaryWord hit and miss (both answered by the
//    process-wide cache once a key was asked for), one thread and 8 threads
//    each on its own session;
//  - TranslateByKey hit and miss (the dictionary search itself, no cache; a
//    miss also searches the Unitext column).
// The counter allocs/op counts operator new calls per look-up: a cached hit
// may allocate its result text and nothing else.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "Filer.h"
#include "LanguageTable.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "Settings.h"
#include "TranslationService.h"

namespace {
// Per thread, so that counting does not make the threads contend.
thread_local long t_allocations = 0;
}  // namespace

// The replaced global allocation functions pair malloc with free; GCC cannot
// see that they replace each other and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kuvo {
namespace {

constexpr int kKeys = 20000;
constexpr int kSessions = 8;
constexpr uint8_t kGerman = 3;

std::string Word(int i) { return "Word " + std::to_string(i); }
// Longer than the short-string buffer, so that the result text allocates.
std::string GermanWord(int i) { return "Deutsches Wort Nummer " + std::to_string(i); }

void WriteDictionary(const std::string& path) {
  const char* columns[] = {"Unilang:", "Unitext:", "English:", "German:", "French:"};
  TQorWriter w;
  w.WriteString("MLstream");
  w.WriteListBegin();
  for (int c = 0; c < 5; ++c) {
    w.WriteString(columns[c]);
    w.WriteString(columns[c]);
    w.WriteString(std::string(columns[c]).substr(0, 2));
    w.WriteInteger(c);
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteInteger(140);
    w.WriteBoolean(false);
  }
  w.WriteListEnd();
  w.WriteListBegin();
  for (int i = 0; i < kKeys; ++i) {
    w.WriteListBegin();
    for (int c = 0; c < 5; ++c) w.WriteInteger(i);
    w.WriteListEnd();
  }
  w.WriteListEnd();
  for (int c = 0; c < 5; ++c) {
    w.WriteListBegin();
    for (int i = 0; i < kKeys; ++i) {
      switch (c) {
        case 0: w.WriteString("SRC." + Word(i)); break;
        case 1: w.WriteString(Word(i) + " text"); break;
        case 2: w.WriteString(Word(i)); break;
        case 3: w.WriteString(GermanWord(i)); break;
        default: w.WriteString("Mot " + std::to_string(i)); break;
      }
    }
    w.WriteListEnd();
  }
  std::ofstream(path, std::ios::binary) << w.Data();
}

// The application, the dictionary and the sessions, made once for all runs.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/kuvo-bench-XXXXXX";
    home = mkdtemp(tmpl);
    ForceDirectories(home + "/config");
    ForceDirectories(home + "/bin");
    std::ofstream(home + "/config/kuvoport.conf") << "[General]\nIPAddress=192.0.2.1\n";
    SetExeNameForTesting(home + "/bin/kuvoport");
    WriteDictionary(home + "/config/kuvoport.lgf");
    app = std::make_unique<TServerApplication>();
    SetServerApplication(app.get());
    app->InitDictionary();
    app->SetDictionaryFile(home + "/config/kuvoport.lgf");
    for (int i = 0; i < kKeys; ++i) {
      words.push_back(Word(i));
      missing.push_back("Missing " + std::to_string(i));
    }
    for (int s = 0; s < kSessions; ++s) {
      sessions.push_back(app->AddUser());
      sessions.back()->SetLanguage(kGerman);
    }
    // Every key asked once: later look-ups are answered by the cache.
    for (int i = 0; i < kKeys; ++i) {
      sessions[0]->DictionaryWord(words[static_cast<size_t>(i)], words[static_cast<size_t>(i)]);
      sessions[0]->DictionaryWord(missing[static_cast<size_t>(i)], missing[static_cast<size_t>(i)]);
    }
  }
  std::string home;
  std::unique_ptr<TServerApplication> app;
  std::vector<std::shared_ptr<TServerUser>> sessions;
  std::vector<std::string> words;
  std::vector<std::string> missing;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void RunDictionaryWord(benchmark::State& state, const std::vector<std::string>& keys) {
  Fixture& f = TheFixture();
  TServerUser& user = *f.sessions[static_cast<size_t>(state.thread_index())];
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  const long before = t_allocations;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(user.DictionaryWord(key, key));
  }
  if (state.threads() == 1)
    state.counters["allocs/op"] = static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_DictionaryWordHit(benchmark::State& state) { RunDictionaryWord(state, TheFixture().words); }
void BM_DictionaryWordMiss(benchmark::State& state) { RunDictionaryWord(state, TheFixture().missing); }

void RunTranslateByKey(benchmark::State& state, const char* prefix) {
  Fixture& f = TheFixture();
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i += 7) keys.push_back(prefix + f.words[static_cast<size_t>(i)]);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(TranslateByKey(key, key, kLangUnilang, kGerman));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TranslateByKeyHit(benchmark::State& state) { RunTranslateByKey(state, "SRC."); }
void BM_TranslateByKeyMiss(benchmark::State& state) { RunTranslateByKey(state, "SRC.Not "); }

BENCHMARK(BM_DictionaryWordHit);
BENCHMARK(BM_DictionaryWordHit)->Threads(kSessions)->UseRealTime();
BENCHMARK(BM_DictionaryWordMiss);
BENCHMARK(BM_DictionaryWordMiss)->Threads(kSessions)->UseRealTime();
BENCHMARK(BM_TranslateByKeyHit);
BENCHMARK(BM_TranslateByKeyMiss);

}  // namespace
}  // namespace kuvo
