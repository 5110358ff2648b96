// Rule expressions against the same computation written directly in C++, in
// the same run, on a fresh embedded database with the sample data:
//   Mixed      a tree of about 50 nodes: arithmetic, text functions,
//              comparisons and lookup-list tests, plus a reference translated
//              through a lookup table; every look-up is a hit of the
//              process-wide cache; evaluations/s
//   Arithmetic the same tree without the look-ups
// The ratio of the two rates of a pair is the interpreter's overhead.
// Run from a Release build: build-rel/bench/expressions_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchDatabase.h"
#include "ChildProcess.h"
#include "FQDataBase.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StrUtils.h"
#include "ertDbSession.h"
#include "ertExpression.h"
#include "ertFunctions.h"
#include "ertProperty.h"
#include "ertText.h"
#include "o3Application.h"

namespace {

using namespace kuvo;
const std::string kDir = KUVO_BENCH_DIR;
constexpr int kBlocks = 4;

// The database, a dictionary and a session whose look-ups are all cache hits.
struct TBenchEnv {
  TBenchEnv() {
    std::filesystem::create_directories(kDir + "/bin");
    SetExeNameForTesting(kDir + "/bin/kuvoport");
    kuvo::bench::UseBenchFirebird(kDir);
    const std::string path = kDir + "/expressions.fdb";
    kuvo::bench::CreateBenchDatabase(path);
    db.SetDatabasePath(path);
    if (!db.Connect()) throw std::runtime_error("cannot open " + path);
    dict = std::make_unique<TFQDataBase>(&db, Now());
    user.SetLanguage(3);
    services = std::make_unique<TErtDbSession>(user, *dict);
    if (services->LookupValues("zrtAddress", "Name").size() != 3) throw std::runtime_error("no sample list");
    services->LookupValueByCode("fmCommonLangs", "Name", "de");
  }
  TLocalDataSet db;
  std::unique_ptr<TFQDataBase> dict;
  TServerUser user;
  std::unique_ptr<TErtDbSession> services;
};

TBenchEnv& Env() {
  static TBenchEnv env;
  return env;
}

// The inputs and the expression tree.
struct TTree {
  explicit TTree(bool lookups) : fn(Env().services.get(), &app) {
    fn.SetLog([](int, const std::string&) {});
    p0 = Input("p0", Variant(int32_t{7}));
    p1 = Input("p1", Variant(2.5));
    text = Input("text", Variant("code"));
    country = Input("country", Variant("Austria"));
    lang = Input("lang", Variant("DE"));
    std::unique_ptr<TErtSWExpression> result;
    for (int i = 0; i < kBlocks; ++i) {
      auto block = Block(i, lookups);
      result = result ? N(kOpOr, std::move(result), std::move(block)) : std::move(block);
    }
    auto label = N(kOpAdd, Ref(lang, lookups ? "t_language" : ""), K(Variant(": ")));
    root = N(kOpAdd, std::move(label), N(kOpToText, std::move(result)));
  }

  TertProperty* Input(const char* name, Variant value) {
    TertProperty* p = engine.NewProperty(name);
    p->Value = std::move(value);
    return p;
  }
  std::unique_ptr<TErtSWExpression> K(Variant v) { return TErtSWExpression::MakeConstant(std::move(v), &fn); }
  std::unique_ptr<TErtSWExpression> Ref(TertProperty* p, std::string table = {}) {
    return TErtSWExpression::MakeReference(p, &fn, std::move(table));
  }
  std::unique_ptr<TErtSWExpression> N(uint8_t opcode, std::unique_ptr<TErtSWExpression> a,
                                      std::unique_ptr<TErtSWExpression> b = nullptr,
                                      std::unique_ptr<TErtSWExpression> c = nullptr) {
    auto node = std::make_unique<TErtExpression>(opcode);
    node->Functions = &fn;
    node->Set(kErtA, std::move(a));
    if (b) node->Set(kErtB, std::move(b));
    if (c) node->Set(kErtC, std::move(c));
    ++nodes;
    return TErtSWExpression::MakeNode(std::move(node), &fn);
  }
  // ((p0 + i) * p1 - 3) / 2 as text after the text input, upper case, its
  // length above 3, and the country in the lookup list (or its length).
  std::unique_ptr<TErtSWExpression> Block(int i, bool lookups) {
    auto value = N(kOpDivide, N(kOpSubtract, N(kOpMultiply, N(kOpAdd, Ref(p0), K(Variant(int32_t{i}))), Ref(p1)),
                                 K(Variant(int32_t{3}))),
                   K(Variant(int32_t{2})));
    auto joined = N(kOpUpperCase, N(kOpAdd, Ref(text), N(kOpToText, std::move(value))));
    auto longEnough = N(kOpGreater, N(kOpLength, std::move(joined)), K(Variant(int32_t{3})));
    auto known = lookups ? N(kOpIsInLookupList, Ref(country), K(Variant("zrtAddress")), K(Variant("Name")))
                         : N(kOpGreater, N(kOpLength, Ref(country)), K(Variant(int32_t{3})));
    return N(kOpAnd, std::move(longEnough), std::move(known));
  }

  To3Application app;
  TertEngine engine;
  TERTFunctions fn;
  TertProperty *p0, *p1, *text, *country, *lang;
  std::unique_ptr<TErtSWExpression> root;
  int nodes = 0;
};

// The same computation in C++.
std::string Direct(bool lookups) {
  TBenchEnv& env = Env();
  const int32_t p0 = 7;
  const double p1 = 2.5;
  const std::string text = "code", country = "Austria";
  bool result = false;
  for (int i = 0; i < kBlocks; ++i) {
    const double value = ((p0 + i) * p1 - 3) / 2;
    const std::string joined = LocaleUpperCase(text + FloatToDotText(value), "EN");
    const bool longEnough = ERTTextLength(joined) > 3;
    bool known = false;
    if (lookups) {
      for (const std::string& item : env.services->LookupValues("zrtAddress", "Name"))
        if (SameText(item, country)) known = true;
    } else {
      known = ERTTextLength(country) > 3;
    }
    result = result || (longEnough && known);
  }
  std::string label = lookups ? env.services->LookupValueByCode("fmCommonLangs", "Name", "de") : "DE";
  return label + ": " + (result ? "True" : "False");
}

void Run(benchmark::State& state, bool lookups, bool interpreted) {
  TTree tree(lookups);
  const std::string expected = Direct(lookups);
  if (VarToStr(tree.root->Evaluate()) != expected) {
    state.SkipWithError(("different results: " + VarToStr(tree.root->Evaluate()) + " / " + expected).c_str());
    return;
  }
  for (auto _ : state) {
    if (interpreted)
      benchmark::DoNotOptimize(tree.root->Evaluate());
    else
      benchmark::DoNotOptimize(Direct(lookups));
  }
  state.counters["nodes"] = tree.nodes;
  state.counters["evaluations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Mixed_Expression(benchmark::State& state) { Run(state, true, true); }
void BM_Mixed_Direct(benchmark::State& state) { Run(state, true, false); }
void BM_Arithmetic_Expression(benchmark::State& state) { Run(state, false, true); }
void BM_Arithmetic_Direct(benchmark::State& state) { Run(state, false, false); }

BENCHMARK(BM_Mixed_Expression);
BENCHMARK(BM_Mixed_Direct);
BENCHMARK(BM_Arithmetic_Expression);
BENCHMARK(BM_Arithmetic_Direct);

}  // namespace
