#include <filesystem>

#include "DocCollectionTestSupport.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

class DocumentCollectionManager : public DocCollectionTest {};

// The grid's rows and cells for the edge cases: one kind (no headings,
// narrow first column, icons by extension), two kinds (headings only for
// kinds with files), original names, document rows only with two panels
// or a combo panel (in grey).
TEST_F(DocumentCollectionManager, RowsAndCells) {
  struct Case {
    const char* name;
    int kinds;
    bool originalNames;
    int panels;  // of the first kind
    bool combo;
    const char* cells;
    const char* width;
  };
  const Case cases[] = {
      {"one kind", 1, false, 0, false,
       "^-1^-1^-16777211|3_app^-1^-1^-16777211|^-1^-1^-16777211|a.TIFF^3^-1^-16777211\n"
       "^-1^-1^-16777211|3_tif^-1^-1^-16777211|^-1^-1^-16777211|b.tif^3^-1^-16777211\n",
       "11"},
      {"two kinds, second without files", 2, false, 0, false,
       " Drawings^4^-1^-16777211|^-1^-1^-16777211|^-1^-1^-16777211|^-1^-1^-16777211\n"
       "^-1^-1^-16777211|3_app^-1^-1^-16777211|^-1^-1^-16777211|a.TIFF^3^-1^-16777211\n"
       "^-1^-1^-16777211|3_tif^-1^-1^-16777211|^-1^-1^-16777211|b.tif^3^-1^-16777211\n",
       "100"},
      {"original names and two panels", 1, true, 2, false,
       "^-1^-1^-16777211|3_app^-1^-1^-16777211|^-1^-1^-16777211|a.TIFF^3^-1^-16777211\n"
       "^-1^-1^-16777211|^-1^-1^-16777211|bullet^-1^-1^-16777211|C:\\a.TIFF^3^-1^-16777211\n"
       "^-1^-16777199^-16777211|^-1^-16777199^-16777211|bullet^-1^-16777199^-16777211|Description^-1^-16777199^-16777211\n"
       "^-1^-1^-16777211|3_tif^-1^-1^-16777211|^-1^-1^-16777211|b.tif^3^-1^-16777211\n"
       "^-1^-1^-16777211|^-1^-1^-16777211|bullet^-1^-1^-16777211|C:\\b.tif^3^-1^-16777211\n",
       "11"},
      {"one combo panel", 1, false, 0, true,
       "^-1^-1^-16777211|3_app^-1^-1^-16777211|^-1^-1^-16777211|a.TIFF^3^-1^-16777211\n"
       "^-1^-16777199^-16777211|^-1^-16777199^-16777211|bullet^-1^-16777199^-16777211|Description^-1^-16777199^-16777211\n"
       "^-1^-1^-16777211|3_tif^-1^-1^-16777211|^-1^-1^-16777211|b.tif^3^-1^-16777211\n",
       "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    docs_->SetShowOriginalFileName(c.originalNames);
    To3FileCollectionItem* drawings = AddKind("drw", "Drawings");
    if (c.kinds > 1) AddKind("oth", "Other");
    for (int i = 0; i < c.panels; ++i)
      Add<To3DocumentCollectionPanel>(*drawings, "<p name='p" + std::to_string(i) + "' documentcode='D" +
                                                     std::to_string(i) + "'/>");
    if (c.combo) Add<To3DocumentCollectionCombo>(*drawings, "<c name='combo'/>");
    for (const char* file : {"a.TIFF", "b.tif"}) {
      To3FileEntity* entity = AddFile(*drawings, file);
      entity->SetSourceFileName(std::string("C:\\") + file);
      if (std::string(file) == "a.TIFF") AddDoc(*entity, "DESC", "Description", "");
    }
    Start();
    const TEntries init = Event("Docs_CallbackForReadData");  // any event: the grid's InitGrid ran at start
    (void)init;
    EXPECT_EQ(Cells(), c.cells);
    Manager().InitGrid();
    EXPECT_EQ(ValueOf(TakeOutput(), "pg.DocsDrawGrid.Columns[0].Width"), c.width);
  }
}

// A document stored without a name (as a loaded application holds it) shows
// the name of the panel of its code, in the grid and as its published
// property; a stored name wins, and a code no panel has shows nothing.
TEST_F(DocumentCollectionManager, UnnamedDocumentShowsItsPanelsName) {
  To3FileCollectionItem* drawings = AddKind("drw", "Drawings");
  Add<To3DocumentCollectionPanel>(*drawings, "<p name='p0' documentcode='DESC|ABS' documentname='Description'/>");
  Add<To3DocumentCollectionPanel>(*drawings, "<p name='p1' documentcode='CLM' documentname='Claims'/>");
  To3FileEntity* entity = AddFile(*drawings, "a.pdf");
  To3Document* loaded = Add<To3Document>(*entity, "<document name='doc1' documentcode='ABS'/>");
  Add<To3Document>(*entity, "<document name='doc2' documentcode='CLM' documentname='Own name'/>");
  Add<To3Document>(*entity, "<document name='doc3' documentcode='XYZ'/>");
  Start();
  const std::string doc = "^-1^-16777199^-16777211|^-1^-16777199^-16777211|bullet^-1^-16777199^-16777211|";
  EXPECT_EQ(Cells(), "^-1^-1^-16777211|3_pdf^-1^-1^-16777211|^-1^-1^-16777211|a.pdf^3^-1^-16777211\n" +  //
                         doc + "Description^-1^-16777199^-16777211\n" +                                 //
                         doc + "Own name^-1^-16777199^-16777211\n" +                                    //
                         doc + "^-1^-16777199^-16777211\n");
  std::string published;
  ASSERT_TRUE(loaded->GetPropertyText("DocumentName", published));
  EXPECT_EQ(published, "Description");
}

// A kind heading selects the file below it; a document or original-name
// row selects its file row; a row that names nothing does nothing.
TEST_F(DocumentCollectionManager, SelectionMovesOntoTheFileRow) {
  docs_->SetShowOriginalFileName(true);
  To3FileCollectionItem* drawings = AddKind("drw", "Drawings");
  AddKind("oth", "Other");
  Add<To3DocumentCollectionPanel>(*drawings, "<p name='p0' documentcode='D0'/>");
  Add<To3DocumentCollectionPanel>(*drawings, "<p name='p1' documentcode='D1'/>");
  To3FileEntity* a = AddFile(*drawings, "a.pdf");
  AddDoc(*a, "D0", "Zero");
  Start();
  // Rows: 0 heading, 1 file, 2 original name, 3 document.
  ASSERT_EQ(Manager().Rows().size(), 4u);
  struct Case {
    const char* row;
    const char* sent;
    int selected;
  };
  const Case cases[] = {{"0", "1", 1}, {"3", "1", 1}, {"9", "<none>", 1}, {"x", "<none>", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const TEntries out = Event("pg.DocsDrawGrid_OnSelectCell", {{"Row", c.row}});
    EXPECT_EQ(ValueOf(out, "pg.DocsDrawGrid._Row"), c.sent);
    EXPECT_EQ(Manager().SelectedRow(), c.selected);
  }
}

// The New menu: one kind attaches at once with "MenuItemIndex" -1; two kinds
// only send the menu states, a kind disabled by a file of another kind.
TEST_F(DocumentCollectionManager, NewMenu) {
  To3FileCollectionItem* drawings = AddKind("drw", "Drawings");
  Add<To3DocumentCollectionPanel>(*drawings, "<p name='p0' documentcode='D0'/>");
  To3FileCollectionItem* other = AddKind("oth", "Other", "disablefilecollectionitemlist='drw'");
  Add<To3DocumentCollectionPanel>(*other, "<p name='p1' documentcode='D1'/>");
  AddFile(*drawings, "a.pdf");
  Start();
  const TEntries states = Event("Docs_OnNewClick", {{"MenuItemIndex", "-1"}});
  EXPECT_EQ(ValueOf(states, "mniDocsNew0.Enabled"), "1") << Show(states);
  EXPECT_EQ(ValueOf(states, "mniDocsNew1.Enabled"), "0");
  EXPECT_EQ(ValueOf(states, "Client._OpenDialog"), "<none>");
  EXPECT_EQ(Manager().ChosenKind(), -1);
}

// The attach chain with one kind: a PDF made by qpdf becomes a file entity
// with qpdf's page count and no document (no panel is taken).
TEST_F(DocumentCollectionManager, AttachWithTheOnlyKind) {
  AddKind("drw", "Drawings");
  Start();
  const std::string pdf = ReadFile(MakePdfPages(dir_.path(), 3));
  const TEntries last = AttachThroughDialog(-1, "C:\\in\\three.pdf", pdf);
  ASSERT_EQ(docs_->ChildCount(), 1) << Show(last);
  auto* entity = dynamic_cast<To3FileEntity*>(docs_->GetChild(0));
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->FileName(), "three.pdf");
  EXPECT_EQ(entity->PageCount(), QpdfPages(Work() + "three.pdf"));
  EXPECT_EQ(entity->PageCount(), 3);
  EXPECT_EQ(entity->ChildCount(), 0);
  EXPECT_EQ(ValueOf(last, "pg.DocsDrawGrid._Row"), "0");
}

// Two kinds, the chosen one with exactly one panel: the file gets a
// document of that panel's code and name; with two panels none.
TEST_F(DocumentCollectionManager, AttachTakesTheOnlyPanelOfAKind) {
  To3FileCollectionItem* claims = AddKind("clm", "Claims");
  Add<To3DocumentCollectionPanel>(*claims, "<p name='p0' documentcode='CLM' documentname='Claims'/>");
  To3FileCollectionItem* two = AddKind("two", "Two");
  Add<To3DocumentCollectionPanel>(*two, "<p name='p1' documentcode='A'/>");
  Add<To3DocumentCollectionPanel>(*two, "<p name='p2' documentcode='B'/>");
  Start();
  const std::string pdf = ReadFile(MakePdf(dir_.path()));
  AttachThroughDialog(0, "C:\\in\\c.pdf", pdf);
  AttachThroughDialog(1, "C:\\in\\t.pdf", pdf);
  ASSERT_EQ(docs_->ChildCount(), 2);
  auto* withDoc = static_cast<To3FileEntity*>(docs_->GetChild(0));
  ASSERT_EQ(withDoc->ChildCount(), 2);  // the panel copy and the document
  To3Document* d = nullptr;
  for (To3Object* c : withDoc->Children())
    if (auto* doc = dynamic_cast<To3Document*>(c)) d = doc;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DocumentCode(), "CLM");
  EXPECT_EQ(d->DocumentNameValue(), "Claims");
  EXPECT_EQ(d->PageCount(), 1);
  auto* without = static_cast<To3FileEntity*>(docs_->GetChild(1));
  for (To3Object* c : without->Children()) EXPECT_EQ(dynamic_cast<To3Document*>(c), nullptr);
}

// Delete asks first, then deletes the file and its documents; the
// selection moves up to the new last row; "application-body.xml" takes
// "application-body.pdf" with it, both sizes leave the total.
TEST_F(DocumentCollectionManager, DeleteWithConfirmation) {
  To3FileCollectionItem* kind = AddKind("drw", "Drawings");
  AddFile(*kind, "first.pdf", "1");
  To3FileEntity* body = AddFile(*kind, "application-body.xml", "<x/>");
  SaveTextToFile(Work() + "application-body.pdf", "%PDF-12345");
  Attach().TotalSize = 100;
  Start();
  Select(1);
  const TEntries asked = Event("Docs_OnDeleteClick", {{"Sender", "Docs"}});
  EXPECT_NE(ValueOf(asked, "Client._ShowMessageCheck").find("Are you sure to delete file \"application-body.xml\" ?"),
            std::string::npos)
      << Show(asked);
  EXPECT_EQ(docs_->ChildCount(), 2);
  const TEntries no = Event("Docs_OnDeleteClick", {{"Sender", "x"}, {"ModalResult", "1"}});
  EXPECT_EQ(docs_->ChildCount(), 2);
  const TEntries yes = Event("Docs_OnDeleteClick", {{"Sender", "x"}, {"ModalResult", "0"}});
  EXPECT_EQ(docs_->ChildCount(), 1);
  (void)body;
  EXPECT_FALSE(InWork("application-body.xml"));
  EXPECT_FALSE(InWork("application-body.pdf"));
  EXPECT_EQ(Attach().TotalSize, 100 - 4 - 10);
  EXPECT_EQ(ValueOf(yes, "pg.DocsDrawGrid._Row"), "0");
  Event("Docs_OnDeleteClick", {{"Sender", "x"}, {"ModalResult", "0"}});
  EXPECT_EQ(docs_->ChildCount(), 0);
  EXPECT_FALSE(InWork("first.pdf"));
}

// Names from the model reach the work folder only as bare names inside it:
// a link in the work folder to a file outside is removed, the file stays.
TEST_F(DocumentCollectionManager, ModelFileNamesStayInsideTheWorkFolder) {
  const std::string outside = dir_.path() + "/outside.pdf";
  SaveTextToFile(outside, "keep me");
  struct Case {
    const char* name;
    bool inside;
  };
  const Case cases[] = {{"a.pdf", true}, {"../outside.pdf", false}, {"..\\outside.pdf", false},
                        {"/etc/passwd", false}, {"..", false}, {"", false}};
  AddKind("drw", "Drawings");
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!Manager().WorkPath(c.name).empty(), c.inside);
  }
  To3FileEntity* linked = AddFile(*static_cast<To3FileCollectionItem*>(docs_->GetTemplate(0)), "");
  fs::create_symlink(outside, Work() + "link.pdf");
  linked->SetFileName("link.pdf");
  Manager().DeleteEntity(linked);
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_EQ(docs_->ChildCount(), 0);
}

// Every handler the manager registered leaves the session with it.
TEST_F(DocumentCollectionManager, HandlersLeaveWithTheManager) {
  To3FileCollectionItem* kind = AddKind("drw", "Drawings");
  Add<To3DocumentCollectionPanel>(*kind, "<p name='p0' controlname='Pnl' documentcode='D0' selectcontrol='chk'/>");
  Start();
  const std::vector<std::string> names = {"ClientFormPDFView_OnShow", "docs.AttachFile_OnDone", "docs.chk_OnClick",
                                          "Docs_OnNewClick"};
  for (const std::string& name : names) EXPECT_NE(user_->Handlers().Find(name), nullptr) << name;
  user_->Managers().clear();
  for (const std::string& name : names) EXPECT_EQ(user_->Handlers().Find(name), nullptr) << name;
}

// After an import a zero page count is counted again from the file when it
// is there; a missing file keeps 0.
TEST_F(DocumentCollectionManager, ImportRecountsZeroPageCounts) {
  To3FileCollectionItem* kind = AddKind("drw", "Drawings");
  Add<To3DocumentCollectionPanel>(*kind, "<p name='p0' documentcode='D0'/>");
  const std::string pdf = ReadFile(MakePdfPages(dir_.path(), 3));
  struct Case {
    const char* file;
    bool present;
    int pages;
  };
  const Case cases[] = {{"three.pdf", true, 3}, {"gone.pdf", false, 0}};
  std::vector<To3FileEntity*> entities;
  for (const Case& c : cases) {
    To3FileEntity* entity = AddFile(*kind, c.file, pdf);
    AddDoc(*entity, "D0", "Zero", c.file)->SetPageCount(0);
    entity->SetPageCount(0);
    if (!c.present) fs::remove(Work() + c.file);
    entities.push_back(entity);
  }
  Start();
  Manager().PrepareImportedDocuments();
  for (size_t i = 0; i < entities.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(entities[i]->PageCount(), cases[i].pages);
    EXPECT_EQ(QpdfPages(Work() + cases[i].file), cases[i].present ? 3 : -1);
  }
}

}  // namespace
}  // namespace kuvo::test
