#include "Base64.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "Errors.h"

namespace kuvo {

// Encoding: pairs[v] holds the two characters of the 12-bit value v (first in
// the low byte). Decoding: dec[k][c] holds character c's 6 bits already moved
// to where they land in the 3 output bytes of a group (little-endian), so a
// group is d0|d1|d2|d3; a character outside the alphabet sets bit 24.
struct TBase64Tables {
  std::array<char, 64> chars{};
  char fill = '=';
  std::array<uint16_t, 4096> pairs{};
  std::array<std::array<uint32_t, 256>, 4> dec{};
  std::array<uint8_t, 256> value{};  // 6-bit value, 255 outside the alphabet
};

namespace {

constexpr uint32_t kBad = 0x01FFFFFF;
constexpr const char* kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUnevenDecode = "Uneven size in DecodeToStream.";
constexpr const char* kInvalidChar = "Invalid character in DecodeToStream.";

// True for the characters the decoder drops before decoding.
bool IsDropped(char c) { return static_cast<unsigned char>(c) <= 30; }

std::shared_ptr<const TBase64Tables> BuildTables(std::string_view alphabet, char fill) {
  std::set<char> distinct(alphabet.begin(), alphabet.end());
  // A character the decoder drops could never be read back.
  if (alphabet.size() != 64 || distinct.size() != 64 || distinct.count(fill) || IsDropped(fill) ||
      std::any_of(alphabet.begin(), alphabet.end(), IsDropped))
    throw ELogicError("A Base64 coding table needs 64 distinct characters and another fill, all above code 30");
  auto t = std::make_shared<TBase64Tables>();
  t->fill = fill;
  for (int i = 0; i < 64; ++i) t->chars[i] = alphabet[i];
  for (int v = 0; v < 4096; ++v) {
    auto hi = static_cast<uint8_t>(t->chars[v >> 6]);
    auto lo = static_cast<uint8_t>(t->chars[v & 63]);
    t->pairs[v] = static_cast<uint16_t>(hi | (lo << 8));
  }
  t->value.fill(255);
  for (auto& d : t->dec) d.fill(kBad);
  for (uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<uint8_t>(t->chars[v]);
    t->value[c] = static_cast<uint8_t>(v);
    t->dec[0][c] = v << 2;
    t->dec[1][c] = ((v >> 4) & 0x03) | ((v & 0x0F) << 12);
    t->dec[2][c] = (((v >> 2) & 0x0F) << 8) | ((v & 0x03) << 22);
    t->dec[3][c] = v << 16;
  }
  return t;
}

const std::shared_ptr<const TBase64Tables>& StandardTables() {
  static const std::shared_ptr<const TBase64Tables> tables = BuildTables(kStandardAlphabet, '=');
  return tables;
}

// True when some byte of s is 30 or less (the characters the decoder drops).
bool HasControlChars(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (((x - kOnes * 31) & ~x & kHigh) != 0) return true;  // some byte < 31
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) <= 30) return true;
  return false;
}

std::string WithoutControlChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) > 30) out.push_back(c);
  return out;
}

// A group that the fast path refused: padding, or a character outside the
// alphabet. Returns the number of bytes written to out.
size_t DecodeSpecialGroup(const TBase64Tables& t, const uint8_t* g, uint8_t* out) {
  uint8_t a = t.value[g[0]], b = t.value[g[1]], c = t.value[g[2]], d = t.value[g[3]];
  if (a == 255 || b == 255) throw EConvertError(kInvalidChar);
  out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
  if (g[2] == static_cast<uint8_t>(t.fill)) {
    if (g[3] != static_cast<uint8_t>(t.fill)) throw EConvertError(kInvalidChar);
    return 1;
  }
  if (c == 255) throw EConvertError(kInvalidChar);
  out[1] = static_cast<uint8_t>((b << 4) | (c >> 2));
  if (g[3] == static_cast<uint8_t>(t.fill)) return 2;
  if (d == 255) throw EConvertError(kInvalidChar);
  out[2] = static_cast<uint8_t>((c << 6) | d);
  return 3;
}

void EncodeInto(const TBase64Tables& t, std::string_view bytes, char* dst) {
  const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  const uint16_t* pairs = t.pairs.data();
  // Six bytes at a time from one 8-byte load: four 12-bit halves of a group.
  for (; i + 8 <= n; i += 6, dst += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v = __builtin_bswap64(v);
    uint64_t out = uint64_t{pairs[v >> 52]} | (uint64_t{pairs[(v >> 40) & 0xFFF]} << 16) |
                   (uint64_t{pairs[(v >> 28) & 0xFFF]} << 32) |
                   (uint64_t{pairs[(v >> 16) & 0xFFF]} << 48);
    std::memcpy(dst, &out, 8);
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    uint32_t quad = pairs[v >> 12] | (uint32_t{pairs[v & 0xFFF]} << 16);
    std::memcpy(dst, &quad, 4);
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = (uint32_t{src[i]} << 16) | (rest == 2 ? uint32_t{src[i + 1]} << 8 : 0);
    dst[0] = t.chars[v >> 18];
    dst[1] = t.chars[(v >> 12) & 63];
    dst[2] = rest == 2 ? t.chars[(v >> 6) & 63] : t.fill;
    dst[3] = t.fill;
  }
}

std::string ReadAll(std::istream& stream, int64_t maxBytes) {
  std::string data;
  char buf[65536];
  while (static_cast<int64_t>(data.size()) < maxBytes && stream) {
    auto want = static_cast<std::streamsize>(
        std::min<int64_t>(sizeof buf, maxBytes - static_cast<int64_t>(data.size())));
    stream.read(buf, want);
    data.append(buf, static_cast<size_t>(stream.gcount()));
    if (stream.gcount() < want) break;
  }
  if (stream.eof()) stream.clear();  // reaching the end is not a failure here
  return data;
}

}  // namespace

// ---- encoder ----------------------------------------------------------------------

TEncoder3to4::TEncoder3to4(std::string_view codingTable, char fill)
    : tables_(BuildTables(codingTable, fill)) {}
TEncoder3to4::TEncoder3to4(std::shared_ptr<const TBase64Tables> tables)
    : tables_(std::move(tables)) {}
TEncoder3to4::~TEncoder3to4() = default;

TEncoderMIME::TEncoderMIME() : TEncoder3to4(StandardTables()) {}

std::string TEncoder3to4::Encode(std::istream& stream, int64_t maxBytes) const {
  if (maxBytes != kBase64AllBytes && maxBytes % 3 != 0)
    throw ELogicError("Uneven size in Encode.");
  if (maxBytes <= 0) return "";
  return EncodeBytes(ReadAll(stream, maxBytes));
}

std::string TEncoder3to4::EncodeBytes(std::string_view bytes) const {
  std::string out;
  EncodeAppend(bytes, out);
  return out;
}

void TEncoder3to4::EncodeAppend(std::string_view bytes, std::string& out) const {
  size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  EncodeInto(*tables_, bytes, out.data() + start);
}

// ---- decoder ----------------------------------------------------------------------

TDecoder4to3::TDecoder4to3(std::string_view codingTable, char fill)
    : tables_(BuildTables(codingTable, fill)) {}
TDecoder4to3::TDecoder4to3(std::shared_ptr<const TBase64Tables> tables)
    : tables_(std::move(tables)) {}
TDecoder4to3::~TDecoder4to3() = default;

TDecoderMIME::TDecoderMIME() : TDecoder4to3(StandardTables()) {}

std::string TDecoder4to3::DecodeBytes(std::string_view text) const {
  std::string filtered;
  if (HasControlChars(text)) {
    filtered = WithoutControlChars(text);
    text = filtered;
  }
  if (text.size() % 4 != 0) throw EConvertError(kUnevenDecode);
  const TBase64Tables& t = *tables_;
  std::string out(text.size() / 4 * 3 + 1, '\0');  // +1: each group stores 4 bytes
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  const auto &d0 = t.dec[0], &d1 = t.dec[1], &d2 = t.dec[2], &d3 = t.dec[3];
  size_t i = 0;
  // Two groups per step while both are plain; the first special group drops
  // to the one-group loop below.
  for (; i + 8 <= text.size(); i += 8) {
    uint32_t x = d0[src[i]] | d1[src[i + 1]] | d2[src[i + 2]] | d3[src[i + 3]];
    uint32_t y = d0[src[i + 4]] | d1[src[i + 5]] | d2[src[i + 6]] | d3[src[i + 7]];
    if ((x | y) >= 0x01000000) break;
    std::memcpy(dst, &x, 4);
    std::memcpy(dst + 3, &y, 4);
    dst += 6;
  }
  for (; i < text.size(); i += 4) {
    uint32_t x = d0[src[i]] | d1[src[i + 1]] | d2[src[i + 2]] | d3[src[i + 3]];
    if (x < 0x01000000) {
      std::memcpy(dst, &x, 4);
      dst += 3;
    } else {
      dst += DecodeSpecialGroup(t, src + i, dst);
    }
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

void TDecoder4to3::DecodeToStream(std::string_view text, std::ostream& stream) const {
  std::string bytes = DecodeBytes(text);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw EEnvironmentError("Cannot write the decoded bytes");
}

// ---- free functions ---------------------------------------------------------------

std::string FileToBase64(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    throw EEnvironmentError("Cannot open " + fileName + ": " + std::strerror(errno));
  }
  // Encoded as it is read, whole groups of three bytes at a time: the file's
  // bytes are never all in memory beside their text.
  const TEncoderMIME encoder;
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve((static_cast<size_t>(st.st_size) + 2) / 3 * 4);
  char buf[3 * 21846];
  size_t held = 0;  // bytes in buf not encoded yet
  for (;;) {
    ssize_t n = ::read(fd, buf + held, sizeof buf - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw EEnvironmentError("Cannot read " + fileName + ": " + std::strerror(err));
    }
    if (n == 0) break;
    held += static_cast<size_t>(n);
    const size_t whole = held / 3 * 3;
    encoder.EncodeAppend(std::string_view(buf, whole), text);
    std::memmove(buf, buf + whole, held - whole);
    held -= whole;
  }
  ::close(fd);
  encoder.EncodeAppend(std::string_view(buf, held), text);
  return text;
}

std::string StreamToBase64(std::istream& stream) { return TEncoderMIME().Encode(stream); }

std::string StringToBase64(std::string_view s) { return TEncoderMIME().EncodeBytes(s); }

void Base64ToStream(std::string_view text, std::ostream& stream) {
  TDecoderMIME().DecodeToStream(text, stream);
}

std::string Base64ToString(std::string_view text) { return TDecoderMIME().DecodeBytes(text); }

}  // namespace kuvo
