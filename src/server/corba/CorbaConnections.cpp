/*
 * Tracks CORBA sessions against the connections that reach them and the caps on both, and runs one
 * worker thread that expires idle sessions, moves the connections' idle marks and deactivates
 * sessions that lost their last connection. Admit counts a session in live_, per_address_,
 * activity_ and, through Hold, in holding_; Notify records each further connection an object is
 * called over. ConnectionClosed and ExpireLocked queue ids in closed_, and Run hands them to
 * deactivate_ with lock_ released. Every field is guarded by lock_; the worker waits on wake_, and
 * WaitIdle waits on idle_. Log lines are gathered under the lock and passed to note_ after it,
 * through NoteAll.
 */
#include "CorbaConnections.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "ThreadBody.h"

namespace kuvo {

namespace {

// An idle session goes at most a quarter of its time-out (or a minute) late.
std::chrono::milliseconds CheckPeriod(std::chrono::milliseconds timeout) {
  // Examples: a 2 s time-out gives 500 ms; 20 ms gives 5 ms, raised to 10 ms; 10 minutes gives 2.5
  // minutes, cut to one minute.
  return std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
}

}  // namespace

TCorbaConnections::TCorbaConnections() = default;

// The worker captures this, so it must have ended before the members go.
TCorbaConnections::~TCorbaConnections() { Stop(); }

void TCorbaConnections::Start(TDeactivate deactivate, TNote note) {
  std::scoped_lock guard(lock_);
  // A second Start while the worker runs keeps the first callbacks; Stop moves worker_ out, so
  // Start can run again after it.
  if (worker_.joinable()) return;
  deactivate_ = std::move(deactivate);
  note_ = std::move(note);
  stopping_ = false;
  worker_ = std::thread([this] { RunThreadBody("TCorbaConnections.Run", [this] { Run(); }); });
}

void TCorbaConnections::Stop() {
  // The thread is moved out under the lock and joined without it: Run needs lock_ to see stopping_
  // and leave.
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
  note_ = nullptr;
  // Ids still queued are dropped without deactivation; the notify lets WaitIdle callers see that
  // no worker is left.
  closed_.clear();
  idle_.notify_all();
}

void TCorbaConnections::Notify(const std::string& objectId, const std::string& peer) {
  // An empty id or peer is ignored.
  if (objectId.empty() || peer.empty()) return;
  std::scoped_lock guard(lock_);
  Hold(objectId, peer, TClock::now());
}

void TCorbaConnections::Hold(const std::string& objectId, const std::string& peer, TClock::time_point now) {
  // peers keeps the connection that made the object first; a peer already listed is not counted
  // again.
  THeld& held = held_[objectId];
  if (std::find(held.peers.begin(), held.peers.end(), peer) != held.peers.end()) {
    // Called over the connection that made it.
    if (held.peers.front() == peer) holding_[peer].enginesHere = true;
    return;
  }
  if (!held.peers.empty()) {
    // Called over a connection other than the one that made it.
    holding_[held.peers.front()].enginePeer = peer;
    // enginesElsewhere is set only when that other connection is open, and NeedsAnotherConnection
    // falls back on it.
    if (auto open = connections_.find(peer); open != connections_.end())
      if (auto host = per_host_.find(open->second.host); host != per_host_.end()) host->second.enginesElsewhere = true;
  }
  held.peers.push_back(peer);
  auto [holding, first] = holding_.try_emplace(peer);
  // since restarts only when the connection goes from holding nothing, so RecordOf's login grace
  // counts from its first object.
  if (first || holding->second.objects == 0) holding->second.since = now;
  ++holding->second.objects;
  // The object's flags are carried into the connection's counts so that Unhold can take back
  // exactly what was added.
  if (held.loggedIn) ++holding->second.loggedIn;
  if (held.ended) ++holding->second.ended;
}

void TCorbaConnections::Unhold(const std::string& peer, const THeld& held) {
  auto holding = holding_.find(peer);
  if (holding == holding_.end()) return;
  if (held.loggedIn) --holding->second.loggedIn;
  if (held.ended) --holding->second.ended;
  // The entry goes once its last object is gone.
  if (--holding->second.objects <= 0) holding_.erase(holding);
}

void TCorbaConnections::Unlist(std::map<std::string, THeld>::iterator it) {
  for (const std::string& peer : it->second.peers) Unhold(peer, it->second);
  held_.erase(it);
}

// True when a session on peer would call over a further connection: false if calls came over this
// one, true if the other connection used is closed, else whatever the address has shown.
bool TCorbaConnections::NeedsAnotherConnection(const std::string& peer, const THost& host) const {
  auto holding = holding_.find(peer);
  if (holding != holding_.end()) {
    if (holding->second.enginesHere) return false;
    if (!holding->second.enginePeer.empty()) return connections_.count(holding->second.enginePeer) == 0;
  }
  return host.enginesElsewhere;
}

// Runs at most once per object: the loggedIn and ended counts move once, and ended_ records that
// the session left live_ and per_address_, so Released does not take it off again.
void TCorbaConnections::SessionEnded(const std::string& objectId, const std::string& why) {
  std::vector<std::string> lines;
  {
    std::scoped_lock guard(lock_);
    auto it = held_.find(objectId);
    if (it != held_.end() && !it->second.ended) {
      for (const std::string& peer : it->second.peers) {
        THolding& holding = holding_[peer];
        if (it->second.loggedIn) --holding.loggedIn;
        ++holding.ended;
      }
      it->second.loggedIn = false;
      it->second.ended = true;
    }
    auto from = address_of_.find(objectId);
    // Without a recorded address, or when already ended, no line is written.
    if (from == address_of_.end() || ended_.count(objectId)) return;
    // No longer counted: in all and for its address.
    auto held = per_address_.find(from->second);
    if (held != per_address_.end() && --held->second.live <= 0) per_address_.erase(held);
    address_of_.erase(from);
    if (live_ > 0) --live_;
    ended_.insert(objectId);
    lines.push_back("CORBA session " + objectId + " ended: " + why);
  }
  NoteAll(lines);
}

void TCorbaConnections::LoggedIn(const std::string& objectId) {
  std::scoped_lock guard(lock_);
  auto it = held_.find(objectId);
  // Unknown, already logged-in or ended objects are skipped, so each connection counts an object's
  // login once.
  if (it == held_.end() || it->second.loggedIn || it->second.ended) return;
  it->second.loggedIn = true;
  for (const std::string& peer : it->second.peers) ++holding_[peer].loggedIn;
}

// Checks go in order (total, connection cap of the address, sessions of the address, sessions of
// the connection), and the first refusal returns before anything is counted.
TCorbaConnections::TAdmission TCorbaConnections::Admit(const std::string& objectId, const std::string& peer,
                                                      const std::string& address,
                                                      const TCorbaSessionLimits& limits, TClock::time_point now) {
  std::scoped_lock guard(lock_);
  if (live_ >= limits.total) return TAdmission::kAllFull;
  if (limits.connectionsPerAddress > 0 && !address.empty()) {
    auto open = per_host_.find(address);
    if (open != per_host_.end() && open->second.open >= limits.connectionsPerAddress &&
        NeedsAnotherConnection(peer, open->second))
      return TAdmission::kNoConnectionRoom;
  }
  if (!address.empty()) {
    auto held = per_address_.find(address);
    if (held != per_address_.end() && held->second.live >= std::max(1, limits.perAddress)) {
      // The first refusal at a full address returns kAddressFull and later ones kAddressStillFull,
      // until an admission from that address clears refusing.
      if (held->second.refusing) return TAdmission::kAddressStillFull;
      held->second.refusing = true;
      return TAdmission::kAddressFull;
    }
  }
  if (!peer.empty()) {
    auto holding = holding_.find(peer);
    // Ended sessions take no room: with perConnection 4, objects 5 and ended 2, 3 are counted and
    // the session is admitted.
    if (holding != holding_.end() && holding->second.objects - holding->second.ended >= limits.perConnection)
      return TAdmission::kConnectionFull;
    Hold(objectId, peer, now);
  }
  // try_emplace counts the address once for an id admitted again.
  if (!address.empty() && address_of_.try_emplace(objectId, address).second) {
    TAddressSessions& held = per_address_[address];
    ++held.live;
    held.refusing = false;
  }
  activity_[objectId] = TActivity{now, 0};
  ++live_;
  return TAdmission::kAdmitted;
}

void TCorbaConnections::Released(const std::string& objectId) {
  std::scoped_lock guard(lock_);
  // One ended before is no longer counted.
  const bool counted = ended_.erase(objectId) == 0;
  auto it = held_.find(objectId);
  if (it != held_.end()) Unlist(it);
  activity_.erase(objectId);
  auto from = address_of_.find(objectId);
  if (from != address_of_.end()) {
    auto held = per_address_.find(from->second);
    if (held != per_address_.end() && --held->second.live <= 0) per_address_.erase(held);
    address_of_.erase(from);
  }
  if (counted && live_ > 0) --live_;
}

int TCorbaConnections::LiveCount() const {
  std::scoped_lock guard(lock_);
  return live_;
}

int TCorbaConnections::LiveFrom(const std::string& address) const {
  std::scoped_lock guard(lock_);
  auto held = per_address_.find(address);
  return held == per_address_.end() ? 0 : held->second.live;
}

int TCorbaConnections::CountOn(const std::string& peer) const {
  std::scoped_lock guard(lock_);
  auto holding = holding_.find(peer);
  return holding == holding_.end() ? 0 : holding->second.objects;
}

void TCorbaConnections::ConnectionClosed(const std::string& peer) {
  std::vector<std::string> ids;
  std::vector<std::string> lines;
  {
    std::scoped_lock guard(lock_);
    // Given up for a new one: its sessions were cut for room.
    const bool cut = given_up_.erase(peer) > 0;
    auto open = connections_.find(peer);
    if (open != connections_.end()) {
      // Closed by its client without a byte seen and nothing held: one of a
      // reconnect loop's silent sockets, when more follow.
      const TConnection& c = open->second;
      // A client-closed socket that never showed a byte, ran nothing and held nothing is noted in
      // its host's silent record.
      if (c.markIsOpening && c.busy == 0 && c.seenBytes <= 0 && holding_.count(peer) == 0) {
        auto host = per_host_.find(c.host);
        if (host != per_host_.end()) host->second.silent.Note(TClock::now());
      }
      Unopen(open);
    }
    // A connection that held no objects leaves nothing to deactivate.
    if (holding_.count(peer) == 0) return;
    for (auto it = held_.begin(); it != held_.end();) {
      std::vector<std::string>& peers = it->second.peers;
      auto at = std::find(peers.begin(), peers.end(), peer);
      if (at == peers.end()) {
        ++it;
        continue;
      }
      peers.erase(at);
      Unhold(peer, it->second);
      if (!peers.empty()) {
        ++it;
        continue;
      }
      // The last connection that reached it: its client can no longer (told
      // once: not for a session that had ended already).
      if (!it->second.ended)
        lines.push_back("CORBA session " + it->first + " ended: its last connection (" + peer + ") " +
                        (cut ? "was closed for a new one at the connection cap" : "closed"));
      // Objects no other connection reaches leave held_ here and go to the worker for
      // deactivation.
      ids.push_back(it->first);
      it = held_.erase(it);
    }
    // Without a running worker, or while stopping, the ids are not queued even though they have
    // left held_.
    if (ids.empty() || !worker_.joinable() || stopping_) return;
    closed_.push_back(std::move(ids));
  }
  // NoteAll takes lock_ itself, so it runs after the scope.
  wake_.notify_one();
  NoteAll(lines);
}

void TCorbaConnections::Forget(const std::string& objectId) {
  std::scoped_lock guard(lock_);
  auto it = held_.find(objectId);
  if (it != held_.end()) Unlist(it);
}

std::string TCorbaConnections::ConnState(const std::string& objectId) const {
  std::scoped_lock guard(lock_);
  return held_.count(objectId) ? "Active" : "";
}

std::vector<std::string> TCorbaConnections::PeersOf(const std::string& objectId) const {
  std::scoped_lock guard(lock_);
  auto it = held_.find(objectId);
  return it == held_.end() ? std::vector<std::string>() : it->second.peers;
}

int TCorbaConnections::Count() const {
  std::scoped_lock guard(lock_);
  return static_cast<int>(held_.size());
}

void TCorbaConnections::WaitIdle() {
  std::unique_lock guard(lock_);
  // Returns once the queue is empty and no batch is running, or when there is no worker.
  idle_.wait(guard, [this] { return (closed_.empty() && !busy_) || !worker_.joinable(); });
}

bool TCorbaConnections::RequestStarted(const std::string& peer, const std::string& objectId) {
  std::scoped_lock guard(lock_);
  // A connection given up for room gets false: its request must not run.
  if (given_up_.count(peer)) return false;
  auto connection = connections_.find(peer);
  if (connection != connections_.end()) ++connection->second.busy;
  auto activity = activity_.find(objectId);
  if (activity != activity_.end()) {
    ++activity->second.busy;
    activity->second.lastUsed = TClock::now();
  }
  return true;
}

void TCorbaConnections::RequestEnded(const std::string& peer, const std::string& objectId) {
  std::scoped_lock guard(lock_);
  auto connection = connections_.find(peer);
  // When the connection's last running request ends, the bytes received so far become the base, so
  // the next request's pace counts only its own bytes.
  if (connection != connections_.end() && connection->second.busy > 0 && --connection->second.busy == 0) {
    // The request was received whole before it ran: what comes now is the next one.
    TConnection& c = connection->second;
    const int64_t bytes = Received(c);
    if (bytes >= 0) c.markBytes = bytes;
    c.markTime = TClock::now();
    c.idleSince = c.markTime;
    c.markIsOpening = false;
    c.receiving = false;
  }
  auto activity = activity_.find(objectId);
  if (activity != activity_.end()) {
    // busy never goes below zero.
    if (activity->second.busy > 0) --activity->second.busy;
    // A long request does not count as idle time.
    activity->second.lastUsed = TClock::now();
  }
}

void TCorbaConnections::SetSessionTimeout(std::chrono::milliseconds timeout) {
  {
    std::scoped_lock guard(lock_);
    session_timeout_ = timeout;
  }
  wake_.notify_all();  // the worker picks up the new period
}

// The same check as the worker's, on demand; the wake lets the worker deactivate what was queued.
int TCorbaConnections::ExpireIdle(TClock::time_point now) {
  std::vector<std::string> lines;
  int count = 0;
  {
    std::scoped_lock guard(lock_);
    count = ExpireLocked(now, lines);
    MarkIdle(now);
  }
  if (count > 0) wake_.notify_one();
  NoteAll(lines);
  return count;
}

// Needs lock_ held. Example: with a 30 s time-out, a session last used 31 s ago and with no
// request running expires; busy sessions never do. live_ and the address counts are left to
// Released.
int TCorbaConnections::ExpireLocked(TClock::time_point now, std::vector<std::string>& lines) {
  if (session_timeout_.count() <= 0) return 0;
  std::vector<std::string> ids;
  for (auto it = activity_.begin(); it != activity_.end();) {
    const TClock::duration idle = now - it->second.lastUsed;
    if (it->second.busy > 0 || idle < session_timeout_) {
      ++it;
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    // A session whose end was already logged by SessionEnded gets no second line.
    if (!ended_.count(it->first))
      lines.push_back("CORBA session " + it->first + " ended after " + std::to_string(seconds) +
                      " s without a request");
    auto listed = held_.find(it->first);
    if (listed != held_.end()) Unlist(listed);
    ids.push_back(it->first);
    it = activity_.erase(it);
  }
  const int count = static_cast<int>(ids.size());
  // The count includes ids that were not queued.
  if (!ids.empty() && worker_.joinable() && !stopping_) closed_.push_back(std::move(ids));
  return count;
}

void TCorbaConnections::NoteAll(const std::vector<std::string>& lines) {
  TNote note;
  {
    std::scoped_lock guard(lock_);
    // note_ is copied under the lock and called without it, so a callback can call back into this
    // object.
    note = note_;
  }
  if (!note) return;
  for (const std::string& line : lines) note(line);
}

// Holds lock_ throughout, except while noting lines and deactivating.
void TCorbaConnections::Run() {
  std::unique_lock guard(lock_);
  TClock::time_point nextCheck = TClock::now();
  TClock::time_point nextMark = nextCheck;
  auto ready = [this] { return stopping_ || !closed_.empty(); };
  for (;;) {
    // The idle marks are moved while there are connections to weigh.
    const bool marking = received_probe_ && !connections_.empty();
    if (session_timeout_.count() > 0 || marking) {
      TClock::time_point until = TClock::time_point::max();
      if (session_timeout_.count() > 0) until = nextCheck;
      if (marking) until = std::min(until, nextMark);
      // A first connection starts the looks at once, not at the next check.
      wake_.wait_until(guard, until, [&] { return ready() || (!marking && received_probe_ && !connections_.empty()); });
    } else {
      // A new connection or time-out wakes it (Open, SetSessionTimeout).
      wake_.wait(guard, [&] {
        return ready() || session_timeout_.count() > 0 || (received_probe_ && !connections_.empty());
      });
    }
    // While stopping, queued ids are still deactivated before the loop ends.
    if (stopping_ && closed_.empty()) break;  // nothing left to do
    if (closed_.empty()) {
      const TClock::time_point now = TClock::now();
      if (received_probe_ && now >= nextMark) {
        try {
          MarkIdle(now);
        } catch (...) {
          LogThreadFailure("TCorbaConnections.Run");
        }
        // Marks move every kMarkPeriod, separately from the time-out checks.
        nextMark = now + kMarkPeriod;
      }
      // The time of the idle-session check (or a new time-out was set).
      if (session_timeout_.count() <= 0) continue;
      if (now < nextCheck) continue;
      std::vector<std::string> lines;
      try {
        ExpireLocked(now, lines);
        MarkIdle(now);
      } catch (...) {
        LogThreadFailure("TCorbaConnections.Run");  // the next check tries again
      }
      // Example: a 2-minute time-out gives the next check 30 s later.
      nextCheck = now + CheckPeriod(session_timeout_);
      if (!lines.empty()) {
        // NoteAll takes lock_, so the lock is given up around it.
        guard.unlock();
        try {
          NoteAll(lines);
        } catch (...) {
          LogThreadFailure("TCorbaConnections.Run");
        }
        guard.lock();
      }
      continue;
    }
    std::vector<std::string> ids = std::move(closed_.front());
    closed_.pop_front();
    // deactivate_ is copied so that the batch runs without the lock; busy_ keeps WaitIdle waiting
    // after closed_ is emptied, until the batch is done.
    TDeactivate deactivate = deactivate_;
    busy_ = true;
    guard.unlock();
    // A servant released here logs its session out: no lock of ours is held.
    for (const std::string& id : ids) {
      try {
        if (deactivate) deactivate(id);
      } catch (...) {
        LogThreadFailure("TCorbaConnections.Run");  // that session only
      }
    }
    guard.lock();
    busy_ = false;
    // Waiters wake only when nothing more is queued.
    if (closed_.empty()) idle_.notify_all();
  }
  // A last wake on exit, so that WaitIdle waiters can see that the worker is gone.
  idle_.notify_all();
}

}  // namespace kuvo
