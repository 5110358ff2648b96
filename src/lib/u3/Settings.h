#pragma once
// The settings file, the application folders and the settings-name vocabulary.
//
// Paths inside the program use "/" as the folder separator; values read from
// settings files may use "\" and are converted by the folder operations.
// Nothing here caches: every call opens and reads the file again, so an edited
// settings file takes effect at the next read. All functions are thread-safe
// and never throw for a missing file, section or key.
#include <string>
#include <utility>
#include <vector>

namespace kuvo {

// Section and key names read through constants.
namespace ini {
inline constexpr const char* kCommon = "Common";
inline constexpr const char* kLocation = "Location";
inline constexpr const char* kGeneral = "General";
inline constexpr const char* kFOPParam = "FOPParam";
inline constexpr const char* kXalanParam = "XalanParam";
inline constexpr const char* kWebPort = "WebPort";
inline constexpr const char* kIPAddress = "IPAddress";
inline constexpr const char* kServiceName = "ServiceName";
inline constexpr const char* kServiceDisplayName = "ServiceDisplayName";
inline constexpr const char* kFMConfigFile = "FMConfigFile";
inline constexpr const char* kJavaHome = "JAVA_HOME";
inline constexpr const char* kEQorApplications = "eQor Applications";
inline constexpr const char* kClearApps = "ClearApps";
inline constexpr const char* kAbout = "About";
inline constexpr const char* kPatch = "Patch";
inline constexpr const char* kCountries = "Countries";
inline constexpr const char* kExeName = "ExeName";
inline constexpr const char* kLanguage = "Language";
inline constexpr const char* kShowSpanish = "ShowSpanish";
inline constexpr const char* kApplicationName = "Application Name";
inline constexpr const char* kMainDir = "MainDir";
inline constexpr const char* kMainDirOld = "MainDirOld";
inline constexpr const char* kMainDirLinux = "MainDirLinux";
inline constexpr const char* kDataBaseProduction = "DataBaseProduction";
inline constexpr const char* kDataBaseDemo = "DataBaseDemo";
inline constexpr const char* kCorbaPort = "CorbaPort";
inline constexpr const char* kSOAPPort = "SOAPPort";
inline constexpr const char* kLocalize = "Localize";
inline constexpr const char* kFormType = "FormType";
inline constexpr const char* kProxyServer = "ProxyServer";
inline constexpr const char* kProxyPort = "ProxyPort";
inline constexpr const char* kProxyUser = "ProxyUser";
inline constexpr const char* kProxyPassword = "ProxyPassword";
inline constexpr const char* kSSLVersion = "SSL Version";
inline constexpr const char* kTimeStamp = "Time stamp";
inline constexpr const char* kVersion = "Version";
inline constexpr const char* kRestartTime = "RestartTime";
inline constexpr const char* kFormCode = "FormCode";
inline constexpr const char* kFormBuild = "FormBuild";
inline constexpr const char* kFeesCode = "FeesCode";
inline constexpr const char* kGuardianExeName = "GuardianExeName";
inline constexpr const char* kArialFontVer = "ArialFontVer";
inline constexpr const char* kMandatory = "Mandatory";
}  // namespace ini

// The full path of the running program (from /proc/self/exe).
std::string GetExeName();
// Tests point the program path elsewhere to place the settings file; an empty
// text restores the real program path.
void SetExeNameForTesting(const std::string& path);

std::string GetAppConfFile();    // <parent>/config/<program>.conf
std::string GetAppHomeDir();     // APPL_HOME, default the parent folder; no trailing "/"
std::string GetAppConfigDir();   // home + "/config/"
std::string GetAppLogDir();      // home + "/log/"
std::string GetAppDataDir();     // home + "/data/"
std::string GetAppTempDir();     // data folder + "temp"
std::string GetFMConfigFile();   // as written in the settings file
std::string GetFMHomeDir();      // APPL_HOME of the FM configuration file

std::string GetServiceName(const std::string& confFile);
std::string GetServiceDisplayName(const std::string& confFile);

// Reads one value; Default when the file, section or key is missing. A key
// present with an empty value gives "".
std::string ReadIniString(const std::string& fileName, const std::string& section,
                          const std::string& key, const std::string& def);
// Integer read: Default when missing or not an integer.
int ReadIniInteger(const std::string& fileName, const std::string& section,
                   const std::string& key, int def);
// Every key of the section as "key=value" followed by CR LF.
std::string ReadIniSectionText(const std::string& fileName, const std::string& section);
// The key/value pairs of a section in file order (first occurrence of a key).
std::vector<std::pair<std::string, std::string>> ReadIniSection(
    const std::string& fileName, const std::string& section);
// Every "key=value" line of a section in file order, a repeated key as often
// as it stands; lines without "=" or without a key are left out.
std::vector<std::pair<std::string, std::string>> ReadIniSectionLines(const std::string& fileName,
                                                                     const std::string& section);

// A section, or a key of a section, that stands more than once in an INI
// file: the readers above read the keys of every part of a section, and of
// a key the line where it stands first (ReadIniSectionLines: every line).
struct TRepeatedSetting {
  std::string section;     // as written where it (or the key) stands first
  std::string key;         // "" for the section itself
  std::vector<int> lines;  // 1-based, in file order
};
// Sections first, then keys, each in order of first appearance; empty when
// nothing stands twice or the file cannot be read.
std::vector<TRepeatedSetting> FindRepeatedSettings(const std::string& fileName);
// One line of text for the operator per repeated section or key: the file,
// what stands twice, its lines, and which line the program uses.
std::vector<std::string> RepeatedSettingsNotes(const std::string& fileName);

// Converts "\" separators of a settings value into "/".
std::string ToNativePath(std::string path);

}  // namespace kuvo
