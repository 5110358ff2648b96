/*
 * Builds names that are unique within the process from its id and an atomic counter, recognises
 * such reserved names, and creates a file under a fresh name with an exclusive open that moves on
 * to the next name when one is taken.
 */
#include "PassingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr std::string_view kPrefix = ".kuvo-";
constexpr std::string_view kSuffix = ".part";
// Names tried before a creation gives up: more are taken only when something
// else makes files of this form in the folder.
constexpr int kAttempts = 100;

// Shared by every thread; fetch_add gives each call its own count, so concurrent calls build
// different names.
std::atomic<uint64_t> g_passing_count{0};

}  // namespace

std::string NewPassingFileName() {
  return std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_passing_count.fetch_add(1)) +
         std::string(kSuffix);
}

bool IsPassingFileName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // A name shorter than both parts together cannot hold them without overlap; ".kuvo-.part" (11
  // bytes) is the shortest that passes.
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  return SameText(name.substr(0, kPrefix.size()), kPrefix) &&
         SameText(name.substr(name.size() - kSuffix.size()), kSuffix);
}

int CreatePassingFile(const std::string& folder, int flags, mode_t mode, std::string& path) {
  // An empty folder means the current directory.
  const std::string dir = folder.empty() ? "./" : folder.back() == '/' ? folder : folder + "/";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = dir + NewPassingFileName();
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only EEXIST means the name was taken; success or any other error ends the loop with the
    // descriptor and errno from open.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // After all attempts find taken names, the caller sees the same errno as for a single taken
  // name.
  errno = EEXIST;
  return -1;
}

}  // namespace kuvo
