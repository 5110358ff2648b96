/*
 * Checks a named resource store: RegisterResource adds bytes under a name that is later found
 * whatever its letter case, and a later registration shadows an earlier one. GetResourceText turns
 * a resource into lines each ended by CRLF, while GetResourceStream appends its raw bytes to a
 * string or stream. GetLibraryResourceStream reads the store when the module name is empty, or
 * else files that the codec.cmake build step embedded into a shared library. The last test runs
 * that step through cmake on an empty and a missing folder.
 */
#include "Resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "ChildProcess.h"
#include "TempDir.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// LF, CRLF and a lone CR each end one line, LF then CR makes two breaks, the last line gains a
// break and a zero byte ends the text.
TEST(ResourcesTest, TextSplitsLinesAndEndsEachWithCrLf) {
  struct Case {
    const char* name;
    std::string bytes, text;
  } cases[] = {
      {"last line without break", "a\nb", "a\r\nb\r\n"},
      {"CR LF", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone CR", "a\rb", "a\r\nb\r\n"},
      {"LF CR is two breaks", "a\n\rb", "a\r\n\r\nb\r\n"},
      {"empty lines kept", "\n\nx", "\r\n\r\nx\r\n"},
      {"zero byte ends the text", std::string("a\nb\0c\n", 6), "a\r\nb\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name per case keeps one case's bytes from shadowing another's.
    std::string name = std::string("TestText_") + c.name;
    RegisterResource(name, c.bytes);
    // The target is replaced, not appended to, unlike the stream readers below.
    std::string text = "untouched";
    ASSERT_TRUE(GetResourceText(name, text));
    EXPECT_EQ(text, c.text);
  }
}

TEST(ResourcesTest, MissingResourceLeavesTheTargetsUntouched) {
  std::string text = "untouched", stream = "head";
  EXPECT_FALSE(GetResourceText("NoSuchResource_xml", text));
  EXPECT_FALSE(GetResourceStream("NoSuchResource_xml", stream));
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(stream, "head");
}

TEST(ResourcesTest, StreamsAppendTheBytes) {
  RegisterResource("TestForm_tfm", std::string("obj\0ect", 7));
  std::string stream = "head";
  ASSERT_TRUE(GetResourceStream("testform_TFM", stream));  // letter case ignored
  EXPECT_EQ(stream, std::string("headobj\0ect", 11));
  std::ostringstream out;
  out << "x";
  ASSERT_TRUE(GetResourceStream("TestForm_tfm", out));
  EXPECT_EQ(out.str(), std::string("xobj\0ect", 8));
  std::string viaLibrary;
  // An empty module name reads the store; the 7 bytes include the zero byte.
  ASSERT_TRUE(GetLibraryResourceStream("", "TestForm_tfm", viaLibrary));
  EXPECT_EQ(viaLibrary.size(), 7u);
  // A later registration shadows the earlier one.
  RegisterResource("TESTFORM_TFM", "new");
  EXPECT_EQ(*FindResource("TestForm_tfm"), "new");
}

TEST(ResourcesTest, EmbeddedFilesAreFoundByName) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  } cases[] = {
      {"plebl", "<rows>\n  <row/>\n</rows>"},
      {"PLEBL_xml", "<rows>\n  <row/>\n</rows>"},
      {"FormMain_tfm", "object FormMain\nend"},
      {"formmain_png", "PNG"},
      {"FormMain", "PNG"},  // both match by stem: the first in name order
      {"Empty", ""},
      {"Say \"hi\"", "quoted"},  // from a subfolder; the name needs no escaping
      {"bytes", "caf\xE9"},
      {"plebl.xml", std::nullopt},
      {"", std::nullopt},
      {"gitkeep", std::nullopt},
      {"sub", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "";
    // Both the bare stem and the stem with its suffix after "_" find a file; a dotted name, an
    // empty name and a folder do not.
    bool found = GetLibraryResourceStream(KUVO_TEST_RESOURCE_MODULE, c.name, stream);
    EXPECT_EQ(found, c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(stream, *c.bytes);
    }
  }
  std::string stream;
  // A missing module or a library without the resource table gives false and leaves the stream
  // untouched.
  EXPECT_FALSE(GetLibraryResourceStream("/no/such/module.so", "plebl", stream));
  EXPECT_FALSE(GetLibraryResourceStream("libz.so.1", "plebl", stream));  // no resource table
  EXPECT_TRUE(stream.empty());
}

TEST(ResourcesTest, BuildStepHandlesAnEmptyOrMissingFolder) {
  test::TempDir dir;
  for (std::string folder : {dir.path(), dir / "missing"}) {
    SCOPED_TRACE(folder);
    std::string out = dir / "out.cpp";
    // Runs codec.cmake in cmake's script mode; with no files the generated code must set the count
    // to 0.
    TProcessResult r = RunProcess({KUVO_CMAKE_COMMAND, "-DRESOURCE_DIR=" + folder,
                                   "-DRESOURCE_OUTPUT=" + out, "-P",
                                   std::string(KUVO_SOURCE_DIR) + "/src/lib/u3/codec.cmake"},
                                  "", 30s);
    ASSERT_TRUE(r.Succeeded()) << r.error;
    std::string code = test::ReadFile(out);
    EXPECT_NE(code.find("*count = 0;"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace kuvo
