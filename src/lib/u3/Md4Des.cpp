/*
 * Implements MD4 hashing, single-block DES encryption and the Base64 wrappers of TEncryption. MD4
 * gathers bytes into a 64-byte buffer and runs Md4Transform on each full block; MD4Finish pads the
 * data, reads the state out and resets it. DES runs from DesEncrypt through ExpandDesKey to
 * DesEncrypt8, which calls SetDesKey to build the sixteen round keys in the object and then
 * DesBlock to run the rounds, so every encryption overwrites the key schedule the object holds.
 * The fixed tables and Permute do every bit rearrangement, counting positions from the most
 * significant bit.
 */
#include "Md4Des.h"

#include "Base64.h"
#include "StrUtils.h"

#include <cstring>

#include "Errors.h"

namespace kuvo {

namespace {

// ---- MD4 -------------------------------------------------------------------

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// The three MD4 round functions: F picks y or z by each bit of x, G takes the majority bit, and H
// the parity.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

// ---- DES tables: 1-based bit positions, bit 1 is the most significant ------

// clang-format off

constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
                            8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                            16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
                            24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};
// clang-format on

// Picks `count` bits of `in` (inBits wide) by the 1-based positions of table.
uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int count) {
  uint64_t out = 0;
  // Each step appends one bit, so table[0] becomes the most significant output bit; position p
  // reads bit inBits - p of the input, e.g. p = 1 with inBits 64 shifts by 63 and takes the top
  // bit.
  for (int i = 0; i < count; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  return out;
}

// Reads the first 8 bytes, the first as the most significant; callers check the size beforehand.
uint64_t LoadBigEndian64(std::string_view bytes) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

std::string StoreBigEndian64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

uint32_t DesF(uint32_t r, uint64_t subKey) {
  // Expands the 32-bit half to 48 bits, then mixes in the round key.
  uint64_t x = Permute(r, 32, kE, 48) ^ subKey;
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) {
    // Groups are taken from the top: i = 0 shifts by 42 for bits 47..42, and i = 7 shifts by 0.
    unsigned six = static_cast<unsigned>((x >> (42 - 6 * i)) & 0x3F);
    // The two outer bits choose the row and the middle four choose the column; e.g. six = 0b100101
    // gives row 3 and column 2.
    unsigned row = ((six & 0x20) >> 4) | (six & 1);
    unsigned col = (six >> 1) & 0xF;
    s = (s << 4) | kSBox[i][row * 16 + col];
  }
  return static_cast<uint32_t>(Permute(s, 32, kP, 32));
}

}  // namespace

TEncryption::TEncryption() { MD4Start(); }

void TEncryption::MD4Start() {
  md4State_ = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  md4Length_ = 0;
}

void TEncryption::MD4Update(std::string_view data) {
  for (char c : data) {
    // The buffer slot is the running byte count modulo 64; whenever the count reaches a multiple
    // of 64, the full block is transformed.
    md4Buffer_[md4Length_ % 64] = static_cast<uint8_t>(c);
    ++md4Length_;
    if (md4Length_ % 64 == 0) Md4Transform(md4Buffer_.data());
  }
}

std::string TEncryption::MD4Finish() {
  // The message length is taken before padding changes md4Length_.
  const uint64_t bitLength = md4Length_ * 8;
  MD4Update(std::string_view("\x80", 1));
  while (md4Length_ % 64 != 56) MD4Update(std::string_view("\0", 1));
  std::string lengthBytes(8, '\0');
  // The bit count is written least significant byte first; the update that writes it fills the
  // last block and triggers its transform.
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<char>((bitLength >> (8 * i)) & 0xFF);
  MD4Update(lengthBytes);
  std::string digest(16, '\0');
  for (int i = 0; i < 16; ++i)
    digest[i] = static_cast<char>((md4State_[i / 4] >> (8 * (i % 4))) & 0xFF);
  // Resetting lets the same object hash another message; the buffer needs no clearing because it
  // is overwritten before each transform.
  MD4Start();
  return digest;
}

void TEncryption::Md4Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) |
           (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  uint32_t a = md4State_[0], b = md4State_[1], c = md4State_[2], d = md4State_[3];
  static constexpr int kR1[4] = {3, 7, 11, 19}, kR2[4] = {3, 5, 9, 13}, kR3[4] = {3, 9, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {  // round 1
    uint32_t t = Rotl(a + F(b, c, d) + x[i], kR1[i % 4]);
    // The names rotate so that the next step computes the next update of the standard order: after
    // one step, a holds the old d and b holds the new value.
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; ++i) {  // round 2: columns of the 4x4 word matrix
    // The word index (i % 4) * 4 + i / 4 walks the columns: 0, 4, 8, 12, then 1, 5, 9, 13, and so
    // on.
    uint32_t t = Rotl(a + G(b, c, d) + x[(i % 4) * 4 + i / 4] + 0x5a827999u, kR2[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; ++i) {  // round 3
    uint32_t t = Rotl(a + H(b, c, d) + x[kOrder3[i]] + 0x6ed9eba1u, kR3[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  // Adding back the state from before the block chains each block into the next.
  md4State_[0] += a, md4State_[1] += b, md4State_[2] += c, md4State_[3] += d;
}

std::string TEncryption::Base64Encode(std::string_view data) { return StringToBase64(data); }

std::string TEncryption::Base64Decode(std::string_view text) {
  // Proxy headers may carry blanks around the token; the coder drops only
  // control characters, so trim first.
  return Base64ToString(Trim(text));
}

std::string TEncryption::ExpandDesKey(std::string_view key7) {
  // Any other length is rejected before any byte is read.
  if (key7.size() != 7) throw ELogicError("DES key must have 7 bytes");
  const auto* in = reinterpret_cast<const uint8_t*>(key7.data());
  // Each output byte takes the next 7 bits of the 56-bit key, starting from the top; e.g. in[0] =
  // 0xFF gives out[0] = 0x7F.
  uint8_t out[8] = {static_cast<uint8_t>(in[0] >> 1),
                    static_cast<uint8_t>(((in[0] & 0x01) << 6) | (in[1] >> 2)),
                    static_cast<uint8_t>(((in[1] & 0x03) << 5) | (in[2] >> 3)),
                    static_cast<uint8_t>(((in[2] & 0x07) << 4) | (in[3] >> 4)),
                    static_cast<uint8_t>(((in[3] & 0x0F) << 3) | (in[4] >> 5)),
                    static_cast<uint8_t>(((in[4] & 0x1F) << 2) | (in[5] >> 6)),
                    static_cast<uint8_t>(((in[5] & 0x3F) << 1) | (in[6] >> 7)),
                    static_cast<uint8_t>(in[6] & 0x7F)};
  std::string key(8, '\0');
  // Shifting left puts the 7 key bits in the high bits and leaves bit 0, the parity bit, zero:
  // 0x7F becomes 0xFE.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(out[i] << 1);
  return key;
}

std::string TEncryption::DesEncrypt(std::string_view key7, std::string_view block8) {
  return DesEncrypt8(ExpandDesKey(key7), block8);
}

std::string TEncryption::DesEncrypt8(std::string_view key8, std::string_view block8) {
  if (key8.size() != 8 || block8.size() != 8)
    throw ELogicError("DES needs an 8-byte key and an 8-byte block");
  // The schedule is rebuilt on every call, so DesBlock always runs with this call's key.
  SetDesKey(LoadBigEndian64(key8));
  return StoreBigEndian64(DesBlock(LoadBigEndian64(block8)));
}

void TEncryption::SetDesKey(uint64_t key) {
  // PC1 drops the parity bits, leaving 56 bits that split into two 28-bit halves.
  uint64_t cd = Permute(key, 64, kPC1, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0xFFFFFFF);
  for (int round = 0; round < 16; ++round) {
    int s = kShifts[round];
    // Each half rotates left within 28 bits and is masked back to 28; the sixteen shifts add up to
    // 28.
    c = ((c << s) | (c >> (28 - s))) & 0xFFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0xFFFFFFF;
    // PC2 picks the 48 round-key bits from the joined halves.
    subKeys_[round] = Permute((static_cast<uint64_t>(c) << 28) | d, 56, kPC2, 48);
  }
}

uint64_t TEncryption::DesBlock(uint64_t block) const {
  uint64_t ip = Permute(block, 64, kIP, 64);
  uint32_t l = static_cast<uint32_t>(ip >> 32), r = static_cast<uint32_t>(ip);
  for (int round = 0; round < 16; ++round) {
    // A Feistel round: the new right half is the old left half combined with the round function of
    // the old right half.
    uint32_t next = l ^ DesF(r, subKeys_[round]);
    l = r;
    r = next;
  }
  // Joining r before l undoes the swap of the last round before the final permutation.
  return Permute((static_cast<uint64_t>(r) << 32) | l, 64, kFP, 64);
}

}  // namespace kuvo
