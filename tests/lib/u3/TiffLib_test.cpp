/*
 * Tests the loader for the TIFF library and ReadTiffInfo on files built with the libtiff command
 * line tools. A fake source, installed through SetTiffLibrarySourceForTesting, hands out the real
 * libtiff functions while counting loads, releases and looked-up names, so tests can act out a
 * missing library or a missing function. Loading is counted per user: each LoadTiffLibrary is
 * balanced by a FreeTiffLibrary, and ReadTiffInfo loads and frees on its own, leaving nothing
 * loaded when it returns. The fixture frees every remaining user before removing the fake, since
 * the source cannot be swapped while the library is loaded.
 */
#include "TiffLib.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Errors.h"
#include "TempDir.h"

namespace kuvo {
namespace {

using std::chrono::milliseconds;
using test::TempDir;

void RunTool(const std::vector<std::string>& argv) {
  // A tool that fails or runs past 20 seconds stops the test, and argv[0] names the tool in the
  // failure message.
  ASSERT_TRUE(RunProcess(argv, "", milliseconds(20000)).Succeeded()) << argv[0];
}

// A source that hands out the real functions but can miss the library or one
// name, and records what it was asked.
class TFakeTiffSource : public TTiffLibrarySource {
 public:
  bool available = true;
  std::string missingName;
  std::vector<std::string> asked;
  int loads = 0, releases = 0;

  bool Load() override {
    ++loads;
    return available;
  }
  void* Symbol(const char* name) override {
    asked.push_back(name);
    if (name == missingName) return nullptr;
    // This table must keep the order of kTiffFunctionNames: the loop below returns the entry at
    // the index where the asked name matches.
    const void* real[] = {reinterpret_cast<void*>(&::TIFFOpen),
                          reinterpret_cast<void*>(&::TIFFClose),
                          reinterpret_cast<void*>(&::_TIFFmalloc),
                          reinterpret_cast<void*>(&::_TIFFrealloc),
                          reinterpret_cast<void*>(&::_TIFFfree),
                          reinterpret_cast<void*>(&::TIFFFlushData),
                          reinterpret_cast<void*>(&::TIFFReadDirectory),
                          reinterpret_cast<void*>(&::TIFFSetDirectory),
                          reinterpret_cast<void*>(&::TIFFGetField),
                          reinterpret_cast<void*>(&::TIFFSetField),
                          reinterpret_cast<void*>(&::TIFFReadRGBAImage),
                          reinterpret_cast<void*>(&::TIFFWriteScanline)};
    for (size_t i = 0; i < std::size(kTiffFunctionNames); ++i)
      if (std::string(kTiffFunctionNames[i]) == name) return const_cast<void*>(real[i]);
    // A name outside the table gives null, the same as a missing function.
    return nullptr;
  }
  void Release() override { ++releases; }
};

class TiffLibTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (TiffLibraryLoaded()) FreeTiffLibrary();
    SetTiffLibrarySourceForTesting(nullptr);
  }

  // A 16 x 8 bilevel image: PBM written here, turned into TIFF by ppm2tiff,
  // compressed by tiffcp and tagged by tiffset.
  std::string MakeTiff(const std::string& name, const std::vector<std::string>& tiffcpOptions,
                       const std::vector<std::pair<std::string, std::string>>& tags) {
    // P4 header for 16 by 8 pixels; each row is two bytes of one-bit pixels, rows alternating
    // between two patterns.
    std::string pbm = "P4\n16 8\n";
    for (int row = 0; row < 8; ++row) pbm += std::string(row % 2 ? "\xF0\x0F" : "\x0F\xF0", 2);
    const std::string source = dir_.Write(name + ".pbm", pbm);
    const std::string plain = dir_ / (name + ".plain.tif");
    const std::string tif = dir_ / (name + ".tif");
    RunTool({"ppm2tiff", source, plain});
    std::vector<std::string> tiffcp = {"tiffcp"};
    tiffcp.insert(tiffcp.end(), tiffcpOptions.begin(), tiffcpOptions.end());
    tiffcp.push_back(plain);
    tiffcp.push_back(tif);
    RunTool(tiffcp);
    for (const auto& [tag, value] : tags) RunTool({"tiffset", "-s", tag, value, tif});
    return tif;
  }

  TempDir dir_;
};

TEST_F(TiffLibTest, ReadsTheFieldsOfRealFiles) {
  // The expectations show tag 282 landing in xResolution, 283 in yResolution and 296 in
  // resolutionUnit, and compression reading 4 for g4, 3 for g3 and 1 for none.
  struct Case {
    const char* name;
    std::vector<std::string> tiffcp;
    std::vector<std::pair<std::string, std::string>> tags;
    uint16_t compression;
    std::optional<uint16_t> unit;
    std::optional<float> xres, yres;
  } cases[] = {
      {"g4 300 dpi",
       {"-c", "g4"},
       {{"282", "300"}, {"283", "300"}, {"296", "2"}},
       4,
       2,
       300.f,
       300.f},
      {"g4 per cm",
       {"-c", "g4"},
       {{"282", "200"}, {"283", "100"}, {"296", "3"}},
       4,
       3,
       200.f,
       100.f},
      {"g3", {"-c", "g3"}, {{"282", "204"}, {"283", "98"}}, 3, std::nullopt, 204.f, 98.f},
      {"uncompressed", {"-c", "none"}, {}, 1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tif = MakeTiff(c.name, c.tiffcp, c.tags);
    TTiffInfo info;
    ASSERT_TRUE(ReadTiffInfo(tif, &info));
    EXPECT_EQ(info.compression, c.compression);
    EXPECT_EQ(info.width, 16u);
    EXPECT_EQ(info.length, 8u);
    // The unit is checked only where a case sets it; for the g3 and uncompressed files it is
    // whatever the tools wrote.
    if (c.unit) {
      EXPECT_EQ(info.resolutionUnit, c.unit);
    }
    // Fields missing from the file come back as empty optionals, as the uncompressed case with no
    // tags expects.
    EXPECT_EQ(info.xResolution, c.xres);
    EXPECT_EQ(info.yResolution, c.yres);
  }
  // Each ReadTiffInfo freed what it loaded.
  EXPECT_FALSE(TiffLibraryLoaded());
}

TEST_F(TiffLibTest, NonTiffFilesAreRejected) {
  TTiffInfo info;
  EXPECT_FALSE(ReadTiffInfo(dir_.Write("text.tif", "this is no TIFF at all"), &info));
  EXPECT_FALSE(ReadTiffInfo(dir_.Write("empty.tif", ""), &info));
  // A file that does not exist fails like one that is not TIFF, without throwing.
  EXPECT_FALSE(ReadTiffInfo(dir_ / "missing.tif", &info));
  EXPECT_FALSE(TiffLibraryLoaded());
}

TEST_F(TiffLibTest, MissingLibraryFailsEveryCall) {
  TFakeTiffSource fake;
  fake.available = false;
  SetTiffLibrarySourceForTesting(&fake);
  EXPECT_FALSE(LoadTiffLibrary());
  EXPECT_FALSE(LoadTiffLibrary());
  TTiffInfo info;
  EXPECT_FALSE(ReadTiffInfo(MakeTiff("a", {"-c", "g4"}, {}), &info));
  // Three Load calls: the two above plus one inside ReadTiffInfo, so a failed load is retried each
  // time, and no names are looked up after it fails.
  EXPECT_EQ(fake.loads, 3);
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_FALSE(TiffLibraryLoaded());
  FreeTiffLibrary();  // nothing loaded: nothing happens
  // Release only balances a Load that succeeded.
  EXPECT_EQ(fake.releases, 0);
}

TEST_F(TiffLibTest, MissingFunctionStopsTheLookupAndReleases) {
  TFakeTiffSource fake;
  fake.missingName = "TIFFSetDirectory";
  SetTiffLibrarySourceForTesting(&fake);
  EXPECT_FALSE(LoadTiffLibrary());
  // The lookup stops at the first missing name, the eighth in kTiffFunctionNames, and releases the
  // library once.
  EXPECT_EQ(fake.asked, (std::vector<std::string>(std::begin(kTiffFunctionNames),
                                                  std::begin(kTiffFunctionNames) + 8)));
  EXPECT_EQ(fake.releases, 1);
  EXPECT_FALSE(TiffLibraryLoaded());

  // The next call tries again and succeeds once the name is there.
  fake.missingName.clear();
  fake.asked.clear();
  ASSERT_TRUE(LoadTiffLibrary());
  EXPECT_EQ(fake.asked.size(), std::size(kTiffFunctionNames));
  // The failed attempt was released, so the retry loads afresh and loads reaches 2.
  EXPECT_EQ(fake.loads, 2);
  FreeTiffLibrary();
  EXPECT_EQ(fake.releases, 2);
}

TEST_F(TiffLibTest, UsersAreCountedUntilTheLastFree) {
  TFakeTiffSource fake;
  SetTiffLibrarySourceForTesting(&fake);
  ASSERT_TRUE(LoadTiffLibrary());
  ASSERT_TRUE(LoadTiffLibrary());
  // The second call only adds a user; the source is loaded once.
  EXPECT_EQ(fake.loads, 1);
  // Swapping the source while a user holds the library throws.
  EXPECT_THROW(SetTiffLibrarySourceForTesting(nullptr), ELogicError);
  FreeTiffLibrary();
  EXPECT_TRUE(TiffLibraryLoaded());
  // The function table stays filled while one user remains and is cleared to null on the last
  // free.
  EXPECT_NE(TiffFunctions().TIFFOpen, nullptr);
  FreeTiffLibrary();
  EXPECT_FALSE(TiffLibraryLoaded());
  EXPECT_EQ(fake.releases, 1);
  EXPECT_EQ(TiffFunctions().TIFFOpen, nullptr);
  // A free with no users is ignored: releases stays 1.
  FreeTiffLibrary();
  EXPECT_EQ(fake.releases, 1);
}

TEST_F(TiffLibTest, ChecksOnSeveralThreadsShareTheLibrary) {
  const std::string tif = MakeTiff("shared", {"-c", "g4"}, {{"282", "300"}});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TTiffInfo info;
        if (ReadTiffInfo(tif, &info) && info.compression == 4) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 50 reads must all succeed, so one thread's free never takes the library away
  // from another mid-read.
  EXPECT_EQ(good.load(), 400);
  EXPECT_FALSE(TiffLibraryLoaded());
}

}  // namespace
}  // namespace kuvo
