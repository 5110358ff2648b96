// One client connection of the SOAP endpoint: the time limits and the pace of
// its heads, bodies and replies, and how it is weighed at the connection cap.
#include "SoapHttpConnection.h"
#include "SoapHttpConnection_internal.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "ApplicationLogger.h"
#include "SoapLog.h"

namespace kuvo {
namespace {

// The answer to a request, head or body, closed at the connection cap for a
// new client.
constexpr std::string_view kMadeRoom =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

using TSteady = std::chrono::steady_clock;

// When a slow reply and a slow head were last logged (steady clock ticks):
// one line a minute of each.
std::atomic<TSteady::rep> g_slow_reply_logged{0};
std::atomic<TSteady::rep> g_slow_head_logged{0};

bool LogOncePerMinute(std::atomic<TSteady::rep>& logged, TSteady::time_point now) {
  TSteady::rep last = logged.load();
  const TSteady::rep tick = now.time_since_epoch().count();
  if (last != 0 && now - TSteady::time_point(TSteady::duration(last)) < std::chrono::minutes(1)) return false;
  return logged.compare_exchange_strong(last, tick);
}

}  // namespace

// ---- time limits ------------------------------------------------------------

void TSoapHttpConnection::SetDeadline(std::chrono::milliseconds within) { SetDeadlineAt(TClock::now() + within); }

void TSoapHttpConnection::SetDeadlineAt(TClock::time_point at) {
  deadline_ = at;
  if (!timer_) return;
  // A wait that ends at or before the new deadline re-arms itself then.
  if (timer_waiting_ && timer_->expiry() <= deadline_) return;
  timer_->expires_at(deadline_);  // cancels a later wait
  WaitForDeadline();
}

void TSoapHttpConnection::WaitForDeadline() {
  timer_waiting_ = true;
  auto self = shared_from_this();
  timer_->async_wait([self](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // moved earlier, or closed
    self->Guarded("Timer", [&] {
      self->timer_waiting_ = false;
      if (self->state_ == TState::kClosed || !self->timer_) return;
      if (self->deadline_ == TClock::time_point::max()) return;
      if (TClock::now() < self->deadline_) {
        self->timer_->expires_at(self->deadline_);
        return self->WaitForDeadline();
      }
      self->ClearDeadline();
      self->OnDeadline();
    });
  });
}

void TSoapHttpConnection::OnDeadline() {
  switch (state_) {
    case TState::kHead:
      // Nothing of a request yet: a look at the reply before it, the end of
      // an idle keep-alive, or a client that never spoke.
      if (input_.empty()) {
        if (reply_queued_ && TClock::now() < idle_until_) return OnQueuedReplyDeadline();
        return CloseLocked();
      }
      return OnHeadDeadline();
    case TState::kBody:
    case TState::kChunked:
      return OnBodyDeadline();
    case TState::kBusy:
      // A reply being written: the client reads it too slowly, or not at
      // all (or the interim answer's write does not move).
      if (reply_paced_) return OnReplyDeadline();
      return CloseLocked();
    case TState::kClosing:
      return CloseLocked();
    case TState::kClosed:
      return;
  }
}

// ---- the pace of a body -----------------------------------------------------

void TSoapHttpConnection::StartBodyClock(size_t already) {
  const TClock::time_point now = TClock::now();
  body_started_ = now;
  body_read_ = already;
  Hint(TPhase::kBody, now, already);
  last_body_byte_ = now;
  StartRateWindow(now);
  ArmBodyDeadline();
}

void TSoapHttpConnection::NoteBodyBytes(size_t n) {
  body_read_ += n;
  HintBytes(body_read_);
  last_body_byte_ = TClock::now();
  ArmBodyDeadline();
}

// The bytes the next window must bring: the minimum rate over the window,
// or the rest of a Content-Length body when less is missing.
void TSoapHttpConnection::StartRateWindow(TClock::time_point now) {
  window_from_ = body_read_;
  window_end_ = now + limits_.bodyRateWindow;
  window_need_ = static_cast<uint64_t>(limits_.minBodyBytesPerSecond) *
                 static_cast<uint64_t>(limits_.bodyRateWindow.count()) / 1000;
  if (state_ == TState::kBody) window_need_ = std::min<uint64_t>(window_need_, expected_ - received_);
}

// The body time-out counts from the last byte; the pace is looked at when
// the window ends.
void TSoapHttpConnection::ArmBodyDeadline() {
  TClock::time_point at = last_body_byte_ + limits_.bodyTimeout;
  if (PaceChecked()) at = std::min(at, window_end_);
  SetDeadlineAt(at);
}

void TSoapHttpConnection::OnBodyDeadline() {
  const TClock::time_point now = TClock::now();
  if (PaceChecked() && now >= window_end_) {
    const uint64_t brought = body_read_ - window_from_;
    if (brought < window_need_) {
      if (budget_->LogSlowBody(now))
        SoapLog(kLogError, "TSoapHttpConnection: a request body from " + CapClientText(peer_address_) +
                               " brought " + std::to_string(brought) + " bytes in " +
                               std::to_string(limits_.bodyRateWindow.count() / 1000) +
                               " s, below the minimum of " + std::to_string(limits_.minBodyBytesPerSecond) +
                               " bytes a second; answered 408 and closed");
      return SendStatus("408 Request Timeout", true);
    }
    StartRateWindow(now);
  }
  if (now >= last_body_byte_ + limits_.bodyTimeout) return SendStatus("408 Request Timeout", true);
  ArmBodyDeadline();
}

// ---- the pace of a head -----------------------------------------------------

void TSoapHttpConnection::StartHeadClock(size_t already) {
  reply_queued_ = false;  // the head's own time from now on
  head_started_ = TClock::now();
  head_bytes_ = already;
  Hint(served_ ? TPhase::kNextHead : TPhase::kHead, head_started_, already);
  // The first head's time runs from the connection's start (Start).
  if (served_) head_until_ = head_started_ + limits_.headTimeout;
}

// Moved later as bytes come: no timer call then (SetDeadlineAt).
void TSoapHttpConnection::ArmHeadDeadline() {
  TClock::time_point at = head_until_;
  if (limits_.minHeadBytesPerSecond > 0) {
    const auto bought = std::chrono::milliseconds(
        static_cast<int64_t>(head_bytes_ * 1000 / static_cast<uint64_t>(limits_.minHeadBytesPerSecond)));
    at = std::min(at, head_started_ + limits_.headGrace + bought);
  }
  SetDeadlineAt(at);
}

void TSoapHttpConnection::OnHeadDeadline() {
  const TClock::time_point now = TClock::now();
  if (now < head_until_ && LogOncePerMinute(g_slow_head_logged, now)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - head_started_);
    SoapLog(kLogError, "TSoapHttpConnection: a request head from " + CapClientText(peer_address_) + " brought " +
                           std::to_string(head_bytes_) + " bytes in " + std::to_string(elapsed.count() / 1000) +
                           " s, below the minimum of " + std::to_string(limits_.minHeadBytesPerSecond) +
                           " bytes a second after a grace of " + std::to_string(limits_.headGrace.count() / 1000) +
                           " s; answered 408 and closed");
  }
  SendStatus("408 Request Timeout", true);
}

// ---- the pace of a reply ----------------------------------------------------

void TSoapHttpConnection::StartReplyClock() {
  const TClock::time_point now = TClock::now();
  reply_paced_ = true;
  reply_queued_ = false;
  reply_started_ = now;
  reply_taken_ = 0;
  last_reply_take_ = now;
  Hint(TPhase::kReply, now);
  ArmReplyDeadline(now);
}

int64_t TSoapHttpConnection::SendQueueBytes() const {
  int queued = 0;
  if (!Open() || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

// The bytes of the reply that have left the send queue (those of a reply
// before it still queued count as not taken). Not the bytes the kernel
// accepted: a reader's TCP reopens its receive window only once a good part
// of its buffer is free, and the kernel takes more of the reply only once
// half of the send queue (megabytes) has gone; for a slow reader that is
// minutes apart, while what leaves the queue follows its pace.
uint64_t TSoapHttpConnection::ReplyTaken(int64_t queued) const {
  const uint64_t written = out_bytes_.load(std::memory_order_relaxed) - reply_from_.load(std::memory_order_relaxed);
  const int64_t taken = static_cast<int64_t>(written) - queued;
  return taken > 0 ? static_cast<uint64_t>(taken) : 0;
}

// A look every window (or time-out, when shorter), and at the time-out of
// the last growth; between requests at the end of the keep-alive time at
// the latest.
void TSoapHttpConnection::ArmReplyDeadline(TClock::time_point now) {
  std::chrono::milliseconds every = limits_.bodyTimeout;
  if (limits_.bodyRateWindow.count() > 0) every = std::min(every, limits_.bodyRateWindow);
  TClock::time_point at = std::min(now + every, last_reply_take_ + limits_.bodyTimeout);
  if (state_ == TState::kHead) at = std::min(at, idle_until_);
  SetDeadlineAt(at);
}

// A reply that the kernel took whole may still wait in the send queue for a
// client that does not read: it is held to the pace of one the network
// thread writes. The clock of one that the network thread wrote goes on.
void TSoapHttpConnection::AwaitNextRequest(bool paced) {
  const TClock::time_point now = TClock::now();
  idle_until_ = now + limits_.keepAliveTimeout;
  if (!paced) {
    reply_started_ = now;
    reply_taken_ = 0;
    last_reply_take_ = now;
  }
  reply_queued_ = true;
  Hint(TPhase::kQueued, now);
  ArmReplyDeadline(now);
  // The first look comes soon, so that the record says what the reply is
  // doing: taken (the connection waits for its next request) or not.
  if (deadline_ > now + kFirstBytesDue) SetDeadlineAt(now + kFirstBytesDue);
}

void TSoapHttpConnection::OnQueuedReplyDeadline() {
  const int64_t queued = SendQueueBytes();
  if (queued == 0) {
    // Taken whole: idle until the keep-alive time ends.
    reply_queued_ = false;
    Hint(TPhase::kWaiting, idle_until_ - limits_.keepAliveTimeout);
    return SetDeadlineAt(idle_until_);
  }
  // Still in the send queue: weighed as the reply it is.
  Hint(TPhase::kReply, reply_started_, ReplyTaken(queued));
  OnReplyDeadline();
}

void TSoapHttpConnection::OnReplyDeadline() {
  const TClock::time_point now = TClock::now();
  const uint64_t taken = ReplyTaken(SendQueueBytes());
  if (taken > reply_taken_) {
    reply_taken_ = taken;
    last_reply_take_ = now;
    if (reply_paced_ || reply_queued_) HintBytes(taken);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - reply_started_);
  if (ReplyPaceChecked() && elapsed >= limits_.bodyRateWindow) {
    const double need =
        static_cast<double>(limits_.minReplyBytesPerSecond) * static_cast<double>(elapsed.count()) / 1000;
    if (static_cast<double>(taken) < need) {
      if (LogOncePerMinute(g_slow_reply_logged, now))
        SoapLog(kLogError, "TSoapHttpConnection: a reply to " + CapClientText(peer_address_) + " took " +
                               std::to_string(taken) + " bytes in " + std::to_string(elapsed.count() / 1000) +
                               " s, below the minimum of " + std::to_string(limits_.minReplyBytesPerSecond) +
                               " bytes a second; the connection closes");
      return CloseLocked();
    }
  }
  if (now >= last_reply_take_ + limits_.bodyTimeout) return CloseLocked();
  ArmReplyDeadline(now);
}

// ---- weighed at the connection cap ------------------------------------------

standing::TRecord TSoapHttpConnection::StandingRecord(const TPhaseHint& record, TClock::time_point now,
                                                      const TSoapLimits& limits) {
  using standing::TDoing;
  standing::TRecord out;
  out.since = record.since;
  out.bytes = record.bytes;
  switch (record.phase) {
    case TPhase::kNew:
      out.doing = TDoing::kOpened;
      return out;
    case TPhase::kQueued:
    case TPhase::kWaiting:
      // An office's client between two of its requests waits as long as a
      // head may take to begin.
      out.doing = TDoing::kWaiting;
      return out;
    case TPhase::kNextHead:
      if (now - record.since < kFirstBytesDue) {
        out.doing = TDoing::kWaiting;  // a kept-alive client's next request, just begun
        return out;
      }
      [[fallthrough]];
    case TPhase::kHead:
      out.doing = TDoing::kReceiving;
      out.minimum = limits.minHeadBytesPerSecond;
      return out;
    case TPhase::kBody:
      out.doing = TDoing::kReceiving;
      out.minimum = limits.minBodyBytesPerSecond;
      out.credit = std::chrono::seconds(1);
      return out;
    case TPhase::kReply:
      out.doing = TDoing::kSending;
      out.minimum = limits.minReplyBytesPerSecond;
      out.credit = std::chrono::seconds(1);
      return out;
    default:
      out.doing = TDoing::kWorking;
      return out;
  }
}

// A reply still in the send queue is weighed from its first moment: one that
// has just gone out compares as taken at the minimum pace, below a request
// that keeps it, and a client that loses it to the cap gets it again by
// repeating its request.
TSoapHttpConnection::TWork TSoapHttpConnection::WorkLocked(int64_t& queued) const {
  queued = 0;
  if (!Open()) return TWork::kBusy;
  switch (state_) {
    case TState::kBody:
    case TState::kChunked:
      return TWork::kBody;
    case TState::kBusy:
      if (!reply_paced_) return TWork::kBusy;
      queued = SendQueueBytes();
      return TWork::kReply;
    case TState::kHead:
      break;
    default:
      return TWork::kBusy;
  }
  if (follow_up_ != TFollowUp::kNone || read_deferred_ || continue_pending_) return TWork::kBusy;
  if (!input_.empty()) return TWork::kHead;
  // The next request on its way: not idle.
  int received = 0;
  if (::ioctl(fd_, FIONREAD, &received) != 0 || received > 0) return TWork::kBusy;
  queued = SendQueueBytes();
  if (queued == 0) return TWork::kIdle;
  return TWork::kReply;
}

TSoapHttpConnection::TPhaseHint TSoapHttpConnection::RecordLocked(TClock::time_point now) const {
  int64_t queued = 0;
  switch (WorkLocked(queued)) {
    case TWork::kIdle:
      if (!served_) return {TPhase::kNew, accepted_at_, 0};
      return {TPhase::kWaiting, idle_until_ - limits_.keepAliveTimeout, 0};
    case TWork::kHead:
      return {served_ ? TPhase::kNextHead : TPhase::kHead, head_started_, head_bytes_};
    case TWork::kBody:
      return {TPhase::kBody, body_started_, body_read_};
    case TWork::kReply:
      return {TPhase::kReply, reply_started_, ReplyTaken(queued)};
    default:
      return {TPhase::kBusy, now, 0};
  }
}

TSoapHttpConnection::TGivenWay TSoapHttpConnection::GiveWayIfSpare(standing::TGround ground, bool reconnecting) {
  TGivenWay given;
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return given;  // a handler or a worker is at work on it
  const TClock::time_point now = TClock::now();
  given.record = RecordLocked(now);
  Hint(given.record.phase, given.record.since, given.record.bytes);
  given.standing = Standing(given.record, now, limits_, reconnecting);
  if (!standing::GivesWay(given.standing.kind, ground)) return given;
  gave_way_ = true;
  // A request being read hears why, and so does a client just accepted,
  // whose request is on its way; an interim answer still being written
  // would mix with it.
  const TPhase phase = given.record.phase;
  const bool reading = phase == TPhase::kHead || phase == TPhase::kNextHead || phase == TPhase::kBody ||
                       given.standing.kind == standing::TKind::kYoung;
  if (reading && !continue_pending_) {
    std::scoped_lock write(write_lock_);
    if (fd_ >= 0) ::send(fd_, kMadeRoom.data(), kMadeRoom.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  CloseLocked();
  given.closed = true;
  return given;
}

}  // namespace kuvo
