#pragma once
// MD4 (RFC 1320), single-block DES (FIPS 46) and Base64 (RFC 4648, standard
// alphabet with "=") for the NTLM proxy login. Written here so that the login
// does not depend on OpenSSL's legacy provider being loadable. Bytes travel in
// std::string. Neither algorithm is fit for anything but NTLMv1.
//
// Thread safety: a TEncryption object holds the DES key schedule and the MD4
// state, so one object serves one thread; separate objects are independent.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo {

class TEncryption {
 public:
  TEncryption();

  // MD4 over any number of updates; MD4Finish returns the 16-byte digest and
  // starts a new digest.
  void MD4Start();
  void MD4Update(std::string_view data);
  std::string MD4Finish();

  static std::string Base64Encode(std::string_view data);
  // Ignores CR, LF, blanks and tabs; missing padding is accepted. Throws
  // EConvertError for any other character outside the alphabet.
  static std::string Base64Decode(std::string_view text);

  // Encrypts one 8-byte block with a 7-byte key (56 key bits, spread over 8
  // bytes with a zero low bit each). REQUIRES: key.size() == 7 and
  // block.size() == 8, else ELogicError.
  std::string DesEncrypt(std::string_view key7, std::string_view block8);

  // Encrypts one 8-byte block with an 8-byte DES key (parity bits ignored).
  std::string DesEncrypt8(std::string_view key8, std::string_view block8);

  // The 8-byte DES key made of a 7-byte key: 7 bits per byte, bit 0 zero.
  static std::string ExpandDesKey(std::string_view key7);

 private:
  void Md4Transform(const uint8_t block[64]);
  void SetDesKey(uint64_t key);
  uint64_t DesBlock(uint64_t block) const;

  // MD4 state
  std::array<uint32_t, 4> md4State_{};
  std::array<uint8_t, 64> md4Buffer_{};
  uint64_t md4Length_ = 0;  // bytes hashed so far
  // DES key schedule: 16 round keys of 48 bits
  std::array<uint64_t, 16> subKeys_{};
};

}  // namespace kuvo
