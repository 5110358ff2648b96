// ZIP archives and PDF page counts against the command-line tools on the same
// data in the same run: ZipFolder against "zip -r -6", ExtractZip against
// "unzip", GetDocumentPageCount against "qpdf --show-npages". The tools are
// timed around RunProcess, so their times include starting the process.
//
// Data (made once per run, in a temporary folder): 200 files of 50 MiB in all,
// half text of random words, half random bytes; a PDF of 50 MiB with 2000
// pages whose content streams hold random bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileUtils.h"
#include "PdfReader.h"
#include "Zip.h"

namespace kuvo {
namespace {

// Builds the test data once, on the first call to Data(). It writes 200 files that alternate
// between text and random bytes, zips them with ZipFolder, and writes a synthetic PDF; the
// static's destructor removes the temporary folder at exit. The library benchmarks time only their
// call through TimeOf, and the tool benchmarks go through TimeTool. Both hand their time to
// SetIterationTime, so setup such as deleting the previous output stays outside the measure. Byte
// counters use the uncompressed input size.
constexpr int kFiles = 200;
// 52,428,800 bytes over 200 files gives 262,144 bytes (256 KiB) for each file.
constexpr size_t kFileSize = (size_t{50} << 20) / kFiles;
constexpr int kPdfPages = 2000;

// Aborts when the file cannot be opened.
void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

std::string RandomText(size_t size, std::mt19937& rng) {
  // The word list is built once with its own seed of 1, independent of the caller's generator:
  // 2,000 words of 2 to 10 lowercase letters (2 + r() % 9).
  static std::vector<std::string> words = [] {
    std::mt19937 r(1);
    std::vector<std::string> w(2000);
    for (auto& word : w)
      for (int n = 2 + static_cast<int>(r() % 9); n > 0; --n) word += static_cast<char>('a' + r() % 26);
    return w;
  }();
  std::string text;
  text.reserve(size + 64);
  // Every twelfth word ends with a newline and the others with a space. The loop overshoots by at
  // most one word and separator, which reserve's +64 covers, and resize then cuts the text to the
  // exact size, possibly mid-word.
  for (int column = 0; text.size() < size; ++column) {
    text += words[rng() % words.size()];
    text += column % 12 == 11 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

std::string RandomBytes(size_t size, std::mt19937& rng) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Objects are numbered from one by add: catalog 1, pages 2, font 3, then page p at 4 + 2p and its
// contents at 5 + 2p. Page 0 is therefore 4/5 and page 1999 is 4002/4003, which matches the Kids
// list built before them.
std::string MakeBigPdf(std::mt19937& rng) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  auto add = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (int p = 0; p < kPdfPages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPdfPages) + " >>");
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // 52,428,800 / 2000 = 26,214 in integer division, minus 400, gives 25,814 bytes per content
  // stream.
  const size_t streamSize = (size_t{50} << 20) / kPdfPages - 400;
  for (int p = 0; p < kPdfPages; ++p) {
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(5 + 2 * p) +
        " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    add("<< /Length " + std::to_string(streamSize) + " /Filter /FlateDecode >>\nstream\n" +
        RandomBytes(streamSize, rng) + "\nendstream");
  }
  // The table's offset is taken before the table is written, because startxref must point at it.
  const size_t xref = out.size();
  // The count is the number of objects plus one, for the free entry 0. Each following entry is a
  // ten-digit offset padded with zeros.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t off : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The data of the run, removed at exit.
struct TBenchData {
  std::string root, files, ourZip, pdf;
  TBenchData() {
    char pattern[] = "/tmp/kuvo-archive-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    files = root + "/files";
    ForceDirectories(files);
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      // Even indices give text files and odd ones random bytes: f000.txt, f001.bin, and so on.
      std::snprintf(name, sizeof name, "/f%03d.%s", i, i % 2 ? "bin" : "txt");
      WriteFile(files + name, i % 2 ? RandomBytes(kFileSize, rng) : RandomText(kFileSize, rng));
    }
    ourZip = root + "/ours.zip";
    // The archive is made once here, so both extract benchmarks read the same archive in every
    // iteration.
    if (!ZipFolder(ourZip, files, "*.*", "")) std::abort();
    pdf = root + "/big.pdf";
    WriteFile(pdf, MakeBigPdf(rng));
  }
  // Runs at process exit through the function-local static in Data().
  ~TBenchData() { DeleteDirTree(root, true); }
};

TBenchData& Data() {
  static TBenchData data;
  return data;
}

// Runs a tool and returns its wall time; aborts the benchmark when it fails.
double TimeTool(benchmark::State& state, const std::vector<std::string>& argv, const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  const TProcessResult r = RunProcess(argv, dir, std::chrono::minutes(5), Data().root + "/tool.out");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!r.Succeeded()) state.SkipWithError(("tool failed: " + argv[0]).c_str());
  return elapsed.count();
}

template <typename F>
double TimeOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ZipFolder(benchmark::State& state) {
  const std::string zip = Data().root + "/bench.zip";
  // An argument of 0 selects the ZipFolder call; 1 selects TMiniZip with SetThreads(1).
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    ::unlink(zip.c_str());
    state.SetIterationTime(TimeOf([&] {
      if (threads == 0) {  // the library's function as callers use it
        if (!ZipFolder(zip, Data().files, "*.*", "")) state.SkipWithError("ZipFolder failed");
        return;
      }
      TMiniZip z;
      z.SetThreads(threads);
      z.SetZipFileName(zip);
      std::vector<std::pair<std::string, std::string>> list;
      // Each pair is the full path on disk and the bare file name for the archive.
      for (const auto& name : ListDir(Data().files, "*.*", false)) list.emplace_back(Data().files + "/" + name, name);
      if (z.AddFiles(list) != 0 || z.CloseZip() != 0) state.SkipWithError("ZipFolder failed");
    }));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_ZipFolder)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ZipCommand(benchmark::State& state) {
  const std::string zip = Data().root + "/infozip.zip";
  for (auto _ : state) {
    ::unlink(zip.c_str());
    // Run inside the files folder with ".", so the entries are stored under relative names.
    state.SetIterationTime(TimeTool(state, {"zip", "-q", "-r", "-6", zip, "."}, Data().files));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_ZipCommand)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExtractZip(benchmark::State& state) {
  const std::string target = Data().root + "/out-ours";
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    // The target is emptied and recreated outside the timed lambda.
    DeleteDirTree(target, true);
    ForceDirectories(target);
    state.SetIterationTime(TimeOf([&] {
      TMiniZip z;
      z.SetThreads(threads);
      z.SetUnzipFileName(Data().ourZip);
      z.SetUzWithoutPath(true);
      if (!z.ExtractAll(target)) state.SkipWithError("ExtractAll failed");
    }));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_ExtractZip)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnzipCommand(benchmark::State& state) {
  const std::string target = Data().root + "/out-unzip";
  for (auto _ : state) {
    DeleteDirTree(target, true);
    ForceDirectories(target);
    // The -o flag overwrites without prompting, and -d sets the folder to extract into.
    state.SetIterationTime(TimeTool(state, {"unzip", "-q", "-o", Data().ourZip, "-d", target}, ""));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_UnzipCommand)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Timed by the library's own clock, not manually; any count other than kPdfPages marks the
// benchmark as skipped.
void BM_PdfPageCount(benchmark::State& state) {
  for (auto _ : state) {
    const int pages = GetDocumentPageCount(Data().pdf);
    if (pages != kPdfPages) state.SkipWithError("wrong page count");
  }
}
BENCHMARK(BM_PdfPageCount)->Unit(benchmark::kMillisecond);

void BM_QpdfShowNpages(benchmark::State& state) {
  // Only qpdf's success is checked; the count it prints goes to tool.out and is not compared.
  for (auto _ : state) state.SetIterationTime(TimeTool(state, {"qpdf", "--show-npages", Data().pdf}, ""));
}
BENCHMARK(BM_QpdfShowNpages)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kuvo
