// One client connection of the SOAP endpoint: its life, its close, and the
// follow-up of a reply. Its reading, writing and pace have files of their
// own (SoapHttpConnectionReading.cpp, SoapHttpConnectionWriting.cpp,
// SoapHttpConnectionPace.cpp).
#include "SoapHttpConnection.h"
#include "SoapHttpConnection_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ApplicationLogger.h"
#include "FreeMemory.h"
#include "SoapHttpServer.h"
#include "SoapLog.h"
#include "SoapParser.h"

namespace kuvo {
namespace {

constexpr auto kDrainTime = std::chrono::seconds(2);

// A worker waiting for its connection's next request without a stop
// descriptor looks at the worker pool this often.
constexpr std::chrono::microseconds kLingerSlice{250};

// Requests of a connection after a wait for it in vain that are not waited
// for.
constexpr int kWaitSkips = 16;

// A large reply that went out or was dropped gives the allocator's free
// memory back to the system (its buffer may have been taken from a heap).
constexpr int64_t kTrimAfterReply = 1 << 20;

}  // namespace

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
  // Left at the stop to a worker that did not answer (a request that still
  // waited for one).
  if (!socket_ && fd_ >= 0) ::close(fd_);
  ReleaseBudget();
  ReleaseReplyBytes();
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

// The socket leaves the network thread's watch as when parked; the timer,
// of that thread's io_context, goes with it.
void TSoapHttpConnection::CloseAtTheStop() {
  std::scoped_lock guard(lock_);
  server_ = nullptr;
  bool answered = false;
  {
    std::scoped_lock write(write_lock_);
    answered = reply_due_ && state_ == TState::kBusy && fd_ >= 0;
    if (answered && socket_) {
      asio::error_code ec;
      const int fd = socket_->release(ec);
      answered = !ec;
      if (answered) {
        fd_ = fd;
        socket_.reset();
      }
    }
    stop_reply_ = answered;
  }
  if (!answered) return CloseLocked();
  ClearDeadline();
  timer_.reset();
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
