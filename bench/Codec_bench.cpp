// Base64 encode and decode of 8 MiB, ours against OpenSSL's block coders, and
// a write/read pass of the component-stream codec. Throughput is reported in
// bytes per second of the binary side.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "Base64.h"
#include "Filer.h"

namespace {

// Builds one 8 MiB buffer of random bytes from a fixed-seed generator, and the Base64 text of that
// buffer, on first use; the benchmarks share both. The encode benchmarks read the buffer and the
// decode benchmarks the text, and all four report kSize bytes per iteration. The filer benchmark
// writes 20,000 records per iteration, reads them back, and reports the size of the written
// stream.
constexpr size_t kSize = 8 << 20;

const std::string& Data() {
  static const std::string data = [] {
    std::mt19937_64 rng(1);
    std::string s(kSize, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return data;
}

const std::string& Text() {
  // The text comes from our encoder, so OpenSSL's decoder reads our output.
  static const std::string text = kuvo::StringToBase64(Data());
  return text;
}

void BM_Base64EncodeOurs(benchmark::State& state) {
  kuvo::TEncoderMIME enc;
  for (auto _ : state) benchmark::DoNotOptimize(enc.EncodeBytes(Data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Base64EncodeOpenSSL(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Sized per call as our coder does, so both pay for their result.
    out.assign((kSize + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(Data().data()),
                    static_cast<int>(kSize));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Base64DecodeOurs(benchmark::State& state) {
  kuvo::TDecoderMIME dec;
  for (auto _ : state) benchmark::DoNotOptimize(dec.DecodeBytes(Text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Base64DecodeOpenSSL(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Four characters decode to at most three bytes: 11,184,812 / 4 × 3 = 8,388,609.
    out.assign(Text().size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(Text().data()),
                            static_cast<int>(Text().size()));
    // EVP_DecodeBlock returns -1 when the text is not valid Base64.
    if (n < 0) state.SkipWithError("OpenSSL refused the text");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// A rule-file-like stream: integers, short texts, floats and lists.
void BM_FilerWriteRead(benchmark::State& state) {
  constexpr int kRecords = 20000;
  size_t bytes = 0;
  for (auto _ : state) {
    kuvo::TQorWriter w;
    // Each record is a character, an integer, a string, a float and a one-integer list; the reader
    // below must consume them in the same order.
    for (int i = 0; i < kRecords; ++i) {
      w.WriteChar('2');
      w.WriteInteger(i);
      w.WriteString("PropertyName");
      w.WriteFloat(i * 0.5);
      w.WriteListBegin();
      w.WriteInteger(i * 1000);
      w.WriteListEnd();
    }
    kuvo::TQorReader r(w.Data());
    int64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) {
      r.ReadChar();
      sum += r.ReadInteger();
      benchmark::DoNotOptimize(r.ReadString());
      sum += static_cast<int64_t>(r.ReadFloat());
      r.ReadListBegin();
      while (!r.EndOfList()) sum += r.ReadInteger();
      r.ReadListEnd();
    }
    benchmark::DoNotOptimize(sum);
    // Every iteration writes the same records, so the last size stands for every iteration.
    bytes = w.Data().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_Base64EncodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64EncodeOpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64DecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64DecodeOpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilerWriteRead)->Unit(benchmark::kMillisecond);
