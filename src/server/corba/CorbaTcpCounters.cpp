// The kernel's TCP counters of a socket. Compiled on its own: the kernel's
// header, whose tcp_info has the received byte count, clashes with the C
// library's.
#include "CorbaTcpCounters.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kuvo::corba {

int64_t ReceivedBytes(int descriptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (descriptor < 0 || ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return -1;
  return static_cast<int64_t>(std::min<uint64_t>(info.tcpi_bytes_received, INT64_MAX));
}

}  // namespace kuvo::corba
