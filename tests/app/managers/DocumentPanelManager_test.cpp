// The document panel manager: one event chain per panel kind (plain, without
// check box, Multiple, in a read-only session), on an in-process session with
// the framework's real file transfer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AttachTestSupport.h"
#include "DocumentPanelManager.h"
#include "FileUtils.h"
#include "User.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Xml.h"

namespace kuvo::test {
namespace {

// Builds a panel element whose control names come from name: "lbl", "btn", "ed" and "rb" followed
// by name. The document code is "DOC" plus name, and the stored file is renamed to
// "doc<name>.pdf". An empty check gives a panel with no check box field.
std::string PanelXml(const std::string& name, const std::string& check, bool multiple,
                     const std::string& checkValue = "false") {
  std::string xml = "<documentpanel name=\"" + name + "\" filecheckcontrol=\"" + check +
                    "\" documentcode=\"DOC" + name + "\" filenamecontrol=\"lbl" + name + "\" attachcontrol=\"btn" +
                    name + "\" fileextension=\"PDF|*.pdf\" renamefilename=\"doc" + name + ".pdf\" multiple=\"" +
                    (multiple ? "true" : "false") + "\">";
  if (!check.empty())
    xml += "<field name=\"" + check + "\" controlname=\"" + check + "\" controltype=\"TE3_CHECKBOX\" value=\"" +
           checkValue + "\"/>";
  // The radio button's control type is spelled "Te3_RadioButton" as written here.
  xml += "<field name=\"btn" + name + "\" controlname=\"btn" + name + "\" controltype=\"TE3_BUTTON\"/>"
         "<field name=\"ed" + name + "\" controlname=\"ed" + name + "\" controltype=\"TE3_EDIT\"/>"
         "<field name=\"rb" + name + "\" controlname=\"rb" + name + "\" controltype=\"Te3_RadioButton\"/>"
         "</documentpanel>";
  return xml;
}

// The value of the last entry of that name; "<none>" without one.
std::string LastValueOf(const TEntries& entries, const std::string& name) {
  // Unlike ValueOf, keeps the last match, for outputs in which one control's property is sent more
  // than once.
  std::string value = "<none>";
  for (const auto& [entry, text] : entries)
    if (entry == name) value = text;
  return value;
}

class DocumentPanelManager : public AttachTest {
 protected:
  void SetUp() override {
    AttachTest::SetUp();
    // The same one-page PDF bytes are reused by every upload in a test.
    pdf_ = ReadFile(MakePdf(dir_.path()));
  }
  To3DocumentPanel* AddPanel(To3Object& parent, const std::string& name, const std::string& check,
                             bool multiple, const std::string& checkValue = "false") {
    auto* panel = To3Object::CreateNamed<To3DocumentPanel>(parent, name);
    LoadObjectXml(*panel, PanelXml(name, check, multiple, checkValue), false);
    return panel;
  }
  // The shared manager is pushed into the user's manager list, so it lives as long as that list
  // and is freed when the list is cleared.
  To3DocumentPanelManager& Manage(To3DocumentPanel* panel) {
    auto manager = std::make_shared<To3DocumentPanelManager>(*user_, panel);
    user_->Managers().push_back(manager);
    return *manager;
  }
  // The attach button's click, the open dialog's answer and the upload.
  TEntries AttachVia(const std::string& panel, const std::string& clientPath) {
    const TEntries opened = Event(panel + ".btn" + panel + "_OnClick");
    // The done event name comes from the button's output. If the click opened no dialog, as in
    // read-only or empty-entry cases, that output is returned unchanged.
    const std::string done = ValueOf(opened, "OpenDialog._ExecuteVerify");
    if (done == "<none>") return opened;
    const TEntries chosen = Event(done, {{"ModalResult", "True"},
                                         {"Files", clientPath},
                                         {"FileSize", std::to_string(pdf_.size())}});
    return Upload(chosen, pdf_);
  }
  std::string pdf_;
};

TEST_F(DocumentPanelManager, PanelWithCheckBoxChain) {
  To3DocumentPanel* panel = AddPanel(App(), "A", "cbA", false);
  To3DocumentPanelManager& m = Manage(panel);
  EXPECT_EQ(panel->Manager(), &m);
  // Initialize sends the controls' handlers and start state, which TakeOutput then collects.
  m.Initialize();
  TEntries out = TakeOutput();
  EXPECT_EQ(ValueOf(out, "cbA.OnClick"), "A.cbA_OnClick");
  EXPECT_EQ(ValueOf(out, "Client._EventFunction"), "A.cbA_OnClick<|>cbA.Checked");
  EXPECT_EQ(ValueOf(out, "btnA.OnClick"), "A.btnA_OnClick");
  // A check box starting "false" leaves edA disabled. Check boxes and radio buttons get no Enabled
  // value, so their state is left alone.
  EXPECT_EQ(ValueOf(out, "cbA.Checked"), "0");  // unchecked at start
  EXPECT_EQ(ValueOf(out, "edA.Enabled"), "0");
  EXPECT_EQ(ValueOf(out, "rbA.Enabled"), "<none>");  // check boxes and radio buttons stay
  EXPECT_EQ(ValueOf(out, "cbA.Enabled"), "<none>");
  EXPECT_EQ(ValueOf(out, "lblA.Caption"), "No file selected");
  EXPECT_EQ(ValueOf(out, "btnA.Caption"), "Choose file...");

  // Checking enables the inputs; attaching stores the file under the wanted name.
  out = Event("A.cbA_OnClick", {{"cbA.Checked", "True"}});
  EXPECT_EQ(ValueOf(out, "edA.Enabled"), "1");
  // The client path's name "scan.pdf" is replaced by the panel's rename name "docA.pdf".
  out = AttachVia("A", "C:\\scans\\scan.pdf");
  EXPECT_EQ(ValueOf(out, "lblA.Caption"), "docA.pdf") << Show(out);
  EXPECT_EQ(ValueOf(out, "lblA.DeleteAlign"), "taCenter");
  EXPECT_EQ(ValueOf(out, "btnA.Caption"), "Detach file");
  EXPECT_TRUE(InWork("docA.pdf"));

  // The confirmation: "&No" keeps the file.
  out = Event("A.btnA_OnClick");
  // The buttons are "&Yes,&No", so ModalResult "0" means Yes and "1" means No. The last field
  // names the event the answer comes back to.
  EXPECT_EQ(ValueOf(out, "Client._ShowMessageCheck"),
            "Warning<|>Are you sure to delete file \"docA.pdf\" ?<|>Don't show me this message again<|>0<|>"
            "&Yes,&No<|>A.btnA_OnClick");
  EXPECT_TRUE(m.DeletePending());
  // No with the box checked deletes nothing and keeps ShowDeleteMessage true, so the box only
  // counts together with Yes.
  Event("A.btnA_OnClick", {{"ModalResult", "1"}, {"Checked", "True"}});
  EXPECT_FALSE(m.DeletePending());
  EXPECT_TRUE(InWork("docA.pdf"));
  EXPECT_TRUE(user_->Options().ShowDeleteMessage);

  // "&Yes" with the box checked: detached, and no more questions.
  Event("A.btnA_OnClick");
  // DeletePending was set by the click before this one, so this answer detaches the file and turns
  // off further questions.
  out = Event("A.btnA_OnClick", {{"ModalResult", "0"}, {"Checked", "True"}});
  EXPECT_FALSE(InWork("docA.pdf"));
  EXPECT_FALSE(user_->Options().ShowDeleteMessage);
  EXPECT_EQ(ValueOf(out, "btnA.Caption"), "Choose file...");

  // Without the question: one "Client._Callback", then the detach.
  AttachVia("A", "C:\\scans\\scan.pdf");
  ASSERT_TRUE(InWork("docA.pdf"));
  // With no question, the first click only sends a callback to the same event, and the second
  // click detaches the file.
  out = Event("A.btnA_OnClick");
  EXPECT_EQ(ValueOf(out, "Client._Callback"), "A.btnA_OnClick");
  EXPECT_EQ(ValueOf(out, "Client._ShowMessageCheck"), "<none>");
  Event("A.btnA_OnClick");
  EXPECT_FALSE(InWork("docA.pdf"));

  // Unchecking detaches the file; nothing while a package is imported.
  AttachVia("A", "C:\\scans\\scan.pdf");
  // While importing, unchecking sends nothing and leaves the file in place.
  App().SetImporting(true);
  EXPECT_TRUE(Event("A.cbA_OnClick", {{"cbA.Checked", "False"}}).empty());
  EXPECT_TRUE(InWork("docA.pdf"));
  App().SetImporting(false);
  out = Event("A.cbA_OnClick", {{"cbA.Checked", "False"}});
  EXPECT_FALSE(InWork("docA.pdf"));
  EXPECT_EQ(LastValueOf(out, "lblA.Caption"), "No file selected");
  EXPECT_EQ(LastValueOf(out, "btnA.Caption"), "Choose file...");
  // Each of the three attaches adds the PDF's size and each detach takes it off again, so the
  // total returns to 0.
  EXPECT_EQ(Attach().TotalSize, 0);  // three attached, three detached
}

TEST_F(DocumentPanelManager, PanelWithoutCheckBoxAndCheckedAtStart) {
  To3DocumentPanel* plain = AddPanel(App(), "B", "", false);
  Manage(plain).Initialize();
  TEntries out = TakeOutput();
  // A panel without a check box has no check event function and no handler named for it, and its
  // inputs start disabled.
  EXPECT_EQ(ValueOf(out, "Client._EventFunction"), "<none>");
  EXPECT_EQ(user_->Handlers().Find("B._OnClick"), nullptr);
  EXPECT_EQ(ValueOf(out, "edB.Enabled"), "0");  // no check box field: False

  To3DocumentPanel* checked = AddPanel(App(), "C", "cbC", false, "true");
  Manage(checked).Initialize();
  out = TakeOutput();
  EXPECT_EQ(ValueOf(out, "edC.Enabled"), "1");
  EXPECT_EQ(ValueOf(out, "btnC.Caption"), "Choose file...");
}

TEST_F(DocumentPanelManager, MultiplePanelNumbersItsFiles) {
  To3DocumentPanel* tmpl = AddPanel(App(), "M", "", true);
  auto* entry1 = To3Object::CreateNamed<To3Object>(App(), "entry1");
  auto* entry2 = To3Object::CreateNamed<To3Object>(App(), "entry2");
  auto* empty = To3Object::CreateNamed<To3Object>(App(), "entry3");
  AddPanel(*entry1, "M", "", true);
  AddPanel(*entry2, "M", "", true);
  Manage(tmpl).Initialize();
  TakeOutput();
  // The current object decides which entry's panel copy takes the file. The two entries are
  // numbered in order, giving "docM-1.pdf" and "docM-2.pdf".
  App().SetCurrentObject(entry1);
  AttachVia("M", "C:\\in\\x.pdf");
  App().SetCurrentObject(entry2);
  TEntries out = AttachVia("M", "C:\\in\\y.pdf");
  EXPECT_TRUE(InWork("docM-1.pdf"));
  EXPECT_TRUE(InWork("docM-2.pdf"));
  EXPECT_EQ(ValueOf(out, "lblM.Caption"), "docM-2.pdf");
  // An entry without the panel: nothing happens.
  App().SetCurrentObject(empty);
  // entry3 has no copy of panel M, so the click produces no output at all.
  EXPECT_TRUE(Event("M.btnM_OnClick").empty());
}

TEST_F(DocumentPanelManager, ReadOnlySessionChangesNothing) {
  struct Case {
    const char* panel;
    bool accessRo;
    bool appReadOnly;
  };
  const Case cases[] = {{"R", true, false}, {"S", false, true}};
  // With the question turned off, an allowed click would detach at once. Empty outputs therefore
  // show that the read-only session blocked the click.
  user_->Options().ShowDeleteMessage = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panel);
    const std::string p = c.panel;
    // Write access is restored before each case so that the attach works; only after that is the
    // session made read-only, by "RO" rights or by a read-only application.
    user_->Options().AccessRights = "si";
    App().SetReadOnly(false);
    To3DocumentPanel* panel = AddPanel(App(), p, "cb" + p, false, "true");
    Manage(panel).Initialize();
    AttachVia(p, "C:\\in\\" + p + ".pdf");
    ASSERT_TRUE(InWork("doc" + p + ".pdf"));
    user_->Options().AccessRights = c.accessRo ? "RO" : "si";
    App().SetReadOnly(c.appReadOnly);
    EXPECT_TRUE(Event(p + ".btn" + p + "_OnClick").empty());
    EXPECT_TRUE(Event(p + ".cb" + p + "_OnClick", {{"cb" + p + ".Checked", "False"}}).empty());
    EXPECT_TRUE(InWork("doc" + p + ".pdf"));
    // The document made by the attach is still under the panel.
    EXPECT_NE(panel->FindByClass(To3Document::StaticClassInfo()), nullptr);
  }
}

TEST_F(DocumentPanelManager, RefreshOnlyForItsKindOfPanel) {
  To3DocumentPanel* outside = AddPanel(App(), "O", "cbO", false, "true");
  auto* collection = To3Object::CreateNamed<To3Collection>(App(), "coll");
  To3DocumentPanel* inside = AddPanel(*collection, "I", "cbI", false);
  To3DocumentPanelManager& mo = Manage(outside);
  To3DocumentPanelManager& mi = Manage(inside);
  mi.Initialize();
  // A panel inside a collection gets no start state from Initialize.
  EXPECT_EQ(ValueOf(TakeOutput(), "edI.Enabled"), "<none>");  // in a collection: no start state
  // Each manager responds only to its own kind of call: the outside panel's manager to a null
  // argument, and the collection panel's manager to its panel. The mismatched calls produce no
  // output.
  mo.Refresh(inside);
  mi.Refresh(nullptr);
  EXPECT_TRUE(TakeOutput().empty());
  mo.Refresh(nullptr);
  EXPECT_EQ(ValueOf(TakeOutput(), "edO.Enabled"), "1");
  mi.Refresh(inside);
  EXPECT_EQ(ValueOf(TakeOutput(), "edI.Enabled"), "0");
}

TEST_F(DocumentPanelManager, FreedManagerUnregistersOwnHandlersOnly) {
  auto* collection = To3Object::CreateNamed<To3Collection>(App(), "coll");
  To3DocumentPanel* first = AddPanel(*collection, "P", "cbP", false);
  To3DocumentPanel* second = AddPanel(*collection, "P", "cbP", false);
  auto m1 = std::make_unique<To3DocumentPanelManager>(*user_, first);
  m1->Initialize();
  auto m2 = std::make_unique<To3DocumentPanelManager>(*user_, second);
  // Both panels are named "P", so m2 registers the same handler names that m1 registered.
  m2->Initialize();  // the same names: the second one's now
  // Freeing m1 leaves the handlers that m2 now holds, and freeing m2 then removes them.
  m1.reset();
  for (const char* name : {"P.cbP_OnClick", "P.btnP_OnClick", "P.DocumentPanel_AttachFile_OnDone"})
    EXPECT_NE(user_->Handlers().Find(name), nullptr) << name;
  m2.reset();
  for (const char* name : {"P.cbP_OnClick", "P.btnP_OnClick", "P.DocumentPanel_AttachFile_OnDone"})
    EXPECT_EQ(user_->Handlers().Find(name), nullptr) << name;
  // A model freed before its manager (as the session's destructor does it).
  auto m3 = std::make_unique<To3DocumentPanelManager>(*user_, AddPanel(App(), "Q", "cbQ", false));
  m3->Initialize();
  // NewModel frees the panel while m3 still exists. The manager then reports no panel and sends no
  // dialog on a click, and freeing it still unregisters its handlers.
  NewModel();
  EXPECT_EQ(m3->Panel(), nullptr);
  EXPECT_EQ(ValueOf(Event("Q.btnQ_OnClick"), "Client._Create"), "<none>");
  m3.reset();
  EXPECT_EQ(user_->Handlers().Find("Q.cbQ_OnClick"), nullptr);
}

}  // namespace
}  // namespace kuvo::test
