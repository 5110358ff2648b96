#pragma once
// The process-wide list of loaded dictionaries, by file name (letter case
// ignored), in load order; it owns them.
//
// Thread safety: dictionaries are added and removed at start-up and shut-down,
// before and after the sessions run; in between every thread reads the list
// and its dictionaries without a lock. Add and Remove REQUIRE that no
// translation runs.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dictionary.h"

namespace kuvo {

class TLangSession {
 public:
  // -1 when the name is listed already; else a new empty dictionary is
  // appended under the name and its index returned.
  int AddDictionary(const std::string& fileName);
  // Frees and removes the dictionary listed under the name; nothing when absent.
  void RemoveDictionary(std::string_view fileName);
  void Clear() { dictionaries_.clear(); }

  int Count() const { return static_cast<int>(dictionaries_.size()); }
  int IndexOf(std::string_view fileName) const;
  // REQUIRES: 0 <= index < Count().
  TItemSession& Dictionary(int index) const { return *dictionaries_[static_cast<size_t>(index)].second; }
  const std::string& FileName(int index) const { return dictionaries_[static_cast<size_t>(index)].first; }
  TItemSession* Find(std::string_view fileName) const;
  // The column count of the first dictionary; 0 without one.
  int LanguageCount() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TItemSession>>> dictionaries_;
};

// The one list of the process; lives until the process ends.
TLangSession& LangSession();

}  // namespace kuvo
