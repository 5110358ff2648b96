/*
 * Checks the base64 coder against the coreutils base64 program on random data of many lengths. It
 * then pins down the decoder's handling of whitespace, control characters, fill characters and
 * invalid input, the encoder's single-line output, stream positions, and the rule that a failed
 * decode writes nothing. It also covers file encoding around read-block sizes and coders built on
 * other alphabets. RunBase64 writes its input to a file in a temporary folder, runs the program on
 * it and reads the program's output file back.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "ChildProcess.h"
#include "Errors.h"
#include "TempDir.h"
#include "TestData.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

using test::RandomBytes;

// coreutils base64 as the peer: encodes (-w0: one line) or decodes a file.
std::string RunBase64(const test::TempDir& dir, const std::string& input, bool decode) {
  // Every call writes in.bin and out.txt in the same folder, so each call overwrites the files of
  // the call before it.
  std::string in = dir.Write("in.bin", input);
  std::string out = dir / "out.txt";
  std::vector<std::string> argv = {"base64"};
  argv.push_back(decode ? "-d" : "-w0");
  argv.push_back(in);
  // The output file receives both of the program's streams, so any message the program prints on
  // error would also spoil the comparison.
  TProcessResult r = RunProcess(argv, "", 10s, out);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void; a failed run still returns whatever the output file holds.
  EXPECT_TRUE(r.Succeeded()) << r.error;
  return test::ReadFile(out);
}

TEST(Base64Test, AgreesWithCoreutilsOnRandomDataOfManyLengths) {
  test::TempDir dir;
  std::vector<size_t> lengths;
  // Every length from 0 to 50 covers each remainder modulo 3 many times, and so every count of
  // fill characters; the longer lengths sit on either side of powers of two, up to one past 65536.
  for (size_t n = 0; n <= 50; ++n) lengths.push_back(n);
  for (size_t n : {63u, 64u, 65u, 255u, 256u, 257u, 1000u, 4095u, 65537u}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    // Seeding with the length gives each length its own data, and the same data on every run.
    std::string data = RandomBytes(n, static_cast<uint32_t>(n));
    std::string ours = StringToBase64(data);
    EXPECT_EQ(ours, RunBase64(dir, data, false));
    // Decoding our own text with coreutils checks that the peer accepts it, beyond matching it
    // character for character.
    EXPECT_EQ(RunBase64(dir, ours, true), data);
    EXPECT_EQ(Base64ToString(ours), data);
  }
  // coreutils' default output breaks lines every 76 characters: still decodes.
  std::string data = RandomBytes(5000, 99);
  std::string in = dir.Write("wrapped.bin", data);
  std::string out = dir / "wrapped.txt";
  ASSERT_TRUE(RunProcess({"base64", in}, "", 10s, out).Succeeded());
  std::string wrapped = test::ReadFile(out);
  // 5000 bytes make 1667 groups of four, 6668 characters, so the default output must contain
  // breaks; this guard keeps the check below from passing on unwrapped text.
  ASSERT_NE(wrapped.find('\n'), std::string::npos);
  EXPECT_EQ(Base64ToString(wrapped), data);
}

// Characters with codes up to 30, NUL among them, are dropped wherever they stand, while code 31
// and the blank are refused. The fill is accepted only at the end of a group, and groups ending in
// fill may follow one another. The nine-character text with a blank reports an uneven size rather
// than an invalid character, so the length is judged before the alphabet.
TEST(Base64Test, DecodingEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;  // nullopt: EConvertError with `error`
    const char* error;
  } cases[] = {
      {"empty", "", "", nullptr},
      {"CR LF and tabs anywhere", "Q\r\nU\tJ\nD\rR\x01\x1E" "A==", "ABCD", nullptr},
      {"one blank", "QUJD RA==", std::nullopt, "Uneven size in DecodeToStream."},
      {"blank in a full group", "QU D", std::nullopt, "Invalid character in DecodeToStream."},
      {"five characters", "QUJDR", std::nullopt, "Uneven size in DecodeToStream."},
      {"joined padded texts", "QQ==QkM=RA==", "ABCD", nullptr},
      {"fill in the third place only", "QQ=A", std::nullopt,
       "Invalid character in DecodeToStream."},
      {"fill first", "=QUJ", std::nullopt, "Invalid character in DecodeToStream."},
      {"fill second", "Q=JD", std::nullopt, "Invalid character in DecodeToStream."},
      {"outside the alphabet", "QU*D", std::nullopt, "Invalid character in DecodeToStream."},
      {"url-safe alphabet", "-_-_", std::nullopt, "Invalid character in DecodeToStream."},
      {"8-bit byte", "QUJ\xC3", std::nullopt, "Invalid character in DecodeToStream."},
      {"code 31 is kept", "QUJ\x1F", std::nullopt, "Invalid character in DecodeToStream."},
      {"NUL is dropped", std::string("QU\0JD", 5), "ABC", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes) {
      EXPECT_EQ(Base64ToString(c.text), *c.bytes);
    } else {
      try {
        Base64ToString(c.text);
        // Reached only when no exception was thrown; an exception of another type is not caught
        // here and fails the test by itself.
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(Base64Test, EncodingHasNoLineBreaks) {
  EXPECT_EQ(StringToBase64(""), "");
  std::string text = StringToBase64(std::string(60, 'x'));
  // 60 bytes are 20 groups of three, giving 80 characters, past the 76 at which coreutils wraps by
  // default.
  EXPECT_EQ(text.size(), 80u);
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
  // One byte left over gives two characters and two fills; two bytes give three characters and one
  // fill.
  EXPECT_EQ(StringToBase64("A"), "QQ==");
  EXPECT_EQ(StringToBase64("AB"), "QUI=");
  EXPECT_EQ(StringToBase64("\xFB\xFF"), "+/8=");
}

TEST(Base64Test, StreamsMoveAndFailuresWriteNothing) {
  std::istringstream in("abcdefgh");
  TEncoderMIME enc;
  // Encode takes exactly the asked count, so the stream stays at offset 3 for the next reader.
  EXPECT_EQ(enc.Encode(in, 3), "YWJj");
  EXPECT_EQ(in.tellg(), 3);
  // StreamToBase64 continues from the current position and reads to the end, leaving offset 8.
  EXPECT_EQ(StreamToBase64(in), StringToBase64("defgh"));
  EXPECT_EQ(in.tellg(), 8);
  // The stream is exhausted, so asking for four more bytes is refused with ELogicError.
  EXPECT_THROW(enc.Encode(in, 4), ELogicError);

  std::ostringstream out;
  out << "kept";
  EXPECT_THROW(Base64ToStream("QUJDR", out), EConvertError);
  // The first group is valid here, yet nothing of it reaches the stream: the whole text is checked
  // before any byte is written.
  EXPECT_THROW(Base64ToStream("QUJD\x80\x80\x80\x80", out), EConvertError);
  EXPECT_EQ(out.str(), "kept");
  Base64ToStream("QUJD", out);
  EXPECT_EQ(out.str(), "keptABC");
}

TEST(Base64Test, FileToBase64) {
  test::TempDir dir;
  // Sizes around the groups of three and the read blocks.
  for (size_t size : {0, 1, 2, 3, 65537, 65538, 65539, 100000, 200003}) {
    std::string data = RandomBytes(size, 5);
    EXPECT_EQ(FileToBase64(dir.Write("data.bin", data)), StringToBase64(data)) << size;
  }
  // A missing file yields an empty result rather than an exception, unlike a path that exists but
  // cannot be read.
  EXPECT_EQ(FileToBase64(dir / "missing.bin"), "");
  EXPECT_THROW(FileToBase64(dir.path()), EEnvironmentError);  // a folder cannot be read
}

TEST(Base64Test, OtherAlphabets) {
  const char* urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  TEncoder3to4 enc(urlSafe, '.');
  TDecoder4to3 dec(urlSafe, '.');
  // The same two bytes that give "+/8=" in the standard alphabet give this alphabet's last two
  // characters and the chosen fill.
  EXPECT_EQ(enc.EncodeBytes("\xFB\xFF"), "-_8.");
  EXPECT_EQ(dec.DecodeBytes("-_8."), "\xFB\xFF");
  // An alphabet that is not 64 characters long is refused, and so is a fill that is one of the
  // alphabet's characters.
  EXPECT_THROW(TEncoder3to4("ABC", '='), ELogicError);
  EXPECT_THROW(TDecoder4to3(urlSafe, 'A'), ELogicError);
  // The decoder drops every character up to code 30, so neither the fill nor
  // a character of the alphabet may be one: the coder could not read its own
  // text back.
  EXPECT_THROW(TDecoder4to3(urlSafe, '\n'), ELogicError);
  EXPECT_THROW(TEncoder3to4(urlSafe, '\0'), ELogicError);
  std::string withTab(urlSafe);
  // Putting a tab into the alphabet gives it a character the decoder drops, which the constructor
  // must refuse.
  withTab[10] = '\t';
  EXPECT_THROW(TEncoder3to4(withTab, '='), ELogicError);
}

}  // namespace
}  // namespace kuvo
