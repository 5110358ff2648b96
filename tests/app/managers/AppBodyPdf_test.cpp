#include <filesystem>

#include "DocCollectionTestSupport.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDtd =
    "<!ELEMENT application-body (claims?)>\n<!ELEMENT claims (claim*)>\n<!ELEMENT claim (#PCDATA)>\n";
constexpr const char* kBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE application-body SYSTEM \"appbody-test.dtd\">\n"
    "<application-body><claims><claim>one</claim><claim>two</claim></claims></application-body>\n";

// Two kinds: "body" with one Vendra panel (the package becomes
// "application-body.xml", code VNDX) and "other" with a plain panel.
class AppBodyPdf : public DocCollectionTest {
 protected:
  void SetUp() override {
    DocCollectionTest::SetUp();
    WriteDtd("appbody-test.dtd", kDtd);
    body_ = AddKind("body", "Body");
    Add<To3DocumentCollectionVendra>(*body_,
                                     "<v name='pv' controlname='PnlV' documentcode='VNDX' documentname='Body' "
                                     "renamefilename='application-body.xml' claimsdetailcontrol='edtClaims'/>");
    Add<To3Field>(*body_, "<f name='fClaims' controlname='edtClaims' controltype='TE3_EDIT'/>");
    other_ = AddKind("oth", "Other");
    Add<To3DocumentCollectionPanel>(*other_, "<p name='po' documentcode='OTH'/>");
  }
  // Files of the work folder that a rendering may leave behind.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    for (const char* f : {"appbody-test.dtd", "pagecount.xml", "fop_low.log", "fop_high.log", "cmd_dump.log",
                          "application-body.new.pdf"})
      if (InWork(f)) left.push_back(f);
    return left;
  }
  To3FileCollectionItem* body_ = nullptr;
  To3FileCollectionItem* other_ = nullptr;
};

// The package attached through the dialog is rendered once; each renderer
// outcome either gives a new body PDF (counted in the total and checked
// against the limit) or none: an earlier PDF never passes for the new one.
TEST_F(AppBodyPdf, RenderedAtAttach) {
  struct Case {
    const char* mode;
    bool pdf;
  };
  const Case cases[] = {{"ok", true}, {"high", false}, {"fail", false}, {"silent", false}};
  const std::string fakePdf = "%PDF-1.4 rendered by the fake renderer\n";
  for (const Case& c : cases) {
    for (int64_t limit : {int64_t{0}, int64_t{10}}) {
      SCOPED_TRACE(std::string(c.mode) + " limit " + std::to_string(limit));
      TearDown();
      SetUp();
      UseFakeRenderer(c.mode);
      // The upload passes the total limit; the body PDF crosses it.
      if (limit) limit += static_cast<int64_t>(std::string(kBody).size());
      user_->Options().MaxApplicationSize = limit;
      SaveTextToFile(Work() + "application-body.pdf", "%PDF stale");
      Start();
      const TEntries last = AttachThroughDialog(0, "C:\\in\\body.xml", kBody);
      const bool refused = c.pdf && limit > 0;
      // A refused entity takes its body PDF with it.
      EXPECT_EQ(InWork("application-body.pdf"), c.pdf && !refused);
      if (c.pdf && !refused) {
        EXPECT_EQ(ReadFile(Work() + "application-body.pdf"), fakePdf);
      }
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
      EXPECT_EQ(MessageText(last), refused ? "Application would exceed the maximum allowed size of " + std::to_string(limit) : std::string()) << Show(last);
      EXPECT_EQ(docs_->ChildCount(), refused ? 0 : 1);
      const int64_t total = static_cast<int64_t>(std::string(kBody).size()) + (c.pdf ? fakePdf.size() : 0);
      EXPECT_EQ(Attach().TotalSize, refused ? 0 : total);
      if (refused || docs_->ChildCount() == 0) continue;
      auto* entity = static_cast<To3FileEntity*>(docs_->GetChild(0));
      EXPECT_EQ(entity->FileName(), "application-body.xml");
      EXPECT_EQ(ValueOf(last, "edtClaims.Text"), "2");
      if (!c.pdf) {
        EXPECT_EQ(entity->PageCount(), 0);
      }
    }
  }
}

// A real run through Debian's fop with a small style sheet: pdfinfo reads
// the PDF; after an import the body is rendered again from the panel's name.
TEST_F(AppBodyPdf, RealRendererAfterImport) {
  user_->Options().FOPCommand.prefix = {"/bin/bash", std::string(KUVO_TEST_TOOLS) + "/fop-render.sh"};
  dir_.Write("config/xfo/application-body-pb.xfo",
             "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" "
             "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" xmlns:fo=\"http://www.w3.org/1999/XSL/Format\">\n"
             "<xsl:template match=\"/\"><fo:root><fo:layout-master-set><fo:simple-page-master master-name=\"a4\" "
             "page-height=\"297mm\" page-width=\"210mm\"><fo:region-body/></fo:simple-page-master>"
             "</fo:layout-master-set><fo:page-sequence master-reference=\"a4\"><fo:flow flow-name=\"xsl-region-body\">"
             "<xsl:for-each select=\"//claim\"><fo:block break-before=\"page\"><xsl:value-of select=\".\"/></fo:block>"
             "</xsl:for-each></fo:flow></fo:page-sequence></fo:root></xsl:template></xsl:stylesheet>\n");
  // Debian's fop refuses a DOCTYPE: the imported package comes without one.
  SaveTextToFile(Work() + "application-body.xml",
                 "<application-body><claims><claim>one</claim><claim>two</claim></claims></application-body>\n");
  To3FileEntity* entity = AddFile(*body_, "", "");
  entity->SetFileName("application-body.xml");
  Start();
  Manager().PrepareImportedDocuments();
  ASSERT_TRUE(InWork("application-body.pdf"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  FILE* pipe = popen(("pdfinfo '" + Work() + "application-body.pdf' | awk '/^Pages:/ {print $2}'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_EQ(Trim(line), "2");
  // The imported entity's page count 0 is counted again from its body.
  EXPECT_EQ(entity->PageCount(), 0) << "no document: the entity keeps its count";
}

// The preview of a Vendra document lists the package, its images, then the
// body PDF; a button with a from-page control sends page 1 when it is empty
// and the page it holds otherwise.
TEST_F(AppBodyPdf, Preview) {
  To3Object* pv = body_->FindByName("pv", true);
  Add<To3DocumentPreviewButton>(*pv, "<b name='bv' controlname='btnV' controltype='TE3_SPEEDBUTTON'/>");
  auto* plain = Add<To3DocumentCollectionPanel>(*body_, "<p name='pp' controlname='PnlP' documentcode='DSC'/>");
  Add<To3DocumentPreviewButton>(*plain, "<b name='bp' controlname='btnP' frompagecontrol='edtFrom'/>");
  To3FileEntity* entity = AddFile(*body_, "application-body.xml", kBody);
  entity->SetContent("Body file");
  To3Document* vendra = AddDoc(*entity, "VNDX", "Body", "application-body.xml");
  for (const char* image : {"a.tif", "b.tif"}) {
    SaveTextToFile(Work() + image, image);
    AddDoc(*vendra, "VENDRATIF", "", image);
  }
  SaveTextToFile(Work() + "d.pdf", "%PDF");
  AddDoc(*entity, "DSC", "Description", "d.pdf");
  Start();
  Select(0);
  const TEntries list = Event("pg.btnV_OnClick", {{"Sender", "btnV"}});
  const std::string w = Work();
  EXPECT_EQ(ValueOf(list, "Client._ViewPDFExt"), w + "application-body.xml\r\n" + w + "a.tif\r\n" + w +
                                                       "b.tif\r\n" + w + "application-body.pdf\r\n<|>");
  for (const auto& [text, page] : std::vector<std::pair<std::string, std::string>>{{"", "1"}, {"3", "3"}, {"x", "1"}}) {
    SCOPED_TRACE(text);
    const TEntries out = Event("pg.btnP_OnClick", {{"Sender", "btnP"}, {"edtFrom.Text", text}});
    EXPECT_EQ(ValueOf(out, "Client._ViewPDFExt"), "Body file >|<" + w + "d.pdf>|<" + page + "<|>");
  }
  EXPECT_EQ(ValueOf(Event("pg.btnP_OnClick", {{"Sender", "nothing"}}), "Client._ViewPDFExt"), "<none>");
  EXPECT_EQ(ValueOf(Event("ClientFormPDFView_OnShow"), "ClientFormPDFView.spbOk.Visible"), "0");
}

// A failed run after an import keeps the package's body PDF; no copy of the
// DTD folders stays behind.
TEST_F(AppBodyPdf, FailedImportRunKeepsThePackagesPdf) {
  Start();
  for (const char* mode : {"fail", "high", "silent"}) {
    SCOPED_TRACE(mode);
    UseFakeRenderer(mode);
    SaveTextToFile(Work() + "application-body.xml", kBody);
    SaveTextToFile(Work() + "application-body.pdf", "%PDF of the package");
    EXPECT_FALSE(Manager().RenderApplicationBody(Work() + "application-body.xml"));
    EXPECT_EQ(ReadFile(Work() + "application-body.pdf"), "%PDF of the package");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kuvo::test
