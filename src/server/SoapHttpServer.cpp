// The SOAP endpoint: accepting connections within their caps and handing requests to the workers.
#include "SoapHttpServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "HttpRequest.h"
#include "Settings.h"
#include "SoapHttpConnection.h"
#include "ProcessUtils.h"
#include "SoapLog.h"
#include "SoapThread.h"
#include "StrUtils.h"
#include "ThreadBody.h"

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

// The accepted socket, moved to another io_context by its descriptor: accepting
// into a socket of that io_context would leave one inside a pending accept,
// to outlive the io_context when Stop cancels the accept.
asio::ip::tcp::socket MoveSocket(asio::ip::tcp::socket socket, asio::io_context& to,
                                 asio::ip::tcp protocol) {
  int fd = socket.release();
  try {
    return asio::ip::tcp::socket(to, protocol, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// The socket on the lowest free descriptor when that is lower than its own.
asio::ip::tcp::socket LowerSocket(asio::ip::tcp::socket socket, asio::io_context& io, asio::ip::tcp protocol) {
  const int fd = socket.native_handle();
  const int lower = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lower < 0) return socket;
  if (lower > fd) {
    ::close(lower);
    return socket;
  }
  asio::error_code ec;
  socket.close(ec);
  try {
    return asio::ip::tcp::socket(io, protocol, lower);
  } catch (...) {
    ::close(lower);
    throw;
  }
}

// Descriptors open in this process (those of /proc/self/fd, less the one
// that reads it); without /proc, the lowest free descriptor.
int DescriptorsInUse() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return std::max(0, n - 1);
  }
  const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return 0;
  ::close(lowest);
  return lowest;
}

}  // namespace

void RunNetworkLoop(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (...) {
      // The line may not be made (no memory): the loop goes on all the same.
      LogThreadFailure("Network thread");
    }
  }
}

std::string TSOAPHttpServer::DescriptorFit(int limit, int inUse) const {
  if (limit <= 0) return "";  // no limit
  const int reserve = std::min(limits_.descriptorReserve, limit / 4);
  const int room = std::max(0, limit - reserve - inUse);
  std::string note;
  if (reserve < limits_.descriptorReserve)
    note = "the descriptor reserve is " + std::to_string(reserve) + " (a quarter of the descriptor limit of " +
           std::to_string(limit) + ") instead of SOAPDescriptorReserve=" + std::to_string(limits_.descriptorReserve);
  if (limits_.maxConnections > room) {
    if (!note.empty()) note += "; ";
    note += "SOAPMaxConnections=" + std::to_string(limits_.maxConnections) + " does not fit the descriptor limit of " +
            std::to_string(limit) + " (" + std::to_string(reserve) + " kept for the sessions' files, " +
            std::to_string(inUse) + " in use at the start): at most about " + std::to_string(room) +
            " connections are taken, and at that point a new client's connection takes the place of the "
            "oldest idle one";
  }
  return note;
}

TSOAPHttpServer::TSOAPHttpServer(asio::io_context& io) : io_(io) {}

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
    protocol_ = endpoint.protocol();
    acceptor_.emplace(std::move(acceptor));
  } catch (const std::system_error& e) {
    throw EEnvironmentError(std::string("HTTP server start failed: ") + e.what());
  }
  budget_ = std::make_shared<TBodyBudget>(limits_.maxBodyBytesInFlight, limits_.BodyShare());
  replies_ = std::make_shared<TReplyBudget>(limits_.maxReplyBytesInFlight, limits_.maxReplyBytesPerAddress);
  ConfigureSOAPThreadPool(limits_.maxWorkers, limits_.workerIdleTime);
  ConfigureSOAPDatabaseShare(limits_.maxDatabaseWorkers);
  SetReturnFreeMemory(limits_.returnFreeMemory);
  try {
    StartLoops();
  } catch (const std::system_error& e) {
    StopLoops();
    acceptor_.reset();
    throw EEnvironmentError(std::string("HTTP server start failed: ") + e.what());
  }
  // The reply to a request that finds no memory is made while there is.
  TSoapHttpConnection::OutOfMemoryReply();
  caps_note_ = DescriptorFit(DescriptorLimit(), DescriptorsInUse());
  if (!caps_note_.empty()) SoapLog(kLogStart, "TSOAPHttpServer: " + caps_note_);
  accept_timer_.emplace(io_);
  Accept();
}

void TSOAPHttpServer::StartLoops() {
  const int threads = limits_.networkThreads > 0 ? limits_.networkThreads : DefaultNetworkThreads();
  for (int i = 1; i < threads; ++i) {
    auto loop = std::make_unique<TLoop>();
    loop->work.emplace(loop->io.get_executor());
    TLoop* raw = loop.get();
    loops_.push_back(std::move(loop));
    raw->thread = std::thread([raw] { RunNetworkLoop(raw->io); });
  }
}

// Ends the other network threads; their pending handlers go with their
// io_context.
void TSOAPHttpServer::StopLoops() noexcept {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
  loops_.clear();
  next_loop_ = 0;
}

void TSOAPHttpServer::Stop() {
  accept_timer_.reset();
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  decltype(clients_) clients;
  {
    std::scoped_lock guard(clients_lock_);
    clients.swap(clients_);
  }
  // Closed before their network thread ends: a worker that still answers
  // one of them then touches neither its socket nor its io_context.
  {
    std::scoped_lock guard(clients_lock_);
    per_peer_.clear();
  }
  for (auto& [key, client] : clients) client.connection->Close(true);
  StopLoops();
}

asio::io_context& TSOAPHttpServer::NextLoop() {
  size_t i = next_loop_;
  next_loop_ = (next_loop_ + 1) % (loops_.size() + 1);
  return i == 0 ? io_ : loops_[i - 1]->io;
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

// One client more, started on its network thread, or a 503 when the server
// has as many as it takes, or its address its share.
void TSOAPHttpServer::OnAccepted(asio::ip::tcp::socket socket) {
  // The peer is read once, here: a connection reset before it was taken
  // would otherwise be counted for no address.
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) {
    const uint64_t n = ++unknown_peer_closes_;
    if ((n & (n - 1)) == 0)  // 1, 2, 4, ...: a flood of them writes few lines
      SoapLog(kLogError, "TSOAPHttpServer: " + std::to_string(n) +
                             " connections closed unread, their peer address unknown (" + ec.message() + ")");
    socket.close(ec);
    return;
  }
  std::string peer = endpoint.address().to_string();
  // Only this thread adds clients: the counts can only fall until the add.
  size_t open;
  int fromPeer;
  {
    std::scoped_lock guard(clients_lock_);
    open = clients_.size();
    auto it = per_peer_.find(peer);
    fromPeer = it == per_peer_.end() ? 0 : it->second;
  }
  if (fromPeer >= limits_.ConnectionShare()) {
    // The client may reconnect at once, again and again.
    if (LogDue(share_logged_at_))
      LogOnceAMinute(share_logged_at_, CapClientText(peer) + " holds " + std::to_string(fromPeer) +
                                           " connections, its share; further ones from an address at its share "
                                           "are refused");
    return Refuse(std::move(socket));
  }
  if (open >= static_cast<size_t>(limits_.maxConnections) &&
      !MakeRoom(std::to_string(limits_.maxConnections) + " connections open", false))
    return Refuse(std::move(socket));
  // A new socket takes the lowest free descriptor: every one below it is in
  // use, so one this high leaves the sessions too few for their files.
  // The reserve is at most a quarter of the limit, so that a low limit
  // still leaves the connections the rest. As at the cap, an idle
  // connection makes room first (its descriptor, lower, is the next
  // client's); only when none can, the new one is refused.
  const int descriptors = DescriptorLimit();
  const int reserve = std::min(limits_.descriptorReserve, descriptors / 4);
  if (reserve > 0 && socket.native_handle() >= descriptors - reserve) {
    const std::string why = std::to_string(open) + " connections open, and the descriptors left (" +
                            std::to_string(reserve) + " of " + std::to_string(descriptors) +
                            ") are kept for the sessions' files";
    if (!MakeRoom(why, true)) return Refuse(std::move(socket));
    // Onto the descriptor that came free: kept this high, the next client
    // would take the low one without making room, and the connections
    // would climb into the reserve.
    socket = LowerSocket(std::move(socket), io_, protocol_);
  }
  asio::io_context& loop = NextLoop();
  auto connection = &loop == &io_
      ? std::make_shared<TSoapHttpConnection>(std::move(socket), this, budget_, limits_, peer, replies_)
      : std::make_shared<TSoapHttpConnection>(MoveSocket(std::move(socket), loop, protocol_), this,
                                              budget_, limits_, peer, replies_);
  {
    std::scoped_lock guard(clients_lock_);
    clients_.emplace(connection.get(), TClient{connection, peer, next_serial_++});
    ++per_peer_[peer];
  }
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

namespace {

const char* WorkName(TSoapHttpConnection::TWork work) {
  switch (work) {
    case TSoapHttpConnection::TWork::kHead:
      return "request head";
    case TSoapHttpConnection::TWork::kBody:
      return "body";
    case TSoapHttpConnection::TWork::kReply:
      return "reply";
    default:
      return "connection";
  }
}

}  // namespace

struct TSOAPHttpServer::TCandidate {
  std::shared_ptr<TSoapHttpConnection> connection;
  std::string peer;
  int held = 0;
  uint64_t serial = 0;
  TSoapHttpConnection::TProgress progress;  // looked at by MakeRoom
};

// Every connection is a candidate, whatever its address: an attacker spread
// over many addresses holds no more than the same connections from one.
// The address that holds the most only breaks ties (then the oldest).
std::vector<TSOAPHttpServer::TCandidate> TSOAPHttpServer::Candidates() const {
  std::vector<TCandidate> candidates;
  {
    std::scoped_lock guard(clients_lock_);
    candidates.reserve(clients_.size());
    for (const auto& [key, client] : clients_) {
      auto held = per_peer_.find(client.peer);
      candidates.push_back(
          TCandidate{client.connection, client.peer, held == per_peer_.end() ? 0 : held->second, client.serial, {}});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const TCandidate& a, const TCandidate& b) {
    return a.held != b.held ? a.held > b.held : a.serial < b.serial;
  });
  return candidates;
}

// Idle connections go first: those that have not sent a request yet, then
// the one that has waited longest for its next request (an office's
// kept-alive connection between two of its requests is the last of them).
// Then the one making the least progress in bytes a second since it began: a
// request head, a body, or a reply whose bytes its client does not take. A
// head trickled in a byte at a time, or a reply nobody reads, is at the
// bottom; a request or reply that keeps the minimum pace goes only when
// nothing idle or slower is left. Whole bytes a second are compared, so that
// like paces fall to the tie-break.
bool TSOAPHttpServer::MakeRoom(const std::string& why, bool atReserve) {
  using TWork = TSoapHttpConnection::TWork;
  std::vector<TCandidate> candidates = Candidates();
  TTime& logged = atReserve ? reserve_logged_at_ : cap_logged_at_;
  // The line says what was found: each is looked at first.
  const bool census = LogDue(logged);
  bool looked = false;
  auto lookAtAll = [&] {
    if (looked) return;
    for (TCandidate& c : candidates) c.progress = c.connection->Progress();
    looked = true;
  };
  if (census) lookAtAll();
  auto log = [&](const std::string& text) {
    std::string line = why + text;
    if (census) line += " (" + Census(candidates) + ")";
    LogOnceAMinute(logged, line);
  };
  for (const TCandidate& c : candidates) {
    if (census && c.progress.work != TWork::kIdle) continue;
    if (!c.connection->GiveWay(TWork::kIdle, true)) continue;
    log("; the oldest idle one of " + CapClientText(c.peer) + " (of " + std::to_string(c.held) +
        ") is closed for a new one");
    return true;
  }
  lookAtAll();
  const TCandidate* idlest = nullptr;
  for (const TCandidate& c : candidates)
    if (c.progress.work == TWork::kIdle && (!idlest || c.progress.idleSince < idlest->progress.idleSince))
      idlest = &c;
  if (idlest && idlest->connection->GiveWay(TWork::kIdle)) {
    log("; the idle one of " + CapClientText(idlest->peer) + " (of " + std::to_string(idlest->held) +
        ") that has waited longest for a request is closed for a new one");
    return true;
  }
  const TCandidate* slowest = nullptr;
  int64_t least = 0;
  for (const TCandidate& c : candidates) {
    const TWork work = c.progress.work;
    if (work != TWork::kHead && work != TWork::kBody && work != TWork::kReply) continue;
    const auto bytesPerSecond = static_cast<int64_t>(c.progress.bytesPerSecond);
    if (slowest && bytesPerSecond >= least) continue;
    slowest = &c;
    least = bytesPerSecond;
  }
  if (slowest && slowest->connection->GiveWay(slowest->progress.work)) {
    log(", none idle; the slowest " + std::string(WorkName(slowest->progress.work)) + " of " +
        CapClientText(slowest->peer) + " (of " + std::to_string(slowest->held) + ", " + std::to_string(least) +
        " bytes a second" + (slowest->progress.slow ? ", below the minimum" : "") + ") is closed for a new one");
    return true;
  }
  log(", none idle, reading a request or taking a reply; further ones are refused");
  return false;
}

// What MakeRoom found, for its log line.
std::string TSOAPHttpServer::Census(const std::vector<TCandidate>& candidates) {
  using TWork = TSoapHttpConnection::TWork;
  int idle = 0, slow = 0, paced = 0, busy = 0;
  for (const TCandidate& c : candidates) {
    if (c.progress.work == TWork::kIdle)
      ++idle;
    else if (c.progress.work == TWork::kBusy)
      ++busy;
    else
      ++(c.progress.slow ? slow : paced);
  }
  return std::to_string(idle) + " idle, " + std::to_string(slow) +
         " reading a request or taking a reply slower than the minimum pace, " + std::to_string(paced) +
         " at that pace or faster, " + std::to_string(busy) + " at work";
}

bool TSOAPHttpServer::LogDue(const TTime& last) {
  std::scoped_lock guard(clients_lock_);
  return last == TTime() || std::chrono::steady_clock::now() - last >= std::chrono::minutes(1);
}

// At most one line a minute of each: at the cap and at the reserve every
// new client may make room again.
void TSOAPHttpServer::LogOnceAMinute(TTime& last, const std::string& text) {
  {
    std::scoped_lock guard(clients_lock_);
    const TTime now = std::chrono::steady_clock::now();
    if (last != TTime() && now - last < std::chrono::minutes(1)) return;
    last = now;
  }
  SoapLog(kLogError, "TSOAPHttpServer: " + text);
}

void TSOAPHttpServer::Refuse(asio::ip::tcp::socket socket) {
  ::send(socket.native_handle(), kTooManyConnections.data(), kTooManyConnections.size(),
         MSG_NOSIGNAL | MSG_DONTWAIT);
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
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
                           std::to_string(ClientCount()) + " connections open)");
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

// REQUIRES: the connection's lock held (its network thread, or the worker
// that goes on to its next request).
void TSOAPHttpServer::HandOver(const std::shared_ptr<TSoapHttpConnection>& connection) {
  if (!IsClient(connection.get())) return connection->SendFault("Abstract error");
  try {
    SubmitSOAPRequest(connection);
  } catch (const std::exception& e) {
    SoapLog(kLogError, std::string("TSOAPHttpServer.HandOver Error: no worker started: ") + e.what());
    connection->SendFault(std::string("Server busy: no worker thread could be started (") +
                          e.what() + ")");
  }
}

int64_t TSOAPHttpServer::BodyBytesInFlight() const { return budget_ ? budget_->Used() : 0; }

int64_t TSOAPHttpServer::BodyBytesFrom(const std::string& peerAddress) const {
  return budget_ ? budget_->UsedBy(peerAddress) : 0;
}

int64_t TSOAPHttpServer::ReplyBytesInFlight() const { return replies_ ? replies_->Used() : 0; }

int64_t TSOAPHttpServer::RequestBytesHeld() const {
  std::vector<std::shared_ptr<TSoapHttpConnection>> connections;
  {
    std::scoped_lock guard(clients_lock_);
    for (const auto& [key, client] : clients_) connections.push_back(client.connection);
  }
  int64_t held = 0;
  for (const auto& connection : connections) held += connection->HeldRequestBytes();
  return held;
}

int64_t TSOAPHttpServer::ReplyBytesTo(const std::string& peerAddress) const {
  return replies_ ? replies_->UsedBy(peerAddress) : 0;
}

void TSOAPHttpServer::RemoveClient(TSoapHttpConnection* connection) noexcept {
  // Freed outside the lock: the last reference may be the set's.
  std::shared_ptr<TSoapHttpConnection> removed;
  std::scoped_lock guard(clients_lock_);
  auto it = clients_.find(connection);
  if (it != clients_.end()) {
    removed = std::move(it->second.connection);
    auto count = per_peer_.find(it->second.peer);
    if (count != per_peer_.end() && --count->second <= 0) per_peer_.erase(count);
    clients_.erase(it);
  }
}

int TSOAPHttpServer::ClientCountFrom(const std::string& peerAddress) const {
  std::scoped_lock guard(clients_lock_);
  auto it = per_peer_.find(peerAddress);
  return it == per_peer_.end() ? 0 : it->second;
}

bool TSOAPHttpServer::IsClient(const TSoapHttpConnection* connection) const {
  std::scoped_lock guard(clients_lock_);
  return clients_.count(connection) != 0;
}

size_t TSOAPHttpServer::ClientCount() const {
  std::scoped_lock guard(clients_lock_);
  return clients_.size();
}

}  // namespace kuvo
