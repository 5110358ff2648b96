// The package description and internal.xml readers of the package work
// files: the named-file list, the document lists, the presence check and the
// clean-up. Every name listed is a bare name, listed once (letter case
// folded); the documents come back in index order; the clean-up never
// touches anything outside the folder nor its subfolders, and keeps every
// file the package names.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "Errors.h"
#include "FileUtils.h"
#include "FuzzSupport.h"
#include "PackageFiles.h"

namespace {

namespace fs = std::filesystem;
using kuvo::fuzz::Show;

std::string Folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\nLocalize=1\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool pkda = input.ConsumeBool();
  const bool draft = input.ConsumeBool();
  const int localize = input.ConsumeBool() ? 3 : 1;
  const std::string description = input.ConsumeRandomLengthString(size);
  const std::string internal = input.ConsumeRemainingBytesAsString();

  const std::string root = kuvo::fuzz::FreshFolder("package_data");
  const std::string folder = root + "work/";
  fs::create_directories(folder + "sub");
  kuvo::SaveTextToFile(root + "outside.pdf", "x");
  kuvo::SaveTextToFile(folder + "sub/inner.pdf", "x");
  kuvo::SaveTextToFile(folder + (pkda ? "a-pkda.xml" : "package-data.xml"), description);
  kuvo::SaveTextToFile(folder + "internal.xml", internal);
  for (const char* name : {"claims.pdf", "stray.txt", "pkgheader.xml"}) kuvo::SaveTextToFile(folder + name, "x");

  const std::vector<std::string> list = kuvo::GetPackageFileList(folder);
  std::set<std::string> seen;
  for (const auto& name : list) {
    FUZZ_CHECK(kuvo::IsBareFileName(name), Show(name));
    FUZZ_CHECK(seen.insert(Folded(name)).second, "twice: " + Show(name));
  }
  // With package-data.xml itself the list holds it and the header.
  if (!pkda && !list.empty())
    FUZZ_CHECK(seen.count("package-data.xml") && seen.count("pkgheader.xml"), Show(description));

  try {
    std::vector<kuvo::TPackageDoc> docs = kuvo::ReadPackageDocs(folder + "internal.xml", "pdf-documents");
    kuvo::SortPackageDocs(docs);
    for (size_t i = 1; i < docs.size(); ++i)
      FUZZ_CHECK(kuvo::PaddedIndex(docs[i - 1].index) <= kuvo::PaddedIndex(docs[i].index),
                 Show(docs[i - 1].index) + " before " + Show(docs[i].index));
  } catch (const kuvo::EKuvoError&) {
  }
  (void)kuvo::CheckPackageFiles(folder, draft);

  std::vector<std::string> present;
  for (const auto& name : list)
    if (!kuvo::FindFileNoCase(folder, name).empty()) present.push_back(kuvo::FindFileNoCase(folder, name));
  kuvo::CleanWorkFolder(folder, false, false, false, localize);
  FUZZ_CHECK(fs::exists(root + "outside.pdf"), "a file outside the folder was deleted");
  FUZZ_CHECK(fs::exists(folder + "sub/inner.pdf"), "a file of a subfolder was deleted");
  for (const auto& name : present) FUZZ_CHECK(fs::exists(folder + name), "named file deleted: " + Show(name));
  return 0;
}
