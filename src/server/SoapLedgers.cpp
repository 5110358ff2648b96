// The ledgers of the SOAP endpoint's address-shared budgets (see the header).
#include "SoapLedgers.h"

#include <algorithm>

#include "ApplicationLogger.h"
#include "SoapLog.h"

namespace kuvo {
void TAddressBytes::Give(const std::string& peer, int64_t n) {
  used_.fetch_sub(n);
  std::shared_lock guard(table_lock_);
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end()) it->second.fetch_sub(n);
}

int64_t TAddressBytes::UsedBy(const std::string& peer) const {
  std::shared_lock guard(table_lock_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second.load();
}

void TAddressBytes::AddEntry(const std::string& peer) {
  std::unique_lock guard(table_lock_);
  if (per_peer_.size() >= sweep_at_) {
    std::erase_if(per_peer_, [](const auto& entry) { return entry.second.load() == 0; });
    sweep_at_ = std::max(kSweepAt, 2 * per_peer_.size());
  }
  per_peer_.try_emplace(peer);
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
  }
  used = Used();
  mine = UsedBy(peer);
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
  const int64_t used = Used();
  if (used >= limit_) return false;
  if (used == 0) return true;  // no reply held at all (the usual case): no look-up
  const int64_t mine = UsedBy(peer);
  return mine == 0 || mine < per_address_;
}

bool TReplyBudget::TryTake(const std::string& peer, int64_t n) {
  return TakeIf(peer, n, [&](int64_t used, int64_t mine) {
    return (mine == 0 || mine + n <= per_address_) && (used == 0 || used + n <= limit_);
  });
}

void TStoredReplyLedger::SetLimits(int64_t perSession, int64_t total, int64_t perAddress) {
  per_session_ = perSession;
  total_ = total;
  per_address_ = perAddress;
}

int64_t TStoredReplyLedger::PerAddress() const {
  const int64_t total = total_.load();
  const int64_t perAddress = per_address_.load();
  if (perAddress > 0) return std::min(perAddress, total);
  return std::max<int64_t>(1, total / 4);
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
