#include "SoapThread.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "ApplicationLogger.h"
#include "MtomParser.h"
#include "SoapHttpConnection.h"
#include "SoapHttpServer.h"
#include "SoapLog.h"
#include "SoapParser.h"
#include "SoapServerUser.h"
#include "SoapUserList.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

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
std::atomic<int64_t> g_idle_ms{60000};
std::atomic<void (*)()> g_start_hook{nullptr};

}  // namespace

// The pool: every worker is owned by workers_ until it retires; idle_ and
// busy_ refer to them. A worker that retires moves to retired_ and is joined
// and freed by whoever next takes the pool lock after it ended.
class TSOAPThreadPool {
 public:
  ~TSOAPThreadPool() {
    std::vector<std::unique_ptr<TSOAPThread>> all;
    {
      std::scoped_lock guard(lock_);
      closing_ = true;  // no worker retires from here on
      all = std::move(workers_);
      for (auto& w : retired_) all.push_back(std::move(w));
      retired_.clear();
    }
    // Stopping them all first lets them end in parallel.
    for (auto& w : all) w->Stop();
    for (auto& w : all) w->Join();
  }

  // nullptr when none is idle and the pool is at its cap; throws when a new
  // worker's thread does not start.
  TSOAPThread* Acquire() {
    std::vector<std::unique_ptr<TSOAPThread>> ended;
    TSOAPThread* worker = nullptr;
    {
      std::scoped_lock guard(lock_);
      TakeEnded(ended);
      if (!idle_.empty()) {
        worker = idle_.front();
        idle_.pop_front();
      } else if (static_cast<int>(workers_.size()) < g_max_workers.load()) {
        if (auto hook = g_start_hook.load()) hook();
        workers_.push_back(std::make_unique<TSOAPThread>(this));
        worker = workers_.back().get();
      } else {
        return nullptr;
      }
      busy_[worker] = true;
    }
    return worker;  // ended workers are joined here, outside the lock
  }

  void Release(TSOAPThread* worker) {
    std::vector<std::unique_ptr<TSOAPThread>> ended;
    std::scoped_lock guard(lock_);
    TakeEnded(ended);
    auto it = busy_.find(worker);
    if (it == busy_.end() || !it->second) return;
    it->second = false;
    idle_.push_back(worker);
  }

  // Called by an idle worker whose idle time ran out; true when it may end
  // (it is idle and nobody can hand it a request any more).
  bool Retire(TSOAPThread* worker) {
    std::vector<std::unique_ptr<TSOAPThread>> ended;
    std::scoped_lock guard(lock_);
    TakeEnded(ended);
    auto idle = std::find(idle_.begin(), idle_.end(), worker);
    if (closing_ || idle == idle_.end()) return false;
    idle_.erase(idle);
    busy_.erase(worker);
    auto owned = std::find_if(workers_.begin(), workers_.end(),
                              [worker](const auto& w) { return w.get() == worker; });
    retired_.push_back(std::move(*owned));
    workers_.erase(owned);
    return true;
  }

  int Count() {
    std::scoped_lock guard(lock_);
    return static_cast<int>(workers_.size());
  }
  int IdleCount() {
    std::scoped_lock guard(lock_);
    return static_cast<int>(idle_.size());
  }

 private:
  // REQUIRES: lock_ held. Moves the retired workers whose thread has ended
  // into ended; the caller frees them after releasing the lock.
  void TakeEnded(std::vector<std::unique_ptr<TSOAPThread>>& ended) {
    for (auto& w : retired_)
      if (w->Ended()) ended.push_back(std::move(w));
    std::erase(retired_, nullptr);
  }

  std::mutex lock_;  // guards the containers and closing_; no other lock is taken inside
  std::vector<std::unique_ptr<TSOAPThread>> workers_;
  std::deque<TSOAPThread*> idle_;  // oldest idle first
  // Whether each worker of workers_ is handed out. Entries stay for the life
  // of the worker, so handing out and returning allocate nothing.
  std::unordered_map<TSOAPThread*, bool> busy_;
  std::vector<std::unique_ptr<TSOAPThread>> retired_;
  bool closing_ = false;
};

namespace {

std::mutex g_pool_lock;  // guards g_pool
std::unique_ptr<TSOAPThreadPool> g_pool;

TSOAPThreadPool& Pool() {
  std::scoped_lock guard(g_pool_lock);
  if (!g_pool) g_pool = std::make_unique<TSOAPThreadPool>();
  return *g_pool;
}

}  // namespace

TSOAPThread* AcquireSOAPThread() { return Pool().Acquire(); }
void ReleaseSOAPThread(TSOAPThread* worker) { Pool().Release(worker); }
int SOAPThreadCount() { return Pool().Count(); }
int IdleSOAPThreadCount() { return Pool().IdleCount(); }

void ConfigureSOAPThreadPool(int maxWorkers, std::chrono::milliseconds idleTime) {
  g_max_workers = std::max(1, maxWorkers);
  g_idle_ms = std::max<int64_t>(1, idleTime.count());
}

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

TSOAPThread::TSOAPThread(TSOAPThreadPool* pool) : pool_(pool), thread_([this] { Execute(); }) {}

TSOAPThread::~TSOAPThread() {
  Stop();
  Join();
}

void TSOAPThread::Stop() {
  terminated_ = true;
  Signal();
}

void TSOAPThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TSOAPThread::Signal() {
  {
    std::scoped_lock guard(event_lock_);
    signaled_ = true;
  }
  event_.notify_one();
}

void TSOAPThread::Prepare(std::shared_ptr<TSoapHttpConnection> connection,
                          std::shared_ptr<TSOAPServerLink> server, const TSoapLimits& limits) {
  {
    std::scoped_lock guard(lock_);
    connection_ = std::move(connection);
    server_ = std::move(server);
    limits_ = limits;
    ready_ = true;
  }
  Signal();
}

void TSOAPThread::Execute() {
  RunLoop();
  ended_ = true;  // last: the pool may join and free this worker from now on
}

void TSOAPThread::RunLoop() {
  while (true) {
    bool woken;
    {
      std::unique_lock guard(event_lock_);
      woken = event_.wait_for(guard, std::chrono::milliseconds(g_idle_ms.load()),
                              [this] { return signaled_; });
      if (woken) signaled_ = false;
    }
    if (!woken) {
      // Idle for the idle time: end, unless the pool handed this worker a
      // request meanwhile.
      if (terminated_ || (pool_ && pool_->Retire(this))) return;
      continue;
    }
    std::shared_ptr<TSOAPServerLink> server;
    std::shared_ptr<TSoapHttpConnection> connection;
    {
      std::scoped_lock guard(lock_);
      if (ready_) {
        ready_ = false;
        server = server_;
        connection = ProcessRequest();
      }
    }
    // Outside the worker lock, so that the next hand-over never waits for it.
    if (server) server->PostWorkerDone(this, std::move(connection));
    if (terminated_) return;
  }
}

// REQUIRES: lock_ held. Never throws: every failure is answered or logged and
// the worker goes back to the pool.
// The request is parsed here, off the network thread; the connection reads
// nothing until the reply is out, so its request and body stay put.
std::shared_ptr<TSoapHttpConnection> TSOAPThread::ProcessRequest() {
  std::shared_ptr<TSoapHttpConnection> connection = std::move(connection_);
  server_.reset();
  ++request_count_;
  parser_.reset();
  if (!connection) return connection;
  connection->DeferReplyNotice();
  try {
    bool attachments = false;
    parser_ = LoadRequest(*connection, limits_, attachments);
    drop_parser_ = attachments;
  } catch (const std::exception& e) {
    connection->SendFault(e.what());
    return connection;
  } catch (...) {
    SoapLog(kLogError, "TSOAPHttpServer.DoHttpServerPostedData  Error:  Remote failed");
    connection->SendFault("Remote failed");
    return connection;
  }
  try {
    AnswerRequest(*parser_, *connection);
  } catch (...) {
    SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\nunknown error\r\n");
  }
  // The request's attachment files go with their parser, now: left for the
  // next hand-over they would stay on disk while the worker idles.
  if (drop_parser_) parser_.reset();
  return connection;
}

void TSOAPThread::SendReply(Te3SOAPParser& parser, TSoapHttpConnection& connection) {
  auto* mtom = dynamic_cast<Te3MTOMParser*>(&parser);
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
  if (mtom) return connection.SendRaw(reply, false);
  connection.SendXml(reply, !parser.FaultString().empty());
}

void TSOAPThread::AnswerRequest(Te3SOAPParser& parser, TSoapHttpConnection& connection) {
  const std::string path = connection.Request().path;
  const std::string peer = connection.PeerAddress();
  auto* mtom = dynamic_cast<Te3MTOMParser*>(&parser);
  std::shared_ptr<Te3SOAPServerUser> session;
  try {
    if (mtom && mtom->DescriptionRequest()) return connection.SendRaw(mtom->WriteHttpMessage(), true);
    session = SOAPUserList().FindOrCreate(parser.ServerUserID(), path, parser, peer);
  } catch (const std::exception& e) {
    SoapLog(kLogError, "TSOAPThread.Execute Error: \r\n" + std::string(e.what()) + "\r\n");
    return connection.SendFault(e.what());
  }
  try {
    if (session) {
      session->Execute(parser, peer);
    } else {
      parser.SetFaultString("SOAP session not found");
    }
    SendReply(parser, connection);
    if (session && session->HasPostponedCommand()) {
      // The client may poll while the command runs: let its connection read.
      connection.PostReplyNotice();
      session->RunPostponedCommand();
    }
  } catch (const std::exception& e) {
    SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\n" + std::string(e.what()) + "\r\n");
  }
  if (session && session->Finished()) {
    try {
      SOAPUserList().Remove(session->Id());
    } catch (const std::exception& e) {
      SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\nwhen trying to remove SOAPServerUser " +
                             session->Id() + "\r\n" + e.what() + "\r\n");
    }
  }
}

}  // namespace kuvo
