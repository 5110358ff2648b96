// Files stored in the database and the lookup caches of the data dictionary,
// on a fresh embedded database with the sample data (asynchronous writes):
//   Store    a 50 MB file into Directory and FAT in one edit, at the cluster
//            size of the settings' default (262144 bytes); MB/s
//   Restore  the same file written back to disk; MB/s
//   LookupValues / LookupValueByCode
//            a list or value that is in the process-wide cache: a look-up
//            that reads nothing from the database; lookups/s
// Run from a Release build: build-rel/bench/dbfiles_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchDatabase.h"
#include "ChildProcess.h"
#include "DbFiles.h"
#include "FQDataBase.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "ServerUser.h"
#include "Settings.h"

namespace {

using namespace kuvo;
constexpr int64_t kFileBytes = 50 * 1000 * 1000;
const std::string kDir = KUVO_BENCH_DIR;

// The database, the 50 MB input file and a connection, made once.
struct TBenchEnv {
  TBenchEnv() {
    std::filesystem::create_directories(kDir + "/bin");
    SetExeNameForTesting(kDir + "/bin/kuvoport");
    kuvo::bench::UseBenchFirebird(kDir);
    path = kDir + "/dbfiles.fdb";
    kuvo::bench::CreateBenchDatabase(path);
    input = kDir + "/input.bin";
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), kFileBytes - done)));
    out.close();
    db.SetDatabasePath(path);
    if (!db.Connect()) throw std::runtime_error("cannot open " + path);
  }
  std::string path, input;
  TLocalDataSet db;
};

TBenchEnv& Env() {
  static TBenchEnv env;
  return env;
}

void SetRate(benchmark::State& state, int64_t bytes) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Store(benchmark::State& state) {
  TBenchEnv& env = Env();
  int64_t bytes = 0;
  for (auto _ : state) {
    env.db.StartEdit();
    if (!StoreFileInDatabase(env.db, env.input, 1, 1001)) state.SkipWithError("store failed");
    env.db.CommitEdit();
    bytes += kFileBytes;
    state.PauseTiming();
    env.db.StartEdit();
    DeleteFilesFromDatabase(env.db, 1);
    env.db.CommitEdit();
    state.ResumeTiming();
  }
  SetRate(state, bytes);
}

void BM_Restore(benchmark::State& state) {
  TBenchEnv& env = Env();
  env.db.StartEdit();
  DeleteFilesFromDatabase(env.db, 2);
  StoreFileInDatabase(env.db, env.input, 2, 1001);
  env.db.CommitEdit();
  const std::string target = kDir + "/restored.bin";
  int64_t bytes = 0;
  for (auto _ : state) {
    if (!RestoreFileFromDatabase(env.db, target, 2, 0, false)) state.SkipWithError("restore failed");
    bytes += kFileBytes;
  }
  SetRate(state, bytes);
}

// A dictionary and a session whose look-ups are all cache hits.
struct TLookupEnv {
  TLookupEnv() : dict(&Env().db, Now()) {
    user.SetLanguage(3);
    if (dict.LookupValues(user, "zrtAddress", "Name")->Count() != 3) throw std::runtime_error("no sample list");
    std::string value;
    dict.LookupValueByCode(user, "fmCommonLangs", "Name", "de", value);
  }
  TFQDataBase dict;
  TServerUser user;
};

TLookupEnv& Lookups() {
  static TLookupEnv env;
  return env;
}

void BM_LookupValues_Hit(benchmark::State& state) {
  TLookupEnv& env = Lookups();
  for (auto _ : state) benchmark::DoNotOptimize(env.dict.LookupValues(env.user, "zrtAddress", "Name"));
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LookupValueByCode_Hit(benchmark::State& state) {
  TLookupEnv& env = Lookups();
  std::string value;
  for (auto _ : state) {
    env.dict.LookupValueByCode(env.user, "fmCommonLangs", "Name", "de", value);
    benchmark::DoNotOptimize(value);
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LookupValues_Hit);
BENCHMARK(BM_LookupValueByCode_Hit);

}  // namespace
