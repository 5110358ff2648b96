// Output generation and export: data.xml through the package style sheet
// into internal.xml, the XML documents in index order, the header values,
// and the export with the renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "FileUtils.h"
#include "PluginXMLManager.h"
#include "Renderer.h"
#include "StorageTestSupport.h"
#include "User.h"
#include "VarList.h"
#include "XMLFileManager.h"
#include "Zip.h"
#include "o3Application.h"

namespace kuvo::test {
namespace {

// Fixture built on a package session. config/xslt holds the package sheet, renamed to
// kuvoport_AF.xslt, and summary.xsl; config/xfo holds page.xfo; the work folder holds appdata.xml.
// Header values are set on the application so internal.xml can be checked for them.
class OutputGenerationTest : public PackageSessionTest {
 protected:
  void SetUp() override {
    PackageSessionTest::SetUp();
    CopyData({"package.xslt", "summary.xsl"}, dir_ / "config/xslt/");
    // FailuresAndAbsences removes and rewrites this same name to mean "no sheet" or "broken
    // sheet", so every case goes through kuvoport_AF.xslt.
    std::filesystem::rename(dir_ / "config/xslt/package.xslt", dir_ / "config/xslt/kuvoport_AF.xslt");
    dir_.Write("config/xfo/page.xfo", "<fo/>");
    // The external processor notes each output it is asked for.
    xalanScript_ = dir_.Write("bin/xalan.sh", "#!/bin/sh\nfor a; do last=$a; done\n"
                                              "basename \"$last\" >> '" + dir_ / "order.txt" + "'\n"
                                              "exec '" + ToolsDir() + "/xslt-run.sh' \"$@\"\n");
    // The script must be executable for the external command to start it.
    RunShell("chmod +x '" + xalanScript_ + "'");
    CopyData({"appdata.xml"}, work_);
    // These four values reappear in internal.xml as localize, formtype-int, formcode and
    // formbuild.
    App().SetLocalize("3");
    App().SetFormTypeInt("12");
    App().SetFormCode("EP");
    App().SetFormBuild("77");
  }
  To3Application& App() { return *user_->Application; }
  // A fresh command is built on every call, with a sixty-second limit on each external transform.
  TExternalCommand Xalan() const { return {{xalanScript_}, std::chrono::milliseconds(60000)}; }
  std::string xalanScript_;
  // One manager serves every case and call of a test, so state it keeps between calls carries over
  // from case to case.
  TPluginXMLManager manager_;
};

TEST_F(OutputGenerationTest, GeneratesTheDocumentsInIndexOrder) {
  // 'F' and 4 become formstatus and attachcount in internal.xml.
  TOutputResult result = manager_.GenerateOutputDocuments(App(), Xalan(), work_, 'F', 4);
  ASSERT_EQ(TOutputKind::kDone, result.kind) << result.message;
  // order.txt lists outputs in the order the processor was asked for them. nine.xml before ten.xml
  // shows index 9 is sorted before 10 by number; compared as text, "10" would come before "9".
  EXPECT_EQ("nine.xml\nten.xml\n", ReadFile(dir_ / "order.txt")) << "10 after 9";
  EXPECT_NE(std::string::npos, ReadFile(work_ + "nine.xml").find("<summary of=\"app\">Typed title</summary>"));
  // The built-in processor transforms data.xml, whatever infile says.
  EXPECT_NE(std::string::npos, ReadFile(work_ + "builtin.xml").find("<summary of=\"app\">Typed title</summary>"));
  // outside.xml would land in dir_ itself, one level above work_ (dir_/work/), so the document is
  // never produced.
  EXPECT_FALSE(Exists(dir_ / "outside.xml")) << "an outfile outside the folder is skipped";
  const std::string internal = ReadFile(work_ + "internal.xml");
  EXPECT_NE(std::string::npos,
            internal.find("<title>Typed title</title><localize>3</localize><formstatus>F</formstatus>"
                          "<attachcount>4</attachcount><formtype-int>12</formtype-int><formcode>EP</formcode>"
                          "<formbuild>77</formbuild></internal>"))
      << internal;
  // Copies of kuvoport_AF.xslt and page.xfo made into work_ during generation are deleted again,
  // while data.xml stays.
  EXPECT_FALSE(Exists(work_ + "kuvoport_AF.xslt")) << "config copies are removed";
  EXPECT_FALSE(Exists(work_ + "page.xfo"));
  EXPECT_TRUE(Exists(work_ + "data.xml"));
}

TEST_F(OutputGenerationTest, FailuresAndAbsences) {
  struct Case {
    const char* name;
    const char* packageSheet;  // content of the package style sheet; "" = none
    TOutputKind kind;
  };
  // Each case's expected kind: a missing sheet still counts as kDone, while an XPath syntax error
  // or unparsable XML gives kFailed.
  const Case cases[] = {
      {"no package style sheet", "", TOutputKind::kDone},
      {"broken package style sheet", "<xsl:stylesheet version=\"1.0\" "
                                     "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template "
                                     "match=\"/\"><xsl:value-of select=\"((\"/></xsl:template></xsl:stylesheet>",
       TOutputKind::kFailed},
      {"not XML", "<xsl:stylesheet", TOutputKind::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first makes the "" case mean no sheet at all, not the one left by the previous
    // case.
    std::filesystem::remove(dir_ / "config/xslt/kuvoport_AF.xslt");
    if (*c.packageSheet) dir_.Write("config/xslt/kuvoport_AF.xslt", c.packageSheet);
    // Each case starts from a known internal.xml. Whatever the outcome, the file must keep this
    // content, so neither a missing nor a failing sheet overwrites it.
    const std::string before = dir_.Write("work/internal.xml", "<internal><earlier/></internal>");
    TOutputResult result = manager_.GenerateOutputDocuments(App(), Xalan(), work_, 'T', 0);
    EXPECT_EQ(c.kind, result.kind);
    // A message is set exactly when the kind is kFailed.
    EXPECT_EQ(c.kind == TOutputKind::kFailed, !result.message.empty());
    EXPECT_EQ("<internal><earlier/></internal>", ReadFile(work_ + "internal.xml")) << "internal.xml as it was";
  }
  // dir_/none/ is never created, so generation reports kNoWorkFolder.
  EXPECT_EQ(TOutputKind::kNoWorkFolder,
            manager_.GenerateOutputDocuments(App(), Xalan(), dir_ / "none/", 'F', 0).kind);
}

// internal.xml from the last run lists old outputs. Only the one inside work_ is deleted; the
// relative ../victim.pdf and the absolute path to the same file leave it untouched.
TEST_F(OutputGenerationTest, OutputsOfTheLastRunAreDeletedOnlyInsideTheFolder) {
  const std::string victim = dir_.Write("victim.pdf", "keep me");
  dir_.Write("work/old.pdf", "old");
  dir_.Write("work/internal.xml",
             "<internal><pdf-documents><doc outfile=\"old.pdf\"/><doc outfile=\"../victim.pdf\"/>"
             "<doc outfile=\"" + victim + "\"/></pdf-documents></internal>");
  manager_.GenerateOutputDocuments(App(), Xalan(), work_, 'F', 0);
  EXPECT_FALSE(Exists(work_ + "old.pdf"));
  EXPECT_EQ("keep me", ReadFile(victim));
}

TEST_F(OutputGenerationTest, ExportPackage) {
  struct Case {
    const char* name;
    bool asZip;
    const char* mode;  // fake renderer mode
    uint16_t result;
    bool callback;
  };
  // In these expectations the 0x100 bit is set in every zip case, and the low byte is 1 only when
  // rendering succeeded. A Client._Callback is queued only in the failing cases.
  const Case cases[] = {
      {"zip", true, "ok", 0x101, false},
      {"folder", false, "ok", 0x001, false},
      {"renderer fails", true, "fail", 0x100, true},
      {"renderer hangs", false, "hang", 0x000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds work_ and its package description, so nothing from the previous case's
    // export carries over.
    std::filesystem::remove_all(work_);
    CopyData({"appdata.xml"}, work_);
    dir_.Write("work/package-data.xml", "<p><d file=\"body.pdf\"/></p>");
    // The fake renderer runs in the case's mode with a three-second limit, which is what ends the
    // "hang" case.
    user_->Options().FOPCommand = {{ToolsDir() + "/fake-renderer.sh", c.mode}, std::chrono::milliseconds(3000)};
    user_->Options().XalanCommand = Xalan();
    user_->Output().Clear();
    std::string exportName;
    const uint16_t result =
        manager_.ExportPackage(*user_, c.asZip, "C:\\Users\\me\\EP-0001.zip", exportName, "Done");
    EXPECT_EQ(c.result, result);
    EXPECT_EQ("EP-0001.zip", exportName);
    bool sawCallback = false;
    std::string sent;  // the server file of the transfer's first step
    for (int i = 0; i < user_->Output().Count(); ++i) {
      if (user_->Output().Names(i) == "Client._Callback") sawCallback = true;
      if (user_->Output().Names(i) == "Client._ReceiveFile")
        sent = user_->Output().Objects(i).Value().ArrayElements().at(1).ToText();
    }
    // The archive is checked only for zip exports whose low byte shows success. unzip -t tests its
    // integrity and returns 0 when it is sound.
    if (c.asZip && (result & 0xFF)) {
      EXPECT_EQ("EP-0001.zip", ExtractFileName(sent));
      EXPECT_EQ(0, RunShell("unzip -tq '" + sent + "' >/dev/null"));
    }
    EXPECT_EQ(c.callback, sawCallback);
  }
}

// The exported archive holds every file of the package, whatever the
// client names it: an archive named like a work file (the attached
// claims.pdf, the rendered body.pdf) packs that file too.
TEST_F(OutputGenerationTest, ExportEntries) {
  // The first name fills expected after checking that the three package files are present. Every
  // later name must give the same sorted entries, so the archive's own name never changes what it
  // packs.
  std::vector<std::string> expected;
  for (const char* name : {"EP-0001.zip", "claims.pdf", "body.pdf", "package-data.xml"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(work_);
    CopyData({"appdata.xml"}, work_);
    dir_.Write("work/claims.pdf", "%PDF-1.4 claims");
    dir_.Write("work/package-data.xml", "<p><d file=\"body.pdf\"/><d file=\"claims.pdf\"/></p>");
    user_->Options().FOPCommand = {{ToolsDir() + "/fake-renderer.sh", "ok"}, std::chrono::milliseconds(3000)};
    user_->Options().XalanCommand = Xalan();
    user_->Output().Clear();
    std::string exportName;
    // 0x101: zip export, rendering succeeded.
    ASSERT_EQ(0x101, manager_.ExportPackage(*user_, true, std::string("C:\\out\\") + name, exportName, "Done"));
    std::string sent;
    for (int i = 0; i < user_->Output().Count(); ++i)
      if (user_->Output().Names(i) == "Client._ReceiveFile")
        sent = user_->Output().Objects(i).Value().ArrayElements().at(1).ToText();
    ASSERT_EQ(name, ExtractFileName(sent));
    TStringList entries;
    ListZipEntries(sent, entries, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < entries.Count(); ++i) got.push_back(entries.Strings(i));
    std::sort(got.begin(), got.end());
    if (expected.empty()) {
      for (const char* file : {"body.pdf", "claims.pdf", "package-data.xml"})
        EXPECT_NE(std::find(got.begin(), got.end(), file), got.end()) << file;
      expected = got;
    }
    EXPECT_EQ(expected, got);
    // Packing an archive named claims.pdf must not overwrite or remove the work file of that name.
    EXPECT_EQ("%PDF-1.4 claims", ReadFile(work_ + "claims.pdf")) << "the work file stays";
  }
}

// The export counts as done only when every PDF document of the package was
// rendered, not when the main one (id 0) alone was.
class ExportSuccess : public OutputGenerationTest {
 protected:
  // A second PDF document, annex.pdf, beside the main body.pdf; a renderer
  // that fails for the named output and renders every other one.
  void SetUp() override {
    OutputGenerationTest::SetUp();
    // The annex doc, with index 3 and id 4, is inserted right after the body doc's attributes. The
    // assertion stops SetUp if the copied sheet no longer contains that exact text.
    std::string sheet = ReadFile(dir_ / "config/xslt/kuvoport_AF.xslt");
    const std::string body = "outfile=\"body.pdf\" id=\"0\" param=\"title=body\"/>";
    const size_t at = sheet.find(body);
    ASSERT_NE(std::string::npos, at);
    sheet.insert(at + body.size(),
                 "<doc index=\"3\" infile=\"data.xml\" xslfile=\"page.xfo\" outfile=\"annex.pdf\" id=\"4\"/>");
    dir_.Write("config/xslt/kuvoport_AF.xslt", sheet);
    // The script exits 3 when any argument ends in /$FAIL_PDF; otherwise it execs the fake
    // renderer in ok mode with all its arguments.
    renderer_ = dir_.Write("bin/render-but.sh",
                           "#!/bin/sh\nfor a; do case \"$a\" in */\"$FAIL_PDF\") exit 3 ;; esac; done\n"
                           "exec '" + ToolsDir() + "/fake-renderer.sh' ok \"$@\"\n");
    RunShell("chmod +x '" + renderer_ + "'");
  }
  std::string renderer_;
};

TEST_F(ExportSuccess, EveryDocumentMustRender) {
  struct Case {
    const char* failing;  // the output the renderer fails for ("" none)
    bool asZip;
    uint16_t result;
  } cases[] = {
      {"", true, 0x101},         {"", false, 0x001},         {"annex.pdf", true, 0x100},
      {"annex.pdf", false, 0x000}, {"body.pdf", true, 0x100}, {"body.pdf", false, 0x000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.asZip ? " zip" : " folder"));
    std::filesystem::remove_all(work_);
    CopyData({"appdata.xml"}, work_);
    dir_.Write("work/package-data.xml", "<p><d file=\"body.pdf\"/><d file=\"annex.pdf\"/></p>");
    // With no failing output, FAIL_PDF is set to "none", a name no document has, so every render
    // succeeds.
    setenv("FAIL_PDF", *c.failing ? c.failing : "none", 1);
    user_->Options().FOPCommand = {{renderer_}, std::chrono::milliseconds(10000)};
    user_->Options().XalanCommand = Xalan();
    user_->Output().Clear();
    std::string exportName;
    EXPECT_EQ(c.result, manager_.ExportPackage(*user_, c.asZip, "C:\\out\\EP-0001.zip", exportName, "Done"));
    bool failedCallback = false;
    // A Client._Callback whose argument 1 is "0" is queued exactly when the low byte is 0.
    for (int i = 0; i < user_->Output().Count(); ++i)
      if (user_->Output().Names(i) == "Client._Callback" &&
          user_->Output().Objects(i).Value().ArrayElements().at(1).ToText() == "0")
        failedCallback = true;
    EXPECT_EQ((c.result & 0xFF) == 0, failedCallback);
  }
  // Cleared so later tests in the process don't inherit it. No assertion in the loop can return
  // early, so this always runs.
  unsetenv("FAIL_PDF");
}

}  // namespace
}  // namespace kuvo::test
