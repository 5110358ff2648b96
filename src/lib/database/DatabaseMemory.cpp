#include "DatabaseMemory.h"

#include <ibase.h>

#include <atomic>

#include "DatabaseError.h"
#include "ProcessUtils.h"

namespace kuvo {

namespace {
std::atomic<uint64_t (*)()> g_probe{nullptr};
}  // namespace

void RefuseDatabaseWorkWithoutMemory() {
  uint64_t (*probe)() = g_probe.load(std::memory_order_relaxed);
  if ((probe ? probe() : AddressSpaceLeft()) < kDatabaseAddressSpace)
    throw EDatabaseError(kDatabaseMemoryMessage, isc_virmemexh);
}

void SetDatabaseMemoryProbe(uint64_t (*probe)()) { g_probe = probe; }

}  // namespace kuvo
