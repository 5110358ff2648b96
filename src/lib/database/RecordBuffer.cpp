/*
 * Blocks of 2 MiB or more are aligned to 2 MiB and rounded up, so 3 MiB takes 4 MiB, and they get
 * a huge-page hint.
 */
#include "RecordBuffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace kuvo {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUp(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* AllocateLargeBlock(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  void* p = std::aligned_alloc(kHugePage, RoundUp(bytes));
  if (!p) throw std::bad_alloc();
  madvise(p, RoundUp(bytes), MADV_HUGEPAGE);  // a hint; ignored where unsupported
  return p;
}

void FreeLargeBlock(void* p, size_t bytes) {
  // bytes alone picks the release, so it must match the allocation's size.
  if (bytes < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace kuvo
