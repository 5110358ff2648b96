#pragma once
// The SOAP endpoint: an HTTP/1.1 server on Asio that accepts POST requests on
// the service paths, reads their bodies and hands each request to a worker of
// the pool.
#include <chrono>
#include <cstdint>
#include <deque>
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

class TBodyBudget;
class TSoapHttpConnection;
class TSOAPHttpServer;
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
  // Network thread: the server whose waiting requests a returned worker
  // takes (nullptr after Cut).
  void SetServer(TSOAPHttpServer* server) { server_ = server; }

 private:
  struct TWorkerDone {
    TSOAPThread* worker;
    std::shared_ptr<TSoapHttpConnection> connection;
  };
  void RunWorkerDone();  // network thread

  std::mutex done_lock_;  // guards done_; taken alone, briefly
  std::vector<TWorkerDone> done_;  // waiting for the network thread, oldest first
  std::vector<TWorkerDone> running_;  // network thread: the batch being run
  TSOAPHttpServer* server_ = nullptr;  // network thread
  // Guards executor_: workers post under a shared hold, so that they do not
  // queue behind each other's wake-up of the network thread; Cut holds it
  // exclusively.
  std::shared_mutex lock_;
  std::optional<asio::any_io_executor> executor_;
};

// Threads: the server is created, started, stopped and freed on the network
// thread (the thread that runs the io_context), or while the io_context does
// not run. Every connection callback runs there too, and nothing there
// blocks or lets an exception out.
// Load: at most maxConnections clients (one more is answered 503); bodies in
// flight share maxBodyBytesInFlight (503 beyond); requests that find every
// worker busy and the pool at its cap wait here, first come first served.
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
  // use, bad address). Sets the worker pool's cap and idle time from the
  // limits.
  void Start();
  // Closes the listening socket and every connection; cuts the workers'
  // link. A reply a worker still writes afterwards is dropped.
  void Stop();
  bool Listening() const { return acceptor_.has_value(); }
  // The port actually bound (useful with port "0").
  uint16_t BoundPort() const { return bound_port_; }

  // Connection callbacks (network thread).
  TPostAction DoHttpServerPostDocument(const THttpRequest& request) const;
  // Gives the request to a worker, or queues it while none is free.
  void HandOver(const std::shared_ptr<TSoapHttpConnection>& connection);
  void RemoveClient(TSoapHttpConnection* connection) noexcept;
  bool IsClient(const TSoapHttpConnection* connection) const;
  size_t ClientCount() const { return clients_.size(); }
  // Hands waiting requests to the workers that are free (after a worker
  // came back).
  void DrainQueue();

  // Statistics (network thread).
  size_t QueuedCount() const { return waiting_.size(); }
  int64_t BodyBytesInFlight() const;
  // Accepts that failed (descriptor limit and others) since the start.
  uint64_t AcceptFailures() const { return accept_failures_; }

 private:
  void Accept();
  void AcceptSafely() noexcept;
  void OnAccepted(asio::ip::tcp::socket socket);
  void OnAcceptError(const asio::error_code& ec);
  bool TryHandOver(const std::shared_ptr<TSoapHttpConnection>& connection);

  asio::io_context& io_;
  std::string port_ = "0";
  std::string address_ = "0.0.0.0";
  TSoapLimits limits_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  uint16_t bound_port_ = 0;
  std::shared_ptr<TSOAPServerLink> link_;
  std::unordered_map<const TSoapHttpConnection*, std::shared_ptr<TSoapHttpConnection>> clients_;
  std::shared_ptr<TBodyBudget> budget_;
  std::deque<std::shared_ptr<TSoapHttpConnection>> waiting_;  // for a worker, oldest first
  // Accepting again after running out of descriptors waits, doubling up to
  // a second, instead of failing again at once.
  std::optional<asio::steady_timer> accept_timer_;
  std::chrono::milliseconds accept_backoff_{0};
  uint64_t shortage_failures_ = 0;  // of the current back-off
  std::string shortage_text_;
  uint64_t accept_failures_ = 0;
  bool at_cap_logged_ = false;
  // Accept handlers hold it weakly: one that runs after the server is gone
  // does nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// Runs io until it is stopped; an exception that escapes a handler is logged
// and the loop goes on. For the thread that owns a SOAP endpoint.
void RunNetworkLoop(asio::io_context& io);

}  // namespace kuvo
