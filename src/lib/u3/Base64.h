#pragma once
// Base64 (RFC 4648 standard alphabet, "=" fill) for every binary payload that
// travels as text. The encoder writes one unbroken text: no line breaks, no
// blanks. The decoder first drops every character whose code is 30 or less
// (line breaks, tabs; a blank, 32, stays), then needs a multiple of four
// characters; a group whose third or fourth character is the fill gives fewer
// bytes wherever it stands, so padded texts joined one after another decode to
// their bytes one after another.
//
// Errors: a decoded text of uneven size raises EConvertError "Uneven size in
// DecodeToStream."; a character outside the alphabet (or a fill where no fill
// may stand) raises EConvertError "Invalid character in DecodeToStream.".
// Nothing is written to the target stream when decoding fails.
//
// The coders hold only constant tables after construction: one object may be
// used by several threads at once.
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kuvo {

// The "largest integer" for TEncoder3to4::Encode: all remaining bytes.
inline constexpr int64_t kBase64AllBytes = std::numeric_limits<int64_t>::max();

struct TBase64Tables;  // coding tables, built once per alphabet

class TEncoder3to4 {
 public:
  // 64 distinct characters and a fill outside them, all above code 30 (the
  // decoder drops the others); ELogicError otherwise.
  TEncoder3to4(std::string_view codingTable, char fill);
  virtual ~TEncoder3to4();

  // The text of the bytes from the stream's position to its end, or of at most
  // maxBytes of them; the stream moves past the bytes read. maxBytes must be a
  // multiple of 3 unless it is kBase64AllBytes (ELogicError "Uneven size in
  // Encode." otherwise).
  std::string Encode(std::istream& stream, int64_t maxBytes = kBase64AllBytes) const;
  std::string EncodeBytes(std::string_view bytes) const;
  // Appends the text of bytes to out.
  void EncodeAppend(std::string_view bytes, std::string& out) const;

 protected:
  explicit TEncoder3to4(std::shared_ptr<const TBase64Tables> tables);

 private:
  std::shared_ptr<const TBase64Tables> tables_;
};

class TEncoderMIME : public TEncoder3to4 {
 public:
  TEncoderMIME();  // the standard alphabet and "="
};

class TDecoder4to3 {
 public:
  TDecoder4to3(std::string_view codingTable, char fill);
  virtual ~TDecoder4to3();

  // Writes the decoded bytes to the stream in one write; EEnvironmentError
  // when the stream refuses them.
  void DecodeToStream(std::string_view text, std::ostream& stream) const;
  std::string DecodeBytes(std::string_view text) const;

 protected:
  explicit TDecoder4to3(std::shared_ptr<const TBase64Tables> tables);

 private:
  std::shared_ptr<const TBase64Tables> tables_;
};

class TDecoderMIME : public TDecoder4to3 {
 public:
  TDecoderMIME();  // shares the standard tables built once per process
};

// The whole file as Base64; "" when the file does not exist. Any other read
// failure raises EEnvironmentError.
std::string FileToBase64(const std::string& fileName);
std::string StreamToBase64(std::istream& stream);
std::string StringToBase64(std::string_view s);
void Base64ToStream(std::string_view text, std::ostream& stream);
std::string Base64ToString(std::string_view text);

}  // namespace kuvo
