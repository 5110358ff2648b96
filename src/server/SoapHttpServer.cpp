// The SOAP endpoint: accepting connections within their caps and handing requests to the workers.
#include "SoapHttpServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  // Closed before their network thread ends, or out of its watch: a worker
  // that still answers one of them writes its reply itself and touches
  // neither its io_context nor this server.
  {
    std::scoped_lock guard(clients_lock_);
    per_peer_.clear();
  }
  for (auto& [key, client] : clients) client.connection->CloseAtTheStop();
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
    fromPeer = it == per_peer_.end() ? 0 : it->second.held;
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
      !MakeRoom(std::to_string(limits_.maxConnections) + " connections open", false, peer))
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
    if (!MakeRoom(why, true, peer)) return Refuse(std::move(socket));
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
    TPeer& address = per_peer_[peer];
    ++address.held;
    clients_.emplace(connection.get(), TClient{connection, peer, next_serial_++, &address});
  }
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

namespace {

const char* PhaseName(TSoapHttpConnection::TPhase phase) {
  using TPhase = TSoapHttpConnection::TPhase;
  switch (phase) {
    case TPhase::kHead:
    case TPhase::kNextHead:
      return "request head";
    case TPhase::kBody:
      return "body";
    case TPhase::kReply:
      return "reply";
    default:
      return "connection";
  }
}

}  // namespace

namespace {

// A connection MakeRoom asks to give way.
struct TAsked {
  std::shared_ptr<TSoapHttpConnection> connection;
  std::string peer;
  int held = 0;  // connections of its address
  standing::TGround ground{};
  standing::TKind kind{};  // as ranked
  bool reconnecting = false;  // its address is a reconnect loop of silent sockets
};

std::string RoomMadeText(const TAsked& a, const TSoapHttpConnection::TGivenWay& given,
                         std::chrono::steady_clock::time_point now) {
  const std::string of = CapClientText(a.peer) + " (of " + std::to_string(a.held);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - given.record.since).count();
  switch (given.standing.kind) {
    case standing::TKind::kIdle:
      return "; the oldest idle one of " + of + ", " +
             (given.record.phase == TSoapHttpConnection::TPhase::kNew ? "nothing received " : "no request ") + "in " +
             std::to_string(seconds) + " s) is closed for a new one";
    case standing::TKind::kSlow:
      return ", none idle; the slowest " + std::string(PhaseName(given.record.phase)) + " of " + of + ", " +
             std::to_string(given.standing.bytesPerSecond) + " bytes a second, below the minimum) is closed for a new one";
    default:
      return ", none idle or below the minimum pace; a connection " + std::string(standing::KindName(given.standing.kind)) +
             " of " + of + ", the address furthest beyond its share of the connections not at work) is closed for a "
             "new one of an address within its share";
  }
}

// Why none gave way.
std::string RefusedText(const standing::TRoomFound& found, size_t asked) {
  using standing::TKind;
  if (asked > 0) return ", none gives way (the ones that could were found at work when asked); further ones are refused";
  if (found.Count(TKind::kYoung) + found.Count(TKind::kBetween) > 0 && !found.newcomerWithin)
    return ", none gives way: none is idle or below the minimum pace, and the new client's address holds " +
           std::to_string(found.newcomerHolds) + " of the " + std::to_string(found.sharedPlaces - 1) +
           " connections not at work, its share among " + std::to_string(found.sharingAddresses) +
           " addresses; further ones are refused";
  if (found.Count(TKind::kYoung) + found.Count(TKind::kBetween) > 0)
    return ", none gives way: none is idle or below the minimum pace, and no other address holds more than its share "
           "of the connections not at work; further ones are refused";
  return ", none gives way: every connection is at work or keeps its pace; further ones are refused";
}

}  // namespace

// Every connection is weighed by the rule shared with the CORBA front end
// (ConnectionStanding.h), from its record: no lock of its own, no system
// call. Idle ones go first, then those below the minimum pace of their kind,
// from any address; then a new client whose address stays within its share
// of the places held without work takes the place of a connection between
// requests or just accepted of the address furthest beyond its share. The
// first few are asked in that order; each brings its record up to date and
// applies the same rule to it.
bool TSOAPHttpServer::MakeRoom(const std::string& why, bool atReserve, const std::string& newPeer) {
  const TTime now = std::chrono::steady_clock::now();
  standing::TRoomFound found;
  std::vector<TAsked> asked;
  {
    std::scoped_lock guard(clients_lock_);
    room_entries_.clear();
    room_clients_.clear();
    room_entries_.reserve(clients_.size());
    room_clients_.reserve(clients_.size());
    for (const auto& [key, client] : clients_) {
      room_entries_.push_back({TSoapHttpConnection::Standing(client.connection->PhaseHint(), now, limits_,
                                                             client.address->silent.Reconnecting(now)),
                               reinterpret_cast<uintptr_t>(client.address), client.serial, client.address->held});
      room_clients_.push_back(&client);
    }
    // An address that holds none is no other's (0 is no pointer).
    auto it = per_peer_.find(newPeer);
    const uintptr_t newcomer = it == per_peer_.end() ? 0 : reinterpret_cast<uintptr_t>(&it->second);
    standing::RankForRoom(room_entries_, newcomer, kAskedForRoom, room_scratch_, room_picks_, &found);
    asked.reserve(room_picks_.size());
    for (const standing::TPick& pick : room_picks_) {
      const TClient& client = *room_clients_[pick.index];
      asked.push_back({client.connection, client.peer, client.address->held, pick.ground,
                       room_entries_[pick.index].standing.kind, client.address->silent.Reconnecting(now)});
    }
    room_clients_.clear();
  }
  for (const TAsked& a : asked) {
    const TSoapHttpConnection::TGivenWay given = a.connection->GiveWayIfSpare(a.ground, a.reconnecting);
    // What it was found doing counts in place of what its record said.
    --found.counts[static_cast<size_t>(a.kind)];
    ++found.counts[static_cast<size_t>(given.standing.kind)];
    if (!given.closed) continue;
    LogRoom(why, atReserve, found, RoomMadeText(a, given, now));
    return true;
  }
  LogRoom(why, atReserve, found, RefusedText(found, asked.size()));
  return false;
}

// Room made and a client refused each have a line a minute; the next one
// counts those between.
void TSOAPHttpServer::LogRoom(const std::string& why, bool atReserve, const standing::TRoomFound& found,
                              const std::string& text) {
  using standing::TKind;
  const bool refused = text.find("none gives way") != std::string::npos;
  TTime& logged = refused ? (atReserve ? reserve_refused_logged_at_ : cap_refused_logged_at_)
                          : (atReserve ? reserve_logged_at_ : cap_logged_at_);
  uint64_t& untold = refused ? refused_untold_ : room_untold_;
  if (!LogDue(logged)) {
    ++untold;
    return;
  }
  std::string more;
  if (untold > 0)
    more = "; since the last such line " + std::to_string(untold) + (refused ? " more refused" : " more made room");
  untold = 0;
  LogOnceAMinute(logged, why + text + " (" + std::to_string(found.Count(TKind::kIdle)) + " idle, " +
                             std::to_string(found.Count(TKind::kSlow)) +
                             " reading a request or taking a reply slower than the minimum pace, " +
                             std::to_string(found.Count(TKind::kPaced)) + " at that pace or faster, " +
                             std::to_string(found.Count(TKind::kYoung)) + " just accepted, " +
                             std::to_string(found.Count(TKind::kBetween)) +
                             " between requests within the head grace, " +
                             std::to_string(found.Count(TKind::kWorking)) + " at work" + more + ")");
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
  // A request that came with the connection is read and dropped: closed
  // unread, it would reset the connection, and the reset can take the
  // answer with it before the client reads it.
  char drop[4096];
  for (int i = 0; i < 16 && ::recv(socket.native_handle(), drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
  }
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
  const std::string* coding = request.FindHeader("Transfer-Encoding");
  if (!coding || !(gateway || SameText(path, kSoapServicePath))) return TPostAction::kNotFound;
  if (!IsChunkedCoding(*coding)) return TPostAction::kUnknownCoding;
  if (SameText(path, kMtomGatewayPath)) return TPostAction::kChunked;
  // SOAP stacks send a body chunked once it passes a few kilobytes.
  return TPostAction::kChunkedBody;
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
    auto address = per_peer_.find(it->second.peer);
    if (address != per_peer_.end()) {
      if (connection->ClosedSilentLocked()) address->second.silent.Note(std::chrono::steady_clock::now());
      if (--address->second.held <= 0) per_peer_.erase(address);
    }
    clients_.erase(it);
  }
}

int TSOAPHttpServer::ClientCountFrom(const std::string& peerAddress) const {
  std::scoped_lock guard(clients_lock_);
  auto it = per_peer_.find(peerAddress);
  return it == per_peer_.end() ? 0 : it->second.held;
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
