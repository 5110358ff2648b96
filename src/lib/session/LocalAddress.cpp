/*
 * Answers local-address questions from the getifaddrs list alone. A shared walker visits each
 * interface that is up and has an address, and it stops at the first callback that returns true.
 * LocalHostAddress uses it to pick an IPv4 address that is not loopback. IsLocalAddress first
 * normalises the text and parses it as IPv4, then as IPv6, and accepts loopback ranges before
 * comparing against the interface addresses.
 */
#include "LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

namespace kuvo {

namespace {

// Calls fn with every interface address that is up; stops when fn returns true.
bool AnyInterfaceAddress(const std::function<bool(const sockaddr*, unsigned flags)>& fn) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    found = fn(it->ifa_addr, it->ifa_flags);
  }
  ::freeifaddrs(list);
  return found;
}

std::string StripMappedPrefix(std::string_view address) {
  std::string text(address);
  // "[::1]" as some transports write it.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  for (const char* prefix : {"::ffff:", "::FFFF:"}) {
    if (text.rfind(prefix, 0) == 0 && text.find('.') != std::string::npos) return text.substr(7);
  }
  return text;
}

}  // namespace

std::string LocalHostAddress() {
  std::string result = "127.0.0.1";
  AnyInterfaceAddress([&](const sockaddr* sa, unsigned flags) {
    if (sa->sa_family != AF_INET || (flags & IFF_LOOPBACK)) return false;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return false;
    result = buf;
    return true;
  });
  return result;
}

bool IsLocalAddress(std::string_view address) {
  std::string text = StripMappedPrefix(address);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return true;
    return AnyInterfaceAddress([&](const sockaddr* sa, unsigned) {
      return sa->sa_family == AF_INET &&
             reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == v4.s_addr;
    });
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return AnyInterfaceAddress([&](const sockaddr* sa, unsigned) {
      return sa->sa_family == AF_INET6 &&
             std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, &v6, sizeof v6) == 0;
    });
  }
  return false;
}

}  // namespace kuvo
