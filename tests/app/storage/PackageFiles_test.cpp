// The files of a package in a work folder: the list, the clean-up, the
// presence check, PDF rendering (fake renderer and Debian's fop), the
// preview list and the state stamp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "ApplicationLogger.h"
#include "PackageFiles.h"
#include "Renderer.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StorageTestSupport.h"
#include "Variant.h"
#include "XMLFileManager.h"
#include "Zip.h"

namespace kuvo::test {
namespace {

using Names = std::vector<std::string>;

// A work folder in the temp folder of the test's home: the clean-up works
// nowhere else.
const std::string kWork = "data/temp/000ABC/";

// Fixture that points the executable name at dir_/bin/kuvoport and the logger at dir_/log, then
// creates work_ below data/temp. TearDown clears the executable name so later tests don't resolve
// paths against this temporary home.
class PackageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetExeNameForTesting(dir_ / "bin/kuvoport");
    ApplicationLogger().SetFileName(dir_ / "log/kuvoport_ext.log");
    work_ = dir_ / kWork;
    std::filesystem::create_directories(work_);
  }
  void TearDown() override { SetExeNameForTesting(""); }
  void Touch(const Names& names) {
    // Every file gets the content "x"; only the names matter.
    for (const auto& n : names) dir_.Write(kWork + n, "x");
  }
  // An internal.xml whose "pdf-documents" lists docs (index, infile, xslfile, outfile, id).
  void WriteInternal(const std::vector<std::vector<std::string>>& docs, const std::string& extra = "") {
    // Each doc vector needs five strings (index, infile, xslfile, outfile, id), and param repeats
    // the outfile as title=.
    std::string xml = "<?xml version=\"1.0\"?>\n<internal><pdf-documents>";
    for (const auto& d : docs)
      xml += "<doc index=\"" + d[0] + "\" infile=\"" + d[1] + "\" xslfile=\"" + d[2] + "\" outfile=\"" + d[3] +
             "\" id=\"" + d[4] + "\" param=\"title=" + d[3] + "\"/>";
    // extra lands after pdf-documents but still inside internal.
    xml += "</pdf-documents>" + extra + "</internal>\n";
    dir_.Write(kWork + "internal.xml", xml);
  }
  TempDir dir_;
  std::string work_;
};

TEST_F(PackageFilesTest, ListNamesEachBareNameOnce) {
  struct Case {
    const char* name;
    Names files;  // copied from data/ under these names ("" = no description)
    Names expected;
  };
  // named lists the files of the copied package-data.xml. pkgheader.xml and package-data.xml
  // appear only when the description is named package-data.xml, in any letter case, not when it is
  // a *-pkda.xml file.
  const Names named = {"application-body.xml", "claims.pdf", "drawings.pdf", "signature.xml"};
  Names withHeader = named;
  withHeader.insert(withHeader.end(), {"pkgheader.xml", "package-data.xml"});
  const Case cases[] = {
      {"package-data.xml", {"package-data.xml"}, withHeader},
      {"any letter case", {"Package-Data.XML"}, withHeader},
      {"first *-pkda.xml by name", {"b-PKDA.xml", "a-pkda.xml"}, named},
      {"no description", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    for (size_t i = 0; i < c.files.size(); ++i) {
      // Only the first description by name order is the real one.
      const std::string content = i + 1 == c.files.size() ? ReadFile(StorageDataDir() + "/package-data.xml")
                                                          : "<p><d file=\"other.pdf\"/></p>";
      dir_.Write(kWork + c.files[i], content);
    }
    // In the "first *-pkda.xml by name" case, a-pkda.xml sorts before b-PKDA.xml and holds the
    // real list, so other.pdf from b-PKDA.xml never appears.
    EXPECT_EQ(c.expected, GetPackageFileList(work_));
  }
  // An unclosed doc element makes the description unparsable, which yields an empty list.
  dir_.Write(kWork + "package-data.xml", "<package-data><doc file=\"a.pdf\"></package-data>");
  EXPECT_EQ(Names{}, GetPackageFileList(work_)) << "malformed description";
}

TEST_F(PackageFilesTest, FindPackageDataFile) {
  // path starts stale to show that a failed search clears it to "".
  std::string path = "stale";
  EXPECT_FALSE(FindPackageDataFile(work_, "package-data.xml", "*-pkda.xml", path));
  EXPECT_EQ("", path);
  Touch({"z-pkda.xml", "M-PKDA.xml"});
  // The pattern matches without regard to case. M-PKDA.xml is chosen over z-pkda.xml, and M sorts
  // before z both by byte and without case.
  EXPECT_TRUE(FindPackageDataFile(work_, "package-data.xml", "*-pkda.xml", path));
  EXPECT_EQ(work_ + "M-PKDA.xml", path);
  Touch({"package-data.xml"});
  // An exact package-data.xml wins over any pattern match.
  EXPECT_TRUE(FindPackageDataFile(work_, "package-data.xml", "*-pkda.xml", path));
  EXPECT_EQ(work_ + "package-data.xml", path);
}

TEST_F(PackageFilesTest, CleanKeepsWhatTheFlagsSay) {
  const Names all = {"application-body.xml", "claims.pdf", "pkgheader.xml", "application-body.pdf",
                     "receipt.pdf", "xmit-receipt.xml", "wasp.dat", "blob.dat", "eqor-poat1.pdf",
                     "scan.TIF", "photo.jpg", "ValidLog.PDF", "internal.xml", "kuvoport_bo.xml",
                     "kuvoport_en.bin", "data.xml", "fop.log", "stray.txt", "load_data.xml"};
  // Files kept in every case: the described application-body.xml and claims.pdf, plus
  // package-data.xml, pkgheader.xml, application-body.pdf, receipt.pdf and xmit-receipt.xml.
  const Names base = {"application-body.pdf", "application-body.xml", "claims.pdf", "package-data.xml",
                      "pkgheader.xml", "receipt.pdf", "xmit-receipt.xml"};
  // Merges a case's extra kept files with base and sorts them for comparison with FilesOf.
  auto with = [&](Names extra) {
    extra.insert(extra.end(), base.begin(), base.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  struct Case {
    const char* name;
    bool keepDebug, dropInternal, keepTransfer;
    int localize;
    Names expected;
  };
  // Each kept list builds on internal: debug adds data.xml and fop.log, images adds four picture
  // and log files, and transfer adds the two .dat files.
  const Names internal = {"internal.xml", "kuvoport_bo.xml", "kuvoport_en.bin"};
  Names debug = internal;
  debug.insert(debug.end(), {"data.xml", "fop.log"});
  Names images = internal;
  images.insert(images.end(), {"eqor-poat1.pdf", "scan.TIF", "photo.jpg", "ValidLog.PDF"});
  Names transfer = internal;
  transfer.insert(transfer.end(), {"wasp.dat", "blob.dat"});
  // keepDebug overrides dropInternal, localize 3 keeps the images list, and stray.txt and
  // load_data.xml are removed in every case.
  const Case cases[] = {
      {"plain", false, false, false, 1, with(internal)},
      {"drop internal", false, true, false, 1, with({})},
      {"debug keeps internal despite drop", true, true, false, 1, with(debug)},
      {"transfer files", false, false, true, 1, with(transfer)},
      {"localize 3 keeps images", false, false, false, 3, with(images)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work_);
    Touch(all);
    // CLAIMS.pdf still matches claims.pdf without case. ../outside.txt points above work_, and
    // that file must survive.
    dir_.Write(kWork + "package-data.xml",
               "<p><d file=\"application-body.xml\"/><d file=\"CLAIMS.pdf\"/><d file=\"../outside.txt\"/></p>");
    // Files in subfolders are never touched; only the work folder's own files are cleaned.
    dir_.Write(kWork + "sub/kept.txt", "x");
    dir_.Write("outside.txt", "x");
    CleanWorkFolder(work_, c.keepDebug, c.dropInternal, c.keepTransfer, c.localize);
    EXPECT_EQ(c.expected, FilesOf(work_));
    EXPECT_TRUE(Exists(work_ + "sub/kept.txt"));
    EXPECT_TRUE(Exists(dir_ / "outside.txt"));
  }
}

// The clean-up deletes only in a folder below the home's temp folder, reached
// from there without a link: an empty folder (the program's current one),
// a folder elsewhere, a link or ".." out of the temp folder delete nothing.
TEST_F(PackageFilesTest, CleanWorkFolderOnlyBelowTheTempFolder) {
  // The log folder must exist for the final log check to find the refusal messages.
  std::filesystem::create_directories(dir_ / "log");
  dir_.Write("current/canary.txt", "x");
  dir_.Write("current/.dotfile", "x");
  dir_.Write("elsewhere/canary.txt", "x");
  std::filesystem::create_directories(dir_ / "data/temp");
  // 000LINK sits inside the temp folder as text but leads to elsewhere, so a check on the path
  // string alone would accept it.
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "data/temp/000LINK").c_str()), 0);
  dir_.Write("data/temp/000REAL/sub/canary.txt", "x");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "data/temp/000REAL/link").c_str()), 0);
  const std::filesystem::path before = std::filesystem::current_path();
  // From inside current, "" and "." resolve to that folder, which must keep both its canary and
  // its dotfile.
  std::filesystem::current_path(dir_ / "current");
  const std::string cases[] = {"", ".", "current", dir_ / "elsewhere", dir_ / "data/temp/000LINK",
                               dir_ / "data/temp/../../elsewhere", dir_ / "data/temp/000REAL/link"};
  for (const std::string& folder : cases) {
    SCOPED_TRACE("\"" + folder + "\"");
    // dropInternal is true, so any folder accepted by mistake would lose as much as possible.
    CleanWorkFolder(folder, false, true, false, 1);
    EXPECT_TRUE(Exists(dir_ / "current/canary.txt"));
    EXPECT_TRUE(Exists(dir_ / "current/.dotfile"));
    EXPECT_TRUE(Exists(dir_ / "elsewhere/canary.txt"));
  }
  // The working folder is restored before the real clean-up, so the absolute paths used later
  // don't depend on it.
  std::filesystem::current_path(before);
  // A work folder's own files go, its link too, never what the link leads to.
  CleanWorkFolder(dir_ / "data/temp/000REAL", false, true, false, 1);
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "data/temp/000REAL/link"));
  EXPECT_TRUE(Exists(dir_ / "data/temp/000REAL/sub/canary.txt"));
  EXPECT_TRUE(Exists(dir_ / "elsewhere/canary.txt"));
  // Each refused folder is logged to the file set up in SetUp.
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport_ext.log").find("is not below the temp folder"), std::string::npos);
}

TEST_F(PackageFilesTest, CheckPackageFiles) {
  struct Case {
    const char* name;
    Names present;
    bool isDraft;
    bool expected;
  };
  // out.pdf is named both in package-data.xml and as the generated outfile of internal.xml. A
  // draft skips the generated file, and pkgheader.xml is never required.
  const Case cases[] = {
      {"all present", {"body.xml", "claims.pdf", "out.pdf"}, false, true},
      {"header may be missing", {"body.xml", "claims.pdf", "out.pdf"}, false, true},
      {"named file missing", {"body.xml", "out.pdf"}, false, false},
      {"generated file missing", {"body.xml", "claims.pdf"}, false, false},
      {"draft needs no generated file", {"body.xml", "claims.pdf"}, true, true},
      {"names match without case", {"BODY.XML", "Claims.Pdf", "OUT.pdf"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work_);
    Touch(c.present);
    dir_.Write(kWork + "package-data.xml",
               "<p><d file=\"body.xml\"/><d file=\"claims.pdf\"/><d file=\"out.pdf\"/></p>");
    WriteInternal({{"1", "data.xml", "a.xfo", "out.pdf", "0"}});
    EXPECT_EQ(c.expected, CheckPackageFiles(work_, c.isDraft));
  }
  std::filesystem::remove_all(work_);
  std::filesystem::create_directories(work_);
  // With no package-data.xml the file list is empty, and an empty list counts as complete.
  EXPECT_TRUE(CheckPackageFiles(work_, false)) << "an empty list";
}

// A renderer that notes each PDF it is asked for in order.txt beside the
// work folder, then behaves as the fake renderer's mode says.
std::string OrderingRenderer(const TempDir& dir, const std::string& mode) {
  // The script takes its last argument as the output PDF, appends that file's name to order.txt,
  // then execs the fake renderer with the mode as its first argument.
  const std::string script = dir.Write(
      "bin/render-" + mode + ".sh",
      "#!/bin/sh\nfor a; do last=$a; done\necho \"$(basename \"$last\")\" >> '" + dir / "order.txt" + "'\n"
      "exec '" + ToolsDir() + "/fake-renderer.sh' " + mode + " \"$@\"\n");
  RunShell("chmod +x '" + script + "'");
  return script;
}

TEST_F(PackageFilesTest, RenderCountsOnlyWhatTheRendererProduced) {
  struct Case {
    const char* mode;
    const char* mainId;
    bool expected;
    int rendered;
  };
  // The refused "../escape.pdf" is a document that failed: no run here is
  // a success, whichever document has id 0.
  const Case cases[] = {
      {"ok", "0", false, 3},  {"ok", "7", false, 3},  {"fail", "0", false, 0},
      {"high", "0", false, 0}, {"silent", "0", false, 0}, {"hang", "0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " id " + c.mainId);
    std::filesystem::remove_all(work_);
    std::remove((dir_ / "order.txt").c_str());
    Touch({"data.xml", "a.xfo"});
    // Docs are written out of order. The expected order is one, nine, ten: index 10 after 9,
    // compared by number.
    WriteInternal({{"10", "data.xml", "a.xfo", "ten.pdf", "5"},
                   {"9", "data.xml", "a.xfo", "nine.pdf", c.mainId},
                   {"1", "data.xml", "a.xfo", "one.pdf", "3"},
                   {"2", "data.xml", "a.xfo", "../escape.pdf", "0"}});
    const TExternalCommand renderer{{OrderingRenderer(dir_, c.mode)}, std::chrono::milliseconds(2000)};
    TRenderResult details;
    // TRenderResult is filled through the last pointer argument. The other calls leave it out.
    EXPECT_EQ(c.expected, RenderPdfDocuments(work_, renderer, "", "", TStringList(), false, false, 1, &details));
    EXPECT_EQ(c.rendered, details.rendered);
    EXPECT_EQ(4 - c.rendered, details.failed);
    // order.txt is not compared in the hang case.
    if (std::string(c.mode) != "hang") {
      EXPECT_EQ("one.pdf\nnine.pdf\nten.pdf\n", ReadFile(dir_ / "order.txt")) << "index order, 10 after 9";
    }
    // The refused ../escape.pdf never appears above work_.
    EXPECT_FALSE(Exists(dir_ / "escape.pdf"));
  }
}

TEST_F(PackageFilesTest, RenderZipsThePackage) {
  Touch({"claims.pdf", "data.xml", "kuvoport_bo.xml", "a.xfo", "stray.txt"});
  dir_.Write(kWork + "package-data.xml", "<p><d file=\"claims.pdf\"/><d file=\"main.pdf\"/></p>");
  dir_.Write("dtd/pkg.dtd", "<!ELEMENT p ANY>");
  dir_.Write("xfo/extra.xfo", "x");
  WriteInternal({{"1", "data.xml", "a.xfo", "main.pdf", "0"}});
  const TExternalCommand renderer{{ToolsDir() + "/fake-renderer.sh", "ok"}, std::chrono::milliseconds(10000)};
  TStringList dtd;
  // The DTD folder and the xfo folder are passed in. The final listing shows none of their files
  // remain in work_.
  dtd.Add(dir_ / "dtd");
  const std::string zip = dir_ / "out/package.zip";
  std::filesystem::create_directories(dir_ / "out");
  ASSERT_TRUE(RenderPdfDocuments(work_, renderer, dir_ / "xfo", zip, dtd, false, true, 1));
  EXPECT_EQ(0, RunShell("unzip -tq '" + zip + "' >/dev/null"));
  TStringList entries;
  ListZipEntries(zip, entries, nullptr);
  Names inZip;
  for (int i = 0; i < entries.Count(); ++i) inZip.push_back(entries.Strings(i));
  std::sort(inZip.begin(), inZip.end());
  // Only the described files plus package-data.xml go into the archive. stray.txt, data.xml and
  // kuvoport_bo.xml stay out, and the same three files are all that remain in work_.
  EXPECT_EQ((Names{"claims.pdf", "main.pdf", "package-data.xml"}), inZip);
  EXPECT_EQ((Names{"claims.pdf", "main.pdf", "package-data.xml"}), FilesOf(work_))
      << "data.xml, the internal files, the DTD and style sheet copies are gone";
}

TEST_F(PackageFilesTest, RenderWithFop) {
  CopyData({"fo-page.xsl", "report-input.xml"}, work_);
  dir_.Write(kWork + "package-data.xml", "<p><d file=\"body.pdf\"/></p>");
  WriteInternal({{"1", "report-input.xml", "fo-page.xsl", "body.pdf", "0"}});
  // The fop script gets a three-minute limit, far more than the fake renderer's runs.
  const TExternalCommand fop{{ToolsDir() + "/fop-render.sh"}, std::chrono::milliseconds(180000)};
  ASSERT_TRUE(RenderPdfDocuments(work_, fop, "", "", TStringList(), false, false, 1));
  EXPECT_EQ("%PDF", ReadFile(work_ + "body.pdf").substr(0, 4));
  // pdfinfo confirms a readable one-page PDF, not just the %PDF header.
  EXPECT_EQ(0, RunShell("pdfinfo '" + work_ + "body.pdf' | grep -q '^Pages: *1'"));
}

TEST_F(PackageFilesTest, PreviewListsTheDocuments) {
  Touch({"claims.pdf", "drawings.pdf", "application-body.pdf", "ValidLog.PDF", "eqor-poat2.pdf", "form.pdf"});
  dir_.Write(kWork + "package-data.xml",
             "<p><d file=\"claims.pdf\"/><d file=\"drawings.pdf\"/><d file=\"internal.xml\"/><d file=\"form.pdf\"/></p>");
  dir_.Write(kWork + "internal.xml",
             "<internal><additional-info><documents-info>"
             "<document zrt-file-name=\"claims.pdf\" applicant-file-name=\"My Claims.pdf\"/>"
             "<document zrt-file-name=\"drawings.pdf\"/>"
             "<document zrt-file-name=\"../secret.pdf\"/>"
             "</documents-info></additional-info></internal>");
  dir_.Write(kWork + "uk-domestic-request.xml",
             "<request><check-list><item eqor-filename=\"form.pdf\" applicant-filename=\"\">Request form</item>"
             "</check-list></request>");
  struct Case {
    int kind;
    const char* first;
    std::string expected;
  };
  const std::string w = work_;
  // Each expected value lists unnamed files as full paths with CRLF, then named documents as
  // title>|<path>|<applicant name>|<1. ../secret.pdf and internal.xml never appear. With kind
  // 1901, ValidLog.PDF and eqor-poat2.pdf drop out, form.pdf gets its title from the check list,
  // and its empty applicant-filename falls back to form.pdf. A non-empty first adds
  // ||FirstPreview>|<claims.pdf.
  const Case cases[] = {
      {301, "claims.pdf",
       w + "ValidLog.PDF\r\n" + w + "application-body.pdf\r\n" + w + "eqor-poat2.pdf\r\n" + w +
           "form.pdf\r\n" + w + "package-data.xml\r\n" + w + "pkgheader.xml\r\n" + "claims.pdf>|<" + w +
           "claims.pdf>|<My Claims.pdf>|<1\r\n" + "drawings.pdf>|<" + w + "drawings.pdf>|<drawings.pdf>|<1\r\n" +
           "||FirstPreview>|<claims.pdf<|>extra"},
      {1901, "",
       w + "application-body.pdf\r\n" + w + "package-data.xml\r\n" + w + "pkgheader.xml\r\n" +
           "Request form>|<" + w + "form.pdf>|<form.pdf>|<1\r\n" + "claims.pdf>|<" + w +
           "claims.pdf>|<My Claims.pdf>|<1\r\n" + "drawings.pdf>|<" + w + "drawings.pdf>|<drawings.pdf>|<1\r\n" +
           "<|>extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TServerUser user;
    PreviewPackageDocuments(user, c.kind, work_, c.first, "extra");
    // Exactly one client call is queued per preview.
    ASSERT_EQ(1, user.Output().Count());
    EXPECT_EQ("Client._ViewPDFExt", user.Output().Names(0));
    const Variant value = user.Output().Objects(0).Value();
    ASSERT_TRUE(value.IsArray());
    // Arguments 0 and 1 are joined with <|> so one comparison covers both. Argument 1 is the
    // "extra" passed in.
    EXPECT_EQ(c.expected, value.ArrayElements()[0].ToText() + "<|>" + value.ArrayElements()[1].ToText());
  }
}

TEST_F(PackageFilesTest, SetPackageFormStatus) {
  SetPackageFormStatus(work_ + "internal.xml", 'F', 3);
  EXPECT_FALSE(Exists(work_ + "internal.xml")) << "a missing file is not created";
  dir_.Write(kWork + "internal.xml", "<internal><formstatus>T</formstatus></internal>");
  // formstatus is replaced, and attachcount, absent from the file, is added with the value 12.
  SetPackageFormStatus(work_ + "internal.xml", 'S', 12);
  EXPECT_EQ("S", ReadXmlTagText(work_ + "internal.xml", "formstatus", ""));
  EXPECT_EQ("12", ReadXmlTagText(work_ + "internal.xml", "attachcount", ""));
}

}  // namespace
}  // namespace kuvo::test
