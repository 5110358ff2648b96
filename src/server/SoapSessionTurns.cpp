#include "SoapSessionTurns.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "SoapHttpConnection.h"
#include "SoapParser.h"
#include "StrUtils.h"

namespace kuvo {

struct TSOAPTurn::TShare {
  explicit TShare(std::string k) : key(std::move(k)) {}
  const std::string key;  // the session id in upper case
  std::mutex lock;        // guards the fields below
  int running = 0;
  std::vector<TSOAPWork> waiting;  // oldest first; bounded by maxWaiting
  bool Idle() const { return running <= 0 && waiting.empty(); }
};

bool TSOAPTurn::Names(std::string_view sessionId) const { return share_ && SameText(share_->key, sessionId); }

TSOAPWork::TSOAPWork() = default;
TSOAPWork::TSOAPWork(std::shared_ptr<TSoapHttpConnection> c, std::unique_ptr<Te3SOAPParser> p)
    : connection(std::move(c)), parser(std::move(p)) {}
TSOAPWork::TSOAPWork(TSOAPWork&&) noexcept = default;
TSOAPWork& TSOAPWork::operator=(TSOAPWork&&) noexcept = default;
TSOAPWork::~TSOAPWork() = default;

TSOAPSessionTurns::TSOAPSessionTurns() = default;

// A share may outlive the table in a holder's hands: the requests waiting in
// it go now, with the table (the pool drops its waiting requests before the
// rest of it).
TSOAPSessionTurns::~TSOAPSessionTurns() {
  for (TShard& shard : shards_) {
    for (auto& [key, share] : shard.shares) {
      std::vector<TSOAPWork> dropped;
      {
        std::scoped_lock guard(share->lock);
        dropped.swap(share->waiting);
      }
    }
  }
}

TSOAPTurnKey TSOAPSessionTurns::Key(std::string_view sessionId) {
  TSOAPTurnKey key{UpperCase(sessionId)};
  key.hash = std::hash<std::string>{}(key.text);
  return key;
}

TSOAPTurn TSOAPSessionTurns::Share(const TSOAPTurnKey& key) {
  TSOAPTurn turn;
  TShard& shard = ShardOf(key);
  std::scoped_lock guard(shard.lock);
  auto it = shard.shares.find(key);
  if (it == shard.shares.end()) {
    if (shard.shares.size() >= kKeptIdle) {
      // Nobody else holds a share counted once (copies are made under the
      // shard's lock only): it cannot change meanwhile.
      std::erase_if(shard.shares, [](const auto& entry) {
        if (entry.second.use_count() != 1) return false;
        std::scoped_lock shareGuard(entry.second->lock);
        return entry.second->Idle();
      });
    }
    it = shard.shares.emplace(key, std::make_shared<TShare>(key.text)).first;
  }
  turn.share_ = it->second;
  return turn;
}

TSOAPTurn TSOAPSessionTurns::Find(const TSOAPTurnKey& key) {
  TSOAPTurn turn;
  TShard& shard = ShardOf(key);
  std::scoped_lock guard(shard.lock);
  auto it = shard.shares.find(key);
  if (it != shard.shares.end()) turn.share_ = it->second;
  return turn;
}

TSOAPSessionTurns::TEntry TSOAPSessionTurns::Enter(const TSOAPTurn& turn, TSOAPWork& work, int maxRunning,
                                                   int maxWaiting) {
  TShare& share = *turn.share_;
  std::scoped_lock guard(share.lock);
  if (share.running < std::max(1, maxRunning)) {
    ++share.running;
    return TEntry::kRun;
  }
  // A share whose turns are all held; it waits for them.
  if (static_cast<int>(share.waiting.size()) < maxWaiting) {
    share.waiting.push_back(std::move(work));
    return TEntry::kWait;
  }
  return TEntry::kRefused;
}

TSOAPWork TSOAPSessionTurns::PassTurn(const TSOAPTurn& turn, bool handOn) {
  // Requests whose client went away while they waited: freed after the
  // lock is released (declared before the guard; a parser deletes its
  // attachment folder).
  std::vector<TSOAPWork> gone;
  TSOAPWork next;
  TShare& share = *turn.share_;
  std::scoped_lock guard(share.lock);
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
    next.turn = turn;
  } else if (--share.running <= 0 && share.waiting.empty()) {
    // Idle: the share stays for the session's next request, without the
    // room of requests that waited.
    share.running = 0;
    if (share.waiting.capacity() != 0) std::vector<TSOAPWork>().swap(share.waiting);
  }
  return next;
}

TSOAPSessionLoad TSOAPSessionTurns::Load(const TSOAPTurnKey& key) {
  const TSOAPTurn turn = Find(key);
  if (turn.empty()) return {};
  std::scoped_lock guard(turn.share_->lock);
  return {turn.share_->running, static_cast<int>(turn.share_->waiting.size())};
}

}  // namespace kuvo
