#pragma once
// SHA-1 as an incremental digest and as the digest of a whole file. The
// hashing itself is libcrypto's; this layer keeps the context-based calls of
// the rest of the server and hides OpenSSL from its headers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kuvo {

using TSHA1Digest = std::array<uint8_t, 20>;  // big-endian, digest order

// One running digest. Not thread-safe: one thread uses a context at a time.
// A context is idle after construction and after SHA1Final; SHA1Update and
// SHA1Final on an idle context are caller bugs (ELogicError); a moved-from
// context is idle. libcrypto wipes the state when the digest is finished or
// the context destroyed.
class TSHA1Context {
 public:
  TSHA1Context();
  ~TSHA1Context();
  TSHA1Context(TSHA1Context&&) noexcept;
  TSHA1Context& operator=(TSHA1Context&&) noexcept;
  TSHA1Context(const TSHA1Context&) = delete;
  TSHA1Context& operator=(const TSHA1Context&) = delete;

  bool Active() const { return active_; }

 private:
  friend void SHA1Init(TSHA1Context&);
  friend void SHA1Update(TSHA1Context&, const void*, size_t);
  friend void SHA1Final(TSHA1Context&, TSHA1Digest&);

  struct TState;
  std::unique_ptr<TState> state_;  // owns the libcrypto digest context
  bool active_ = false;
};

// Starts (or restarts) a digest. Throws EEnvironmentError when libcrypto
// refuses SHA-1.
void SHA1Init(TSHA1Context& context);
// Adds count bytes from data (data may be null when count is 0).
void SHA1Update(TSHA1Context& context, const void* data, size_t count);
// Finishes the digest, writes its 20 bytes and leaves the context idle.
void SHA1Final(TSHA1Context& context, TSHA1Digest& digest);

// The SHA-1 of the file's contents as 40 upper-case hexadecimal characters;
// "" when the file does not exist, is not a regular file, is locked
// exclusively by another open (flock, the advisory form of "other writers
// denied") or cannot be read to its end.
std::string FileSHA1Hex(const std::string& fileName);

}  // namespace kuvo
