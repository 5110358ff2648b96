/*
 * Relays TCP connections on loopback so a test can stall or cut a database link. The constructor
 * listens on a port the system picks, and an acceptor thread pairs each accepted client with a new
 * connection to the target port. A pump thread copies bytes between each pair and can hold either
 * direction, watching a held side only for its end. ResetAll ends every live pair with a reset
 * through the shared resets_ counter, and live_ counts the running pumps.
 */
#include "TcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kuvo::test {

namespace {

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// sin_port stays zero so the system chooses a free port, which getsockname reads back; if any step
// fails, port_ is not set and no acceptor starts.
TTcpRelay::TTcpRelay(int targetPort) : target_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

// stop_ makes the acceptor and pumps leave within one poll timeout; the acceptor is joined before
// pumps_ is taken, so no pump is added after the swap.
TTcpRelay::~TTcpRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::thread> pumps;
  {
    std::scoped_lock guard(lock_);
    pumps.swap(pumps_);
  }
  for (std::thread& pump : pumps) pump.join();
}

void TTcpRelay::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ConnectLoopback(target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::scoped_lock guard(lock_);
    ++live_;
    // A stall applies only to the next accepted pair; exchange reads and clears it in one step.
    const bool stall = stall_next_.exchange(false);
    pumps_.emplace_back([this, client, server, stall] { Pump(client, server, stall); });
  }
}

// Pumps running now see resets_ change and close, while pairs accepted later copy the new value
// and keep running; waits at most 100 × 10 ms = 1 s for live_ to reach zero.
void TTcpRelay::ResetAll() {
  ++resets_;
  // Each pump looks at least every 20 ms.
  for (int i = 0; i < 100 && live_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TTcpRelay::Pump(int client, int server, bool stall) {
  char buffer[65536];
  bool end = false;
  bool answered = false;  // the server's first piece went to the client
  const int resets = resets_;
  while (!stop_ && !end) {
    if (resets_ != resets) {
      // Linger on with a zero timeout makes close send a reset to the client.
      const linger reset{1, 0};  // closed with a reset, not an orderly end
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    // A held side is only watched for its end: its bytes stay unread.
    const bool stalled = stall && answered;
    // In a stall pair, once the server's first bytes reach the client, both directions are held.
    const bool held[2] = {hold_to_server_.load() || stalled, hold_from_server_.load() || stalled};
    pollfd fds[2] = {{client, static_cast<short>(held[0] ? POLLRDHUP : POLLIN | POLLRDHUP), 0},
                     {server, static_cast<short>(held[1] ? POLLRDHUP : POLLIN | POLLRDHUP), 0}};
    if (::poll(fds, 2, 20) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && !end; ++i) {
      const short events = fds[i].revents;
      if (events == 0) continue;
      if (held[i] || !(events & POLLIN)) {
        // A held side, or an event without POLLIN, ends the pump only on hang-up or error.
        end = (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        continue;
      }
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // recv returning 0 (an orderly close), an error or a failed forward ends the pair.
      end = n <= 0 || !WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
      if (i == 1) answered = true;
    }
  }
  ::close(client);
  ::close(server);
  // Decremented only after both sockets are closed, so ResetAll returns after the links are really
  // cut.
  --live_;
}

}  // namespace kuvo::test
