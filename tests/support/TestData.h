#pragma once
// Inputs the tests make and the peer programs they run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace kuvo::test {

// n pseudo-random bytes, the same for the same seed.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The python3 program: /usr/bin/python3 where it is, else the one on PATH.
inline std::string Python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace kuvo::test
