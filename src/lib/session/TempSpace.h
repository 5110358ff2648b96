#pragma once
// The bytes that files in the data folder's "temp" folder take, as their
// writers count them: the uploads into the sessions' work folders and the
// attachment files of SOAP requests. Counted in memory, in total and per
// client address, each with a bound, so that no client (and no number of
// sessions of one client) fills the disk; the folder is not walked to check
// them.
#include <cstdint>
#include <string>

namespace kuvo {

inline constexpr int64_t kDefaultTempSpaceTotal = int64_t{8} << 30;

// The bounds (process-wide): the bytes of all holders together, and of the
// holders of one client address; perAddress 0 or less: a quarter of total.
// A holder without an address is counted in the total only.
void SetTempSpaceLimits(int64_t total, int64_t perAddress = 0);
int64_t TempSpaceLimit();
int64_t TempSpaceAddressLimit();
// The bytes counted now, in total and for one address.
int64_t TempSpaceBytes();
int64_t TempSpaceBytesFrom(const std::string& address);

// The bytes one holder (a session's work folder, a request's attachment
// folder) keeps in the temp folder, counted for its address; the count is
// given back when the charge goes, which its holder lets happen when it has
// removed its files. Used by one thread at a time (its holder's); the
// process-wide counts behind it are thread-safe.
class TTempSpaceCharge {
 public:
  explicit TTempSpaceCharge(std::string address = "") : address_(std::move(address)) {}
  ~TTempSpaceCharge();
  TTempSpaceCharge(const TTempSpaceCharge&) = delete;
  TTempSpaceCharge& operator=(const TTempSpaceCharge&) = delete;

  int64_t Bytes() const { return bytes_; }
  const std::string& Address() const { return address_; }
  // Counts the bytes for another address from now on.
  void SetAddress(const std::string& address);
  // Changes the count to bytes (0 at least) when growing by the difference
  // stays within both bounds; a shrink always succeeds. False: unchanged.
  bool Resize(int64_t bytes);
  // Whether bytes more fit; counts them when they do.
  bool Grow(int64_t bytes) { return bytes <= 0 || Resize(bytes_ + bytes); }
  // Changes the count to bytes whatever the bounds: the files take them
  // already (a measured size).
  void Set(int64_t bytes);

 private:
  std::string address_;
  int64_t bytes_ = 0;
};

}  // namespace kuvo
