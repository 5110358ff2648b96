#pragma once
// The SOAP endpoint: an HTTP/1.1 server on Asio that accepts POST requests on
// the service paths, reads their bodies and hands each request to a worker of
// the pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "ConnectionStanding.h"
#include "SoapLimits.h"

namespace kuvo {

class TBodyBudget;
class TReplyBudget;
class TSoapHttpConnection;
class TSOAPHttpServer;
struct THttpRequest;

inline constexpr const char* kSoapServicePath = "/soap/IIeQor3Service";
inline constexpr const char* kSoapGatewayPath = "/soap/IIHoxGateway";
inline constexpr const char* kMtomGatewayPath = "/mtom/IIHoxGateway";

// Threads: the server is created, started, stopped and freed on the main
// network thread (the thread that runs the io_context given to it), or while
// that io_context does not run. It accepts there and gives each connection to
// one of its network threads in turn: the main one and limits.networkThreads
// - 1 more that Start starts and Stop ends, each with an io_context of its
// own. Every connection callback runs on the connection's network thread,
// and nothing there blocks or lets an exception out.
// Load: at most maxConnections clients, of which one client address holds at
// most its share (ConnectionShare; one more from it is answered 503); at
// maxConnections a new client's connection takes the place of one that
// gives way by the rule shared with the CORBA front end
// (ConnectionStanding.h, over each connection's record,
// TSoapHttpConnection::Standing): an idle one, of whatever address, the one
// idle longest first (waiting for its next request longer than the head
// grace, or accepted a second ago without a byte since), else the one
// reading a request head or body or taking a reply furthest below the
// minimum pace of its kind, whatever else is just accepted; else, for a new
// client whose address stays within its share of the connections not at
// work, one between requests or just accepted of the address furthest
// beyond its share. A connection that keeps its pace or whose request is
// being answered never gives way: when none may, the new one is answered 503
// with Retry-After. The address that holds the most connections breaks exact
// ties, then the oldest goes. So is a connection accepted onto one of the
// last descriptors, which are kept for the sessions' files
// (limits.descriptorReserve, at most a quarter of the descriptor limit).
// Making room ranks the connections by their records, without a system
// call, and asks only the first few (GiveWayIfSpare), each of which brings
// its record up to date and applies the same rule. A connection whose peer
// address cannot be read (reset before it was taken) is closed before
// anything is read. A head slower than minHeadBytesPerSecond after its grace
// is closed. Bodies in flight share maxBodyBytesInFlight, those of one
// address its BodyShare (503 beyond), and a body slower than
// minBodyBytesPerSecond is closed; replies being written share
// maxReplyBytesInFlight, and those of one address maxReplyBytesPerAddress
// (the busy fault beyond); requests that find every worker busy and the pool
// at its cap wait in the pool, first come first served.
class TSOAPHttpServer {
 public:
  // kChunked: a chunked body read as a MIME entity (the MTOM gateway's
  // stream); kChunkedBody: a chunked body read as a body with a length is;
  // kUnknownCoding: a body in a transfer coding that is not read (501).
  enum class TPostAction { kNotFound, kContentLength, kChunked, kChunkedBody, kUnknownCoding };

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

  // Binds and listens, starts the other network threads; throws
  // EEnvironmentError when that fails (port in use, bad address, no thread).
  // Sets the worker pool's cap and idle time from the limits.
  void Start();
  // Closes the listening socket and every connection, ends the other
  // network threads. A connection whose request a worker answers closes
  // once the worker has written its reply (Connection: close), within
  // TSoapHttpConnection::kStopReplyTime of its start.
  void Stop();
  bool Listening() const { return acceptor_.has_value(); }
  // The port actually bound (useful with port "0").
  uint16_t BoundPort() const { return bound_port_; }
  // What Start found about the connection caps and the descriptor limit
  // ("" when they fit): which cap cannot be reached, and what is used
  // instead. Logged at the start; the host shows it on the console.
  const std::string& CapsNote() const { return caps_note_; }
  // The note for a descriptor limit (0: none) and the descriptors in use.
  std::string DescriptorFit(int limit, int inUse) const;

  // A connection the acceptor took: a client of the server from now on, or
  // closed (see Load above). Main network thread; public for tests that hand
  // over sockets of their own.
  void OnAccepted(asio::ip::tcp::socket socket);
  // Connections open from the address.
  int ClientCountFrom(const std::string& peerAddress) const;
  // Connections closed because their peer address was unknown.
  uint64_t UnknownPeerCloses() const { return unknown_peer_closes_.load(); }

  // Connection callbacks (any network thread, with the connection's lock).
  TPostAction DoHttpServerPostDocument(const THttpRequest& request) const;
  // Queues the request for a worker (see SubmitSOAPRequest).
  void HandOver(const std::shared_ptr<TSoapHttpConnection>& connection);
  void RemoveClient(TSoapHttpConnection* connection) noexcept;
  bool IsClient(const TSoapHttpConnection* connection) const;
  size_t ClientCount() const;

  // Statistics (thread-safe, but AcceptFailures: main network thread).
  int64_t BodyBytesInFlight() const;
  // Body bytes of the connections of one address.
  int64_t BodyBytesFrom(const std::string& peerAddress) const;
  // Bytes of replies queued or being written, of all connections and of
  // those of one address.
  int64_t ReplyBytesInFlight() const;
  int64_t ReplyBytesTo(const std::string& peerAddress) const;
  // Bytes of request buffers that the connections hold (see
  // TSoapHttpConnection::HeldRequestBytes). Not on a network thread.
  int64_t RequestBytesHeld() const;
  // Accepts that failed (descriptor limit and others) since the start.
  uint64_t AcceptFailures() const { return accept_failures_; }
  // The network threads serving connections (1 before Start).
  int NetworkThreadCount() const { return static_cast<int>(loops_.size()) + 1; }

 private:
  void Accept();
  void AcceptSafely() noexcept;
  // A 503 and the close.
  void Refuse(asio::ip::tcp::socket socket);
  // At the cap or the descriptor reserve (atReserve), for a new client of
  // the address newPeer: closes the connection that gives way first (see
  // Load above); false when none can. Logs what it did (why begins the
  // line) and what it found.
  bool MakeRoom(const std::string& why, bool atReserve, const std::string& newPeer);
  // Connections asked to give way at most, for one new client.
  static constexpr size_t kAskedForRoom = 16;
  using TTime = std::chrono::steady_clock::time_point;
  // The line of room made or refused (text: what was done), at most one a
  // minute of each.
  void LogRoom(const std::string& why, bool atReserve, const standing::TRoomFound& found, const std::string& text);
  // Logs the line unless one was logged less than a minute before last
  // (cap_logged_at_, reserve_logged_at_, share_logged_at_), and whether it
  // would.
  void LogOnceAMinute(TTime& last, const std::string& text);
  bool LogDue(const TTime& last);
  void OnAcceptError(const asio::error_code& ec);
  asio::io_context& NextLoop();
  void StartLoops();
  void StopLoops() noexcept;

  // A network thread besides the main one.
  struct TLoop {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };

  asio::io_context& io_;
  std::string port_ = "0";
  std::string address_ = "0.0.0.0";
  TSoapLimits limits_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  uint16_t bound_port_ = 0;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the listening socket
  std::vector<std::unique_ptr<TLoop>> loops_;  // main network thread
  size_t next_loop_ = 0;                       // main network thread; 0 is io_
  // A client address: its connections, and whether it lately closed
  // connections it had opened without sending a byte (a reconnect loop of
  // silent sockets: its connections just accepted stand as idle).
  struct TPeer {
    int held = 0;
    standing::TSilentCloses silent;
  };
  struct TClient {
    std::shared_ptr<TSoapHttpConnection> connection;
    std::string peer;
    uint64_t serial = 0;  // order of acceptance
    const TPeer* address = nullptr;  // its address (per_peer_)
  };
  // What MakeRoom ranks (main network thread, under clients_lock_): every
  // connection's standing, and its client, by the same index.
  std::vector<standing::TEntry> room_entries_;
  std::vector<const TClient*> room_clients_;
  standing::TRoomScratch room_scratch_;
  std::vector<standing::TPick> room_picks_;
  // Room made and newcomers refused since the last line of each (main
  // network thread): the next line counts them.
  uint64_t room_untold_ = 0;
  uint64_t refused_untold_ = 0;
  // Guards clients_, per_peer_, next_serial_, share_logged_at_ and the
  // times of the cap's and the reserve's lines; taken last.
  mutable std::mutex clients_lock_;
  std::unordered_map<const TSoapHttpConnection*, TClient> clients_;
  std::unordered_map<std::string, TPeer> per_peer_;  // addresses that hold connections
  uint64_t next_serial_ = 0;
  std::chrono::steady_clock::time_point share_logged_at_;
  std::chrono::steady_clock::time_point reserve_logged_at_;
  std::chrono::steady_clock::time_point cap_logged_at_;
  std::chrono::steady_clock::time_point reserve_refused_logged_at_;
  std::chrono::steady_clock::time_point cap_refused_logged_at_;
  std::string caps_note_;
  std::atomic<uint64_t> unknown_peer_closes_{0};
  std::shared_ptr<TBodyBudget> budget_;
  std::shared_ptr<TReplyBudget> replies_;
  // Accepting again after running out of descriptors waits, doubling up to
  // a second, instead of failing again at once.
  std::optional<asio::steady_timer> accept_timer_;
  std::chrono::milliseconds accept_backoff_{0};
  uint64_t shortage_failures_ = 0;  // of the current back-off
  std::string shortage_text_;
  uint64_t accept_failures_ = 0;
  // Accept handlers hold it weakly: one that runs after the server is gone
  // does nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// Runs io until it is stopped; an exception that escapes a handler is logged
// and the loop goes on. For the thread that owns a SOAP endpoint.
void RunNetworkLoop(asio::io_context& io);

}  // namespace kuvo
