// Large blocks that threads free go back to the system: request bodies grow
// by doubling on the network threads and replies are built on the workers,
// and neither may stay resident in a thread's heap once freed and the
// program has returned its free memory. With the C library's allocator they
// go back at once, without a trim; with jemalloc (the program's allocator,
// the second build of this test) they wait for that return, a purge of every
// arena. And threads that start without room for their first allocation
// fail alone, never the process. These programs are built without a
// sanitizer: a sanitizer brings an allocator of its own, and it is the
// program's that is checked here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The address space the process maps now (VmSize), 0 when unread. No
// allocation: it runs where there is no room.
size_t MappedBytes() {
  char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "VmSize:");
  return at ? std::strtoull(at + 7, nullptr, 10) * 1024 : 0;
}

// A thread's work: a few blocks of a few pages, as far as there is room.
void* AllocateSome(void*) {
  void* blocks[32];
  int made = 0;
  for (int i = 0; i < 32; ++i) {
    void* block = std::malloc(4096 * (1 + i % 7));
    if (!block) break;
    std::memset(block, 1, 64);
    blocks[made++] = block;
  }
  for (int i = 0; i < made; ++i) std::free(blocks[i]);
  return nullptr;
}

// Under an address-space limit with little room left (memory held moves
// the edge up and down a megabyte at a time), rounds of threads start and
// allocate; a thread or a block without room fails alone. The exit code:
// 0 when every round ran, 2 when the arenas could not be made, 3 when the
// limit could not be set.
int StartThreadsAtTheEdge() {
  // What the program does first.
  if (!PrepareAllocatorArenas()) return 2;
  const size_t base = MappedBytes();
  const rlimit limit{base + (48u << 20), base + (48u << 20)};
  if (base == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  constexpr int kHeld = 64;
  void* held[kHeld];
  int holding = 0;
  while (holding < kHeld && MappedBytes() < base + (40u << 20)) {
    held[holding] = std::malloc(1 << 20);
    if (!held[holding]) break;
    ++holding;
  }
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 256 << 10);
  for (int round = 0; round < 100; ++round) {
    pthread_t threads[40];
    int started = 0;
    for (int i = 0; i < 40; ++i)
      if (::pthread_create(&threads[started], &attributes, AllocateSome, nullptr) == 0) ++started;
    for (int i = 0; i < started; ++i) ::pthread_join(threads[i], nullptr);
    if (round % 2 == 1 && holding > 0) {
      std::free(held[--holding]);
    } else if (holding < kHeld) {
      held[holding] = std::malloc(1 << 20);
      if (held[holding]) ++holding;
    }
  }
  return 0;
}

// A thread that starts when the address space is nearly taken may fail to
// start or to allocate, but never ends the process: with jemalloc, a
// thread's first allocation made an arena of its own, and one without room
// for it followed the arena it had not made (SIGSEGV) until the program
// made its arenas at its start.
TEST(KUVO_ARENA_SUITE, ThreadsStartingWithoutRoomNeverEndTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(StartThreadsAtTheEdge());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kuvo
