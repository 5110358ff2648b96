#include "DatabaseMemory.h"

#include <ibase.h>

#include <atomic>

#include "DatabaseError.h"
#include "ProcessUtils.h"

namespace kuvo {

namespace {
std::atomic<uint64_t (*)()> g_probe{nullptr};
thread_local uint64_t t_refusals = 0;
}  // namespace

void RefuseDatabaseWorkWithoutMemory() {
  uint64_t (*probe)() = g_probe.load(std::memory_order_relaxed);
  if ((probe ? probe() : AddressSpaceLeft()) >= kDatabaseAddressSpace) return;
  ++t_refusals;
  throw EDatabaseError(kDatabaseMemoryMessage, isc_virmemexh);
}

uint64_t DatabaseMemoryRefusalsOfThisThread() { return t_refusals; }

void SetDatabaseMemoryProbe(uint64_t (*probe)()) { g_probe = probe; }

}  // namespace kuvo
