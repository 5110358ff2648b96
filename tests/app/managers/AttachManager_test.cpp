// The upload dialog of attachments, its size limits and name rules, the
// format checks, the XML check against xmllint, and the documents it makes;
// on an in-process session with the framework's real file transfer.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "AttachTestSupport.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"
#include "o3Documents.h"

namespace kuvo::test {
namespace {

// Every test here drives one attachment manager through the fixture's helpers (Open, Choose,
// Upload, AttachBytes, Event) and then checks what it left behind: its Step, its TotalSize,
// done_result_ or accepted_, the files in the work folder, and the message the client was sent.
// kTestDtd is the one grammar written into the DTD folder. Valid packages name it through Doctype,
// and the XML cases test against it: the order description, claims, abstract, drawings; a required
// idref on figref; a required file on img. The AttachReplay fixtures empty the counters and the
// work folder before each case, so no case inherits a size or a file from the one before.
const char kTestDtd[] =
    "<!ELEMENT application-body (description?, claims?, abstract?, drawings?)>\n"
    "<!ATTLIST application-body lang CDATA #IMPLIED>\n"
    "<!ELEMENT description (#PCDATA|img)*>\n"
    "<!ELEMENT claims (claim*)>\n"
    "<!ELEMENT claim (#PCDATA)>\n"
    "<!ELEMENT abstract (p*)>\n"
    "<!ELEMENT p (#PCDATA|figref)*>\n"
    "<!ELEMENT figref (#PCDATA)>\n"
    "<!ATTLIST figref idref CDATA #REQUIRED>\n"
    "<!ELEMENT drawings (figure*)>\n"
    "<!ELEMENT figure (img)>\n"
    "<!ELEMENT img EMPTY>\n"
    "<!ATTLIST img file CDATA #REQUIRED>\n";

// Builds the XML declaration and a DOCTYPE for application-body whose system id is taken as given.
// This lets the cases aim the document type at the DTD folder, at a missing file, at an outside
// path or at a URL.
std::string Doctype(const std::string& systemId) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE application-body SYSTEM \"" + systemId + "\">\n";
}

class AttachManager : public AttachTest {
 protected:
  // The DTD goes in under the name that the valid cases pass to Doctype, so it must exist before
  // any of them runs.
  void SetUp() override {
    AttachTest::SetUp();
    WriteDtd("application-body-v1-1.dtd", kTestDtd);
  }
  // What xmllint says of the file, with the DTD folder as its path.
  bool XmllintValid(const std::string& file) {
    // The reference answer: --nonet stops xmllint from fetching anything, and --path makes a bare
    // system id resolve inside the DTD folder. Output is thrown away, so only exit status 0 counts
    // as valid.
    return RunTool("xmllint --noout --valid --nonet --path '" + dtd_dir_ + "' '" + file + "' >/dev/null 2>&1") == 0;
  }
  To3DocumentPanel* Parent() {
    // Each call makes a new panel named "panel" plus the application's current child count, for
    // example "panel3" when it has three children.
    return To3Object::CreateNamed<To3DocumentPanel>(App(), "panel" + std::to_string(App().ChildCount()));
  }
};

// FilterIndex gives the 1-based position of the pair whose pattern list holds a pdf pattern, in
// any case, and 0 when none does. For example, "All|*.*|PDF|*.pdf" splits into (All,*.*) and
// (PDF,*.pdf), which gives 2. "Docs|*.doc;*.PDF" finds it inside a list and gives 1.
TEST_F(AttachManager, FilterIndex) {
  struct Case {
    const char* filter;
    int index;
  };
  const Case cases[] = {{"PDF|*.pdf|All|*.*", 1}, {"All|*.*|PDF|*.pdf", 2}, {"XML|*.xml", 0},
                        {"", 0},                  {"Docs|*.doc;*.PDF", 1},  {"A|*.a|B|*.b|P|*.Pdf", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(TAttachManager::FilterIndex(c.filter), c.index);
  }
  // The dialog opened with that filter is preselected to the same index. Its verify answer goes to
  // kDone, and the client object is created under the name OpenDialog.
  const TEntries out = Open("All|*.*|PDF|*.pdf");
  EXPECT_EQ(ValueOf(out, "OpenDialog.FilterIndex"), "2");
  EXPECT_EQ(ValueOf(out, "OpenDialog._ExecuteVerify"), kDone);
  EXPECT_EQ(ValueOf(out, "Client._Create"), "Te3_OpenDialog<|>nil<|>OpenDialog");
}

// A limit of 0 means no limit. An empty reason means accepted, and the size is then added to
// TotalSize; a refusal leaves TotalSize as it was. For example, 600 already counted plus 600 gives
// 1200, which is over 1000 and refused, so the total stays 600. 400 plus 600 equals 1000 exactly
// and passes, because the limit itself is allowed.
TEST_F(AttachManager, CheckSizeLimits) {
  struct Case {
    const char* name;
    int64_t maxFile, maxApp, total, size;
    std::string reason;
    int64_t totalAfter;
  };
  const std::string fileMsg = "File exceeds maximum allowed file size of 1000 bytes.";
  const std::string appMsg = "Application would exceed the maximum allowed size of 1000 bytes.";
  const Case cases[] = {
      {"at the file limit", 1000, 0, 0, 1000, "", 1000},
      {"one byte over", 1000, 0, 0, 1001, fileMsg, 0},
      {"no limits", 0, 0, 5, 1LL << 40, "", 5 + (1LL << 40)},
      {"first of two", 0, 1000, 0, 600, "", 600},
      {"second of two", 0, 1000, 600, 600, appMsg, 600},
      {"at the application limit", 0, 1000, 400, 600, "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_->Options().MaxAttachmentSize = c.maxFile;
    user_->Options().MaxApplicationSize = c.maxApp;
    Attach().TotalSize = c.total;
    EXPECT_EQ(Attach().CheckSize(c.size), c.reason);
    EXPECT_EQ(Attach().TotalSize, c.totalAfter);
  }
}

// The limits hold for the file that arrives, whatever size the client
// reported: a file larger than it said is deleted and refused.
TEST_F(AttachManager, SizeOnDiskDecides) {
  const std::string pdf = ReadFile(MakePdf(dir_.path()));
  const int64_t size = static_cast<int64_t>(pdf.size());
  struct Case {
    const char* name;
    int64_t maxFile, maxApp, reported;
    bool accepted;
    int64_t totalAfter;
  };
  // The reported size only starts the transfer. With "lying small", 10 bytes pass both limits up
  // front, but the real PDF is over them, so it is refused and deleted after it arrives. With
  // "lying large", the total counts the bytes on disk, not the three times larger claim.
  const Case cases[] = {
      {"honest, at the limit", size, 0, size, true, size},
      {"honest, one byte over", size - 1, 0, size, false, 0},
      {"lying small, file limit", size - 1, 0, 10, false, 0},
      {"lying small, application limit", 0, size - 1, 10, false, 0},
      {"lying large", 0, 0, size * 3, true, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_->Options().MaxAttachmentSize = c.maxFile;
    user_->Options().MaxApplicationSize = c.maxApp;
    Attach().TotalSize = 0;
    const TEntries last = AttachBytes("C:\\scans\\doc.pdf", pdf, c.reported);
    EXPECT_EQ(done_result_, c.accepted) << Show(last);
    EXPECT_EQ(InWork("doc.pdf"), c.accepted);
    EXPECT_EQ(Attach().TotalSize, c.totalAfter);
    if (!c.accepted) {
      EXPECT_NE(MessageText(last).find("maximum allowed"), std::string::npos) << Show(last);
    }
    // Removed between cases so that the next InWork check sees only its own upload.
    std::remove((Work() + "doc.pdf").c_str());
  }
}

TEST_F(AttachManager, NameRules) {
  const std::string pdf = ReadFile(MakePdf(dir_.path()));
  auto* panel = Parent();
  // Only registered as a document, with no file written. The TAKEN.pdf case then shows that the
  // clash test ignores case and also covers names held by documents.
  Attach().AddDocument("DOC", "", "taken.pdf", "", {}, panel, false, false, false, nullptr);
  // 60 plus ".pdf" is 64 characters and passes; 61 plus ".pdf" is 65 and is refused.
  const std::string longName = std::string(60, 'n') + ".pdf";  // 64 characters
  const std::string tooLong = std::string(61, 'n') + ".pdf";
  const std::string exists = "Chosen file is already exists. Please rename the file or choose another file name.";
  struct Case {
    std::string clientPath;
    std::string stored;  // "" when nothing may be written
    std::string message;
    bool accepted;
  };
  // The work folder's own names (internal.xml, Persons.XML, application-body.pdf, pkgheader.xml)
  // are refused as existing in any case. A client path full of ".." keeps only its last component.
  const std::vector<Case> cases = {
      {"C:\\docs\\" + longName, longName, "", true},
      {"C:\\docs\\" + tooLong, "", "File name is too long.", false},  // refused and deleted after the upload
      {"/home/u/docs/..", "", "File name is invalid.", false},
      {"C:\\docs\\", "", "File name is invalid.", false},
      {"C:\\docs\\internal.xml", "", exists, false},
      {"C:\\docs\\Persons.XML", "", exists, false},
      {"C:\\docs\\application-body.pdf", "", exists, false},
      {"C:\\docs\\pkgheader.xml", "", exists, false},
      {"C:\\docs\\TAKEN.pdf", "", exists, false},
      {"C:\\docs\\..\\..\\etc\\evil.pdf", "evil.pdf", "", true},  // the bare name only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientPath);
    const TEntries last = AttachBytes(c.clientPath, pdf);
    EXPECT_EQ(done_result_, c.accepted) << Show(last);
    EXPECT_EQ(MessageText(last), c.message) << Show(last);
    if (!c.stored.empty()) {
      EXPECT_TRUE(InWork(c.stored));
    }
  }
  // Only the 64-character name and evil.pdf were written. taken.pdf exists only as a document, and
  // every refused upload was deleted.
  EXPECT_EQ(ListDir(Work(), "*", true).size(), 2u);  // the two stored names
}

TEST_F(AttachManager, CancelledDialogChangesNothing) {
  Open();
  // A choice without ModalResult: the dialog is freed, no file transfer is asked for, Step stays
  // at 2 where Open left it, and nothing is counted.
  const TEntries out = Choose("C:\\a.pdf", 10, false);
  EXPECT_EQ(ValueOf(out, "OpenDialog._Free"), "");
  EXPECT_EQ(ValueOf(out, "Client._SendFile"), "<none>");
  EXPECT_EQ(Attach().Step, 2);
  EXPECT_EQ(Attach().TotalSize, 0);
}

// Formats are tested by extension. .jpg and .JPEG must be real JPEG data, .tiff must be G4 (LZW is
// refused), .zip must be a zip archive and .pdf a PDF, while .tif is not tested. A name starting
// with a dot fails the name rule before any format test.
TEST_F(AttachManager, FormatChecks) {
  const std::string jpeg = ReadFile(MakeJpeg(dir_.path()));
  const std::string lzw = ReadFile(MakeTiff(dir_.path(), "l.tiff", 100, 100, "lzw", 2, 300, 300));
  const std::string g4 = ReadFile(MakeTiff(dir_.path(), "g.tiff", 100, 100, "g4", 2, 300, 300));
  const std::string pdf = ReadFile(MakePdf(dir_.path()));
  ASSERT_EQ(RunTool("cd '" + dir_.path() + "' && zip -q real.zip doc.pdf"), 0);
  const std::string zip = ReadFile(dir_ / "real.zip");
  // The PNG file signature padded with zeros: real image data, but not JPEG, so the .jpg name
  // alone does not pass.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  const std::string annexF = " file is not AnnexF compliant. Please choose another file.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"photo.jpg", jpeg, ""},
      {"photo.JPEG", jpeg, ""},
      {"png.jpg", png, "Chosen png.jpg" + annexF},
      {"cut.jpg", jpeg.substr(0, 40), "Chosen cut.jpg" + annexF},
      {"page.tiff", g4, ""},
      {"lzw.tiff", lzw, "Chosen lzw.tiff" + annexF},
      {"lzw.tif", lzw, ""},  // ".tif" gets no format test
      {"real.zip", zip, ""},
      {"fake.zip", pdf, "Chosen fake.zip file is not ZIP file. Please choose another file."},
      {"doc.pdf", pdf, ""},
      {"text.pdf", "no pdf here", "Chosen text.pdf" + annexF},
      {".hidden.pdf", pdf, "File name is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TEntries last = AttachBytes(std::string("C:\\in\\") + c.name, c.bytes);
    EXPECT_EQ(MessageText(last), c.message) << Show(last);
    EXPECT_EQ(done_result_, c.message.empty());
    EXPECT_EQ(InWork(c.name), c.message.empty());  // a refused file is deleted
    // CheckFile's own answer on the same file, for the name test on a path.
    SaveTextToFile(Work() + c.name, c.bytes);
    // The direct call on the same bytes gives the same message as the upload path, including the
    // name rule for ".hidden.pdf".
    EXPECT_EQ(Attach().CheckFile(Work() + c.name), c.message);
  }
}

TEST_F(AttachManager, RenameToUnique) {
  struct Case {
    const char* file;
    const char* wanted;
    bool alwaysNumber;
    const char* result;
  };
  // Traced in order: report.pdf is free, then taken, so the second scan gets report-1.pdf. With
  // alwaysNumber and report-1.pdf also taken, the third gets report-2.pdf. claims-3.pdf keeps its
  // own name. An empty wish keeps x.pdf, a wish without an extension takes the file's ".pdf", and
  // a path is cut to its bare name.
  const Case cases[] = {
      {"scan.pdf", "report.pdf", false, "report.pdf"},
      {"scan2.pdf", "report.pdf", false, "report-1.pdf"},  // report.pdf is taken now
      {"scan3.pdf", "report.pdf", true, "report-2.pdf"},
      {"claims-3.pdf", "claims.pdf", false, "claims-3.pdf"},
      {"x.pdf", "", false, "x.pdf"},
      {"y.pdf", "form", false, "form.pdf"},             // the file's extension
      {"z.pdf", "..\\sub\\named.pdf", false, "named.pdf"},  // the bare name only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SaveTextToFile(Work() + c.file, c.file);
    EXPECT_EQ(Attach().RenameToUnique(c.file, c.wanted, c.alwaysNumber), c.result);
    // The content check proves the file itself moved to the returned name, not just that the name
    // was computed.
    EXPECT_EQ(ReadFile(Work() + c.result), c.file);
  }
  // An upload cannot be renamed onto a file of the work folder.
  SaveTextToFile(Work() + "up.xml", "x");
  // Renaming onto a reserved work-folder name throws instead of overwriting, and the upload stays
  // where it was.
  EXPECT_ANY_THROW(Attach().RenameToUnique("up.xml", "internal.xml", false));
  EXPECT_TRUE(InWork("up.xml"));
}

TEST_F(AttachManager, RenameMessageAndItsAnswer) {
  // With the option on, a rename sends a message with a check box, and its answer arrives as
  // RenameFile_OnDone.
  user_->Options().ShowRenameMessage = true;
  SaveTextToFile(Work() + "scan.pdf", "x");
  Attach().RenameToUnique("scan.pdf", "report.pdf", false);
  const TEntries out = TakeOutput();
  EXPECT_EQ(ValueOf(out, "Client._ShowMessageCheck"),
            "Warning<|>This file will be rename to report.pdf.<|>Don't show me this message again<|>0<|>&Ok<|>"
            "RenameFile_OnDone");
  // Only a checked box ("True") switches the option off; "False" leaves it on.
  Event("RenameFile_OnDone", {{"Checked", "False"}});
  EXPECT_TRUE(user_->Options().ShowRenameMessage);
  Event("RenameFile_OnDone", {{"Checked", "True"}});
  EXPECT_FALSE(user_->Options().ShowRenameMessage);
}

TEST_F(AttachManager, AlreadyAttached) {
  auto* panel = Parent();
  To3Document* d = Attach().AddDocument("DOC", "", "orig.pdf", "", {}, panel, false, false, false, nullptr);
  d->SetFileName("stored.pdf");
  struct Case {
    const char* path;
    bool checkOriginal;
    bool attached;
  };
  // The stored name matches ignoring case whatever the option says. The original name matches only
  // while CheckOriginalFileName is on, and an unknown name never matches.
  const Case cases[] = {{"C:\\x\\STORED.PDF", false, true},
                        {"C:\\x\\orig.pdf", true, true},
                        {"C:\\x\\orig.pdf", false, false},
                        {"/x/other.pdf", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    user_->Options().CheckOriginalFileName = c.checkOriginal;
    EXPECT_EQ(Attach().IsAlreadyAttached(c.path), c.attached);
  }
}

// Detaching deletes the document's own file (confined to the work folder),
// never a file literally named "N".
TEST_F(AttachManager, DetachDeletesTheDocumentsFile) {
  SaveTextToFile(Work() + "a.pdf", "12345");
  SaveTextToFile(Work() + "N", "keep");
  auto* panel = Parent();
  To3Document* d = Attach().AddDocument("DOC", "", "a.pdf", "", {}, panel, false, false, false, nullptr);
  // 100 minus the 5 bytes of a.pdf gives the expected 95, so detaching gives back the file's size
  // on disk.
  Attach().TotalSize = 100;
  Attach().DetachDocument(d, panel, true);
  EXPECT_FALSE(InWork("a.pdf"));
  EXPECT_TRUE(InWork("N"));
  EXPECT_EQ(Attach().TotalSize, 95);
  EXPECT_EQ(panel->ChildCount(), 0);
  // A null document is accepted and changes nothing.
  Attach().DetachDocument(nullptr, panel, true);  // nothing
}

TEST_F(AttachManager, DeletedDocumentTakesItsImagesAlong) {
  for (const char* f : {"body.vndx", "a.tif", "b.tif"}) SaveTextToFile(Work() + f, f);
  auto* panel = Parent();
  // The two image names become VENDRATIF children of the package document.
  To3Document* d =
      Attach().AddDocument("VNDX", "", "body.vndx", "", {"a.tif", "b.tif"}, panel, false, false, false, nullptr);
  ASSERT_EQ(d->ChildCount(), 2);
  EXPECT_EQ(static_cast<To3Document*>(d->GetChild(0))->DocumentCode(), "VENDRATIF");
  // Deleting documents' files is switched on for the application, so the delete must remove the
  // package's file and the files of its child images.
  App().SetDeleteDocumentFiles(true);
  delete d;
  for (const char* f : {"body.vndx", "a.tif", "b.tif"}) EXPECT_FALSE(InWork(f)) << f;
}

// ---- the XML check -----------------------------------------------------------------------

TEST_F(AttachManager, IsValidXMLAgreesWithXmllint) {
  // Both branches start with claims, so the content model is not deterministic. xmllint reports
  // that; IsValidXML must still accept a document that fits the second branch.
  WriteDtd("nondet.dtd",
           "<!ELEMENT application-body ((claims, abstract) | (claims, drawings))>\n"
           "<!ELEMENT claims (claim*)>\n<!ELEMENT claim (#PCDATA)>\n<!ELEMENT abstract (#PCDATA)>\n"
           "<!ELEMENT drawings (#PCDATA)>\n");
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::string body = "<application-body><claims><claim>1</claim></claims></application-body>\n";
  const Case cases[] = {
      {"valid.xml", Doctype("application-body-v1-1.dtd") + body, true},
      {"undeclared.xml", Doctype("application-body-v1-1.dtd") + "<application-body><x/></application-body>", false},
      {"wrong-order.xml",
       Doctype("application-body-v1-1.dtd") + "<application-body><claims/><description/></application-body>", false},
      {"missing-dtd.xml", Doctype("no-such.dtd") + body, false},
      {"malformed.xml", Doctype("application-body-v1-1.dtd") + "<application-body><claims>", false},
      {"attr.xml", Doctype("application-body-v1-1.dtd") + "<application-body><abstract><p><figref/></p>"
                                                          "</abstract></application-body>",
       false},  // a required attribute missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Work() + c.name;
    SaveTextToFile(file, c.text);
    EXPECT_EQ(XmllintValid(file), c.valid);
    // The manager's answer must match xmllint's on each case, and an invalid file is deleted as
    // part of the check.
    EXPECT_EQ(Attach().IsValidXML(file, false), c.valid);
    EXPECT_EQ(FileExists(file), c.valid);  // an invalid file is deleted
    const TEntries out = TakeOutput();
    if (!c.valid) {
      EXPECT_EQ(MessageText(out), "XML file is not valid") << Show(out);
    }
  }
  // A missing DTD is also written to the extended log under the name that was asked for.
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport_ext.log").find("no-such.dtd"), std::string::npos);
  // A content model that is not deterministic is no error here (xmllint
  // calls it one).
  const std::string file = Work() + "nondet.xml";
  SaveTextToFile(file, "<!DOCTYPE application-body SYSTEM \"nondet.dtd\">\n"
                       "<application-body><claims/><drawings/></application-body>");
  EXPECT_TRUE(Attach().IsValidXML(file, false));
  // Without a document type there is nothing to validate.
  SaveTextToFile(file, body);
  // The same file without any DOCTYPE passes, since there is no grammar to check it against.
  EXPECT_TRUE(Attach().IsValidXML(file, false));
}

// A document type or entity that names a file elsewhere, or a URL, reads
// nothing: the file outside the DTD folder would make the document valid.
TEST_F(AttachManager, HostileDoctypeAndEntitiesReadNothing) {
  // evil.dtd would accept any application-body, so a document that validates here shows the check
  // read a file from outside the DTD folder.
  const std::string outside = dir_.Write("outside/evil.dtd", "<!ELEMENT application-body ANY>\n");
  const std::string secret = dir_.Write("outside/secret.txt", "SECRET");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"abs.xml", Doctype(outside) + "<application-body/>"},
      {"rel.xml", Doctype("../../outside/evil.dtd") + "<application-body/>"},
      {"passwd.xml", Doctype("/etc/passwd") + "<application-body/>"},
      {"url.xml", Doctype("http://127.0.0.1:9/application-body-v1-1.dtd") + "<application-body/>"},
      {"file-url.xml", Doctype("file://" + dtd_dir_ + "/application-body-v1-1.dtd") + "<application-body/>"},
      {"entity.xml",
       "<!DOCTYPE application-body SYSTEM \"application-body-v1-1.dtd\" [<!ENTITY s SYSTEM \"" + secret +
           "\">]>\n<application-body><description>&s;</description></application-body>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Work() + c.name;
    SaveTextToFile(file, c.text);
    TXmlFileFacts facts;
    // The check must fail with the error flag set for every case, whether the outside file is
    // named absolutely, relatively, by a URL or through an external entity.
    EXPECT_FALSE(CheckXmlFile(file, false, {dtd_dir_}, facts));
    EXPECT_TRUE(facts.error);
  }
  // Each refusal names what was asked for.
  const std::string log = ReadFile(dir_ / "log/kuvoport_ext.log");
  // Only these three outside paths are checked for their log line; the URL cases need only the
  // refusal.
  for (const std::string& asked : {outside, std::string("/etc/passwd"), secret})
    EXPECT_NE(log.find("\"" + asked + "\" is not a file of the DTD folders"), std::string::npos) << asked;
}

// A file longer than the parser takes in one piece (its length would be
// cut to an int: 4 GiB and a few bytes read as those few bytes) is refused
// before it is read; the file is sparse, so nothing big is written.
TEST_F(AttachManager, XmlAboveTheParserLimitIsRefused) {
  const std::string file = Work() + "huge.xml";
  const std::string head = "<application-body/>";
  SaveTextToFile(file, head);
  // Sparse resize to 2^32 plus 19 bytes. Cut to 32 bits, that length would be 19: exactly the
  // harmless head, which would then pass.
  std::filesystem::resize_file(file, (std::uintmax_t{1} << 32) + head.size());
  TXmlFileFacts facts;
  EXPECT_FALSE(CheckXmlFile(file, false, {dtd_dir_}, facts));
  EXPECT_TRUE(facts.error);
  // The size limit holds even when the file is checked as a Vendra file.
  EXPECT_FALSE(CheckXmlFile(file, true, {dtd_dir_}, facts)) << "as a Vendra file";
  std::filesystem::remove(file);
  EXPECT_NE(ReadFile(dir_ / "log/kuvoport_ext.log").find("is too large for the XML check"), std::string::npos);
}

TEST_F(AttachManager, XmlFactsAndFigureReferences) {
  const std::string file = Work() + "facts.xml";
  SaveTextToFile(file, Doctype("application-body-v1-1.dtd") +
                           "<application-body><description><img file=\"C:\\pics\\z.png\"/><img file=\"\"/>"
                           "</description><claims><claim>a</claim><claim>b</claim></claims>"
                           "<abstract><p>see <figref idref=\"f10\">10</figref></p><p/>"
                           "<p><figref idref=\"f2\">2</figref><figref idref=\"f9\"/></p></abstract>"
                           "<drawings><figure><img file=\"a.tif\"/></figure><figure><img file=\"A.TIF\"/>"
                           "</figure></drawings></application-body>");
  // A successful check also fills the manager's counts and its image list.
  ASSERT_TRUE(Attach().IsValidXML(file, false));
  EXPECT_EQ(Attach().ClaimCount, "2");
  EXPECT_EQ(Attach().FigureCount, "2");
  // The numbers are sorted as text, so "10" comes before "2".
  EXPECT_EQ(Attach().AbstractFigures, "10, 2");  // sorted as texts
  // The Windows path is cut to z.png, the empty file attribute adds nothing, and a.tif and A.TIF
  // count once.
  EXPECT_EQ(Attach().ImageFiles, (std::vector<std::string>{"a.tif", "z.png"}));
  SaveTextToFile(file, Doctype("application-body-v1-1.dtd") +
                           "<application-body><abstract><p><figref idref=\"fx\"/></p></abstract>"
                           "</application-body>");
  // A figure reference with no number after its "f" makes the whole file invalid, and the file is
  // deleted.
  EXPECT_FALSE(Attach().IsValidXML(file, false));  // "x" is no number
  EXPECT_FALSE(FileExists(file));
}

// An XML file without images: from step 3 straight to 6, without a format check.
TEST_F(AttachManager, XmlWithoutImagesEndsAtStepSix) {
  const std::string text = Doctype("application-body-v1-1.dtd") + "<application-body/>";
  const TEntries uploaded = AttachBytes("C:\\in\\body.xml", text);
  // The step goes from 3 straight to 6; the client is asked for a callback to kDone, and the
  // document is accepted only when that callback arrives.
  EXPECT_EQ(Attach().Step, 6);
  EXPECT_EQ(ValueOf(uploaded, "Client._Callback"), kDone);
  Event(kDone);
  EXPECT_TRUE(done_result_);
  EXPECT_TRUE(InWork("body.xml"));
}

// A Vendra file naming a.tif, b.TIF and c.png: only a.tif is fetched, through
// the framework's list transfer, and becomes a child document "VENDRATIF".
TEST_F(AttachManager, VendraFileWithImages) {
  const std::string tif = ReadFile(MakeTiff(dir_.path(), "a.tif", 100, 100, "g4", 2, 300, 300));
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE old SYSTEM \"elsewhere.dtd\">\n<application-body><drawings>"
      "<figure><img file=\"a.tif\"/></figure><figure><img file=\"b.TIF\"/></figure>"
      "<figure><img file=\"c.png\"/></figure></drawings></application-body>";
  // A Vendra file is accepted even though its DOCTYPE names a DTD that is not there.
  const TEntries uploaded = AttachBytes("C:\\in\\body.vndx", text);
  EXPECT_EQ(Attach().ImageFiles, std::vector<std::string>{"a.tif"});
  // The list transfer asks for the images next to the package's client folder, one per line, with
  // kDone as the callback.
  EXPECT_EQ(ValueOf(uploaded, "Client._GetFileListSize"), "C:\\in\\a.tif\r\n<|>" + std::string(kDone));
  // The client's answer with the total size moves the dialog to step 5, where the image upload
  // runs.
  const TEntries asked = Event(kDone, {{"FilesSize", std::to_string(tif.size())}});
  EXPECT_EQ(Attach().Step, 5);
  const TEntries last = Upload(asked, tif);
  EXPECT_TRUE(done_result_) << Show(last);
  EXPECT_TRUE(InWork("a.tif"));
  auto* panel = Parent();
  To3Document* d = Attach().AddDocument("VNDX", "", Attach().FileName, "", Attach().ImageFiles, panel, false,
                                        false, false, nullptr);
  ASSERT_EQ(d->ChildCount(), 1);
  auto* child = static_cast<To3Document*>(d->GetChild(0));
  EXPECT_EQ(child->DocumentCode(), "VENDRATIF");
  EXPECT_EQ(child->FileName(), "a.tif");
}

TEST_F(AttachManager, ImageNamedLikeAWorkFileIsRefused) {
  // An image reference that leads to a work-folder name refuses the whole package: the package is
  // deleted and no image transfer is asked for.
  const TEntries last = AttachBytes("C:\\in\\body.xml", Doctype("application-body-v1-1.dtd") +
                                                            "<application-body><description>"
                                                            "<img file=\"..\\internal.xml\"/></description>"
                                                            "</application-body>");
  EXPECT_NE(MessageText(last).find("already exists"), std::string::npos) << Show(last);
  EXPECT_FALSE(InWork("body.xml"));
  EXPECT_EQ(ValueOf(last, "Client._GetFileListSize"), "<none>");
}

TEST_F(AttachManager, FreedManagerUnregistersItsHandler) {
  ASSERT_NE(user_->Handlers().Find("RenameFile_OnDone"), nullptr);
  // Registering under the same name replaces the first manager's handler. Freeing the first must
  // therefore not remove the handler, while freeing the second does.
  auto second = std::make_unique<TAttachManager>(*user_);  // takes the name over
  user_->AttachManager.reset();
  EXPECT_NE(user_->Handlers().Find("RenameFile_OnDone"), nullptr);
  second.reset();
  EXPECT_EQ(user_->Handlers().Find("RenameFile_OnDone"), nullptr);
}

// ---- each answer counts once --------------------------------------------------------------

class AttachReplay : public AttachManager {
 protected:
  // Empties the counters and the work folder so each case starts from an empty application.
  void Reset() {
    Attach().TotalSize = 0;
    accepted_ = 0;
    for (const std::string& name : ListDir(Work(), "*", true)) std::remove((Work() + name).c_str());
  }
};

// A replayed answer (the client sends an event twice, or after the dialog
// ended) attaches nothing more and counts nothing more; TotalSize is never
// negative and the limits hold afterwards.
TEST_F(AttachReplay, RepliesAfterTheEndChangeNothing) {
  const std::string pdf = ReadFile(MakePdf(dir_.path()));
  const std::string xml = Doctype("application-body-v1-1.dtd") + "<application-body/>";
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    int64_t reported;
    bool callback;  // an XML file ends with the client's callback
    TEntries replay;
    int replays;
  };
  const TEntries upload = {{"ModalResult", "True"}};
  // Each case finishes one honest upload and then replays a given answer to kDone: the upload
  // answer, a full choose answer, the XML callback, or a refusal.
  const Case cases[] = {
      {"pdf, upload answer twice", "doc.pdf", pdf, -1, false, upload, 2},
      {"lying size, ten replays", "note.txt", "12345", 1000, false, upload, 10},
      {"choose answer after the end", "note.txt", "12345", 5, false,
       {{"ModalResult", "True"}, {"Files", "C:\\in\\note.txt"}, {"FileSize", "1000"}}, 3},
      {"xml, callback three times", "body.xml", xml, -1, true, {}, 3},
      {"refused answer without ModalResult", "note.txt", "12345", 1000, false, {{"ModalResult", "False"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const TEntries last = AttachBytes("C:\\in\\" + c.file, c.bytes, c.reported);
    if (c.callback) Event(kDone);
    ASSERT_EQ(accepted_, 1) << Show(last);
    EXPECT_EQ(Attach().Step, 0);
    // No replay may start a transfer, show a message or drive the total below zero.
    for (int i = 0; i < c.replays; ++i) {
      const TEntries out = Event(kDone, c.replay);
      EXPECT_EQ(ValueOf(out, "Client._SendFile"), "<none>");
      EXPECT_EQ(MessageText(out), "");
      EXPECT_GE(Attach().TotalSize, 0);
    }
    EXPECT_EQ(accepted_, 1);
    EXPECT_EQ(Attach().TotalSize, static_cast<int64_t>(c.bytes.size()));
    EXPECT_TRUE(InWork(c.file));
    // The limit still counts the file: 5,000 bytes more do not fit.
    user_->Options().MaxApplicationSize = Attach().TotalSize + 1000;
    const TEntries big = AttachBytes("C:\\in\\big.txt", std::string(5000, 'x'));
    EXPECT_NE(MessageText(big).find("maximum allowed"), std::string::npos) << Show(big);
    EXPECT_EQ(accepted_, 1);
    EXPECT_EQ(Attach().TotalSize, static_cast<int64_t>(c.bytes.size()));
    user_->Options().MaxApplicationSize = 0;
  }
}

// A done event acts only for the dialog that named it; a new dialog gives
// back what an unfinished one counted and deletes its upload.
TEST_F(AttachReplay, OnlyTheRunningDialogsEventContinues) {
  int otherAccepted = 0;
  // A handler with its own event name calls ContinueAttach. The running dialog expects kDone, so
  // this event leaves Step at 2 and counts nothing.
  user_->RegisterHandler("Other_Done", [&](TServerUser&) { otherAccepted += Attach().ContinueAttach("Other_Done"); });
  const TEntries choose = {{"ModalResult", "True"}, {"Files", "C:\\in\\note.txt"}, {"FileSize", "5"}};
  Open();
  TEntries out = Event("Other_Done", choose);
  EXPECT_EQ(ValueOf(out, "Client._SendFile"), "<none>");
  EXPECT_EQ(Attach().Step, 2);
  EXPECT_EQ(Attach().TotalSize, 0);
  out = Event(kDone, choose);
  EXPECT_NE(ValueOf(out, "Client._SendFile"), "<none>");
  Upload(out, "12345");
  // The same foreign event after the real upload finished accepts nothing for either handler.
  Event("Other_Done", {{"ModalResult", "True"}});
  EXPECT_EQ(otherAccepted, 0);
  EXPECT_EQ(accepted_, 1);

  // An XML dialog left at its last step, then a new dialog.
  Reset();
  const TEntries uploaded =
      AttachBytes("C:\\in\\body.xml", Doctype("application-body-v1-1.dtd") + "<application-body/>");
  ASSERT_EQ(Attach().Step, 6) << Show(uploaded);
  EXPECT_GT(Attach().TotalSize, 0);
  // Opening a new dialog while the XML one waits at step 6 gives back its counted bytes and
  // deletes its upload.
  Open();
  EXPECT_EQ(Attach().TotalSize, 0);
  EXPECT_FALSE(InWork("body.xml"));
  // The late callback of the dropped dialog is read as a choice without a file, so nothing is
  // accepted.
  Event(kDone);  // the old dialog's callback, late: a choice without a file
  EXPECT_EQ(accepted_, 0);
}

// Every refusal after the size was counted gives the bytes back and deletes
// the file: three refused 10-byte files leave room for an honest one.
class RefusedUploadsUncounted : public AttachReplay {};

TEST_F(RefusedUploadsUncounted, EveryRefusalGivesBackItsBytes) {
  const std::string vendra =
      "<?xml version=\"1.0\"?>\n<application-body><drawings><figure><img file=\"a.tif\"/></figure>"
      "</drawings></application-body>";
  struct Case {
    const char* file;
    std::string bytes;
    bool uploadOk;
    const char* message;  // a part of the refusal
  };
  // Each case is refused at a different point after the size was counted: the XML check, the
  // format checks, a failed transfer, or images that never arrive.
  const Case cases[] = {
      {"bad.xml", "<a>0123456", true, "XML file is not valid"},
      {"text.pdf", "0123456789", true, "AnnexF"},
      {"cut.jpg", "0123456789", true, "AnnexF"},
      {"fake.zip", "0123456789", true, "not ZIP file"},
      {"lost.xml", "0123456789", false, ""},  // the upload failed
      {"body.vndx", vendra, true, "Referenced image file(s) not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Open();
    const TEntries chosen = Choose(std::string("C:\\in\\") + c.file, static_cast<int64_t>(c.bytes.size()));
    TEntries last = Upload(chosen, c.bytes, c.uploadOk);
    // Only the Vendra package asks for images. The test reports 10 bytes and then refuses the
    // transfer, so the package is refused for the missing images.
    if (ValueOf(last, "Client._GetFileListSize") != "<none>") {
      Event(kDone, {{"FilesSize", "10"}});
      last = Event(kDone, {{"ModalResult", "False"}});  // the images never came
    }
    EXPECT_NE(MessageText(last).find(c.message), std::string::npos) << Show(last);
    EXPECT_EQ(accepted_, 0);
    EXPECT_EQ(Attach().TotalSize, 0);
    EXPECT_FALSE(InWork(c.file));
    EXPECT_EQ(Attach().Step, 0);
  }
  // An honest file fits where the refused ones stood.
  user_->Options().MaxApplicationSize = 10;
  const TEntries last = AttachBytes("C:\\in\\ok.txt", "0123456789");
  EXPECT_EQ(accepted_, 1) << Show(last);
  EXPECT_EQ(Attach().TotalSize, 10);
}

}  // namespace
}  // namespace kuvo::test
