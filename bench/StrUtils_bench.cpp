// Hot paths of the string helpers: field splitting of event values, replacing
// in large texts (the text value stream), and number texts.
#include <benchmark/benchmark.h>

#include <string>

#include "ApplicationLogger.h"
#include "StrUtils.h"

namespace {

std::string JoinedValues(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "<|>" : "") + std::string("value") + std::to_string(i);
  return s;
}

void BM_ExtractFieldLast(benchmark::State& state) {
  std::string s = JoinedValues(static_cast<int>(state.range(0)));
  int last = static_cast<int>(state.range(0)) - 1;
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::ExtractField(s, last, "<|>"));
}
BENCHMARK(BM_ExtractFieldLast)->Arg(10)->Arg(1000);

void BM_SplitFields(benchmark::State& state) {
  std::string s = JoinedValues(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::SplitFields(s, "<|>"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_SplitFields)->Arg(1000);

void BM_FastReplaceAll(benchmark::State& state) {
  std::string s;
  for (int i = 0; i < 100000; ++i) s += "line of text\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::FastReplaceAll(s, "\r\n", "||"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_FastReplaceAll);

void BM_QuickReplaceAll(benchmark::State& state) {
  std::string s;
  for (int i = 0; i < 100000; ++i) s += "line of text\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::QuickReplaceAll(s, "\r\n", "||"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_QuickReplaceAll);

void BM_FloatToDotText(benchmark::State& state) {
  double x = 1234.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kuvo::FloatToDotText(x));
    x += 0.25;
  }
}
BENCHMARK(BM_FloatToDotText);

void BM_TextToFloat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::TextToFloatDef("1234,5", 0));
}
BENCHMARK(BM_TextToFloat);

// One log line as the logs write it: time stamp, level and the text with
// its control characters escaped; a typical error line (Arg 0), one with a
// line break from a database message (1), and a 2 kB line of a client's
// file name (2).
void BM_FormatLogLine(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0: text = "An error occured in TLocalDataSet.ProveLock. Message: lock conflict on no wait transaction"; break;
    case 1: text = "An error occured in TFQDataBase.ReadList. Message: Dynamic SQL Error\nSQL error code = -204\r\nTable unknown"; break;
    default: text = "GetFile: unknown file type of " + std::string(2000, 'n') + ".bin"; break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::FormatLogLine(45000.5, 3, text));
}
BENCHMARK(BM_FormatLogLine)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
