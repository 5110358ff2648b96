// The built-in XSLT processor against xsltproc, and what it refuses.
#include <gtest/gtest.h>

#include <chrono>

#include "Renderer.h"
#include "StorageTestSupport.h"
#include "XsltRunner.h"

namespace kuvo::test {
namespace {

// The style sheets are copied into work/. secret.xml and outside.xsl sit one level above, in dir_,
// as the targets of the reads the runner must refuse.
class XsltRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is needed because every path is built as work_ + name.
    work_ = dir_ / "work/";
    CopyData({"report.xsl", "report-input.xml", "import-main.xsl", "import-lib.xsl", "lookup.xml",
              "broken.xsl", "not-xml.xsl", "write-file.xsl", "read-outside.xsl", "read-network.xsl",
              "import-outside.xsl", "copy.xsl", "text-value.xsl"},
             work_);
    dir_.Write("secret.xml", "<secret>TOP-SECRET</secret>");
    // A working style sheet that lies outside work/.
    dir_.Write("outside.xsl", ReadFile(StorageDataDir() + "/import-lib.xsl"));
  }
  TempDir dir_;
  std::string work_;
};

TEST_F(XsltRunnerTest, MatchesXsltproc) {
  struct Case {
    const char* xsl;
    const char* input;
    const char* expectInside;
  };
  // Each case must match xsltproc byte for byte and contain a known piece of text: a formatted
  // number, a value from an imported lookup, an escaped ampersand, and a text value.
  const Case cases[] = {
      {"report.xsl", "report-input.xml", "1,904.00"},
      {"import-main.xsl", "report-input.xml", "from-lookup"},
      {"copy.xsl", "report-input.xml", "claims &amp; abstract"},
      {"text-value.xsl", "report-input.xml", "basic fee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xsl);
    const std::string ours = work_ + "ours.out", theirs = work_ + "theirs.out";
    TXsltResult result = RunBuiltinXslt(work_ + c.input, work_ + c.xsl, ours);
    ASSERT_TRUE(result.ok) << result.error;
    // xsltproc takes the style sheet first, the reverse of RunBuiltinXslt's input, style sheet,
    // output order.
    ASSERT_EQ(0, RunXsltproc(work_ + c.xsl, work_ + c.input, theirs));
    EXPECT_EQ(ReadFile(theirs), ReadFile(ours));
    EXPECT_NE(std::string::npos, ReadFile(ours).find(c.expectInside)) << ReadFile(ours);
  }
}

TEST_F(XsltRunnerTest, RefusesAndLeavesTheOutputAlone) {
  struct Case {
    const char* name;
    std::string xsl;
    std::string input;
  };
  dir_.Write("work/malformed.xml", "<application><item></application>");
  const Case cases[] = {
      {"broken expression", work_ + "broken.xsl", work_ + "report-input.xml"},
      {"style sheet not XML", work_ + "not-xml.xsl", work_ + "report-input.xml"},
      {"missing style sheet", work_ + "none.xsl", work_ + "report-input.xml"},
      {"missing input", work_ + "copy.xsl", work_ + "none.xml"},
      {"malformed input", work_ + "copy.xsl", work_ + "malformed.xml"},
      {"writes a file", work_ + "write-file.xsl", work_ + "report-input.xml"},
      {"reads outside its folder", work_ + "read-outside.xsl", work_ + "report-input.xml"},
      {"reads the network", work_ + "read-network.xsl", work_ + "report-input.xml"},
      {"imports from outside", work_ + "import-outside.xsl", work_ + "report-input.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is refilled with "previous" before each case, so any truncation or partial write
    // by a refused run shows up.
    const std::string out = dir_.Write("work/result.xml", "previous");
    TXsltResult result = RunBuiltinXslt(c.input, c.xsl, out);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ("previous", ReadFile(out));
  }
  // written.xml must exist in neither folder, which shows that write-file.xsl wrote nothing.
  EXPECT_FALSE(Exists(work_ + "written.xml"));
  EXPECT_FALSE(Exists(dir_ / "written.xml"));
}

TEST_F(XsltRunnerTest, EntitiesOfTheInputAreNeitherLoadedNorExpanded) {
  // An external entity naming a file outside, and nested internal entities
  // (a billion references if expanded).
  std::string laughs = "<!DOCTYPE x [<!ENTITY s SYSTEM \"../secret.xml\"><!ENTITY a \"hahahahaha\">";
  const char* prev = "a";
  const char* names[] = {"b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const char* n : names) {
    // Each of b through j repeats the previous entity ten times. j therefore stands for 10^9
    // copies of a, or 10^10 characters.
    laughs += std::string("<!ENTITY ") + n + " \"&" + prev + ";&" + prev + ";&" + prev + ";&" + prev +
              ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";\">";
    prev = n;
  }
  laughs += "]><x>&s;&j;</x>";
  const std::string in = dir_.Write("work/entities.xml", laughs);
  const auto start = std::chrono::steady_clock::now();
  TXsltResult result = RunBuiltinXslt(in, work_ + "text-value.xsl", work_ + "entities.out");
  // The 30 s bound catches an expansion even when the run ends up failing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Refusing the input passes. An accepted run must not contain the secret and must stay under
  // 1000 bytes.
  if (result.ok) {
    const std::string out = ReadFile(work_ + "entities.out");
    EXPECT_EQ(std::string::npos, out.find("TOP-SECRET")) << out;
    EXPECT_LT(out.size(), 1000u);
  }
}

TEST_F(XsltRunnerTest, XalanDocumentsGoToTheExternalProcessor) {
  const TExternalCommand xalan{{ToolsDir() + "/xslt-run.sh"}, std::chrono::milliseconds(60000)};
  const TExternalCommand missing{{dir_ / "no-such-processor"}, std::chrono::milliseconds(5000)};
  struct Case {
    const char* parser;
    const TExternalCommand* command;
    bool ok;
  };
  // "xalan" in any case goes to the external command, so a missing one fails. An empty parser or
  // "builtin" uses the built-in processor and never touches the command.
  const Case cases[] = {{"xalan", &xalan, true},   {"XALAN", &xalan, true},
                        {"xalan", &missing, false}, {"", &missing, true},
                        {"builtin", &missing, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parser) + (c.command == &xalan ? " script" : " missing"));
    // The old output is removed so that Exists reflects only this run.
    std::remove((work_ + "x.out").c_str());
    TXsltResult result =
        RunXsltDocument(c.parser, work_ + "report-input.xml", work_ + "report.xsl", work_ + "x.out", *c.command);
    EXPECT_EQ(c.ok, result.ok) << result.error;
    EXPECT_EQ(c.ok, Exists(work_ + "x.out"));
  }
}

}  // namespace
}  // namespace kuvo::test
