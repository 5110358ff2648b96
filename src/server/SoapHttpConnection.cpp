#include "SoapHttpConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "ApplicationLogger.h"
#include "SoapHttpServer.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
// The first block of a body buffer; it then doubles as bytes arrive.
constexpr size_t kFirstBodyBlock = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRetryAfter = "Retry-After: 5\r\n";

constexpr std::string_view kNotFoundBody =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>"
    "The requested URL was not found on this server.</BODY></HTML>";

std::atomic<TSoapHttpConnection::TGrowHook> g_grow_hook{nullptr};

// Sends what the socket takes now, without waiting. Returns the bytes sent;
// err is 0 when all went, else the error that stopped the send (EAGAIN when
// the socket buffer is full).
size_t SendNow(int fd, std::string_view data, int& err) {
  size_t off = 0;
  err = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// The first max bytes of text (not cutting a UTF-8 sequence) and "...".
std::string CutText(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

bool TBodyBudget::TryTake(int64_t n) {
  int64_t used = used_.load();
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void TSoapHttpConnection::SetGrowHookForTesting(TGrowHook hook) { g_grow_hook = hook; }

TSoapHttpConnection::TSoapHttpConnection(asio::ip::tcp::socket socket, TSOAPHttpServer* server,
                                         std::shared_ptr<TBodyBudget> budget,
                                         const TSoapLimits& limits)
    : server_(server),
      budget_(std::move(budget)),
      limits_(limits),
      executor_(socket.get_executor()),
      socket_(std::move(socket)) {
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket_->remote_endpoint(ec);
  if (!ec) peer_address_ = peer.address().to_string();
  socket_->set_option(asio::ip::tcp::no_delay(true), ec);
  socket_->set_option(asio::socket_base::keep_alive(true), ec);
  timer_.emplace(executor_);
}

TSoapHttpConnection::~TSoapHttpConnection() { ReleaseBudget(); }

// Every handler of the network thread runs in here: whatever it throws
// (std::bad_alloc included) closes this connection and nothing else.
template <class F>
void TSoapHttpConnection::Guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: " + e.what());
    Close();
  } catch (...) {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: unknown error");
    Close();
  }
}

void TSoapHttpConnection::Start() {
  Guarded("Start", [this] {
    SetDeadline(limits_.headTimeout);
    ProcessInput();
  });
}

// Never throws.
void TSoapHttpConnection::Close() {
  {
    std::scoped_lock guard(write_lock_);
    if (socket_) {
      asio::error_code ec;
      socket_->close(ec);
      socket_.reset();
    }
  }
  // Freed here, on the network thread: a worker may hold the connection past
  // the end of the io_context. A worker may still parse the body of a busy
  // connection: the body then goes with the connection.
  if (state_ != TState::kBusy) {
    body_ = std::string();
    received_ = 0;
  }
  state_ = TState::kClosed;
  timer_.reset();
  ReleaseBudget();
  if (server_) server_->RemoveClient(this);
  server_ = nullptr;
}

std::string TSoapHttpConnection::TakeDocStream() {
  has_doc_stream_ = false;
  return std::move(doc_stream_);
}

void TSoapHttpConnection::ReleaseBodyMemory() {
  body_ = std::string();
  received_ = 0;
  doc_stream_ = std::string();
}

void TSoapHttpConnection::ReleaseBudget() {
  if (charged_ == 0) return;
  budget_->Give(charged_);
  charged_ = 0;
}

// ---- time limits ----------------------------------------------------------

void TSoapHttpConnection::SetDeadline(std::chrono::milliseconds within) {
  deadline_ = TClock::now() + within;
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
      // Nothing of a request yet: an idle keep-alive, or a client that never
      // spoke.
      if (input_.empty()) return Close();
      return SendStatus("408 Request Timeout", true);
    case TState::kBody:
    case TState::kChunked:
      return SendStatus("408 Request Timeout", true);
    case TState::kBusy:
      // Only a write that does not move has a deadline here: the client
      // does not read its reply.
      return Close();
    case TState::kClosing:
      return Close();
    case TState::kClosed:
      return;
  }
}

// ---- reading ------------------------------------------------------------

void TSoapHttpConnection::ReadHead() {
  if (!socket_) return;
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(read_buffer_),
                           [self](const asio::error_code& ec, size_t n) {
                             self->Guarded("ReadHead", [&] {
                               if (self->state_ == TState::kClosed) return;
                               if (ec) return self->Close();
                               self->OnHeadData(n);
                             });
                           });
}

void TSoapHttpConnection::OnHeadData(size_t n) {
  std::string_view data(read_buffer_.data(), n);
  switch (state_) {
    case TState::kHead:
      // The first byte of a kept-alive connection's next head starts its
      // head time.
      if (input_.empty() && served_) SetDeadline(limits_.headTimeout);
      input_.append(data);
      return ProcessInput();
    case TState::kChunked:
      SetDeadline(limits_.bodyTimeout);
      return FeedChunks(data);
    case TState::kClosing:
      return ReadHead();  // draining before the close
    default:
      return;
  }
}

void TSoapHttpConnection::ReadBody() {
  if (!socket_) return;
  if (received_ == body_.size()) {
    // Full: double the buffer, never beyond the announced length.
    size_t next = std::min(expected_, std::max(body_.size() * 2, received_ + kFirstBodyBlock));
    if (!GrowBuffer(body_, next)) return RefuseBody();
    body_.resize(next);
  }
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(body_.data() + received_, body_.size() - received_),
                           [self](const asio::error_code& ec, size_t n) {
                             self->Guarded("ReadBody", [&] {
                               if (self->state_ == TState::kClosed) return;
                               if (ec) return self->Close();
                               self->OnBodyData(n);
                             });
                           });
}

void TSoapHttpConnection::OnBodyData(size_t n) {
  received_ += n;
  SetDeadline(limits_.bodyTimeout);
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

// Makes buffer's capacity at least capacity bytes (its content kept), taking
// the growth from the budget first. False when the budget has no room.
bool TSoapHttpConnection::GrowBuffer(std::string& buffer, size_t capacity) {
  if (capacity <= buffer.capacity()) return true;
  // The string's own small buffer was never charged.
  static const size_t kInPlace = std::string().capacity();
  const size_t old = buffer.capacity() > kInPlace ? buffer.capacity() : 0;
  const int64_t more = static_cast<int64_t>(capacity - old);
  if (!budget_->TryTake(more)) return false;
  charged_ += more;
  if (TGrowHook hook = g_grow_hook.load()) hook(capacity);
  // A fresh string of exactly that capacity: growing in place would round
  // up to twice the old capacity.
  std::string grown;
  grown.reserve(capacity);
  grown.append(buffer);
  buffer.swap(grown);
  if (buffer.capacity() > capacity) {
    int64_t extra = static_cast<int64_t>(buffer.capacity() - capacity);
    budget_->Take(extra);
    charged_ += extra;
  }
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
  if (!GrowBuffer(body_, first)) return RefuseBody();
  body_.resize(first);
  input_.copy(body_.data(), take);
  input_.erase(0, take);
  received_ = take;
  if (received_ == expected_) return HandOver();
  state_ = TState::kBody;
  SetDeadline(limits_.bodyTimeout);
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
  SetDeadline(limits_.bodyTimeout);
  std::string pending = std::move(input_);
  input_.clear();
  FeedChunks(pending);
}

void TSoapHttpConnection::FeedChunks(std::string_view data) {
  // Room for all of data (size lines included) before the reader appends.
  const size_t need = doc_stream_.size() + data.size();
  if (need > doc_stream_.capacity()) {
    size_t limit = static_cast<size_t>(limits_.maxRequestBytes) + kMaxHead;
    size_t next = std::max(need, std::min(limit, std::max(doc_stream_.capacity() * 2, kFirstBodyBlock)));
    if (!GrowBuffer(doc_stream_, next)) return RefuseBody();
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
  if (!server_) return Close();
  server_->HandOver(shared_from_this());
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
    if (!socket_) return;
    sent = SendNow(socket_->native_handle(), kContinue, err);
  }
  if (sent == kContinue.size()) return;
  if (err != EAGAIN) return Close();
  continue_rest_.assign(kContinue.substr(sent));
  continue_pending_ = true;
  WriteContinueRest();
}

void TSoapHttpConnection::WriteContinueRest() {
  auto self = shared_from_this();
  socket_->async_write_some(asio::buffer(continue_rest_), [self](const asio::error_code& ec, size_t n) {
    self->Guarded("WriteContinue", [&] {
      if (self->state_ == TState::kClosed) return;
      if (ec) return self->Close();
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

void TSoapHttpConnection::SendXml(std::string_view data, bool fault) {
  std::string reply = StatusLine(fault);
  reply.reserve(reply.size() + data.size() + 96);
  reply += "Content-Type: ";
  reply += answer_content_type_;
  reply += "\r\nContent-Length: ";
  reply += std::to_string(data.size());
  reply += "\r\n\r\n";
  reply += data;
  Write(std::move(reply), !keep_alive_);
}

void TSoapHttpConnection::SendRaw(std::string_view data, bool closeAfter) {
  std::string reply = StatusLine(false);
  reply += data;
  Write(std::move(reply), closeAfter || !keep_alive_);
}

void TSoapHttpConnection::SendFault(const std::string& message) {
  Te3SOAPParser fault;
  fault.SetFaultString(CutText(message, kMaxFaultText));
  answer_content_type_ = "text/xml";
  SendXml(fault.BuildMessage(), true);
}

void TSoapHttpConnection::SendStatus(std::string_view status, bool closeAfter,
                                     std::string_view extraHeaders) {
  // An answer now would mix into the interim one still being written.
  if (continue_pending_) return Close();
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
  Write(std::move(reply), closeAfter);
}

// Sends what the socket takes at once from the calling thread; the rest, and
// whatever follows the reply, runs on the network thread.
void TSoapHttpConnection::Write(std::string data, bool closeAfter) {
  std::unique_lock guard(write_lock_);
  if (!socket_) return;
  int err = 0;
  size_t off = SendNow(socket_->native_handle(), data, err);
  if (off == data.size() && defer_notice_) {
    notice_ = closeAfter;
    return;
  }
  guard.unlock();
  auto self = shared_from_this();
  if (off == data.size()) {
    asio::post(executor_, [self, closeAfter] {
      self->Guarded("ReplySent", [&] { self->OnReplySent(closeAfter); });
    });
  } else if (err == EAGAIN) {
    auto rest = std::make_shared<std::string>(data.substr(off));
    asio::post(executor_, [self, rest, closeAfter] {
      self->Guarded("WriteRest", [&] { self->WriteRest(rest, 0, closeAfter); });
    });
  } else {
    asio::post(executor_, [self] { self->Close(); });
  }
}

// Network thread: the rest of a reply, written as the client reads it; a
// client that stops reading is dropped after the body time-out.
void TSoapHttpConnection::WriteRest(std::shared_ptr<std::string> rest, size_t offset,
                                    bool closeAfter) {
  if (state_ == TState::kClosed || !socket_) return;
  SetDeadline(limits_.bodyTimeout);
  auto self = shared_from_this();
  socket_->async_write_some(
      asio::buffer(rest->data() + offset, rest->size() - offset),
      [self, rest, offset, closeAfter](const asio::error_code& ec, size_t n) {
        self->Guarded("WriteRest", [&] {
          if (self->state_ == TState::kClosed) return;
          if (ec) return self->Close();
          if (offset + n < rest->size()) return self->WriteRest(rest, offset + n, closeAfter);
          self->ClearDeadline();
          self->OnReplySent(closeAfter);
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
    if (!notice || !socket_) return;
  }
  auto self = shared_from_this();
  bool closeAfter = *notice;
  asio::post(executor_, [self, closeAfter] {
    self->Guarded("ReplySent", [&] { self->OnReplySent(closeAfter); });
  });
}

void TSoapHttpConnection::RunReplyNotice() {
  std::optional<bool> notice;
  {
    std::scoped_lock guard(write_lock_);
    defer_notice_ = false;
    notice.swap(notice_);
  }
  if (notice) Guarded("ReplySent", [&] { OnReplySent(*notice); });
}

// The request has ended: its body bytes go back to the budget.
void TSoapHttpConnection::OnReplySent(bool closeAfter) {
  if (state_ == TState::kClosed || state_ == TState::kClosing) return;
  ReleaseBudget();
  ReleaseBodyMemory();
  if (closeAfter) return CloseGracefully();
  state_ = TState::kHead;
  served_ = true;
  request_.headers.clear();
  SetDeadline(input_.empty() ? limits_.keepAliveTimeout : limits_.headTimeout);
  ProcessInput();
}

// Half-closes and reads until the peer closes (or a short time passes), so
// that a client still sending its body receives the reply instead of a reset.
void TSoapHttpConnection::CloseGracefully() {
  state_ = TState::kClosing;
  asio::error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  SetDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  ReadHead();
}

}  // namespace kuvo
