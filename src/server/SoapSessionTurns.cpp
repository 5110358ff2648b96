#include "SoapSessionTurns.h"

#include <algorithm>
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

std::string TSOAPSessionTurns::Key(std::string_view sessionId) { return UpperCase(sessionId); }

TSOAPSessionTurns::TEntry TSOAPSessionTurns::Enter(const std::string& key, TSOAPWork& work, int maxRunning,
                                                   int maxWaiting) {
  std::scoped_lock guard(lock_);
  TShare& share = shares_[key];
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

TSOAPWork TSOAPSessionTurns::PassTurn(const std::string& key, bool handOn) {
  // Requests whose client went away while they waited: freed after the
  // lock is released (declared before the guard; a parser deletes its
  // attachment folder).
  std::vector<TSOAPWork> gone;
  TSOAPWork next;
  std::scoped_lock guard(lock_);
  auto it = shares_.find(key);
  if (it == shares_.end()) return next;
  TShare& share = it->second;
  while (handOn && !share.waiting.empty() && !next.connection) {
    TSOAPWork front = std::move(share.waiting.front());
    share.waiting.pop_front();
    if (front.connection->IsClosed())
      gone.push_back(std::move(front));
    else
      next = std::move(front);
  }
  if (!next.connection && --share.running <= 0 && share.waiting.empty()) shares_.erase(it);
  return next;
}

TSOAPSessionLoad TSOAPSessionTurns::Load(const std::string& key) {
  std::scoped_lock guard(lock_);
  auto it = shares_.find(key);
  if (it == shares_.end()) return {};
  return {it->second.running, static_cast<int>(it->second.waiting.size())};
}

}  // namespace kuvo
