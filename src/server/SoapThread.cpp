// The SOAP workers and their pool: each parses a request, runs it in its session and writes the reply.
#include "SoapThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "ApplicationLogger.h"
#include "Base64.h"
#include "DatabaseError.h"
#include "DatabaseWatch.h"
#include "FileTransfer.h"
#include "MtomParser.h"
#include "ProcessUtils.h"
#include "SoapHttpConnection.h"
#include "SoapHttpServer.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "SoapUserList.h"
#include "StrUtils.h"
#include "ThreadBody.h"
#include "XMLSimple.h"
#include "XmlDoc.h"

namespace kuvo {
namespace {

const std::string& OutOfMemoryReply() { return TSoapHttpConnection::OutOfMemoryReply(); }

// The fault for a request that failed with `what`; when even that reply
// cannot be made, the one made in advance. Never throws.
void SendFaultSafely(TSoapHttpConnection& connection, const char* what) noexcept {
  try {
    connection.SendFault(what);
    return;
  } catch (...) {
  }
  connection.SendPreparedAndClose(OutOfMemoryReply());
}

// A boundary as a Content-Type parameter: quoted when it holds characters
// that a header token cannot (RFC 2046 allows blanks, "=", ":" and others).
std::string BoundaryParameter(const std::string& boundary) {
  static constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?= ";
  bool plain = !boundary.empty() &&
               std::none_of(boundary.begin(), boundary.end(),
                            [](char c) { return kTSpecials.find(c) != std::string_view::npos; });
  return plain ? boundary : "\"" + boundary + "\"";
}

std::string StripQuotes(std::string s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

// The first item of a Content-Type value and its "boundary" parameter (one
// pair of enclosing double quotes removed).
void SplitContentType(const std::string& value, std::string& type, std::string& boundary) {
  std::vector<std::string> items = SplitFields(value, ";");
  type = items.empty() ? std::string() : Trim(items[0]);
  boundary.clear();
  for (size_t i = 1; i < items.size(); ++i) {
    std::string item = Trim(items[i]);
    size_t eq = item.find('=');
    if (eq == std::string::npos || !SameText(Trim(item.substr(0, eq)), "boundary")) continue;
    boundary = StripQuotes(Trim(item.substr(eq + 1)));
    break;
  }
}

// Why a request may not store its attachment files ("" when it may): only
// the requests of a logged-in session may. A request without a session id
// would open a new one; an MTOM request never has one.
std::string AttachmentRefusal(const Te3SOAPParser& request) {
  std::shared_ptr<Te3SOAPServerUser> session;
  if (!request.ServerUserID().empty()) {
    session = SOAPUserList().Find(request.ServerUserID());
    if (!session) return "SOAP session not found";
  }
  if (session && session->MayStoreFiles()) return "";
  return "Attachments refused: " + std::string(kNotLoggedIn);
}

// attachments: whether the request may have saved attachment files (a
// multipart or chunked body).
std::unique_ptr<Te3SOAPParser> LoadRequest(TSoapHttpConnection& connection,
                                           const TSoapLimits& limits, bool& attachments) {
  const THttpRequest& request = connection.Request();
  std::unique_ptr<Te3SOAPParser> parser;
  if (SameText(request.path, kMtomGatewayPath)) {
    parser = std::make_unique<Te3MTOMParser>();
    parser->SetMethodName(StripQuotes(request.Header("SOAPAction")));
  } else {
    parser = std::make_unique<Te3SOAPParser>();
  }
  parser->SetLimits(limits);
  parser->SetHost(request.Header("Host"));
  parser->SetPeerAddress(connection.PeerAddress());
  parser->SetAttachmentGate(&AttachmentRefusal);
  const bool logBody = SoapLogWants(kLogSoap);
  attachments = connection.HasDocStream();
  if (connection.HasDocStream()) {
    std::string stream = connection.TakeDocStream();
    if (logBody) SoapLog(kLogSoap, "Client request: \r\n" + stream + "\r\n");
    parser->LoadMultipartStream(std::move(stream));
    return parser;
  }
  std::string type, boundary;
  SplitContentType(request.Header("Content-Type"), type, boundary);
  bool multipart = SameText(type, "multipart/related");
  parser->SetMultipart(multipart);
  attachments = multipart;
  if (multipart) {
    parser->SetBoundary(boundary);
    parser->LoadMultipart(connection.Body());
  } else {
    parser->SetBoundary("");
    parser->ParseMessage(connection.Body());
  }
  if (logBody) SoapLog(kLogSoap, "Client request: \r\n" + std::string(connection.Body()) + "\r\n");
  return parser;
}

std::atomic<int> g_max_workers{128};
std::atomic<int> g_database_share{0};  // 0: half of g_max_workers
std::atomic<int64_t> g_idle_ms{60000};
std::atomic<void (*)()> g_start_hook{nullptr};

// Whole files (GetFile of a file or an XML path, up to the download limit)
// are opened and their replies begun one at a time: a file written from the
// file holds the gate until its first pieces went out, one made whole in
// memory (an XML document rewritten, a logged reply) until it is made, so
// that eight downloads never hold eight copies of a large file. A download
// that waits longer than kDownloadGateWait for its turn gets the busy fault.
// (A mutex and a condition rather than std::timed_mutex, whose timed lock
// the thread checker of GCC 12 does not see.)
class TDownloadGate {
 public:
  // Whether the caller got its turn within wait; it then calls Leave.
  bool Enter(std::chrono::steady_clock::duration wait) {
    std::unique_lock guard(lock_);
    if (!free_.wait_for(guard, wait, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Leave() {
    {
      std::scoped_lock guard(lock_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable free_;
  bool busy_ = false;
};
TDownloadGate g_download_gate;
constexpr std::chrono::seconds kDownloadGateWait{30};

bool IsFileDownload(const Te3SOAPParser& request) {
  if (!SameText(request.MethodName(), "GetFile")) return false;
  const std::string type = request.GetParam("FileType");
  return SameText(type, "FILE") || SameText(type, "XML");
}

// How long a worker that answered a request waits for the connection's next
// one before the network thread takes over again. A client that sends its
// next request within this time keeps its worker: no wake-up of another
// thread, no trip through the network thread.
constexpr std::chrono::microseconds kLingerTime{1000};

}  // namespace

// The pool: every worker is owned by workers_ until it retires. A worker is
// busy (answering, or waiting for its connection's next request) or sleeping
// (in sleeping_, the one that slept last on top: its stack and caches are the
// warmest). A worker that retires moves to retired_ and is joined and freed
// by whoever next takes the pool lock after it ended.
class TSOAPThreadPool {
 public:
  TSOAPThreadPool() : attention_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { OutOfMemoryReply(); }

  // ---- the workers that wait on the database ------------------------------
  // Workers inside a database call count as waiting on the database; at most
  // the database share of them (half the cap by default) do at once, and
  // they do not count against the pool's cap, so a database that stops
  // answering leaves the cap's workers to requests that need none. A worker
  // that finds the share taken waits here (counted against the cap) until a
  // place is free, at most the database request time-out; at most the share
  // wait so, and a further one fails at once. Workers waiting on the
  // database so hold at most half the cap, and the pool has at most the cap
  // plus the share.
  static int DatabaseShare() {
    const int share = g_database_share.load();
    return share > 0 ? share : std::max(1, g_max_workers.load() / 2);
  }

  // Worker thread, before a database call. Throws EDatabaseError (the busy
  // or the time-out refusal), or std::bad_alloc, only before the place is
  // taken: a caller that gets an exception has no place to give back.
  void EnterDatabase() {
    std::vector<std::unique_ptr<TSOAPThread>> ended;
    std::string notStarted;  // why a worker for a waiting request did not start
    {
      std::unique_lock guard(lock_);
      const int share = DatabaseShare();
      if (in_database_ >= share) {
        if (database_waiting_ >= share)
          throw EDatabaseError("The server is busy: too many requests wait for the database. Please try again later.");
        ++database_waiting_;
        const bool free = database_free_.wait_for(guard, DatabaseRequestTimeout(),
                                                  [&] { return in_database_ < DatabaseShare() || closing_; });
        --database_waiting_;
        if (!free || closing_) throw EDatabaseError(DatabaseTimeoutMessage());
      }
      TakeEnded(ended);
      ++in_database_;  // nothing below throws
      // A place under the cap came free: a request that waits for a worker
      // gets one.
      if (!queue_.empty() && !closing_ && Counted() < g_max_workers.load()) StartQueued(notStarted);
    }
    if (!notStarted.empty()) LogNotStarted(notStarted);
  }

  // Worker thread, after a database call.
  void LeaveDatabase() {
    {
      std::scoped_lock guard(lock_);
      --in_database_;
    }
    database_free_.notify_one();
  }

  ~TSOAPThreadPool() {
    std::vector<std::unique_ptr<TSOAPThread>> all;
    std::deque<std::shared_ptr<TSoapHttpConnection>> dropped;
    {
      std::scoped_lock guard(lock_);
      closing_ = true;  // no worker retires from here on
      all = std::move(workers_);
      for (auto& w : retired_) all.push_back(std::move(w));
      retired_.clear();
      dropped.swap(queue_);
      queued_ = 0;
      for (auto& w : all) w->terminated_ = true;
      Attention(true);
    }
    database_free_.notify_all();
    // Stopping them all first lets them end in parallel.
    for (auto& w : all) w->wake_.notify_all();
    // The requests that waited for a worker, or for their session's turn,
    // are not run: each client hears so (and then the requests that went
    // to wait for a turn while the workers ended).
    AnswerAtTheStop(dropped, turns_.TakeWaiting());
    for (auto& w : all) w->Join();
    AnswerAtTheStop({}, turns_.TakeWaiting());
    if (attention_fd_ >= 0) ::close(attention_fd_);
  }

  static void AnswerAtTheStop(const std::deque<std::shared_ptr<TSoapHttpConnection>>& queued,
                              const std::vector<TSOAPWork>& waiting) {
    auto answer = [](const std::shared_ptr<TSoapHttpConnection>& connection) {
      try {
        if (connection && !connection->IsClosed()) connection->SendFault(TSoapHttpConnection::kStoppingFault);
      } catch (...) {
        // No memory for the fault: the connection closes unanswered.
      }
    };
    for (const auto& connection : queued) answer(connection);
    for (const TSOAPWork& work : waiting) answer(work.connection);
  }

  void Submit(std::shared_ptr<TSoapHttpConnection> connection) {
    std::vector<std::unique_ptr<TSOAPThread>> ended;
    TSOAPThread* sleeper = nullptr;
    {
      std::scoped_lock guard(lock_);
      TakeEnded(ended);
      if (!sleeping_.empty()) {
        sleeper = sleeping_.back();
        sleeping_.pop_back();
        sleeper->handed_ = std::move(connection);
      } else if (Counted() < g_max_workers.load()) {
        StartWorker(std::move(connection));
      } else {
        Enqueue(std::move(connection));
      }
    }
    // Woken outside the lock: it would only wait for the lock otherwise.
    if (sleeper) sleeper->wake_.notify_one();
  }

  // Worker thread: the next request for worker, or nullptr when it is to
  // end (stopped, or retired after the idle time).
  std::shared_ptr<TSoapHttpConnection> Take(TSOAPThread* worker) {
    std::unique_lock guard(lock_);
    if (auto next = Dequeue()) return next;
    if (worker->terminated_) return nullptr;
    // The last busy worker going to sleep: the requests are over, and what
    // they freed goes back to the system.
    return Sleep(worker, guard, sleeping_.size() + 1 >= workers_.size());
  }

  int Count() {
    std::scoped_lock guard(lock_);
    return static_cast<int>(workers_.size());
  }
  int IdleCount() {
    std::scoped_lock guard(lock_);
    return static_cast<int>(sleeping_.size());
  }
  // Whether requests wait for a worker (without the lock: a hint).
  bool Waiting() const { return queued_.load(std::memory_order_relaxed) != 0; }
  size_t WaitingCount() const { return queued_.load(std::memory_order_acquire); }
  // Readable while requests wait for a worker or the pool stops (-1 when
  // it could not be made).
  int AttentionFd() const { return attention_fd_; }
  // One session's share of the workers (its own lock).
  TSOAPSessionTurns& Turns() { return turns_; }

  // Worker thread, after it retired: a trim it asked that came too soon
  // after the last one runs when the interval is over (unless another ran
  // meanwhile or the pool stops first). The last workers of a burst retire
  // together; without this only the first of them would trim.
  void TrimOnRetiring(TSOAPThread* worker) {
    const TTrimClock::time_point due = ReturnFreeMemory();
    if (due == TTrimClock::time_point{}) return;
    {
      std::unique_lock guard(lock_);
      if (worker->wake_.wait_until(guard, due, [&] { return worker->terminated_.load(); })) return;
    }
    ReturnPendingFreeMemory();
  }

 private:
  // REQUIRES: guard holds lock_. Sleeps until a request is handed over, the
  // worker is stopped, or the idle time passes (then the worker retires).
  // trim: return free memory first (it is also returned when the thread's
  // XML block cache freed any), outside the lock (as a sleeper already: a
  // request that comes meanwhile is handed to it, not to a new worker); a
  // trim that came too soon after the last one is done by this sleeper when
  // the interval is over, again outside the lock.
  std::shared_ptr<TSoapHttpConnection> Sleep(TSOAPThread* worker, std::unique_lock<std::mutex>& guard,
                                             bool trim) {
    sleeping_.push_back(worker);
    TTrimClock::time_point due{};  // of a trim left pending, the epoch for none
    auto trimOutside = [&](TTrimClock::time_point (*what)()) {
      guard.unlock();
      due = what();
      guard.lock();
    };
    // The blocks this thread kept for its next XML documents go too, but the
    // few a usual request needs (a burst leaves up to 16 MiB a worker); then
    // a trim.
    guard.unlock();
    if (ReleaseXmlBlockCache() || trim) due = ReturnFreeMemory();
    guard.lock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_idle_ms.load());
    while (true) {
      const bool trimFirst = due != TTrimClock::time_point{} && due < deadline;
      bool woken = worker->wake_.wait_until(guard, trimFirst ? due : deadline,
                                            [&] { return worker->handed_ || worker->terminated_; });
      if (worker->handed_) return std::move(worker->handed_);
      if (worker->terminated_ || woken) break;
      if (trimFirst) {
        trimOutside(&ReturnPendingFreeMemory);
        continue;
      }
      // Idle for the idle time: end (Submit cannot reach it any more).
      std::erase(sleeping_, worker);
      auto owned = std::find_if(workers_.begin(), workers_.end(),
                                [worker](const auto& w) { return w.get() == worker; });
      if (owned != workers_.end()) {
        retired_.push_back(std::move(*owned));
        workers_.erase(owned);
      }
      return nullptr;
    }
    std::erase(sleeping_, worker);
    return nullptr;
  }

  // REQUIRES: lock_ held. The workers that count against the cap.
  int Counted() const { return static_cast<int>(workers_.size()) - in_database_; }
  // REQUIRES: lock_ held. Throws when the thread does not start (no thread
  // or no memory); the connection is then the caller's again.
  void StartWorker(std::shared_ptr<TSoapHttpConnection> connection) {
    if (auto hook = g_start_hook.load()) hook();
    if (AddressSpaceLeft() < kThreadAddressSpace)
      throw std::system_error(ENOMEM, std::generic_category(), "no room for a worker thread");
    // Room first: a started worker that could not be listed would be
    // joined here, under the lock it needs to finish; and a worker that
    // goes to sleep or retires needs no memory to be listed there.
    workers_.reserve(workers_.size() + 1);
    sleeping_.reserve(workers_.size() + 1);
    retired_.reserve(workers_.size() + retired_.size() + 1);
    workers_.push_back(std::make_unique<TSOAPThread>(this, std::move(connection)));
  }
  // REQUIRES: lock_ held, the queue not empty. Starts a worker for the
  // oldest waiting request. Never throws: when the worker does not start,
  // the request stays at the head of the queue, where the next worker that
  // finishes takes it; why is left in notStarted for the log.
  void StartQueued(std::string& notStarted) noexcept {
    try {
      StartWorker(queue_.front());
    } catch (const std::exception& e) {
      try {
        notStarted = e.what();
      } catch (...) {
      }
      if (notStarted.empty()) notStarted.assign("?");  // fits the string's own room
      return;
    } catch (...) {
      notStarted.assign("?");
      return;
    }
    Dequeue();  // the worker holds the connection now
  }
  static void LogNotStarted(const std::string& why) noexcept {
    try {
      SoapLog(kLogError, "TSOAPThreadPool: no worker started for a waiting request (" + why +
                             "); it waits for the next worker that finishes");
    } catch (...) {
    }
  }

  // REQUIRES: lock_ held.
  void Enqueue(std::shared_ptr<TSoapHttpConnection> connection) {
    queue_.push_back(std::move(connection));
    queued_.store(queue_.size(), std::memory_order_release);
    if (queue_.size() == 1) Attention(true);
  }
  std::shared_ptr<TSoapHttpConnection> Dequeue() {
    if (queue_.empty()) return nullptr;
    std::shared_ptr<TSoapHttpConnection> next = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    if (queue_.empty() && !closing_) Attention(false);
    return next;
  }
  // REQUIRES: lock_ held. Makes attention_fd_ readable, or not.
  void Attention(bool on) {
    if (attention_fd_ < 0) return;
    uint64_t value = 1;
    ssize_t ignored = on ? ::write(attention_fd_, &value, sizeof value)
                         : ::read(attention_fd_, &value, sizeof value);
    (void)ignored;
  }

  // REQUIRES: lock_ held. Moves the retired workers whose thread has ended
  // into ended; the caller frees them after releasing the lock.
  void TakeEnded(std::vector<std::unique_ptr<TSOAPThread>>& ended) {
    for (auto& w : retired_)
      if (w->Ended()) ended.push_back(std::move(w));
    std::erase(retired_, nullptr);
  }

  // Guards everything below but queued_; no other lock is taken inside
  // (Submit's start hook aside, which takes none).
  std::mutex lock_;
  std::vector<std::unique_ptr<TSOAPThread>> workers_;
  std::vector<TSOAPThread*> sleeping_;  // the one that slept last at the back
  // Requests waiting for a worker, oldest first; queued_ mirrors the size
  // for workers waiting for their connection, which read it without the lock.
  std::deque<std::shared_ptr<TSoapHttpConnection>> queue_;
  std::atomic<size_t> queued_{0};
  std::vector<std::unique_ptr<TSOAPThread>> retired_;
  bool closing_ = false;
  int in_database_ = 0;       // workers inside a database call
  int database_waiting_ = 0;  // workers waiting for a place among them
  std::condition_variable database_free_;
  const int attention_fd_;  // an eventfd
  // Requests waiting for their session's turn; dropped after the workers
  // ended (declared last: freed first).
  TSOAPSessionTurns turns_;
};

namespace {

std::mutex g_pool_lock;  // guards g_pool
std::unique_ptr<TSOAPThreadPool> g_pool;
// The pool of the worker running on this thread (none elsewhere).
thread_local TSOAPThreadPool* t_pool = nullptr;

void EnterDatabaseHook() {
  if (t_pool) t_pool->EnterDatabase();
}
void LeaveDatabaseHook() {
  if (t_pool) t_pool->LeaveDatabase();
}

TSOAPThreadPool& Pool() {
  std::scoped_lock guard(g_pool_lock);
  if (!g_pool) {
    g_pool = std::make_unique<TSOAPThreadPool>();
    SetDatabaseWaitHooks(&EnterDatabaseHook, &LeaveDatabaseHook);
  }
  return *g_pool;
}

}  // namespace

void SubmitSOAPRequest(std::shared_ptr<TSoapHttpConnection> connection) {
  Pool().Submit(std::move(connection));
}
int SOAPThreadCount() { return Pool().Count(); }
int IdleSOAPThreadCount() { return Pool().IdleCount(); }
int WaitingSOAPRequestCount() { return static_cast<int>(Pool().WaitingCount()); }
TSOAPSessionLoad SOAPSessionLoad(const std::string& sessionId) {
  return Pool().Turns().Load(TSOAPSessionTurns::Key(sessionId));
}

void ConfigureSOAPThreadPool(int maxWorkers, std::chrono::milliseconds idleTime) {
  g_max_workers = std::max(1, maxWorkers);
  g_idle_ms = std::max<int64_t>(1, idleTime.count());
}

void ConfigureSOAPDatabaseShare(int workers) { g_database_share = std::max(0, workers); }

void SetSOAPThreadStartHookForTesting(void (*hook)()) { g_start_hook = hook; }

void ReleaseSOAPThreadPool() {
  std::unique_ptr<TSOAPThreadPool> pool;
  {
    std::scoped_lock guard(g_pool_lock);
    pool = std::move(g_pool);
  }
  pool.reset();
}

// ---- TSOAPThread ------------------------------------------------------------

TSOAPThread::TSOAPThread(TSOAPThreadPool* pool, std::shared_ptr<TSoapHttpConnection> first)
    : pool_(pool), thread_([this, first = std::move(first)]() mutable { Execute(std::move(first)); }) {}

TSOAPThread::~TSOAPThread() {
  Stop();
  Join();
}

void TSOAPThread::Stop() {
  // The pool stops its own workers under its lock; a worker without a pool
  // does not sleep.
  terminated_ = true;
  wake_.notify_all();
}

void TSOAPThread::Join() {
  if (thread_.joinable()) thread_.join();
}

// Nothing escapes the thread: a failure that gets here (none is known) is
// logged, and the worker ends as if stopped.
void TSOAPThread::Execute(std::shared_ptr<TSoapHttpConnection> first) {
  try {
    Work(std::move(first));
  } catch (...) {
    LogThreadFailure("TSOAPThread.Execute");
  }
  ended_ = true;  // last: the pool may join and free this worker from now on
}

void TSOAPThread::Work(std::shared_ptr<TSoapHttpConnection> first) {
  t_pool = pool_;
  // Its database calls end at the stop by the requests' deadline.
  MarkRequestThread();
  TSOAPWork next(std::move(first));
  // Want of memory ends the worker here, before its first request runs,
  // rather than inside libxml2 during one.
  const bool started = PrepareXmlThreadState();
  if (!started) {
    if (next.connection) next.connection->SendPreparedAndClose(OutOfMemoryReply());
    next = TSOAPWork();
  }
  while (started) {
    // A connection whose next request comes soon keeps its worker, and so
    // does a session whose next request waits for its turn.
    try {
      while (next.connection) next = ProcessRequest(std::move(next));
    } catch (...) {
      // Only want of memory gets here (every other failure is answered
      // inside): the request in hand is answered as far as that allows.
      if (next.connection) next.connection->SendPreparedAndClose(OutOfMemoryReply());
      next = TSOAPWork();
    }
    if (!pool_ || terminated_) break;
    next.connection = pool_->Take(this);
    if (!next.connection) break;
  }
  parser_.reset();
  // A worker retired after its idle time: the pool shrinks, and the memory
  // of the burst that made it goes back.
  if (pool_ && !terminated_) pool_->TrimOnRetiring(this);
}

// Never throws: every failure is answered or logged. The request is parsed
// here, off the network thread; the connection reads nothing until the reply
// is out, so its request and body stay put. Then the connection goes on to
// its next request from this thread, unless the session has a request
// waiting for the turn this one held: this worker answers that one next.
TSOAPWork TSOAPThread::ProcessRequest(TSOAPWork work) {
  std::shared_ptr<TSoapHttpConnection> connection = std::move(work.connection);
  // A request that waited for its session's turn comes parsed and holds it.
  parser_ = std::move(work.parser);
  TSOAPTurn turn = work.turn;
  const bool open = !connection->IsClosed();  // else dropped while it waited
  const TServed served = open ? Serve(connection, turn) : TServed::kAnswered;
  if (served == TServed::kWaiting) return {};
  ++request_count_;
  // The request goes with its parser, now: left for the next request, its
  // values (and attachment files) would stay in memory (and on disk) while
  // the worker idles.
  parser_.reset();
  if (!turn.empty() && pool_) {
    TSOAPWork next = pool_->Turns().PassTurn(turn, !terminated_);
    if (next.connection) {
      // The connection's next request goes to the pool.
      if (open) connection->NextRequest(std::chrono::microseconds(0), [] { return true; }, -1);
      return next;
    }
  }
  if (!open) return {};
  if (served == TServed::kRefused)
    return connection->NextRequest(std::chrono::microseconds(0), nullptr, -1) ? TSOAPWork(std::move(connection))
                                                                              : TSOAPWork();
  // Waiting for the connection's next request makes way for requests that
  // wait for a worker, and for a stop.
  const bool again = connection->NextRequest(
      kLingerTime, [this] { return terminated_ || (pool_ && pool_->Waiting()); },
      pool_ ? pool_->AttentionFd() : -1);
  return again ? TSOAPWork(std::move(connection)) : TSOAPWork();
}

TSOAPThread::TServed TSOAPThread::Serve(const std::shared_ptr<TSoapHttpConnection>& connection,
                                       TSOAPTurn& turn) {
  connection->DeferReplyNotice();
  try {
    if (!parser_) {
      bool attachments = false;
      parser_ = LoadRequest(*connection, connection->Limits(), attachments);
      const TSOAPTurnKey key = TSOAPSessionTurns::Key(parser_->ServerUserID());
      if (pool_ && !key.empty()) {
        const TSoapLimits& limits = connection->Limits();
        TSOAPWork self(connection, std::move(parser_));
        // kRun: the turn is held (turn) and given back whatever follows.
        switch (pool_->Turns().Enter(key, self, limits.maxWorkersPerSession, limits.maxWaitingPerSession, turn)) {
          case TSOAPSessionTurns::TEntry::kWait:
            return TServed::kWaiting;  // the connection is the turns' now
          case TSOAPSessionTurns::TEntry::kRefused:
            connection->SendBusyFault(TSoapHttpConnection::kBusySessionFault);
            return TServed::kRefused;
          case TSOAPSessionTurns::TEntry::kRun:
            parser_ = std::move(self.parser);
            break;
        }
      }
    }
    try {
      AnswerRequest(*parser_, *connection);
    } catch (...) {
      try {
        SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\nunknown error\r\n");
      } catch (...) {
      }
    }
  } catch (const std::bad_alloc&) {
    connection->SendPreparedAndClose(OutOfMemoryReply());
  } catch (const std::exception& e) {
    SendFaultSafely(*connection, e.what());
  } catch (...) {
    try {
      SoapLog(kLogError, "TSOAPHttpServer.DoHttpServerPostedData  Error:  Remote failed");
    } catch (...) {
    }
    SendFaultSafely(*connection, "Remote failed");
  }
  return TServed::kAnswered;
}

void TSOAPThread::SendReply(Te3SOAPParser& parser, TSoapHttpConnection& connection) {
  auto* mtom = dynamic_cast<Te3MTOMParser*>(&parser);
  if (std::shared_ptr<TFileReplySource> file = parser.ResultFile()) {
    // A whole file goes from the file, a piece at a time; only a reply that
    // is logged or wrapped in a multipart reply is made whole.
    if (!mtom && !parser.Multipart() && parser.FaultString().empty() && !SoapLogWants(kLogSoap)) {
      auto [before, after] = parser.BuildMessageAround();
      std::shared_ptr<TReplyStreams> owner = parser.ResultFileOwner();
      parser.SetResult(std::string());
      return connection.SendXmlFile(std::move(before), std::move(file), std::move(after), std::move(owner));
    }
    std::string text;
    if (file->ReadAt(0, static_cast<size_t>(file->Size()), text)) text = StringToBase64(text);
    else text = "snil";
    parser.SetResult(std::move(text));
  }
  // A large result is not made into a reply while the replies to this client
  // (or to all) hold their limit: it would be refused.
  if (parser.Result().size() >= TSoapHttpConnection::kCountedReply && !connection.ReplyRoom())
    return connection.SendBusyFault();
  std::string reply;
  if (mtom) {
    reply = mtom->WriteHttpMessage();
  } else if (parser.Multipart()) {
    reply = parser.WriteMultipartMessage();
    connection.SetAnswerContentType("multipart/related; boundary=" + BoundaryParameter(parser.Boundary()));
  } else {
    reply = parser.BuildMessage();
  }
  if (SoapLogWants(kLogSoap)) SoapLog(kLogSoap, "Server Response: \r\n" + reply + "\r\n");
  if (mtom) return connection.SendRaw(std::move(reply), false);
  const bool fault = !parser.FaultString().empty();
  // The result is in the reply now: a large one is not kept twice while
  // the reply is written.
  parser.SetResult(std::string());
  connection.SendXml(std::move(reply), fault);
}

void TSOAPThread::AnswerRequest(Te3SOAPParser& parser, TSoapHttpConnection& connection) {
  const std::string path = connection.Request().path;
  const std::string peer = connection.PeerAddress();
  auto* mtom = dynamic_cast<Te3MTOMParser*>(&parser);
  std::shared_ptr<Te3SOAPServerUser> session;
  try {
    if (mtom && mtom->DescriptionRequest()) return connection.SendRaw(mtom->WriteHttpMessage(), true);
    session = SOAPUserList().FindOrCreate(parser.ServerUserID(), path, parser, peer);
  } catch (const ESoapMethodError& e) {
    // Like the session's own answer to an unknown method: the fault code
    // names the method.
    try {
      SoapLog(kLogError, "TSOAPThread.Execute Error: \r\n" + std::string(e.what()) + "\r\n");
      parser.SetFaultString(e.what());
      return SendReply(parser, connection);
    } catch (...) {
      return connection.SendPreparedAndClose(OutOfMemoryReply());
    }
  } catch (const std::exception& e) {
    try {
      SoapLog(kLogError, "TSOAPThread.Execute Error: \r\n" + std::string(e.what()) + "\r\n");
    } catch (...) {
    }
    return SendFaultSafely(connection, e.what());
  }
  bool replied = false;  // a failure after the reply went out sends no other
  try {
    bool download = false;  // this request holds the download gate
    struct TLeave {
      bool& held;
      ~TLeave() {
        if (held) g_download_gate.Leave();
      }
    } leave{download};
    if (session && IsFileDownload(parser)) {
      download = g_download_gate.Enter(kDownloadGateWait);
      if (!download) return connection.SendBusyFault();
    }
    if (session) {
      session->Execute(parser, peer);
      if (session->AtDoor() && session->LoggedIn()) SOAPUserList().NoteLogin(*session);
    } else {
      parser.SetFaultString("SOAP session not found");
    }
    SendReply(parser, connection);
    replied = true;
    if (download) {
      g_download_gate.Leave();
      download = false;
    }
    if (session && session->HasPostponedCommand()) {
      // The client may poll while the command runs: let its connection read.
      connection.PostReplyNotice();
      session->RunPostponedCommand();
    }
  } catch (const std::exception& e) {
    try {
      SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\n" + std::string(e.what()) + "\r\n");
    } catch (...) {
    }
    if (!replied) SendFaultSafely(connection, e.what());
  }
  if (session && session->Finished()) {
    try {
      SOAPUserList().Remove(session->Id());
    } catch (const std::exception& e) {
      try {
        SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\nwhen trying to remove SOAPServerUser " +
                               session->Id() + "\r\n" + e.what() + "\r\n");
      } catch (...) {
      }
    }
  }
}

}  // namespace kuvo
