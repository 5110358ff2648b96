#include <algorithm>
#include <functional>

#include "DocCollectionTestSupport.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Control.h"

namespace kuvo::test {
namespace {

// A kind "drw" with a check-box panel (code DSC, edit detail, from/to
// pages, a preview button), a combo panel (CLM for PDFs, DRW for TIFFs,
// a memo detail) and one file "a.pdf" of 2 pages.
class DocumentPanels : public DocCollectionTest {
 protected:
  void SetUp() override {
    DocCollectionTest::SetUp();
    kind_ = AddKind("drw", "Drawings",
                    "fileextensioncontrol='lblExt' pagenumbercontrol='lblPages' originalfilenamecontrol='lblOrig'");
    Add<To3Field>(*kind_, "<f name='fExt' controlname='lblExt' value='This %s file, 100% %d %n'/>");
    auto* check = Add<To3DocumentCollectionPanel>(
        *kind_, "<p name='pD' controlname='PnlD' documentcode='DSC' documentname='Description' selectcontrol='chkD' "
                "detailcontrol='edtDet' fromcontrol='edtFrom' tocontrol='edtTo' admissiblefileextension='*.PDF' "
                "renamefilename='description.pdf'/>");
    Add<To3Field>(*check, "<f name='fChk' controlname='chkD'/>");
    Add<To3Field>(*check, "<f name='fDet' controlname='edtDet' controltype='TE3_EDIT'/>");
    Add<To3Field>(*check, "<f name='fFrom' controlname='edtFrom' controltype='TE3_EDIT'/>");
    Add<To3Field>(*check, "<f name='fTo' controlname='edtTo' controltype='TE3_EDIT'/>");
    Add<To3DocumentPreviewButton>(*check, "<b name='bD' controlname='btnD' controltype='TE3_SPEEDBUTTON'/>");
    combo_ = Add<To3DocumentCollectionCombo>(
        *kind_, "<c name='pC' controlname='PnlC' selectcontrol='cboCode' detailcontrol='memDet'/>");
    Add<To3Field>(*combo_, "<f name='fCbo' controlname='cboCode'/>");
    Add<To3Field>(*combo_, "<f name='fMemo' controlname='memDet' controltype='TE3_MEMO'/>");
    auto& clm = combo_->AddComboItem("CLM");
    clm.DocumentCode = "CLM";
    clm.DocumentName = "Claims";
    clm.AdmissibleFileExtension = "*.pdf";
    auto& drw = combo_->AddComboItem("DRW");
    drw.DocumentCode = "DRW";
    drw.DocumentName = "Drawings";
    drw.AdmissibleFileExtension = "*.tif";
    file_ = AddFile(*kind_, "a.pdf", ReadFile(MakePdfPages(dir_.path(), 2)));
    file_->SetPageCount(2);
  }
  To3FileCollectionItem* kind_ = nullptr;
  To3DocumentCollectionCombo* combo_ = nullptr;
  To3FileEntity* file_ = nullptr;
};

// The bindings of the panels: check box, combo (change and key), the edit
// detail on change, the memo on exit, the page edits, the preview glyph.
TEST_F(DocumentPanels, Bindings) {
  user_->CreateManagersTree(&App());
  user_->StartManagers();
  const TEntries out = TakeOutput();
  const std::pair<const char*, const char*> expected[] = {
      {"chkD.OnClick", "docs.chkD_OnClick"},
      {"pg.edtDet.OnChange", "pg.edtDet_OnExit"},
      {"pg.edtFrom.OnExit", "pg.edtFrom_OnExit"},
      {"pg.btnD.OnClick", "pg.btnD_OnClick"},
      {"btnD.Glyph", "preview"},
      {"cboCode.OnChange", "docs.cboCode_OnChange"},
      {"cboCode.OnKeyDown", "docs.cboCode_OnKeyDown"},
      {"pg.memDet.OnExit", "pg.memDet_OnExit"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(ValueOf(out, name), value) << name;
  EXPECT_NE(user_->Handlers().Find("pg.memDet_OnExit"), nullptr);
}

// The file information caption takes the field's value as a text with one
// "%s" replaced literally: "%d", "%n" and "100%" stay as they are.
TEST_F(DocumentPanels, FileInfoCaptionIsNoFormat) {
  file_->SetSourceFileName("C:\\orig.pdf");
  Start();
  Manager().ShowFileInfo(file_);
  TEntries out = TakeOutput();
  EXPECT_EQ(ValueOf(out, "lblExt.Caption"), "This pdf file, 100% %d %n");
  EXPECT_EQ(ValueOf(out, "lblOrig.Caption"), "C:\\orig.pdf");
  EXPECT_EQ(ValueOf(out, "lblPages.Caption"), "2");
  Manager().ShowFileInfo(nullptr);
  out = TakeOutput();
  EXPECT_EQ(ValueOf(out, "lblExt.Caption"), "This  file, 100% %d %n");
  EXPECT_EQ(ValueOf(out, "lblPages.Caption"), "");
}

// The combo box offers only the codes whose extension fits the file; a code
// the client sends that it did not offer changes nothing.
TEST_F(DocumentPanels, ComboAcceptsOnlyOfferedCodes) {
  Start();
  const TEntries shown = Select(0);
  EXPECT_EQ(ValueOf(shown, "cboCode.ItemsString"), "CLM<|>Claims\r\n");
  const std::string before = ModelAndFiles();
  for (const char* code : {"XYZ", "DRW", ""}) {
    SCOPED_TRACE(code);
    Event("docs.cboCode_OnChange", {{"Sender", "cboCode"}, {"cboCode.Code", code}, {"cboCode.DroppedDown", "False"}});
    Event("docs.cboCode_OnKeyDown", {{"Sender", "cboCode"}, {"cboCode.Code", code}, {"Key", "13"}});
    EXPECT_EQ(ModelAndFiles(), before);
  }
  Event("docs.cboCode_OnChange", {{"Sender", "cboCode"}, {"cboCode.Code", "CLM"}, {"cboCode.DroppedDown", "True"}});
  EXPECT_EQ(ModelAndFiles(), before) << "an open list applies nothing";
  Event("docs.cboCode_OnKeyDown", {{"Sender", "cboCode"}, {"cboCode.Code", "CLM"}, {"Key", "13"}});
  EXPECT_NE(ModelAndFiles().find("|CLM|"), std::string::npos) << ModelAndFiles();
}

// The check box adds a document of the panel's code (renaming the file);
// the page fields of a single document show 1 to the page count, disabled;
// unchecking removes the document but keeps the file.
TEST_F(DocumentPanels, CheckBoxAddsAndRemovesTheDocument) {
  Start();
  Select(0);
  const TEntries checked = Event("docs.chkD_OnClick", {{"Sender", "chkD"}, {"chkD.Checked", "True"}});
  ASSERT_NE(ModelAndFiles().find("|DSC|description.pdf"), std::string::npos) << ModelAndFiles();
  EXPECT_EQ(file_->FileName(), "description.pdf");
  EXPECT_TRUE(InWork("description.pdf"));
  EXPECT_EQ(ValueOf(checked, "edtFrom.Text"), "1");
  EXPECT_EQ(ValueOf(checked, "edtTo.Text"), "2");
  EXPECT_EQ(ValueOf(checked, "edtFrom.Enabled"), "0");
  EXPECT_EQ(ValueOf(checked, "edtDet.Enabled"), "1");
  Event("pg.edtDet_OnExit", {{"Sender", "edtDet"}, {"edtDet.Text", "About it"}});
  EXPECT_NE(ModelAndFiles().find("fDet|About it|"), std::string::npos) << ModelAndFiles();
  Event("docs.chkD_OnClick", {{"Sender", "chkD"}, {"chkD.Checked", "False"}});
  EXPECT_EQ(ModelAndFiles().find("|DSC|"), std::string::npos);
  EXPECT_TRUE(InWork("description.pdf"));
}

// A read-only session (access rights "ro" or a read-only application)
// changes neither the model nor the work folder through any event; the
// preview still answers.
TEST_F(DocumentPanels, ReadOnlySessionChangesNothing) {
  AddDoc(*file_, "DSC", "Description", "a.pdf");
  user_->Options().ShowDeleteMessage = false;
  Start();
  Select(0);
  const std::vector<std::pair<std::string, std::vector<TEntry>>> events = {
      {"Docs_OnNewClick", {{"MenuItemIndex", "0"}}},
      {"docs.AttachFile_OnDone", {{"ModalResult", "True"}, {"Files", "C:\\x.pdf"}, {"FileSize", "3"}}},
      {"Docs_OnDeleteClick", {{"Sender", "x"}, {"ModalResult", "0"}}},
      {"docs.chkD_OnClick", {{"Sender", "chkD"}, {"chkD.Checked", "False"}}},
      {"docs.cboCode_OnChange", {{"Sender", "cboCode"}, {"cboCode.Code", "CLM"}, {"cboCode.DroppedDown", "False"}}},
      {"docs.cboCode_OnKeyDown", {{"Sender", "cboCode"}, {"cboCode.Code", "CLM"}, {"Key", "13"}}},
      {"pg.edtDet_OnExit", {{"Sender", "edtDet"}, {"edtDet.Text", "changed"}}},
      {"pg.edtFrom_OnExit", {{"Sender", "edtFrom"}, {"edtFrom.Text", "7"}}},
      {"pg.memDet_OnExit", {{"Sender", "memDet"}, {"memDet.LinesString", "changed"}}},
  };
  for (const bool byRights : {true, false}) {
    SCOPED_TRACE(byRights ? "access rights ro" : "read-only application");
    user_->Options().AccessRights = byRights ? "ro" : "";
    App().SetReadOnly(!byRights);
    const std::string before = ModelAndFiles();
    for (const auto& [name, input] : events) {
      SCOPED_TRACE(name);
      const TEntries out = Event(name, input);
      EXPECT_EQ(ModelAndFiles(), before);
      EXPECT_EQ(ValueOf(out, "Client._OpenDialog"), "<none>");
    }
    const TEntries preview = Event("pg.btnD_OnClick", {{"Sender", "btnD"}});
    EXPECT_EQ(ValueOf(preview, "Client._ViewPDF"), Work() + "a.pdf");
  }
}

// The entry list of a ZIP made by zip: folders get no label, nested entries
// show their file name, labels are numbered without gaps, as zipinfo lists
// them; the list stops at the limit; an unreadable ZIP lists nothing.
TEST_F(DocumentPanels, ZipEntries) {
  To3FileCollectionItem* zips = AddKind("zp", "Zips");
  Add<To3DocumentCollectionPanel>(*zips, "<p name='pz' controlname='PnlZ' admissiblefileextension='*.ZIP'/>");
  const std::string src = dir_.path() + "/z";
  ForceDirectories(src + "/sub/deeper");
  for (const char* f : {"top.txt", "sub/inner.pdf", "sub/deeper/x.txt"}) SaveTextToFile(src + "/" + f, f);
  ASSERT_EQ(RunTool("cd '" + src + "' && zip -qr '" + Work() + "pack.zip' top.txt sub"), 0);
  To3FileEntity* zip = AddFile(*zips, "", "");
  zip->SetFileName("pack.zip");
  To3FileEntity* bad = AddFile(*zips, "bad.zip", "not a zip archive");
  Start();
  // The labels zipinfo gives: every entry that is no folder, by its last part.
  std::vector<std::string> expected;
  FILE* pipe = popen(("zipinfo -1 '" + Work() + "pack.zip'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string name = Trim(line);
    if (name.empty() || name.back() == '/') continue;
    expected.push_back(name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1));
  }
  pclose(pipe);
  ASSERT_EQ(expected.size(), 3u);
  auto labels = [&](const TEntries& out) {
    std::vector<std::string> got;
    for (size_t n = 0;; ++n) {
      const std::string caption = ValueOf(out, "lbl" + zip->Name() + std::to_string(n) + ".Caption");
      if (caption == "<none>") break;
      EXPECT_EQ(ValueOf(out, "lblPoint" + std::to_string(n) + ".Caption"), "\xC2\xB7");
      got.push_back(caption);
    }
    return got;
  };
  Manager().ShowZipEntries(zip);
  EXPECT_EQ(labels(TakeOutput()), expected);
  Manager().SetMaxZipListEntries(2);
  Manager().ShowZipEntries(zip);
  EXPECT_EQ(labels(TakeOutput()).size(), 2u);
  Manager().ShowZipEntries(bad);
  const TEntries none = TakeOutput();
  EXPECT_EQ(ValueOf(none, "lblPoint0.Caption"), "<none>");
  EXPECT_EQ(ValueOf(none, "pnlpz._Free"), "");
}

// After an import the detail field follows its select field: a check box's
// value read as a Boolean, a combo box's value being set.
TEST_F(DocumentPanels, ImportEnablesDetailsFromTheirSelectFields) {
  struct Case {
    const char* check;
    bool detail;
  };
  const Case cases[] = {{"True", true}, {"TRUE", true}, {"1", true}, {"-2", true},
                        {"0", false},   {"false", false}, {"yes", false}, {"", false}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    file_->FindByControlName("chkD")->SetValue(c.check);
    file_->FindByControlName("cboCode")->SetValue(c.check);
    Manager().PrepareImportedDocuments();
    EXPECT_EQ(file_->FindByControlName("edtDet")->Enabled(), c.detail);
    EXPECT_EQ(file_->FindByControlName("memDet")->Enabled(), std::string(c.check) != "");
  }
}

// ---- the panel's rules on the server ------------------------------------------------------

class PanelRulesOnServer : public DocumentPanels {
 protected:
  To3DocumentCollectionPanel& CheckPanel() {
    return *static_cast<To3DocumentCollectionPanel*>(kind_->FindByName("pD", true));
  }
  int DocumentsOfCode(const std::string& code) {
    const std::string model = ModelAndFiles();
    int n = 0;
    for (size_t at = model.find("|" + code + "|"); at != std::string::npos; at = model.find("|" + code + "|", at + 1))
      ++n;
    return n;
  }
};

// The check box adds the panel's document only when the panel admits it on
// the selected file, and once: what the client was shown is checked again.
TEST_F(PanelRulesOnServer, CheckBoxFollowsThePanelsRules) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int clicks;
    int documents;  // DSC documents of the whole collection afterwards
  };
  const Case cases[] = {
      {"admitted, clicked three times", [] {}, 3, 1},
      {"extension not admitted",
       [this] {
         SaveTextToFile(Work() + "notes.txt", "text");
         file_->SetFileName("notes.txt");
       },
       2, 0},
      {"non-multiple code on another file",
       [this] {
         To3FileEntity* other = AddFile(*kind_, "b.pdf", "x");
         AddDoc(*other, "DSC", "Description", "b.pdf");
       },
       1, 1},
      {"a disabling code in the collection",
       [this] {
         CheckPanel().SetDisableCodesList({"CLM"});
         To3FileEntity* other = AddFile(*kind_, "c.pdf", "x");
         AddDoc(*other, "CLM", "Claims", "c.pdf");
       },
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    Start();
    Select(0);
    TEntries last;
    for (int i = 0; i < c.clicks; ++i) last = Event("docs.chkD_OnClick", {{"Sender", "chkD"}, {"chkD.Checked", "True"}});
    EXPECT_EQ(DocumentsOfCode("DSC"), c.documents) << ModelAndFiles();
    if (c.documents == 0) {
      EXPECT_EQ(ValueOf(last, "chkD.Checked"), "0") << Show(last);
    }
  }
  // A forged sender (a control of the panel that is no check box) changes nothing.
  TearDown();
  SetUp();
  Start();
  Select(0);
  const std::string before = ModelAndFiles();
  Event("docs.chkD_OnClick", {{"Sender", "edtDet"}, {"edtDet.Checked", "True"}});
  Event("docs.chkD_OnClick", {{"Sender", "cboCode"}, {"cboCode.Checked", "True"}});
  EXPECT_EQ(ModelAndFiles(), before);
}

// The combo box applies a code only when the selected file's own offer
// holds it: a client that selects another row and sends a code before it
// reads that row (whose reading refills the box) gets what the new row
// offers, not what the previous one did.
TEST_F(PanelRulesOnServer, ComboOfferOfTheSelectedRow) {
  struct Case {
    const char* name;
    const char* shown;   // the file whose row was read last
    const char* chosen;  // the file selected, its row not read
    const char* code;
    bool applied;
  };
  const Case cases[] = {
      {"a PDF-only code on a TIFF file", "a.pdf", "b.tif", "CLM", false},
      {"a TIFF-only code on a PDF file", "b.tif", "c.pdf", "DRW", false},
      {"a second claims document of the collection", "a.pdf", "c.pdf", "CLM", false},
      {"the selected file's own offer", "b.tif", "c.pdf", "CLM", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    To3FileEntity* tif = AddFile(*kind_, "b.tif", "x");
    To3FileEntity* pdf = AddFile(*kind_, "c.pdf", ReadFile(MakePdfPages(dir_.path(), 1)));
    const bool claimsElsewhere = std::string(c.name).find("second") != std::string::npos;
    if (claimsElsewhere) AddDoc(*file_, "CLM", "Claims", "a.pdf");
    Start();
    auto rowOf = [&](const std::string& fileName) {
      const auto& rows = Manager().Rows();
      for (size_t row = 0; row < rows.size(); ++row)
        if (auto* e = dynamic_cast<To3FileEntity*>(rows[row].object); e && e->FileName() == fileName)
          return static_cast<int>(row);
      ADD_FAILURE() << "no row of " << fileName;
      return 0;
    };
    To3FileEntity* chosen = std::string(c.chosen) == "b.tif" ? tif : pdf;
    Select(rowOf(c.shown));
    const int before = DocumentsOfCode(c.code);
    Event("pg.DocsDrawGrid_OnSelectCell", {{"Row", std::to_string(rowOf(c.chosen))}});
    ASSERT_EQ(Manager().SelectedEntity(), chosen);
    Event("docs.cboCode_OnChange", {{"Sender", "cboCode"}, {"cboCode.Code", c.code}, {"cboCode.DroppedDown", "False"}});
    EXPECT_EQ(DocumentsOfCode(c.code), before + (c.applied ? 1 : 0)) << ModelAndFiles();
    int onChosen = 0;
    for (To3Object* child : chosen->Children())
      if (auto* d = dynamic_cast<To3Document*>(child)) onChosen += d->DocumentCode() == c.code;
    EXPECT_EQ(onChosen, c.applied ? 1 : 0);
  }
}

}  // namespace
}  // namespace kuvo::test
