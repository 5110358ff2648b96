/*
 * Tests TVersionInfo and GetVersionInfoTexts against hand-built version data, a file with no
 * version data, and the running test program, whose data come from generated build constants.
 * GetVersionInfoTexts fills three caller strings, and the cases show which values win and when the
 * caller's build text is kept.
 */
#include "VersionInfo.h"

#include <gtest/gtest.h>

#include "Version.h"

namespace kuvo {
namespace {

// The product MS word copies the file MS word and the product LS word is fixed, so the debug build
// text contains a known number.
TVersionData Data(uint32_t ms, uint32_t ls, uint32_t flags,
                  std::map<std::string, std::string> values) {
  TVersionData d;
  d.fixed.fileVersionMS = ms;
  d.fixed.fileVersionLS = ls;
  d.fixed.productVersionMS = ms;
  d.fixed.productVersionLS = 0x00070009;  // 458761
  d.fixed.fileFlags = flags;
  d.translation = 0x04E40409;
  d.values = std::move(values);
  return d;
}

TEST(VersionInfoTest, TextsFromVersionData) {
  struct Case {
    const char* name;
    TVersionData data;
    std::string fileVersion, buildText, copyright;
  } cases[] = {
      {"no FileVersion value: the fixed words", Data(0x00010000, 0x00000021, 0, {}), "1.0.0.33",
       "caller's", ""},
      {"FileVersion value wins", Data(0x00010000, 0x00000021, 0, {{"FileVersion", "1.0 beta"}}),
       "1.0 beta", "caller's", ""},
      {"debug flag: private, '.', low product word, special",
       Data(0x00020003, 0x00040005, kVersionFlagDebug,
            {{"PrivateBuild", "PB"}, {"SpecialBuild", "-SB"}, {"LegalCopyright", "(c) K"}}),
       "2.3.4.5", "PB.458761-SB", "(c) K"},
      {"no debug flag: no number",
       Data(0x00020003, 0x00040005, 0, {{"PrivateBuild", "PB"}, {"SpecialBuild", "-SB"}}),
       "2.3.4.5", "PB-SB", ""},
      {"blank private build keeps the caller's text",
       Data(0x00020003, 0x00040005, kVersionFlagDebug,
            {{"PrivateBuild", "  "}, {"SpecialBuild", "-SB"}}),
       "2.3.4.5", "caller's", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVersionInfo info("file", c.data);
    std::string fileVersion = "x", buildText = "caller's", copyright = "x";
    GetVersionInfoTexts(info, fileVersion, buildText, copyright);
    EXPECT_EQ(fileVersion, c.fileVersion);
    EXPECT_EQ(buildText, c.buildText);
    EXPECT_EQ(copyright, c.copyright);
  }
}

TEST(VersionInfoTest, FileWithoutVersionDataGivesEmptyTexts) {
  // /bin/sh carries no version data, so every getter gives an empty result and the caller's build
  // text stays.
  TVersionInfo info("/bin/sh");
  EXPECT_FALSE(info.Valid());
  EXPECT_EQ(info.GetFileVersion(), "");
  EXPECT_EQ(info.GetTranslationText(), "");
  EXPECT_FALSE(info.GetFixedInfo());
  std::string fileVersion = "x", buildText = "keep", copyright = "x";
  GetVersionInfoTexts(info, fileVersion, buildText, copyright);
  EXPECT_EQ(fileVersion, "");
  EXPECT_EQ(buildText, "keep");
  EXPECT_EQ(copyright, "");
  EXPECT_FALSE(TVersionInfo("/no/such/file").Valid());
}

TEST(VersionInfoTest, RunningProgramUsesTheGeneratedConstants) {
  TVersionInfo info("/proc/self/exe");
  ASSERT_TRUE(info.Valid());
  EXPECT_EQ(info.GetFileVersion(), build::kVersionText);
  EXPECT_EQ(info.GetValue("ProductName"), build::kProductName);
  EXPECT_EQ(info.GetTranslationText(), "040904E4");
  uint32_t ms = 0, ls = 0;
  info.GetFileVersionNumbers(ms, ls);
  // The MS word packs major into the high 16 bits and minor into the low; the LS word packs patch
  // and build the same way.
  EXPECT_EQ(ms, (static_cast<uint32_t>(build::kVersionMajor) << 16) | build::kVersionMinor);
  EXPECT_EQ(ls, (static_cast<uint32_t>(build::kVersionPatch) << 16) | build::kVersionBuild);

  std::string fileVersion, buildText = "keep", copyright;
  // GetExeVersionInfo reads the running program, so it must agree with the info read above.
  GetExeVersionInfo(fileVersion, buildText, copyright);
  EXPECT_EQ(fileVersion, build::kVersionText);
}

}  // namespace
}  // namespace kuvo
