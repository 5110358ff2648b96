#include "Settings.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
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

// The text of an INI line that counts: trimmed, "" for a blank or comment
// line (";" or "#" first).
std::string IniLineText(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string t = Trim(line);
  return t.empty() || t[0] == ';' || t[0] == '#' ? std::string() : t;
}

// A "[name]" line (t from IniLineText): true with the trimmed name; a "["
// without "]" is no line at all.
bool IniSectionLine(const std::string& t, std::string& name) {
  if (t.empty() || t[0] != '[') return false;
  size_t close = t.find(']');
  name = close == std::string::npos ? std::string() : Trim(std::string_view(t).substr(1, close - 1));
  return true;
}

// The key of a line inside a section: the trimmed text before "=", the
// whole line without one.
std::string IniKey(const std::string& t) {
  return Trim(std::string_view(t).substr(0, std::min(t.find('='), t.size())));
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
    std::string t = IniLineText(std::move(line));
    if (t.empty()) continue;
    std::string name;
    if (IniSectionLine(t, name)) {
      // A section may appear twice; later parts of it are read too.
      if (t.find(']') != std::string::npos) inSection = SameText(name, section);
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
    std::string key = IniKey(t);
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

std::vector<TRepeatedSetting> FindRepeatedSettings(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return {};
  std::vector<TRepeatedSetting> found;        // every section and key, in order of first appearance
  std::map<std::string, size_t> sections, keys;  // upper-cased names -> index in found
  auto note = [&](std::map<std::string, size_t>& index, const std::string& id, TRepeatedSetting entry) {
    auto [it, added] = index.emplace(id, found.size());
    if (added)
      found.push_back(std::move(entry));
    else
      found[it->second].lines.push_back(entry.lines.front());
  };
  std::string line, section;
  bool inSection = false;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string t = IniLineText(std::move(line));
    if (t.empty()) continue;
    std::string name;
    if (IniSectionLine(t, name)) {
      if (t.find(']') == std::string::npos) continue;
      section = name;
      inSection = true;
      note(sections, UpperCase(name), {name, "", {number}});
      continue;
    }
    const std::string key = inSection ? IniKey(t) : std::string();
    if (!key.empty()) note(keys, UpperCase(section) + "\n" + UpperCase(key), {section, key, {number}});
  }
  std::vector<TRepeatedSetting> repeated;
  for (auto& entry : found)
    if (entry.lines.size() > 1) repeated.push_back(std::move(entry));
  // The sections first, as their notes explain the keys'.
  std::stable_partition(repeated.begin(), repeated.end(), [](const TRepeatedSetting& r) { return r.key.empty(); });
  return repeated;
}

namespace {

// "3 and 40", "3, 40 and 52".
std::string LineList(const std::vector<int>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += i + 1 == lines.size() ? " and " : ", ";
    text += std::to_string(lines[i]);
  }
  return text;
}

// The about box shows every line of [About] in turn (ReadIniSectionLines):
// of a key written twice there, the last line shows.
bool ReadLineByLine(const std::string& section) { return SameText(section, ini::kAbout); }

}  // namespace

std::vector<std::string> RepeatedSettingsNotes(const std::string& fileName) {
  std::vector<std::string> notes;
  for (const TRepeatedSetting& r : FindRepeatedSettings(fileName)) {
    const std::string where = fileName + ": ";
    const std::string lines = "stands at lines " + LineList(r.lines) + "; ";
    if (r.key.empty()) {
      notes.push_back(where + "section [" + r.section + "] " + lines +
                      "the keys of every one are read, a key written in more than one where it stands first");
    } else if (ReadLineByLine(r.section)) {
      notes.push_back(where + "key " + r.key + " of section [" + r.section + "] " + lines + "each line applies in turn: line " +
                      std::to_string(r.lines.back()) + " is the one that shows");
    } else {
      notes.push_back(where + "key " + r.key + " of section [" + r.section + "] " + lines + "line " +
                      std::to_string(r.lines.front()) + " is used, the others are not read");
    }
  }
  return notes;
}

}  // namespace kuvo
