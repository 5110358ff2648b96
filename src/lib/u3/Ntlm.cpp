/*
 * Builds the NTLMv1 handshake messages for the proxy login. Type1Message and BuildType1 make the
 * Base64 negotiate message, and ReadType2 decodes the server's reply and keeps its 8-byte
 * challenge in challenge_. BuildType3 turns that challenge, the user, password, domain and
 * workstation into the Base64 authenticate message carrying LM and NT responses, so it needs a
 * successful ReadType2 first. Text is converted from UTF-8 either to 8-bit bytes or to UTF-16LE,
 * and every message integer is written little-endian at a fixed header offset.
 */
#include "Ntlm.h"

#include "Errors.h"
#include "Md4Des.h"

namespace kuvo {

namespace {

// The explicit length keeps the trailing NUL, which belongs to the 8-byte signature.
constexpr std::string_view kSignature("NTLMSSP\0", 8);
constexpr std::string_view kLmConstant = "KGS!@#$%";
constexpr size_t kType1HeaderSize = 32;
constexpr size_t kType3HeaderSize = 64;
constexpr size_t kResponseSize = 24;

void PutUint16(std::string& out, size_t offset, uint32_t v) {
  out[offset] = static_cast<char>(v & 0xFF);
  out[offset + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutUint32(std::string& out, size_t offset, uint32_t v) {
  PutUint16(out, offset, v & 0xFFFF);
  PutUint16(out, offset + 2, v >> 16);
}

uint32_t GetUint32(std::string_view in, size_t offset) {
  uint32_t v = 0;
  // Little-endian: the byte at offset + 3 ends up most significant.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[offset + i]);
  return v;
}

// A security-buffer field: length, maximum length (the same), offset.
void PutField(std::string& out, size_t fieldOffset, size_t length, size_t dataOffset) {
  // Lengths are 16-bit in the message, so longer text cannot be sent.
  if (length > 0xFFFF) throw ELogicError("NTLM field too long");
  PutUint16(out, fieldOffset, static_cast<uint32_t>(length));
  PutUint16(out, fieldOffset + 2, static_cast<uint32_t>(length));
  PutUint32(out, fieldOffset + 4, static_cast<uint32_t>(dataOffset));
}

// Decodes one UTF-8 sequence at s[i], advancing i; a byte that does not start
// a valid sequence stands for the character of its own code.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  // Lead bytes 0xC2..0xDF, 0xE0..0xEF and 0xF0..0xF4 announce 1, 2 or 3 continuation bytes; ASCII,
  // continuation bytes, 0xC0, 0xC1 and 0xF5 and above count as single bytes.
  const int extra = (b0 >= 0xC2 && b0 < 0xE0)   ? 1
                    : (b0 >= 0xE0 && b0 < 0xF0) ? 2
                    : (b0 >= 0xF0 && b0 < 0xF5) ? 3
                                                : 0;
  // A sequence that would run past the end is not decoded, and the lead byte stands alone.
  if (b0 < 0x80 || extra == 0 || i + extra >= s.size()) {
    ++i;
    return b0;
  }
  // The lead byte keeps 5, 4 or 3 payload bits; e.g. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
  uint32_t cp = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  // Overlong forms, values beyond U+10FFFF and surrogates are rejected the same way, and the bytes
  // that follow are then decoded on their own.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return b0;
  }
  i += extra + 1;
  return cp;
}

// The 24-byte response: key16 plus five zero bytes as three DES keys over
// the challenge.
std::string ThreeDesResponse(std::string_view key16, std::string_view challenge) {
  std::string keys(key16);
  // 16 key bytes plus 5 zeros make 21 bytes, which are three 7-byte DES keys giving 3 x 8 = 24
  // response bytes.
  keys.append(5, '\0');
  TEncryption des;
  std::string out;
  for (int k = 0; k < 3; ++k) out += des.DesEncrypt(keys.substr(7 * k, 7), challenge);
  return out;
}

void CheckChallenge(std::string_view challenge) {
  if (challenge.size() != 8) throw ELogicError("NTLM challenge must have 8 bytes");
}

}  // namespace

std::string TNTLM::UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string TNTLM::Widen(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = NextCodePoint(utf8, i);
    auto put = [&out](uint32_t unit) {
      out += static_cast<char>(unit & 0xFF);
      out += static_cast<char>(unit >> 8);
    };
    // Code points above U+FFFF become a surrogate pair; e.g. U+1F600 gives 0xD83D, 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string TNTLM::ToEightBit(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = NextCodePoint(utf8, i);
    // Code points 0..255 become their Latin-1 byte, and any larger one becomes '?'.
    out += cp < 256 ? static_cast<char>(cp) : '?';
  }
  return out;
}

std::string TNTLM::Type1Message(std::string_view domain, std::string_view workstation) {
  const std::string dom = ToEightBit(UpperAscii(domain));
  const std::string ws = ToEightBit(UpperAscii(workstation));
  std::string msg(kType1HeaderSize, '\0');
  msg.replace(0, kSignature.size(), kSignature);
  PutUint32(msg, 8, 1);
  PutUint32(msg, 12, kType1Flags);
  // The workstation text comes first after the header, then the domain.
  PutField(msg, 16, dom.size(), kType1HeaderSize + ws.size());
  PutField(msg, 24, ws.size(), kType1HeaderSize);
  return msg + ws + dom;
}

std::string TNTLM::BuildType1(std::string_view domain, std::string_view workstation) const {
  return TEncryption::Base64Encode(Type1Message(domain, workstation));
}

void TNTLM::ReadType2(std::string_view base64Text) {
  // Only the first 40 bytes are kept; reading the challenge at bytes 24..31 requires at least 32.
  const std::string msg = TEncryption::Base64Decode(base64Text).substr(0, 40);
  if (msg.size() < 32 || msg.compare(0, kSignature.size(), kSignature) != 0 ||
      GetUint32(msg, 8) != 2)
    throw EConvertError("Not an NTLM type-2 message");
  challenge_ = msg.substr(24, 8);
}

std::string TNTLM::LmResponse(std::string_view password, std::string_view challenge) {
  CheckChallenge(challenge);
  std::string pw = ToEightBit(UpperAscii(password));
  // The password is cut or zero-padded to 14 bytes, which gives two 7-byte DES keys.
  pw.resize(14, '\0');
  TEncryption des;
  const std::string hash =
      des.DesEncrypt(pw.substr(0, 7), kLmConstant) + des.DesEncrypt(pw.substr(7, 7), kLmConstant);
  return ThreeDesResponse(hash, challenge);
}

std::string TNTLM::NtResponse(std::string_view password, std::string_view challenge) {
  CheckChallenge(challenge);
  TEncryption md4;
  // The NT hash is the MD4 of the password in UTF-16LE, with no upper-casing.
  md4.MD4Update(Widen(password));
  return ThreeDesResponse(md4.MD4Finish(), challenge);
}

std::string TNTLM::Type3Message(std::string_view user, std::string_view password,
                                std::string_view domain, std::string_view workstation,
                                std::string_view challenge) {
  // Domain and workstation are upper-cased before widening; the user name keeps its case.
  const std::string dom = Widen(UpperAscii(domain));
  const std::string usr = Widen(user);
  const std::string ws = Widen(UpperAscii(workstation));
  const std::string lm = LmResponse(password, challenge);
  const std::string nt = NtResponse(password, challenge);

  std::string msg(kType3HeaderSize, '\0');
  msg.replace(0, kSignature.size(), kSignature);
  PutUint32(msg, 8, 3);
  size_t offset = kType3HeaderSize;
  // Fields point into the data in the order it is appended: e.g. a 2-letter domain at 64..67, a
  // 1-letter user at 68, an empty workstation at 70, LM at 70, NT at 94 and the session key offset
  // at 118.
  PutField(msg, 28, dom.size(), offset);
  offset += dom.size();
  PutField(msg, 36, usr.size(), offset);
  offset += usr.size();
  PutField(msg, 44, ws.size(), offset);
  offset += ws.size();
  PutField(msg, 12, kResponseSize, offset);
  offset += kResponseSize;
  PutField(msg, 20, kResponseSize, offset);
  offset += kResponseSize;
  PutField(msg, 52, 0, offset);  // empty session key at the very end
  PutUint32(msg, 60, kType3Flags);
  // The data order must match the offsets set above.
  return msg + dom + usr + ws + lm + nt;
}

std::string TNTLM::BuildType3(std::string_view user, std::string_view password,
                              std::string_view domain, std::string_view workstation) const {
  if (challenge_.empty()) throw ELogicError("NTLM type 3 without a challenge");
  return TEncryption::Base64Encode(Type3Message(user, password, domain, workstation, challenge_));
}

}  // namespace kuvo
