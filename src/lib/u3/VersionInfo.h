#pragma once
// Version information of the running program. The program carries no version
// resource: the data comes from constants that CMake generates from the
// project version (Version.h), in the shape of a version resource (fixed file
// and product version words, file flags, a translation and named string
// values), so that the texts are built by the usual rules. Any other file has
// no version data.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kuvo {

// The fixed part of a version resource.
struct TFixedFileInfo {
  uint32_t fileVersionMS = 0;     // major << 16 | minor
  uint32_t fileVersionLS = 0;     // release << 16 | build
  uint32_t productVersionMS = 0;
  uint32_t productVersionLS = 0;
  uint32_t fileFlags = 0;         // bit 0: debug build
};

inline constexpr uint32_t kVersionFlagDebug = 0x1;

// The version data of one file.
struct TVersionData {
  TFixedFileInfo fixed;
  std::optional<uint32_t> translation;  // language in the low 16 bits, code page in the high
  std::map<std::string, std::string> values;  // "FileVersion", "LegalCopyright", ...
};

// The running program's version data, from the generated constants.
TVersionData ProgramVersionData();

class TVersionInfo {
 public:
  // Valid only for the running program's own file (symbolic links resolved).
  explicit TVersionInfo(const std::string& fileName);
  // Over given data, valid (for tests and other sources of version data).
  TVersionInfo(const std::string& fileName, TVersionData data);

  bool Valid() const { return valid_; }
  const std::string& FileName() const { return file_name_; }
  std::optional<uint32_t> GetTranslation() const;
  std::string GetTranslationText() const;  // "04090000"-style, "" when none
  std::optional<TFixedFileInfo> GetFixedInfo() const;
  // The two words of the fixed file version (0, 0 when not valid).
  void GetFileVersionNumbers(uint32_t& ms, uint32_t& ls) const;
  std::string GetValue(const std::string& name) const;
  std::string GetFileVersion() const;
  std::string GetLegalCopyright() const { return GetValue("LegalCopyright"); }
  std::string GetSpecialBuild() const { return GetValue("SpecialBuild"); }
  std::string GetPrivateBuild() const { return GetValue("PrivateBuild"); }

 private:
  std::string file_name_;
  TVersionData data_;
  bool valid_ = false;
};

// The three texts of a version: the file version, the build text (left as the
// caller gave it unless a private build is set) and the copyright.
void GetVersionInfoTexts(const TVersionInfo& info, std::string& fileVersion,
                         std::string& buildText, std::string& copyright);
// The same for the running program.
void GetExeVersionInfo(std::string& fileVersion, std::string& buildText, std::string& copyright);

}  // namespace kuvo
