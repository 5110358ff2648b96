#pragma once
// One client connection of the SOAP endpoint: reads request heads and bodies
// and writes replies. Its reading, its writing and its pace (time limits,
// and how it is weighed at the connection cap) each have a file of their own
// (SoapHttpConnectionReading.cpp, SoapHttpConnectionWriting.cpp,
// SoapHttpConnectionPace.cpp).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "ConnectionStanding.h"
#include "HttpRequest.h"
#include "SoapLedgers.h"
#include "SoapLimits.h"

namespace kuvo {

class TFileReplySource;
class TReplyStreams;
class TSOAPHttpServer;
struct TReplyPieces;

// Threads: the connection belongs to one network thread, which reads, parses
// heads, fills the body buffers and closes it; nothing there blocks (every
// socket call is non-blocking or asynchronous). While a worker answers a
// request the connection reads nothing (kBusy), so the worker reads
// Request(), Body() and the document stream without a lock. The reply
// writers may be called from any thread: write_lock_ serialises them with
// Close. The state lock lock_ is held by every handler on the network thread
// and by the worker that goes on to the next request after its reply
// (NextRequest), so that the follow-up of a reply needs no trip through the
// network thread; a next request that comes soon is read by that worker
// itself, the socket meanwhile out of the network thread's watch (parked).
// Lock order: lock_ before write_lock_, the server's client lock and the
// worker pool's lock.
// Time limits (network thread): a head must be complete within the head
// time-out of its first byte and, once begun, keep the minimum head rate
// after its grace, a body must move within the body time-out and
// bring the minimum rate's bytes in each rate window, a reply that the client
// takes nothing of (nothing leaves the send queue) is dropped after the body
// time-out, one that it has taken slower on average than the minimum reply
// rate since the reply began when a window ends (so is a reply that went to
// the kernel whole while its bytes wait in the send queue), and a kept-alive
// connection without a new request closes after the keep-alive time-out.
// Body memory: a body is charged to the budget in blocks as it is filled,
// never for the buffer's room for the rest of what it announced.
// Ownership: shared by the server's client set, pending handlers and the
// worker answering it. server_ is a plain back reference that the server
// clears (Close(true)) before it goes away.
class TSoapHttpConnection : public std::enable_shared_from_this<TSoapHttpConnection> {
 public:
  // peerAddress: the client's address as the server read it on accepting.
  // replies: the server's reply budget (none: replies are not counted).
  TSoapHttpConnection(asio::ip::tcp::socket socket, TSOAPHttpServer* server,
                      std::shared_ptr<TBodyBudget> budget, const TSoapLimits& limits,
                      std::string peerAddress, std::shared_ptr<TReplyBudget> replies = nullptr);
  ~TSoapHttpConnection();
  TSoapHttpConnection(const TSoapHttpConnection&) = delete;
  TSoapHttpConnection& operator=(const TSoapHttpConnection&) = delete;

  // Network thread of the connection.
  void Start();
  // Any thread. detach: the server goes away (no RemoveClient call).
  void Close(bool detach = false);
  // The endpoint stops (its network threads end next; no RemoveClient
  // call): a request that a worker answers keeps its socket, out of the
  // network thread's watch, and the worker writes its reply itself, says
  // that the connection closes after it and closes it (kStopReplyTime: a
  // reply the client does not take meanwhile is dropped); every other
  // connection closes now.
  void CloseAtTheStop();
  static constexpr std::chrono::seconds kStopReplyTime{1};
  bool IsClosed() const { return closed_.load(); }
  // What the connection does, as the server weighs it at the connection cap
  // and the descriptor reserve (used in TWork and in the record):
  // - kIdle: between requests: nothing of a request head or body received
  //   (not even by the kernel), no reply being written or still in the send
  //   queue;
  // - kHead, kBody: reading a request (a head begun, or a body);
  // - kReply: a reply whose bytes wait for the client to take them: written
  //   by the network thread, or handed to the kernel whole and still in the
  //   send queue;
  // - kBusy: anything else (a worker answers a request, a reply is on its
  //   way, the connection is at work on another thread).
  enum class TWork { kIdle, kHead, kBody, kReply, kBusy };
  // The connection's one record of what it is doing, written where its phase
  // changes (by whoever holds lock_) and read by the server without a lock
  // or a system call: the phase, since when, and the bytes of that phase.
  // kNew: accepted, nothing of a request received yet; kQueued: between
  // requests, the reply before handed to the kernel whole (its first look,
  // kFirstBytesDue later, turns the record into kWaiting when the client has
  // taken it, else into kReply); kWaiting: between requests, that reply
  // taken; kHead, kBody, kReply: as in TWork (bytes: of the head, of the
  // body, taken of the reply); kNextHead: a head on a connection that has
  // been answered before. GiveWayIfSpare brings it up to date first.
  enum class TPhase : uint8_t { kNew, kQueued, kWaiting, kHead, kNextHead, kBody, kReply, kBusy };
  struct TPhaseHint {
    TPhase phase = TPhase::kBusy;
    std::chrono::steady_clock::time_point since;
    uint64_t bytes = 0;
  };
  TPhaseHint PhaseHint() const {
    return {static_cast<TPhase>(hint_phase_.load(std::memory_order_relaxed)),
            std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(hint_since_.load(std::memory_order_relaxed))),
            hint_bytes_.load(std::memory_order_relaxed)};
  }
  // A connection that has received nothing for this long after it was
  // accepted is idle: the first bytes of a client's request come at once.
  static constexpr std::chrono::seconds kFirstBytesDue{1};
  // How a connection stands at the cap, from its record at the time now:
  // the record in the terms of the rule shared by the front ends
  // (ConnectionStanding.h), which both the ranking (TSOAPHttpServer::
  // MakeRoom) and the decision (GiveWayIfSpare) apply. A head is weighed
  // from its first byte (it comes whole at once, or trickles), a body or a
  // reply after its first second; a kept-alive client's next head in its
  // first kFirstBytesDue stands as between requests; between requests lasts
  // the head grace.
  static standing::TRecord StandingRecord(const TPhaseHint& record, std::chrono::steady_clock::time_point now,
                                          const TSoapLimits& limits);
  static standing::TGraces Graces(const TSoapLimits& limits) { return {kFirstBytesDue, limits.headGrace}; }
  // reconnecting: its address is a reconnect loop of silent sockets.
  static standing::TStanding Standing(const TPhaseHint& record, std::chrono::steady_clock::time_point now,
                                      const TSoapLimits& limits, bool reconnecting = false) {
    standing::TRecord r = StandingRecord(record, now, limits);
    r.reconnecting = reconnecting;
    return standing::StandingOf(r, now, Graces(limits));
  }
  // What GiveWayIfSpare found (the record brought up to date, and how it
  // stands) and whether it closed the connection.
  struct TGivenWay {
    bool closed = false;
    TPhaseHint record;
    standing::TStanding standing;
  };
  // Any thread; never waits (a lock held elsewhere: at work, it stays).
  // Brings the record up to date and closes the connection when, standing
  // as it does now, it gives way on the ground it was picked for
  // (standing::GivesWay). A request being read, or a client just accepted,
  // is answered 503 first.
  TGivenWay GiveWayIfSpare(standing::TGround ground, bool reconnecting = false);
  // REQUIRES: lock_ held (the server asks in RemoveClient, from CloseLocked).
  // Whether it closes having received nothing, not given way for room.
  bool ClosedSilentLocked() const { return !gave_way_ && PhaseHint().phase == TPhase::kNew; }
  const TSoapLimits& Limits() const { return limits_; }
  // The executor of the connection's network thread.
  const asio::any_io_executor& Executor() const { return executor_; }

  // The client's address (IP text), fixed when the connection was accepted;
  // never empty for a connection of the server.
  const std::string& PeerAddress() const { return peer_address_; }
  // The request being answered.
  const THttpRequest& Request() const { return request_; }
  // A Content-Length body (empty for a chunked one).
  std::string_view Body() const { return std::string_view(body_.data(), received_); }
  // A chunked body, as a MIME entity ("Content-Type: ..." CR LF CR LF, data).
  bool HasDocStream() const { return has_doc_stream_; }
  std::string TakeDocStream();
  // Bytes of the request buffers the connection holds (body, chunked body,
  // head input), for statistics and tests. Any thread.
  int64_t HeldRequestBytes();
  // The content type that SendXml announces ("text/xml" unless changed).
  const std::string& AnswerContentType() const { return answer_content_type_; }
  void SetAnswerContentType(std::string type) { answer_content_type_ = std::move(type); }

  // Whether the reply budget lets a large reply (kCountedReply bytes or
  // more) be made for this client; else it is answered with SendBusyFault.
  // Small replies, and whole files written from the file, never wait for
  // the room of another request's reply.
  bool ReplyRoom() const;
  // The fault of a request refused for want of room; why: its message,
  // which starts with "Server busy:" (kBusyReplyFault, kBusySessionFault).
  void SendBusyFault(const char* why = kBusyReplyFault);

  // Reply writers (any thread). A fault is sent with status 500 (SOAP 1.1 over
  // HTTP), everything else with 200. A reply of kCountedReply bytes or more
  // takes its bytes from the reply budget first; when they do not fit, the
  // busy fault goes instead.
  void SendXml(std::string data, bool fault = false);
  // A reply whose result is the Base64 text of a whole file: the envelope's
  // text before it, the file's text encoded piece by piece as the client
  // reads it, and the text after it; its Content-Length is known from the
  // file's size. Not counted in the reply budget: it holds one piece at a
  // time. A file that changes or cannot be read meanwhile closes the
  // connection before the reply is complete. owner (none: not ended from
  // outside): the streams of the session whose file it is; the session's
  // end closes the connection before the reply is complete (the file is
  // let go), and a session that has ended already gets a fault instead.
  void SendXmlFile(std::string before, std::shared_ptr<TFileReplySource> file, std::string after,
                   std::shared_ptr<TReplyStreams> owner = nullptr);
  // data carries its own header lines and blank line.
  void SendRaw(std::string data, bool closeAfter);
  // A fault envelope with the message, no method and no ServerUserID. A long
  // message is cut to its first kMaxFaultText bytes.
  void SendFault(const std::string& message);
  // Writes bytes made in advance (a whole HTTP reply) as far as the socket
  // takes them at once, then shuts the connection down: the answer to a
  // request whose own reply could not be made for want of memory. Allocates
  // nothing; never throws.
  void SendPreparedAndClose(std::string_view reply) noexcept;
  // The whole HTTP reply to a request that failed for want of memory (the
  // fault "Server busy: out of memory"), made at its first call: call it
  // while there is memory (the endpoint's start does).
  static const std::string& OutOfMemoryReply();

  // A worker defers the follow-up of a reply that went out at once and runs
  // it itself when it is done with the request (NextRequest): the connection
  // goes back to reading without waking its network thread. PostReplyNotice
  // hands the follow-up to the network thread at once (before long work
  // after the reply).
  void DeferReplyNotice();
  void PostReplyNotice();
  // The worker, at the end of the request. When the connection then waits
  // for its next request, the worker waits for it up to linger (while stop
  // is false; stopFd, -1 for none, is readable when stop may have become
  // true) before the network thread takes over again. True when the next
  // request is complete and left to this worker to answer (instead of being
  // queued for any worker).
  bool NextRequest(std::chrono::microseconds linger, const std::function<bool()>& stop, int stopFd);

  // Bytes of a fault message sent at most (client text quoted in it
  // included).
  static constexpr size_t kMaxFaultText = 512;
  // Replies below this size are not counted in the reply budget: they go at
  // once, or a client holds at most this much a connection.
  static constexpr size_t kCountedReply = 64 * 1024;
  static constexpr const char* kBusyReplyFault =
      "Server busy: too many reply bytes are still being sent to this client or to all; try again later";
  // The fault to a download whose session ended before its reply began.
  static constexpr const char* kSessionEndedFault = "The session has ended";
  // The fault to a request that still waited for a worker at the stop.
  static constexpr const char* kStoppingFault = "The server is stopping: the request was not carried out";
  static constexpr const char* kBusySessionFault =
      "Server busy: too many requests of this session are waiting; try again later";

  // Test seam: called with the new size before a body buffer grows; it may
  // throw (std::bad_alloc) to stand for an allocation that fails. nullptr
  // (the default) for none.
  using TGrowHook = void (*)(size_t);
  static void SetGrowHookForTesting(TGrowHook hook);

 private:
  enum class TState { kHead, kBody, kChunked, kBusy, kClosing, kClosed };
  // Who runs the follow-up of a reply: the network thread, or the worker
  // (which answers a request completed meanwhile itself), maybe waiting
  // for the next request before it starts a read.
  enum class TFollowUp { kNone, kWorker, kWorkerMayWait };
  using TClock = std::chrono::steady_clock;

  // Runs f under lock_; whatever it throws closes the connection, want of
  // memory after the reply made in advance (OnOutOfMemory).
  template <class F>
  void Guarded(const char* where, F&& f);
  void OnOutOfMemory(const char* where) noexcept;
  void CloseLocked();
  void ReleaseBodyMemory();
  bool TakeAnswerHere(bool& answer);
  bool ReadingHead() const;
  bool Open() const { return fd_ >= 0; }
  // REQUIRES: lock_ held. Takes the socket out of the network thread's
  // watch (a worker waits for it itself), and back in for an asynchronous
  // call (Socket; REQUIRES: Open()). Throws when it cannot be watched again.
  void Park();
  asio::ip::tcp::socket& Socket();
  void ReadHead();
  void ReadBody();
  void OnHeadData(size_t n);
  void OnBodyData(size_t n);
  void ProcessInput();
  void StartRequest(THttpHeadError error);
  void StartContentLengthBody(int64_t length);
  void StartChunkedBody(bool asStream);
  void FeedChunks(std::string_view data);
  bool ConsumeChunks(std::string_view data);
  void DropChunkedBody();
  void RefuseFraming();
  void GrowBuffer(std::string& buffer, size_t capacity);
  bool Charge(size_t bytes);
  void ReleaseBudget();
  void RefuseBody();
  void SendContinue();
  void WriteContinueRest();
  void HandOver();
  void SendStatus(std::string_view status, bool closeAfter, std::string_view extraHeaders = {});
  // A reply: its head (status line and header lines) and its body; a reply
  // made as it is written has more pieces after them (NextPiece).
  struct TReply {
    std::string head;
    std::string body;
    std::shared_ptr<TReplyPieces> more;
    size_t Size() const { return head.size() + body.size(); }
  };
  // Replaces the reply's head and body with its next piece. kDone: there is
  // none (more is dropped); kFailed: the piece cannot be made (the reply
  // cannot be completed: the connection must close).
  enum class TPiece { kNext, kDone, kFailed };
  static TPiece NextPiece(TReply& reply);
  // Sends a reply whose body is counted in the reply budget; false when it
  // does not fit (nothing sent).
  bool WriteCounted(TReply reply, bool closeAfter);
  void Write(TReply reply, bool closeAfter);
  // REQUIRES: write_lock_ held, stop_reply_. The reply at the stop, written
  // from the calling thread within kStopReplyTime, then the close; false
  // when the client did not take it whole.
  bool WriteAtTheStop(TReply& reply);
  void WriteRest(std::shared_ptr<TReply> rest, size_t offset, bool closeAfter);
  // Gives the reply's bytes back to the reply budget (the reply went out or
  // is dropped); a large one gives the allocator's free memory back too.
  void ReleaseReplyBytes();
  void OnReplySent(bool closeAfter);
  void CloseGracefully();
  std::string StatusLine(bool fault, bool closeAfter) const;
  void SetDeadline(std::chrono::milliseconds within);
  void SetDeadlineAt(TClock::time_point at);
  // The pace of a body (network thread): its clock starts with the bytes
  // already read; every window must bring its share of the minimum rate.
  void StartBodyClock(size_t already);
  void NoteBodyBytes(size_t n);
  void StartRateWindow(TClock::time_point now);
  void ArmBodyDeadline();
  void OnBodyDeadline();
  bool PaceChecked() const { return limits_.minBodyBytesPerSecond > 0 && limits_.bodyRateWindow.count() > 0; }
  // The time of a head that is not complete yet (network thread): the head
  // time-out, and the grace plus what its bytes bought at the minimum rate.
  void ArmHeadDeadline();
  // A head's first byte came (already: bytes of it read before).
  void StartHeadClock(size_t already);
  void OnHeadDeadline();
  // The pace of a reply that the network thread writes (network thread):
  // its clock starts when the network thread takes the reply over, after
  // sent bytes of it went out from the worker. What counts is what the
  // client has taken (ReplyTaken), looked at every window: on average since
  // the clock started it must reach the minimum rate, and it must grow
  // within the body time-out. A reply that went to the kernel whole is
  // looked at the same way while the connection waits for its next request
  // and bytes of it are still in the send queue (AwaitNextRequest).
  void StartReplyClock();
  void NoteReplyBytes(size_t n) { out_bytes_.fetch_add(n, std::memory_order_relaxed); }
  // Bytes of the socket's send queue: written, not yet acknowledged by the
  // client (0 when the kernel does not tell).
  int64_t SendQueueBytes() const;
  // queued: the send queue's bytes (SendQueueBytes).
  uint64_t ReplyTaken(int64_t queued) const;
  void ArmReplyDeadline(TClock::time_point now);
  void OnReplyDeadline();
  // Between requests (network thread, or the worker that runs the
  // follow-up): the keep-alive time, and looks at the reply that went before
  // while bytes of it wait in the send queue (paced: the network thread
  // wrote it, its clock runs already).
  void AwaitNextRequest(bool paced);
  void OnQueuedReplyDeadline();
  // REQUIRES: lock_ held. What the connection does (see TWork); queued:
  // the send queue's bytes when it was looked at (else 0).
  TWork WorkLocked(int64_t& queued) const;
  // REQUIRES: lock_ held. What the connection does now, as its record.
  TPhaseHint RecordLocked(TClock::time_point now) const;
  bool ReplyPaceChecked() const {
    return limits_.minReplyBytesPerSecond > 0 && limits_.bodyRateWindow.count() > 0;
  }
  void ClearDeadline() { deadline_ = TClock::time_point::max(); }
  void WaitForDeadline();
  void OnDeadline();

  static constexpr size_t kReadSize = 8192;

  // The state lock: guards everything below that is not marked otherwise.
  std::mutex lock_;
  TSOAPHttpServer* server_;
  std::shared_ptr<TBodyBudget> budget_;
  std::shared_ptr<TReplyBudget> replies_;  // may be null
  const TSoapLimits limits_;
  std::string peer_address_;
  // The address's counters in budget_ and replies_, kept for the
  // connection's life: taking and giving bytes needs no look-up.
  const TAddressCounter body_bytes_;
  const TAddressCounter reply_bytes_;  // null when replies_ is
  asio::any_io_executor executor_;
  std::mutex write_lock_;  // guards socket_, fd_, defer_notice_, notice_, reply_charged_, reply_due_, stop_reply_
  bool defer_notice_ = false;
  // A worker has the request and its reply has not begun; the endpoint has
  // stopped and leaves the reply to the worker (CloseAtTheStop).
  bool reply_due_ = false;
  bool stop_reply_ = false;
  int64_t reply_charged_ = 0;  // bytes of the current reply taken from replies_
  std::optional<bool> notice_;  // a deferred follow-up: the reply went out; close after it?
  // The socket while the network thread watches it (empty while parked or
  // closed), and its descriptor while it is open (-1 after the close).
  std::optional<asio::ip::tcp::socket> socket_;
  int fd_ = -1;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  TState state_ = TState::kHead;
  std::atomic<bool> closed_{false};  // state_ is kClosed (read without lock_)
  TFollowUp follow_up_ = TFollowUp::kNone;
  bool read_deferred_ = false;  // a head read left to the waiting worker
  bool answer_here_ = false;    // a request completed during a worker's follow-up
  int wait_skips_ = 0;          // follow-ups to come without a wait
  std::array<char, kReadSize> read_buffer_;
  std::string input_;  // bytes of the next request head (and pipelined data)
  bool served_ = false;  // a request was answered: an empty input_ is an idle keep-alive
  TClock::time_point accepted_at_ = TClock::now();
  // The record (PhaseHint): written by whoever holds lock_, read by the
  // server without it.
  void Hint(TPhase phase, TClock::time_point since, uint64_t bytes = 0) {
    hint_since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    hint_bytes_.store(bytes, std::memory_order_relaxed);
    hint_phase_.store(static_cast<uint8_t>(phase), std::memory_order_relaxed);
  }
  void HintBytes(uint64_t bytes) { hint_bytes_.store(bytes, std::memory_order_relaxed); }
  std::atomic<uint8_t> hint_phase_{static_cast<uint8_t>(TPhase::kNew)};
  bool gave_way_ = false;  // lock_: closed for room (GiveWayIfSpare)
  std::atomic<TClock::rep> hint_since_{accepted_at_.time_since_epoch().count()};
  std::atomic<uint64_t> hint_bytes_{0};

  // The time limit of the current phase (network thread); max() for none.
  // The timer wakes at or before it; moving it later costs no timer call.
  std::optional<asio::steady_timer> timer_;
  TClock::time_point deadline_ = TClock::time_point::max();
  bool timer_waiting_ = false;

  // The head being read: its first byte, its bytes so far, and when the
  // head time-out ends it.
  TClock::time_point head_started_;
  uint64_t head_bytes_ = 0;
  TClock::time_point head_until_ = TClock::time_point::max();

  THttpRequest request_;
  bool keep_alive_ = true;
  // The Content-Length body: body_ is the buffer (its size the bytes
  // allocated), received_ the bytes in it, expected_ the announced length.
  std::string body_;
  size_t received_ = 0;
  size_t expected_ = 0;
  bool body_read_pending_ = false;  // a read into body_ is under way
  int64_t charged_ = 0;  // bytes taken from budget_ for this request
  // The body being read: its start, its bytes so far, its last byte, and
  // the rate window (its end, the bytes read at its start, the bytes it
  // must bring).
  TClock::time_point body_started_;
  uint64_t body_read_ = 0;
  TClock::time_point last_body_byte_;
  TClock::time_point window_end_;
  uint64_t window_from_ = 0;
  uint64_t window_need_ = 0;
  // The reply the network thread writes: whether its pace is watched, when
  // its clock started, the bytes the client had taken at the last look, and
  // when a look last found it had taken more. The same for a reply that
  // went to the kernel whole, while the connection waits for its next
  // request (reply_queued_: bytes of it may still be in the send queue),
  // until idle_until_, the end of the keep-alive time.
  bool reply_paced_ = false;
  bool reply_queued_ = false;
  TClock::time_point reply_started_;
  uint64_t reply_taken_ = 0;
  TClock::time_point last_reply_take_;
  TClock::time_point idle_until_ = TClock::time_point::max();
  // Bytes of replies handed to the kernel on this connection, and of them
  // those before the current (or last) reply began: written by the thread
  // that writes the reply (under write_lock_, or the network thread under
  // lock_), read under lock_.
  std::atomic<uint64_t> out_bytes_{0};
  std::atomic<uint64_t> reply_from_{0};
  std::string doc_stream_;
  bool has_doc_stream_ = false;
  std::optional<TChunkedBodyReader> chunks_;
  std::string* chunk_out_ = &doc_stream_;  // what chunks_ fills: doc_stream_ or body_
  // The "100 Continue" answer that the socket did not take at once: the
  // hand-over waits until it is written.
  std::string continue_rest_;
  bool continue_pending_ = false;
  bool handover_waiting_ = false;
  std::string answer_content_type_ = "text/xml";
};

}  // namespace kuvo
