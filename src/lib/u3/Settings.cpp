#include "Settings.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "StrUtils.h"

namespace kuvo {
namespace {

std::mutex g_exe_lock;  // guards g_exe_override
std::string g_exe_override;

std::string RealExeName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Reads an INI file: "[section]" lines open a section, "key=value" lines give
// values, ";" and "#" start comment lines. Names compare without letter case,
// the first occurrence of a key wins, values and names are trimmed.
// `visit(key, value)` is called for each key of the wanted section in file
// order; it returns false to stop. Returns false when the file cannot be read.
template <typename Visit>
bool ScanSection(const std::string& fileName, const std::string& section, Visit visit, bool everyLine = false) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false;
  std::vector<std::string> seen;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string::npos) continue;
      // A section may appear twice; later parts of it are read too.
      inSection = SameText(Trim(std::string_view(t).substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = t.find('=');
    if (everyLine) {
      // Every "key=value" line, repeated keys too.
      std::string key = Trim(std::string_view(t).substr(0, eq == std::string::npos ? 0 : eq));
      if (key.empty()) continue;
      if (!visit(key, Trim(std::string_view(t).substr(eq + 1)))) break;
      continue;
    }
    std::string key = Trim(std::string_view(t).substr(0, eq == std::string::npos ? t.size() : eq));
    std::string value = eq == std::string::npos ? std::string() : Trim(std::string_view(t).substr(eq + 1));
    bool dup = false;
    for (const auto& k : seen) dup = dup || SameText(k, key);
    if (dup || key.empty()) continue;
    seen.push_back(key);
    if (!visit(key, value)) break;
  }
  return true;
}

std::string ServiceNameFrom(const std::string& confFile, const char* key, const char* format) {
  std::string v = ReadIniString(confFile, ini::kGeneral, key, "");
  if (!v.empty()) return v;
  std::string base = ExtractNamePart(confFile);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.resize(dot);
  std::string f = format;
  return ReplaceAll(f, "%s", base);
}

}  // namespace

std::string GetExeName() {
  {
    std::scoped_lock guard(g_exe_lock);
    if (!g_exe_override.empty()) return g_exe_override;
  }
  static const std::string real = RealExeName();
  return real;
}

void SetExeNameForTesting(const std::string& path) {
  std::scoped_lock guard(g_exe_lock);
  g_exe_override = path;
}

std::string ToNativePath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string GetAppConfFile() {
  std::string exe = GetExeName();
  std::string parent = ParentFolder(ParentFolder(exe));
  std::string name = ExtractNamePart(exe);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.resize(dot);
  return parent + "/config/" + name + ".conf";
}

std::string GetAppHomeDir() {
  std::string def = ParentFolder(ParentFolder(GetExeName()));
  return ToNativePath(ReadIniString(GetAppConfFile(), ini::kLocation, "APPL_HOME", def));
}

std::string GetAppConfigDir() { return GetAppHomeDir() + "/config/"; }
std::string GetAppLogDir() { return GetAppHomeDir() + "/log/"; }
std::string GetAppDataDir() { return GetAppHomeDir() + "/data/"; }
std::string GetAppTempDir() { return GetAppDataDir() + "temp"; }

std::string GetFMConfigFile() {
  return ReadIniString(GetAppConfFile(), ini::kLocation, ini::kFMConfigFile, "");
}

std::string GetFMHomeDir() {
  std::string fm = GetFMConfigFile();
  if (fm.empty()) return "";
  return ToNativePath(ReadIniString(ToNativePath(fm), ini::kLocation, "APPL_HOME", ""));
}

std::string GetServiceName(const std::string& confFile) {
  return ServiceNameFrom(confFile, ini::kServiceName, "Kuvoport_%s_Service");
}

std::string GetServiceDisplayName(const std::string& confFile) {
  return ServiceNameFrom(confFile, ini::kServiceDisplayName, "Kuvo-Port %s Server");
}

std::string ReadIniString(const std::string& fileName, const std::string& section,
                          const std::string& key, const std::string& def) {
  std::string result = def;
  ScanSection(fileName, section, [&](const std::string& k, const std::string& v) {
    if (!SameText(k, key)) return true;
    result = v;
    return false;
  });
  return result;
}

int ReadIniInteger(const std::string& fileName, const std::string& section,
                   const std::string& key, int def) {
  std::string v = ReadIniString(fileName, section, key, "");
  return StrToIntDef(v, def);
}

std::vector<std::pair<std::string, std::string>> ReadIniSection(const std::string& fileName,
                                                                const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanSection(fileName, section, [&](const std::string& k, const std::string& v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> ReadIniSectionLines(const std::string& fileName,
                                                                     const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanSection(
      fileName, section,
      [&](const std::string& k, const std::string& v) {
        out.emplace_back(k, v);
        return true;
      },
      true);
  return out;
}

std::string ReadIniSectionText(const std::string& fileName, const std::string& section) {
  std::string text;
  for (const auto& [k, v] : ReadIniSection(fileName, section)) text += k + "=" + v + "\r\n";
  return text;
}

}  // namespace kuvo
