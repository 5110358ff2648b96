#pragma once
// An ordered list of named Variant values: the type of a session's INPUT,
// OUTPUT and Cache lists. Names are compared without letter case (ASCII
// folding); a name may occur more than once, Add never looks for it, and every
// look-up finds the first entry with the name. The list owns copies of the
// values it holds; values read from it are copies too.
//
// No lock: a session's lists are used only under that session's lock.
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"

namespace kuvo {

// The holder of one list value: a copy of the value it was created with.
class TVarObject {
 public:
  explicit TVarObject(Variant value) : value_(std::move(value)) {}
  const Variant& Value() const { return value_; }
  void SetValue(Variant value) { value_ = std::move(value); }

 private:
  Variant value_;
};

class TVarList {
 public:
  int Count() const { return static_cast<int>(entries_.size()); }
  // REQUIRES: 0 <= index < Count(); EListError otherwise.
  const std::string& Names(int index) const;
  const TVarObject& Objects(int index) const;
  // Index of the first entry with the name, -1 when there is none.
  int IndexOf(std::string_view name) const;

  // Appends a new entry (never replaces); returns its index.
  int Add(std::string name, Variant value);
  // A copy of the first entry's value; Unassigned when the name is missing.
  Variant GetValue(std::string_view name) const;
  // Replaces the first entry's value; does nothing when the name is missing.
  void SetValue(std::string_view name, Variant value);
  // REQUIRES: 0 <= index < Count().
  void Delete(int index);
  void Clear() { entries_.clear(); }
  // Room for n entries in all (a list about to be filled).
  void Reserve(size_t n) { entries_.reserve(n); }

 private:
  struct Entry {
    std::string name;
    TVarObject object;
  };
  void CheckIndex(int index) const;
  std::vector<Entry> entries_;
};

}  // namespace kuvo
