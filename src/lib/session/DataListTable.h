#pragma once
// The session's table of grid data lists, addressed by events "DLS_" + list
// name + "_" + event. The table refers to the lists weakly; they belong to the
// objects that made them. A list that is freed without being removed drops
// out of the table by itself: no event can reach it afterwards.
//
// Not synchronised: used only under the owning session's lock.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo {

// What the dispatcher needs of a grid data list: the grid's server half
// implements it and acts on the grid events addressed to it. Each list carries
// a token that lives exactly as long as the list; the table keeps only weak
// references to it.
class IDataListServer {
 public:
  IDataListServer() : alive_(std::make_shared<IDataListServer*>(this)) {}
  // A copy is another list with its own token.
  IDataListServer(const IDataListServer&) : IDataListServer() {}
  IDataListServer& operator=(const IDataListServer&) { return *this; }
  virtual ~IDataListServer() = default;
  // `event` is the part of the event name after its last "_" (such as
  // "OnGetData"); INPUT holds the event's values.
  virtual void HandleGridEvent(const std::string& event) = 0;
  std::weak_ptr<IDataListServer*> Lifetime() const { return alive_; }

 private:
  std::shared_ptr<IDataListServer*> alive_;
};

class TDataListTable {
 public:
  // Appends; a second list of the same name is appended too and never found
  // while the first lives.
  void Add(std::string name, IDataListServer* list);
  // Removes the first entry with the name whose list lives; false when there
  // is none.
  bool Remove(std::string_view name);
  // The first living list with the name (letter case ignored), or nullptr.
  IDataListServer* Find(std::string_view name);
  // The entries whose lists live.
  int Count();

 private:
  struct Entry {
    std::string name;
    std::weak_ptr<IDataListServer*> list;
  };
  // Drops the entries of freed lists.
  void Prune();
  std::vector<Entry> entries_;
};

// Splits "DLS_<list>_<event>" at its last "_": the list name between "DLS_"
// and that "_", and the event after it. A name whose last "_" is the one of
// "DLS_" gives an empty list name.
std::pair<std::string, std::string> SplitGridEventName(std::string_view name);

}  // namespace kuvo
