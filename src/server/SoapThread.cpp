#include "SoapThread.h"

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

std::unique_ptr<Te3SOAPParser> LoadRequest(TSoapHttpConnection& connection,
                                           const TSoapLimits& limits) {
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
  if (multipart) {
    parser->SetBoundary(boundary);
    parser->LoadMultipart(connection.Body());
  } else {
    parser->SetBoundary("");
    parser->ParseMessage(connection.Body());
  }
  if (logBody) SoapLog(kLogSoap, "Client request: \r\n" + connection.Body() + "\r\n");
  return parser;
}

// The pool: every worker is owned by workers_; idle_ and busy_ refer to them.
class TSOAPThreadPool {
 public:
  ~TSOAPThreadPool() {
    // Stopping them all first lets them end in parallel.
    for (auto& w : workers_) w->Stop();
    for (auto& w : workers_) w->Join();
  }

  TSOAPThread* Acquire() {
    std::scoped_lock guard(lock_);
    TSOAPThread* worker;
    if (!idle_.empty()) {
      worker = idle_.front();
      idle_.pop_front();
    } else {
      workers_.push_back(std::make_unique<TSOAPThread>());
      worker = workers_.back().get();
    }
    busy_[worker] = true;
    return worker;
  }

  void Release(TSOAPThread* worker) {
    std::scoped_lock guard(lock_);
    auto it = busy_.find(worker);
    if (it == busy_.end() || !it->second) return;
    it->second = false;
    idle_.push_back(worker);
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
  std::mutex lock_;  // guards the three containers; no other lock is taken inside
  std::vector<std::unique_ptr<TSOAPThread>> workers_;
  std::deque<TSOAPThread*> idle_;  // oldest idle first
  // Whether each worker of workers_ is handed out. Entries stay for the life
  // of the worker, so handing out and returning allocate nothing.
  std::unordered_map<TSOAPThread*, bool> busy_;
};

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

void ReleaseSOAPThreadPool() {
  std::unique_ptr<TSOAPThreadPool> pool;
  {
    std::scoped_lock guard(g_pool_lock);
    pool = std::move(g_pool);
  }
  pool.reset();
}

// ---- TSOAPThread ------------------------------------------------------------

TSOAPThread::TSOAPThread() : thread_([this] { Execute(); }) {}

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
    ready_ = false;
    parser_.reset();
    std::unique_ptr<Te3SOAPParser> parser = LoadRequest(*connection, limits);
    connection_ = std::move(connection);
    server_ = std::move(server);
    parser_ = std::move(parser);
    ready_ = true;
  }
  Signal();
}

void TSOAPThread::Execute() {
  while (true) {
    {
      std::unique_lock guard(event_lock_);
      event_.wait(guard, [this] { return signaled_; });
      signaled_ = false;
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
// The parser stays with the worker until the next hand-over frees it on the
// network thread, which allocated it: freeing it here would take the network
// thread's malloc arena lock from every worker.
std::shared_ptr<TSoapHttpConnection> TSOAPThread::ProcessRequest() {
  std::shared_ptr<TSoapHttpConnection> connection = std::move(connection_);
  server_.reset();
  ++request_count_;
  if (!connection || !parser_) return connection;
  connection->DeferReplyNotice();
  try {
    AnswerRequest(*parser_, *connection);
  } catch (...) {
    SoapLog(kLogError, "SOAPThread.ProcessRequest Error: \r\nunknown error\r\n");
  }
  return connection;
}

void TSOAPThread::SendReply(Te3SOAPParser& parser, TSoapHttpConnection& connection) {
  auto* mtom = dynamic_cast<Te3MTOMParser*>(&parser);
  std::string reply;
  if (mtom) {
    reply = mtom->WriteHttpMessage();
  } else if (parser.Multipart()) {
    reply = parser.WriteMultipartMessage();
    connection.SetAnswerContentType("multipart/related; boundary=" + parser.Boundary());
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
    session = SOAPUserList().FindOrCreate(parser.ServerUserID(), path, parser);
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
