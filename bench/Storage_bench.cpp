// Storage of applications and packages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "BenchDatabase.h"
#include "ChildProcess.h"
#include "DataBaseClass.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "Settings.h"
#include "User.h"
#include "XsltRunner.h"
#include "Zip.h"
#include "o3Application.h"

namespace {

namespace fs = std::filesystem;

// =====================================================================================
// Built-in XSLT: the package report style sheet over a data.xml of about 1 MB,
// next to xsltproc (a process per run, as a command-line peer) on the same
// files. Counters: transforms per second.
// =====================================================================================

struct TXsltFiles {
  std::string dir, data, xsl;
  TXsltFiles() {
    dir = (fs::temp_directory_path() / ("kuvo-storage-bench-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(dir);
    data = dir + "data.xml";
    xsl = std::string(KUVO_SOURCE_DIR) + "/tests/app/storage/data/report.xsl";
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application title=\"bench\">\n";
    const char* kinds[] = {"fee", "doc", "other", "claim"};
    for (int i = 0; text.size() < (1u << 20); ++i)
      text += "  <item kind=\"" + std::string(kinds[i % 4]) + "\" amount=\"" + std::to_string(i % 977) +
              ".5\">item number " + std::to_string(i) + " of the application data form</item>\n";
    text += "</application>\n";
    kuvo::SaveTextToFile(data, text);
  }
  ~TXsltFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TXsltFiles& XsltFiles() {
  static TXsltFiles files;
  return files;
}

void BM_XsltBuiltin(benchmark::State& state) {
  TXsltFiles& f = XsltFiles();
  for (auto _ : state) {
    kuvo::TXsltResult result = kuvo::RunBuiltinXslt(f.data, f.xsl, f.dir + "builtin.xml", f.dir);
    if (!result) state.SkipWithError(result.error.c_str());
  }
  state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XsltBuiltin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XsltXsltproc(benchmark::State& state) {
  TXsltFiles& f = XsltFiles();
  const std::string command = "xsltproc --nonet --novalid -o '" + f.dir + "xsltproc.xml' '" + f.xsl + "' '" +
                              f.data + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("xsltproc failed");
  }
  state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XsltXsltproc)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- end of the XSLT section ----------------------------------------------------------

// =====================================================================================
// Save of a form: SaveForm of a draft whose work folder holds 50 MB of
// attachments (five files of incompressible bytes), against the same work
// done directly: ZipFileList over the work folder, then the stored files of
// the form replaced by the ZIP (DeleteFilesFromDatabase, StoreFileInDatabase)
// in one edit. Both on a fresh embedded database with asynchronous writes.
// Counters: MB/s of attachments; the overhead of SaveForm is the ratio of
// the two times.
// =====================================================================================

// A session that logs in as the client's Windows user and builds its
// storage by hand, as the storage's tests do: that is its initialisation,
// and the form it creates is its own to save.
class TBenchUser : public kuvo::TUser {
 public:
  void Login(const std::string& winUser) {
    SetInput("WinUserName", kuvo::Variant(winUser));
    SetInput("WinDomainName", kuvo::Variant(std::string()));
    OnClientInit();
    MarkInitialised();
  }
};

constexpr int kAttachments = 5;
constexpr size_t kAttachmentBytes = 10 * 1000 * 1000;

struct TSaveEnv {
  TSaveEnv() {
    const std::string dir = KUVO_BENCH_DIR;
    kuvo::bench::MakeBenchHome(dir);
    path = dir + "/storage.fdb";
    kuvo::bench::CreateBenchDatabase(path);
    work = dir + "/work/0001234ABCDEF/";
    fs::remove_all(work);
    fs::create_directories(work);
    std::string packageData = "<?xml version=\"1.0\"?>\n<package-data>";
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < kAttachments; ++i) {
      const std::string name = "annex" + std::to_string(i) + ".pdf";
      packageData += "<document file=\"" + name + "\"/>";
      std::string bytes(kAttachmentBytes, '\0');
      for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      kuvo::SaveTextToFile(work + name, bytes);
    }
    kuvo::SaveTextToFile(work + "package-data.xml", packageData + "</package-data>\n");
    kuvo::SaveTextToFile(work + "internal.xml", "<?xml version=\"1.0\"?>\n<internal><pdf-documents/></internal>\n");
    user = std::make_unique<TBenchUser>();
    user->Options().UserParam = 100;
    user->OpenConnection(path);
    user->LoadUser(100);
    user->Login("jdoe");
    user->Options().FormState = 'F';
    user->Options().ReferenceNumber = "BENCH";
    user->WorkDir = work;
    user->CreateDocumentModel();
    user->Application->SetName("eqor");
    user->DataBaseClass = std::make_unique<kuvo::TDataBaseClass>(*user, user->Connection(), nullptr);
    if (!user->DataBaseClass->Connect(*user)) throw std::runtime_error("cannot open " + path);
    user->DataBaseClass->CreateApplication("BENCH", *user, false);
  }
  std::string path, work;
  std::unique_ptr<TBenchUser> user;
};

TSaveEnv& SaveEnv() {
  static TSaveEnv env;
  return env;
}

void SetAttachmentRate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAttachments *
                          static_cast<int64_t>(kAttachmentBytes));
}

void BM_SaveFormDraft(benchmark::State& state) {
  TSaveEnv& env = SaveEnv();
  kuvo::TDataBaseClass& storage = *env.user->DataBaseClass;
  for (auto _ : state) {
    storage.SaveType = kuvo::kSaveDraft;
    env.user->Output().Clear();
    std::string error;
    storage.SaveForm(*env.user, error);
    if (!error.empty()) state.SkipWithError(error.c_str());
    if (!env.user->HoldsFormLock(env.user->Options().FormID)) state.SkipWithError("the form's lock was lost");
  }
  SetAttachmentRate(state);
}
BENCHMARK(BM_SaveFormDraft)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The lock proof alone, as a save makes it before it writes: the session's
// check, the lock row proved in an edit of its own, the commit.
void BM_SaveLockProof(benchmark::State& state) {
  TSaveEnv& env = SaveEnv();
  for (auto _ : state)
    if (!env.user->SessionMayStore("BM_SaveLockProof", false)) state.SkipWithError("the lock proof failed");
}
BENCHMARK(BM_SaveLockProof)->Unit(benchmark::kMicrosecond);

void BM_SaveDirect(benchmark::State& state) {
  TSaveEnv& env = SaveEnv();
  kuvo::TLocalDataSet& db = *env.user->Connection();
  const int32_t formId = env.user->Options().FormID;
  const std::string zip = env.work + kuvo::PackageZipName(env.work);
  for (auto _ : state) {
    kuvo::TStringList files;
    for (const std::string& name : kuvo::ListDir(kuvo::RemoveTrailingDelimiter(env.work), "*", true))
      if (env.work + name != zip) files.Add(env.work + name);
    if (!kuvo::ZipFileList(zip, files)) state.SkipWithError("ZipFileList failed");
    db.StartEdit();
    kuvo::DeleteFilesFromDatabase(db, formId);
    if (!kuvo::StoreFileInDatabase(db, zip, formId, kuvo::kStoredPackageZip)) state.SkipWithError("store failed");
    db.CommitEdit();
  }
  SetAttachmentRate(state);
}
BENCHMARK(BM_SaveDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- end of the SaveForm section -------------------------------------------------------

}  // namespace
