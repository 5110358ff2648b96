// ZIP listing and extraction into a temporary folder. Whatever the archive
// holds, nothing is written outside the target folder, no link is made, no
// partly written file stays behind, and the bytes written keep within the
// limit.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "StringList.h"
#include "Zip.h"

namespace {

using kuvo::fuzz::Show;
namespace fs = std::filesystem;

constexpr int64_t kMaxBytes = int64_t{4} << 20;

// Checks everything below the process's temporary folder: only the archive
// and the target folders exist; below the targets only plain files and
// folders. Returns the bytes held by files below the targets.
uintmax_t CheckTree() {
  const std::string root = kuvo::fuzz::TempFolder();
  uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string relative = path.substr(root.size());
    const std::string top = relative.substr(0, relative.find('/'));
    FUZZ_CHECK(top == "archive.zip" || top == "all" || top == "one" || top == "each",
               "written outside the target: " + Show(relative));
    if (top == "archive.zip") continue;
    struct stat st {};
    FUZZ_CHECK(::lstat(path.c_str(), &st) == 0, Show(path));
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "not a plain file: " + Show(relative));
    FUZZ_CHECK(!relative.ends_with(".part") || relative.find("/.kuvo-") == std::string::npos,
               "a partly written file stayed: " + Show(relative));
    if (S_ISREG(st.st_mode)) bytes += static_cast<uintmax_t>(st.st_size);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = kuvo::fuzz::WriteTempFile("archive.zip", bytes);
  kuvo::TZipLimits limits;
  limits.maxEntries = 64;
  limits.maxTotalSize = kMaxBytes;

  kuvo::TStringList names;
  kuvo::TStringList details;
  kuvo::ListZipEntries(archive, names, &details);
  FUZZ_CHECK(details.Count() == names.Count(), std::to_string(details.Count()) + " / " +
                                                   std::to_string(names.Count()));

  const std::string all = kuvo::fuzz::FreshFolder("all");
  {
    kuvo::TMiniZip zip;
    zip.SetUnzipFileName(archive);
    zip.SetLimits(limits);
    zip.SetThreads((options & 1) ? 3 : 1);
    zip.SetUzWithoutPath(options & 2);
    zip.SetUzOverwrite(options & 4);
    zip.ExtractAll(all);
  }
  FUZZ_CHECK(CheckTree() <= static_cast<uintmax_t>(kMaxBytes), "more than the limit written");

  const std::string one = kuvo::fuzz::FreshFolder("one");
  kuvo::ExtractZip(archive, one, names.Count() > 0 ? names.Strings(names.Count() - 1) : std::string(), limits);
  const std::string each = kuvo::fuzz::FreshFolder("each");
  {
    kuvo::TMiniZip zip;
    zip.SetUnzipFileName(archive);
    zip.SetLimits(limits);
    int count = 0;
    for (bool more = zip.GoToFirstEntry(); more && count < 80; more = zip.GoToNextEntry(), ++count)
      zip.ExtractCurrent(each);
  }
  FUZZ_CHECK(CheckTree() <= static_cast<uintmax_t>(3 * kMaxBytes), "more than the limits written");
  fs::remove_all(all);
  fs::remove_all(one);
  fs::remove_all(each);
  return 0;
}
