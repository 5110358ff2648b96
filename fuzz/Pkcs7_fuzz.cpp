// The PKCS#7 unpacker of signed receipts. Any file either unpacks (its
// content, never larger than the file, written out) or fails with our error
// and leaves no output file.
#include <filesystem>
#include <string>

#include "Errors.h"
#include "FuzzSupport.h"
#include "Pkcs7.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool write = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string in = kuvo::fuzz::WriteTempFile("receipt.p7s", bytes);
  const std::string out = kuvo::fuzz::TempFolder() + "content.bin";
  std::error_code ec;
  fs::remove(out, ec);
  bool unpacked = false;
  try {
    unpacked = kuvo::UnpackSignedFile(in, out, write);
  } catch (const kuvo::EEnvironmentError&) {
  }
  const bool exists = fs::exists(out);
  FUZZ_CHECK(exists == (unpacked && write), std::string("output file ") + (exists ? "left" : "missing"));
  if (exists) FUZZ_CHECK(fs::file_size(out) <= bytes.size(), std::to_string(fs::file_size(out)));
  return 0;
}
