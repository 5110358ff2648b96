// One client connection of the SOAP endpoint: reading requests, writing replies, and their deadlines.
#include "SoapHttpConnection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ApplicationLogger.h"
#include "Base64.h"
#include "FileTransfer.h"
#include "FreeMemory.h"
#include "ReplyStreams.h"
#include "SoapHttpServer.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "SoapThread.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
// The first block of a body buffer, and the step in which it is filled and
// charged to the budget; its capacity doubles as bytes arrive.
constexpr size_t kFirstBodyBlock = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRetryAfter = "Retry-After: 5\r\n";
// The answer to a slow body closed at the connection cap for a new client.
constexpr std::string_view kMadeRoom =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
// A worker waiting for its connection's next request without a stop
// descriptor looks at the worker pool this often.
constexpr std::chrono::microseconds kLingerSlice{250};
// Requests of a connection after a wait for it in vain that are not waited
// for.
constexpr int kWaitSkips = 16;

constexpr std::string_view kNotFoundBody =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>"
    "The requested URL was not found on this server.</BODY></HTML>";

std::atomic<TSoapHttpConnection::TGrowHook> g_grow_hook{nullptr};

// The file bytes of one piece of a file reply (a multiple of 3: the pieces
// texts join into the file's text), and the pieces a worker writes at once
// before the network thread takes over.
constexpr int64_t kFilePiece = 3 * 16 * 1024;
constexpr int kPiecesAtOnce = 16;

// A large reply that went out or was dropped gives the allocator's free
// memory back to the system (its buffer may have been taken from a heap).
constexpr int64_t kTrimAfterReply = 1 << 20;

// Replies up to this size are joined for one send.
constexpr size_t kSmallSend = 4096;

// Sends what the socket takes now of head and then body, without waiting.
// Returns the bytes sent; err is 0 when all went, else the error that
// stopped the send (EAGAIN when the socket buffer is full).
size_t SendNow(int fd, std::string_view head, std::string_view body, int& err) {
  const size_t total = head.size() + body.size();
  size_t off = 0;
  err = 0;
  // A small reply goes in one send from one buffer (cheaper than a
  // gathering send of two pieces).
  if (!head.empty() && !body.empty() && total <= kSmallSend) {
    char joined[kSmallSend];
    head.copy(joined, head.size());
    body.copy(joined + head.size(), body.size());
    while (true) {
      ssize_t n = ::send(fd, joined, total, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        off = static_cast<size_t>(n);
      } else {
        err = n < 0 ? errno : EPIPE;
        if (err == EWOULDBLOCK) err = EAGAIN;
        return 0;
      }
      break;
    }
  }
  while (off < total) {
    iovec iov[2];
    int count = 0;
    if (off < head.size()) iov[count++] = {const_cast<char*>(head.data() + off), head.size() - off};
    const size_t inBody = off < head.size() ? 0 : off - head.size();
    if (inBody < body.size()) iov[count++] = {const_cast<char*>(body.data() + inBody), body.size() - inBody};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EPIPE;
      if (err == EWOULDBLOCK) err = EAGAIN;
      break;
    }
  }
  return off;
}

size_t SendNow(int fd, std::string_view data, int& err) { return SendNow(fd, data, {}, err); }

// The first max bytes of text (not cutting a UTF-8 sequence) and "...".
std::string CutText(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

void TSoapHttpConnection::SetGrowHookForTesting(TGrowHook hook) { g_grow_hook = hook; }

TSoapHttpConnection::TSoapHttpConnection(asio::ip::tcp::socket socket, TSOAPHttpServer* server,
                                         std::shared_ptr<TBodyBudget> budget,
                                         const TSoapLimits& limits, std::string peerAddress,
                                         std::shared_ptr<TReplyBudget> replies)
    : server_(server),
      budget_(std::move(budget)),
      replies_(std::move(replies)),
      limits_(limits),
      peer_address_(std::move(peerAddress)),
      body_bytes_(budget_->Counter(peer_address_)),
      reply_bytes_(replies_ ? replies_->Counter(peer_address_) : nullptr),
      executor_(socket.get_executor()),
      socket_(std::move(socket)) {
  asio::error_code ec;
  fd_ = socket_->native_handle();
  protocol_ = socket_->local_endpoint(ec).protocol();
  socket_->set_option(asio::ip::tcp::no_delay(true), ec);
  socket_->set_option(asio::socket_base::keep_alive(true), ec);
  timer_.emplace(executor_);
}

TSoapHttpConnection::~TSoapHttpConnection() {
  ReleaseBudget();
  ReleaseReplyBytes();
}

// Every handler of the network thread runs in here, and so does a worker's
// follow-up of its reply: whatever it throws (std::bad_alloc included) closes
// this connection and nothing else.
template <class F>
void TSoapHttpConnection::Guarded(const char* where, F&& f) {
  std::scoped_lock guard(lock_);
  try {
    f();
  } catch (const std::bad_alloc&) {
    OnOutOfMemory(where);
  } catch (const std::exception& e) {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: " + e.what());
    CloseLocked();
  } catch (...) {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: unknown error");
    CloseLocked();
  }
}

const std::string& TSoapHttpConnection::OutOfMemoryReply() {
  static const std::string reply = [] {
    Te3SOAPParser fault;
    fault.SetFaultString("Server busy: out of memory");
    const std::string body = fault.BuildMessage();
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return reply;
}

// REQUIRES: lock_ held. What the request holds goes first; a request not
// answered yet (its head or body being read) then gets the reply made in
// advance, and the connection closes after it as after any refused body:
// reading on until the client stops sending, so that it reads the reply
// rather than a reset.
void TSoapHttpConnection::OnOutOfMemory(const char* where) noexcept {
  try {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: out of memory");
  } catch (...) {
  }
  // A request begun and not answered: its head or its body being read (an
  // idle connection has nothing to answer).
  const bool unanswered = (state_ == TState::kBody || state_ == TState::kChunked ||
                           (state_ == TState::kHead && !input_.empty())) &&
                          !continue_pending_;
  ReleaseBudget();
  ReleaseBodyMemory();
  FreeBuffer(input_);
  has_doc_stream_ = false;
  chunks_.reset();
  const std::string* reply = nullptr;
  try {
    reply = &OutOfMemoryReply();  // made at the endpoint's start
  } catch (...) {
  }
  if (!unanswered || !reply || !Open()) return CloseLocked();
  state_ = TState::kBusy;
  ClearDeadline();
  {
    std::scoped_lock write(write_lock_);
    int err = 0;
    SendNow(fd_, *reply, err);
  }
  try {
    CloseGracefully();
  } catch (...) {
    CloseLocked();
  }
}

void TSoapHttpConnection::Start() {
  Guarded("Start", [this] {
    head_until_ = TClock::now() + limits_.headTimeout;
    SetDeadlineAt(head_until_);
    ProcessInput();
  });
}

void TSoapHttpConnection::Close(bool detach) {
  std::scoped_lock guard(lock_);
  if (detach) server_ = nullptr;
  CloseLocked();
}

// REQUIRES: lock_ held. Never throws.
void TSoapHttpConnection::CloseLocked() {
  {
    std::scoped_lock guard(write_lock_);
    if (socket_) {
      asio::error_code ec;
      socket_->close(ec);
      socket_.reset();
    } else if (fd_ >= 0) {
      ::close(fd_);  // parked
    }
    fd_ = -1;
  }
  // Freed here, not with the connection: a worker may hold the connection
  // past the end of its io_context. A worker may still parse the body of a busy
  // connection: the body then goes with the connection.
  if (state_ != TState::kBusy) {
    FreeBuffer(body_);
    received_ = 0;
  }
  state_ = TState::kClosed;
  closed_ = true;
  read_deferred_ = false;
  reply_paced_ = false;
  timer_.reset();
  ReleaseBudget();
  ReleaseReplyBytes();
  if (server_) server_->RemoveClient(this);
  server_ = nullptr;
}

std::string TSoapHttpConnection::TakeDocStream() {
  has_doc_stream_ = false;
  return std::move(doc_stream_);
}

// Swapped with an empty string: assigning one would keep the buffer (a
// short string is copied into it).
void TSoapHttpConnection::ReleaseBodyMemory() {
  // A read into the buffer still pending (a body answered before it was
  // complete, with 408) frees it when it completes.
  if (!body_read_pending_) FreeBuffer(body_);
  received_ = 0;
  FreeBuffer(doc_stream_);
}

int64_t TSoapHttpConnection::HeldRequestBytes() {
  std::scoped_lock guard(lock_);
  static const size_t kInPlace = std::string().capacity();
  size_t held = 0;
  for (const std::string* s : {&body_, &doc_stream_, &input_})
    if (s->capacity() > kInPlace) held += s->capacity();
  return static_cast<int64_t>(held);
}

void TSoapHttpConnection::ReleaseBudget() {
  if (charged_ == 0) return;
  budget_->Give(*body_bytes_, charged_);
  charged_ = 0;
}

void TSoapHttpConnection::ReleaseReplyBytes() {
  int64_t charged = 0;
  {
    std::scoped_lock guard(write_lock_);
    std::swap(charged, reply_charged_);
  }
  if (charged == 0) return;
  replies_->Give(*reply_bytes_, charged);
  if (charged >= kTrimAfterReply) ReturnFreeMemory();
}

bool TSoapHttpConnection::ReplyRoom() const { return !replies_ || replies_->Admits(*reply_bytes_); }

void TSoapHttpConnection::SendBusyFault(const char* why) { SendFault(why); }

// ---- time limits ----------------------------------------------------------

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

// ---- the pace of a body ---------------------------------------------------

void TSoapHttpConnection::StartBodyClock(size_t already) {
  const TClock::time_point now = TClock::now();
  body_started_ = now;
  body_read_ = already;
  last_body_byte_ = now;
  StartRateWindow(now);
  ArmBodyDeadline();
}

void TSoapHttpConnection::NoteBodyBytes(size_t n) {
  body_read_ += n;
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

// REQUIRES: lock_ held. A head begun and still read by the network thread
// (not by a worker waiting for it after its reply).
bool TSoapHttpConnection::ReadingHead() const {
  return state_ == TState::kHead && !input_.empty() && follow_up_ == TFollowUp::kNone && !read_deferred_ &&
         Open();
}

namespace {
// Bytes a second since since, as if a second at the minimum pace (at least
// a byte) had gone before: what has just begun is not taken for a stalled
// one, and what keeps the minimum never falls below it.
double PaceOf(uint64_t bytes, std::chrono::steady_clock::time_point since,
              std::chrono::steady_clock::time_point now, int64_t minimum) {
  const double seconds = std::chrono::duration<double>(now - since).count() + 1;
  return static_cast<double>(bytes + static_cast<uint64_t>(std::max<int64_t>(minimum, 1))) / seconds;
}
}  // namespace

// A reply still in the send queue is weighed from its first moment: one that
// has just gone out compares as taken at the minimum pace (TProgress), below
// a request that keeps it, and a client that loses it to the cap gets it
// again by repeating its request.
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

TSoapHttpConnection::TProgress TSoapHttpConnection::Progress() {
  TProgress progress;
  std::unique_lock guard(lock_, std::try_to_lock);
  // A lock held elsewhere: a handler or a worker is at work on it.
  if (!guard.owns_lock()) return progress;
  const TClock::time_point now = TClock::now();
  int64_t queued = 0;
  progress.work = WorkLocked(queued);
  int64_t minimum = 0;
  switch (progress.work) {
    case TWork::kIdle:
      if (served_) progress.idleSince = idle_until_ - limits_.keepAliveTimeout;
      return progress;
    case TWork::kHead:
      minimum = limits_.minHeadBytesPerSecond;
      progress.bytesPerSecond = PaceOf(head_bytes_, head_started_, now, minimum);
      break;
    case TWork::kBody:
      minimum = limits_.minBodyBytesPerSecond;
      progress.bytesPerSecond = PaceOf(body_read_, body_started_, now, minimum);
      break;
    case TWork::kReply:
      minimum = limits_.minReplyBytesPerSecond;
      progress.bytesPerSecond = PaceOf(ReplyTaken(queued), reply_started_, now, minimum);
      break;
    default:
      return progress;
  }
  progress.slow = minimum > 0 && progress.bytesPerSecond < static_cast<double>(minimum);
  return progress;
}

bool TSoapHttpConnection::GiveWay(TWork work, bool unserved) {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock() || (unserved && served_)) return false;
  int64_t queued = 0;
  if (work == TWork::kBusy || WorkLocked(queued) != work) return false;
  // A request being read hears why; an interim answer still being written
  // would mix with it.
  if ((work == TWork::kHead || work == TWork::kBody) && !continue_pending_) {
    std::scoped_lock write(write_lock_);
    if (fd_ >= 0) ::send(fd_, kMadeRoom.data(), kMadeRoom.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  CloseLocked();
  return true;
}

// ---- the pace of a reply ----------------------------------------------------

namespace {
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

// ---- the pace of a head -----------------------------------------------------

void TSoapHttpConnection::StartHeadClock(size_t already) {
  reply_queued_ = false;  // the head's own time from now on
  head_started_ = TClock::now();
  head_bytes_ = already;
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

void TSoapHttpConnection::StartReplyClock() {
  const TClock::time_point now = TClock::now();
  reply_paced_ = true;
  reply_queued_ = false;
  reply_started_ = now;
  reply_taken_ = 0;
  last_reply_take_ = now;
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
  ArmReplyDeadline(now);
}

void TSoapHttpConnection::OnQueuedReplyDeadline() {
  if (SendQueueBytes() == 0) {
    // Taken whole: idle until the keep-alive time ends.
    reply_queued_ = false;
    return SetDeadlineAt(idle_until_);
  }
  OnReplyDeadline();
}

void TSoapHttpConnection::OnReplyDeadline() {
  const TClock::time_point now = TClock::now();
  const uint64_t taken = ReplyTaken(SendQueueBytes());
  if (taken > reply_taken_) {
    reply_taken_ = taken;
    last_reply_take_ = now;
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

// ---- reading ------------------------------------------------------------

void TSoapHttpConnection::ReadHead() {
  if (!Open()) return;
  if (follow_up_ == TFollowUp::kWorkerMayWait && state_ == TState::kHead) {
    // The worker looks for the next request itself first (NextRequest).
    read_deferred_ = true;
    return;
  }
  auto self = shared_from_this();
  Socket().async_read_some(asio::buffer(read_buffer_),
                           [self](const asio::error_code& ec, size_t n) {
                             self->Guarded("ReadHead", [&] {
                               if (self->state_ == TState::kClosed) return;
                               if (ec) return self->CloseLocked();
                               self->OnHeadData(n);
                             });
                           });
}

void TSoapHttpConnection::OnHeadData(size_t n) {
  std::string_view data(read_buffer_.data(), n);
  switch (state_) {
    case TState::kHead:
      // The first byte of a head starts its clock (and for a kept-alive
      // connection's next head, its head time).
      if (input_.empty()) StartHeadClock(0);
      head_bytes_ += n;
      input_.append(data);
      return ProcessInput();
    case TState::kChunked:
      NoteBodyBytes(n);
      return FeedChunks(data);
    case TState::kClosing:
      return ReadHead();  // draining before the close
    default:
      return;
  }
}

void TSoapHttpConnection::ReadBody() {
  if (!Open()) return;
  if (received_ == body_.size()) {
    // Full: room for one more block, charged before it is made; the
    // buffer's capacity doubles, never beyond the announced length (what
    // is not filled yet is not touched).
    const size_t next = std::min(expected_, received_ + kFirstBodyBlock);
    if (!Charge(next)) return RefuseBody();
    if (next > body_.capacity()) GrowBuffer(body_, std::min(expected_, std::max(body_.capacity() * 2, next)));
    body_.resize(next);
  }
  auto self = shared_from_this();
  Socket().async_read_some(asio::buffer(body_.data() + received_, body_.size() - received_),
                           [self](const asio::error_code& ec, size_t n) {
                             self->Guarded("ReadBody", [&] {
                               self->body_read_pending_ = false;
                               if (self->state_ == TState::kClosed) return;
                               if (self->state_ != TState::kBody) {
                                 // Answered meanwhile: the bytes are dropped.
                                 FreeBuffer(self->body_);
                                 return;
                               }
                               if (ec) return self->CloseLocked();
                               self->OnBodyData(n);
                             });
                           });
  body_read_pending_ = true;
}

void TSoapHttpConnection::OnBodyData(size_t n) {
  received_ += n;
  NoteBodyBytes(n);
  if (received_ < expected_) return ReadBody();
  HandOver();
}

// Takes the next request head out of input_ when it is complete; reads more
// otherwise.
void TSoapHttpConnection::ProcessInput() {
  if (state_ != TState::kHead) return;
  size_t end = FindHeadEnd(input_);
  if (end == std::string::npos) {
    if (input_.size() > kMaxHead) return SendStatus("431 Request Header Fields Too Large", true);
    // Only a head that is not complete at once needs its time watched.
    if (!input_.empty()) ArmHeadDeadline();
    return ReadHead();
  }
  if (end > kMaxHead) return SendStatus("431 Request Header Fields Too Large", true);
  THttpHeadError error = ReadHttpRequestHead(std::string_view(input_).substr(0, end), request_);
  input_.erase(0, end);
  StartRequest(error);
}

// Decides on a parsed request head: read its body, or answer it here.
void TSoapHttpConnection::StartRequest(THttpHeadError error) {
  if (error != THttpHeadError::kNone) {
    bool version = error == THttpHeadError::kVersion;
    return SendStatus(version ? "505 HTTP Version Not Supported" : "400 Bad Request", true);
  }
  // A body whose length is not plain could be read as the next request.
  if (!request_.FramingValid()) return SendStatus("400 Bad Request", true);
  keep_alive_ = request_.KeepAlive();
  answer_content_type_ = "text/xml";
  TSOAPHttpServer::TPostAction action = TSOAPHttpServer::TPostAction::kNotFound;
  if (request_.method == "POST" && server_) action = server_->DoHttpServerPostDocument(request_);
  switch (action) {
    case TSOAPHttpServer::TPostAction::kContentLength:
      return StartContentLengthBody(request_.ContentLength());
    case TSOAPHttpServer::TPostAction::kChunked:
      return StartChunkedBody();
    default:
      // A body we do not read would be taken for the next request: close.
      return SendStatus("404 Not Found", request_.method == "POST" || !keep_alive_);
  }
}

// Makes buffer's capacity at least capacity bytes (its content kept). The
// bytes are charged apart (Charge), as they are filled.
void TSoapHttpConnection::GrowBuffer(std::string& buffer, size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  if (TGrowHook hook = g_grow_hook.load()) hook(capacity);
  // A fresh string of exactly that capacity: growing in place would round
  // up to twice the old capacity.
  std::string grown;
  grown.reserve(capacity);
  grown.append(buffer);
  buffer.swap(grown);
  FreeBuffer(grown);  // the old block
}

// Takes from the budget what the request holds beyond its charge, up to
// bytes; false (the refusal noted) when that does not fit.
bool TSoapHttpConnection::Charge(size_t bytes) {
  const int64_t more = static_cast<int64_t>(bytes) - charged_;
  if (more <= 0) return true;
  if (!budget_->TryTake(*body_bytes_, more, charged_)) {
    budget_->NoteRefusal(peer_address_);
    return false;
  }
  charged_ += more;
  return true;
}

// The bodies in flight fill the budget: answer 503 and close.
void TSoapHttpConnection::RefuseBody() {
  ReleaseBudget();
  ReleaseBodyMemory();
  has_doc_stream_ = false;
  chunks_.reset();
  SendStatus("503 Service Unavailable", true, kRetryAfter);
}

void TSoapHttpConnection::StartContentLengthBody(int64_t length) {
  if (length > limits_.maxRequestBytes) {
    keep_alive_ = false;
    state_ = TState::kBusy;
    ClearDeadline();
    return SendFault("Request body too large");
  }
  expected_ = static_cast<size_t>(length);
  received_ = 0;
  // The first block takes the bytes already read behind the head.
  const size_t take = std::min(input_.size(), expected_);
  const size_t first = std::min(expected_, std::max(take, kFirstBodyBlock));
  if (!Charge(first)) return RefuseBody();
  GrowBuffer(body_, first);
  body_.resize(first);
  input_.copy(body_.data(), take);
  input_.erase(0, take);
  received_ = take;
  if (received_ == expected_) return HandOver();
  state_ = TState::kBody;
  StartBodyClock(take);
  if (request_.version == "HTTP/1.1" && SameText(request_.Header("Expect"), "100-continue")) {
    SendContinue();
    if (state_ == TState::kClosed) return;
  }
  ReadBody();
}

void TSoapHttpConnection::StartChunkedBody() {
  // The stream reads as a MIME entity for the multipart loader.
  doc_stream_ = "Content-Type: " + request_.Header("Content-Type") + "\r\n\r\n";
  has_doc_stream_ = true;
  int64_t limit = limits_.maxRequestBytes + static_cast<int64_t>(doc_stream_.size());
  chunks_.emplace(&doc_stream_, limit);
  // Trailers and anything after the last chunk are not read: the connection
  // closes after the reply.
  keep_alive_ = false;
  state_ = TState::kChunked;
  StartBodyClock(input_.size());
  std::string pending = std::move(input_);
  input_.clear();
  FeedChunks(pending);
}

void TSoapHttpConnection::FeedChunks(std::string_view data) {
  // Room for all of data (size lines included) before the reader appends.
  const size_t need = doc_stream_.size() + data.size();
  if (!Charge(need)) return RefuseBody();
  if (need > doc_stream_.capacity()) {
    size_t limit = static_cast<size_t>(limits_.maxRequestBytes) + kMaxHead;
    GrowBuffer(doc_stream_, std::max(need, std::min(limit, std::max(doc_stream_.capacity() * 2, kFirstBodyBlock))));
  }
  try {
    chunks_->Feed(data);
  } catch (const ESoapLimitError& e) {
    has_doc_stream_ = false;
    doc_stream_.clear();
    state_ = TState::kBusy;
    ClearDeadline();
    return SendFault(e.what());
  }
  if (!chunks_->Complete()) return ReadHead();
  chunks_.reset();
  HandOver();
}

void TSoapHttpConnection::HandOver() {
  state_ = TState::kBusy;
  ClearDeadline();
  if (continue_pending_) {
    // The reply must not overtake the interim answer.
    handover_waiting_ = true;
    SetDeadline(limits_.bodyTimeout);
    return;
  }
  if (!server_) return CloseLocked();
  if (follow_up_ != TFollowUp::kNone) {
    // The worker that runs the follow-up answers it.
    answer_here_ = true;
    return;
  }
  server_->HandOver(shared_from_this());  // no more use of the socket here: a worker has it
}

// ---- writing ------------------------------------------------------------

// The interim answer to "Expect: 100-continue" (network thread): what the
// socket does not take at once is written asynchronously while the body is
// read.
void TSoapHttpConnection::SendContinue() {
  size_t sent = 0;
  int err = 0;
  {
    std::scoped_lock guard(write_lock_);
    if (fd_ < 0) return;
    sent = SendNow(fd_, kContinue, err);
  }
  if (sent == kContinue.size()) return;
  if (err != EAGAIN) return CloseLocked();
  continue_rest_.assign(kContinue.substr(sent));
  continue_pending_ = true;
  WriteContinueRest();
}

void TSoapHttpConnection::WriteContinueRest() {
  auto self = shared_from_this();
  Socket().async_write_some(asio::buffer(continue_rest_), [self](const asio::error_code& ec, size_t n) {
    self->Guarded("WriteContinue", [&] {
      if (self->state_ == TState::kClosed) return;
      if (ec) return self->CloseLocked();
      self->continue_rest_.erase(0, n);
      if (!self->continue_rest_.empty()) {
        self->SetDeadline(self->limits_.bodyTimeout);
        return self->WriteContinueRest();
      }
      self->continue_pending_ = false;
      if (!self->handover_waiting_) return;
      self->handover_waiting_ = false;
      self->HandOver();
    });
  });
}

std::string TSoapHttpConnection::StatusLine(bool fault) const {
  const std::string& version = request_.version.empty() ? std::string("HTTP/1.1") : request_.version;
  return version + (fault ? " 500 Internal Server Error\r\n" : " 200 OK\r\n");
}

void TSoapHttpConnection::SendXml(std::string data, bool fault) {
  TReply reply;
  reply.head = StatusLine(fault);
  reply.head += "Content-Type: ";
  reply.head += answer_content_type_;
  reply.head += "\r\nContent-Length: ";
  reply.head += std::to_string(data.size());
  reply.head += "\r\n\r\n";
  reply.body = std::move(data);
  if (!WriteCounted(std::move(reply), !keep_alive_)) SendBusyFault();
}

// The pieces of a file reply after its first: the file's Base64 text, a
// piece at a time, then the envelope's text after it.
// While they live, they are registered in their session's streams (owner).
struct TReplyPieces {
  std::shared_ptr<TFileReplySource> file;
  int64_t offset = 0;  // of the file's next piece
  std::string after;
  bool after_sent = false;
  std::shared_ptr<TReplyStreams> owner;
  uint64_t ticket = 0;
  ~TReplyPieces() {
    if (owner) owner->Remove(ticket);
  }
};

void TSoapHttpConnection::SendXmlFile(std::string before, std::shared_ptr<TFileReplySource> file,
                                      std::string after, std::shared_ptr<TReplyStreams> owner) {
  auto more = std::make_shared<TReplyPieces>();
  if (owner) {
    // The session's end closes the connection while this reply is written.
    const uint64_t ticket = owner->Add([self = weak_from_this(), pieces = std::weak_ptr<TReplyPieces>(more)] {
      const std::shared_ptr<TReplyPieces> live = pieces.lock();
      const std::shared_ptr<TSoapHttpConnection> connection = self.lock();
      if (!live || !connection) return;
      SoapLog(kLogEvents, "TSoapHttpConnection: the session of a download to " + connection->PeerAddress() +
                              " has ended; the connection closes");
      connection->Close();
    });
    if (ticket == 0) return SendFault(kSessionEndedFault);
    more->owner = std::move(owner);
    more->ticket = ticket;
  }
  TReply reply;
  reply.head = StatusLine(false);
  reply.head += "Content-Type: ";
  reply.head += answer_content_type_;
  reply.head += "\r\nContent-Length: ";
  reply.head += std::to_string(static_cast<int64_t>(before.size() + after.size()) + file->TextSize());
  reply.head += "\r\n\r\n";
  reply.body = std::move(before);
  reply.more = std::move(more);
  reply.more->file = std::move(file);
  reply.more->after = std::move(after);
  Write(std::move(reply), !keep_alive_);
}

TSoapHttpConnection::TPiece TSoapHttpConnection::NextPiece(TReply& reply) {
  TReplyPieces* more = reply.more.get();
  if (!more) return TPiece::kDone;
  std::string().swap(reply.head);
  reply.body.clear();
  const int64_t size = more->file->Size();
  if (more->offset < size) {
    const auto count = static_cast<size_t>(std::min<int64_t>(kFilePiece, size - more->offset));
    std::string bytes;
    if (!more->file->ReadAt(more->offset, count, bytes)) {
      SoapLog(kLogError, "TSoapHttpConnection: the file " + more->file->Path() +
                             " changed or cannot be read while it was sent; the connection closes");
      return TPiece::kFailed;
    }
    more->offset += static_cast<int64_t>(count);
    static const TEncoderMIME encoder;
    encoder.EncodeAppend(bytes, reply.body);
    return TPiece::kNext;
  }
  if (!more->after_sent) {
    more->after_sent = true;
    reply.body.swap(more->after);
    return TPiece::kNext;
  }
  reply.more.reset();
  std::string().swap(reply.body);
  return TPiece::kDone;
}

void TSoapHttpConnection::SendRaw(std::string data, bool closeAfter) {
  if (!WriteCounted(TReply{StatusLine(false), std::move(data), {}}, closeAfter || !keep_alive_)) SendBusyFault();
}

bool TSoapHttpConnection::WriteCounted(TReply reply, bool closeAfter) {
  const int64_t size = static_cast<int64_t>(reply.Size());
  if (replies_ && reply.Size() >= kCountedReply) {
    if (!replies_->TryTake(*reply_bytes_, size)) return false;
    std::scoped_lock guard(write_lock_);
    reply_charged_ += size;
  }
  Write(std::move(reply), closeAfter);
  return true;
}

void TSoapHttpConnection::SendFault(const std::string& message) {
  Te3SOAPParser fault;
  fault.SetFaultString(CutText(message, kMaxFaultText));
  answer_content_type_ = "text/xml";
  SendXml(fault.BuildMessage(), true);
}

void TSoapHttpConnection::SendPreparedAndClose(std::string_view reply) noexcept {
  std::scoped_lock guard(write_lock_);
  if (fd_ < 0) return;
  int err = 0;
  SendNow(fd_, reply, err);
  // The network thread sees the end and closes the connection.
  ::shutdown(fd_, SHUT_RDWR);
}

void TSoapHttpConnection::SendStatus(std::string_view status, bool closeAfter,
                                     std::string_view extraHeaders) {
  // An answer now would mix into the interim one still being written.
  if (continue_pending_) return CloseLocked();
  state_ = TState::kBusy;
  ClearDeadline();
  std::string version = request_.version.empty() ? "HTTP/1.1" : request_.version;
  std::string reply = version + " " + std::string(status) + "\r\n";
  bool notFound = status.substr(0, 3) == "404";
  std::string_view body = notFound ? kNotFoundBody : std::string_view();
  reply += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  reply += extraHeaders;
  if (closeAfter) reply += "Connection: close\r\n";
  reply += "\r\n";
  if (request_.method != "HEAD") reply += body;
  Write(TReply{std::move(reply), {}, {}}, closeAfter);
}

// Sends what the socket takes at once from the calling thread; the rest, and
// whatever follows the reply, runs on the network thread.
// A reply that is not written now is kept whole (no copy of its rest) until
// its last byte went out.
void TSoapHttpConnection::Write(TReply reply, bool closeAfter) {
  std::unique_lock guard(write_lock_);
  if (fd_ < 0) {
    guard.unlock();
    reply = TReply();
    return ReleaseReplyBytes();
  }
  reply_from_.store(out_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  int err = 0;
  size_t off = SendNow(fd_, reply.head, reply.body, err);
  uint64_t sent = off;  // of all pieces
  bool all = off == reply.Size();
  // The first pieces of a reply made as it is written go from here too,
  // while the socket takes them at once.
  for (int pieces = 0; all && reply.more && pieces < kPiecesAtOnce; ++pieces) {
    const TPiece next = NextPiece(reply);
    if (next == TPiece::kFailed) {
      all = false;
      err = EIO;
      break;
    }
    if (next == TPiece::kDone) break;
    off = SendNow(fd_, reply.head, reply.body, err);
    sent += off;
    all = off == reply.Size();
  }
  out_bytes_.fetch_add(sent, std::memory_order_relaxed);
  if (all && reply.more) {
    err = EAGAIN;  // the rest is written by the network thread
    all = false;
  }
  if (all && defer_notice_) {
    notice_ = closeAfter;
    guard.unlock();
    reply = TReply();
    return ReleaseReplyBytes();
  }
  guard.unlock();
  auto self = shared_from_this();
  if (all) {
    reply = TReply();
    ReleaseReplyBytes();
    asio::post(executor_, [self, closeAfter] {
      self->Guarded("ReplySent", [&] { self->OnReplySent(closeAfter); });
    });
  } else if (err == EAGAIN) {
    auto rest = std::make_shared<TReply>(std::move(reply));
    asio::post(executor_, [self, rest, off, closeAfter] {
      self->Guarded("WriteRest", [&] {
        if (self->state_ == TState::kClosed || !self->Open()) return;
        self->StartReplyClock();
        self->WriteRest(rest, off, closeAfter);
      });
    });
  } else {
    asio::post(executor_, [self] { self->Guarded("Write", [&] { self->CloseLocked(); }); });
  }
}

// Network thread: the rest of a reply, written as the client reads it; a
// client that stops taking it is dropped after the body time-out, one that
// takes it too slowly at a look (OnReplyDeadline).
void TSoapHttpConnection::WriteRest(std::shared_ptr<TReply> rest, size_t offset, bool closeAfter) {
  if (state_ == TState::kClosed || !Open()) return;
  if (offset >= rest->Size() && rest->more) {
    const TPiece next = NextPiece(*rest);
    if (next == TPiece::kFailed) return CloseLocked();
    offset = 0;
    if (next == TPiece::kDone) return WriteRest(rest, 0, closeAfter);
  }
  if (offset >= rest->Size()) {
    rest.reset();  // freed before the bytes go back (and memory is returned)
    ReleaseReplyBytes();
    ClearDeadline();
    return OnReplySent(closeAfter);  // ends the reply's clock
  }
  std::array<asio::const_buffer, 2> buffers;
  const std::string& head = rest->head;
  const size_t inBody = offset < head.size() ? 0 : offset - head.size();
  buffers[0] = offset < head.size() ? asio::buffer(head.data() + offset, head.size() - offset) : asio::const_buffer();
  buffers[1] = asio::buffer(rest->body.data() + inBody, rest->body.size() - inBody);
  auto self = shared_from_this();
  Socket().async_write_some(buffers, [self, rest, offset, closeAfter](const asio::error_code& ec, size_t n) mutable {
    self->Guarded("WriteRest", [&] {
      if (self->state_ == TState::kClosed) return;
      if (ec) return self->CloseLocked();
      self->NoteReplyBytes(n);
      self->WriteRest(rest, offset + n, closeAfter);
    });
  });
}

void TSoapHttpConnection::DeferReplyNotice() {
  std::scoped_lock guard(write_lock_);
  defer_notice_ = true;
  notice_.reset();
}

void TSoapHttpConnection::PostReplyNotice() {
  std::optional<bool> notice;
  {
    std::scoped_lock guard(write_lock_);
    defer_notice_ = false;
    notice.swap(notice_);
    if (!notice || fd_ < 0) return;
  }
  auto self = shared_from_this();
  bool closeAfter = *notice;
  asio::post(executor_, [self, closeAfter] {
    self->Guarded("ReplySent", [&] { self->OnReplySent(closeAfter); });
  });
}

void TSoapHttpConnection::Park() {
  std::scoped_lock guard(write_lock_);
  if (!socket_) return;
  asio::error_code ec;
  int fd = socket_->release(ec);
  if (ec) return;  // stays watched
  fd_ = fd;
  socket_.reset();
}

asio::ip::tcp::socket& TSoapHttpConnection::Socket() {
  if (!socket_) {
    std::scoped_lock guard(write_lock_);
    socket_.emplace(executor_, protocol_, fd_);  // on failure the caller closes fd_
  }
  return *socket_;
}


// The reply went out whole: the connection goes on to its next request from
// this thread. Reads started here complete on the network thread; a next
// request that is complete here (pipelined, or arriving within linger) is
// left to this worker instead of being queued.
bool TSoapHttpConnection::NextRequest(std::chrono::microseconds linger, const std::function<bool()>& stop,
                                      int stopFd) {
  std::optional<bool> notice;
  {
    std::scoped_lock guard(write_lock_);
    defer_notice_ = false;
    notice.swap(notice_);
  }
  if (!notice) return false;  // no reply, or its rest is written by the network thread
  bool answer = false;
  int fd = -1;
  // Requests that wait for a worker go first: the next one of this
  // connection then queues behind them.
  const bool others = stop && stop();
  Guarded("ReplySent", [&] {
    // A client that was too slow for the last wait is not waited for again
    // soon: a wait in vain costs more than the hand-over it saves.
    bool wait = linger.count() > 0 && wait_skips_ == 0;
    if (wait_skips_ > 0) --wait_skips_;
    follow_up_ = others ? TFollowUp::kNone : wait ? TFollowUp::kWorkerMayWait : TFollowUp::kWorker;
    OnReplySent(*notice);
    if (!read_deferred_ || !Open()) return;
    // While this worker has it, the network thread does not watch the
    // socket: it would wake for every request that the worker reads.
    Park();
    fd = fd_;
  });
  if (TakeAnswerHere(answer) || fd < 0) return answer;
  // Without stopFd the wait goes in slices, so that a request queued for a
  // worker or a stop does not wait for the whole time. The socket may be
  // closed meanwhile: what the wait then sees is checked under the lock.
  const auto until = std::chrono::steady_clock::now() + linger;
  bool ready = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (stop && stop())) break;
    if (stopFd < 0) left = std::min<std::chrono::nanoseconds>(left, kLingerSlice);
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    timespec ts{0, static_cast<long>(left.count())};
    int n = ::ppoll(p, stopFd < 0 ? 1 : 2, &ts, nullptr);
    if (n > 0 && p[0].revents != 0) ready = true;
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  const bool othersNow = stop && stop();
  Guarded("NextRequest", [&] {
    wait_skips_ = ready ? 0 : kWaitSkips;
    follow_up_ = othersNow ? TFollowUp::kNone : TFollowUp::kWorker;
    if (!read_deferred_) return;
    read_deferred_ = false;
    if (state_ != TState::kHead || !Open()) return;
    ssize_t n = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
    if (n > 0) return OnHeadData(static_cast<size_t>(n));
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return CloseLocked();
    ReadHead();
  });
  TakeAnswerHere(answer);
  return answer;
}

// Ends the worker's follow-up: answer tells whether a request is left to it.
// True when nothing more is to be done here.
bool TSoapHttpConnection::TakeAnswerHere(bool& answer) {
  std::scoped_lock guard(lock_);
  answer = answer_here_;
  answer_here_ = false;
  if (answer || !read_deferred_) {
    // A wait that is not going to happen hands the read back.
    follow_up_ = TFollowUp::kNone;
    return true;
  }
  return false;
}

// The request has ended: its body bytes go back to the budget.
void TSoapHttpConnection::OnReplySent(bool closeAfter) {
  if (state_ == TState::kClosed || state_ == TState::kClosing) return;
  const bool paced = reply_paced_;
  reply_paced_ = false;
  ReleaseBudget();
  ReleaseBodyMemory();
  if (closeAfter) return CloseGracefully();
  state_ = TState::kHead;
  served_ = true;
  request_.headers.clear();
  if (input_.empty())
    AwaitNextRequest(paced);
  else
    StartHeadClock(input_.size());  // pipelined: its time is armed unless it is complete
  ProcessInput();
}

// Half-closes and reads until the peer closes (or a short time passes), so
// that a client still sending its body receives the reply instead of a reset.
void TSoapHttpConnection::CloseGracefully() {
  state_ = TState::kClosing;
  asio::error_code ec;
  Socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return CloseLocked();
  SetDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  ReadHead();
}

}  // namespace kuvo
