/*
 * Stores entries in a vector in insertion order. Every name look-up is a linear SameText scan that
 * stops at the first match, so GetValue and SetValue touch only the earliest entry with a name.
 * Index access goes through CheckIndex, which raises EListError.
 */
#include "VarList.h"

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

void TVarList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TVarList::Names(int index) const {
  CheckIndex(index);
  return entries_[static_cast<size_t>(index)].name;
}

const TVarObject& TVarList::Objects(int index) const {
  CheckIndex(index);
  return entries_[static_cast<size_t>(index)].object;
}

int TVarList::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameText(entries_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

int TVarList::Add(std::string name, Variant value) {
  entries_.push_back(Entry{std::move(name), TVarObject(std::move(value))});
  return Count() - 1;
}

Variant TVarList::GetValue(std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) return Variant();
  return entries_[static_cast<size_t>(i)].object.Value();
}

void TVarList::SetValue(std::string_view name, Variant value) {
  int i = IndexOf(name);
  if (i >= 0) entries_[static_cast<size_t>(i)].object.SetValue(std::move(value));
}

void TVarList::Delete(int index) {
  CheckIndex(index);
  // Later entries move down by one, so indexes taken before a Delete shift.
  entries_.erase(entries_.begin() + index);
}

}  // namespace kuvo
