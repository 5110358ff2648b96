#include "SoapSessionTurns.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "SoapHttpConnection.h"
#include "SoapParser.h"
#include "StrUtils.h"

namespace kuvo {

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
                                                   int maxWaiting) {
  TShard& shard = ShardOf(key);
  std::scoped_lock guard(shard.lock);
  auto it = shard.shares.find(key);
  if (it == shard.shares.end()) {
    // A session without a turn held: the spare entry takes its key (no
    // allocation once the key's room suffices).
    TShares::node_type node = std::move(shard.spare);
    if (node.empty()) {
      it = shard.shares.emplace(key, TShare{}).first;
    } else {
      node.key() = key;
      it = shard.shares.insert(std::move(node)).position;
    }
  }
  TShare& share = it->second;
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

TSOAPWork TSOAPSessionTurns::PassTurn(const TSOAPTurnKey& key, bool handOn) {
  // Requests whose client went away while they waited: freed after the
  // lock is released (declared before the guard; a parser deletes its
  // attachment folder).
  std::vector<TSOAPWork> gone;
  TSOAPWork next;
  TShard& shard = ShardOf(key);
  std::scoped_lock guard(shard.lock);
  auto it = shard.shares.find(key);
  if (it == shard.shares.end()) return next;
  TShare& share = it->second;
  size_t taken = 0;
  while (handOn && taken < share.waiting.size() && !next.connection) {
    TSOAPWork& front = share.waiting[taken++];
    if (front.connection->IsClosed())
      gone.push_back(std::move(front));
    else
      next = std::move(front);
  }
  share.waiting.erase(share.waiting.begin(), share.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
  if (!next.connection && --share.running <= 0 && share.waiting.empty()) {
    TShares::node_type node = shard.shares.extract(it);
    // The entry is kept for the next share when its vector holds nothing
    // (a share that had waiting requests gives its room back).
    if (shard.spare.empty() && node.mapped().waiting.capacity() == 0) {
      node.mapped().running = 0;
      shard.spare = std::move(node);
    }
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
