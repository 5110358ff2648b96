// The ledgers of the SOAP endpoint's address-shared budgets (see the header).
#include "SoapLedgers.h"

#include <algorithm>

#include "ApplicationLogger.h"
#include "SoapLog.h"

namespace kuvo {
TAddressCounter TAddressBytes::Counter(const std::string& peer) {
  {
    std::shared_lock guard(table_lock_);
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end()) return it->second;
  }
  return AddEntry(peer);
}

void TAddressBytes::Give(const std::string& peer, int64_t n) {
  used_.fetch_sub(n);
  std::shared_lock guard(table_lock_);
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end()) it->second->fetch_sub(n);
}

int64_t TAddressBytes::UsedBy(const std::string& peer) const {
  std::shared_lock guard(table_lock_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second->load();
}

TAddressCounter TAddressBytes::AddEntry(const std::string& peer) {
  std::unique_lock guard(table_lock_);
  if (per_peer_.size() >= sweep_at_) {
    // Nobody else keeps a counter that only the table holds, and no copy is
    // made while the table is held alone.
    std::erase_if(per_peer_, [](const auto& entry) {
      return entry.second.use_count() == 1 && entry.second->load() == 0;
    });
    sweep_at_ = std::max(kSweepAt, 2 * per_peer_.size());
  }
  TAddressCounter& counter = per_peer_[peer];
  if (!counter) {
    // A line of its own: the connections of the address move it with every
    // request, and no other object's line goes back and forth with it.
    struct alignas(64) TCell {
      std::atomic<int64_t> bytes{0};
    };
    auto cell = std::make_shared<TCell>();
    counter = TAddressCounter(cell, &cell->bytes);
  }
  return counter;
}

namespace {
// The body budget's bound: the limit in total, and the share of the address
// unless the asking connection's own bytes are all it holds.
struct TBodyFits {
  int64_t n, own, limit, share;
  bool operator()(int64_t used, int64_t mine) const {
    return used + n <= limit && (mine <= own || mine + n <= share);
  }
};
// The reply budget's bound: an address, or all together, holding nothing
// may go beyond its limit.
struct TReplyFits {
  int64_t n, limit, share;
  bool operator()(int64_t used, int64_t mine) const {
    return (mine == 0 || mine + n <= share) && (used == 0 || used + n <= limit);
  }
};
}  // namespace

bool TBodyBudget::TryTake(std::atomic<int64_t>& mine, int64_t n, int64_t own) {
  return TakeIf(mine, n, TBodyFits{n, own, limit_, per_address_});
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

bool TReplyBudget::Admits(const std::atomic<int64_t>& mine) const {
  if (Used() >= limit_) return false;
  const int64_t held = mine.load();
  return held == 0 || held < per_address_;
}

bool TReplyBudget::TryTake(std::atomic<int64_t>& mine, int64_t n) {
  return TakeIf(mine, n, TReplyFits{n, limit_, per_address_});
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


}  // namespace kuvo
