// The JPEG and TIFF checks of attached images, on files made by cjpeg,
// ppm2tiff, tiffcp and tiffset (and checked with tiffinfo).
#include <gtest/gtest.h>

#include <string>

#include "AttachTestSupport.h"
#include "FileUtils.h"
#include "ImageChecks.h"
#include "TempDir.h"
#include "TiffLib.h"

namespace kuvo::test {
namespace {

// Each test gets its own TempDir; Write returns the path of the file it wrote.
class ImageChecks : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }
  TempDir dir_;
};

TEST_F(ImageChecks, JpegHeaderDecides) {
  const std::string jpeg = ReadFile(MakeJpeg(dir_.path()));
  // A real JPEG of over 200 bytes makes sure the 40-byte cut below ends inside the header, not
  // after it.
  ASSERT_GT(jpeg.size(), 200u);
  // The PNG signature is padded with zeros: a well-formed non-JPEG file under a .jpg name.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The extension's case plays no part; only the bytes decide.
  const Case cases[] = {
      {"real.jpg", jpeg, true},
      {"real.JPEG", jpeg, true},
      {"png.jpg", png, false},
      {"truncated.jpg", jpeg.substr(0, 40), false},  // cut inside the header
      {"soi-only.jpg", jpeg.substr(0, 2), false},
      {"empty.jpg", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A corrupt stream must come back as false: the process goes on.
    EXPECT_EQ(IsJpegFileValid(Write(c.name, c.bytes)), c.valid);
  }
  // A missing file gives false, the same as a corrupt one.
  EXPECT_FALSE(IsJpegFileValid(dir_ / "missing.jpg"));
}

TEST_F(ImageChecks, TiffRulesOnToolMadeFiles) {
  struct Case {
    const char* name;
    int width, height;
    const char* compression;
    int unit;  // -1: tag removed
    double x, y;
    bool valid;
  };
  // Only G4 compression and units 2, 3 or no unit pass. At 300 dpi, 1984 x 2976 px is 6.61 x 9.92
  // inches, about 168 x 252 mm, which fits. 2008 px is 170.01 mm, just over 170. The turned case
  // shows that either orientation is accepted.
  const Case cases[] = {
      {"a4.tiff", 2480, 3508, "g4", 2, 300, 300, false},        // 210 x 297 mm
      {"fits.tiff", 1984, 2976, "g4", 2, 300, 300, true},       // about 168 x 252 mm
      {"turned.tiff", 2976, 1984, "g4", 2, 300, 300, true},
      {"250dpi.tiff", 1000, 1000, "g4", 2, 250, 250, false},
      {"300x200.tiff", 1000, 1000, "g4", 2, 300, 200, true},
      {"200x250.tiff", 1000, 1000, "g4", 2, 200, 250, false},  // both resolutions are tested
      {"nounit.tiff", 1984, 2976, "g4", -1, 300, 300, true},    // inch by default
      {"nounit-big.tiff", 2480, 3508, "g4", -1, 300, 300, false},
      {"lzw.tiff", 100, 100, "lzw", 2, 300, 300, false},
      {"unit1.tiff", 100, 100, "g4", 1, 300, 300, false},
      {"cm.tiff", 1984, 2976, "g4", 3, 118.11, 118.11, true},   // factor 10, no dpi test
      {"cm-big.tiff", 2100, 3000, "g4", 3, 118.11, 118.11, false},
      {"edge.tiff", 2008, 3012, "g4", 2, 300, 300, false},      // just over 170 x 255 mm
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is made by the tools with the case's size, compression, unit and resolutions.
    const std::string file = MakeTiff(dir_.path(), c.name, c.width, c.height, c.compression, c.unit, c.x, c.y);
    // tiffinfo first confirms that the tools wrote the compression that was asked for, so a tool
    // fault cannot pass as a rule result.
    ASSERT_EQ(RunTool("tiffinfo '" + file + "' > '" + file + ".info' 2>&1"), 0);
    const std::string info = ReadFile(file + ".info");
    // G4 is listed by tiffinfo as "CCITT Group 4", and lzw as "LZW".
    EXPECT_NE(info.find(std::string(c.compression) == "g4" ? "CCITT Group 4" : "LZW"), std::string::npos)
        << info;
    EXPECT_EQ(IsTiffFileValid(file), c.valid);
  }
}

TEST_F(ImageChecks, MultiPageTiffJudgedByFirstPage) {
  const std::string small = MakeTiff(dir_.path(), "small.tiff", 1000, 1000, "g4", 2, 300, 300);
  const std::string big = MakeTiff(dir_.path(), "big.tiff", 2480, 3508, "g4", 2, 300, 300);
  const std::string firstSmall = dir_ / "first-small.tiff";
  const std::string firstBig = dir_ / "first-big.tiff";
  // tiffcp joins its inputs into one multi-page file in the order given, so the two outputs differ
  // only in which page comes first.
  ASSERT_EQ(RunTool("tiffcp '" + small + "' '" + big + "' '" + firstSmall + "'"), 0);
  ASSERT_EQ(RunTool("tiffcp '" + big + "' '" + small + "' '" + firstBig + "'"), 0);
  EXPECT_TRUE(IsTiffFileValid(firstSmall));
  EXPECT_FALSE(IsTiffFileValid(firstBig));
}

TEST_F(ImageChecks, TiffBadInputFails) {
  // Plain text, a missing file and a JPEG all give false rather than an error.
  EXPECT_FALSE(IsTiffFileValid(Write("text.tiff", "not a tiff at all")));
  EXPECT_FALSE(IsTiffFileValid(dir_ / "missing.tiff"));
  const std::string jpeg = MakeJpeg(dir_.path());
  EXPECT_FALSE(IsTiffFileValid(jpeg));
}

// Tags that the tools cannot leave out or set to 0: a missing or zero
// resolution fails instead of dividing by it.
TEST_F(ImageChecks, MissingOrZeroResolutionFails) {
  struct Case {
    const char* name;
    TTiffInfo info;
    bool valid;
  };
  // Builds a 1000 x 1000 G4 description; std::nullopt stands for a tag that is absent.
  auto g4 = [](std::optional<uint16_t> unit, std::optional<float> x, std::optional<float> y) {
    TTiffInfo i;
    i.compression = 4;
    i.resolutionUnit = unit;
    i.xResolution = x;
    i.yResolution = y;
    i.width = 1000;
    i.length = 1000;
    return i;
  };
  const Case cases[] = {
      {"inch, no x", g4(2, std::nullopt, 300.0f), false},
      {"inch, no y", g4(2, 300.0f, std::nullopt), false},
      {"cm, x 0", g4(3, 0.0f, 118.11f), false},
      {"cm, no y", g4(3, 118.11f, std::nullopt), false},
      {"cm, both", g4(3, 118.11f, 118.11f), true},
      {"unit 4, no resolution", g4(4, std::nullopt, std::nullopt), true},  // no further test
      {"no compression tag", [] { TTiffInfo i; return i; }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules are applied straight to the description, without a file.
    EXPECT_EQ(TiffInfoMeetsRules(c.info), c.valid);
  }
}

}  // namespace
}  // namespace kuvo::test
