/*
 * Keeps the session's name-to-grid entries as weak references and prunes the entries of freed
 * grids before every operation, so Remove, Find and Count see only living lists.
 */
#include "DataListTable.h"

#include "StrUtils.h"

namespace kuvo {

void TDataListTable::Add(std::string name, IDataListServer* list) {
  Prune();
  entries_.push_back(Entry{std::move(name), list->Lifetime()});
}

void TDataListTable::Prune() {
  std::erase_if(entries_, [](const Entry& e) { return e.list.expired(); });
}

bool TDataListTable::Remove(std::string_view name) {
  Prune();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (SameText(it->name, name)) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

IDataListServer* TDataListTable::Find(std::string_view name) {
  Prune();
  for (const Entry& entry : entries_) {
    if (!SameText(entry.name, name)) continue;
    // The lock fails only for a list freed since the pruning above; such an entry is skipped.
    if (auto list = entry.list.lock()) return *list;
  }
  return nullptr;
}

int TDataListTable::Count() {
  Prune();
  return static_cast<int>(entries_.size());
}

std::pair<std::string, std::string> SplitGridEventName(std::string_view name) {
  constexpr size_t kPrefix = 4;  // "DLS_"
  // Splitting at the last "_" lets list names contain "_": "DLS_my_grid_OnSort" gives "my_grid"
  // and "OnSort".
  size_t last = name.rfind('_');
  if (last == std::string_view::npos) return {"", ""};
  std::string event(name.substr(last + 1));
  // The first four characters are skipped without being checked; "DLS_OnSort" gives an empty list
  // name.
  if (last <= kPrefix) return {"", event};
  return {std::string(name.substr(kPrefix, last - kPrefix)), event};
}

}  // namespace kuvo
