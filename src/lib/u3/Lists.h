#pragma once
// Small lists of the class library's kind: TSList, a list of pointer-sized
// values with the ordinary list operations and four raw ones that bypass the
// change notification; TLList, the same used for 32-bit integers; TArrayList,
// an array of object references of settable length that owns nothing.
//
// None of them is synchronised; the owner guards a list shared between threads.
#include <cstdint>
#include <vector>

#include "ClassInfo.h"

namespace kuvo {

enum class TListNotification { lnAdded, lnExtracted, lnDeleted };

class TSList {
 public:
  TSList() = default;
  virtual ~TSList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  int Capacity() const { return static_cast<int>(items_.capacity()); }
  void SetCapacity(int capacity);  // never below Count
  // Grows with zero values or drops values from the end.
  void SetCount(int count);

  // The ordinary operations; they report every change through Notify.
  int Add(intptr_t value);
  void Insert(int index, intptr_t value);  // 0..Count
  void Delete(int index);
  int Remove(intptr_t value);  // index it had, -1 when absent
  void Clear();
  int IndexOf(intptr_t value) const;
  void Exchange(int a, int b);
  intptr_t Get(int index) const { return GetItem(index); }
  void Put(int index, intptr_t value);
  intptr_t First() const { return GetItem(0); }
  intptr_t Last() const { return GetItem(Count() - 1); }

  // The raw operations.
  intptr_t GetItem(int index) const;  // EListError outside 0..Count-1
  int AddItem(intptr_t value);        // no notification; returns the index
  void InsertItem(int index, intptr_t value);  // as Insert, with notification
  void SetItem(int index, intptr_t value);     // no notification; range-checked

  const std::vector<intptr_t>& Items() const { return items_; }

 protected:
  // Called after a value was added and before one is removed.
  virtual void Notify(intptr_t /*value*/, TListNotification /*action*/) {}
  void CheckIndex(int index, int limit) const;

 private:
  std::vector<intptr_t> items_;
};

// A TSList of 32-bit integers (column widths, indexes of dictionaries).
class TLList : public TSList {};

// References to objects that somebody else owns; entries may be empty.
class TArrayList : public TKuvoObject {
  KUVO_CLASS_INFO(TArrayList, TKuvoObject)

 public:
  explicit TArrayList(int count = 0);

  int GetCount() const { return static_cast<int>(items_.size()); }
  void SetCount(int count);  // adds empty entries or drops entries at the end
  TKuvoObject* GetItem(int index) const;  // EListError outside 0..Count-1
  void SetItem(int index, TKuvoObject* item);  // the old object is not freed

 private:
  std::vector<TKuvoObject*> items_;  // not owned
};

}  // namespace kuvo
