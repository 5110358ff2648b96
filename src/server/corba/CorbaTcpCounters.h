#pragma once
// The kernel's TCP counters of a socket. Thread safety: any thread; never
// blocks.
#include <cstdint>

namespace kuvo::corba {

// The bytes the TCP socket has received since it was opened; -1 when the
// descriptor is not a TCP socket (or the system has no such count).
int64_t ReceivedBytes(int descriptor);

}  // namespace kuvo::corba
