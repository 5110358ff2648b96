#include "Sha1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <string>

#include "ChildProcess.h"
#include "Errors.h"
#include "TempDir.h"
#include "TestData.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

std::string DigestHex(const TSHA1Digest& d) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The digest of data fed in pieces of `step` bytes.
std::string HashInSteps(const std::string& data, size_t step) {
  TSHA1Context ctx;
  SHA1Init(ctx);
  for (size_t i = 0; i < data.size(); i += step)
    SHA1Update(ctx, data.data() + i, std::min(step, data.size() - i));
  TSHA1Digest d{};
  SHA1Final(ctx, d);
  return DigestHex(d);
}

// What the system's sha1sum says about a file, in upper case.
std::string Sha1sumOf(const test::TempDir& dir, const std::string& file) {
  const std::string out = dir / "sha1sum.out";
  const TProcessResult r = RunProcess({"sha1sum", file}, "", 10s, out);
  EXPECT_TRUE(r.Succeeded()) << r.error;
  std::string hex = test::ReadFile(out).substr(0, 40);
  for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}

using test::RandomBytes;

// Published FIPS 180-1 vectors, fed whole and in awkward pieces.
TEST(Sha1Test, KnownVectorsInAnyPieces) {
  const struct {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{8124}}) {
      if (c.data.size() > 100000 && step < 63) continue;  // keeps the test fast
      SCOPED_TRACE("size " + std::to_string(c.data.size()) + " step " + std::to_string(step));
      EXPECT_EQ(HashInSteps(c.data, step), c.hex);
    }
  }
}

TEST(Sha1Test, ContextIsReusableAfterFinalAndRejectsUseWhileIdle) {
  TSHA1Context ctx;
  TSHA1Digest d{};
  EXPECT_THROW(SHA1Update(ctx, "x", 1), ELogicError);
  EXPECT_THROW(SHA1Final(ctx, d), ELogicError);
  SHA1Init(ctx);
  SHA1Update(ctx, "abc", 3);
  SHA1Final(ctx, d);
  EXPECT_FALSE(ctx.Active());
  EXPECT_THROW(SHA1Update(ctx, "x", 1), ELogicError);
  SHA1Init(ctx);  // a fresh digest, nothing of "abc" left over
  SHA1Final(ctx, d);
  EXPECT_EQ(DigestHex(d), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

// Sizes around the 8124-byte read block, checked against sha1sum.
TEST(Sha1Test, FileDigestMatchesSha1sum) {
  test::TempDir dir;
  for (size_t size : {0, 1, 8123, 8124, 8125, 2 * 8124, 1 << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string file = dir.Write("f" + std::to_string(size), RandomBytes(size, size + 1));
    const std::string hex = FileSHA1Hex(file);
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex, Sha1sumOf(dir, file));
  }
}

TEST(Sha1Test, FileThatCannotBeReadGivesEmptyText) {
  test::TempDir dir;
  EXPECT_EQ(FileSHA1Hex(dir / "missing"), "");
  EXPECT_EQ(FileSHA1Hex(""), "");
  EXPECT_EQ(FileSHA1Hex(dir.path()), "");  // a folder
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(FileSHA1Hex(fifo), "");  // and does not wait for a writer
}

// A writer that holds the file locked keeps the digest out; once it lets go
// the file is read again. Other readers do not get in the way.
TEST(Sha1Test, FileLockedByWriterGivesEmptyText) {
  test::TempDir dir;
  const std::string file = dir.Write("busy", "abc");
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(FileSHA1Hex(file), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  ::close(reader);
  const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(FileSHA1Hex(file), "");
  ::close(writer);
  EXPECT_EQ(FileSHA1Hex(file), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace
}  // namespace kuvo
