/*
 * Keeps one process-wide control mapping pointer; the release store and acquire load let a reader
 * see the table fully built.
 */
#include "o3RuleBinding.h"

#include <atomic>

namespace kuvo {

namespace {
std::atomic<const IControlMapping*> gMapping{nullptr};
}  // namespace

const IControlMapping* LoadedControlMapping() { return gMapping.load(std::memory_order_acquire); }

void SetLoadedControlMapping(const IControlMapping* mapping) {
  gMapping.store(mapping, std::memory_order_release);
}

}  // namespace kuvo
