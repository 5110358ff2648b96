#include "FreeMemory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

// jemalloc's control call, present when the program is linked with it
// (src/server/CMakeLists.txt); null with the C library's allocator.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace kuvo {

namespace {

std::atomic<int64_t> g_last_trim_ns{0};
std::atomic<bool> g_trim_pending{false};
std::atomic<int> g_trims{0};
std::atomic<bool> g_trim_enabled{true};
// Blocks of this size or more are mapped apart from the heaps.
constexpr int kLargeBlock = 1 << 20;

bool JemallocLinked() { return mallctl != nullptr; }

// Gives every arena's free pages back to the system.
void ReturnToSystem() {
  if (JemallocLinked()) {
    // "arena.<all>.purge": 4096 names every arena.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    ::malloc_trim(0);
  }
}

int64_t TrimClockNs(TTrimClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TTrimClock::time_point NextTrimTime(int64_t lastNs) {
  return TTrimClock::time_point(std::chrono::duration_cast<TTrimClock::duration>(
             std::chrono::nanoseconds(lastNs))) + kMinTrimInterval;
}

}  // namespace

TTrimClock::time_point ReturnFreeMemory() {
  if (!g_trim_enabled.load(std::memory_order_relaxed)) return {};
  g_trim_pending = true;
  return ReturnPendingFreeMemory();
}

TTrimClock::time_point ReturnPendingFreeMemory() {
  if (!g_trim_enabled.load(std::memory_order_relaxed) || !g_trim_pending.load()) return {};
  const int64_t now = TrimClockNs(TTrimClock::now());
  int64_t last = g_last_trim_ns.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kMinTrimInterval).count()) return NextTrimTime(last);
  // Losing the race: another thread trims now, after this request.
  if (!g_last_trim_ns.compare_exchange_strong(last, now)) return {};
  g_trim_pending = false;  // before the trim: what is freed during it asks again
  ReturnToSystem();
  ++g_trims;
  return {};
}

TTrimClock::time_point PendingFreeMemoryTime() {
  if (!g_trim_enabled.load(std::memory_order_relaxed) || !g_trim_pending.load()) return {};
  const int64_t last = g_last_trim_ns.load();
  return last == 0 ? TTrimClock::now() : NextTrimTime(last);
}

int FreeMemoryReturns() { return g_trims.load(); }

bool FreedBlocksWaitForReturn() { return JemallocLinked(); }

void FreeBuffer(std::string& buffer) {
  const bool large = buffer.capacity() >= kLargeBlock;
  if (!large || !JemallocLinked() || !g_trim_enabled.load(std::memory_order_relaxed)) {
    std::string().swap(buffer);
    return;
  }
  // The arena the block came from (not necessarily the calling thread's).
  unsigned arena = 0;
  size_t size = sizeof(arena);
  const void* block = buffer.data();
  const bool found = mallctl("arenas.lookup", &arena, &size, &block, sizeof(block)) == 0;
  std::string().swap(buffer);
  if (!found) return;
  char name[40];
  std::snprintf(name, sizeof(name), "arena.%u.purge", arena);
  mallctl(name, nullptr, nullptr, nullptr, 0);
}

bool PrepareAllocatorArenas() {
  if (!JemallocLinked()) return true;
  // The arenas threads are handed out of ("opt.narenas", ProgramAllocator.cpp);
  // binding the calling thread to one ("thread.arena") makes it when it is
  // missing. The thread goes back to its own arena after.
  // Per-CPU arenas (MALLOC_CONF=percpu_arena:..., for a comparison) bind
  // every thread to its CPU's arena, which jemalloc makes itself: none can
  // be made ahead, and none needs to be.
  const char* perCpu = nullptr;
  size_t perCpuSize = sizeof(perCpu);
  if (mallctl("opt.percpu_arena", &perCpu, &perCpuSize, nullptr, 0) == 0 && perCpu &&
      std::string_view(perCpu) != "disabled")
    return true;
  unsigned arenas = 0;
  size_t size = sizeof(arenas);
  unsigned own = 0;
  size_t ownSize = sizeof(own);
  if (mallctl("opt.narenas", &arenas, &size, nullptr, 0) != 0 ||
      mallctl("thread.arena", &own, &ownSize, nullptr, 0) != 0)
    return false;
  bool made = true;
  for (unsigned i = 0; i < arenas; ++i)
    if (mallctl("thread.arena", nullptr, nullptr, &i, sizeof(i)) != 0) made = false;
  if (mallctl("thread.arena", nullptr, nullptr, &own, sizeof(own)) != 0) made = false;
  return made;
}

uint64_t AddressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t AddressSpaceLimitBelowStartNeed() {
  const uint64_t limit = AddressSpaceLimit();
  return limit != 0 && limit < kStartAddressSpace ? limit : 0;
}

std::string WantOfAddressSpaceText(const std::exception& e, uint64_t limit) {
  if (limit == 0) return "";
  bool want = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  if (const auto* system = dynamic_cast<const std::system_error*>(&e))
    want = system->code() == std::errc::resource_unavailable_try_again ||
           system->code() == std::errc::not_enough_memory;
  if (!want) return "";
  return "too little address space under the address-space limit (ulimit -v, LimitAS=) of " +
         std::to_string(limit >> 20) + " MiB; the program needs " + std::to_string(kStartAddressSpace >> 20) +
         " MiB";
}

void SetReturnFreeMemory(bool on) {
  g_trim_enabled = on;
  // glibc raises its mmap threshold (up to 32 MiB) each time a large block is
  // freed, and its trim threshold to twice that: the request bodies and
  // replies of a burst then come from the threads' heaps, whose free tops a
  // trim does not give back (64 MiB a network thread were seen resident).
  // A fixed threshold keeps large blocks out of the heaps: each goes back to
  // the system when it is freed, at the price of fresh pages for each.
  // jemalloc needs none: its purge reaches every arena.
  if (on && !JemallocLinked()) ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

}  // namespace kuvo
