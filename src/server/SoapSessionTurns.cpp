#include "SoapSessionTurns.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "SoapHttpConnection.h"
#include "SoapParser.h"
#include "StrUtils.h"

namespace kuvo {

// Guarded by its shard's lock, which it names: a held turn gives its share
// back through it.
struct TSOAPTurn::TShare {
  explicit TShare(std::mutex& shardLock) : lock(&shardLock) {}
  std::mutex* const lock;
  int running = 0;
  std::vector<TSOAPWork> waiting;  // oldest first; bounded by maxWaiting
  bool Idle() const { return running <= 0 && waiting.empty(); }
};

TSOAPWork::TSOAPWork() = default;
TSOAPWork::TSOAPWork(std::shared_ptr<TSoapHttpConnection> c, std::unique_ptr<Te3SOAPParser> p)
    : connection(std::move(c)), parser(std::move(p)) {}
TSOAPWork::TSOAPWork(TSOAPWork&&) noexcept = default;
TSOAPWork& TSOAPWork::operator=(TSOAPWork&&) noexcept = default;
TSOAPWork::~TSOAPWork() = default;

TSOAPSessionTurns::TSOAPSessionTurns() = default;
TSOAPSessionTurns::~TSOAPSessionTurns() = default;

TSOAPTurnKey TSOAPSessionTurns::Key(std::string_view sessionId) {
  TSOAPTurnKey key{UpperCase(sessionId)};
  key.hash = std::hash<std::string>{}(key.text);
  return key;
}

TSOAPSessionTurns::TEntry TSOAPSessionTurns::Enter(const TSOAPTurnKey& key, TSOAPWork& work, int maxRunning,
                                                   int maxWaiting, TSOAPTurn& turn) {
  TShard& shard = ShardOf(key);
  std::scoped_lock guard(shard.lock);
  auto it = shard.shares.find(key);
  if (it == shard.shares.end()) {
    // A share with a turn held or a request waiting is never idle: the
    // turns held stay valid.
    if (shard.shares.size() >= kKeptIdle)
      std::erase_if(shard.shares, [](const auto& entry) { return entry.second.Idle(); });
    it = shard.shares.emplace(key, TShare(shard.lock)).first;
  }
  TShare& share = it->second;
  if (share.running < std::max(1, maxRunning)) {
    ++share.running;
    turn.share_ = &share;
    return TEntry::kRun;
  }
  // A share whose turns are all held; it waits for them.
  if (static_cast<int>(share.waiting.size()) < maxWaiting) {
    share.waiting.push_back(std::move(work));
    return TEntry::kWait;
  }
  return TEntry::kRefused;
}

std::vector<TSOAPWork> TSOAPSessionTurns::TakeWaiting() {
  std::vector<TSOAPWork> taken;
  for (TShard& shard : shards_) {
    std::scoped_lock guard(shard.lock);
    for (auto& [key, share] : shard.shares) {
      for (TSOAPWork& work : share.waiting) taken.push_back(std::move(work));
      share.waiting.clear();
    }
  }
  return taken;
}

TSOAPWork TSOAPSessionTurns::PassTurn(TSOAPTurn& turn, bool handOn) {
  // Requests whose client went away while they waited: freed after the
  // lock is released (declared before the guard; a parser deletes its
  // attachment folder).
  std::vector<TSOAPWork> gone;
  TSOAPWork next;
  TShare& share = *turn.share_;
  turn.share_ = nullptr;
  // Not touched after the lock is released: an idle share may go then.
  std::scoped_lock guard(*share.lock);
  size_t taken = 0;
  while (handOn && taken < share.waiting.size() && !next.connection) {
    TSOAPWork& front = share.waiting[taken++];
    if (front.connection->IsClosed())
      gone.push_back(std::move(front));
    else
      next = std::move(front);
  }
  share.waiting.erase(share.waiting.begin(), share.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
  if (next.connection) {
    next.turn.share_ = &share;  // the turn goes over
  } else if (--share.running <= 0 && share.waiting.empty()) {
    // Idle: the share stays for the session's next request, without the
    // room of requests that waited.
    share.running = 0;
    if (share.waiting.capacity() != 0) std::vector<TSOAPWork>().swap(share.waiting);
  }
  return next;
}

TSOAPSessionLoad TSOAPSessionTurns::Load(const TSOAPTurnKey& key) {
  TShard& shard = ShardOf(key);
  std::scoped_lock guard(shard.lock);
  auto it = shard.shares.find(key);
  if (it == shard.shares.end()) return {};
  return {it->second.running, static_cast<int>(it->second.waiting.size())};
}

}  // namespace kuvo
