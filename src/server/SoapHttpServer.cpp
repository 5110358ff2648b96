#include "SoapHttpServer.h"

#include "Errors.h"
#include "HttpRequest.h"
#include "Settings.h"
#include "SoapHttpConnection.h"
#include "SoapLog.h"
#include "SoapThread.h"
#include "StrUtils.h"

namespace kuvo {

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

// Workers go back to the idle queue in the order their messages came.
void TSOAPServerLink::RunWorkerDone() {
  {
    std::scoped_lock done(done_lock_);
    running_.swap(done_);
  }
  for (TWorkerDone& item : running_) {
    ReleaseSOAPThread(item.worker);
    if (item.connection) item.connection->RunReplyNotice();
  }
  running_.clear();  // frees the connections here, keeps the capacity
}

void TSOAPServerLink::Cut() {
  std::scoped_lock guard(lock_);
  executor_.reset();
}

TSOAPHttpServer::TSOAPHttpServer(asio::io_context& io)
    : io_(io), link_(std::make_shared<TSOAPServerLink>(io.get_executor())) {}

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
  Accept();
}

void TSOAPHttpServer::Stop() {
  link_->Cut();
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  auto clients = std::move(clients_);
  clients_.clear();
  for (auto& [key, connection] : clients) {
    connection->DetachServer();
    connection->Close();
  }
}

void TSOAPHttpServer::Accept() {
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_) return;
    if (!ec) {
      auto connection = std::make_shared<TSoapHttpConnection>(std::move(socket), this);
      clients_.emplace(connection.get(), connection);
      connection->Start();
    }
    Accept();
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
  TSOAPThread* worker = AcquireSOAPThread();
  try {
    worker->Prepare(connection, link_, limits_);
  } catch (const std::exception& e) {
    connection->SendFault(e.what());
    ReleaseSOAPThread(worker);
  }
}

void TSOAPHttpServer::RemoveClient(TSoapHttpConnection* connection) { clients_.erase(connection); }

bool TSOAPHttpServer::IsClient(const TSoapHttpConnection* connection) const {
  return clients_.count(connection) != 0;
}

}  // namespace kuvo
