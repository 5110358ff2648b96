#pragma once
// The Firebird client is kept out of want of memory. The client does not
// survive an allocation that fails inside a call (it faults there, and the
// program ends), so no work is started on it while the process's free
// address space (under its limit, RLIMIT_AS) is below a reserve: a statement
// is not prepared, executed or opened, a transaction not started and a
// connection not opened. The caller gets an EDatabaseError that names the
// want of memory, as for any other refused call (nothing is asked of the
// database, so nothing of its state changes); the next call tries again.
// Calls that end work (fetching the rest of an open result, commit,
// rollback, closing and freeing) are not refused: refusing them would keep
// what they free. Without a limit nothing is refused.
#include <cstddef>
#include <cstdint>

namespace kuvo {

// What one call of the client may take at most, with the other threads'
// needs meanwhile (the pool's worker threads and the save's compressor
// threads keep reserves of their own before they start).
inline constexpr uint64_t kDatabaseAddressSpace = uint64_t{24} << 20;

// The message of a call refused for want of memory; shown to users.
inline constexpr const char* kDatabaseMemoryMessage =
    "The server is short of memory: the database was not asked. Please try again later.";

// Throws EDatabaseError(kDatabaseMemoryMessage, isc_virmemexh) when less
// than kDatabaseAddressSpace of address space is left. Thread-safe.
void RefuseDatabaseWorkWithoutMemory();

// How many of `wanted` threads may start beside the database work: the
// address space left keeps a call's reserve once each has its room
// (kThreadAddressSpace: its stack and what its work allocates). Counted
// once, before any of them starts; the work of those that may not runs on
// the thread that asked, or is refused. `wanted` without a limit.
// Thread-safe.
size_t ThreadsBesideDatabaseWork(size_t wanted);

// How many database calls RefuseDatabaseWorkWithoutMemory refused on the
// calling thread: a caller compares it before and after its work to tell
// whether want of memory failed a step of it.
uint64_t DatabaseMemoryRefusalsOfThisThread();

// For tests: the address space left as probe() gives it, in place of the
// process's (null: the process's again). Thread-safe.
void SetDatabaseMemoryProbe(uint64_t (*probe)());

}  // namespace kuvo
