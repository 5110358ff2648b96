/*
 * Keeps INI content as a list of sections, each with a list of entries. Both lists are searched in
 * order with SameText, so letter case is ignored and the first match wins. The constructor reads
 * the whole file and passes it to SetText. Writes go through AddSection and FindEntry, Text
 * renders the content, and UpdateFile rewrites the file with that text.
 */
#include "MemIniFile.h"

#include <fstream>
#include <sstream>

#include "StrUtils.h"

namespace kuvo {

TMemIniFile::TMemIniFile(std::string fileName) : file_name_(std::move(fileName)) {
  if (file_name_.empty()) return;
  std::ifstream in(file_name_, std::ios::binary);
  // A missing or unreadable file leaves the object empty, and no error is raised.
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  SetText(text.str());
}

const TMemIniFile::TSection* TMemIniFile::FindSection(std::string_view name) const {
  for (const TSection& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

TMemIniFile::TSection& TMemIniFile::AddSection(std::string_view name) {
  // Returning the existing section keeps one section per name, so "[main]" and "[Main]" merge.
  if (const TSection* s = FindSection(name)) return const_cast<TSection&>(*s);
  sections_.push_back({std::string(name), {}});
  // The reference stays valid only until the next section is added to sections_.
  return sections_.back();
}

const TMemIniFile::TEntry* TMemIniFile::FindEntry(const TSection& s, std::string_view ident) {
  for (const TEntry& e : s.entries)
    if (SameText(e.name, ident)) return &e;
  return nullptr;
}

std::string TMemIniFile::ReadString(std::string_view section, std::string_view ident, const std::string& def) const {
  const TSection* s = FindSection(section);
  const TEntry* e = s ? FindEntry(*s, ident) : nullptr;
  return e ? e->value : def;
}

void TMemIniFile::WriteString(std::string_view section, std::string_view ident, const std::string& value) {
  TSection& s = AddSection(section);
  if (const TEntry* e = FindEntry(s, ident)) {
    auto* entry = const_cast<TEntry*>(e);
    entry->value = value;
    // Writing to a bare line turns it into a name=value line.
    entry->bare = false;
  } else {
    s.entries.push_back({std::string(ident), value});
  }
}

int32_t TMemIniFile::ReadInteger(std::string_view section, std::string_view ident, int32_t def) const {
  std::string text = ReadString(section, ident, "");
  // An empty value skips parsing and returns def.
  return text.empty() ? def : StrToIntDef(text, def);
}

void TMemIniFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

bool TMemIniFile::ReadBool(std::string_view section, std::string_view ident, bool def) const {
  // For example "2" gives true, "0" gives false, and text that is not a number gives def.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TMemIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

std::string TMemIniFile::Text() const {
  std::string text;
  for (const TSection& s : sections_) {
    text += "[" + s.name + "]\r\n";
    // A bare entry is written as its trimmed line alone, with no "=".
    for (const TEntry& e : s.entries) text += (e.bare ? e.name : e.name + "=" + e.value) + "\r\n";
    text += "\r\n";
  }
  return text;
}

void TMemIniFile::SetText(std::string_view text) {
  sections_.clear();
  TSection* current = nullptr;
  TStringList lines;
  lines.SetText(text);
  for (int i = 0; i < lines.Count(); ++i) {
    std::string line = Trim(lines.Strings(i));
    if (line.empty() || line[0] == ';') continue;
    // "[ Main ]" opens the section "Main". A later header with the same name continues that
    // section.
    if (line.front() == '[' && line.back() == ']') {
      current = &AddSection(Trim(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    // Lines before any section header have nowhere to go and are dropped.
    if (!current) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      current->entries.push_back({line, "", true});
    } else {
      // A repeated name is kept; look-ups find the first.
      current->entries.push_back(
          {Trim(std::string_view(line).substr(0, eq)), Trim(std::string_view(line).substr(eq + 1)), false});
    }
  }
}

void TMemIniFile::UpdateFile() {
  if (file_name_.empty()) return;
  // Truncating replaces the whole file, so entries removed in memory disappear from disk.
  std::ofstream out(file_name_, std::ios::binary | std::ios::trunc);
  out << Text();
}

}  // namespace kuvo
