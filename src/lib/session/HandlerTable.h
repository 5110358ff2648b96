#pragma once
// A table from event names to handlers, sorted by name without letter case
// (ASCII folding) and searched by binary search. Used by the shared server
// forms (the first registration of a name wins) and by every session (a new
// registration replaces the old one).
//
// Not synchronised: a form's table is filled by its constructor and only read
// afterwards; a session's table is used only under that session's lock.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

class TServerUser;

// A handler gets the session the event belongs to (the sender is always that
// session). A handler that belongs to an object captures it.
using TEventHandler = std::function<void(TServerUser& user)>;

enum class THandlerDuplicates { kKeepFirst, kReplace };

class THandlerTable {
 public:
  explicit THandlerTable(THandlerDuplicates duplicates) : duplicates_(duplicates) {}

  void Register(std::string_view name, TEventHandler handler);
  // Removes the name; nothing when it is not there.
  void Unregister(std::string_view name);
  // The handler registered under the name, or nullptr. The pointer stays
  // valid until the table is changed.
  const TEventHandler* Find(std::string_view name) const;
  int Count() const { return static_cast<int>(entries_.size()); }
  // The registered names in table order (sorted without letter case).
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    TEventHandler handler;
  };
  // First entry whose name is not less than `name`.
  std::vector<Entry>::const_iterator LowerBound(std::string_view name) const;

  THandlerDuplicates duplicates_;
  std::vector<Entry> entries_;
};

}  // namespace kuvo
