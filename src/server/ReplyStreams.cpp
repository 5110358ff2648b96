/*
 * Keeps a session's reply streams under tickets: Add registers an end, Remove drops a finished
 * one, and EndAll marks the session ended and calls every registered end outside the lock.
 */
#include "ReplyStreams.h"

#include <algorithm>

namespace kuvo {

uint64_t TReplyStreams::Add(TEnd end) {
  std::scoped_lock guard(lock_);
  if (ended_) return 0;
  // Tickets start at 1 and only grow, so 0 stays free to mean refused.
  streams_.emplace_back(++last_ticket_, std::move(end));
  return last_ticket_;
}

void TReplyStreams::Remove(uint64_t ticket) noexcept {
  // Declared before the guard, so the dropped end is destroyed after unlocking, never called.
  TEnd dropped;  // destroyed outside the lock
  std::scoped_lock guard(lock_);
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.first == ticket; });
  if (it == streams_.end()) return;
  dropped.swap(it->second);
  streams_.erase(it);
}

void TReplyStreams::EndAll() noexcept {
  std::vector<std::pair<uint64_t, TEnd>> ending;
  {
    std::scoped_lock guard(lock_);
    ended_ = true;
    // Emptying streams_ here makes a Remove during the calls find nothing.
    ending.swap(streams_);
  }
  for (auto& [ticket, end] : ending) {
    try {
      end();
    } catch (...) {
      // An end that fails leaves its stream to its own time limits.
    }
  }
}

bool TReplyStreams::Ended() const {
  std::scoped_lock guard(lock_);
  return ended_;
}

size_t TReplyStreams::Count() const {
  std::scoped_lock guard(lock_);
  return streams_.size();
}

}  // namespace kuvo
