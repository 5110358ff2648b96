#pragma once
// The session's table of grid data lists, addressed by events "DLS_" + list
// name + "_" + event. The table refers to the lists; they belong to the
// objects that made them, which remove them before freeing them.
//
// Not synchronised: used only under the owning session's lock.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo {

// What the dispatcher needs of a grid data list: the grid's server half
// implements it and acts on the grid events addressed to it.
class IDataListServer {
 public:
  virtual ~IDataListServer() = default;
  // `event` is the part of the event name after its last "_" (such as
  // "OnGetData"); INPUT holds the event's values.
  virtual void HandleGridEvent(const std::string& event) = 0;
};

class TDataListTable {
 public:
  // Appends; a second list of the same name is appended too and never found.
  void Add(std::string name, IDataListServer* list) { entries_.emplace_back(std::move(name), list); }
  // Removes the first entry with the name; false when there is none.
  bool Remove(std::string_view name);
  // The first list with the name (letter case ignored), or nullptr.
  IDataListServer* Find(std::string_view name) const;
  int Count() const { return static_cast<int>(entries_.size()); }

 private:
  std::vector<std::pair<std::string, IDataListServer*>> entries_;
};

// Splits "DLS_<list>_<event>" at its last "_": the list name between "DLS_"
// and that "_", and the event after it. A name whose last "_" is the one of
// "DLS_" gives an empty list name.
std::pair<std::string, std::string> SplitGridEventName(std::string_view name);

}  // namespace kuvo
