/*
 * Provides the per-process temporary folder and the helpers the fuzz targets build on it.
 * TempFolder makes the folder on its first call and registers its removal at exit; FreshFolder,
 * WriteTempFile and UseTempProgramFolder build every path under it, so any of them may be the call
 * that creates it. Show formats texts for failure messages.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ApplicationLogger.h"
#include "Settings.h"

namespace kuvo::fuzz {

namespace {

// Stays null until the first TempFolder call and is never deleted, so RemoveFolder can still read
// it at exit.
std::string* g_folder = nullptr;

void RemoveFolder() {
  if (!g_folder) return;
  std::error_code ec;
  std::filesystem::remove_all(*g_folder, ec);
}

}  // namespace

const std::string& TempFolder() {
  if (!g_folder) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuvo-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place with a unique suffix and creates the folder.
    if (!mkdtemp(name.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    g_folder = new std::string(name + "/");
    std::atexit(RemoveFolder);
  }
  return *g_folder;
}

std::string FreshFolder(std::string_view name) {
  const std::string path = TempFolder() + std::string(name) + "/";
  std::error_code ec;
  // The error_code overload makes a missing folder no error.
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path);
  return path;
}

std::string WriteTempFile(std::string_view name, std::string_view bytes) {
  const std::string path = TempFolder() + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

std::string Show(std::string_view text) {
  std::string out;
  // A 5000-byte text gives its first 2000 bytes escaped, then "...(5000 bytes)".
  const size_t n = text.size() < 2000 ? text.size() : 2000;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A backslash is doubled so a literal "\x41" in the text differs from an escaped byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (n < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

void UseTempProgramFolder(const std::string& confText) {
  const std::string home = TempFolder() + "app";
  for (const char* sub : {"/bin", "/config", "/log", "/data/temp"})
    std::filesystem::create_directories(home + sub);
  SetExeNameForTesting(home + "/bin/kuvoport");
  WriteTempFile("app/config/kuvoport.conf", confText);
  ApplicationLogger().SetFileName(home + "/log/kuvoport_ext.log");
  // Long runs log many refused inputs: keep the files small.
  SetLogRotationSize(int64_t{1} << 20);
}

}  // namespace kuvo::fuzz
