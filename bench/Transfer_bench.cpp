// File transfer and form descriptions through the session's IGetFile:
//  - a chunked download of a 20 MiB file ("BPART", then "PART" until "snil"),
//    bytes per second of the file including the Base64 encoding;
//  - a translated text form description fetched from the form cache, fetches
//    per second (the file is read and the cache looked up on every fetch);
//  - a whole-file upload with and without unnamed files.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "Base64.h"
#include "FileTransfer.h"
#include "FileUtils.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "Settings.h"

namespace kuvo {
namespace {

constexpr size_t kFileSize = 20 * 1024 * 1024;
constexpr int kComponents = 120;

// A form of kComponents labels on a panel: about 8 KB of description.
std::string BenchForm() {
  std::string text = "{\r\nVersion\r\n0.80\r\n}\r\n;\r\n{\r\n";
  text += "[\r\nClassName\r\nTe3_ClientForm\r\nParent\r\nsnil\r\nName\r\nFormBench\r\nCaption\r\nBench\r\n]\r\n";
  text += "[\r\nClassName\r\nTe3_Panel\r\nParent\r\nFormBench\r\nName\r\npnlMain\r\nCaption\r\nsnil\r\n]\r\n";
  for (int i = 0; i < kComponents; ++i) {
    std::string n = std::to_string(i);
    text += "[\r\nClassName\r\nTe3_Label\r\nParent\r\npnlMain\r\nName\r\nlbl" + n + "\r\nCaption\r\nLabel " + n +
            "\r\nLeft\r\n8\r\nTop\r\n" + std::to_string(i * 20) + "\r\n]\r\n";
  }
  text += "}\r\n;\r\n{\r\nFormBench.OnShow\r\nFormBench_OnShow\r\nTNotifyEvent\r\n}\r\n;\r\n{\r\n}\r\n";
  return text;
}

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/kuvo-bench-XXXXXX";
    home = mkdtemp(tmpl);
    ForceDirectories(home + "/config/tfm");
    std::ofstream(home + "/config/kuvoport.conf") << "[General]\nIPAddress=192.0.2.1\n";
    std::ofstream(home + "/config/tfm/FormBench.tfm", std::ios::binary) << BenchForm();
    SetExeNameForTesting(home + "/bin/kuvoport");
    app = std::make_unique<TServerApplication>();
    SetServerApplication(app.get());
    user = app->AddUser();
    user->SetLanguage(4);
    bigFile = user->WorkFolder() + "big.bin";
    std::mt19937_64 rng(1);
    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < kFileSize; i += 8) {
      uint64_t v = rng();
      bytes.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
    }
    std::ofstream(bigFile, std::ios::binary) << bytes;
  }
  ~Fixture() {
    user.reset();
    SetServerApplication(nullptr);
    app.reset();
    DeleteDirTree(home, true);
  }
  std::string home;
  std::unique_ptr<TServerApplication> app;
  std::shared_ptr<TServerUser> user;
  std::string bigFile;
};

Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_ChunkedDownload(benchmark::State& state) {
  Fixture& f = GetFixture();
  size_t chunks = 0;
  for (auto _ : state) {
    std::string chunk = f.user->IGetFile("big.bin", "BPART", f.bigFile);
    while (chunk != "snil") {
      ++chunks;
      benchmark::DoNotOptimize(chunk.data());
      chunk = f.user->IGetFile("big.bin", "PART", f.bigFile);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ChunkedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole-file upload of 4 MiB ("FILE"), decoded and written to a new file
// that replaces the old one: without a name (arg 0, where the file system
// has unnamed files) or under a passing name (arg 1, as on FUSE, NFS, SMB or
// vfat).
void BM_WholeUpload(benchmark::State& state) {
  Fixture& f = GetFixture();
  constexpr size_t kUpload = 4 * 1024 * 1024;
  const std::string data = StringToBase64(std::string(kUpload, 'u'));
  const std::string path = f.user->WorkFolder() + "upload.bin";
  SetUnnamedFiles(state.range(0) == 0 ? TUnnamedFiles::kAsTheSystemHas : TUnnamedFiles::kNoTmpFile);
  for (auto _ : state) {
    if (f.user->ISetFile(data, "FILE", path) != "Ok") state.SkipWithError("upload refused");
  }
  SetUnnamedFiles(TUnnamedFiles::kAsTheSystemHas);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}
BENCHMARK(BM_WholeUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedFormFetch(benchmark::State& state) {
  Fixture& f = GetFixture();
  f.user->IGetFile("FormBench", "FORM", "");  // translated once, then cached
  size_t bytes = 0;
  for (auto _ : state) {
    std::string form = f.user->IGetFile("FormBench", "FORM", "");
    bytes = form.size();
    benchmark::DoNotOptimize(form.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["form_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CachedFormFetch)->UseRealTime();

}  // namespace
}  // namespace kuvo
