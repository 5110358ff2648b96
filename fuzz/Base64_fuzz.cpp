// Base64 decoding of outside text (attachments, NTLM messages, file
// contents). Checks the decoder against a plain reference of the documented
// rules, the stream variant against the text variant, and the round trips of
// the standard and of a caller's alphabet.
#include <optional>
#include <sstream>
#include <string>

#include "Base64.h"
#include "Errors.h"
#include "FuzzSupport.h"

namespace {

using kuvo::fuzz::Show;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The documented rules, written as plainly as possible: nullopt for an error.
std::optional<std::string> ReferenceDecode(std::string_view text, std::string_view alphabet, char fill,
                                           bool& uneven) {
  std::string s;
  for (char c : text)
    if (static_cast<unsigned char>(c) > 30) s += c;
  uneven = s.size() % 4 != 0;
  if (uneven) return std::nullopt;
  auto value = [&](char c) -> int {
    const size_t p = alphabet.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const int a = value(s[i]), b = value(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>((a << 2) | (b >> 4));
    if (s[i + 2] == fill) {
      if (s[i + 3] != fill) return std::nullopt;
      continue;
    }
    const int c = value(s[i + 2]);
    if (c < 0) return std::nullopt;
    out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    if (s[i + 3] == fill) continue;
    const int d = value(s[i + 3]);
    if (d < 0) return std::nullopt;
    out += static_cast<char>(((c & 3) << 6) | d);
  }
  return out;
}

void CheckDecode(const kuvo::TDecoder4to3& decoder, std::string_view text, std::string_view alphabet,
                 char fill) {
  bool uneven = false;
  const std::optional<std::string> expected = ReferenceDecode(text, alphabet, fill, uneven);
  std::string got;
  std::string error;
  try {
    got = decoder.DecodeBytes(text);
  } catch (const kuvo::EConvertError& e) {
    error = e.what();
  }
  if (expected) {
    FUZZ_CHECK(error.empty(), "refused: " + error + " for " + Show(text));
    FUZZ_CHECK(got == *expected, "decoded " + Show(got) + " expected " + Show(*expected));
  } else {
    FUZZ_CHECK(!error.empty(), "accepted " + Show(text));
    const char* message = uneven ? "Uneven size in DecodeToStream." : "Invalid character in DecodeToStream.";
    FUZZ_CHECK(error == message, error + " for " + Show(text));
  }
  // The stream variant writes the same bytes, or nothing at all.
  std::ostringstream stream;
  bool thrown = false;
  try {
    decoder.DecodeToStream(text, stream);
  } catch (const kuvo::EConvertError&) {
    thrown = true;
  }
  FUZZ_CHECK(thrown == !expected.has_value(), Show(text));
  FUZZ_CHECK(stream.str() == (expected ? *expected : std::string()), Show(stream.str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const kuvo::TEncoderMIME encoder;
  static const kuvo::TDecoderMIME decoder;

  // The input as Base64 text, and as bytes through both coders.
  CheckDecode(decoder, input, kAlphabet, '=');
  const std::string text = encoder.EncodeBytes(input);
  FUZZ_CHECK(text.size() == (size + 2) / 3 * 4, Show(text));
  FUZZ_CHECK(decoder.DecodeBytes(text) == input, Show(input));
  FUZZ_CHECK(kuvo::StringToBase64(input) == text, Show(input));
  std::istringstream in{std::string(input)};
  FUZZ_CHECK(kuvo::StreamToBase64(in) == text, Show(input));

  // A caller's alphabet and fill taken from the input's first bytes.
  if (size > 0) {
    std::string alphabet(kAlphabet);
    FuzzedDataProvider provider(data, size);
    for (int i = 63; i > 0; --i) std::swap(alphabet[i], alphabet[provider.ConsumeIntegralInRange<int>(0, i)]);
    const char fill = static_cast<char>(provider.ConsumeIntegral<uint8_t>());
    if (static_cast<unsigned char>(fill) <= 30) {
      // The decoder drops such characters: no coder may use one.
      bool refused = false;
      try {
        const kuvo::TDecoder4to3 ownDecoder(alphabet, fill);
      } catch (const kuvo::ELogicError&) {
        refused = true;
      }
      FUZZ_CHECK(refused, "fill " + std::to_string(static_cast<unsigned char>(fill)));
    } else if (alphabet.find(fill) == std::string::npos) {
      const std::string rest = provider.ConsumeRemainingBytesAsString();
      const kuvo::TEncoder3to4 ownEncoder(alphabet, fill);
      const kuvo::TDecoder4to3 ownDecoder(alphabet, fill);
      CheckDecode(ownDecoder, rest, alphabet, fill);
      FUZZ_CHECK(ownDecoder.DecodeBytes(ownEncoder.EncodeBytes(rest)) == rest, Show(rest));
    }
  }
  return 0;
}
