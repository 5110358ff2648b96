/*
 * Checks RunRenderer, RunXsltProcessor, RendererCommand and XsltCommand against scripts from the
 * test tools folder: a fake renderer whose first argument picks its behaviour, and wrappers that
 * run fop and xsltproc. The fixture lays out an input XML, an XSL-FO stylesheet and a PDF target
 * whose names hold quotes, blanks and shell syntax, so every check also shows that each name
 * travels as one whole argument. The fake dumps its working folder and arguments into cmd_dump.log
 * and may write logs and a PDF. The tests compare that dump and follow which logs RunRenderer
 * deletes or renames once the run ends. Cases cover a clean run, a failing exit, no output, a time
 * limit, a missing program and missing inputs.
 */
#include "Renderer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "TempDir.h"

namespace kuvo {
namespace {

using std::chrono::milliseconds;
using test::ReadFile;
using test::TempDir;

// The tools folder comes from the build as KUVO_TEST_TOOLS; every script path below is built from
// it.
const std::string kTools = KUVO_TEST_TOOLS;
const std::string kFake = kTools + "/fake-renderer.sh";

// Its one paragraph is what the XSLT test later looks for in its output.
constexpr const char* kXml = "<?xml version=\"1.0\"?><doc><p>Hello renderer</p></doc>\n";
// Puts doc/p on the first page and forces a page break before a second block, so a real render
// gives exactly two pages, which the pdfinfo check counts.
constexpr const char* kFoXsl = R"(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:fo="http://www.w3.org/1999/XSL/Format">
  <xsl:template match="/">
    <fo:root>
      <fo:layout-master-set>
        <fo:simple-page-master master-name="A4" page-height="29.7cm" page-width="21cm" margin="2cm">
          <fo:region-body/>
        </fo:simple-page-master>
      </fo:layout-master-set>
      <fo:page-sequence master-reference="A4">
        <fo:flow flow-name="xsl-region-body">
          <fo:block><xsl:value-of select="doc/p"/></fo:block>
          <fo:block break-before="page">second page</fo:block>
        </fo:flow>
      </fo:page-sequence>
    </fo:root>
  </xsl:template>
</xsl:stylesheet>
)";
// Plain XML output that wraps the text of doc/p in an out element, for the xsltproc test.
constexpr const char* kTextXsl = R"(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/"><out><xsl:value-of select="doc/p"/></out></xsl:template>
</xsl:stylesheet>
)";

// Splits on '\n' without keeping the breaks; a trailing newline adds no empty last line because
// the loop stops once pos reaches the end, and empty text gives an empty vector: "a\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// A work folder whose name and files carry quotes, blanks and shell syntax:
// nothing of it may reach a shell or split into more arguments.
class RendererTest : public ::testing::Test {
 protected:
  // The stylesheet lies outside work_ with "$(touch pwned)" in its name, so a shell expanding it
  // would leave a file that the first test looks for; pdf_ only names a file in work_ and nothing
  // creates it here.
  void SetUp() override {
    work_ = dir_ / "work 'a' \"b\"";
    xml_ = dir_.Write("work 'a' \"b\"/in put's \"x\".xml", kXml);
    xsl_ = dir_.Write("style $(touch pwned); x.xsl", kFoXsl);
    pdf_ = work_ + "/out \"it's\" ; rm -rf x.pdf";
  }
  // The mode travels as the script's first argument; 20 s is the default limit.
  TExternalCommand Fake(const std::string& mode, milliseconds timeout = milliseconds(20000)) {
    return TExternalCommand{{kFake, mode}, timeout};
  }
  // A log under its own name in work_, the PDF's folder, where the renderer runs.
  std::string Log(const std::string& name) const { return work_ + "/" + name; }
  // The kept name is the PDF's file name, "_" and the log name, e.g. out "it's" ; rm -rf
  // x.pdf_fop_low.log.
  std::string RenamedLog(const std::string& name) const {
    return work_ + "/" + ExtractFileName(pdf_) + "_" + name;
  }

  TempDir dir_;
  std::string work_, xml_, xsl_, pdf_;
};

// An empty or all-blank parameter adds no -par option; any other is passed after "-par" exactly as
// given, blanks and quotes included, as one argument.
TEST_F(RendererTest, PassesOptionsAndFileNamesAsWholeArguments) {
  struct Case {
    const char* param;
    std::vector<std::string> parOption;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {" a=1 b=\"two words\" ", {"-par", " a=1 b=\"two words\" "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("param [") + c.param + "]");
    // The last argument false keeps the logs by renaming them, which is why the dump is read under
    // its renamed name.
    ASSERT_TRUE(RunRenderer(Fake("ok"), xml_, xsl_, pdf_, c.param, false));
    // The fake first reports its working folder, which is the PDF's folder.
    std::vector<std::string> expected = {"cwd:" + work_};
    expected.insert(expected.end(), c.parOption.begin(), c.parOption.end());
    // The fixed options come next: -psm all -w with the page count file in the work folder, then
    // -xsl, -xml and -pdf, each followed by one whole path.
    for (std::string a : {"-psm", "all", "-w"}) expected.push_back(a);
    for (const std::string& a : {work_ + "/pagecount.xml", std::string("-xsl"), xsl_,
                                 std::string("-xml"), xml_, std::string("-pdf"), pdf_})
      expected.push_back(a);
    EXPECT_EQ(Lines(ReadFile(RenamedLog("cmd_dump.log"))), expected);
    // Both renamed logs go, since a taken name would keep the next case's log under its old name.
    std::filesystem::remove(RenamedLog("cmd_dump.log"));
    std::filesystem::remove(RenamedLog("fop_low.log"));
  }
  // Neither the temp folder nor the work folder holds the file that expanding the stylesheet's
  // name would make.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(work_ + "/pwned"));
}

// Only a run that ended well, left no high-level log and wrote the PDF counts.
TEST_F(RendererTest, ResultFollowsTheRun) {
  struct Case {
    const char* name;
    TExternalCommand command;
    bool expected;
  } cases[] = {
      {"ok", Fake("ok"), true},
      {"high-level log left", Fake("high"), false},
      {"non-zero exit code", Fake("fail"), false},
      {"exit 0 without a PDF", Fake("silent"), false},
      {"time limit", Fake("hang", milliseconds(300)), false},
      {"program missing", {{kTools + "/no-such-renderer"}, milliseconds(5000)}, false},
      {"empty command", {{}, milliseconds(5000)}, false},
  };
  // Every failure, even a missing program, an empty command or a run stopped at its 300 ms limit,
  // must come back as false rather than an exception.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A PDF left from the previous case must not be taken as this case's output.
    std::filesystem::remove(pdf_);
    EXPECT_EQ(RunRenderer(c.command, xml_, xsl_, pdf_, "", true), c.expected);
    // With deletion on, the page count file and the high-level log are gone after every run,
    // whether it succeeded or not.
    EXPECT_FALSE(FileExists(Log("pagecount.xml")));
    EXPECT_FALSE(FileExists(Log("fop_high.log")));
  }
}

// A PDF already at the target, longer than the one the fake writes, does not make a run that
// writes nothing count as a success; the next good run still succeeds over it.
TEST_F(RendererTest, StalePdfIsNotTakenForANewOne) {
  dir_.Write("work 'a' \"b\"/" + ExtractFileName(pdf_), "%PDF old and stale, longer than new");
  EXPECT_FALSE(RunRenderer(Fake("silent"), xml_, xsl_, pdf_, "", true));
  EXPECT_TRUE(RunRenderer(Fake("ok"), xml_, xsl_, pdf_, "", true));
}

// With the stylesheet or the XML missing, RunRenderer returns false without starting the command:
// no PDF and no dump under either name.
TEST_F(RendererTest, MissingInputStartsNothing) {
  EXPECT_FALSE(RunRenderer(Fake("ok"), xml_, dir_ / "missing.xsl", pdf_, "", false));
  EXPECT_FALSE(RunRenderer(Fake("ok"), dir_ / "missing.xml", xsl_, pdf_, "", false));
  EXPECT_FALSE(FileExists(pdf_));
  EXPECT_FALSE(FileExists(Log("cmd_dump.log")));
  EXPECT_FALSE(FileExists(RenamedLog("cmd_dump.log")));
}

TEST_F(RendererTest, LogsAreDeletedOrRenamedWithoutReplacing) {
  // With deletion on, none of the three logs is left, under its own name or a renamed one.
  ASSERT_TRUE(RunRenderer(Fake("ok"), xml_, xsl_, pdf_, "", true));
  for (const char* log : {"fop_low.log", "fop_high.log", "cmd_dump.log"}) {
    EXPECT_FALSE(FileExists(Log(log))) << log;
    EXPECT_FALSE(FileExists(RenamedLog(log))) << log;
  }

  // A taken new name keeps the log under its old name; a missing log is skipped.
  dir_.Write("work 'a' \"b\"/" + ExtractFileName(pdf_) + "_fop_low.log", "earlier run");
  // Logs are kept this time; the renamed fop_low.log name is taken, so the old file keeps "earlier
  // run" and the new log stays under its own name, while fop_high.log, absent after this mode,
  // gives no renamed file.
  ASSERT_TRUE(RunRenderer(Fake("ok"), xml_, xsl_, pdf_, "", false));
  EXPECT_EQ(ReadFile(RenamedLog("fop_low.log")), "earlier run");
  EXPECT_EQ(ReadFile(Log("fop_low.log")), "low-level messages\n");
  EXPECT_TRUE(FileExists(RenamedLog("cmd_dump.log")));
  EXPECT_FALSE(FileExists(Log("cmd_dump.log")));
  EXPECT_FALSE(FileExists(RenamedLog("fop_high.log")));
}

// RendererCommand reads [Location]: JAVA_HOME with "\" turned into "/" and bin/java appended, with
// no doubled delimiter from its trailing "\". FOPParam is split into arguments with quotes
// grouping blanks. ExternalProgramTimeout is in seconds, with 0 or a non-number giving 600 s, and
// a missing JAVA_HOME gives bare java.
TEST_F(RendererTest, JavaCommandComesFromTheSettings) {
  struct Case {
    const char* settings;
    std::vector<std::string> prefix;
    long long seconds;
  } cases[] = {
      {"[Location]\nJAVA_HOME=@\\jre\\\nFOPParam=-jar \"my fop.jar\" "
       "-q\nExternalProgramTimeout=5\n",
       {"@/jre/bin/java", "-jar", "my fop.jar", "-q"},
       5},
      {"[Location]\nFOPParam=\nExternalProgramTimeout=0\n", {"java"}, 600},
      {"[Location]\nExternalProgramTimeout=soon\n", {"java"}, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each "@" in the settings and in the expected prefix becomes the temp folder's path.
    const std::string conf = dir_.Write("app.conf", ReplaceAll(c.settings, "@", dir_.path()));
    TExternalCommand command = RendererCommand(conf);
    std::vector<std::string> expected;
    for (const auto& p : c.prefix) expected.push_back(ReplaceAll(p, "@", dir_.path()));
    EXPECT_EQ(command.prefix, expected);
    EXPECT_EQ(command.timeout, std::chrono::seconds(c.seconds));
  }
  // XsltCommand takes XalanParam the same way: java, then the split arguments.
  dir_.Write("x.conf", "[Location]\nXalanParam=-cp \"a b.jar\" Process\n");
  EXPECT_EQ(XsltCommand(dir_ / "x.conf").prefix,
            (std::vector<std::string>{"java", "-cp", "a b.jar", "Process"}));
}

// The real renderer, Debian's fop behind a wrapper that adapts the options.
TEST_F(RendererTest, RealFopRendersIntoQuotedNames) {
  const TExternalCommand fop{{kTools + "/fop-render.sh"}, milliseconds(120000)};
  // Logs are kept, so the low-level log is found under its renamed name below.
  ASSERT_TRUE(RunRenderer(fop, xml_, xsl_, pdf_, "", false));
  const std::string info = dir_ / "pdfinfo.txt";
  // pdfinfo writes to a file whose Pages line must read 2, matching the page break in kFoXsl.
  ASSERT_TRUE(RunProcess({"pdfinfo", pdf_}, "", milliseconds(20000), info).Succeeded());
  EXPECT_NE(ReadFile(info).find("Pages:           2"), std::string::npos) << ReadFile(info);
  EXPECT_FALSE(FileExists(Log("pagecount.xml")));
  EXPECT_TRUE(FileExists(RenamedLog("fop_low.log")));

  // A broken stylesheet: fop fails and the wrapper leaves its high-level log.
  const std::string broken = dir_.Write("broken.xsl", "<xsl:stylesheet version=\"1.0\"");
  // Without this the PDF from the good run could stand in for the failed one.
  std::filesystem::remove(pdf_);
  EXPECT_FALSE(RunRenderer(fop, xml_, broken, pdf_, "", true));
  EXPECT_FALSE(FileExists(Log("fop_high.log")));
}

// The stylesheet's name and the output's name carry quotes and "$(x)", which must reach xsltproc
// unchanged.
TEST_F(RendererTest, XsltProcessorRunsXsltproc) {
  const TExternalCommand xslt{{kTools + "/xslt-run.sh"}, milliseconds(20000)};
  const std::string style = dir_.Write("text \"style\" $(x).xsl", kTextXsl);
  const std::string out = work_ + "/result 'q' \"r\".xml";
  EXPECT_TRUE(RunXsltProcessor(xml_, style, out, xslt));
  EXPECT_NE(ReadFile(out).find("<out>Hello renderer</out>"), std::string::npos) << ReadFile(out);

  struct Case {
    const char* name;
    std::string in, xsl;
  } failures[] = {
      {"missing input", dir_ / "none.xml", style},
      {"missing stylesheet", xml_, dir_ / "none.xsl"},
      {"broken stylesheet", xml_, dir_.Write("broken.xsl", "<xsl:stylesheet")},
  };
  // Each failing case returns false and leaves no file at its target.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ / (std::string(c.name) + ".xml");
    EXPECT_FALSE(RunXsltProcessor(c.in, c.xsl, target, xslt));
    EXPECT_FALSE(FileExists(target));
  }
  // A command that outlasts its 300 ms limit, here the fake in hang mode, also gives false.
  EXPECT_FALSE(RunXsltProcessor(xml_, style, dir_ / "t.xml",
                                TExternalCommand{{kFake, "hang"}, milliseconds(300)}));
}

}  // namespace
}  // namespace kuvo
