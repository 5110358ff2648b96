#include "CorbaConnections.h"

namespace kuvo {

TCorbaConnections::TCorbaConnections() = default;

TCorbaConnections::~TCorbaConnections() { Stop(); }

void TCorbaConnections::Start(TDeactivate deactivate) {
  std::scoped_lock guard(lock_);
  if (worker_.joinable()) return;
  deactivate_ = std::move(deactivate);
  stopping_ = false;
  worker_ = std::thread([this] { Run(); });
}

void TCorbaConnections::Stop() {
  std::thread worker;
  {
    std::scoped_lock guard(lock_);
    stopping_ = true;
    worker = std::move(worker_);
  }
  wake_.notify_all();
  if (worker.joinable()) worker.join();
  std::scoped_lock guard(lock_);
  deactivate_ = nullptr;
  closed_.clear();
  idle_.notify_all();
}

void TCorbaConnections::Notify(const std::string& objectId, const std::string& peer) {
  if (objectId.empty() || peer.empty()) return;
  std::scoped_lock guard(lock_);
  if (peers_.try_emplace(objectId, peer).second) ++listed_[peer];
}

void TCorbaConnections::Unlist(std::map<std::string, std::string>::iterator it) {
  auto count = listed_.find(it->second);
  if (count != listed_.end() && --count->second <= 0) listed_.erase(count);
  peers_.erase(it);
}

bool TCorbaConnections::Admit(const std::string& objectId, const std::string& peer,
                              int maxPerConnection, int maxTotal) {
  std::scoped_lock guard(lock_);
  if (live_ >= maxTotal) return false;
  if (!peer.empty()) {
    auto count = listed_.find(peer);
    if (count != listed_.end() && count->second >= maxPerConnection) return false;
    if (peers_.try_emplace(objectId, peer).second) ++listed_[peer];
  }
  ++live_;
  return true;
}

void TCorbaConnections::Released(const std::string& objectId) {
  std::scoped_lock guard(lock_);
  auto it = peers_.find(objectId);
  if (it != peers_.end()) Unlist(it);
  if (live_ > 0) --live_;
}

int TCorbaConnections::LiveCount() const {
  std::scoped_lock guard(lock_);
  return live_;
}

int TCorbaConnections::CountOn(const std::string& peer) const {
  std::scoped_lock guard(lock_);
  auto count = listed_.find(peer);
  return count == listed_.end() ? 0 : count->second;
}

void TCorbaConnections::ConnectionClosed(const std::string& peer) {
  std::vector<std::string> ids;
  {
    std::scoped_lock guard(lock_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second == peer) {
        ids.push_back(it->first);
        Unlist(it++);
      } else {
        ++it;
      }
    }
    if (ids.empty() || !worker_.joinable() || stopping_) return;
    closed_.push_back(std::move(ids));
  }
  wake_.notify_one();
}

void TCorbaConnections::Forget(const std::string& objectId) {
  std::scoped_lock guard(lock_);
  auto it = peers_.find(objectId);
  if (it != peers_.end()) Unlist(it);
}

std::string TCorbaConnections::ConnState(const std::string& objectId) const {
  std::scoped_lock guard(lock_);
  return peers_.count(objectId) ? "Active" : "";
}

std::string TCorbaConnections::PeerOf(const std::string& objectId) const {
  std::scoped_lock guard(lock_);
  auto it = peers_.find(objectId);
  return it == peers_.end() ? std::string() : it->second;
}

int TCorbaConnections::Count() const {
  std::scoped_lock guard(lock_);
  return static_cast<int>(peers_.size());
}

void TCorbaConnections::WaitIdle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return (closed_.empty() && !busy_) || !worker_.joinable(); });
}

void TCorbaConnections::Run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !closed_.empty(); });
    if (closed_.empty()) break;  // stopping, and nothing left to do
    std::vector<std::string> ids = std::move(closed_.front());
    closed_.pop_front();
    TDeactivate deactivate = deactivate_;
    busy_ = true;
    guard.unlock();
    // A servant released here logs its session out: no lock of ours is held.
    for (const std::string& id : ids) {
      if (deactivate) deactivate(id);
    }
    guard.lock();
    busy_ = false;
    if (closed_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace kuvo
