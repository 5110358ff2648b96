// The save-as dialog on a session of the sample home: its three modes, the
// folder tree kept from show to close, the keys and the reference check.
#include <gtest/gtest.h>

#include "DataBaseClass.h"
#include "FolderTree.h"
#include "SaveChainTestSupport.h"

namespace kuvo::test {
namespace {

// Inherits the save chain's session as SetUp leaves it, a shown signable draft with reference
// "REF-1"; these tests raise the save-as dialog's events directly instead of running the chain.
class SaveAs : public SaveChainTest {};

// The session cache's FormType picks the mode. Mode 1 alone expects a template folder tree and the
// template description in the memo. Mode 3 alone hides the folders label and sends a caption for
// the save button. Every mode expects save disabled and the reference limited to ReferenceLength.
TEST_F(SaveAs, ShowByModeKeepsTheFolderTreeUntilClose) {
  struct Case {
    int mode;
    const char* caption;
    const char* height;
    const char* folders;  // lblFolders.Visible
    bool templates;       // the tree of the templates
  } cases[] = {
      {0, "Save As Draft", "302", "1", false},
      {1, "Save As Template", "410", "1", true},
      {3, "Enter User Reference", "302", "0", false},
  };
  // Expected back as "20" in edtRefNo.MaxLength in every mode.
  user_->Options().ReferenceLength = 20;
  user_->Options().TemplateDescription = "a description";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    // OnShow reads the mode from the cache, stored here as a 32-bit integer Variant.
    user_->SetCache("FormType", Variant(int32_t{c.mode}));
    const TEntries reply = Event("FormSaveAs_OnShow");
    EXPECT_EQ(ValueOf(reply, "FormSaveAs.Caption"), c.caption);
    EXPECT_EQ(ValueOf(reply, "FormSaveAs.Height"), c.height);
    EXPECT_EQ(ValueOf(reply, "lblFolders.Visible"), c.folders);
    EXPECT_EQ(ValueOf(reply, "btnSaveAsSave.Enabled"), "0");
    EXPECT_EQ(ValueOf(reply, "edtRefNo.MaxLength"), "20");
    EXPECT_EQ(ValueOf(reply, "pnlCaptions.Visible"), "0");
    EXPECT_EQ(ValueOf(reply, "memDescription.LinesString"), c.templates ? "a description" : "<none>");
    EXPECT_EQ(CountOf(reply, "btnSaveAsSave.Caption"), c.mode == 3 ? 1 : 0);
    TDBFolderTree* tree = user_->DataBaseClass->FolderTree;
    ASSERT_NE(tree, nullptr);
    // The dynamic_cast tells the template tree apart from the plain folder tree built for the
    // other modes.
    EXPECT_EQ(dynamic_cast<TTemplFolderTree*>(tree) != nullptr, c.templates);
    // Closing must drop the tree, so the next case's OnShow starts without one left from the
    // previous mode.
    Event("FormSaveAs_OnClose");
    EXPECT_EQ(user_->DataBaseClass->FolderTree, nullptr);
  }
}

// Each case starts from reference "REF-1", so the last column shows whether the event alone stored
// one. Only the last case does. Enter with only blanks gives an empty reply, Enter with text
// clicks save, and Escape gives ModalResult 2. Leaving the field enables save only for non-blank
// text, without storing it.
TEST_F(SaveAs, KeysAndTheReferenceCheck) {
  user_->Options().ReferenceLength = 20;
  // Exactly ReferenceLength. Twenty plus "B" is 21 characters and gets an empty reply. " " +
  // twenty + " " is 22 characters, but after trimming it is 20, so it is accepted and stored
  // without the blanks.
  const std::string twenty(20, 'A');
  struct Case {
    const char* what;
    const char* event;
    TEntries input;
    TEntries expected;
    const char* reference;  // the reference afterwards
  } cases[] = {
      {"Enter with blanks", "FormSaveAs_OnKeyDown", {{"Key", "13"}, {"edtRefNo.Text", "  "}}, {}, "REF-1"},
      {"Enter", "FormSaveAs_OnKeyDown", {{"Key", "13"}, {"edtRefNo.Text", "X"}}, {{"btnSaveAsSave._Click", ""}},
       "REF-1"},
      {"Escape", "FormSaveAs_OnKeyDown", {{"Key", "27"}}, {{"FormSaveAs.ModalResult", "2"}}, "REF-1"},
      {"another key", "FormSaveAs_OnKeyDown", {{"Key", "65"}, {"edtRefNo.Text", "X"}}, {}, "REF-1"},
      {"leaving with blanks", "FormSaveAs_edtRefNo_OnExit", {{"edtRefNo.Text", " "}},
       {{"btnSaveAsSave.Enabled", "0"}}, "REF-1"},
      {"leaving with a reference", "FormSaveAs_edtRefNo_OnExit", {{"edtRefNo.Text", "X"}},
       {{"btnSaveAsSave.Enabled", "1"}}, "REF-1"},
      {"Save, empty", "FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", " \t "}}, {}, "REF-1"},
      {"Save, one too long", "FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", twenty + "B"}}, {}, "REF-1"},
      {"Save, at the limit, trimmed", "FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", " " + twenty + " "}},
       {{"FormSaveAs.ModalResult", "1"}}, twenty.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->Options().ReferenceNumber = "REF-1";
    const TEntries reply = Event(c.event, c.input);
    // The whole reply must match, order included; Lines prints it when it does not.
    EXPECT_EQ(reply, c.expected) << Lines(reply);
    EXPECT_EQ(user_->Options().ReferenceNumber, c.reference);
  }
}

// The save click leaves the description as "old" although the memo carries text. Only the memo's
// exit event stores it, with its "\r\n" line break kept.
TEST_F(SaveAs, TemplateDescriptionIsTakenWhenTheMemoIsLeft) {
  user_->Options().TemplateDescription = "old";
  Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", "T-1"}, {"memDescription.LinesString", "ignored"}});
  EXPECT_EQ(user_->Options().TemplateDescription, "old");
  Event("FormSaveAs_memDescription_OnExit", {{"memDescription.LinesString", "new\r\nlines"}});
  EXPECT_EQ(user_->Options().TemplateDescription, "new\r\nlines");
}

}  // namespace
}  // namespace kuvo::test
