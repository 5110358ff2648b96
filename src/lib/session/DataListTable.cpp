#include "DataListTable.h"

#include "StrUtils.h"

namespace kuvo {

bool TDataListTable::Remove(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (SameText(it->first, name)) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

IDataListServer* TDataListTable::Find(std::string_view name) const {
  for (const auto& [entryName, list] : entries_) {
    if (SameText(entryName, name)) return list;
  }
  return nullptr;
}

std::pair<std::string, std::string> SplitGridEventName(std::string_view name) {
  constexpr size_t kPrefix = 4;  // "DLS_"
  size_t last = name.rfind('_');
  if (last == std::string_view::npos) return {"", ""};
  std::string event(name.substr(last + 1));
  if (last <= kPrefix) return {"", event};
  return {std::string(name.substr(kPrefix, last - kPrefix)), event};
}

}  // namespace kuvo
