// Rule recalculation on graphs of 1,000, 10,000 and 100,000 properties built
// of chains of 8 (one input and 7 computed dependents each):
// - one input change followed by the recalculation cycle of an event: only
//   the changed chain recomputes, so the time per change should stay flat as
//   the graph grows;
// - a full pass with every computed property dirty, in properties per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ERTHelperList.h"
#include "ertProperty.h"

namespace {

using namespace kuvo;

constexpr int kChain = 8;

// The value of the one input of the operand plus one.
class TPlusOne : public IErtOperand {
 public:
  explicit TPlusOne(TertProperty* input) : input_(input) {}
  Variant Evaluate() override { return Variant(static_cast<int32_t>(input_->Value.ToInt64() + 1)); }
  std::unique_ptr<IErtOperand> CloneOperand() const override { return std::make_unique<TPlusOne>(input_); }

 private:
  TertProperty* input_;
};

std::string NodeName(int chain, int link) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "c%d_%d", chain, link);
  return std::string(buffer, static_cast<size_t>(n));
}

struct TGraph {
  TERTHelperItem row;
  TertEngine engine;
  std::vector<TertProperty*> inputs;
  std::vector<TertProperty*> computed;

  explicit TGraph(int size) {
    row.RuleName = "value";
    row.ValueType = kErtInteger;
    for (int c = 0; c < size / kChain; ++c) {
      TertProperty* prev = engine.NewProperty(NodeName(c, 0));
      prev->MappingRow = &row;
      prev->SetInputValue(Variant(int32_t{0}));
      inputs.push_back(prev);
      for (int k = 1; k < kChain; ++k) {
        TertProperty* p = engine.NewProperty(NodeName(c, k));
        p->MappingRow = &row;
        p->Inputs.Add(prev);
        prev->Dependents.Add(p);
        p->Operand = std::make_unique<TPlusOne>(prev);
        computed.push_back(p);
        prev = p;
      }
    }
    engine.RecalculateAfterEvent("init");
  }
};

void BM_RecalcOneInputChange(benchmark::State& state) {
  TGraph g(static_cast<int>(state.range(0)));
  int32_t value = 0;
  size_t which = 0;
  for (auto _ : state) {
    TertProperty* in = g.inputs[which];
    which = (which + 97) % g.inputs.size();
    in->SetInputValue(Variant(++value));
    benchmark::DoNotOptimize(g.engine.RecalculateAfterEvent("Client.OnChange"));
  }
  state.counters["dependents"] = kChain - 1;
}
BENCHMARK(BM_RecalcOneInputChange)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_RecalcFullPass(benchmark::State& state) {
  TGraph g(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    for (TertProperty* p : g.computed) {
      p->Value = Variant();  // recompute from scratch
      p->SetState(kErtDirty);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(g.engine.All().RecalculateDirty());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g.computed.size()));
}
BENCHMARK(BM_RecalcFullPass)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
