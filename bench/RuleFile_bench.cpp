// The rule file: saving and loading a form of 10,000 rule properties and
// 20,000 expression nodes (over a tree of 2,000 fields), in MB/s, next to
// reading the same bytes through the component-stream codec alone (every
// value skipped), which bounds what the loader can reach.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Filer.h"
#include "ertExpression.h"
#include "ertFactory.h"
#include "ertRegExpr.h"
#include "o3Application.h"
#include "o3Control.h"

namespace kuvo {
namespace {

// Properties cycle over the fields by i % kFields, so with these counts each field carries five
// properties.
constexpr int kProperties = 10000;
constexpr int kFields = 2000;

struct TBenchForm {
  // The factory is given the application's raw pointer, so it must not outlive app.
  TBenchForm() : app(To3Application::Create()), factory(std::make_unique<TERTFactory>(nullptr, app.get())) {}
  // Releases the factory explicitly, before app, whose pointer it holds.
  ~TBenchForm() { factory.reset(); }
  std::unique_ptr<To3Application> app;
  std::unique_ptr<TERTFactory> factory;
};

// Two nodes a property: (previous + (constant * previous)).
std::unique_ptr<TBenchForm> MakeForm() {
  // Set on every call, so the form that Bytes() saves and the forms the benchmarks build all use
  // the same rule-file version.
  InitRuleFileVersion(TRuleFileVersion::FromDouble(2.75));
  auto form = std::make_unique<TBenchForm>();
  auto* page = To3Object::CreateNamed<To3Entity>(*form->app, "page");
  std::vector<To3Field*> fields;
  for (int i = 0; i < kFields; ++i) {
    auto* f = To3Object::CreateNamed<To3Field>(*page, "field" + std::to_string(i));
    f->SetControlName("ed" + std::to_string(i));
    f->SetControlType("Te3_Edit");
    fields.push_back(f);
  }
  TertEngine& engine = form->factory->Engine();
  TertProperty* previous = nullptr;
  // Each property builds on the one before it, so the properties form one chain of 10,000 links;
  // at two nodes each, that gives the 20,000 expression nodes.
  for (int i = 0; i < kProperties; ++i) {
    // For example, i = 2005 gives "page.field5.value2005" with control "ed5".
    TertProperty* p = engine.NewProperty("page.field" + std::to_string(i % kFields) + ".value" + std::to_string(i));
    p->PropertyName_ = "value";
    p->ControlName = "ed" + std::to_string(i % kFields);
    p->ControlProperty = "Text";
    p->Value = Variant(std::string("value ") + std::to_string(i));
    // Only the first kFields properties are bound, one to each field.
    if (i < kFields) p->BindTo(fields[static_cast<size_t>(i)]);
    if (previous) {
      auto times = std::make_unique<TErtExpression>(kOpMultiply);
      times->Set(kErtA, TErtSWExpression::MakeConstant(Variant(int32_t{i})))
          .Set(kErtB, TErtSWExpression::MakeReference(previous));
      auto plus = std::make_unique<TErtExpression>(kOpAdd);
      plus->Set(kErtA, TErtSWExpression::MakeReference(previous))
          .Set(kErtB, TErtSWExpression::MakeNode(std::move(times)));
      p->Operand = TErtSWExpression::MakeNode(std::move(plus));
      p->Inputs.Add(previous);
      previous->Dependents.Add(p);
    } else {
      auto times = std::make_unique<TErtExpression>(kOpMultiply);
      times->Set(kErtA, TErtSWExpression::MakeConstant(Variant(int32_t{2})));
      auto plus = std::make_unique<TErtExpression>(kOpAdd);
      plus->Set(kErtB, TErtSWExpression::MakeNode(std::move(times)));
      p->Operand = TErtSWExpression::MakeNode(std::move(plus));
    }
    previous = p;
  }
  return form;
}

const std::string& Bytes() {
  // A function-local static, so the form is built and saved once; the temporary form is then
  // destroyed, and the load and codec runs share these bytes.
  static const std::string bytes = MakeForm()->factory->SaveCompiledFormToBytes();
  return bytes;
}

void BM_RuleFileSave(benchmark::State& state) {
  // The form is built outside the timed loop, so only saving is measured; the byte rate uses the
  // size of the last save.
  std::unique_ptr<TBenchForm> form = MakeForm();
  size_t size = 0;
  for (auto _ : state) {
    std::string bytes = form->factory->SaveCompiledFormToBytes();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RuleFileSave)->Unit(benchmark::kMillisecond);

void BM_RuleFileLoad(benchmark::State& state) {
  const std::string& bytes = Bytes();
  for (auto _ : state) {
    // Timing is paused while each fresh, empty form is built and destroyed, so only
    // LoadCompiledFormFromBytes is measured.
    state.PauseTiming();
    auto form = std::make_unique<TBenchForm>();
    state.ResumeTiming();
    if (!form->factory->LoadCompiledFormFromBytes(bytes)) state.SkipWithError("the rule file does not load");
    state.PauseTiming();
    form.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RuleFileLoad)->Unit(benchmark::kMillisecond);

// The codec alone: every value of the file skipped in turn.
void BM_RuleFileCodecOnly(benchmark::State& state) {
  const std::string& bytes = Bytes();
  for (auto _ : state) {
    // The reader walks the whole buffer value by value until AtEnd; the count is passed to
    // DoNotOptimize so the loop cannot be dropped.
    TQorReader in(bytes);
    size_t values = 0;
    while (!in.AtEnd()) {
      in.SkipValue();
      ++values;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RuleFileCodecOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kuvo
