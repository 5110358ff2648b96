// Package import: the version check, the conversion of a package folder,
// the import from the exchange folder and the load into the model.
#include <gtest/gtest.h>

#include <filesystem>

#include "PluginXMLManager.h"
#include "StorageTestSupport.h"
#include "User.h"
#include "o3Application.h"
#include "o3Control.h"

namespace kuvo::test {
namespace {

// The fixture adds only a plugin XML manager; the session, the work and exchange folders and the
// model "app" with form type EP1001 come from PackageSessionTest.
class PackageImportTest : public PackageSessionTest {
 protected:
  TPluginXMLManager manager_;
};

TEST_F(PackageImportTest, CheckPackageVersion) {
  const std::string header = dir_.Write("h.xml",
      "<h><application-software><software-message>Kuvo EP1001 v2</software-message></application-software></h>");
  const std::string bare = dir_.Write("bare.xml", "<h><application-software/></h>");
  struct Case {
    const char* formType;
    std::string file;
    bool expected;
  };
  // The form type may list several types separated by ";", and the check passes when one of them
  // appears in the header's software message. For example, "X9;EP1001" passes against "Kuvo EP1001
  // v2", while "EP2000;X9" fails. Empty entries never match, and neither a header without a
  // message nor a missing file passes.
  const Case cases[] = {
      {"EP1001", header, true},       {"X9;EP1001", header, true}, {"EP2000;X9", header, false},
      {"", header, false},            {";", header, false},        {"EP1001", bare, false},
      {"EP1001", dir_ / "none.xml", false},
  };
  for (const auto& c : cases) {
    // Labels each failure with the row's form type and file, so a failing row of the table can be
    // told apart from the others.
    SCOPED_TRACE(std::string(c.formType) + " " + c.file);
    user_->Application->SetFormType(c.formType);
    EXPECT_EQ(c.expected, manager_.CheckPackageVersion(*user_, c.file));
  }
}

TEST_F(PackageImportTest, ImportFolderTakesOnlyTheExchangeFolder) {
  WritePackage("pkg");
  // The same two package files are also placed outside the exchange folder, so a refused case
  // fails because of its place and not because a file is missing.
  dir_.Write("elsewhere/pkgheader.xml", ReadFile(exchange_ + "pkg/pkgheader.xml"));
  dir_.Write("elsewhere/appdata.xml", ReadFile(exchange_ + "pkg/appdata.xml"));
  struct Case {
    const char* name;
    std::string folder;
    bool accepted;
  };
  const Case cases[] = {
      {"relative to the exchange folder", "pkg", true},
      {"absolute inside", exchange_ + "pkg", true},
      {"outside", dir_ / "elsewhere", false},
      {"climbing out", "../../elsewhere", false},
      {"the exchange folder itself", exchange_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The work folder is emptied before each case, so the "nothing copied" check sees only what
    // this case wrote.
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    // The error starts as "stale" so that an accepted case proves ImportFolder clears it rather
    // than leaving it alone.
    std::string error = "stale";
    manager_.ImportFolder(*user_, c.folder, error);
    if (c.accepted) {
      EXPECT_EQ("", error);
      // An accepted import converts the package in the work folder: load_data.xml carries the
      // imported title, internal.xml gets language "en", and the copied style sheet is gone again.
      EXPECT_NE(std::string::npos, ReadFile(work_ + "load_data.xml").find("<title>Imported title</title>"));
      EXPECT_NE(std::string::npos, ReadFile(work_ + "internal.xml").find("language=\"en\""));
      EXPECT_FALSE(Exists(work_ + "kuvoport_bo.xslt")) << "style sheet copies are removed";
    } else {
      EXPECT_EQ("XML import error. Import failed.", error);
      EXPECT_EQ(std::vector<std::string>{}, FilesOf(work_)) << "nothing copied";
    }
  }
}

TEST_F(PackageImportTest, ImportFolderRefusesAnotherVersion) {
  const std::string folder = WritePackage("old");
  // With the form type changed from the fixture's EP1001, the package header no longer matches, so
  // the import stops before any conversion.
  user_->Application->SetFormType("EP2000");
  std::string error;
  manager_.ImportFolder(*user_, folder, error);
  EXPECT_EQ("XML import error. Please provide XML file reflecting correct data type definitions.", error);
  EXPECT_FALSE(Exists(work_ + "internal.xml")) << "nothing converted";
  EXPECT_FALSE(Exists(work_ + "load_data.xml"));
}

TEST_F(PackageImportTest, ConvertConfinesTheNamesOfInternalXml) {
  dir_.Write("secret.xml", "<app><title>SECRET</title></app>");
  struct Case {
    const char* in;
    const char* xsl;
    bool ok;
  };
  // Each load element names an input and a style sheet for the conversion. Names that climb out
  // with "../", absolute paths, a missing input and a broken style sheet all fail, and
  // ConvertPackage's result must agree with whether load_data.xml exists.
  const Case cases[] = {
      {"appdata.xml", "load.xslt", true},    {"../secret.xml", "load.xslt", false},
      {"appdata.xml", "../load.xslt", false}, {"/etc/hostname", "load.xslt", false},
      {"missing.xml", "load.xslt", false},    {"appdata.xml", "broken.xsl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " " + c.xsl);
    std::filesystem::remove_all(work_);
    CopyData({"appdata.xml", "broken.xsl"}, work_);
    // load.xslt and secret.xml lie one level above the work folder, so "../load.xslt" and
    // "../secret.xml" name files that exist and are refused only for their path.
    dir_.Write("load.xslt", ReadFile(StorageDataDir() + "/copy.xsl"));
    dir_.Write("work/pkgheader.xml", std::string("<h><load in=\"") + c.in + "\" xsl=\"" + c.xsl + "\"/></h>");
    EXPECT_EQ(c.ok, manager_.ConvertPackage(*user_->Application, work_, "de"));
    EXPECT_EQ(c.ok, Exists(work_ + "load_data.xml"));
    // Even when some load data is written, it must never hold the title of the file outside the
    // work folder.
    if (Exists(work_ + "load_data.xml")) {
      EXPECT_EQ(std::string::npos, ReadFile(work_ + "load_data.xml").find("SECRET"));
    }
  }
}

TEST_F(PackageImportTest, ConvertRestoresApplicationBody) {
  CopyData({"appdata.xml"}, work_);
  // The DOCTYPE names a DTD that does not exist. The conversion must still succeed, leave the body
  // file byte for byte as written, remove its .tmp companion, and keep the DOCTYPE out of
  // load_data.xml.
  const std::string body =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE app SYSTEM \"missing.dtd\">\n<app><title>Body</title></app>\n";
  dir_.Write("work/application-body.xml", body);
  dir_.Write("work/pkgheader.xml", "<h><load in=\"application-body.xml\" xsl=\"load.xslt\"/></h>");
  ASSERT_TRUE(manager_.ConvertPackage(*user_->Application, work_, "en"));
  EXPECT_EQ(body, ReadFile(work_ + "application-body.xml"));
  EXPECT_FALSE(Exists(work_ + "application-body.xml.tmp"));
  EXPECT_NE(std::string::npos, ReadFile(work_ + "load_data.xml").find("<title>Body</title>"));
  EXPECT_EQ(std::string::npos, ReadFile(work_ + "load_data.xml").find("DOCTYPE"));
}

TEST_F(PackageImportTest, LoadImportedPackage) {
  struct Case {
    const char* name;
    bool convert;
    const char* header;      // "" = the test package's header
    const char* loadData;    // written when not null
    std::string error;
    const char* importResult;
    const char* title;
  };
  // In the first row a converting load takes the title from the package. A header that names a
  // missing input gives the translated "not found" text, NoLoadData and the typed title. A
  // load_data.xml already present is loaded without conversion, and a malformed one only has to
  // produce some error.
  const Case cases[] = {
      {"converted", true, "", nullptr, "", "ImportFailed", "Imported title"},
      {"load data missing", true, "<h><load in=\"none.xml\" xsl=\"load.xslt\"/></h>", nullptr,
       "File load_data.xml not found!", "NoLoadData", "Typed title"},
      {"already converted", false, "", "<app><title>Kept load</title></app>", "", "ImportFailed", "Kept load"},
      {"malformed load data", false, "", "<app><title>", "*", "ImportFailed", "Typed title"},
      {"nothing to load", false, "", nullptr, "", "ImportFailed", "Typed title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work_);
    CopyData({"pkgheader.xml", "appdata.xml"}, work_);
    if (*c.header) dir_.Write("work/pkgheader.xml", c.header);
    if (c.loadData) dir_.Write("work/load_data.xml", c.loadData);
    // receipt.pdf is not named in the package description; each converting load must remove it.
    dir_.Write("work/receipt.pdf", "x");
    title_->SetValue("Typed title");
    // After the "converted" case, the model has to carry this reference number from the options,
    // as checked below.
    user_->Options().ReferenceNumber = "REF-7";
    std::string error = "stale";
    manager_.LoadImportedPackage(*user_, c.convert, error);
    if (c.error == "*") {
      EXPECT_FALSE(error.empty()) << "an escaping exception reaches the caller";
    } else {
      // The message goes through the session's translation.
      EXPECT_EQ(c.error.empty() ? "" : user_->TranslateText(c.error), error);
    }
    EXPECT_EQ(c.importResult, user_->ImportResult);
    EXPECT_EQ(c.title, Title());
    if (c.convert) {
      EXPECT_FALSE(Exists(work_ + "receipt.pdf"));
    }
    if (std::string(c.name) == "converted") {
      EXPECT_EQ("REF-7", user_->Application->ReferenceNumber());
    }
  }
}

TEST_F(PackageImportTest, LoadImportedPackageTakesThePackageSpelling) {
  CopyData({"pkgheader.xml", "appdata.xml"}, work_);
  // The description spells the attachment "Claims.pdf" while the file on disk is "CLAIMS.PDF", so
  // the load renames the file to the description's spelling.
  dir_.Write("work/package-data.xml", "<p><d file=\"Claims.pdf\"/><d file=\"appdata.xml\"/></p>");
  dir_.Write("work/CLAIMS.PDF", "x");
  std::string error;
  manager_.LoadImportedPackage(*user_, true, error);
  EXPECT_TRUE(Exists(work_ + "Claims.pdf"));
  EXPECT_FALSE(Exists(work_ + "CLAIMS.PDF"));
}

TEST_F(PackageImportTest, CheckPackagePdfsStopsAtTheFirstFailure) {
  std::string error = "kept";
  // With no PDF in the folder the error text stays untouched; one file that is not a PDF is enough
  // to set it.
  manager_.CheckPackagePdfs(*user_->Application, work_, error);
  EXPECT_EQ("kept", error) << "no PDF files";
  dir_.Write("work/a.pdf", "not a pdf at all");
  manager_.CheckPackagePdfs(*user_->Application, work_, error);
  EXPECT_NE("kept", error);
}

}  // namespace
}  // namespace kuvo::test
