#pragma once
// What the process gives back to the system of the memory it freed: the
// trims of the allocator's free memory and the placement of large blocks.
// No dependency but the C library (jemalloc's control call is used when the
// program is linked with it), so that a program built without a sanitizer
// (which would replace the allocator) can check it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace kuvo {

// Gives the allocator's free memory back to the system (malloc_trim, or a
// purge of every arena when the program is linked with jemalloc), at
// most once in kMinTrimInterval. The pool calls it when its last busy worker
// goes to sleep and when a worker retires, the session list when sessions
// end: the memory of a burst of requests and sessions does not stay with the
// process. A trim asked too soon after the last one is not dropped but stays
// pending: the result is the time from which ReturnPendingFreeMemory does
// it (unless a trim runs meanwhile), the epoch when nothing is left to do
// (trimmed, another thread trims right now, or trimming is off). The caller
// that was asked to trim waits for that time itself (a sleeping worker, a
// retiring one, the session list's idle thread), so that the trim when the
// pool last falls idle is never lost. Thread-safe; never blocks on a lock.
using TTrimClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kMinTrimInterval{1000};
TTrimClock::time_point ReturnFreeMemory();
// Does the pending trim when its time has come; the same result.
TTrimClock::time_point ReturnPendingFreeMemory();
// When the pending trim may run, the epoch when none is pending.
TTrimClock::time_point PendingFreeMemoryTime();
// Trims done since the start (statistics and tests).
int FreeMemoryReturns();
// On by default; the "SOAPReturnFreeMemory" setting 0 turns it off (for
// comparisons). On with the C library's allocator, it also has blocks of
// 1 MiB or more allocated apart from the heaps (a fixed mmap threshold), so
// that they go back when freed, since a trim cannot cut a thread heap's top.
// jemalloc keeps freed blocks for reuse until ReturnFreeMemory purges them.
void SetReturnFreeMemory(bool on);
// True when freed large blocks stay until ReturnFreeMemory (jemalloc);
// false when they go back as they are freed (the C library's allocator with
// the fixed threshold).
bool FreedBlocksWaitForReturn();
// Frees the buffer's block; one of 1 MiB or more goes back to the system
// at once with jemalloc too (its arena's free pages are purged), as with
// the fixed threshold. For the request bodies: a burst of bodies on the
// network threads then does not pile up in their arenas until the next
// return. Thread-safe; no lock of the program's.
void FreeBuffer(std::string& buffer);

// Makes every arena jemalloc hands threads out of, while the process has
// room. jemalloc makes them one by one as threads first allocate, and a
// thread that first allocates when the address space (RLIMIT_AS) has no
// room for a new arena ends the process (jemalloc 5.3 follows the arena it
// failed to make). Made at the start, the arenas are shared out among the
// threads that start later, and none is made under want of memory. Called
// once, early in main; with the C library's allocator it does nothing.
// False when an arena could not be made (the process has no room already).
// With per-CPU arenas (MALLOC_CONF percpu_arena) jemalloc binds each thread
// to its CPU's arena: nothing is made ahead, and the result is true.
bool PrepareAllocatorArenas();

// The address space the program keeps for its stop under a limit
// (RLIMIT_AS) from its start on: a database call's reserve (24 MiB) and a
// thread's room (12 MiB), so that the stop's writes are not refused for
// want of what the sessions took.
inline constexpr uint64_t kStopAddressSpace = uint64_t{36} << 20;
// The address space the program needs to start and serve: what it maps at
// its start with both transports (its libraries, the allocator's arenas,
// the threads' stacks, the ORB's) and the stop's reserve, a first session
// through a database server, its login and its save (the client's calls
// keep the database's reserve free beside them), and a margin for the
// worker threads a busy machine adds. Measured with the sample home: a
// first session logs in and saves from 277 MiB on in a quiet run (274 MiB:
// its save is refused as short of memory); at 288 MiB one run in eight
// under load had its login refused, none of 25 at 300 MiB. The embedded
// database engine needs about 90 MiB more for its first session and a few
// MiB for each further one.
inline constexpr uint64_t kStartAddressSpace = (uint64_t{264} << 20) + kStopAddressSpace;
// The process's address-space limit (RLIMIT_AS, soft) when it is below
// kStartAddressSpace, else 0.
uint64_t AddressSpaceLimitBelowStartNeed();
// Why a part of the program (a transport) could not start, when the
// failure e is want of address space (no memory, or no thread could be
// made) under the address-space limit `limit` (bytes; 0: none): a text
// that says so and names the limit; "" otherwise.
std::string WantOfAddressSpaceText(const std::exception& e, uint64_t limit);
// The process's address-space limit (RLIMIT_AS, soft) in bytes; 0 without one.
uint64_t AddressSpaceLimit();

}  // namespace kuvo
