#pragma once
// An INI file held in memory: sections in brackets with name=value lines,
// sections and names compared without letter case, kept in their first order.
// The content is read from and written as text (lines ended by CR LF, an
// empty line after each section); UpdateFile writes it to the file name,
// which subclasses replace with a store of their own. Comments (lines
// starting with ";") and lines before the first section are dropped when the
// text is read.
//
// Not synchronised: an object belongs to one session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StringList.h"

namespace kuvo {

class TMemIniFile {
 public:
  // The text of fileName when the file exists; empty otherwise.
  explicit TMemIniFile(std::string fileName = "");
  virtual ~TMemIniFile() = default;
  TMemIniFile(const TMemIniFile&) = delete;
  TMemIniFile& operator=(const TMemIniFile&) = delete;

  const std::string& FileName() const { return file_name_; }

  std::string ReadString(std::string_view section, std::string_view ident, const std::string& def) const;
  void WriteString(std::string_view section, std::string_view ident, const std::string& value);
  // Decimal, or hexadecimal after "$" or "0x"; def when missing or no number.
  int32_t ReadInteger(std::string_view section, std::string_view ident, int32_t def) const;
  void WriteInteger(std::string_view section, std::string_view ident, int32_t value);
  // A number other than 0 is true; def when missing or no number.
  bool ReadBool(std::string_view section, std::string_view ident, bool def) const;
  void WriteBool(std::string_view section, std::string_view ident, bool value);  // "1" or "0"

  void Clear() { sections_.clear(); }

  std::string Text() const;
  void SetText(std::string_view text);

  // Writes the content to the file name (nothing without one); subclasses
  // store it elsewhere.
  virtual void UpdateFile();

 private:
  struct TEntry {
    std::string name;
    std::string value;
    bool bare = false;  // a line without "=", written back as it was
  };
  struct TSection {
    std::string name;
    std::vector<TEntry> entries;
  };
  const TSection* FindSection(std::string_view name) const;
  TSection& AddSection(std::string_view name);
  static const TEntry* FindEntry(const TSection& s, std::string_view ident);

  std::string file_name_;
  std::vector<TSection> sections_;
};

}  // namespace kuvo
