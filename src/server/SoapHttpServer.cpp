#include "SoapHttpServer.h"

#include <sys/socket.h>

#include <cerrno>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "HttpRequest.h"
#include "Settings.h"
#include "SoapHttpConnection.h"
#include "SoapLog.h"
#include "SoapThread.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr std::chrono::milliseconds kFirstAcceptBackoff{50};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// Running out of descriptors or kernel memory: accepting again at once would
// fail again at once.
bool IsResourceShortage(const asio::error_code& ec) {
  int e = ec.value();
  return ec.category() == asio::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace

void RunNetworkLoop(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      SoapLog(kLogError, std::string("Network thread Error: ") + e.what());
    } catch (...) {
      SoapLog(kLogError, "Network thread Error: unknown error");
    }
  }
}

TSOAPServerLink::TSOAPServerLink(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void TSOAPServerLink::PostWorkerDone(TSOAPThread* worker,
                                     std::shared_ptr<TSoapHttpConnection> connection) {
  std::shared_lock guard(lock_);
  if (!executor_) return;
  bool first;
  {
    std::scoped_lock done(done_lock_);
    first = done_.empty();
    done_.push_back({worker, std::move(connection)});
  }
  // A batch already waiting has its post on the way and takes this one along.
  if (first) asio::post(*executor_, [self = shared_from_this()] { self->RunWorkerDone(); });
}

// Workers go back to the idle queue in the order their messages came; then
// requests waiting for a worker get the free ones.
void TSOAPServerLink::RunWorkerDone() {
  {
    std::scoped_lock done(done_lock_);
    running_.swap(done_);
  }
  try {
    for (TWorkerDone& item : running_) {
      ReleaseSOAPThread(item.worker);
      if (item.connection) item.connection->RunReplyNotice();
    }
    running_.clear();  // frees the connections here, keeps the capacity
    if (server_) server_->DrainQueue();
  } catch (const std::exception& e) {
    running_.clear();
    SoapLog(kLogError, std::string("TSOAPServerLink.RunWorkerDone Error: ") + e.what());
  }
}

void TSOAPServerLink::Cut() {
  std::scoped_lock guard(lock_);
  executor_.reset();
  server_ = nullptr;
}

TSOAPHttpServer::TSOAPHttpServer(asio::io_context& io)
    : io_(io), link_(std::make_shared<TSOAPServerLink>(io.get_executor())) {
  link_->SetServer(this);
}

TSOAPHttpServer::~TSOAPHttpServer() { Stop(); }

void TSOAPHttpServer::Start() {
  std::optional<int> port = TryStrToInt(port_);
  if (!port || *port < 0 || *port > 65535) throw EEnvironmentError("Invalid port " + port_);
  try {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address_),
                                     static_cast<uint16_t>(*port));
    asio::ip::tcp::acceptor acceptor(io_);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    bound_port_ = acceptor.local_endpoint().port();
    acceptor_.emplace(std::move(acceptor));
  } catch (const std::system_error& e) {
    throw EEnvironmentError(std::string("HTTP server start failed: ") + e.what());
  }
  budget_ = std::make_shared<TBodyBudget>(limits_.maxBodyBytesInFlight);
  ConfigureSOAPThreadPool(limits_.maxWorkers, limits_.workerIdleTime);
  accept_timer_.emplace(io_);
  Accept();
}

void TSOAPHttpServer::Stop() {
  link_->Cut();
  accept_timer_.reset();
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  waiting_.clear();
  auto clients = std::move(clients_);
  clients_.clear();
  for (auto& [key, connection] : clients) {
    connection->DetachServer();
    connection->Close();
  }
}

void TSOAPHttpServer::Accept() {
  if (!acceptor_) return;
  std::weak_ptr<int> life = life_;
  acceptor_->async_accept([this, life](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || life.expired() || !acceptor_) return;
    try {
      if (ec) return OnAcceptError(ec);
      if (accept_backoff_.count() != 0) {
        // Logged now: while descriptors ran out the log file may not open.
        SoapLog(kLogError, "TSOAPHttpServer.Accept: accepting again after " +
                               std::to_string(shortage_failures_) + " failed accepts (" +
                               shortage_text_ + ")");
        accept_backoff_ = std::chrono::milliseconds(0);
        shortage_failures_ = 0;
      }
      OnAccepted(std::move(socket));
    } catch (const std::exception& e) {
      SoapLog(kLogError, std::string("TSOAPHttpServer.Accept Error: ") + e.what());
    }
    AcceptSafely();
  });
}

// Accept, or when even that fails (no memory), a new try after a second.
void TSOAPHttpServer::AcceptSafely() noexcept {
  try {
    Accept();
  } catch (const std::exception& e) {
    SoapLog(kLogError, std::string("TSOAPHttpServer.Accept Error: ") + e.what());
    try {
      std::weak_ptr<int> life = life_;
      accept_timer_->expires_after(kMaxAcceptBackoff);
      accept_timer_->async_wait([this, life](const asio::error_code& e) {
        if (!e && !life.expired()) AcceptSafely();
      });
    } catch (...) {
      SoapLog(kLogError, "TSOAPHttpServer.Accept Error: the endpoint accepts no more connections");
    }
  }
}

// One client more, or a 503 when the server has as many as it takes.
void TSOAPHttpServer::OnAccepted(asio::ip::tcp::socket socket) {
  if (clients_.size() >= static_cast<size_t>(limits_.maxConnections)) {
    if (!at_cap_logged_) {
      SoapLog(kLogError, "TSOAPHttpServer: " + std::to_string(clients_.size()) +
                             " connections open; further ones are refused");
      at_cap_logged_ = true;
    }
    ::send(socket.native_handle(), kTooManyConnections.data(), kTooManyConnections.size(),
           MSG_NOSIGNAL | MSG_DONTWAIT);
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    return;
  }
  auto connection = std::make_shared<TSoapHttpConnection>(std::move(socket), this, budget_, limits_);
  clients_.emplace(connection.get(), connection);
  connection->Start();
}

// Out of descriptors, the listening socket stays readable: accepting again
// at once would spin. Wait, doubling the wait up to a second; other errors
// (a connection reset before it was taken) accept again at once.
void TSOAPHttpServer::OnAcceptError(const asio::error_code& ec) {
  ++accept_failures_;
  if (!IsResourceShortage(ec)) return AcceptSafely();
  ++shortage_failures_;
  if (accept_backoff_.count() == 0) {
    shortage_text_ = ec.message();
    SoapLog(kLogError, "TSOAPHttpServer.Accept Error: " + shortage_text_ + " (" +
                           std::to_string(clients_.size()) + " connections open)");
    accept_backoff_ = kFirstAcceptBackoff;
  } else {
    accept_backoff_ = std::min(accept_backoff_ * 2, kMaxAcceptBackoff);
  }
  std::weak_ptr<int> life = life_;
  accept_timer_->expires_after(accept_backoff_);
  accept_timer_->async_wait([this, life](const asio::error_code& e) {
    if (e || life.expired()) return;
    AcceptSafely();
  });
}

TSOAPHttpServer::TPostAction TSOAPHttpServer::DoHttpServerPostDocument(
    const THttpRequest& request) const {
  const std::string& path = request.path;
  bool gateway = SameText(path, kSoapGatewayPath) || SameText(path, kMtomGatewayPath);
  if (gateway) {
    std::string hox = ReadIniString(GetAppConfFile(), "Hox", "HoxMode", "0");
    if (hox == "0" || !request.params.empty()) return TPostAction::kNotFound;
  }
  if ((gateway || SameText(path, kSoapServicePath)) && request.ContentLength() > 0)
    return TPostAction::kContentLength;
  if (SameText(path, kMtomGatewayPath) && request.Header("Transfer-Encoding") == "chunked")
    return TPostAction::kChunked;
  return TPostAction::kNotFound;
}

void TSOAPHttpServer::HandOver(const std::shared_ptr<TSoapHttpConnection>& connection) {
  if (!IsClient(connection.get())) return connection->SendFault("Abstract error");
  if (waiting_.empty() && TryHandOver(connection)) return;
  waiting_.push_back(connection);
}

// False when every worker is busy and the pool is at its cap. A worker that
// cannot be started answers the request with a fault.
bool TSOAPHttpServer::TryHandOver(const std::shared_ptr<TSoapHttpConnection>& connection) {
  TSOAPThread* worker = nullptr;
  try {
    worker = AcquireSOAPThread();
  } catch (const std::exception& e) {
    SoapLog(kLogError, std::string("TSOAPHttpServer.HandOver Error: no worker started: ") + e.what());
    connection->ReleaseBodyMemory();
    connection->SendFault(std::string("Server busy: no worker thread could be started (") +
                          e.what() + ")");
    return true;
  }
  if (!worker) return false;
  try {
    worker->Prepare(connection, link_, limits_);
  } catch (const std::exception& e) {
    connection->SendFault(e.what());
    ReleaseSOAPThread(worker);
  } catch (...) {
    SoapLog(kLogError, "TSOAPHttpServer.DoHttpServerPostedData  Error:  Remote failed");
    connection->Close();
    ReleaseSOAPThread(worker);
  }
  return true;
}

void TSOAPHttpServer::DrainQueue() {
  while (!waiting_.empty()) {
    std::shared_ptr<TSoapHttpConnection> connection = waiting_.front();
    if (connection->IsClosed() || !IsClient(connection.get())) {
      waiting_.pop_front();
      continue;
    }
    if (!TryHandOver(connection)) return;
    waiting_.pop_front();
  }
}

int64_t TSOAPHttpServer::BodyBytesInFlight() const { return budget_ ? budget_->Used() : 0; }

void TSOAPHttpServer::RemoveClient(TSoapHttpConnection* connection) noexcept {
  clients_.erase(connection);
  if (clients_.size() < static_cast<size_t>(limits_.maxConnections)) at_cap_logged_ = false;
}

bool TSOAPHttpServer::IsClient(const TSoapHttpConnection* connection) const {
  return clients_.count(connection) != 0;
}

}  // namespace kuvo
