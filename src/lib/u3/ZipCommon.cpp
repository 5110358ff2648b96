// Folder helpers of extraction, entry names and small shared pieces of the
// ZIP sources.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "PassingFile.h"
#include "StrUtils.h"
#include "Zip_internal.h"

namespace kuvo {

std::string AddTrailingBackslash(const std::string& path) {
  // An empty path stays empty instead of becoming "/".
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string RemoveTrailingBackslash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  std::string p = RemoveTrailingBackslash(path);
  // "a/b/" is checked as "a/b". A leading or trailing "." rejects ".", "..", "./x" and "x/.."
  // without touching the file system.
  if (p.empty() || p.front() == '.' || p.back() == '.') return false;
  return IsDirectory(p);
}

std::string ParentFolder(const std::string& path) {
  // Paths of up to two characters have no parent here, which ends ForceFolder's upward walk.
  if (path.size() <= 2) return "";
  return RemoveTrailingBackslash(ExtractFilePath(path));
}

namespace {

bool MakeFolder(const std::string& path, int& error) {
  // The mode is narrowed by the process umask. error receives errno only when mkdir fails.
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  error = errno;
  // Another thread or process may have created it in between.
  return error == EEXIST && IsDirectory(path);
}

}  // namespace

bool ForceFolder(const std::string& path) {
  try {
    // Shorter paths such as "/a" are refused before anything is made.
    if (path.size() < 4) return false;
    const std::string full = RemoveTrailingBackslash(path);
    if (FolderExists(full)) return true;
    // Each attempt creates the missing folders from the outermost one in; a
    // folder removed meanwhile by someone else gets another attempt.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::vector<std::string> missing;
      // Walks up to the first existing folder or to "". missing holds the innermost folder first,
      // e.g. "/t/x/y" with "/t" present gives ["/t/x/y", "/t/x"], and the reverse loop creates
      // "/t/x" first.
      for (std::string cur = full; !cur.empty() && !IsDirectory(cur); cur = ParentFolder(cur))
        missing.push_back(cur);
      int error = 0;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (MakeFolder(*it, error)) continue;
        // "Access denied" counts as made: such a folder (a share's root, a
        // folder of another user) is normally there, and writing into it
        // reports the real error.
        if (error == EACCES) return true;
        break;
      }
      if (IsDirectory(full)) return true;
      // ENOENT (a parent vanished) and EEXIST lead to another attempt. Any other error ends at
      // once, and error stays 0 when nothing was missing.
      if (error != 0 && error != ENOENT && error != EEXIST) return false;
    }
    return false;
  } catch (...) {
    // Any exception, such as want of memory, becomes false.
    return false;
  }
}

namespace zip_internal {
namespace {

// Windows-1252 code points of 0x80..0x9F; the five undefined bytes keep their
// C1 code points so that every byte survives.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    // Lead bytes 0x80..0xC1 and 0xF5..0xFF are rejected, including the overlong two-byte leads C0
    // and C1. Each following byte must look like 10xxxxxx.
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    // Written as a subtraction that cannot wrap, since i < s.size(); it catches a sequence cut
    // short by the end.
    if (extra > s.size() - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string DecodeEntryName(std::string_view stored, bool utf8Flag) {
  // Flagged or valid UTF-8 names are kept byte for byte. Otherwise each byte maps to exactly one
  // code point: 0x80..0x9F through the table, and the rest as their own values. A lone 0xE9, for
  // example, becomes two output bytes.
  if (utf8Flag || IsAscii(stored) || IsValidUtf8(stored)) return std::string(stored);
  std::string out;
  // A table entry may take three UTF-8 bytes, so the reserve is only a first guess.
  out.reserve(stored.size() * 2);
  for (char ch : stored) {
    const auto b = static_cast<unsigned char>(ch);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

TTargetName ResolveTargetName(std::string_view name, bool withoutPath) {
  TTargetName result;
  std::string n(name);
  if (withoutPath) {
    // Everything up to the last "\" or ":" is dropped before "\" becomes "/", e.g. "C:dir\a.txt"
    // gives "a.txt". A "/" does not cut.
    size_t cut = n.find_last_of("\\:");
    if (cut != std::string::npos) n.erase(0, cut + 1);
  }
  std::replace(n.begin(), n.end(), '\\', '/');
  // Checked after the cut, so "/x" is refused with or without path.
  if (!n.empty() && n.front() == '/') {
    result.error = "entry name is an absolute path: " + std::string(name);
    return result;
  }
  // A trailing separator decides folder; an empty name, such as "dir\" after the cut, is a folder
  // too.
  const bool folder = n.empty() || n.back() == '/';
  std::string relative;
  size_t start = 0;
  // The <= visits the part after the last "/". Empty and "." parts are dropped, e.g. "a//./b"
  // gives "a/b".
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    std::string_view part(n.data() + start, end - start);
    if (part == "..") {
      result.error = "entry name leads out of the target folder: " + std::string(name);
      return result;
    }
    // Only the first kept part is checked for a drive: "c:/x" is refused.
    if (relative.empty() && !part.empty() && part.back() == ':') {
      result.error = "entry name holds a drive: " + std::string(name);
      return result;
    }
    if (IsPassingFileName(part)) {
      result.error = "entry name is reserved for files being written: " + std::string(name);
      return result;
    }
    if (!part.empty() && part != ".") {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    start = end + 1;
  }
  // A name of only empty or "." parts, such as "./", is a folder with an empty relative path,
  // meaning the target folder itself.
  result.kind = folder || relative.empty() ? TTargetName::Kind::kFolder : TTargetName::Kind::kFile;
  result.relative = std::move(relative);
  return result;
}

tm_zip ZipDateOf(time_t mtime) {
  std::tm local{};
  ::localtime_r(&mtime, &local);
  tm_zip out{};
  if (local.tm_year + 1900 < 1980) {  // the earliest date the format holds
    // Earlier times become the first day of 1980 at midnight. tm_mon stays 0, zero-based like
    // struct tm.
    out.tm_year = 1980;
    out.tm_mday = 1;
    return out;
  }
  out.tm_sec = static_cast<uInt>(local.tm_sec);
  out.tm_min = static_cast<uInt>(local.tm_min);
  out.tm_hour = static_cast<uInt>(local.tm_hour);
  out.tm_mday = static_cast<uInt>(local.tm_mday);
  out.tm_mon = static_cast<uInt>(local.tm_mon);
  out.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return out;
}

void LogRefusal(const std::string& zipFile, const std::string& why) {
  ApplicationLogger().Log(kLogError, "ZIP archive " + zipFile + " refused: " + why);
}

unsigned EffectiveThreads(unsigned requested) {
  // e.g. 100 requested gives 64. With 0 requested, an unknown core count (0) gives 1 and 32 cores
  // give 16.
  if (requested > 0) return std::min(requested, 64u);
  return std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}

}  // namespace zip_internal
}  // namespace kuvo
