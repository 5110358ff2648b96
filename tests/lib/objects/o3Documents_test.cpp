// Attached documents: file types, page counts checked against qpdf and
// pdfinfo, file names refused before any file is looked at, display names,
// code lists and the tree stream.
#include "o3Documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ApplicationLogger.h"
#include "ChildProcess.h"
#include "Errors.h"
#include "TempDir.h"
#include "o3Application.h"
#include "o3Pages.h"
#include "o3Stream.h"
#include "o3TestSupport.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// A classic PDF with the given number of pages and a real cross-reference table.
std::string MakePdf(int pages) {
  // Slots 0 and 1 are kept for the catalog (object 1) and the page tree (object 2). They are
  // filled after the loop, once the list of kids is known. Object n always sits at index n-1.
  std::vector<std::string> bodies(2);
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    const std::string content = "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(p + 1) + ") Tj ET";
    bodies.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    // Just after the push, the vector's size is the content stream's object number. For the first
    // page bodies holds 3 entries, so the content is object 3 and the page that follows is object
    // 4.
    const size_t contentNo = bodies.size();
    bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                     std::to_string(contentNo) + " 0 R >>");
    // The page was just pushed, so the size is now its object number. With 2 pages, kids becomes
    // "4 0 R 6 0 R ".
    kids += std::to_string(bodies.size()) + " 0 R ";
  }
  bodies[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  // /Count is set to the same number of pages the loop made as kids, so both tools and the
  // document must agree on that number.
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The byte offset is taken before the object is appended, so it points at the "n 0 obj" line.
    // The xref entry for object i+1 needs exactly this.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  // This is the offset of the "xref" keyword, which startxref must name.
  const size_t xref = out.size();
  // The subsection runs from object 0 and has bodies.size()+1 entries. Entry 0 is the fixed free
  // head of the list, ahead of one entry per object.
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t off : offsets) {
    // Each entry is the 20-byte form: a 10-digit offset, a 5-digit generation, "n" and a two-byte
    // line end. The 32-byte buffer holds it with its NUL, and %zu matches size_t.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Each test gets a fresh temporary folder as the application's work folder, with a document
// template registered on the application. NewDocument clones that template under any parent.
class o3DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A slash is appended so that file names can be joined straight onto the work folder.
    app_.SetWorkDir(dir_.path() + "/");
    tmpl_ = To3Object::CreateNamed<To3DocumentTemplate>(app_, "document");
    app_.SetDocumentTemplate(tmpl_);
  }

  // The page count a real tool reports; -100 when it fails.
  int ToolPages(const std::vector<std::string>& argv, const std::string& key) {
    const std::string out = dir_ / "tool.out";
    // RunProcess is given the output file and a 60 s limit. A run that does not succeed gives
    // -100, which no real page count can equal, so the EXPECT_EQ fails.
    const TProcessResult r = RunProcess(argv, "", 60s, out);
    if (!r.Succeeded()) return -100;
    const std::string text = test::ReadFile(out);
    // An empty key means the whole output is the number, as qpdf's --show-npages prints. Otherwise
    // the number follows the key, e.g. pdfinfo's "Pages:" line.
    const size_t at = key.empty() ? 0 : text.find(key);
    if (at == std::string::npos) return -100;
    // std::stoi skips the blanks after "Pages:" and stops at the first non-digit, so the rest of
    // the output is ignored. It throws when no digits follow.
    return std::stoi(text.substr(at + key.size()));
  }

  // The static_cast holds only because the clone of a To3DocumentTemplate is a To3Document.
  To3Document* NewDocument(To3Object& parent) { return static_cast<To3Document*>(tmpl_->Clone(&parent, nullptr)); }

  test::TempDir dir_;
  To3Application app_;
  To3DocumentTemplate* tmpl_ = nullptr;
};

// Extensions match without case. vndx counts as xml, app as txt, tiff as tif and jpeg as jpg. Any
// other name, including no extension and an empty name, falls back to pdf.
TEST(o3DocumentType, FromExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.xml", "xml"}, {"A.VNDX", "xml"}, {"b.txt", "txt"}, {"b.APP", "txt"}, {"c.tif", "tif"},
      {"c.TIFF", "tif"}, {"d.zip", "zip"}, {"e.jpg", "jpg"}, {"e.JPEG", "jpg"}, {"f.pdf", "pdf"},
      {"noextension", "pdf"}, {"g.doc", "pdf"}, {"", "pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentFileType(c.name), c.type) << c.name;
}

// The document's count is compared with two independent PDF tools and with the number of pages
// written, for three sizes.
TEST_F(o3DocumentTest, PageCountsAgreeWithQpdfAndPdfinfo) {
  for (int pages : {1, 3, 7}) {
    const std::string name = "doc" + std::to_string(pages) + ".pdf";
    const std::string path = dir_.Write(name, MakePdf(pages));
    To3Document* doc = NewDocument(app_);
    doc->SetFileName(name);
    // qpdf prints just the number, hence the empty key.
    EXPECT_EQ(doc->PageCount(), ToolPages({"qpdf", "--show-npages", path}, "")) << name;
    EXPECT_EQ(doc->PageCount(), ToolPages({"pdfinfo", path}, "Pages:")) << name;
    EXPECT_EQ(doc->PageCount(), pages);
    EXPECT_EQ(doc->FileType(), "pdf");
  }
}

TEST_F(o3DocumentTest, VndxCountsTheApplicationBodyAndTiffCountsNothing) {
  // The VNDX form has no PDF of its own. Its pages are those of application-body.pdf in the work
  // folder, and an application-body.xml name counts the same 4.
  dir_.Write("application-body.pdf", MakePdf(4));
  To3Document* doc = NewDocument(app_);
  doc->SetFileName("form.VNDX");
  EXPECT_EQ(doc->FileType(), "xml");
  EXPECT_EQ(doc->PageCount(), 4);
  To3Document* body = NewDocument(app_);
  body->SetFileName("application-body.xml");
  EXPECT_EQ(body->PageCount(), 4);
  // A file is present, yet a tif document still counts 0 pages.
  dir_.Write("scan.TIFF", "II*\0");
  To3Document* scan = NewDocument(app_);
  scan->SetFileName("scan.TIFF");
  EXPECT_EQ(scan->FileType(), "tif");
  EXPECT_EQ(scan->PageCount(), 0);
  To3Document* bare = NewDocument(app_);
  bare->SetFileName("plain");
  EXPECT_EQ(bare->FileType(), "pdf");
}

// Missing, unreadable or not-PDF files count 0 pages, each with a log line,
// and the load goes on to the next document.
TEST_F(o3DocumentTest, BadFilesInADocumentListCountZeroAndAreLogged) {
  dir_.Write("text.pdf", "this is no PDF at all");
  dir_.Write("good.pdf", MakePdf(2));
  const std::string log = dir_ / "objects.log";
  // The logger is shared by the whole process. Its file and level are changed only around the load
  // and restored before any assertion, so a failure cannot leave them changed.
  TApplicationLogger& logger = ApplicationLogger();
  const std::string oldName = logger.FileName();
  const int oldLevel = logger.Level();
  logger.SetFileName(log);
  logger.SetLevel(2);
  auto* panel = To3Object::CreateNamed<To3DocumentPanel>(app_, "panel");
  const std::string xml =
      "<panel><document filename=\"missing.pdf\"/><document filename=\"text.pdf\"/>"
      "<document filename=\"good.pdf\"/></panel>";
  // The load does not throw on the bad files. All three elements become children, as the ASSERT
  // below shows.
  LoadObjectXml(*panel, xml, true);
  logger.SetFileName(oldName);
  logger.SetLevel(oldLevel);
  ASSERT_EQ(panel->ChildCount(), 3);
  EXPECT_EQ(static_cast<To3Document*>(panel->GetChild(0))->PageCount(), 0);
  EXPECT_EQ(static_cast<To3Document*>(panel->GetChild(1))->PageCount(), 0);
  EXPECT_EQ(static_cast<To3Document*>(panel->GetChild(2))->PageCount(), 2);
  const std::string lines = test::ReadFile(log);
  EXPECT_NE(lines.find("\"missing.pdf\" is missing"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"text.pdf\" is unreadable or not a PDF"), std::string::npos) << lines;
  // A file that counts correctly leaves no log line at all.
  EXPECT_EQ(lines.find("good.pdf"), std::string::npos) << lines;
}

// A name with a folder part never reaches the object nor the disk: the PDF
// beside the work folder would otherwise be counted.
TEST_F(o3DocumentTest, FileNamesWithAFolderAreRefusedBeforeAnyFileAccess) {
  // secret.pdf has 5 pages and lies outside the work folder. A count of 5 anywhere below would
  // show it was read.
  test::TempDir outside;
  outside.Write("secret.pdf", MakePdf(5));
  outside.Write("work/keep.txt", "");  // so that "work/../secret.pdf" resolves
  // The document is cloned while the work folder is outside/work. keep.pdf is named while it is
  // dir_/work, so its 1 page is counted. Then the folder is switched back, so a relative
  // "../secret.pdf" would reach the secret file.
  app_.SetWorkDir(outside.path() + "/work/");
  dir_.Write("work/keep.pdf", MakePdf(1));
  To3Document* doc = NewDocument(app_);
  app_.SetWorkDir(dir_.path() + "/work/");
  doc->SetFileName("keep.pdf");
  app_.SetWorkDir(outside.path() + "/work/");
  // The cases cover a parent reference, a bare "..", an absolute path, a subfolder and a backslash
  // separator.
  for (const char* bad : {"../secret.pdf", "..", "/etc/passwd", "a/b.pdf", "..\\secret.pdf"}) {
    EXPECT_THROW(doc->SetFileName(bad), EConvertError) << bad;
    EXPECT_EQ(doc->FileName(), "keep.pdf") << bad;
    // The count stays 1, which shows the refused name never replaced keep.pdf nor caused a
    // recount.
    EXPECT_EQ(doc->PageCount(), 1) << bad;
  }
  // XML: the accepted characters, and ".." which consists of them.
  for (const char* bad : {"../secret.pdf", ".."}) {
    // The element also carries a documentcode, which checks that a refused filename drops the
    // whole element and not just that attribute.
    const std::string xml = std::string("<document filename=\"") + bad + "\" documentcode=\"X\"/>";
    try {
      LoadObjectXml(*doc, xml, true);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EConvertError&) {
    }
    EXPECT_EQ(doc->FileName(), "keep.pdf") << bad;
    EXPECT_EQ(doc->DocumentCode(), "") << "nothing of a refused element is stored";
    EXPECT_EQ(doc->PageCount(), 1);
  }
  try {
    LoadObjectXml(*doc, "<document filename=\"a b.pdf\"/>", true);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    // The error text starts by listing the accepted characters. A space in "a b.pdf" is outside
    // that set.
    EXPECT_NE(std::string(e.what()).find("Only the following characters are accepted in file names: a b c"),
              std::string::npos);
  }
  // A file entity likewise.
  auto* entity = To3Object::CreateNamed<To3FileEntity>(app_, "files_entity");
  EXPECT_THROW(entity->SetFileName("../secret.pdf"), EConvertError);
  EXPECT_THROW(LoadObjectXml(*entity, "<e filename=\"../secret.pdf\"/>", true), EConvertError);
  EXPECT_EQ(entity->FileName(), "");
  EXPECT_EQ(entity->PageCount(), 0);
}

TEST_F(o3DocumentTest, AStreamNamingAFileOutsideTheWorkFolderIsRefused) {
  To3Object holder;
  // The document is made directly, with no template and no work folder involved, so only the
  // stream check can refuse the name.
  auto* doc = To3Object::CreateNamed<To3Document>(holder, "document");
  doc->SetFileName("fine.pdf");
  std::string stream = WriteTreeStream(holder);
  const std::string good = ReadTreeStream<To3Object>(stream)->GetChild(0)->Name();
  EXPECT_EQ(good, "document");
  // Same length, so the record stays well formed.
  const size_t at = stream.find("fine.pdf");
  ASSERT_NE(at, std::string::npos);
  // "../x.pdf" has the same 8 characters as "fine.pdf", so the record's layout is unchanged. The
  // read still fails with ETreeStreamError.
  stream.replace(at, 8, "../x.pdf");
  EXPECT_THROW(ReadTreeStream<To3Object>(stream), ETreeStreamError);
}

TEST_F(o3DocumentTest, StreamRoundTripKeepsEveryField) {
  To3Object holder;
  auto* doc = To3Object::CreateNamed<To3Document>(holder, "document");
  doc->SetDocumentCode("CLM");
  doc->SetDocDetail("claims");
  doc->SetFromPage(2);
  doc->SetToPage(5);
  doc->SetOtherDoc(true);
  doc->SetDocumentName("Claims");
  doc->SetFileName("c.pdf");
  doc->SetSourceFileName("C:\\x\\claims.pdf");
  // The count is set by hand and no c.pdf exists. The copy keeps 9, so reading a stream does not
  // recount from disk.
  doc->SetPageCount(9);
  auto read = ReadTreeStream<To3Object>(WriteTreeStream(holder));
  auto* copy = dynamic_cast<To3Document*>(read->GetChild(0));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->DocumentCode(), "CLM");
  EXPECT_EQ(copy->DocDetail(), "claims");
  EXPECT_EQ(copy->FromPage(), 2);
  EXPECT_EQ(copy->ToPage(), 5);
  EXPECT_TRUE(copy->OtherDoc());
  EXPECT_EQ(copy->DocumentNameValue(), "Claims");
  EXPECT_EQ(copy->FileName(), "c.pdf");
  EXPECT_EQ(copy->SourceFileName(), "C:\\x\\claims.pdf");
  EXPECT_EQ(copy->PageCount(), 9);
  // FileType is not set directly. It is derived from the restored name "c.pdf".
  EXPECT_EQ(copy->FileType(), "pdf");
}

TEST_F(o3DocumentTest, PdfTestsAnswerFromTheirCache) {
  To3Document* fresh = NewDocument(app_);
  // A document with no file answers false to both tests.
  EXPECT_FALSE(fresh->GetIsPDFDigitallySigned());
  EXPECT_FALSE(fresh->GetIsPDFEncrypted());
  const std::string pdf = MakePdf(1);
  // A /Sig field object is spliced in just before the xref table, so every earlier object keeps
  // the offset its xref entry names.
  const std::string signedPdf =
      pdf.substr(0, pdf.find("xref")) + "99 0 obj\n<< /FT /Sig >>\nendobj\n" + pdf.substr(pdf.find("xref"));
  const std::string path = dir_.Write("signed.pdf", signedPdf);
  To3Document* doc = NewDocument(app_);
  doc->SetFileName("signed.pdf");  // reads both tests into the cache
  EXPECT_EQ(doc->SignedState(), TTriState::tsYes);
  // The file is deleted, yet the signed test still answers yes, so the answer comes from the cache
  // filled by SetFileName.
  std::remove(path.c_str());
  EXPECT_TRUE(doc->GetIsPDFDigitallySigned());
  // An "encrypted" of 2 leaves the state as it was.
  LoadObjectXml(*doc, "<document filename=\"other.pdf\" encrypted=\"2\" signed=\"1\"/>", true);
  // The filename setter rereads both tests for other.pdf, which is missing, and encrypted becomes
  // no. The "2" then changes nothing, while signed="1" sets yes.
  EXPECT_EQ(doc->EncryptedState(), TTriState::tsNo);  // the setter read it: no file, no
  EXPECT_EQ(doc->SignedState(), TTriState::tsYes);
}

// The name is looked up through the entity's item template, among the panels and combos under that
// item that list the document's code.
TEST_F(o3DocumentTest, DisplayNameComesFromThePanelListingTheCode) {
  auto* collection = To3Object::CreateNamed<To3DocumentCollection>(app_, "documents");
  auto* item = To3Object::CreateNamed<To3FileCollectionItem>(*collection, "files");
  auto* plain = To3Object::CreateNamed<To3DocumentCollectionPanel>(*item, "plain");
  // A panel lists several space-separated codes and gives its one name to each of them.
  plain->SetDocumentCode("ABC DEF");
  plain->SetDocumentName("Plain name");
  auto* combo = To3Object::CreateNamed<To3DocumentCollectionCombo>(*item, "combo");
  // The combo lists XYZ and CLM but holds a named item only for CLM. A code is named through a
  // combo only by its item.
  combo->SetDocumentCode("XYZ CLM");
  combo->AddComboItem("CLM").DocumentName = "Claims";
  auto* entity = To3Object::CreateNamed<To3FileEntity>(*collection, "files_entity");
  entity->SetItemTemplate(item);
  To3Document* claims = NewDocument(*entity);
  claims->SetDocumentCode("CLM");
  EXPECT_EQ(claims->GetDocumentName(), "Claims");
  To3Document* def = NewDocument(*entity);
  def->SetDocumentCode("DEF");
  EXPECT_EQ(def->GetDocumentName(), "Plain name");
  To3Document* none = NewDocument(*entity);
  EXPECT_EQ(none->GetDocumentName(), "") << "an empty code matches no panel";
  To3Document* unknown = NewDocument(*entity);
  unknown->SetDocumentCode("XYZ");
  EXPECT_EQ(unknown->GetDocumentName(), "") << "the combo holds no item for the code";
  // The collection counts the documents under its entities: all four made here.
  EXPECT_EQ(collection->GetDocumentCount(), 4);
}

TEST_F(o3DocumentTest, CodeBindsTheTemplatesPropertiesOfThatCode) {
  test::TFakeEngine engine;
  test::TFakeRuleProperty* clm = engine.Add("details");
  test::TFakeRuleProperty* other = engine.Add("details");
  // Rule properties are kept on the template per code, and a document binds only those of its own
  // code.
  tmpl_->AddCodeRuleProperty("CLM", clm);
  tmpl_->AddCodeRuleProperty("DRW", other);
  To3Document* doc = NewDocument(app_);
  doc->SetDocumentCode("CLM");
  ASSERT_EQ(doc->RuleProperties().size(), 1u);
  TertPropertyBase* bound = doc->RuleProperties()[0].property;
  // The document holds its own clone. Both template properties, the unbound DRW one too, have had
  // their links reset exactly once.
  EXPECT_NE(bound, clm) << "a clone, not the template's own";
  EXPECT_EQ(clm->reset_links, 1);
  EXPECT_EQ(other->reset_links, 1);
  doc->SetDocumentCode("clm");  // codes compare with case: nothing more is bound
  EXPECT_EQ(doc->RuleProperties().size(), 1u);
}

TEST_F(o3DocumentTest, FileEntitiesKnowTheirKind) {
  dir_.Write("drawing.pdf", MakePdf(3));
  auto* collection = To3Object::CreateNamed<To3DocumentCollection>(app_, "documents");
  auto* item = To3Object::CreateNamed<To3FileCollectionItem>(*collection, "drawings");
  item->SetDisableFileCollectionItemList({"a", "b"});
  // Cloning a file collection item yields a To3FileEntity named after the item plus "_entity",
  // with that item as its template.
  auto* entity = dynamic_cast<To3FileEntity*>(item->Clone(collection, nullptr));
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->Name(), "drawings_entity");
  EXPECT_EQ(entity->ItemTemplate(), item);
  std::vector<uint8_t> ops;
  // Only events raised on the collection itself are recorded, not those of its children.
  collection->SetChangeEvent([&ops, collection](To3Object* o, uint8_t op) {
    if (o == collection) ops.push_back(op);
  });
  entity->SetFileName("drawing.pdf");
  EXPECT_EQ(entity->PageCount(), 3);
  // Setting the entity's file both counts its 3 pages and raises exactly one property-changed
  // event on the collection.
  EXPECT_EQ(ops, std::vector<uint8_t>{kO3PropertyChanged});
  entity->SetFileName("drawing.pdf");  // unchanged: no change event
  EXPECT_EQ(ops.size(), 1u);
}

// The entity's kind travels in the tree stream as a reference.
TEST_F(o3DocumentTest, FileEntityStreamKeepsItsKind) {
  To3Object holder;
  auto* item = To3Object::CreateNamed<To3FileCollectionItem>(holder, "drawings");
  item->SetDisableFileCollectionItemList({"a", "b"});
  auto* entity = To3Object::CreateNamed<To3FileEntity>(holder, "drawings_entity");
  entity->SetItemTemplate(item);
  entity->SetFileName("drawing.pdf");
  entity->SetPageCount(3);
  auto read = ReadTreeStream<To3Object>(WriteTreeStream(holder));
  // The holder's children are read in order: the item at 0, the entity at 1. The template
  // reference resolves to the read item, not the original.
  auto* copy = dynamic_cast<To3FileEntity*>(read->GetChild(1));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ItemTemplate(), read->GetChild(0));
  EXPECT_EQ(copy->ItemTemplate()->DisableFileCollectionItemList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy->FileName(), "drawing.pdf");
  EXPECT_EQ(copy->PageCount(), 3);
}

TEST_F(o3DocumentTest, UnchangedFileNamesNotifyOnlyTheEntitysCount) {
  test::TFakeEngine engine;
  To3Document* doc = NewDocument(app_);
  test::TFakeRuleProperty* name = engine.Add("file_name");
  doc->AddRuleProperty("file_name", name);
  doc->SetFileName("a.pdf");
  doc->SetFileName("a.pdf");
  // A repeated, equal file name notifies the document's file_name property only once.
  EXPECT_EQ(name->received.size(), 1u);
  auto* entity = To3Object::CreateNamed<To3FileEntity>(app_, "files_entity");
  test::TFakeRuleProperty* entityName = engine.Add("file_name");
  test::TFakeRuleProperty* count = engine.Add("document_count");
  entity->AddRuleProperty("file_name", entityName);
  entity->AddRuleProperty("document_count", count);
  NewDocument(*entity);
  entity->SetFileName("b.pdf");
  entity->SetFileName("b.pdf");
  EXPECT_EQ(entityName->received.size(), 1u);
  // document_count is notified on both calls, even the unchanged one. The last value is 1, the one
  // document under the entity.
  ASSERT_EQ(count->received.size(), 2u);
  EXPECT_EQ(count->received[1].ToInteger(), 1);
  // The engine dies at the end of the test body, while the application holding these objects lives
  // on in the fixture. Clearing the entries leaves them no link to its properties.
  doc->ClearRulePropertyEntries();
  entity->ClearRulePropertyEntries();
}

// A document cloned into a page gives its validations the page's name.
TEST_F(o3DocumentTest, ValidationsOfADocumentInAPageTakeThePageName) {
  // The validation is a child of the template, so every document cloned from it gets its own copy.
  To3Object::CreateNamed<To3Validation>(*tmpl_, "check");
  auto* page = To3Object::CreateNamed<To3Page>(app_, "claims_page");
  auto* panel = To3Object::CreateNamed<To3DocumentPanel>(*page, "panel");
  To3Document* doc = NewDocument(*panel);
  ASSERT_EQ(doc->ChildCount(), 1);
  EXPECT_EQ(static_cast<To3Validation*>(doc->GetChild(0))->PageName(), "claims_page");
  To3Document* loose = NewDocument(app_);
  // A document straight under the application has no page above it, so the name stays empty.
  EXPECT_EQ(static_cast<To3Validation*>(loose->GetChild(0))->PageName(), "");
  EXPECT_EQ(panel->GetDocumentCount(), 1);
}

// A rule property mapped to "Exists".
class TExistsProperty : public test::TFakeRuleProperty {
 public:
  using TFakeRuleProperty::TFakeRuleProperty;
  // Overriding the mapped property makes the document treat this fake as its "Exists" property.
  std::string MappedO3Property() const override { return "Exists"; }
};

TEST_F(o3DocumentTest, TheLastDocumentOfACodeClearsExists) {
  test::TFakeEngine engine;
  TExistsProperty exists(engine, 99, "exists");
  tmpl_->AddCodeRuleProperty("CLM", &exists);
  To3Document* first = NewDocument(app_);
  first->SetDocumentCode("CLM");
  To3Document* second = NewDocument(app_);
  second->SetDocumentCode("CLM");
  ASSERT_FALSE(exists.received.empty());
  // Binding to documents of the code has sent true as the latest value.
  EXPECT_TRUE(exists.received.back().ToBoolean());
  const size_t before = exists.received.size();
  delete first;
  EXPECT_EQ(exists.received.size(), before) << "another document of the code is left";
  // Only deleting the last document of the code sends a new value, and that value is false.
  delete second;
  ASSERT_EQ(exists.received.size(), before + 1);
  EXPECT_FALSE(exists.received.back().ToBoolean());
}

TEST(o3DocumentCodeList, TextAndReading) {
  // Each code is followed by "|", and an empty list gives an empty text.
  EXPECT_EQ(CodeListText({}), "");
  EXPECT_EQ(CodeListText({"A", "B"}), "A|B|");
  std::vector<std::string> codes{"K"};
  // The text is split on "|", and the empty and blank entries are skipped. The codes are appended
  // after those already held.
  AppendCodeList("A|| |B|", codes);
  EXPECT_EQ(codes, (std::vector<std::string>{"K", "A", "B"}));
}

TEST_F(o3DocumentTest, ComboItemsTravelOnlyInsideAFileCollectionItem) {
  auto* item = To3Object::CreateNamed<To3FileCollectionItem>(app_, "files");
  auto* combo = To3Object::CreateNamed<To3DocumentCollectionCombo>(*item, "combo");
  auto& entry = combo->AddComboItem("CLM");
  entry.DocumentName = "Claims";
  entry.DisableCodesList = {"A", "B"};
  const std::string xml = SaveObjectXml(*combo, "documentcollectioncombo", false);
  // Combo items are written as documentcollectioncomboitem elements, and their disabled codes use
  // the same "A|B|" form as CodeListText.
  EXPECT_NE(xml.find("<documentcollectioncomboitem documentcode=\"CLM\" disabledcodes=\"A|B|\""),
            std::string::npos)
      << xml;
  auto* read = To3Object::CreateNamed<To3DocumentCollectionCombo>(*item, "read");
  LoadObjectXml(*read, xml, false);
  ASSERT_NE(read->FindComboItem("CLM"), nullptr);
  EXPECT_EQ(read->FindComboItem("CLM")->DocumentName, "Claims");
  // Reading restores the items into the combo's own list, not as child objects.
  EXPECT_EQ(read->ChildCount(), 0) << "the item elements make no objects";
  auto* panel = To3Object::CreateNamed<To3DocumentPanel>(app_, "panel");
  auto* loose = To3Object::CreateNamed<To3DocumentCollectionCombo>(*panel, "loose");
  loose->AddComboItem("CLM");
  // A combo under a plain panel writes no item elements at all.
  EXPECT_EQ(SaveObjectXml(*loose, "c", false).find("documentcollectioncomboitem"), std::string::npos);
}

// A file collection's template stands in its template list, in the stream
// and in structure XML; its entities find it again, and forget it when it
// is freed before them.
TEST_F(o3DocumentTest, FileEntityTemplateTravelsInItsCollectionsTemplateList) {
  auto* coll = To3Object::CreateNamed<To3DocumentCollection>(app_, "files");
  auto* item = To3Object::CreateNamed<To3FileCollectionItem>(*coll, "drawings");
  item->SetFilesFilter("*.pdf");
  item->SetDisableFileCollectionItemList({"a", "b"});
  // The clone makes the entity under the collection, with the item as its template.
  auto* entity = static_cast<To3FileEntity*>(item->Clone(coll, nullptr));
  ASSERT_EQ(entity->ItemTemplate(), item);
  ASSERT_EQ(entity->Name(), "drawings_entity");

  auto read = ReadTreeStream<To3DocumentCollection>(WriteTreeStream(*coll));
  // After the stream read, the item stands in the template list, not among the children, and the
  // entity is the only child.
  ASSERT_EQ(read->TemplateCount(), 1);
  ASSERT_EQ(read->ChildCount(), 1);
  auto* t = dynamic_cast<To3FileCollectionItem*>(read->GetTemplate(0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FilesFilter(), "*.pdf");
  EXPECT_EQ(t->DisableFileCollectionItemList(), (std::vector<std::string>{"a", "b"}));
  auto* e = dynamic_cast<To3FileEntity*>(read->GetChild(0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ItemTemplate(), t);

  const std::string xml = SaveObjectXml(*coll, "documentcollection", false);
  // Structure XML writes the template as a filecollectionitem element, and loading it back links
  // the entity to the loaded template.
  EXPECT_NE(xml.find("<filecollectionitem "), std::string::npos) << xml;
  To3DocumentCollection back;
  LoadObjectXml(back, xml, false);
  ASSERT_EQ(back.TemplateCount(), 1);
  ASSERT_EQ(back.ChildCount(), 1);
  auto* backEntity = dynamic_cast<To3FileEntity*>(back.GetChild(0));
  ASSERT_NE(backEntity, nullptr);
  EXPECT_EQ(backEntity->ItemTemplate(), back.GetTemplate(0));

  // The template is taken out of the collection and freed while the entity still lives.
  read->RemoveChild(t);
  delete t;
  // The entity's reference is cleared rather than left dangling.
  EXPECT_EQ(e->ItemTemplate(), nullptr);
  To3Document* doc = NewDocument(*e);
  doc->SetDocumentCode("DRW");
  // Without a template there are no panels to search, so the name is empty.
  EXPECT_EQ(doc->GetDocumentName(), "") << "no template to take a name from";
}
}  // namespace
}  // namespace kuvo
