#pragma once
// Addresses of the local host, for the check that refuses remote clients of a
// server configured for local use only. Reads the interface table
// (getifaddrs); resolves no names, so it never waits for the network.
#include <string>
#include <string_view>

namespace kuvo {

// The host's own address: the first IPv4 address of an interface that is up
// and not loopback; "127.0.0.1" when there is none.
std::string LocalHostAddress();

// True when `address` (IPv4 or IPv6 text, an IPv4-mapped IPv6 address
// included) is a loopback address or belongs to one of the host's interfaces.
// False for texts that are no address.
bool IsLocalAddress(std::string_view address);

}  // namespace kuvo
