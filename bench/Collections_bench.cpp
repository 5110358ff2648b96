// Collections of a realistic size: a collection whose instances carry 50
// rule properties each (10 fields with 5 rule values, every value computed
// from its field's other values as a rule file does), at 400, 2,000 and
// 8,000 instances:
// - create: the instances cloned one after the other, with their rule
//   properties bound as the collection manager does it;
// - free: every instance freed while the form lives on (last first, as a
//   collection frees its entities);
// - delete one row: the middle instance of a full collection;
// - free documents: attached documents of two codes, each with the clone of
//   its code's rule property mapped to "Exists" (a rule that listens
//   whether a document of the code is left), freed last first.
// - load a data form: the application XML of that many instances (one
//   short element each) read into the form with its rule engine, as a
//   session opens a package; the heap it adds is the "MB" counter (the bounds of o3Application.h are set high enough here).
// The goals: 2,000 created or freed in under 0.5 s, a row deleted in under
// 5 ms, and 8,000 costing at most 5 times 2,000 (linear is 4 times).
// A single run of a size is noisy: on a shared machine the repetitions of
// one size fall into a fast and a slow group about half apart, so a median
// may take one size from each. Compare the fastest of interleaved
// repetitions on one core (the "_min" rows):
//   taskset -c 0 collections_bench --benchmark_repetitions=15
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ERTHelperList.h"
#include "Settings.h"
#include "ertProperty.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"

namespace {

using namespace kuvo;

constexpr int kFields = 10;
constexpr const char* kRules[] = {"value", "enable", "visible", "readonly", "content"};

// The number of its inputs that have a value (a computed value that reads
// its siblings, redirected to the clones as a rule expression is).
class TCountOf : public IErtOperand {
 public:
  explicit TCountOf(std::vector<TertProperty*> refs) : refs_(std::move(refs)) {}
  Variant Evaluate() override {
    int32_t n = 0;
    for (TertProperty* p : refs_) n += p && !p->Value.IsEmpty();
    return Variant(n);
  }
  std::unique_ptr<IErtOperand> CloneOperand() const override {
    std::vector<TertProperty*> refs = refs_;
    for (TertProperty*& p : refs)
      if (p && p->CurrentClone) p = p->CurrentClone;
    return std::make_unique<TCountOf>(std::move(refs));
  }
  void ForgetProperty(const TertProperty* property) override {
    for (TertProperty*& p : refs_)
      if (p == property) p = nullptr;
  }
  bool ForEachReference(const std::function<void(TertProperty*)>& visit) const override {
    for (TertProperty* p : refs_)
      if (p) visit(p);
    return true;
  }

 private:
  std::vector<TertProperty*> refs_;
};

// The form: an application with the collection "persons", its item template
// "person" of 10 fields and 50 template properties. The tree goes before
// the engine (the end of a form).
struct TForm {
  TERTHelperItem row;
  TertEngine engine;
  std::unique_ptr<To3Application> app = std::make_unique<To3Application>();
  To3Collection* coll = nullptr;
  To3CollectionItem* item = nullptr;

  TForm() {
    row.RuleName = "value";
    row.ValueType = kErtString;
    coll = To3Object::CreateNamed<To3Collection>(*app, "persons");
    item = To3Object::CreateNamed<To3CollectionItem>(*coll, "person");
    for (int f = 0; f < kFields; ++f) {
      auto* field = To3Object::CreateNamed<To3Field>(*item, "field" + std::to_string(f));
      std::vector<TertProperty*> siblings;
      for (const char* rule : kRules) {
        TertProperty* p = engine.NewProperty("person.field" + std::to_string(f) + "." + rule);
        p->PropertyName_ = rule;
        p->Kind = kErtTemplate;
        p->MappingRow = &row;
        p->SetOwnerObject(item);
        p->BindTo(field);
        siblings.push_back(p);
      }
      // Every value but the first is computed from the first.
      for (size_t i = 1; i < siblings.size(); ++i) {
        siblings[i]->Inputs.Add(siblings[0]);
        siblings[0]->Dependents.Add(siblings[i]);
        siblings[i]->Operand = std::make_unique<TCountOf>(std::vector<TertProperty*>{siblings[0]});
      }
    }
    // The fields above were written directly: the references are gathered
    // once, as the rule file's loader does after its last record.
    engine.RebuildReferences();
  }
  ~TForm() { app.reset(); }

  void Create(int count) {
    for (int i = 0; i < count; ++i) item->Clone(coll, nullptr);
  }
};

void BM_Create(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto form = std::make_unique<TForm>();
    state.ResumeTiming();
    form->Create(count);
    state.PauseTiming();
    benchmark::DoNotOptimize(form->engine.LiveProperties());
    form.reset();
    state.ResumeTiming();
  }
  state.counters["properties"] = count * kFields * 5.0;
}

void BM_Free(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto form = std::make_unique<TForm>();
    form->Create(count);
    state.ResumeTiming();
    form->item->FreeInstances();
    state.PauseTiming();
    benchmark::DoNotOptimize(form->engine.LiveProperties());
    form.reset();
    state.ResumeTiming();
  }
}

void BM_DeleteOneRow(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TForm form;
  form.Create(count);
  for (auto _ : state) {
    delete form.coll->GetChild(count / 2);
    state.PauseTiming();
    form.Create(1);
    state.ResumeTiming();
  }
}

// The application with its document template, whose codes "DRW" and "CLM"
// each have a rule property mapped to "Exists"; half the documents are
// drawings, listed first, the other half claims. The claims go first (last
// first): a search of the tree for another claim would pass every drawing.
struct TDocumentForm {
  TERTHelperItem row;
  TertEngine engine;
  std::unique_ptr<To3Application> app = To3Application::Create();
  To3Object* drawings = nullptr;
  To3Object* claims = nullptr;

  explicit TDocumentForm(int count) {
    row.RuleName = "exists";
    row.O3Property = "Exists";
    row.ValueType = kErtBoolean;
    auto* tmpl = static_cast<To3DocumentTemplate*>(app->DocumentTemplate());
    for (const char* code : {"DRW", "CLM"}) {
      TertProperty* exists = engine.NewProperty(std::string("document.exists.") + code);
      exists->PropertyName_ = "exists";
      exists->Kind = kErtTemplate;
      exists->MappingRow = &row;
      exists->SetOwnerObject(tmpl);
      tmpl->AddCodeRuleProperty(code, exists);
    }
    engine.RebuildReferences();
    drawings = To3Object::CreateNamed<To3Object>(*app, "drawings");
    claims = To3Object::CreateNamed<To3Object>(*app, "claims");
    for (int i = 0; i < count; ++i) {
      To3Object* holder = i < count / 2 ? drawings : claims;
      static_cast<To3Document*>(tmpl->Clone(holder, nullptr))->SetDocumentCode(holder == drawings ? "DRW" : "CLM");
    }
  }
  ~TDocumentForm() { app.reset(); }
};

void BM_FreeDocuments(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto form = std::make_unique<TDocumentForm>(count);
    state.ResumeTiming();
    for (To3Object* holder : {form->claims, form->drawings})
      while (holder->ChildCount() > 0) delete holder->GetChild(holder->ChildCount() - 1);
    state.PauseTiming();
    benchmark::DoNotOptimize(form->engine.LiveProperties());
    form.reset();
    state.ResumeTiming();
  }
}

// The bytes the allocator has handed out and not taken back.
double HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Bounds high enough for the largest size (the settings of a test home).
void RaiseBounds() {
  static const bool raised = [] {
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "collections_bench_home";
    std::filesystem::create_directories(home / "config");
    std::ofstream(home / "config/kuvoport.conf")
        << "[General]\nMaxXmlInstances=100000\nMaxXmlInstancesTotal=100000\nMaxRuleProperties=10000000\n";
    SetExeNameForTesting((home / "bin/kuvoport").string());
    return true;
  }();
  (void)raised;
}

void BM_LoadDataForm(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RaiseBounds();
  std::string text = "<form><persons>";
  for (int i = 0; i < count; ++i) text += "<person/>";
  text += "</persons></form>";
  double added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto form = std::make_unique<TForm>();
    form->app->SetRulePropertyIndex(&form->engine);
    const double before = HeapBytes();
    state.ResumeTiming();
    const std::string error = form->app->LoadFromXMLText(text, true);
    state.PauseTiming();
    added = HeapBytes() - before;
    if (!error.empty() || form->coll->ChildCount() != count) state.SkipWithError(error.c_str());
    form.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["MB"] = added / 1e6;
}

// With repetitions, the fastest run of each size as well (see the header).
double Fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

BENCHMARK(BM_Create)->Arg(400)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Free)->Arg(400)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_DeleteOneRow)->Arg(400)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(20)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LoadDataForm)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_FreeDocuments)->Arg(400)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->ComputeStatistics("min", Fastest);

}  // namespace
