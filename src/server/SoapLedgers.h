#pragma once
// The ledgers of the SOAP endpoint's address-shared budgets: the request body
// bytes, the reply bytes being written and the replies kept for a repeat, each
// counted in total and per client address against the bounds of SoapLimits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kuvo {

// The bytes one client address holds in a ledger below. Ownership: shared by
// the ledger's table and whoever keeps it for its address (a connection, for
// its life), so that the common path needs no look-up.
using TAddressCounter = std::shared_ptr<std::atomic<int64_t>>;

// Bytes held in total and per client address, for the budgets below.
// Thread-safe. Every request takes and gives back bytes here, so the common
// path waits for no other connection: a connection keeps its address's
// counter (Counter) and moves atomic counters only; a take or give by
// address name holds the table's lock shared (an address seen for the first
// time takes it alone). An address's counter stays at zero for its next
// request; counters at zero that nobody keeps go when the table grows past
// its sweep mark.
class TAddressBytes {
 public:
  // The address's counter, made when it has none.
  TAddressCounter Counter(const std::string& peer);
  void Give(const std::string& peer, int64_t n);
  void Give(std::atomic<int64_t>& mine, int64_t n) {
    used_.fetch_sub(n);
    mine.fetch_sub(n);
  }
  int64_t Used() const { return used_.load(); }
  int64_t UsedBy(const std::string& peer) const;

 protected:
  // Takes n bytes for the address when fits(total, the address's) allows.
  // Two takers of one address see each other's bytes; the total is checked
  // against what the address held before (a taker that then finds the total
  // full gives the address's bytes back: another may be refused meanwhile,
  // never admitted beyond the limits).
  template <class F>
  bool TakeIf(std::atomic<int64_t>& mine, int64_t n, F&& fits) {
    int64_t m = mine.load();
    int64_t u = used_.load();
    while (true) {
      if (!fits(u, m)) return false;
      if (mine.compare_exchange_weak(m, m + n)) break;
      u = used_.load();
    }
    while (!used_.compare_exchange_weak(u, u + n)) {
      if (!fits(u, m)) {
        mine.fetch_sub(n);
        return false;
      }
    }
    return true;
  }
  template <class F>
  bool TakeIf(const std::string& peer, int64_t n, F&& fits) {
    return WithEntry(peer, [&](std::atomic<int64_t>& mine) { return TakeIf(mine, n, fits); });
  }

  mutable std::mutex lock_;  // guards the fields of a derived class

 private:
  // op(the address's counter), under the table's shared lock; the counter is
  // made when the address has none.
  template <class Op>
  bool WithEntry(const std::string& peer, Op&& op) {
    while (true) {
      {
        std::shared_lock guard(table_lock_);
        auto it = per_peer_.find(peer);
        if (it != per_peer_.end()) return op(*it->second);
      }
      AddEntry(peer);  // a sweep may take it again before the look-up: once more then
    }
  }
  TAddressCounter AddEntry(const std::string& peer);

  static constexpr size_t kSweepAt = 1024;
  // Moved by every request: a line of its own, apart from the locks.
  alignas(64) std::atomic<int64_t> used_{0};
  alignas(64) mutable std::shared_mutex table_lock_;  // guards the table, not the counters
  std::unordered_map<std::string, TAddressCounter> per_peer_;
  size_t sweep_at_ = kSweepAt;
};

// The body bytes that all connections of a server hold together, against one
// limit, and those of the connections of one client address, against its
// share. Connections take from it as body bytes arrive and give back when the
// request ends. It also keeps the log of refusals: one line for the first
// refusal of a run. Thread-safe (a connection may end on any thread).
// Ownership: the server makes it; its connections share it.
class TBodyBudget : public TAddressBytes {
 public:
  using TClock = std::chrono::steady_clock;
  // A run of refusals ends after this long without one; the next one is
  // logged again.
  static constexpr std::chrono::seconds kQuietSpell{60};

  TBodyBudget(int64_t limit, int64_t perAddress) : limit_(limit), per_address_(perAddress) {}
  // Takes n bytes for the address when they fit under the limit and its
  // share; own: the bytes the asking connection holds already. A
  // connection whose address holds nothing besides its own bytes is held
  // to the limit only (one body of any allowed size can be read).
  bool TryTake(std::atomic<int64_t>& mine, int64_t n, int64_t own);
  int64_t Limit() const { return limit_; }
  int64_t PerAddress() const { return per_address_; }
  // A refusal to the address (at time now): logged when it starts a run.
  void NoteRefusal(const std::string& peer, TClock::time_point now = TClock::now());
  // Whether a body closed for its slow pace may be logged now: at most one
  // line a minute.
  bool LogSlowBody(TClock::time_point now = TClock::now());

 private:
  const int64_t limit_;
  const int64_t per_address_;
  std::optional<TClock::time_point> last_refusal_;
  std::optional<TClock::time_point> slow_logged_;
};

// The bytes of replies that the connections of a server hold for writing,
// against a limit in total and one per client address. A reply takes its
// bytes before its first byte is sent and gives them back when its last byte
// went out or its connection closed. Thread-safe.
class TReplyBudget : public TAddressBytes {
 public:
  TReplyBudget(int64_t limit, int64_t perAddress) : limit_(limit), per_address_(perAddress) {}
  // Whether a large reply may be made for the address: false while the
  // address, or all addresses together, hold their limit or more. A request
  // is never refused on this ground before it runs: a small reply goes
  // whatever others hold.
  bool Admits(const std::atomic<int64_t>& mine) const;
  // Takes n bytes for the address when they fit under both limits. An
  // address that holds nothing may go beyond its own limit, and a reply
  // beyond the total limit goes when nothing else is held: every reply can
  // be sent some time.
  bool TryTake(std::atomic<int64_t>& mine, int64_t n);

 private:
  const int64_t limit_;
  const int64_t per_address_;
};

// The replies that sessions keep in memory for a repeat of a RequestID:
// bytes of one session's reply, of all kept replies together, and of the
// replies kept by the sessions of one client address (its share; 0: a
// quarter of the total). Process-wide; the endpoint sets the bounds from its
// limits when it starts. A reply that does not fit is kept otherwise or not
// at all (Te3SOAPServerUser), so the sessions of one address never take the
// room of another's. Thread-safe.
class TStoredReplyLedger : public TAddressBytes {
 public:
  void SetLimits(int64_t perSession, int64_t total, int64_t perAddress);
  // Takes size bytes (more than 0) for the address when they fit the three
  // bounds.
  bool TryTake(const std::string& peer, int64_t size);
  int64_t PerAddress() const;

 private:
  // Set when the endpoint starts, read by every keep.
  std::atomic<int64_t> per_session_{int64_t{4} << 20};
  std::atomic<int64_t> total_{int64_t{64} << 20};
  std::atomic<int64_t> per_address_{0};  // 0: a quarter of total_
};

// The process's ledger of kept replies.
TStoredReplyLedger& StoredReplies();
void SetStoredReplyLimits(int64_t perSession, int64_t total, int64_t perAddress = 0);
// Bytes of the replies all sessions keep now.
int64_t StoredReplyBytes();

}  // namespace kuvo
