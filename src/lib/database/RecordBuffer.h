#pragma once
// The fetched records of a query, stored flat: `width` values per record in
// one array, so that fetching and appending allocate only when the array
// grows, and a reopened query reuses the array of its earlier records.
//
// A large array is allocated in huge pages where the system offers them on
// request: the first touch of fresh memory is what buffering a big result
// costs most (every 4 KB page faults once), and a huge page faults once per
// 2 MB. Not synchronised; owned by its query.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "DbValue.h"

namespace kuvo {

// Allocates blocks of 2 MB and more aligned to 2 MB and advised for huge
// pages; smaller blocks as usual.
void* AllocateLargeBlock(size_t bytes);
void FreeLargeBlock(void* p, size_t bytes);

template <typename T>
struct TLargeBlockAllocator {
  using value_type = T;
  TLargeBlockAllocator() = default;
  template <typename U>
  TLargeBlockAllocator(const TLargeBlockAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLargeBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLargeBlock(p, n * sizeof(T)); }
  friend bool operator==(const TLargeBlockAllocator&, const TLargeBlockAllocator&) { return true; }
};

class TRecordBuffer {
 public:
  // Drops every record and sets the number of values per record. The
  // array's capacity is kept for the next records.
  void Reset(size_t width) {
    cells_.clear();
    width_ = width;
    count_ = 0;
  }
  size_t Width() const { return width_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The values of a record. REQUIRES: row < size(). Valid until the buffer
  // changes.
  TDbValue* operator[](size_t row) { return cells_.data() + row * width_; }
  const TDbValue* operator[](size_t row) const { return cells_.data() + row * width_; }

  // A new last record of null values.
  TDbValue* AppendRow() {
    cells_.resize(cells_.size() + width_);
    return (*this)[count_++];
  }
  void PopBack() {
    cells_.resize(cells_.size() - width_);
    --count_;
  }
  // Moves the values of record (width values) in before position pos.
  void Insert(size_t pos, std::vector<TDbValue>& record) {
    cells_.insert(cells_.begin() + Offset(pos), std::make_move_iterator(record.begin()),
                  std::make_move_iterator(record.end()));
    ++count_;
  }
  void Assign(size_t pos, std::vector<TDbValue>& record) {
    std::move(record.begin(), record.end(), (*this)[pos]);
  }
  void Erase(size_t pos) {
    auto first = cells_.begin() + Offset(pos);
    cells_.erase(first, first + static_cast<std::ptrdiff_t>(width_));
    --count_;
  }

 private:
  std::ptrdiff_t Offset(size_t row) const { return static_cast<std::ptrdiff_t>(row * width_); }

  std::vector<TDbValue, TLargeBlockAllocator<TDbValue>> cells_;
  size_t width_ = 0;
  size_t count_ = 0;
};

}  // namespace kuvo
