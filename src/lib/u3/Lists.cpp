/*
 * Implements the list classes. TSList keeps its values in a vector and sends each ordinary change
 * through CheckIndex and the virtual Notify, while its raw AddItem and SetItem write without
 * notifying. TArrayList keeps unowned object pointers and checks its own bounds. Out-of-range
 * indexes, counts and capacities end in EListError.
 */
#include "Lists.h"

#include <string>
#include <utility>

#include "Errors.h"

namespace kuvo {

namespace {

[[noreturn]] void IndexError(int index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

void TSList::CheckIndex(int index, int limit) const {
  // The limit is exclusive: Insert passes Count() + 1 so that index Count (appending) is accepted,
  // while reads and writes pass Count().
  if (index < 0 || index >= limit) IndexError(index);
}

void TSList::SetCapacity(int capacity) {
  if (capacity < Count()) throw EListError("List capacity out of bounds (" +
                                           std::to_string(capacity) + ")");
  // A request above the current capacity reserves it; any smaller request (still at least Count)
  // shrinks the storage to fit the values, so the capacity may end up below the request.
  if (capacity > Capacity()) items_.reserve(static_cast<size_t>(capacity));
  else items_.shrink_to_fit();
}

void TSList::SetCount(int count) {
  if (count < 0) throw EListError("List count out of bounds (" + std::to_string(count) + ")");
  while (Count() > count) Delete(Count() - 1);
  items_.resize(static_cast<size_t>(count), 0);
}

int TSList::Add(intptr_t value) {
  items_.push_back(value);
  Notify(value, TListNotification::lnAdded);
  return Count() - 1;
}

void TSList::Insert(int index, intptr_t value) {
  CheckIndex(index, Count() + 1);
  items_.insert(items_.begin() + index, value);
  Notify(value, TListNotification::lnAdded);
}

void TSList::Delete(int index) {
  CheckIndex(index, Count());
  // The value is read before the erase so that it can still be passed to Notify.
  intptr_t value = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  Notify(value, TListNotification::lnDeleted);
}

int TSList::Remove(intptr_t value) {
  int index = IndexOf(value);
  if (index >= 0) Delete(index);
  return index;
}

void TSList::Clear() {
  while (Count() > 0) Delete(Count() - 1);
  items_.shrink_to_fit();
}

int TSList::IndexOf(intptr_t value) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == value) return static_cast<int>(i);
  return -1;
}

void TSList::Exchange(int a, int b) {
  CheckIndex(a, Count());
  CheckIndex(b, Count());
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
}

void TSList::Put(int index, intptr_t value) {
  CheckIndex(index, Count());
  intptr_t old = items_[static_cast<size_t>(index)];
  // Storing the same value again sends no notification.
  if (old == value) return;
  Notify(old, TListNotification::lnDeleted);
  items_[static_cast<size_t>(index)] = value;
  Notify(value, TListNotification::lnAdded);
}

intptr_t TSList::GetItem(int index) const {
  CheckIndex(index, Count());
  return items_[static_cast<size_t>(index)];
}

int TSList::AddItem(intptr_t value) {
  items_.push_back(value);
  return Count() - 1;
}

void TSList::InsertItem(int index, intptr_t value) { Insert(index, value); }

void TSList::SetItem(int index, intptr_t value) {
  // Checked although callers promise a valid index: an unchecked write would
  // corrupt memory instead of failing.
  CheckIndex(index, Count());
  items_[static_cast<size_t>(index)] = value;
}

TArrayList::TArrayList(int count) { SetCount(count); }

void TArrayList::SetCount(int count) {
  if (count < 0) throw EListError("List count out of bounds (" + std::to_string(count) + ")");
  items_.resize(static_cast<size_t>(count), nullptr);
}

TKuvoObject* TArrayList::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) IndexError(index);
  return items_[static_cast<size_t>(index)];
}

void TArrayList::SetItem(int index, TKuvoObject* item) {
  if (index < 0 || index >= GetCount()) IndexError(index);
  items_[static_cast<size_t>(index)] = item;
}

}  // namespace kuvo
