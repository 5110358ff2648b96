// The ledgers of the SOAP endpoint's address-shared budgets (see the header).
#include "SoapLedgers.h"

#include <algorithm>

#include "ApplicationLogger.h"
#include "SoapLog.h"

namespace kuvo {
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

void TStoredReplyLedger::SetLimits(int64_t perSession, int64_t total, int64_t perAddress) {
  std::scoped_lock guard(lock_);
  per_session_ = perSession;
  total_ = total;
  per_address_ = perAddress;
}

int64_t TStoredReplyLedger::PerAddress() const {
  std::scoped_lock guard(lock_);
  if (per_address_ > 0) return std::min(per_address_, total_);
  return std::max<int64_t>(1, total_ / 4);
}

bool TStoredReplyLedger::TryTake(const std::string& peer, int64_t size) {
  if (size <= 0) return false;
  const int64_t share = PerAddress();
  return TakeIf(peer, size, [&](int64_t used, int64_t mine) {
    return size <= per_session_ && used + size <= total_ && mine + size <= share;
  });
}

TStoredReplyLedger& StoredReplies() {
  // Never freed: sessions ended at the program's end give their bytes back.
  static auto* ledger = new TStoredReplyLedger;
  return *ledger;
}

void SetStoredReplyLimits(int64_t perSession, int64_t total, int64_t perAddress) {
  StoredReplies().SetLimits(perSession, total, perAddress);
}

int64_t StoredReplyBytes() { return StoredReplies().Used(); }

int64_t StoredReplyBytesFrom(const std::string& peer) { return StoredReplies().UsedBy(peer); }

}  // namespace kuvo
