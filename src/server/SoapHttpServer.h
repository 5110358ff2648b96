#pragma once
// The SOAP endpoint: an HTTP/1.1 server on Asio that accepts POST requests on
// the service paths, reads their bodies and hands each request to a worker of
// the pool.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "SoapLimits.h"

namespace kuvo {

class TSoapHttpConnection;
class TSOAPThread;
struct THttpRequest;

inline constexpr const char* kSoapServicePath = "/soap/IIeQor3Service";
inline constexpr const char* kSoapGatewayPath = "/soap/IIHoxGateway";
inline constexpr const char* kMtomGatewayPath = "/mtom/IIHoxGateway";

// What a worker keeps of the server: the way back to the network thread for
// the worker-done message. The server cuts the link when it stops; a message
// posted after that is lost, and its worker stays busy until the pool is
// released. Thread-safe.
class TSOAPServerLink : public std::enable_shared_from_this<TSOAPServerLink> {
 public:
  explicit TSOAPServerLink(asio::any_io_executor executor);
  // Returns the worker to the idle queue on the network thread and runs the
  // connection's deferred reply notice there (connection may be null).
  // Messages that arrive while earlier ones still wait travel with them: one
  // post (and at most one wake-up of the network thread) per batch.
  void PostWorkerDone(TSOAPThread* worker, std::shared_ptr<TSoapHttpConnection> connection);
  void Cut();

 private:
  struct TWorkerDone {
    TSOAPThread* worker;
    std::shared_ptr<TSoapHttpConnection> connection;
  };
  void RunWorkerDone();  // network thread

  std::mutex done_lock_;  // guards done_; taken alone, briefly
  std::vector<TWorkerDone> done_;  // waiting for the network thread, oldest first
  std::vector<TWorkerDone> running_;  // network thread: the batch being run
  // Guards executor_: workers post under a shared hold, so that they do not
  // queue behind each other's wake-up of the network thread; Cut holds it
  // exclusively.
  std::shared_mutex lock_;
  std::optional<asio::any_io_executor> executor_;
};

// Threads: the server is created, started, stopped and freed on the network
// thread (the thread that runs the io_context), or while the io_context does
// not run. Every connection callback runs there too.
class TSOAPHttpServer {
 public:
  enum class TPostAction { kNotFound, kContentLength, kChunked };

  explicit TSOAPHttpServer(asio::io_context& io);
  ~TSOAPHttpServer();
  TSOAPHttpServer(const TSOAPHttpServer&) = delete;
  TSOAPHttpServer& operator=(const TSOAPHttpServer&) = delete;

  const std::string& Port() const { return port_; }
  void SetPort(std::string port) { port_ = std::move(port); }
  // The listen address; all interfaces ("0.0.0.0") unless set.
  void SetListenAddress(std::string address) { address_ = std::move(address); }
  const TSoapLimits& Limits() const { return limits_; }
  void SetLimits(const TSoapLimits& limits) { limits_ = limits; }

  // Binds and listens; throws EEnvironmentError when that fails (port in
  // use, bad address).
  void Start();
  // Closes the listening socket and every connection; cuts the workers'
  // link. A reply a worker still writes afterwards is dropped.
  void Stop();
  bool Listening() const { return acceptor_.has_value(); }
  // The port actually bound (useful with port "0").
  uint16_t BoundPort() const { return bound_port_; }

  // Connection callbacks (network thread).
  TPostAction DoHttpServerPostDocument(const THttpRequest& request) const;
  void HandOver(const std::shared_ptr<TSoapHttpConnection>& connection);
  void RemoveClient(TSoapHttpConnection* connection);
  bool IsClient(const TSoapHttpConnection* connection) const;
  size_t ClientCount() const { return clients_.size(); }

 private:
  void Accept();

  asio::io_context& io_;
  std::string port_ = "0";
  std::string address_ = "0.0.0.0";
  TSoapLimits limits_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  uint16_t bound_port_ = 0;
  std::shared_ptr<TSOAPServerLink> link_;
  std::unordered_map<const TSoapHttpConnection*, std::shared_ptr<TSoapHttpConnection>> clients_;
};

}  // namespace kuvo
