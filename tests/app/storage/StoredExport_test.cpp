// Export of a stored application: rows written with isql-fb, packages made by
// zip, signed receipts made by openssl over a ZIP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "AppTestSupport.h"
#include "ChildProcess.h"
#include "DataBaseClass.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "StoredExport.h"
#include "XMLFileManager.h"
#include "Zip.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

// The FormID that SetUp inserts into Forms (21). Every file is stored under it and every export
// reads it back.
constexpr int32_t kExportForm = 21;
// The callback name passed to the export. A failed export reports it to the client as
// "<name><|>0", and a ZIP export sends it along with the received file.
constexpr const char* kCallback = "ExportXmlToFileComplete";
constexpr const char* kZip = "34ABCDEF.zip";

class StoredExport : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    user_ = NewSession(100);
    // The trailing slash is needed because Zip, Store and Source build paths by plain
    // concatenation, as src_ + name.
    src_ = dir_ / "src/";
    restore_ = dir_ / "restore";
    // In the session's work folder, as the import's export makes it: the
    // clean-up works only below the temp folder.
    export_ = user_->WorkFolder() + "WorkDir";
    zipName_ = dir_ / "out/pkg.zip";
    ForceDirectories(src_);
    ForceDirectories(dir_ / "out");
    // Application 3 in state 'F' owns form 21 with an attachment count of 2. The exports write
    // these values into internal.xml, and StatusReaders expects exactly them.
    Sql("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, FormAppl) VALUES (3, 'REF', 'F', 1);"
        "INSERT INTO Forms (FormID, ApplSeqNo, AttachCount) VALUES (21, 3, 2);");
  }
  void TearDown() override {
    user_.reset();
    AppDbTest::TearDown();
  }
  void Run(const std::vector<std::string>& argv) {
    // The tool runs in the source folder with a 60 s limit. Its output goes to tool.out so that a
    // failing assertion can show it.
    TProcessResult r = RunProcess(argv, src_, std::chrono::seconds(60), dir_ / "tool.out");
    ASSERT_TRUE(r.Succeeded()) << argv[0] << ": " << ReadFile(dir_ / "tool.out");
  }
  std::string Source(const std::string& name, const std::string& text) { return dir_.Write("src/" + name, text); }
  // A ZIP made by zip from files of the source folder.
  std::string Zip(const std::string& name, const Strings& files) {
    // -j stores each file without its folder, so the entries carry bare names such as
    // "claims.pdf", which the entry checks of the ZIP test look up.
    Strings argv{"zip", "-q", "-j", src_ + name};
    for (const std::string& f : files) argv.push_back(src_ + f);
    Run(argv);
    return src_ + name;
  }
  // The usual package: a ZIP with internal.xml, an attachment and the
  // application XML, stored with internal.xml and the application XML.
  void StorePackage(const Strings& extra = {}) {
    Source("internal.xml", "<?xml version=\"1.0\"?>\n<internal><formstatus>X</formstatus></internal>\n");
    Source("claims.pdf", "%PDF-1.4 claims");
    Source("kuvoport_bo.xml", "<application/>\n");
    Source("package-data.xml", "<?xml version=\"1.0\"?>\n<package-data><doc file=\"claims.pdf\"/></package-data>\n");
    Zip(kZip, {"internal.xml", "claims.pdf", "kuvoport_bo.xml", "package-data.xml"});
    // The ZIP is stored together with separate copies of internal.xml and the application XML.
    // claims.pdf and package-data.xml exist only inside the ZIP.
    Strings files{kZip, "internal.xml", "kuvoport_bo.xml"};
    files.insert(files.end(), extra.begin(), extra.end());
    Store(files);
  }
  void Store(const Strings& files) {
    TLocalDataSet& db = *user_->Connection();
    db.StartEdit();
    // The file name is streamed so that a failed store says which file it was.
    for (const std::string& f : files) ASSERT_TRUE(StoreFileInDatabase(db, src_ + f, kExportForm, 1001)) << f;
    db.CommitEdit();
  }
  // A DER PKCS#7 receipt whose content is the ZIP, signed by a fresh key.
  void SignReceipt(const std::string& zip, const std::string& receipt) {
    // A self-signed certificate valid for two days. -nodes leaves the key unencrypted, so the
    // signing step below needs no passphrase.
    Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", src_ + "key.pem", "-out",
         src_ + "cert.pem", "-days", "2", "-subj", "/CN=receipt test"});
    // -nodetach embeds the ZIP in the DER output and -binary keeps its bytes unconverted. That is
    // why the broken-signature test can find an entry name inside the receipt.
    Run({"openssl", "smime", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", zip, "-signer",
         src_ + "cert.pem", "-inkey", src_ + "key.pem", "-out", src_ + receipt});
  }
  bool Export(const std::string& target) {
    // Clearing the output means OutputOf sees only this export's client calls; the tests that
    // export in a loop depend on it.
    user_->Output().Clear();
    return ExportStoredApplication(*user_, target, restore_, export_, zipName_, kExportForm, kCallback);
  }
  Strings Exported() {
    // The listing is not recursive, and it is sorted because directory order is not fixed.
    Strings names = ListDir(export_, "*", false);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<TTestUser> user_;
  std::string src_, restore_, export_, zipName_;
};

// With no stored ZIP, the export answers false. It still forces the target's folder, calls back
// with 0, and sends no file.
TEST_F(StoredExport, WithoutStoredZipAnswersZero) {
  struct Case {
    const char* name;
    Strings stored;
  } cases[] = {{"nothing stored", {}}, {"no ZIP among the stored files", {"internal.xml"}}};
  Source("internal.xml", "<internal/>\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    for (const char* target : {"C:\\out\\", "C:\\out\\pkg.zip"}) {
      EXPECT_FALSE(Export(target));
      // A folder target and a file target in that folder both lead to forcing "C:\out\".
      EXPECT_EQ(OutputOf(*user_, "Client._ForceDirectories"), "C:\\out\\");
      EXPECT_EQ(OutputOf(*user_, "Client._Callback"), std::string(kCallback) + "<|>0");
      EXPECT_EQ(OutputOf(*user_, "Client._ReceiveFile"), "<none>");
      EXPECT_TRUE(user_->TransferState().files.empty());
    }
  }
}

// Only pdf, xml, jpg and tif count, matched without regard to case. Partial extensions (P, DF,
// PD), TIFF and a name without an extension are not exported.
TEST_F(StoredExport, ExtensionsAreASetWithoutCase) {
  struct Case {
    const char* name;
    bool exported;
  } cases[] = {{"a.pdf", true}, {"a.Xml", true},  {"a.JPG", true},  {"a.tif", true},  {"a.P", false},
               {"a.DF", false}, {"a.TIFF", false}, {"a.PD", false}, {"a.txt", false}, {"a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsExportedStoredFile(c.name), c.exported);
  }
}

TEST_F(StoredExport, FolderExportSendsThePackageStampedWithTheStoredState) {
  Source("scan.TIF", "II*");
  Source("notes.P", "not a package file");
  // substr(0, 8) gives "34ABCDEF", so this is the same 34ABCDEF.sg1 that StorePackage is given.
  Source(std::string(kZip).substr(0, 8) + ".sg1", "signed header");
  StorePackage({"scan.TIF", "notes.P", "34ABCDEF.sg1"});
  ASSERT_TRUE(Export("C:\\out\\"));
  // These are the ZIP's entries without the application XML, plus scan.TIF and the .sg1 copied as
  // header.dat. notes.P is left out. Five files in all, matching the transfer count below.
  EXPECT_EQ(Exported(), (Strings{"claims.pdf", "header.dat", "internal.xml", "package-data.xml", "scan.TIF"}));
  // internal.xml is stamped with the database's state 'F' instead of its stored "X", and it gains
  // attachcount 2 from Forms.
  EXPECT_EQ(ReadXmlTagText(export_ + "/internal.xml", "formstatus", ""), "F");
  EXPECT_EQ(ReadXmlTagText(export_ + "/internal.xml", "attachcount", ""), "2");
  EXPECT_EQ(ReadFile(export_ + "/header.dat"), "signed header");
  EXPECT_EQ(user_->TransferState().files.size(), 5u);
  EXPECT_EQ(user_->TransferState().folder, "C:\\out\\");
  // A folder export hands its files to the transfer state and makes no callback.
  EXPECT_EQ(OutputOf(*user_, "Client._Callback"), "<none>");
}

TEST_F(StoredExport, ZipExportDropsInternalFilesUnlessATemplateOfLocalize3) {
  struct Case {
    int32_t localize;
    const char* state;
    bool keepsInternal;
  } cases[] = {{1, "F", false}, {3, "F", false}, {3, "T", true}, {1, "T", false}};
  StorePackage();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.localize) + c.state);
    user_->Options().Localize = c.localize;
    Sql(std::string("UPDATE PatAppl SET AppStatus = '") + c.state + "';");
    ASSERT_TRUE(Export("C:\\out\\pkg.zip"));
    // For a ZIP target, the client is told the target, the local ZIP and the callback, joined by
    // "<|>".
    EXPECT_EQ(OutputOf(*user_, "Client._ReceiveFile"), "C:\\out\\pkg.zip<|>" + zipName_ + "<|>" + kCallback);
    TStringList names;
    ListZipEntries(zipName_, names, nullptr);
    EXPECT_GE(names.IndexOf("claims.pdf"), 0);
    EXPECT_EQ(names.IndexOf("internal.xml") >= 0, c.keepsInternal);
    EXPECT_LT(names.IndexOf("kuvoport_bo.xml"), 0);
    // unzip -t checks that the ZIP the export wrote is a valid archive.
    TProcessResult r = RunProcess({"unzip", "-tq", zipName_}, "", std::chrono::seconds(30), dir_ / "unzip.out");
    EXPECT_TRUE(r.Succeeded()) << ReadFile(dir_ / "unzip.out");
  }
}

// In state 'C', the receipt's embedded ZIP is unpacked and the receipt is kept as receipt.dat. The
// .sg1 is both unpacked (header.xml) and copied as header.dat, and the application XML is
// exported.
TEST_F(StoredExport, SentStateUnpacksTheReceiptsInnerZip) {
  Source("xmit-receipt.xml", "<receipt/>\n");
  Source("receipt.pdf", "%PDF-1.4 receipt");
  const std::string inner = Zip("inner.zip", {"xmit-receipt.xml", "receipt.pdf"});
  SignReceipt(inner, "34ABCDEF.rpt");
  Source("header.xml", "<header/>\n");
  Zip("34ABCDEF.sg1", {"header.xml"});
  StorePackage({"34ABCDEF.rpt", "34ABCDEF.sg1"});
  Sql("UPDATE PatAppl SET AppStatus = 'C';");
  ASSERT_TRUE(Export("C:\\out\\"));
  EXPECT_EQ(Exported(), (Strings{"claims.pdf", "header.dat", "header.xml", "internal.xml", "kuvoport_bo.xml",
                                 "package-data.xml", "receipt.dat", "receipt.pdf", "xmit-receipt.xml"}));
  EXPECT_EQ(ReadFile(export_ + "/xmit-receipt.xml"), "<receipt/>\n");
  EXPECT_EQ(ReadFile(export_ + "/receipt.dat"), ReadFile(src_ + "34ABCDEF.rpt"));
  EXPECT_EQ(ReadXmlTagText(export_ + "/internal.xml", "formstatus", ""), "C");
  // Nothing named .rcp may be left in the restore folder.
  EXPECT_FALSE(FileExists(restore_ + "/34ABCDEF.rcp"));
}

// A sent application's ".sg1" or ".zg1" file that is there but no ZIP
// fails the export: the client would get a package without its header or
// its request's files.
TEST_F(StoredExport, SentStateTransferFileThatCannotBeUnpackedFailsTheExport) {
  for (const char* extension : {".sg1", ".zg1"}) {
    SCOPED_TRACE(extension);
    // Each round first clears form 21's stored files from FAT and Directory, so that only this
    // round's package is stored.
    Sql("DELETE FROM FAT WHERE FormID = " + std::to_string(kExportForm) + "; DELETE FROM Directory WHERE FormID = " +
        std::to_string(kExportForm) + ";");
    Source(std::string("34ABCDEF") + extension, "not a zip");
    StorePackage({std::string("34ABCDEF") + extension});
    Sql("UPDATE PatAppl SET AppStatus = 'C';");
    EXPECT_FALSE(Export("C:\\out\\"));
    EXPECT_EQ(OutputOf(*user_, "Client._Callback"), std::string(kCallback) + "<|>0");
    EXPECT_TRUE(user_->TransferState().files.empty());
    // The source copy is removed before the next extension's round.
    std::remove((src_ + "34ABCDEF" + extension).c_str());
  }
}

TEST_F(StoredExport, ReceiptWithABrokenSignatureFailsTheExport) {
  Source("xmit-receipt.xml", "<receipt/>\n");
  const std::string inner = Zip("inner.zip", {"xmit-receipt.xml"});
  SignReceipt(inner, "good.rpt");
  std::string der = ReadFile(src_ + "good.rpt");
  // A byte of the signed content changed: the signature no longer holds.
  const size_t at = der.find("xmit-receipt.xml");
  ASSERT_NE(at, std::string::npos);
  der[at] = 'X';
  Source("34ABCDEF.rpt", der);
  StorePackage({"34ABCDEF.rpt"});
  Sql("UPDATE PatAppl SET AppStatus = 'c';");
  EXPECT_FALSE(Export("C:\\out\\"));
  EXPECT_EQ(OutputOf(*user_, "Client._Callback"), std::string(kCallback) + "<|>0");
  EXPECT_TRUE(user_->TransferState().files.empty());
}

// For a form without an application (99), ReadApplStatus overwrites status with "" and
// ReadStatusAndAttachCount returns false.
TEST_F(StoredExport, StatusReaders) {
  std::string status = "?";
  ReadApplStatus(*user_, kExportForm, status);
  EXPECT_EQ(status, "F");
  ReadApplStatus(*user_, 99, status);
  EXPECT_EQ(status, "");
  char letter = ' ';
  int32_t count = -1;
  EXPECT_TRUE(ReadStatusAndAttachCount(*user_, kExportForm, letter, count));
  EXPECT_EQ(letter, 'F');
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(ReadStatusAndAttachCount(*user_, 99, letter, count));
}

}  // namespace
}  // namespace kuvo::test
