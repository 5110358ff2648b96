#pragma once
// The three NTLM version 1 messages of a proxy login. Numbers are
// little-endian; texts arrive as UTF-8 and travel as UTF-16LE ("widened") or,
// for the type-1 fields and the LM password, as 8-bit text (code points above
// 255 become "?"). Upper-casing touches the letters a-z only.
//
// Thread safety: one object per login; it keeps the challenge of the type-2
// message between ReadType2 and BuildType3.
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo {

class TNTLM {
 public:
  static constexpr uint32_t kType1Flags = 0x8207;  // Unicode, OEM, target, NTLM, always sign
  static constexpr uint32_t kType3Flags = 0x8201;  // Unicode, NTLM, always sign

  // The Base64 text of a type-1 message naming domain and workstation (both
  // usually empty).
  std::string BuildType1(std::string_view domain, std::string_view workstation) const;

  // Reads the Base64 text of the proxy's type-2 message and keeps its 8-byte
  // server challenge. Throws EConvertError when the text is not Base64 or not
  // a type-2 message of at least 32 bytes.
  void ReadType2(std::string_view base64Text);
  const std::string& Challenge() const { return challenge_; }

  // The Base64 text of the type-3 message answering the challenge.
  // REQUIRES: ReadType2 succeeded (else ELogicError).
  std::string BuildType3(std::string_view user, std::string_view password, std::string_view domain,
                         std::string_view workstation) const;

  // The raw messages, for tests and the debug display.
  static std::string Type1Message(std::string_view domain, std::string_view workstation);
  static std::string Type3Message(std::string_view user, std::string_view password,
                                  std::string_view domain, std::string_view workstation,
                                  std::string_view challenge);

  // The 24-byte responses to an 8-byte challenge.
  static std::string LmResponse(std::string_view password, std::string_view challenge);
  static std::string NtResponse(std::string_view password, std::string_view challenge);

  // Text helpers of the message layouts.
  static std::string UpperAscii(std::string_view s);
  static std::string Widen(std::string_view utf8);       // UTF-16LE
  static std::string ToEightBit(std::string_view utf8);  // one byte per character

 private:
  std::string challenge_;  // empty until ReadType2 succeeded
};

}  // namespace kuvo
