// Multipart SOAP bodies: the MIME parts give the envelope and attachment
// files in the parser's temporary folder. Files land only in that folder,
// none is larger than the body, and the folder is gone with the parser.
// With a gate that refuses the files, none is written; the bytes counted for
// the temp folder are given back with the parser.
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "Settings.h"
#include "SoapLimits.h"
#include "SoapParser.h"
#include "TempSpace.h"

namespace {

using kuvo::fuzz::Show;
namespace fs = std::filesystem;

std::string g_temp;  // the program's temp folder

// Every file below the program's temp folder, with its size.
std::vector<std::pair<std::string, uintmax_t>> FilesBelow(const std::string& dir) {
  std::vector<std::pair<std::string, uintmax_t>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_directory()) files.emplace_back(it->path().string(), it->file_size(ec));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\n");
  g_temp = kuvo::GetAppTempDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool withBoundary = provider.ConsumeBool();
  const int gate = provider.ConsumeIntegralInRange(0, 2);  // none, passes, refuses
  const std::string boundary = provider.ConsumeRandomLengthString(72);
  const std::string body = provider.ConsumeRemainingBytesAsString();
  {
    kuvo::Te3SOAPParser parser;
    kuvo::TSoapLimits limits;
    limits.maxMimePartBytes = 1 << 20;
    parser.SetLimits(limits);
    parser.SetPeerAddress("192.0.2.1");
    if (gate != 0) parser.SetAttachmentGate([gate](const kuvo::Te3SOAPParser&) {
      return gate == 1 ? std::string() : std::string("refused");
    });
    try {
      if (withBoundary) {
        parser.SetBoundary(boundary);
        parser.SetMultipart(true);
        parser.LoadMultipart(body);
      } else {
        parser.LoadMultipartStream(body);
      }
    } catch (const kuvo::EKuvoError&) {
    }
    if (gate == 2) FUZZ_CHECK(FilesBelow(g_temp).empty(), "a file written past a refusing gate");
    const size_t streamSize = parser.Stream().size();
    const std::string folder = parser.Multipart() ? parser.GetTempFolder() : std::string();
    for (const auto& [path, bytes] : FilesBelow(g_temp)) {
      FUZZ_CHECK(!folder.empty() && path.rfind(folder, 0) == 0 && path.find('/', folder.size()) == std::string::npos,
                 "file outside the parser's folder: " + Show(path));
      FUZZ_CHECK(bytes <= streamSize, Show(path) + " holds " + std::to_string(bytes) + " bytes of a " +
                                          std::to_string(streamSize) + "-byte body");
    }
  }
  FUZZ_CHECK(fs::is_empty(g_temp), "the parser left files behind");
  FUZZ_CHECK(kuvo::TempSpaceBytes() == 0, "the parser left bytes counted in the temp folder");
  return 0;
}
