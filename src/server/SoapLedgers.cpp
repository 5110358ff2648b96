// The ledgers of the SOAP endpoint's address-shared budgets (see the header).
#include "SoapLedgers.h"

#include <atomic>

#include "ApplicationLogger.h"
#include "SoapLog.h"

namespace kuvo {
namespace {

std::atomic<int64_t> g_stored_per_session{int64_t{4} << 20};
std::atomic<int64_t> g_stored_total{int64_t{64} << 20};
std::atomic<int64_t> g_stored_bytes{0};

}  // namespace

void TAddressBytes::Give(const std::string& peer, int64_t n) {
  std::scoped_lock guard(lock_);
  used_ -= n;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && (it->second -= n) <= 0) per_peer_.erase(it);
}

int64_t TAddressBytes::Used() const {
  std::scoped_lock guard(lock_);
  return used_;
}

int64_t TAddressBytes::UsedBy(const std::string& peer) const {
  std::scoped_lock guard(lock_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

bool TBodyBudget::TryTake(const std::string& peer, int64_t n, int64_t own) {
  return TakeIf(peer, n, [&](int64_t used, int64_t mine) {
    return used + n <= limit_ && (mine <= own || mine + n <= per_address_);
  });
}

void TBodyBudget::NoteRefusal(const std::string& peer, TClock::time_point now) {
  int64_t used = 0, mine = 0;
  {
    std::scoped_lock guard(lock_);
    const bool first = !last_refusal_ || now - *last_refusal_ >= kQuietSpell;
    last_refusal_ = now;
    if (!first) return;
    used = used_;
    auto it = per_peer_.find(peer);
    mine = it == per_peer_.end() ? 0 : it->second;
  }
  SoapLog(kLogError, "TSOAPHttpServer: request bodies hold " + std::to_string(used) + " bytes (limit " +
                         std::to_string(limit_) + "), those of " + CapClientText(peer) + " " +
                         std::to_string(mine) + " (share " + std::to_string(per_address_) +
                         "); further bodies beyond are answered 503");
}

bool TBodyBudget::LogSlowBody(TClock::time_point now) {
  std::scoped_lock guard(lock_);
  if (slow_logged_ && now - *slow_logged_ < std::chrono::minutes(1)) return false;
  slow_logged_ = now;
  return true;
}

bool TReplyBudget::Admits(const std::string& peer) const {
  std::scoped_lock guard(lock_);
  if (used_ >= limit_) return false;
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() || it->second < per_address_;
}

bool TReplyBudget::TryTake(const std::string& peer, int64_t n) {
  return TakeIf(peer, n, [&](int64_t used, int64_t mine) {
    return (mine == 0 || mine + n <= per_address_) && (used == 0 || used + n <= limit_);
  });
}

void SetStoredReplyLimits(int64_t perSession, int64_t total) {
  g_stored_per_session = perSession;
  g_stored_total = total;
}

int64_t StoredReplyBytes() { return g_stored_bytes.load(); }

bool TakeStoredReplyBytes(int64_t size) {
  if (size == 0 || size > g_stored_per_session.load()) return false;
  int64_t used = g_stored_bytes.load();
  do {
    if (used + size > g_stored_total.load()) return false;
  } while (!g_stored_bytes.compare_exchange_weak(used, used + size));
  return true;
}

void GiveStoredReplyBytes(int64_t size) { g_stored_bytes -= size; }

}  // namespace kuvo
