#include "CorbaTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "Corba_internal.h"  // the ORB's headers first
#include <omniORB4/omniInterceptors.h>
// The ORB's own connection types: the accepted connection's strand and
// socket (omniORB 4.2's internal headers, from the omniORB4/internal folder).
#include <giopStrand.h>
#include <SocketCollection.h>

#include "CorbaTcpCounters.h"
#include "ProcessUtils.h"

namespace kuvo::corba {

namespace {

struct TGate {
  std::shared_ptr<TCorbaConnections> table;
  TCorbaConnectionLimits limits;
  TCorbaKeepAlive keepAlive;
  std::atomic<int64_t> lastNote{INT64_MIN};  // steady milliseconds of the last refusal logged
  // Connections closed for a new one, and new ones refused, that no line
  // has told yet: the next line counts them.
  std::atomic<int64_t> closedUntold{0};
  std::atomic<int64_t> refusedUntold{0};
};

std::mutex g_gate_lock;  // guards g_gate; a leaf lock
std::shared_ptr<TGate> g_gate;

std::shared_ptr<TGate> CurrentGate() {
  std::scoped_lock guard(g_gate_lock);
  return g_gate;
}

// The socket of an ORB connection: omniORB's TCP connection keeps it in its
// SocketHolder base; -1 for another kind of connection.
struct TSocketOf : omni::SocketHolder {
  static int Of(omni::giopConnection* connection) {
    auto* holder = dynamic_cast<omni::SocketHolder*>(connection);
    return holder ? static_cast<int>(holder->*(&TSocketOf::pd_socket)) : -1;
  }
};

// The socket's peer as the ORB names it ("giop:tcp:10.0.0.5:4000",
// "giop:tcp:[::1]:4000"); "" when it has none.
std::string PeerName(int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return "";
    return std::string("giop:tcp:") + text + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return "";
    return std::string("giop:tcp:[") + text + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

// How long a refused connection's first request is awaited.
constexpr std::chrono::milliseconds kRequestAwaited{100};

// GIOP's CloseConnection (a header without a body) on the socket, in the
// GIOP version of the request waiting there (1.2 when none is): the server
// tells its client that it reads nothing more there and has run nothing it
// did not answer, so that the client sends its request again over a new
// connection ("completed no"), instead of finding its call cut off
// ("completed maybe").
void SendCloseConnection(int descriptor) {
  unsigned char message[12] = {'G', 'I', 'O', 'P', 1, 2, 0, 5, 0, 0, 0, 0};
  unsigned char waiting[6];
  if (::recv(descriptor, waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof waiting) &&
      std::memcmp(waiting, "GIOP", 4) == 0 && waiting[4] == 1 && waiting[5] <= 2)
    message[5] = waiting[5];
  ::send(descriptor, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Closes a connection given up for a new one: tells its client
// (SendCloseConnection) and shuts its socket down, and the ORB's thread of
// that connection then closes it; a request of it that the ORB still
// dispatches is refused "completed no" (TCorbaRequestScope). Under the ORB's
// transport lock, which the ORB holds while it frees a connection, the
// descriptor is still that connection's when it still has that peer.
void CloseGivenUp(const std::string& peer, int descriptor) {
  if (descriptor < 0) return;
  omni_tracedmutex_lock sync(*omni::omniTransportLock);
  if (PeerName(descriptor) != peer) return;
  SendCloseConnection(descriptor);
  ::shutdown(descriptor, SHUT_RDWR);
}

// A new connection refused before the ORB reads from it: its client hears
// CloseConnection, and the request it sent already is read and dropped, so
// that the close does not reset the connection before the client reads the
// message.
void RefuseUnread(int descriptor) {
  if (descriptor < 0) return;
  SendCloseConnection(descriptor);
  ::shutdown(descriptor, SHUT_WR);
  // The request a client sends with its connect comes at once: waited
  // for a moment (on this connection's own thread), so that the close finds
  // nothing unread.
  pollfd waiting{descriptor, POLLIN, 0};
  ::poll(&waiting, 1, static_cast<int>(kRequestAwaited.count()));
  char drop[4096];
  for (int i = 0; i < 16 && ::recv(descriptor, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Refusals come in floods: one line per ten seconds. A line not written is
// counted (untold: the gate's count of its kind, or none), and the next line
// written says how many of each went untold since the last.
void NoteRefusal(TGate& gate, const std::string& line, std::atomic<int64_t>* untold = nullptr) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = gate.lastNote.load();
  if ((last != INT64_MIN && now - last < 10000) || !gate.lastNote.compare_exchange_strong(last, now)) {
    if (untold) untold->fetch_add(1);
    return;
  }
  const int64_t closed = gate.closedUntold.exchange(0);
  const int64_t refused = gate.refusedUntold.exchange(0);
  std::string more;
  if (closed > 0 || refused > 0) {
    more = " (since the last such line, " + std::to_string(closed) + " more connections closed for a new one and " +
           std::to_string(refused) + " more refused)";
  }
  LogServantError(line + more);
}

// Why room had to be made: the cap or the reserve.
std::string Limit(const TCorbaConnections::TOpened& opened, const TCorbaConnectionLimits& limits) {
  return opened.reserve ? "too few file descriptors are left"
                        : "every one of the " + std::to_string(limits.maxConnections) + " connections is taken";
}

// What the look for room found, for the log.
std::string Found(const TCorbaConnections::TOpened& opened, const TCorbaConnectionLimits& limits) {
  return std::to_string(opened.idle) + " idle, " + std::to_string(opened.slow) + " receiving a request below " +
         std::to_string(limits.minRequestRate) + " bytes a second, " + std::to_string(opened.paced - opened.young) +
         " receiving one at that pace, " + std::to_string(opened.young) + " just accepted and silent, " +
         std::to_string(opened.running) + " running one, " +
         std::to_string(opened.sessions) + " holding a session whose user logged in, " +
         std::to_string(opened.loggingIn) + " holding one whose login may be on its way";
}

// Which connection gave way for a new one.
std::string GivenUpText(const TCorbaConnections::TOpened& opened) {
  if (opened.closeGround == standing::TGround::kBeyondShare)
    return std::string("one ") + standing::KindName(opened.closeKind) +
           " of the address furthest beyond its share of the connections not at work";
  if (opened.closeIdle) return "an idle one";
  return "one receiving its request at " + std::to_string(opened.closePace) + " bytes a second";
}

std::string Reason(const TCorbaConnections::TOpened& opened, const TCorbaConnectionLimits& limits) {
  switch (opened.verdict) {
    case TCorbaConnections::TVerdict::kAddressFull: return "its address holds its share of connections";
    case TCorbaConnections::TVerdict::kAllFull:
    case TCorbaConnections::TVerdict::kNoDescriptors:
      return Limit(opened, limits) + " and none gives way (" + Found(opened, limits) + ")";
    default: return "";
  }
}

CORBA::Boolean OnAcceptConnection(omni::omniInterceptors::serverAcceptConnection_T::info_T& info) {
  std::shared_ptr<TGate> gate = CurrentGate();
  if (!gate) return true;
  try {
    const char* peerText = info.peeraddress();
    const std::string peer = peerText ? peerText : "";
    const int descriptor = TSocketOf::Of(info.strand.connection);
    if (descriptor >= 0 && !SetKeepAlive(descriptor, gate->keepAlive))
      NoteRefusal(*gate, "CORBA: no TCP keep-alive on the connection from " + peer);
    TCorbaConnectionLimits limits = gate->limits;
    limits.descriptorLimit = DescriptorLimit();
    TCorbaConnections::TOpened opened = gate->table->Open(peer, PeerHost(peer), descriptor, limits);
    if (!opened.closePeer.empty()) {
      CloseGivenUp(opened.closePeer, opened.closeDescriptor);
      const std::string which = GivenUpText(opened);
      NoteRefusal(*gate, "CORBA: " + Limit(opened, limits) + "; " + which + " of " + PeerHost(opened.closePeer) +
                             " is closed for a new one (" + Found(opened, limits) + ")",
                  &gate->closedUntold);
    }
    if (opened.verdict != TCorbaConnections::TVerdict::kAccepted) {
      RefuseUnread(descriptor);
      info.reject = 1;
      using TVerdict = TCorbaConnections::TVerdict;
      info.why = opened.verdict == TVerdict::kAddressFull ? "its address holds its share of connections"
                 : opened.reserve                         ? "too few file descriptors are left"
                                                          : "every connection is taken";
      NoteRefusal(*gate, "CORBA: connection from " + peer + " refused: " + Reason(opened, limits),
                  &gate->refusedUntold);
    }
  } catch (...) {
    // Nothing may leave into the ORB; the connection stays ungated.
  }
  return true;
}

}  // namespace

bool SetKeepAlive(int descriptor, const TCorbaKeepAlive& keepAlive) {
  if (keepAlive.idleSeconds <= 0) return true;
  const int on = 1;
  const int idle = keepAlive.idleSeconds;
  const int interval = std::max(1, keepAlive.intervalSeconds);
  const int probes = std::max(1, keepAlive.probes);
  return ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

void SetConnectionGate(std::shared_ptr<TCorbaConnections> table, const TCorbaConnectionLimits& limits,
                       const TCorbaKeepAlive& keepAlive) {
  // The ORB keeps its hooks until it is destroyed; adding one twice adds it once.
  omniORB::getInterceptors()->serverAcceptConnection.add(OnAcceptConnection);
  table->SetReceivedProbe(ReceivedBytes);
  auto gate = std::make_shared<TGate>();
  gate->table = std::move(table);
  gate->limits = limits;
  gate->keepAlive = keepAlive;
  std::scoped_lock guard(g_gate_lock);
  g_gate = std::move(gate);
}

void ClearConnectionGate() {
  std::shared_ptr<TGate> gate;
  std::scoped_lock guard(g_gate_lock);
  gate.swap(g_gate);
}

}  // namespace kuvo::corba
