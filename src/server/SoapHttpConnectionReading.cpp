// One client connection of the SOAP endpoint: reading request heads and bodies.
#include "SoapHttpConnection.h"
#include "SoapHttpConnection_internal.h"

#include <algorithm>

#include "FreeMemory.h"
#include "SoapHttpServer.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

// The first block of a body buffer, and the step in which it is filled and
// charged to the budget; its capacity doubles as bytes arrive.
constexpr size_t kFirstBodyBlock = 64 * 1024;

constexpr std::string_view kRetryAfter = "Retry-After: 5\r\n";

std::atomic<TSoapHttpConnection::TGrowHook> g_grow_hook{nullptr};

}  // namespace

void TSoapHttpConnection::SetGrowHookForTesting(TGrowHook hook) { g_grow_hook = hook; }

// REQUIRES: lock_ held. A head begun and still read by the network thread
// (not by a worker waiting for it after its reply).
bool TSoapHttpConnection::ReadingHead() const {
  return state_ == TState::kHead && !input_.empty() && follow_up_ == TFollowUp::kNone && !read_deferred_ &&
         Open();
}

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
                               // A client that ends its side within a chunked
                               // body is told why nothing ran (a reset one
                               // closes when the answer finds no socket).
                               if (ec && self->state_ == TState::kChunked) return self->RefuseFraming();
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
      HintBytes(head_bytes_);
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
      return StartChunkedBody(true);
    case TSOAPHttpServer::TPostAction::kChunkedBody:
      return StartChunkedBody(false);
    case TSOAPHttpServer::TPostAction::kUnknownCoding:
      return SendStatus("501 Not Implemented", true);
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
  // A body that came whole in the read that ended its head, with nothing
  // behind it, is taken as that read left it: it holds no memory beyond the
  // read's (at most kReadSize bytes, which the connection holds while it
  // reads a head anyway), so it takes no room of the body budget and is
  // answered however full the budget is.
  if (expected_ != 0 && input_.size() == expected_ && expected_ <= kReadSize) {
    body_.swap(input_);
    FreeBuffer(input_);  // the next head starts a buffer of its own
    received_ = expected_;
    return HandOver();
  }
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

// asStream: the body becomes doc_stream_, a MIME entity for the multipart
// loader; otherwise body_, read as a body with a length is, under the same
// limits of size, pace and memory. What follows the body on the connection
// is the next request's head.
void TSoapHttpConnection::StartChunkedBody(bool asStream) {
  if (asStream) {
    doc_stream_ = "Content-Type: " + request_.Header("Content-Type") + "\r\n\r\n";
    has_doc_stream_ = true;
    chunk_out_ = &doc_stream_;
  } else {
    body_.clear();
    received_ = 0;
    chunk_out_ = &body_;
  }
  chunks_.emplace(chunk_out_, limits_.maxRequestBytes);
  state_ = TState::kChunked;
  StartBodyClock(input_.size());
  std::string pending = std::move(input_);
  input_.clear();
  if (!ConsumeChunks(pending)) return;
  if (request_.version == "HTTP/1.1" && SameText(request_.Header("Expect"), "100-continue")) {
    SendContinue();
    if (state_ == TState::kClosed) return;
  }
  ReadHead();
}

void TSoapHttpConnection::FeedChunks(std::string_view data) {
  if (ConsumeChunks(data)) ReadHead();
}

// Feeds data to the chunked body: true when more of it is to be read; else
// the body was handed over, or refused and answered.
bool TSoapHttpConnection::ConsumeChunks(std::string_view data) {
  std::string& out = *chunk_out_;
  // Room for all of data (size lines included) before the reader appends.
  const size_t need = out.size() + data.size();
  if (!Charge(need)) {
    RefuseBody();
    return false;
  }
  if (need > out.capacity()) {
    size_t limit = static_cast<size_t>(limits_.maxRequestBytes) + kMaxHead;
    GrowBuffer(out, std::max(need, std::min(limit, std::max(out.capacity() * 2, kFirstBodyBlock))));
  }
  size_t used = 0;
  try {
    used = chunks_->Feed(data);
  } catch (const EHttpFramingError&) {
    RefuseFraming();
    return false;
  } catch (const ESoapLimitError& e) {
    DropChunkedBody();
    keep_alive_ = false;
    state_ = TState::kBusy;
    ClearDeadline();
    SendFault(e.what());
    return false;
  }
  if (!chunks_->Complete()) return true;
  chunks_.reset();
  input_.assign(data.substr(used));  // the next request, sent ahead
  if (chunk_out_ == &body_) received_ = body_.size();
  HandOver();
  return false;
}

void TSoapHttpConnection::DropChunkedBody() {
  has_doc_stream_ = false;
  chunk_out_->clear();
  chunks_.reset();
}

// A chunked body whose framing has no meaning: nothing of it runs.
void TSoapHttpConnection::RefuseFraming() {
  DropChunkedBody();
  SendStatus("400 Bad Request", true);
}

void TSoapHttpConnection::HandOver() {
  state_ = TState::kBusy;
  Hint(TPhase::kBusy, TClock::now());
  ClearDeadline();
  if (continue_pending_) {
    // The reply must not overtake the interim answer.
    handover_waiting_ = true;
    SetDeadline(limits_.bodyTimeout);
    return;
  }
  if (!server_) return CloseLocked();
  {
    std::scoped_lock guard(write_lock_);
    reply_due_ = true;
  }
  if (follow_up_ != TFollowUp::kNone) {
    // The worker that runs the follow-up answers it.
    answer_here_ = true;
    return;
  }
  server_->HandOver(shared_from_this());  // no more use of the socket here: a worker has it
}

}  // namespace kuvo
