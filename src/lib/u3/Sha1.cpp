/*
 * Wraps libcrypto's EVP SHA-1 behind the server's context calls and hashes whole files. A
 * TSHA1Context owns a heap TState holding the EVP context, which the first SHA1Init creates and
 * later inits reuse. The active_ flag is set by SHA1Init and cleared by SHA1Final, so Update or
 * Final outside that window throws. FileSHA1Hex opens the file, insists on a regular file, takes a
 * shared non-blocking flock, streams the contents through Init, Update and Final, and turns every
 * failure into "".
 */
#include "Sha1.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "Errors.h"

namespace kuvo {

// Defined only here so the header carries no OpenSSL types; md stays null until SHA1Init allocates
// it.
struct TSHA1Context::TState {
  EVP_MD_CTX* md = nullptr;
  ~TState() { EVP_MD_CTX_free(md); }  // EVP_MD_CTX_free cleanses the state
};

TSHA1Context::TSHA1Context() = default;
TSHA1Context::~TSHA1Context() = default;
// A moved-from context is idle.
TSHA1Context::TSHA1Context(TSHA1Context&& other) noexcept
    : state_(std::move(other.state_)), active_(std::exchange(other.active_, false)) {}

// The old state_ of this object is destroyed, freeing its EVP context; the source is left with no
// state, and a later SHA1Init on it allocates fresh state.
TSHA1Context& TSHA1Context::operator=(TSHA1Context&& other) noexcept {
  state_ = std::move(other.state_);
  active_ = std::exchange(other.active_, false);
  return *this;
}

void SHA1Init(TSHA1Context& context) {
  // State is created lazily and kept afterwards, so restarting a context reuses the same EVP
  // context instead of allocating a new one.
  if (!context.state_) context.state_ = std::make_unique<TSHA1Context::TState>();
  auto& st = *context.state_;
  if (!st.md) st.md = EVP_MD_CTX_new();
  // active_ is cleared on failure so that a following SHA1Update or SHA1Final throws ELogicError
  // rather than touching a half-set context.
  if (!st.md || EVP_DigestInit_ex(st.md, EVP_sha1(), nullptr) != 1) {
    context.active_ = false;
    throw EEnvironmentError("SHA-1 is not available from the crypto library");
  }
  context.active_ = true;
}

void SHA1Update(TSHA1Context& context, const void* data, size_t count) {
  if (!context.active_) throw ELogicError("SHA1Update called without SHA1Init");
  // Returning early keeps a null data pointer with count 0 away from libcrypto.
  if (count == 0) return;
  if (EVP_DigestUpdate(context.state_->md, data, count) != 1)
    throw EEnvironmentError("SHA-1 update failed in the crypto library");
}

void SHA1Final(TSHA1Context& context, TSHA1Digest& digest) {
  if (!context.active_) throw ELogicError("SHA1Final called without SHA1Init");
  // Cleared before finishing, so the context is idle even if the check below throws.
  context.active_ = false;
  unsigned int len = 0;
  const int ok = EVP_DigestFinal_ex(context.state_->md, digest.data(), &len);
  // The EVP context is reset whether or not finishing succeeded; the next SHA1Init starts it
  // again.
  EVP_MD_CTX_reset(context.state_->md);
  if (ok != 1 || len != digest.size())
    throw EEnvironmentError("SHA-1 final failed in the crypto library");
}

namespace {

// Closes the descriptor (and so drops its lock) on every path.
class TFileHandle {
 public:
  explicit TFileHandle(int fd) : fd_(fd) {}
  ~TFileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until end of file into the digest; false on a read error.
bool DigestDescriptor(int fd, TSHA1Context& context) {
  constexpr size_t kBlockSize = 8124;
  std::vector<unsigned char> buffer(kBlockSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error makes the whole digest fail.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    SHA1Update(context, buffer.data(), static_cast<size_t>(n));
  }
}

std::string ToUpperHex(const TSHA1Digest& digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 2);
  // High nibble first, so the byte 0x3A becomes "3A".
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

std::string FileSHA1Hex(const std::string& fileName) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below.
  TFileHandle file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return "";
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Readers share the lock; a writer holding it exclusively keeps us out.
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) return "";
  // Errors thrown as EKuvoError become ""; the descriptor and its lock are released by TFileHandle
  // on every path.
  try {
    TSHA1Context context;
    SHA1Init(context);
    if (!DigestDescriptor(file.get(), context)) return "";
    TSHA1Digest digest{};
    SHA1Final(context, digest);
    return ToUpperHex(digest);
  } catch (const EKuvoError&) {
    return "";
  }
}

}  // namespace kuvo
