// Hits of the process-wide states and fee caches at 1 and 8 threads, next
// to the same keys in an unlocked std::unordered_map (the ceiling: no lock,
// no key building beyond the string itself). The caches are primed with
// lists as a fill would store them, so no database is involved.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "LanguageTable.h"
#include "ListCash.h"
#include "User.h"
#include "o3Fees.h"

namespace kuvo {
namespace {

constexpr int kKeys = 16;
constexpr int kMaxThreads = 8;

struct TSetup {
  std::vector<std::unique_ptr<TUser>> users;   // one per thread
  std::vector<std::unique_ptr<To3Fees>> fees;  // kKeys currencies
  std::vector<std::string> tables;             // kKeys state tables
  std::unordered_map<std::string, std::shared_ptr<const TFeeList>> ceiling;

  TSetup() {
    CreateAvailableLanguageList();
    for (int t = 0; t < kMaxThreads; ++t) users.push_back(std::make_unique<TUser>());
    auto feeList =
        std::make_shared<TFeeList>(TFeeList{{"001", "Filing fee", 135, true}, {"002", "Search fee", 1470, true}});
    auto states = std::make_shared<TStatesList>();
    states->Add("DE=Germany");
    for (int k = 0; k < kKeys; ++k) {
      auto f = std::make_unique<To3Fees>();
      f->AssignDate(45446);
      f->SetCurrency(std::to_string(k).append("C"));
      FeesListCash().Store(TFeesListCash::Key(*users[0], "fmFees", "EP1001", *f), feeList);
      ceiling.emplace(TFeesListCash::Key(*users[0], "fmFees", "EP1001", *f), feeList);
      tables.push_back(std::to_string(k).append("fmSt"));
      StatesListCash().Store(TStatesListCash::Key(*users[0], tables.back(), 45446), states);
      fees.push_back(std::move(f));
    }
  }
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_FeeListHit(benchmark::State& state) {
  TSetup& s = Setup();
  TUser& user = *s.users[static_cast<size_t>(state.thread_index())];
  int k = state.thread_index();
  for (auto _ : state) {
    auto list = FeesListCash().GetFeeList(user, "fmFees", "EP1001", *s.fees[static_cast<size_t>(k++ % kKeys)]);
    if (!list) state.SkipWithError("miss");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeeListHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_StatesListHit(benchmark::State& state) {
  TSetup& s = Setup();
  TUser& user = *s.users[static_cast<size_t>(state.thread_index())];
  int k = state.thread_index();
  for (auto _ : state) {
    auto list = StatesListCash().GetStatesList(user, s.tables[static_cast<size_t>(k++ % kKeys)], 45446);
    if (!list) state.SkipWithError("miss");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatesListHit)->Threads(1)->Threads(8)->UseRealTime();

// The ceiling: the same fee keys built the same way, looked up in an
// unlocked map (read-only while the threads run).
void BM_UnlockedMapHit(benchmark::State& state) {
  TSetup& s = Setup();
  TUser& user = *s.users[static_cast<size_t>(state.thread_index())];
  int k = state.thread_index();
  for (auto _ : state) {
    const To3Fees& fees = *s.fees[static_cast<size_t>(k++ % kKeys)];
    auto it = s.ceiling.find(TFeesListCash::Key(user, "fmFees", "EP1001", fees));
    std::shared_ptr<const TFeeList> list = it != s.ceiling.end() ? it->second : nullptr;
    if (!list) state.SkipWithError("miss");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnlockedMapHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kuvo
