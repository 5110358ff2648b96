#include "VersionInfo.h"

#include <sys/stat.h>

#include <cstdio>

#include "Settings.h"
#include "StrUtils.h"
#include "Version.h"

// Constants that the generated header may not define (yet): qualified lookup
// in kuvo::build finds a constant of the generated header first and falls back
// to these only when the header lacks it.
namespace kuvo::build_fallback {
inline constexpr const char* kLegalCopyright = "";
inline constexpr const char* kPrivateBuild = "";
inline constexpr const char* kSpecialBuild = "";
#ifdef NDEBUG
// The debug flag follows NDEBUG unless the generated header defines its own kDebugBuild.
inline constexpr bool kDebugBuild = false;
#else
inline constexpr bool kDebugBuild = true;
#endif
}  // namespace kuvo::build_fallback
namespace kuvo::build {
using namespace kuvo::build_fallback;
}  // namespace kuvo::build

namespace kuvo {

namespace {

// English (United States), Windows-1252: the translation of the program's texts.
constexpr uint32_t kTranslation = 0x04E40409;

// Compares device and inode rather than paths, so symbolic links and different spellings of one
// file match. If either stat fails, the files count as different.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void PutIfSet(std::map<std::string, std::string>& values, const char* name, const char* value) {
  // Null and empty constants leave the name out of the map, and GetValue reports a missing name as
  // "".
  if (value != nullptr && *value != '\0') values[name] = value;
}

}  // namespace

TVersionData ProgramVersionData() {
  namespace b = kuvo::build;
  TVersionData d;
  auto word = [](int hi, int lo) {
    return (static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF);
  };
  d.fixed.fileVersionMS = word(b::kVersionMajor, b::kVersionMinor);
  d.fixed.fileVersionLS = word(b::kVersionPatch, b::kVersionBuild);
  d.fixed.productVersionMS = d.fixed.fileVersionMS;
  d.fixed.productVersionLS = d.fixed.fileVersionLS;
  d.fixed.fileFlags = b::kDebugBuild ? kVersionFlagDebug : 0;
  d.translation = kTranslation;
  PutIfSet(d.values, "FileVersion", b::kVersionText);
  PutIfSet(d.values, "ProductVersion", b::kVersionText);
  PutIfSet(d.values, "ProductName", b::kProductName);
  PutIfSet(d.values, "InternalName", b::kProgramName);
  PutIfSet(d.values, "OriginalFilename", b::kProgramName);
  PutIfSet(d.values, "LegalCopyright", b::kLegalCopyright);
  PutIfSet(d.values, "PrivateBuild", b::kPrivateBuild);
  PutIfSet(d.values, "SpecialBuild", b::kSpecialBuild);
  return d;
}

TVersionInfo::TVersionInfo(const std::string& fileName) : file_name_(fileName) {
  // The kernel link /proc/self/exe names the running executable, so only that file gets data; any
  // other file leaves the object invalid.
  if (SameFile(fileName, "/proc/self/exe")) {
    data_ = ProgramVersionData();
    valid_ = true;
  }
}

TVersionInfo::TVersionInfo(const std::string& fileName, TVersionData data)
    : file_name_(fileName), data_(std::move(data)), valid_(true) {}

std::optional<uint32_t> TVersionInfo::GetTranslation() const {
  if (!valid_) return std::nullopt;
  return data_.translation;
}

std::string TVersionInfo::GetTranslationText() const {
  auto t = GetTranslation();
  if (!t) return "";
  // The language word comes first, then the code page word, each as four hex digits.
  return IntToHex(*t & 0xFFFF, 4) + IntToHex(*t >> 16, 4);
}

std::optional<TFixedFileInfo> TVersionInfo::GetFixedInfo() const {
  if (!valid_) return std::nullopt;
  return data_.fixed;
}

void TVersionInfo::GetFileVersionNumbers(uint32_t& ms, uint32_t& ls) const {
  ms = valid_ ? data_.fixed.fileVersionMS : 0;
  ls = valid_ ? data_.fixed.fileVersionLS : 0;
}

std::string TVersionInfo::GetValue(const std::string& name) const {
  // Values live under a translation; without one there is nothing to look up.
  if (!valid_ || !data_.translation) return "";
  auto it = data_.values.find(name);
  return it == data_.values.end() ? "" : it->second;
}

std::string TVersionInfo::GetFileVersion() const {
  std::string v = GetValue("FileVersion");
  // Falls back to the fixed words only when the object is valid and has no FileVersion text:
  // 0x00020003 and 0x00040011 print as 2.3.4.17.
  if (!v.empty() || !valid_) return v;
  const TFixedFileInfo& f = data_.fixed;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", f.fileVersionMS >> 16, f.fileVersionMS & 0xFFFF,
                f.fileVersionLS >> 16, f.fileVersionLS & 0xFFFF);
  return buf;
}

void GetVersionInfoTexts(const TVersionInfo& info, std::string& fileVersion,
                         std::string& buildText, std::string& copyright) {
  std::string suffix;
  // A debug build appends a dot and the whole productVersionLS word in decimal, so 0x00040011 adds
  // .262161.
  if (auto fixed = info.GetFixedInfo(); fixed && (fixed->fileFlags & kVersionFlagDebug))
    suffix.append(".").append(std::to_string(fixed->productVersionLS));
  fileVersion = info.GetFileVersion();
  std::string privateBuild = info.GetPrivateBuild();
  // buildText is written only when the private build is non-blank; otherwise the caller's value
  // stays. Example: private rc, the debug suffix above and special x give rc.262161x.
  if (!Trim(privateBuild).empty()) buildText = privateBuild + suffix + info.GetSpecialBuild();
  copyright = info.GetLegalCopyright();
}

void GetExeVersionInfo(std::string& fileVersion, std::string& buildText, std::string& copyright) {
  // Uses the data constructor, so the result is valid whatever path GetExeName returns.
  TVersionInfo info(GetExeName(), ProgramVersionData());
  GetVersionInfoTexts(info, fileVersion, buildText, copyright);
}

}  // namespace kuvo
