#include "TestPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kuvo::test {

namespace {

// The kernel's range for outgoing connections; Linux's default when the
// file cannot be read.
void OutgoingRange(int& low, int& high) {
  low = 32768;
  high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int a = 0, b = 0;
    if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && b >= a) {
      low = a;
      high = b;
    }
    std::fclose(f);
  }
}

// Whether a TCP listener could take the port on every address now.
bool Free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the programs bind
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

std::mutex g_lock;          // guards g_claims
std::vector<int> g_claims;  // the lock files this process holds, to its end

// Claims the port against the other tests of this machine: an exclusive
// lock on its file, held while the descriptor stays open. False when another
// holds it; true without a claim when the folder cannot be used.
bool Claim(int port) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/kuvo-test-ports-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  const std::string file = folder + "/" + std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  g_claims.push_back(fd);
  return true;
}

}  // namespace

uint16_t PortOutsideTheOutgoingRange(int count) {
  if (count < 1 || count > 16) return 0;
  int low = 0, high = 0;
  OutgoingRange(low, high);
  // Below the range from 10000 (under it lie the usual services' ports),
  // and above it.
  std::vector<std::pair<int, int>> spans;
  if (low - count > 10000) spans.emplace_back(10000, low - count);
  if (high + 1 <= 65535 - count + 1) spans.emplace_back(high + 1, 65535 - count + 1);
  int total = 0;
  for (const auto& [a, b] : spans) total += b - a + 1;
  if (total <= 0) return 0;
  std::random_device seed;
  std::mt19937 random(seed());
  std::scoped_lock guard(g_lock);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int n = std::uniform_int_distribution<int>(0, total - 1)(random);
    int first = 0;
    for (const auto& [a, b] : spans) {
      if (n <= b - a) {
        first = a + n;
        break;
      }
      n -= b - a + 1;
    }
    const size_t held = g_claims.size();
    bool ok = true;
    for (int p = first; ok && p < first + count; ++p) ok = Claim(p) && Free(p);
    if (ok) return static_cast<uint16_t>(first);
    // Give back what this attempt claimed.
    while (g_claims.size() > held) {
      ::close(g_claims.back());
      g_claims.pop_back();
    }
  }
  return 0;
}

}  // namespace kuvo::test
