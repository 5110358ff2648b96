/*
 * Measures the address space left against the reserve of one database call. The measure comes from
 * the test probe when one is set, or else from AddressSpaceLeft. Refusals are counted per thread.
 */
#include "DatabaseMemory.h"

#include <ibase.h>

#include <algorithm>
#include <atomic>

#include "DatabaseError.h"
#include "ProcessUtils.h"

namespace kuvo {

namespace {
std::atomic<uint64_t (*)()> g_probe{nullptr};
thread_local uint64_t t_refusals = 0;

uint64_t Left() {
  uint64_t (*probe)() = g_probe.load(std::memory_order_relaxed);
  return probe ? probe() : AddressSpaceLeft();
}
}  // namespace

size_t ThreadsBesideDatabaseWork(size_t wanted) {
  const uint64_t left = Left();
  if (left < kDatabaseAddressSpace) return 0;
  // For example, 40 MiB left minus the 24 MiB reserve leaves 16 MiB, which is divided by
  // kThreadAddressSpace and capped at wanted.
  return static_cast<size_t>(std::min<uint64_t>(wanted, (left - kDatabaseAddressSpace) / kThreadAddressSpace));
}

void RefuseDatabaseWorkWithoutMemory() {
  if (Left() >= kDatabaseAddressSpace) return;
  ++t_refusals;
  throw EDatabaseError(kDatabaseMemoryMessage, isc_virmemexh);
}

uint64_t DatabaseMemoryRefusalsOfThisThread() { return t_refusals; }

void SetDatabaseMemoryProbe(uint64_t (*probe)()) { g_probe = probe; }

}  // namespace kuvo
