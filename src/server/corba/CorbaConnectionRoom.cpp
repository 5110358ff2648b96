// The client connections of the connection table: opening them within the
// caps, and which one gives way for a new one (CorbaConnections.h).
#include <algorithm>
#include <tuple>

#include "CorbaConnections.h"

namespace kuvo {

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
    // Sessions that ended hold nothing.
    if (holding->second.objects > holding->second.ended && now - holding->second.since < kLoginGrace) {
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

namespace {

const standing::TGraces kCorbaGraces{TCorbaConnections::kRequestGrace, std::chrono::steady_clock::duration::zero(), 0};

// What the look for room found, for the log.
void NoteFound(const standing::TRoomFound& found, int loggingIn, TCorbaConnections::TOpened& opened) {
  using standing::TKind;
  opened.idle = found.Count(TKind::kIdle) + found.Count(TKind::kBetween);
  opened.slow = found.Count(TKind::kSlow);
  opened.young = found.Count(TKind::kYoung);
  opened.paced = found.Count(TKind::kPaced) + opened.young;
  opened.running = found.Count(TKind::kWorking) - loggingIn;
  opened.sessions = found.Count(TKind::kSession);
  opened.loggingIn = loggingIn;
}

}  // namespace

int TCorbaConnections::RankLastSeen(const TCorbaConnectionLimits& limits, TClock::time_point now,
                                    uintptr_t newcomerAddress) {
  room_entries_.clear();
  room_connections_.clear();
  int loggingIn = 0;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    bool pending = false;
    const standing::TRecord record = RecordOf(it->first, it->second, LastSeen(it->second, now), limits, now, pending);
    if (pending) ++loggingIn;
    room_entries_.push_back({standing::StandingOf(record, now, kCorbaGraces),
                             reinterpret_cast<uintptr_t>(it->second.address), it->second.serial,
                             it->second.address ? it->second.address->open : 0});
    room_connections_.push_back(it);
  }
  standing::RankForRoom(room_entries_, newcomerAddress, kAskedToGiveWay, room_scratch_, room_picks_);
  return loggingIn;
}

void TCorbaConnections::AskAnew(const TCorbaConnectionLimits& limits, TClock::time_point now) {
  room_asked_.clear();
  for (const standing::TPick& pick : room_picks_) {
    const auto it = room_connections_[pick.index];
    bool pending = false;
    const TProgress progress = ProgressOf(it->second, now);
    room_entries_[pick.index].standing =
        standing::StandingOf(RecordOf(it->first, it->second, progress, limits, now, pending), now, kCorbaGraces);
    room_asked_.emplace(pick.index, progress);
  }
}

// Ranked by the rule shared with the SOAP endpoint (ConnectionStanding.h)
// by what each was last seen doing, without asking any: a request seen is
// counted at no more than its pace now, so one that may have fallen below
// the minimum is among the first. Then the first few are asked anew (what
// each has received: a system call) and the connections ranked again, the
// rest as last seen: the first of those asked that gives way goes.
bool TCorbaConnections::GiveWay(const TCorbaConnectionLimits& limits, TClock::time_point now,
                                const std::string& host, TOpened& opened) {
  auto newcomer = per_host_.find(host);
  const uintptr_t newcomerAddress = newcomer == per_host_.end() ? 0 : reinterpret_cast<uintptr_t>(&newcomer->second);
  const int loggingIn = RankLastSeen(limits, now, newcomerAddress);
  AskAnew(limits, now);
  standing::TRoomFound found;
  standing::RankForRoom(room_entries_, newcomerAddress, room_entries_.size(), room_scratch_, room_picks_, &found);
  NoteFound(found, loggingIn, opened);
  auto best = connections_.end();
  for (const standing::TPick& pick : room_picks_) {
    auto asked = room_asked_.find(pick.index);
    const standing::TKind kind = room_entries_[pick.index].standing.kind;
    if (asked == room_asked_.end() || !standing::GivesWay(kind, pick.ground)) continue;
    best = room_connections_[pick.index];
    opened.closeKind = kind;
    opened.closeGround = pick.ground;
    opened.closeIdle = asked->second.state != TProgress::kReceiving || asked->second.bytes == 0;
    opened.closePace = opened.closeIdle ? 0 : asked->second.pace;
    break;
  }
  room_connections_.clear();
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

}  // namespace kuvo
