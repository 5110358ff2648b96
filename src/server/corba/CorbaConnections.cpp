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
  return std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
}

}  // namespace

TCorbaConnections::TCorbaConnections() = default;

TCorbaConnections::~TCorbaConnections() { Stop(); }

void TCorbaConnections::Start(TDeactivate deactivate, TNote note) {
  std::scoped_lock guard(lock_);
  if (worker_.joinable()) return;
  deactivate_ = std::move(deactivate);
  note_ = std::move(note);
  stopping_ = false;
  worker_ = std::thread([this] { RunThreadBody("TCorbaConnections.Run", [this] { Run(); }); });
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
  note_ = nullptr;
  closed_.clear();
  idle_.notify_all();
}

void TCorbaConnections::Notify(const std::string& objectId, const std::string& peer) {
  if (objectId.empty() || peer.empty()) return;
  std::scoped_lock guard(lock_);
  Hold(objectId, peer, TClock::now());
}

void TCorbaConnections::Hold(const std::string& objectId, const std::string& peer, TClock::time_point now) {
  THeld& held = held_[objectId];
  if (std::find(held.peers.begin(), held.peers.end(), peer) != held.peers.end()) return;
  held.peers.push_back(peer);
  auto [holding, first] = holding_.try_emplace(peer);
  if (first) holding->second.since = now;
  ++holding->second.objects;
  if (held.loggedIn) ++holding->second.loggedIn;
}

void TCorbaConnections::Unhold(const std::string& peer, bool loggedIn) {
  auto holding = holding_.find(peer);
  if (holding == holding_.end()) return;
  if (loggedIn) --holding->second.loggedIn;
  if (--holding->second.objects <= 0) holding_.erase(holding);
}

void TCorbaConnections::Unlist(std::map<std::string, THeld>::iterator it) {
  for (const std::string& peer : it->second.peers) Unhold(peer, it->second.loggedIn);
  held_.erase(it);
}

void TCorbaConnections::LoggedIn(const std::string& objectId) {
  std::scoped_lock guard(lock_);
  auto it = held_.find(objectId);
  if (it == held_.end() || it->second.loggedIn) return;
  it->second.loggedIn = true;
  for (const std::string& peer : it->second.peers) ++holding_[peer].loggedIn;
}

TCorbaConnections::TAdmission TCorbaConnections::Admit(const std::string& objectId, const std::string& peer,
                                                      const std::string& address,
                                                      const TCorbaSessionLimits& limits, TClock::time_point now) {
  std::scoped_lock guard(lock_);
  if (live_ >= limits.total) return TAdmission::kAllFull;
  if (limits.connectionsPerAddress > 0 && !address.empty()) {
    auto open = per_host_.find(address);
    if (open != per_host_.end() && open->second.open >= limits.connectionsPerAddress)
      return TAdmission::kNoConnectionRoom;
  }
  if (!address.empty()) {
    auto held = per_address_.find(address);
    if (held != per_address_.end() && held->second.live >= std::max(1, limits.perAddress)) {
      if (held->second.refusing) return TAdmission::kAddressStillFull;
      held->second.refusing = true;
      return TAdmission::kAddressFull;
    }
  }
  if (!peer.empty()) {
    auto holding = holding_.find(peer);
    if (holding != holding_.end() && holding->second.objects >= limits.perConnection)
      return TAdmission::kConnectionFull;
    Hold(objectId, peer, now);
  }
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
  auto it = held_.find(objectId);
  if (it != held_.end()) Unlist(it);
  activity_.erase(objectId);
  auto from = address_of_.find(objectId);
  if (from != address_of_.end()) {
    auto held = per_address_.find(from->second);
    if (held != per_address_.end() && --held->second.live <= 0) per_address_.erase(held);
    address_of_.erase(from);
  }
  if (live_ > 0) --live_;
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
    given_up_.erase(peer);
    auto open = connections_.find(peer);
    if (open != connections_.end()) {
      // Closed by its client without a byte seen and nothing held: one of a
      // reconnect loop's silent sockets, when more follow.
      const TConnection& c = open->second;
      if (c.markIsOpening && c.busy == 0 && c.seenBytes <= 0 && holding_.count(peer) == 0) {
        auto host = per_host_.find(c.host);
        if (host != per_host_.end()) host->second.silent.Note(TClock::now());
      }
      Unopen(open);
    }
    if (holding_.count(peer) == 0) return;
    for (auto it = held_.begin(); it != held_.end();) {
      std::vector<std::string>& peers = it->second.peers;
      auto at = std::find(peers.begin(), peers.end(), peer);
      if (at == peers.end()) {
        ++it;
        continue;
      }
      peers.erase(at);
      Unhold(peer, it->second.loggedIn);
      if (!peers.empty()) {
        ++it;
        continue;
      }
      // The last connection that reached it: its client can no longer.
      lines.push_back("CORBA session " + it->first + " ended: its last connection (" + peer + ") closed");
      ids.push_back(it->first);
      it = held_.erase(it);
    }
    if (ids.empty() || !worker_.joinable() || stopping_) return;
    closed_.push_back(std::move(ids));
  }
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
  idle_.wait(guard, [this] { return (closed_.empty() && !busy_) || !worker_.joinable(); });
}

TCorbaConnections::TOpened TCorbaConnections::Open(const std::string& peer, const std::string& host,
                                                    int descriptor, const TCorbaConnectionLimits& limits,
                                                    TClock::time_point now) {
  TOpened opened;
  std::scoped_lock guard(lock_);
  auto held = per_host_.find(host);
  if (held != per_host_.end() && held->second.open >= std::max(1, limits.maxPerAddress)) {
    opened.verdict = TVerdict::kAddressFull;
    return opened;
  }
  // A new socket takes the lowest free descriptor: every one below it is in
  // use, so this many at least are taken.
  opened.reserve = limits.descriptorLimit > 0 && descriptor >= limits.descriptorLimit - limits.descriptorReserve;
  const bool full = static_cast<int>(connections_.size()) >= std::max(1, limits.maxConnections);
  if ((opened.reserve || full) && !GiveWay(limits, now, host, opened)) {
    opened.verdict = opened.reserve ? TVerdict::kNoDescriptors : TVerdict::kAllFull;
    return opened;
  }
  // A connection of the same name whose close is not reported yet is gone.
  auto same = connections_.find(peer);
  if (same != connections_.end()) Unopen(same);
  given_up_.erase(peer);
  // Whatever it has received already is its first request.
  THost& address = per_host_[host];
  ++address.open;
  connections_.emplace(peer, TConnection{host, &address, descriptor, next_serial_++, 0, 0, now, now});
  // The worker moves the idle marks from now on.
  if (connections_.size() == 1 && received_probe_) wake_.notify_one();
  return opened;
}

void TCorbaConnections::SetReceivedProbe(TReceivedProbe probe) {
  std::scoped_lock guard(lock_);
  received_probe_ = probe;
}

int64_t TCorbaConnections::Received(const TConnection& connection) const {
  return received_probe_ && connection.descriptor >= 0 ? received_probe_(connection.descriptor) : -1;
}

TCorbaConnections::TProgress TCorbaConnections::Receiving(int64_t bytes, TClock::time_point since,
                                                          TClock::time_point now) {
  const auto elapsed = std::max(TClock::duration::zero(), now - since);
  const int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return {TProgress::kReceiving, bytes * 1000 / ms, bytes, elapsed};
}

bool TCorbaConnections::FirstRequestOnItsWay(const TConnection& c, int64_t bytes, TClock::time_point now) {
  return c.markIsOpening && bytes == 0 && now - c.markTime < kRequestGrace;
}

bool TCorbaConnections::TProgress::Below(int64_t minimum) const {
  if (state != kReceiving || minimum <= 0) return false;
  const double due = static_cast<double>(minimum) * std::chrono::duration<double>(elapsed - kRequestGrace).count();
  return static_cast<double>(bytes) < due;
}

TCorbaConnections::TProgress TCorbaConnections::ProgressOf(TConnection& c, TClock::time_point now) const {
  if (c.busy > 0) return {TProgress::kRunning};
  const int64_t bytes = Received(c);
  c.seenBytes = bytes;
  if (bytes < 0 || bytes <= c.markBytes) {
    c.receiving = false;
    if (FirstRequestOnItsWay(c, bytes, now)) return Receiving(0, c.markTime, now);
    // Idle now: a request it sends later begins after now.
    if (bytes >= 0) c.markBytes = bytes;
    c.markTime = now;
    c.markIsOpening = false;
    return {TProgress::kIdle};
  }
  if (!c.receiving) {
    // First seen under way: on a new connection it began with the opening;
    // else between the mark and now.
    c.receiving = true;
    c.receivingSince = c.markIsOpening ? c.markTime : now;
  }
  return Receiving(bytes - c.markBytes, c.receivingSince, now);
}

TCorbaConnections::TProgress TCorbaConnections::LastSeen(const TConnection& c, TClock::time_point now) {
  if (c.busy > 0) return {TProgress::kRunning};
  if (FirstRequestOnItsWay(c, std::max<int64_t>(0, c.seenBytes), now)) return Receiving(0, c.markTime, now);
  if (c.seenBytes < 0 || c.seenBytes <= c.markBytes || !c.receiving) return {TProgress::kIdle};
  return Receiving(c.seenBytes - c.markBytes, c.receivingSince, now);
}

void TCorbaConnections::MarkIdle(TClock::time_point now) {
  if (!received_probe_) return;
  for (auto& [peer, connection] : connections_) ProgressOf(connection, now);
}

standing::TRecord TCorbaConnections::RecordOf(const std::string& peer, const TConnection& c,
                                              const TProgress& progress, const TCorbaConnectionLimits& limits,
                                              TClock::time_point now, bool& loggingIn) const {
  using standing::TDoing;
  standing::TRecord record;
  loggingIn = false;
  if (progress.state == TProgress::kRunning) return record;  // kWorking
  if (auto holding = holding_.find(peer); holding != holding_.end()) {
    // Closing it could log its users out; one whose sessions never logged
    // in gives way as any other once the login on its way had its time.
    if (holding->second.loggedIn > 0) {
      record.loggedIn = true;
      return record;
    }
    if (now - holding->second.since < kLoginGrace) {
      loggingIn = true;
      return record;  // kWorking
    }
  }
  if (progress.state == TProgress::kIdle) {
    // Between requests a connection gives way at once: an ORB reconnects.
    record.doing = TDoing::kWaiting;
    record.since = c.idleSince;
    return record;
  }
  if (c.markIsOpening && progress.bytes == 0) {
    record.doing = TDoing::kOpened;  // its first request on its way, or a reconnect loop's socket
    record.since = c.markTime;
    record.reconnecting = c.address && c.address->silent.Reconnecting(now);
    return record;
  }
  record.doing = TDoing::kReceiving;
  record.since = now - progress.elapsed;
  record.bytes = static_cast<uint64_t>(std::max<int64_t>(0, progress.bytes));
  record.minimum = limits.minRequestRate;
  record.credit = kRequestGrace;
  return record;
}

// Ranked by the rule shared with the SOAP endpoint (ConnectionStanding.h)
// by what each was last seen doing, without asking any: a request seen is
// counted at no more than its pace now, so one that may have fallen below
// the minimum is among the first. Then the first few are asked anew, in
// that order, and the first that still gives way on its ground goes.
bool TCorbaConnections::GiveWay(const TCorbaConnectionLimits& limits, TClock::time_point now,
                                const std::string& host, TOpened& opened) {
  const standing::TGraces graces{kRequestGrace, TClock::duration::zero(), 0};
  room_entries_.clear();
  room_connections_.clear();
  int loggingIn = 0;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    bool pending = false;
    const standing::TRecord record = RecordOf(it->first, it->second, LastSeen(it->second, now), limits, now, pending);
    if (pending) ++loggingIn;
    room_entries_.push_back({standing::StandingOf(record, now, graces), reinterpret_cast<uintptr_t>(it->second.address),
                             it->second.serial});
    room_connections_.push_back(it);
  }
  auto newcomer = per_host_.find(host);
  const uintptr_t newcomerAddress = newcomer == per_host_.end() ? 0 : reinterpret_cast<uintptr_t>(&newcomer->second);
  standing::RankForRoom(room_entries_, newcomerAddress, kAskedToGiveWay, room_scratch_, room_picks_);
  // The first few are asked anew (what each has received: a system call),
  // and the connections ranked again, the rest as last seen: the first of
  // those asked that gives way goes.
  room_asked_.clear();
  for (const standing::TPick& pick : room_picks_) {
    const auto it = room_connections_[pick.index];
    bool pending = false;
    const TProgress progress = ProgressOf(it->second, now);
    room_entries_[pick.index].standing =
        standing::StandingOf(RecordOf(it->first, it->second, progress, limits, now, pending), now, graces);
    room_asked_.emplace(pick.index, progress);
  }
  standing::TRoomFound found;
  standing::RankForRoom(room_entries_, newcomerAddress, room_entries_.size(), room_scratch_, room_picks_, &found);
  auto best = connections_.end();
  for (const standing::TPick& pick : room_picks_) {
    auto asked = room_asked_.find(pick.index);
    if (asked == room_asked_.end()) continue;
    if (!standing::GivesWay(room_entries_[pick.index].standing.kind, pick.ground)) continue;
    const TProgress& progress = asked->second;
    best = room_connections_[pick.index];
    opened.closeKind = room_entries_[pick.index].standing.kind;
    opened.closeGround = pick.ground;
    opened.closeIdle = progress.state != TProgress::kReceiving || progress.bytes == 0;
    opened.closePace = opened.closeIdle ? 0 : progress.pace;
    break;
  }
  room_connections_.clear();
  using standing::TKind;
  opened.idle = found.Count(TKind::kIdle) + found.Count(TKind::kBetween);
  opened.slow = found.Count(TKind::kSlow);
  opened.young = found.Count(TKind::kYoung);
  opened.paced = found.Count(TKind::kPaced) + opened.young;
  opened.running = found.Count(TKind::kWorking) - loggingIn;
  opened.sessions = found.Count(TKind::kSession);
  opened.loggingIn = loggingIn;
  if (best == connections_.end()) return false;
  opened.closePeer = best->first;
  opened.closeDescriptor = best->second.descriptor;
  given_up_.insert(best->first);
  Unopen(best);
  return true;
}

void TCorbaConnections::Unopen(std::map<std::string, TConnection>::iterator it) {
  auto count = per_host_.find(it->second.host);
  if (count != per_host_.end() && --count->second.open <= 0) per_host_.erase(count);
  connections_.erase(it);
}

int TCorbaConnections::OpenCount() const {
  std::scoped_lock guard(lock_);
  return static_cast<int>(connections_.size());
}

int TCorbaConnections::OpenFrom(const std::string& host) const {
  std::scoped_lock guard(lock_);
  auto count = per_host_.find(host);
  return count == per_host_.end() ? 0 : count->second.open;
}

bool TCorbaConnections::RequestStarted(const std::string& peer, const std::string& objectId) {
  std::scoped_lock guard(lock_);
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
    lines.push_back("CORBA session " + it->first + " ended after " + std::to_string(seconds) +
                    " s without a request");
    auto listed = held_.find(it->first);
    if (listed != held_.end()) Unlist(listed);
    ids.push_back(it->first);
    it = activity_.erase(it);
  }
  const int count = static_cast<int>(ids.size());
  if (!ids.empty() && worker_.joinable() && !stopping_) closed_.push_back(std::move(ids));
  return count;
}

void TCorbaConnections::NoteAll(const std::vector<std::string>& lines) {
  TNote note;
  {
    std::scoped_lock guard(lock_);
    note = note_;
  }
  if (!note) return;
  for (const std::string& line : lines) note(line);
}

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
    if (stopping_ && closed_.empty()) break;  // nothing left to do
    if (closed_.empty()) {
      const TClock::time_point now = TClock::now();
      if (received_probe_ && now >= nextMark) {
        try {
          MarkIdle(now);
        } catch (...) {
          LogThreadFailure("TCorbaConnections.Run");
        }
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
      nextCheck = now + CheckPeriod(session_timeout_);
      if (!lines.empty()) {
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
    if (closed_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace kuvo
