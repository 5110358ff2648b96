/*
 * Serialises values into a tagged binary stream and reads them back. TQorWriter appends a one-byte
 * TValueType tag and then a little-endian payload to the string out_ points at; TQorReader walks
 * data_ with a position pos_, checks each tag before reading its payload, and throws EReadError
 * when the bytes run out or a tag does not fit. Text is written as Windows-1252 when every
 * character fits, otherwise as UTF-8 or UTF-16, and is handed back as UTF-8 through per-thread
 * iconv descriptors and a UTF-8 decoder of its own. Doubles go to disk as 10-byte x87 extended
 * values, and are rounded to nearest-even on the way back.
 */
#include "Filer.h"

#include <errno.h>
#include <iconv.h>

#include <bit>

#include "StrUtils.h"

namespace kuvo {

namespace {

// kReadError covers a read past the end, a bad position and nesting too deep; kInvalidValue is
// thrown by PropValueError for a tag the caller cannot take.
constexpr const char* kReadError = "Stream read error";
constexpr const char* kInvalidValue = "Invalid property value";
// The writer refuses any length above this; the reader checks a length against the bytes left
// instead.
constexpr uint32_t kMaxLength = 0x7FFFFFFF;  // lengths are signed 32-bit on disk

// ASCII bytes are the same in Windows-1252 and UTF-8, so both conversions return a plain copy for
// them without touching iconv; an empty text counts as ASCII.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The five bytes that Windows-1252 leaves undefined; Windows maps them to the
// C1 control characters of the same number, iconv refuses them.
bool IsUndefined1252(unsigned char c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// One iconv descriptor per thread and direction: iconv_t is not thread-safe and
// opening one costs far more than converting a short text.
class TIconv {
 public:
  // Since the descriptors below are block-scope thread_local, a throw here leaves the variable
  // uninitialised and the next call on that thread tries again.
  TIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw EEnvironmentError(std::string("iconv cannot convert from ") + from + " to " + to);
  }
  // Copying is deleted, so each descriptor is closed exactly once.
  ~TIconv() { iconv_close(cd_); }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;

  // Converts as far as it can; returns iconv's errno (0 when all was taken)
  // and advances in/out.
  int Convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
    // POSIX iconv takes the input as char** although it never writes through it.
    char* src = const_cast<char*>(in);
    size_t r = iconv(cd_, &src, &inLeft, &out, &outLeft);
    in = src;
    // A return of -1 means iconv stopped early and set errno; in then points at the first byte it
    // did not take.
    return r == static_cast<size_t>(-1) ? errno : 0;
  }
  // Calling iconv with all null pointers returns the descriptor to its initial state, so a
  // conversion that threw halfway leaves nothing behind for the next one.
  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

TIconv& FromWin1252() {
  thread_local TIconv cd("UTF-8", "WINDOWS-1252");
  // Reset on every fetch, since the descriptor is shared by all calls on the thread.
  cd.Reset();
  return cd;
}

TIconv& ToWin1252() {
  thread_local TIconv cd("WINDOWS-1252", "UTF-8");
  cd.Reset();
  return cd;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: below 0x80 one byte, 0xC2–0xDF two (0xC0 and 0xC1 could only
  // begin overlong forms), 0xE0–0xEF three, 0xF0–0xF4 four; any other lead, a stray continuation
  // byte included, gives 0.
  size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3
                                                           : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
  // A sequence cut off at the end of s is invalid.
  if (n == 0 || i + n > s.size()) return 0;
  // Example E2 82 AC: the lead keeps 0x2, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC,
  // so n = 3.
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Two-byte overlongs are already excluded by the 0xC2 lower bound on the lead.
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// ---- text conversions ----------------------------------------------------------------

std::string Win1252ToUtf8(std::string_view bytes) {
  // Each Windows-1252 byte becomes at most three UTF-8 bytes (0x80 becomes U+20AC), and each
  // undefined byte becomes two, so out is never too short.
  if (IsAscii(bytes)) return std::string(bytes);
  TIconv& cd = FromWin1252();
  std::string out(bytes.size() * 3, '\0');  // no character takes more than 3 bytes
  const char* in = bytes.data();
  size_t inLeft = bytes.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    // Convert returns 0 once all input was taken; otherwise in points at the byte iconv refused.
    if (cd.Convert(in, inLeft, dst, outLeft) == 0) break;
    // iconv stops before an undefined byte: write it as its C1 character.
    unsigned char c = static_cast<unsigned char>(*in);
    // Any refusal other than one of the five undefined bytes throws.
    if (!IsUndefined1252(c)) throw EConvertError("Cannot convert Windows-1252 text");
    *dst++ = static_cast<char>(0xC2);
    *dst++ = static_cast<char>(c);
    // outLeft shrinks with every byte written by hand, so the final resize stays right; e.g. 0x81
    // becomes C2 81, which is U+0081.
    outLeft -= 2;
    ++in;
    --inLeft;
  }
  // Cut away the part of the buffer that was never written.
  out.resize(out.size() - outLeft);
  return out;
}

bool TryUtf8ToWin1252(std::string_view s, std::string& out) {
  if (IsAscii(s)) {
    out.assign(s);
    return true;
  }
  // Invalid UTF-8 is rejected up front, so any stop in the loop below means a character that
  // Windows-1252 does not have.
  if (!IsValidUtf8(s)) return false;
  TIconv& cd = ToWin1252();
  // Each character takes at least one UTF-8 byte and exactly one Windows-1252 byte, so the output
  // fits.
  std::string buf(s.size(), '\0');  // never longer than the UTF-8 text
  const char* in = s.data();
  size_t inLeft = s.size();
  char* dst = buf.data();
  size_t outLeft = buf.size();
  while (inLeft > 0) {
    if (cd.Convert(in, inLeft, dst, outLeft) == 0) break;
    // Only C2 followed by one of the five undefined bytes (U+0081 and its kin) is written back as
    // that raw byte, undoing Win1252ToUtf8; c1 is 0 when one byte is left, which fails the check.
    unsigned char c1 = inLeft >= 2 ? static_cast<unsigned char>(in[1]) : 0;
    if (static_cast<unsigned char>(in[0]) != 0xC2 || !IsUndefined1252(c1)) return false;
    *dst++ = static_cast<char>(c1);
    --outLeft;
    in += 2;
    inLeft -= 2;
  }
  buf.resize(buf.size() - outLeft);
  // out is assigned only on success; on false it holds what it held before.
  out = std::move(buf);
  return true;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Each UTF-8 byte gives at most one UTF-16 unit, since a four-byte sequence gives two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    size_t n = DecodeUtf8(s, i, cp);
    // Each invalid byte becomes one U+FFFD, and decoding resumes at the next byte.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    // Example: U+1F600 less 0x10000 is 0xF600, giving a high unit of 0xD800 + 0x3D = 0xD83D and a
    // low unit of 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate directly followed by a low one joins into one code point; any other
    // surrogate unit becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// ---- x87 extended ---------------------------------------------------------------------

void DoubleToExtended(double value, uint8_t out[10]) {
  // The output is 8 mantissa bytes with an explicit integer bit at bit 63, then 2 bytes of sign
  // and 15-bit exponent, all little-endian.
  uint64_t bits = std::bit_cast<uint64_t>(value);
  uint16_t sign = static_cast<uint16_t>((bits >> 63) << 15);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t mant = 0;
  int e = 0;
  if (exp == 0x7FF) {  // infinity or NaN, payload kept
    e = 0x7FFF;
    // Shifting the 52 fraction bits left by 11 puts them right below the explicit integer bit.
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (exp != 0) {
    // Rebias from 1023 to 16383; e.g. 1.0 gives e = 16383 and a mantissa of 0x8000000000000000.
    e = exp - 1023 + 16383;
    mant = (uint64_t{1} << 63) | (frac << 11);
  } else if (frac != 0) {  // subnormal double: normal in extended
    // The highest set bit is moved to bit 63; e.g. the smallest subnormal (frac = 1) gives top =
    // 0, e = 15309 and mant = 1<<63.
    int top = 63 - std::countl_zero(frac);  // value = frac * 2^-1074
    e = top - 1074 + 16383;
    mant = frac << (63 - top);
  }
  // Zero leaves mant and e at 0, while the sign is still written, so -0.0 stays negative.
  uint16_t se = static_cast<uint16_t>(sign | e);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(mant >> (8 * i));
  out[8] = static_cast<uint8_t>(se);
  out[9] = static_cast<uint8_t>(se >> 8);
}

namespace {

// mant * 2^exp2 as a double, rounded to nearest-even. mant != 0.
uint64_t RoundToDoubleBits(uint64_t mant, int exp2) {
  // top is the index of the highest set bit, so the value lies in [2^(top+exp2), 2^(top+exp2+1)).
  int top = 63 - std::countl_zero(mant);
  int valueExp = top + exp2;  // value in [2^valueExp, 2^(valueExp+1))
  // Too large for a double: the bits of infinity, with the sign added by the caller.
  if (valueExp > 1023) return uint64_t{0x7FF} << 52;
  // Units of the result's last place: 2^(valueExp-52) for normals, 2^-1074 below.
  int ulpExp = valueExp >= -1022 ? valueExp - 52 : -1074;
  int shift = ulpExp - exp2;  // right shift of mant to count ulps
  uint64_t q;
  if (shift <= 0) {
    q = mant << -shift;
  } else if (shift > 64) {
    return 0;
  } else {
    q = shift == 64 ? 0 : mant >> shift;
    uint64_t rest = shift == 64 ? mant : mant & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    // Round half to even: e.g. shift 2 with mant 0b1110 gives q = 0b11 and rest = half; q is odd,
    // so it becomes 0b100.
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  // The subnormal q is the fraction with an exponent field of 0; if rounding makes it 2^52, that
  // bit sets the field to 1.
  if (valueExp < -1022) return q;  // subnormal; a carry into bit 52 is the smallest normal
  // For normals bit 52 is the hidden bit, so a carry into bit 53 (all-ones mantissa rounding up)
  // doubles the value.
  if (q >> 53) {                   // rounding carried to the next power of two
    q >>= 1;
    ++valueExp;
    if (valueExp > 1023) return uint64_t{0x7FF} << 52;
  }
  // Masking drops the hidden bit.
  return (static_cast<uint64_t>(valueExp + 1023) << 52) | (q & ((uint64_t{1} << 52) - 1));
}

}  // namespace

double ExtendedToDouble(const uint8_t in[10]) {
  uint64_t mant = 0;
  for (int i = 0; i < 8; ++i) mant |= static_cast<uint64_t>(in[i]) << (8 * i);
  // Bytes 8–9 hold the sign in the top bit and the exponent below it.
  uint16_t se = static_cast<uint16_t>(in[8] | (in[9] << 8));
  uint64_t sign = static_cast<uint64_t>(se >> 15) << 63;
  int e = se & 0x7FFF;
  uint64_t bits;
  // The all-ones exponent is infinity when every bit below the integer bit is zero; otherwise it
  // is a NaN keeping its top 52 fraction bits, and bit 51 is set when those are all zero so that
  // it does not turn into infinity.
  if (e == 0x7FFF) {
    uint64_t frac = (mant << 1) >> 12;  // fraction bits below the integer bit
    if ((mant << 1) == 0) bits = uint64_t{0x7FF} << 52;  // infinity
    else bits = (uint64_t{0x7FF} << 52) | (frac != 0 ? frac : uint64_t{1} << 51);
  } else if (mant == 0) {
    // A zero mantissa gives zero, whatever the exponent; the sign is kept.
    bits = 0;
  } else {
    // An exponent field of 0 counts as 1 for extended denormals; e.g. 1.0 has mant 2^63 and e
    // 16383, so exp2 = -63, valueExp = 0 and the bits are 0x3FF<<52.
    bits = RoundToDoubleBits(mant, (e == 0 ? 1 : e) - 16383 - 63);
  }
  return std::bit_cast<double>(sign | bits);
}

// ---- writer ----------------------------------------------------------------------------

std::string TQorWriter::TakeData() {
  // Clearing after the move is needed because a moved-from string has an unspecified value; the
  // writer can then go on with an empty buffer.
  std::string data = std::move(*out_);
  out_->clear();
  return data;
}

void TQorWriter::WriteBytesLE(uint64_t v, int n) {
  // Only the low n bytes are written: v = 0x1234 with n = 1 writes 0x34.
  for (int i = 0; i < n; ++i) out_->push_back(static_cast<char>(v >> (8 * i)));
}

void TQorWriter::WriteLength4(size_t n) {
  if (n > kMaxLength) throw EWriteError("Stream write error: value too long");
  WriteBytesLE(n, 4);
}

// The smallest tag that holds the value is used: 100 gives vaInt8 64, 200 gives vaInt16 C8 00.
void TQorWriter::WriteInteger(int64_t value) {
  if (value >= INT8_MIN && value <= INT8_MAX) {
    WriteValue(TValueType::vaInt8);
    WriteBytesLE(static_cast<uint64_t>(value), 1);
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    WriteValue(TValueType::vaInt16);
    WriteBytesLE(static_cast<uint64_t>(value), 2);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    WriteValue(TValueType::vaInt32);
    WriteBytesLE(static_cast<uint64_t>(value), 4);
  } else {
    WriteValue(TValueType::vaInt64);
    WriteBytesLE(static_cast<uint64_t>(value), 8);
  }
}

void TQorWriter::WriteBoolean(bool value) {
  WriteValue(value ? TValueType::vaTrue : TValueType::vaFalse);
}

// Written as a one-byte raw string; ReadChar accepts exactly one byte.
void TQorWriter::WriteChar(char c) { WriteStringRaw(std::string_view(&c, 1)); }

void TQorWriter::WriteFloat(double value) {
  uint8_t ext[10];
  DoubleToExtended(value, ext);
  WriteValue(TValueType::vaExtended);
  out_->append(reinterpret_cast<const char*>(ext), 10);
}

void TQorWriter::WriteSingle(float value) {
  WriteValue(TValueType::vaSingle);
  WriteBytesLE(std::bit_cast<uint32_t>(value), 4);
}

// The value is taken already scaled: 1.5 arrives as 15000.
void TQorWriter::WriteCurrency(int64_t scaledBy10000) {
  WriteValue(TValueType::vaCurrency);
  WriteBytesLE(static_cast<uint64_t>(scaledBy10000), 8);
}

void TQorWriter::WriteDate(TDateTime value) {
  WriteValue(TValueType::vaDate);
  WriteBytesLE(std::bit_cast<uint64_t>(value), 8);
}

// Windows-1252 is tried first ("é" becomes one byte E9 under vaString), then UTF-8 for characters
// it lacks, and bytes that are not valid UTF-8 go out as they stand, to be read back as
// Windows-1252.
void TQorWriter::WriteString(std::string_view utf8) {
  std::string bytes;
  if (TryUtf8ToWin1252(utf8, bytes)) WriteStringRaw(bytes);
  else if (IsValidUtf8(utf8)) WriteUTF8String(utf8);
  else WriteStringRaw(utf8);
}

void TQorWriter::WriteStringRaw(std::string_view bytes) {
  // Up to 255 bytes take a one-byte length; 256 bytes take vaLString with 00 01 00 00.
  if (bytes.size() <= 255) {
    WriteValue(TValueType::vaString);
    WriteBytesLE(bytes.size(), 1);
  } else {
    WriteValue(TValueType::vaLString);
    WriteLength4(bytes.size());
  }
  out_->append(bytes);
}

void TQorWriter::WriteUTF8String(std::string_view utf8) {
  WriteValue(TValueType::vaUTF8String);
  WriteLength4(utf8.size());
  out_->append(utf8);
}

void TQorWriter::WriteWideString(std::string_view utf8) {
  std::u16string w = Utf8ToUtf16(utf8);
  WriteValue(TValueType::vaWString);
  // The length counts UTF-16 units, not bytes; the reader then reads twice as many bytes.
  WriteLength4(w.size());
  for (char16_t u : w) WriteBytesLE(u, 2);
}

// An untagged short string, used for identifiers and set members; the 255 limit fits its one-byte
// length.
void TQorWriter::WriteStr(std::string_view s) {
  if (s.size() > 255) throw EWriteError("Stream write error: name longer than 255 bytes");
  WriteBytesLE(s.size(), 1);
  out_->append(s);
}

void TQorWriter::WriteIdent(std::string_view ident) {
  // These four words are matched without letter case and stored as tags of their own, so "TRUE"
  // reads back as "True".
  if (SameText(ident, "False")) WriteValue(TValueType::vaFalse);
  else if (SameText(ident, "True")) WriteValue(TValueType::vaTrue);
  else if (SameText(ident, "Null")) WriteValue(TValueType::vaNull);
  else if (SameText(ident, "nil")) WriteValue(TValueType::vaNil);
  else {
    WriteValue(TValueType::vaIdent);
    WriteStr(ident);
  }
}

void TQorWriter::WriteBinary(std::string_view bytes) {
  WriteValue(TValueType::vaBinary);
  WriteLength4(bytes.size());
  out_->append(bytes);
}

void TQorWriter::WriteSet(const std::vector<std::string>& names) {
  // An empty name would end the set when read back; it is checked before anything is written, so
  // this throw leaves no half-written set.
  for (const auto& n : names)
    if (n.empty()) throw EWriteError("Stream write error: empty name in a set");
  WriteValue(TValueType::vaSet);
  for (const auto& n : names) WriteStr(n);
  WriteStr("");
}

void TQorWriter::WriteVariant(const Variant& v) {
  switch (v.VarType()) {
    case TVarType::varEmpty: WriteValue(TValueType::vaNil); return;
    case TVarType::varNull: WriteValue(TValueType::vaNull); return;
    // OLE strings keep the UTF-16 form, so ReadVariant gives them back as wide text.
    case TVarType::varOleStr: WriteWideString(v.TextValue()); return;
    case TVarType::varString: WriteString(v.TextValue()); return;
    case TVarType::varSingle: WriteSingle(static_cast<float>(v.FloatValue())); return;
    case TVarType::varDouble: WriteFloat(v.FloatValue()); return;
    case TVarType::varCurrency: WriteCurrency(v.CurrencyScaled()); return;
    case TVarType::varDate: WriteDate(v.FloatValue()); return;
    case TVarType::varBoolean: WriteBoolean(v.BooleanValue()); return;
    case TVarType::varArray:
      // A Null element would read back as the end of the list.
      for (const Variant& e : v.ArrayElements())
        if (e.IsNull()) throw EWriteError("Stream write error: Null inside an array");
      WriteListBegin();
      for (const Variant& e : v.ArrayElements()) WriteVariant(e);
      WriteListEnd();
      return;
    default:
      // Every integer type not listed above goes through WriteInteger's smallest-tag choice.
      if (v.IsInteger()) return WriteInteger(v.IntegerValue());
      throw EWriteError("Stream write error: cannot write a variant of type " +
                        VarTypeName(v.VarType()));
  }
}

void WriteFilerString(TQorWriter& writer, std::string_view s) { writer.WriteString(s); }

void WriteFilerVariant(TQorWriter& writer, const Variant& v) {
  // Plain strings go through WriteFilerString; every other type goes through WriteVariant.
  if (v.VarType() == TVarType::varString) WriteFilerString(writer, v.TextValue());
  else writer.WriteVariant(v);
}

// ---- reader ----------------------------------------------------------------------------

void TQorReader::PropValueError() { throw EReadError(kInvalidValue); }

void TQorReader::SetPosition(size_t pos) {
  // pos may equal the size, which is the end.
  if (pos > data_.size()) throw EReadError(kReadError);
  pos_ = pos;
}

std::string_view TQorReader::Read(size_t count) {
  // The check comes before pos_ moves, so a failed read leaves the position where it was.
  if (count > BytesLeft()) throw EReadError(kReadError);
  std::string_view bytes = data_.substr(pos_, count);
  pos_ += count;
  return bytes;
}

uint64_t TQorReader::ReadLE(int n) {
  std::string_view b = Read(static_cast<size_t>(n));
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

uint32_t TQorReader::ReadLength4() {
  uint32_t n = static_cast<uint32_t>(ReadLE(4));
  // A corrupt length fails at once, before any caller sizes a buffer from it.
  if (n > BytesLeft()) throw EReadError(kReadError);
  return n;
}

TValueType TQorReader::NextValue() const {
  if (AtEnd()) throw EReadError(kReadError);
  // Peeks at the tag without advancing; ReadValue and CheckValue consume it.
  return static_cast<TValueType>(data_[pos_]);
}

TValueType TQorReader::ReadValue() {
  TValueType t = NextValue();
  ++pos_;
  return t;
}

void TQorReader::CheckValue(TValueType expected) {
  if (NextValue() != expected) PropValueError();
  ++pos_;
}

int32_t TQorReader::ReadInteger() {
  switch (NextValue()) {
    case TValueType::vaInt8:
    case TValueType::vaInt16:
    case TValueType::vaInt32:
      // Only 8-, 16- and 32-bit tags are taken, so a vaInt64 is refused even when its value would
      // fit.
      return static_cast<int32_t>(ReadInt64());
    default:
      PropValueError();
  }
}

int64_t TQorReader::ReadInt64() {
  switch (NextValue()) {
    // The signed cast sign-extends: byte FF reads as -1.
    case TValueType::vaInt8: ++pos_; return static_cast<int8_t>(ReadLE(1));
    case TValueType::vaInt16: ++pos_; return static_cast<int16_t>(ReadLE(2));
    case TValueType::vaInt32: ++pos_; return static_cast<int32_t>(ReadLE(4));
    case TValueType::vaInt64: ++pos_; return static_cast<int64_t>(ReadLE(8));
    default: PropValueError();
  }
}

bool TQorReader::ReadBoolean() {
  TValueType t = NextValue();
  if (t != TValueType::vaTrue && t != TValueType::vaFalse) PropValueError();
  ++pos_;
  return t == TValueType::vaTrue;
}

char TQorReader::ReadChar() {
  // Read raw, so one byte above 0x7F stays one byte instead of becoming two UTF-8 bytes.
  std::string s = ReadStringRaw();
  if (s.size() != 1) PropValueError();
  return s[0];
}

// The caller has already consumed the tag.
double TQorReader::ReadFloatTagged(TValueType type) {
  switch (type) {
    case TValueType::vaExtended: {
      std::string_view b = Read(10);
      return ExtendedToDouble(reinterpret_cast<const uint8_t*>(b.data()));
    }
    case TValueType::vaSingle:
      return std::bit_cast<float>(static_cast<uint32_t>(ReadLE(4)));
    case TValueType::vaCurrency:
      // The scaled integer is divided back: 15000 reads as 1.5.
      return static_cast<double>(static_cast<int64_t>(ReadLE(8))) / 10000.0;
    case TValueType::vaDate:
      return std::bit_cast<double>(ReadLE(8));
    default:
      PropValueError();
  }
}

double TQorReader::ReadFloat() {
  switch (NextValue()) {
    case TValueType::vaInt8:
    case TValueType::vaInt16:
    case TValueType::vaInt32:
    case TValueType::vaInt64:
      // Integer tags are read as numbers too; ReadInt64 consumes their tag itself.
      return static_cast<double>(ReadInt64());
    default: {
      TValueType t = NextValue();
      if (t != TValueType::vaExtended && t != TValueType::vaSingle &&
          t != TValueType::vaCurrency && t != TValueType::vaDate)
        PropValueError();
      ++pos_;
      return ReadFloatTagged(t);
    }
  }
}

float TQorReader::ReadSingle() { return static_cast<float>(ReadFloat()); }

int64_t TQorReader::ReadCurrency() {
  TValueType t = NextValue();
  if (t == TValueType::vaCurrency) {
    ++pos_;
    return static_cast<int64_t>(ReadLE(8));
  }
  if (t == TValueType::vaInt8 || t == TValueType::vaInt16 || t == TValueType::vaInt32 ||
      t == TValueType::vaInt64) {
    int64_t v = ReadInt64();
    // The bounds keep v * 10000 inside int64: 3 reads as 30000.
    if (v > INT64_MAX / 10000 || v < INT64_MIN / 10000) PropValueError();
    return v * 10000;
  }
  double d = ReadFloat();
  try {
    // Any other numeric tag is read as a float and scaled; an EConvertError from that scaling
    // becomes the invalid-value error.
    return Variant::CurrencyFromDouble(d).CurrencyScaled();
  } catch (const EConvertError&) {
    PropValueError();
  }
}

TDateTime TQorReader::ReadDate() { return ReadFloat(); }

// convert turns Windows-1252 bodies into UTF-8; without it the bytes are returned as stored.
std::string TQorReader::ReadStringBody(TValueType type, bool convert) {
  switch (type) {
    case TValueType::vaString: {
      size_t n = static_cast<size_t>(ReadLE(1));
      std::string_view b = Read(n);
      return convert ? Win1252ToUtf8(b) : std::string(b);
    }
    case TValueType::vaLString: {
      std::string_view b = Read(ReadLength4());
      return convert ? Win1252ToUtf8(b) : std::string(b);
    }
    case TValueType::vaUTF8String: {
      std::string_view b = Read(ReadLength4());
      // Texts inside are UTF-8: invalid bytes become U+FFFD, as in wide
      // strings, so that the text is written back as it reads.
      if (!convert || IsValidUtf8(b)) return std::string(b);
      return Utf16ToUtf8(Utf8ToUtf16(b));
    }
    case TValueType::vaWString: {
      // units * 2 is computed in 64 bits so it cannot wrap, and Read throws for a short stream
      // before the u16string is sized.
      uint64_t units = static_cast<uint32_t>(ReadLE(4));
      std::string_view b = Read(static_cast<size_t>(std::min<uint64_t>(units * 2, SIZE_MAX)));
      std::u16string w(units, u'\0');
      for (size_t i = 0; i < units; ++i)
        w[i] = static_cast<char16_t>(static_cast<uint8_t>(b[2 * i]) |
                                     (static_cast<uint8_t>(b[2 * i + 1]) << 8));
      // Wide strings are always decoded, whatever convert says; lone surrogates become U+FFFD.
      return Utf16ToUtf8(w);
    }
    default:
      PropValueError();
  }
}

std::string TQorReader::ReadStringValue(bool convert) {
  TValueType t = NextValue();
  if (t != TValueType::vaString && t != TValueType::vaLString && t != TValueType::vaWString &&
      t != TValueType::vaUTF8String)
    PropValueError();
  ++pos_;
  return ReadStringBody(t, convert);
}

std::string TQorReader::ReadString() { return ReadStringValue(true); }

std::string TQorReader::ReadStringRaw() { return ReadStringValue(false); }

std::string TQorReader::ReadStr() {
  // Untagged: one length byte, then the bytes.
  size_t n = static_cast<size_t>(ReadLE(1));
  return std::string(Read(n));
}

std::string TQorReader::ReadIdent() {
  switch (NextValue()) {
    // Each of the four word tags gives its fixed spelling back, so WriteIdent's case-insensitive
    // choice reads back in canonical form.
    case TValueType::vaIdent: ++pos_; return ReadStr();
    case TValueType::vaFalse: ++pos_; return "False";
    case TValueType::vaTrue: ++pos_; return "True";
    case TValueType::vaNil: ++pos_; return "nil";
    case TValueType::vaNull: ++pos_; return "Null";
    default: PropValueError();
  }
}

std::string TQorReader::ReadBinary() {
  CheckValue(TValueType::vaBinary);
  return std::string(Read(ReadLength4()));
}

std::vector<std::string> TQorReader::ReadSet() {
  CheckValue(TValueType::vaSet);
  std::vector<std::string> names;
  // Names are read up to the empty one that ends the set.
  for (std::string n = ReadStr(); !n.empty(); n = ReadStr()) names.push_back(std::move(n));
  return names;
}

Variant TQorReader::ReadVariant() { return ReadVariantAt(0); }

// depth counts the lists entered; reaching kMaxDepth throws before the next tag is consumed.
Variant TQorReader::ReadVariantAt(int depth) {
  TValueType t = NextValue();
  switch (t) {
    case TValueType::vaNil: ++pos_; return Variant();
    case TValueType::vaNull: ++pos_; return Variant::Null();
    // Integer tags keep their width in the Variant; ReadInt64 consumes the tag itself.
    case TValueType::vaInt8: return Variant(static_cast<int8_t>(ReadInt64()));
    case TValueType::vaInt16: return Variant(static_cast<int16_t>(ReadInt64()));
    case TValueType::vaInt32: return Variant(static_cast<int32_t>(ReadInt64()));
    case TValueType::vaInt64: return Variant(ReadInt64());
    case TValueType::vaExtended: ++pos_; return Variant(ReadFloatTagged(t));
    case TValueType::vaSingle: ++pos_; return Variant(static_cast<float>(ReadFloatTagged(t)));
    // ReadCurrency consumes its own tag, unlike the float tags around it.
    case TValueType::vaCurrency: return Variant::Currency(ReadCurrency());
    case TValueType::vaDate: ++pos_; return Variant::Date(ReadFloatTagged(t));
    case TValueType::vaString:
    case TValueType::vaLString:
    case TValueType::vaUTF8String: return Variant(ReadString());
    // The text is handed on as UTF-8 but marked as wide, so WriteVariant writes it back as
    // vaWString.
    case TValueType::vaWString: return Variant::WideText(ReadString());
    case TValueType::vaFalse:
    case TValueType::vaTrue: return Variant(ReadBoolean());
    case TValueType::vaList: {
      if (depth >= kMaxDepth) throw EReadError(kReadError);
      ++pos_;
      std::vector<Variant> items;
      while (!EndOfList()) items.push_back(ReadVariantAt(depth + 1));
      ReadListEnd();
      return Variant::Array(std::move(items));
    }
    default:
      PropValueError();
  }
}

void TQorReader::SkipValue() { SkipValueAt(0); }

// The depth is checked at every level, so nested lists and collections cannot recurse past
// kMaxDepth.
void TQorReader::SkipValueAt(int depth) {
  if (depth >= kMaxDepth) throw EReadError(kReadError);
  TValueType t = ReadValue();
  switch (t) {
    case TValueType::vaNull: case TValueType::vaFalse: case TValueType::vaTrue:
    case TValueType::vaNil: return;
    case TValueType::vaInt8: Read(1); return;
    case TValueType::vaInt16: Read(2); return;
    case TValueType::vaInt32: case TValueType::vaSingle: Read(4); return;
    case TValueType::vaInt64: case TValueType::vaCurrency: case TValueType::vaDate: Read(8); return;
    case TValueType::vaExtended: Read(10); return;
    case TValueType::vaString: case TValueType::vaIdent: ReadStr(); return;
    case TValueType::vaLString: case TValueType::vaBinary: case TValueType::vaUTF8String:
      Read(ReadLength4());
      return;
    // Decoding is the way past a wide string, since its length counts two-byte units.
    case TValueType::vaWString: ReadStringBody(t, false); return;
    case TValueType::vaSet: while (!ReadStr().empty()) {} return;
    case TValueType::vaList:
      while (!EndOfList()) SkipValueAt(depth + 1);
      ReadListEnd();
      return;
    case TValueType::vaCollection:
      // Each collection item is an optional integer index followed by a list of name and value
      // pairs.
      while (!EndOfList()) {
        TValueType n = NextValue();
        if (n == TValueType::vaInt8 || n == TValueType::vaInt16 || n == TValueType::vaInt32)
          SkipValueAt(depth + 1);  // the item's order index
        ReadListBegin();
        while (!EndOfList()) {
          ReadStr();  // property name
          SkipValueAt(depth + 1);
        }
        ReadListEnd();
      }
      ReadListEnd();
      return;
    default:
      PropValueError();
  }
}

}  // namespace kuvo
