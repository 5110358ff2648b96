#include "SoapHttpConnection.h"

#include <sys/socket.h>

#include <cerrno>

#include "SoapHttpServer.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

constexpr std::string_view kNotFoundBody =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>"
    "The requested URL was not found on this server.</BODY></HTML>";

}  // namespace

TSoapHttpConnection::TSoapHttpConnection(asio::ip::tcp::socket socket, TSOAPHttpServer* server)
    : server_(server), executor_(socket.get_executor()), socket_(std::move(socket)) {
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket_->remote_endpoint(ec);
  if (!ec) peer_address_ = peer.address().to_string();
  socket_->set_option(asio::ip::tcp::no_delay(true), ec);
  socket_->set_option(asio::socket_base::keep_alive(true), ec);
}

TSoapHttpConnection::~TSoapHttpConnection() = default;

void TSoapHttpConnection::Start() { ProcessInput(); }

void TSoapHttpConnection::Close() {
  {
    std::scoped_lock guard(write_lock_);
    if (socket_) {
      asio::error_code ec;
      socket_->close(ec);
      socket_.reset();
    }
  }
  state_ = TState::kClosed;
  // Freed here, on the network thread: a worker may hold the connection past
  // the end of the io_context.
  close_timer_.reset();
  if (server_) server_->RemoveClient(this);
  server_ = nullptr;
}

std::string TSoapHttpConnection::TakeDocStream() {
  has_doc_stream_ = false;
  return std::move(doc_stream_);
}

// ---- reading ------------------------------------------------------------

void TSoapHttpConnection::ReadHead() {
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(read_buffer_),
                           [self](const asio::error_code& ec, size_t n) {
                             if (self->state_ == TState::kClosed) return;
                             if (ec) return self->Close();
                             self->OnHeadData(n);
                           });
}

void TSoapHttpConnection::OnHeadData(size_t n) {
  std::string_view data(read_buffer_.data(), n);
  switch (state_) {
    case TState::kHead:
      input_.append(data);
      return ProcessInput();
    case TState::kChunked:
      return FeedChunks(data);
    case TState::kClosing:
      return ReadHead();  // draining before the close
    default:
      return;
  }
}

void TSoapHttpConnection::ReadBody() {
  auto self = shared_from_this();
  char* at = body_.data() + received_;
  socket_->async_read_some(asio::buffer(at, body_.size() - received_),
                           [self](const asio::error_code& ec, size_t n) {
                             if (self->state_ == TState::kClosed) return;
                             if (ec) return self->Close();
                             self->received_ += n;
                             if (self->received_ < self->body_.size()) return self->ReadBody();
                             self->HandOver();
                           });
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
  bool parsed = ParseHttpRequestHead(std::string_view(input_).substr(0, end), request_);
  input_.erase(0, end);
  StartRequest(parsed);
}

// Decides on a parsed request head: read its body, or answer it here.
void TSoapHttpConnection::StartRequest(bool parsed) {
  if (!parsed) {
    request_.version = "HTTP/1.1";
    return SendStatus("400 Bad Request", true);
  }
  keep_alive_ = request_.KeepAlive();
  answer_content_type_ = "text/xml";
  body_.clear();
  received_ = 0;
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

void TSoapHttpConnection::StartContentLengthBody(int64_t length) {
  if (length > server_->Limits().maxRequestBytes) {
    keep_alive_ = false;
    state_ = TState::kBusy;
    return SendFault("Request body too large");
  }
  if (SameText(request_.Header("Expect"), "100-continue")) {
    std::string cont = request_.version + " 100 Continue\r\n\r\n";
    asio::error_code ec;
    asio::write(*socket_, asio::buffer(cont), ec);
  }
  body_.resize(static_cast<size_t>(length));
  size_t take = std::min(input_.size(), body_.size());
  input_.copy(body_.data(), take);
  input_.erase(0, take);
  received_ = take;
  if (received_ < body_.size()) {
    state_ = TState::kBody;
    return ReadBody();
  }
  HandOver();
}

void TSoapHttpConnection::StartChunkedBody() {
  // The stream reads as a MIME entity for the multipart loader.
  doc_stream_ = "Content-Type: " + request_.Header("Content-Type") + "\r\n\r\n";
  has_doc_stream_ = true;
  int64_t limit = server_->Limits().maxRequestBytes + static_cast<int64_t>(doc_stream_.size());
  chunks_.emplace(&doc_stream_, limit);
  // Trailers and anything after the last chunk are not read: the connection
  // closes after the reply.
  keep_alive_ = false;
  state_ = TState::kChunked;
  std::string pending = std::move(input_);
  input_.clear();
  FeedChunks(pending);
}

void TSoapHttpConnection::FeedChunks(std::string_view data) {
  try {
    chunks_->Feed(data);
  } catch (const ESoapLimitError& e) {
    has_doc_stream_ = false;
    doc_stream_.clear();
    state_ = TState::kBusy;
    return SendFault(e.what());
  }
  if (!chunks_->Complete()) return ReadHead();
  chunks_.reset();
  HandOver();
}

void TSoapHttpConnection::HandOver() {
  state_ = TState::kBusy;
  if (!server_) return Close();
  server_->HandOver(shared_from_this());
}

// ---- writing ------------------------------------------------------------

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
  fault.SetFaultString(message);
  answer_content_type_ = "text/xml";
  SendXml(fault.BuildMessage(), true);
}

void TSoapHttpConnection::SendStatus(std::string_view status, bool closeAfter) {
  state_ = TState::kBusy;
  std::string version = request_.version.empty() ? "HTTP/1.1" : request_.version;
  std::string reply = version + " " + std::string(status) + "\r\n";
  bool notFound = status.substr(0, 3) == "404";
  std::string_view body = notFound ? kNotFoundBody : std::string_view();
  reply += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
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
  const int fd = socket_->native_handle();
  size_t off = 0;
  int err = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EPIPE;
      break;
    }
  }
  if (off == data.size() && defer_notice_) {
    notice_ = closeAfter;
    return;
  }
  guard.unlock();
  auto self = shared_from_this();
  if (off == data.size()) {
    asio::post(executor_, [self, closeAfter] { self->OnReplySent(closeAfter); });
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    auto rest = std::make_shared<std::string>(data.substr(off));
    asio::post(executor_, [self, rest, closeAfter] { self->WriteRest(rest, closeAfter); });
  } else {
    asio::post(executor_, [self] { self->Close(); });
  }
}

void TSoapHttpConnection::WriteRest(std::shared_ptr<std::string> rest, bool closeAfter) {
  if (state_ == TState::kClosed || !socket_) return;
  auto self = shared_from_this();
  asio::async_write(*socket_, asio::buffer(*rest),
                    [self, rest, closeAfter](const asio::error_code& ec, size_t) {
                      if (self->state_ == TState::kClosed) return;
                      if (ec) return self->Close();
                      self->OnReplySent(closeAfter);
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
  asio::post(executor_, [self, closeAfter] { self->OnReplySent(closeAfter); });
}

void TSoapHttpConnection::RunReplyNotice() {
  std::optional<bool> notice;
  {
    std::scoped_lock guard(write_lock_);
    defer_notice_ = false;
    notice.swap(notice_);
  }
  if (notice) OnReplySent(*notice);
}

void TSoapHttpConnection::OnReplySent(bool closeAfter) {
  if (state_ == TState::kClosed || state_ == TState::kClosing) return;
  if (closeAfter) return CloseGracefully();
  state_ = TState::kHead;
  request_.headers.clear();
  // A large body's buffer is not kept for the rest of the connection.
  if (body_.capacity() > 64 * 1024) {
    body_ = std::string();
  } else {
    body_.clear();
  }
  ProcessInput();
}

// Half-closes and reads until the peer closes (or a short time passes), so
// that a client still sending its body receives the reply instead of a reset.
void TSoapHttpConnection::CloseGracefully() {
  state_ = TState::kClosing;
  asio::error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  close_timer_.emplace(executor_, kDrainTime);
  auto self = shared_from_this();
  close_timer_->async_wait([self](const asio::error_code& e) {
    if (!e && self->state_ != TState::kClosed) self->Close();
  });
  ReadHead();
}

}  // namespace kuvo
