#pragma once
// The component-stream codec: the class library's filer values, a one-byte tag
// followed by the value, little-endian. Every stream of the server (rule files,
// tree streams, dictionaries, field records) is written by TQorWriter and read
// by TQorReader.
//
// 8-bit strings (tags 6 and 12) are Windows-1252 on disk and UTF-8 inside.
// WriteString/ReadString convert (the default for texts); WriteStringRaw and
// ReadStringRaw move the bytes unchanged (for binary content stored as text).
// Wide strings (tag 18) are UTF-16LE on disk and UTF-8 inside.
//
// Neither class is synchronised; use one per thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "DateUtils.h"
#include "Errors.h"
#include "Variant.h"

namespace kuvo {

// A stream that is truncated or holds a value of another kind than the one
// asked for. Messages: "Stream read error", "Invalid property value".
class EReadError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// A value the stream format cannot carry (a Variant of kind Unknown, a Null
// inside an array, a text too long for its length field).
class EWriteError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

enum class TValueType : uint8_t {
  vaNull = 0,  // also the end of a list
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,  // 10-byte x87 extended
  vaString = 6,    // 1-byte length
  vaIdent = 7,     // 1-byte length
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,  // 4-byte length
  vaSet = 11,
  vaLString = 12,  // 4-byte length
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,  // int64 scaled by 10,000
  vaDate = 17,      // double
  vaWString = 18,   // 4-byte length in UTF-16 units
  vaInt64 = 19,
  vaUTF8String = 20,  // 4-byte length
};

// Writes filer values to the end of a byte buffer: its own, or one the caller
// owns and keeps alive for the writer's life.
class TQorWriter {
 public:
  TQorWriter() : out_(&own_) {}
  explicit TQorWriter(std::string& target) : out_(&target) {}
  TQorWriter(const TQorWriter&) = delete;
  TQorWriter& operator=(const TQorWriter&) = delete;

  const std::string& Data() const { return *out_; }
  std::string TakeData();  // moves the buffer out and leaves it empty

  void WriteValue(TValueType type) { out_->push_back(static_cast<char>(type)); }
  void Write(std::string_view bytes) { out_->append(bytes); }
  // The smallest of tags 2, 3, 4 that holds the value; 19 beyond 32 bits.
  void WriteInteger(int64_t value);
  void WriteBoolean(bool value);
  void WriteChar(char c);  // a string of one byte
  void WriteFloat(double value);  // extended
  void WriteSingle(float value);
  void WriteCurrency(int64_t scaledBy10000);
  void WriteDate(TDateTime value);
  // A UTF-8 text as Windows-1252: tag 6 below 256 bytes, 12 from 256. A text
  // with characters that Windows-1252 lacks goes as tag 20 (UTF-8) so nothing
  // is lost; a text that is not valid UTF-8 goes unchanged as tag 6 or 12.
  void WriteString(std::string_view utf8);
  void WriteStringRaw(std::string_view bytes);  // tag 6 or 12, bytes unchanged
  void WriteUTF8String(std::string_view utf8);  // tag 20
  void WriteWideString(std::string_view utf8);  // tag 18, UTF-16LE
  // "False", "True", "nil" and "Null" (any case) become their own tags.
  void WriteIdent(std::string_view ident);
  void WriteBinary(std::string_view bytes);
  void WriteSet(const std::vector<std::string>& names);
  void WriteListBegin() { WriteValue(TValueType::vaList); }
  void WriteListEnd() { WriteValue(TValueType::vaNull); }
  // A collection: WriteCollectionBegin, per item WriteListBegin, property
  // names (WritePropName) each followed by a value, WriteListEnd; then a final
  // WriteListEnd.
  void WriteCollectionBegin() { WriteValue(TValueType::vaCollection); }
  void WritePropName(std::string_view name) { WriteStr(name); }
  // A 1-byte length and the bytes, without tag. At most 255 bytes.
  void WriteStr(std::string_view s);
  // Empty as nil, Null as null, texts by kind, integers by value, arrays as a
  // list of their elements (lower bound not kept). Throws EWriteError for
  // Unknown and for a Null element of an array.
  void WriteVariant(const Variant& v);

 private:
  void WriteLength4(size_t n);
  void WriteBytesLE(uint64_t v, int n);
  std::string own_;
  std::string* out_;
};

// Writes S as a filer string value (see TQorWriter::WriteString).
void WriteFilerString(TQorWriter& writer, std::string_view s);
// An 8-bit text by WriteFilerString, every other value by WriteVariant.
void WriteFilerVariant(TQorWriter& writer, const Variant& v);

// Reads filer values from bytes that the caller keeps alive for the reader's
// life. Every length read is checked against the bytes left: a stream that
// ends early raises EReadError "Stream read error". A typed read that finds a
// tag of another kind raises EReadError "Invalid property value" and leaves the
// position on that tag.
class TQorReader {
 public:
  explicit TQorReader(std::string_view data) : data_(data) {}
  // A temporary buffer would die before the reader: refused at compile time.
  template <typename T>
    requires std::is_same_v<T, std::string>
  explicit TQorReader(T&&) = delete;

  size_t Position() const { return pos_; }
  void SetPosition(size_t pos);  // EReadError beyond the end
  size_t BytesLeft() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }

  TValueType NextValue() const;  // the next tag, not consumed
  TValueType ReadValue();
  void CheckValue(TValueType expected);  // "Invalid property value" otherwise
  std::string_view Read(size_t count);   // raw bytes

  int32_t ReadInteger();  // tags 2, 3, 4
  int64_t ReadInt64();    // tags 2, 3, 4, 19
  bool ReadBoolean();     // tags 8, 9
  char ReadChar();        // a string of one byte
  // Tags 5, 15, 16, 17 and the integer tags.
  double ReadFloat();
  float ReadSingle();
  int64_t ReadCurrency();  // tag 16, or an integer tag (scaled by 10,000)
  TDateTime ReadDate();    // tag 17, or as ReadFloat
  // Tags 6 and 12 (Windows-1252, converted), 18 (UTF-16LE) and 20 (UTF-8;
  // bytes that are no UTF-8 read as U+FFFD each).
  std::string ReadString();
  std::string ReadStringRaw();  // as ReadString, but tags 6, 12 and 20 unchanged
  std::string ReadWideString() { return ReadString(); }
  // Tag 7, or "False", "True", "nil", "Null" for tags 8, 9, 13 and 0.
  std::string ReadIdent();
  std::string ReadBinary();
  std::vector<std::string> ReadSet();
  void ReadListBegin() { CheckValue(TValueType::vaList); }
  void ReadListEnd() { CheckValue(TValueType::vaNull); }
  bool EndOfList() const { return NextValue() == TValueType::vaNull; }
  void ReadCollectionBegin() { CheckValue(TValueType::vaCollection); }
  std::string ReadPropName() { return ReadStr(); }
  std::string ReadStr();  // 1-byte length and bytes, no tag
  // Tag 13 Empty, 0 Null, 2/3/4/19 int8/16/32/64, 5 double, 15 single, 16
  // currency, 17 date, 6/12/20 8-bit text, 18 wide text, 8/9 Boolean, 1 an
  // array (lower bound 0). Other tags: "Invalid property value".
  Variant ReadVariant();
  // Skips one value of any kind, lists and collections included.
  void SkipValue();

 private:
  static constexpr int kMaxDepth = 512;  // nesting of lists inside lists
  uint64_t ReadLE(int n);
  uint32_t ReadLength4();
  double ReadFloatTagged(TValueType type);
  std::string ReadStringValue(bool convert);
  std::string ReadStringBody(TValueType type, bool convert);
  Variant ReadVariantAt(int depth);
  void SkipValueAt(int depth);
  [[noreturn]] static void PropValueError();

  std::string_view data_;
  size_t pos_ = 0;
};

// ---- conversions used by the codec (exposed for the other 8-bit edges) -----
// Bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D, which Windows-1252 leaves undefined, map
// to U+0081 etc. and back, as Windows does, so every byte survives.
std::string Win1252ToUtf8(std::string_view bytes);
// False when s is not valid UTF-8 or has a character Windows-1252 lacks.
bool TryUtf8ToWin1252(std::string_view s, std::string& out);
// Invalid UTF-8 bytes and unpaired surrogates become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// The 10-byte x87 extended format (little-endian: 64-bit mantissa with its
// integer bit, then sign and 15-bit exponent biased by 16383). Doubles convert
// exactly; extended values round to nearest-even, beyond range to infinity.
void DoubleToExtended(double value, uint8_t out[10]);
double ExtendedToDouble(const uint8_t in[10]);

}  // namespace kuvo
