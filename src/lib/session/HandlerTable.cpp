/*
 * Keeps handlers in a vector sorted by CompareText, so Register, Unregister and Find each locate a
 * name with one binary search through LowerBound and then test that entry for an exact CompareText
 * match. Register inserts at the found position, which keeps the order. On a match it either
 * replaces the handler or keeps the old one, as the duplicates mode says.
 */
#include "HandlerTable.h"

#include <algorithm>

#include "StrUtils.h"

namespace kuvo {

std::vector<THandlerTable::Entry>::const_iterator THandlerTable::LowerBound(
    std::string_view name) const {
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const Entry& e, std::string_view n) { return CompareText(e.name, n) < 0; });
}

void THandlerTable::Register(std::string_view name, TEventHandler handler) {
  auto it = LowerBound(name);
  if (it != entries_.end() && CompareText(it->name, name) == 0) {
    if (duplicates_ == THandlerDuplicates::kReplace) {
      // LowerBound returns a const_iterator, so the entry is reached by its index to write its
      // handler.
      entries_[static_cast<size_t>(it - entries_.begin())].handler = std::move(handler);
    }
    return;
  }
  entries_.insert(it, Entry{std::string(name), std::move(handler)});
}

void THandlerTable::Unregister(std::string_view name) {
  auto it = LowerBound(name);
  if (it != entries_.end() && CompareText(it->name, name) == 0) entries_.erase(it);
}

const TEventHandler* THandlerTable::Find(std::string_view name) const {
  auto it = LowerBound(name);
  if (it != entries_.end() && CompareText(it->name, name) == 0) return &it->handler;
  return nullptr;
}

std::vector<std::string> THandlerTable::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

}  // namespace kuvo
