#include "TempSpace.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace kuvo {
namespace {

// The process-wide counts; a leaf lock.
struct TTempSpace {
  std::mutex lock;
  int64_t total_limit = kDefaultTempSpaceTotal;
  int64_t address_limit = kDefaultTempSpaceTotal / 4;
  int64_t total = 0;
  std::unordered_map<std::string, int64_t> per_address;  // no entry for 0 bytes
};

// Never destroyed: a charge may go after the statics, at the program's end.
TTempSpace& Space() {
  static TTempSpace* space = new TTempSpace;
  return *space;
}

// REQUIRES: space.lock held. Adds delta to the address's count.
void AddLocked(TTempSpace& space, const std::string& address, int64_t delta) {
  if (delta == 0) return;
  space.total += delta;
  if (address.empty()) return;
  int64_t& bytes = space.per_address[address];
  bytes += delta;
  if (bytes <= 0) space.per_address.erase(address);
}

}  // namespace

void SetTempSpaceLimits(int64_t total, int64_t perAddress) {
  TTempSpace& space = Space();
  std::scoped_lock guard(space.lock);
  space.total_limit = std::max<int64_t>(0, total);
  space.address_limit = perAddress > 0 ? perAddress : space.total_limit / 4;
}

int64_t TempSpaceLimit() {
  std::scoped_lock guard(Space().lock);
  return Space().total_limit;
}

int64_t TempSpaceAddressLimit() {
  std::scoped_lock guard(Space().lock);
  return Space().address_limit;
}

int64_t TempSpaceBytes() {
  std::scoped_lock guard(Space().lock);
  return Space().total;
}

int64_t TempSpaceBytesFrom(const std::string& address) {
  TTempSpace& space = Space();
  std::scoped_lock guard(space.lock);
  auto it = space.per_address.find(address);
  return it == space.per_address.end() ? 0 : it->second;
}

TTempSpaceCharge::~TTempSpaceCharge() { Set(0); }

void TTempSpaceCharge::SetAddress(const std::string& address) {
  if (address == address_) return;
  // A charge of nothing moves nothing: every request names its address
  // before it holds a byte, without the process-wide lock.
  if (bytes_ != 0) {
    TTempSpace& space = Space();
    std::scoped_lock guard(space.lock);
    AddLocked(space, address_, -bytes_);
    AddLocked(space, address, bytes_);
  }
  address_ = address;
}

bool TTempSpaceCharge::Resize(int64_t bytes) {
  bytes = std::max<int64_t>(0, bytes);
  const int64_t delta = bytes - bytes_;
  TTempSpace& space = Space();
  std::scoped_lock guard(space.lock);
  if (delta > 0) {
    if (space.total + delta > space.total_limit) return false;
    if (!address_.empty()) {
      auto it = space.per_address.find(address_);
      const int64_t held = it == space.per_address.end() ? 0 : it->second;
      if (held + delta > space.address_limit) return false;
    }
  }
  AddLocked(space, address_, delta);
  bytes_ = bytes;
  return true;
}

void TTempSpaceCharge::Set(int64_t bytes) {
  bytes = std::max<int64_t>(0, bytes);
  if (bytes == bytes_) return;
  TTempSpace& space = Space();
  {
    std::scoped_lock guard(space.lock);
    AddLocked(space, address_, bytes - bytes_);
  }
  bytes_ = bytes;
}

}  // namespace kuvo
