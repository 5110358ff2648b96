// One client connection of the SOAP endpoint: writing replies.
#include "SoapHttpConnection.h"
#include "SoapHttpConnection_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "ApplicationLogger.h"
#include "Base64.h"
#include "FileTransfer.h"
#include "ReplyStreams.h"
#include "SoapLog.h"
#include "SoapParser.h"

namespace kuvo {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kNotFoundBody =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>"
    "The requested URL was not found on this server.</BODY></HTML>";

// The file bytes of one piece of a file reply (a multiple of 3: the pieces
// texts join into the file's text), and the pieces a worker writes at once
// before the network thread takes over.
constexpr int64_t kFilePiece = 3 * 16 * 1024;

constexpr int kPiecesAtOnce = 16;

// Replies up to this size are joined for one send.
constexpr size_t kSmallSend = 4096;

// The first max bytes of text (not cutting a UTF-8 sequence) and "...".
std::string CutText(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

namespace connection_internal {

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

}  // namespace connection_internal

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

// The status line, and the close announced when the connection closes after
// the reply (a client would otherwise send its next request into it).
std::string TSoapHttpConnection::StatusLine(bool fault, bool closeAfter) const {
  const std::string& version = request_.version.empty() ? std::string("HTTP/1.1") : request_.version;
  std::string line = version + (fault ? " 500 Internal Server Error\r\n" : " 200 OK\r\n");
  if (closeAfter) line += "Connection: close\r\n";
  return line;
}

void TSoapHttpConnection::SendXml(std::string data, bool fault) {
  TReply reply;
  reply.head = StatusLine(fault, !keep_alive_);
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
  reply.head = StatusLine(false, !keep_alive_);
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
  closeAfter = closeAfter || !keep_alive_;
  // The service description's head says it already.
  const bool announced = data.rfind("Connection: close\r\n", 0) == 0;
  if (!WriteCounted(TReply{StatusLine(false, closeAfter && !announced), std::move(data), {}}, closeAfter))
    SendBusyFault();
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
  reply_due_ = false;
  if (fd_ < 0) return;
  int err = 0;
  SendNow(fd_, reply, err);
  // The network thread sees the end and closes the connection; at the stop
  // there is none.
  ::shutdown(fd_, SHUT_RDWR);
  if (!stop_reply_) return;
  ::close(fd_);
  fd_ = -1;
}

void TSoapHttpConnection::SendStatus(std::string_view status, bool closeAfter,
                                     std::string_view extraHeaders) {
  // An answer now would mix into the interim one still being written.
  if (continue_pending_) return CloseLocked();
  state_ = TState::kBusy;
  Hint(TPhase::kBusy, TClock::now());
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
  reply_due_ = false;
  if (fd_ < 0) {
    guard.unlock();
    reply = TReply();
    return ReleaseReplyBytes();
  }
  if (stop_reply_) {
    const bool whole = WriteAtTheStop(reply);
    guard.unlock();
    reply = TReply();
    ReleaseReplyBytes();
    if (!whole)
      SoapLog(kLogError, "TSoapHttpConnection: the reply to " + peer_address_ +
                             " at the stop did not go out whole within " + std::to_string(kStopReplyTime.count()) +
                             " s; the connection closes");
    return;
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

// The network threads have ended: the reply goes from here as the client
// takes it, piece by piece, and the connection closes after it.
bool TSoapHttpConnection::WriteAtTheStop(TReply& reply) {
  static constexpr std::string_view kClose = "Connection: close\r\n";
  if (const size_t line = reply.head.find("\r\n");
      line != std::string::npos && reply.head.find(kClose) == std::string::npos)
    reply.head.insert(line + 2, kClose);
  const auto until = TClock::now() + kStopReplyTime;
  size_t off = 0;
  bool whole = false;
  while (true) {
    const std::string_view head = std::string_view(reply.head).substr(std::min(off, reply.head.size()));
    const std::string_view body =
        std::string_view(reply.body).substr(std::min(off - std::min(off, reply.head.size()), reply.body.size()));
    if (head.empty() && body.empty()) {
      const TPiece next = NextPiece(reply);
      whole = next == TPiece::kDone;
      if (next != TPiece::kNext) break;
      off = 0;
      continue;
    }
    int err = 0;
    off += SendNow(fd_, head, body, err);
    if (err == 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now()).count();
    if (err != EAGAIN || left <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left) + 1);
  }
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
  return whole;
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

}  // namespace kuvo
