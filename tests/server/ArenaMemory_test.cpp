// Large blocks that threads free go back to the system: request bodies grow
// by doubling on the network threads and replies are built on the workers,
// and neither may stay resident in a thread's heap once freed and the
// program has returned its free memory. With the C library's allocator they
// go back at once, without a trim; with jemalloc (the program's allocator,
// the second build of this test) they wait for that return, a purge of every
// arena. These programs are built without a sanitizer: a sanitizer brings an
// allocator of its own, and it is the program's that is checked here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FreeMemory.h"

// The suite's name in the build with jemalloc.
#ifndef KUVO_ARENA_SUITE
#define KUVO_ARENA_SUITE ArenaMemoryReturned
#endif

namespace kuvo {
namespace {

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

// A body read in pieces: the buffer doubles up to `bytes` and every page of
// it is written, then freed; a reply of half that size beside it.
void GrowAndFree(size_t bytes) {
  std::string body;
  for (size_t size = 4096; size <= bytes; size *= 2) {
    body.resize(size, 'b');
  }
  std::string reply(bytes / 2, 'r');
  ASSERT_EQ(body.back() + reply.back(), 'b' + 'r');
}

TEST(KUVO_ARENA_SUITE, LargeBlocksFreedOnManyThreadsLeaveNothingResident) {
  SetReturnFreeMemory(true);
  const long before = ResidentBytes();
  ASSERT_GT(before, 0);
  // Two rounds: the C library's own threshold would rise with the first
  // round's frees and keep the second round's blocks in the threads' heaps.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { GrowAndFree(size_t{24} << 20); });
    for (auto& t : threads) t.join();
  }
  if (FreedBlocksWaitForReturn()) ReturnFreeMemory();  // the first return runs at once
  const long after = ResidentBytes();
  EXPECT_LT(after - before, 16L << 20) << "resident before " << (before >> 20) << " MiB, after "
                                       << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace kuvo
