// The main window's save chain on a session of the sample home: the save
// commands, the chain's transaction and its warning, refusals of saves the
// window does not offer, and input that fits no step.
#include <gtest/gtest.h>

#include "DataBaseClass.h"
#include "FolderTree.h"
#include "LocalDataSet.h"
#include "SaveChainTestSupport.h"

namespace kuvo::test {
namespace {

// Whether the session's connection is still in an edit. Each test expects none left open once its
// chain has ended or been refused.
class SaveChain : public SaveChainTest {
 protected:
  bool InEdit() { return user_->Connection()->InEdit(); }
};

// FormState is reset each pass because the previous sender left it 'S'. Each sign command must
// finish with exactly four client requests answered and no dialog. The stored row must read 'S'
// with "REF-1", and the window must close once, with DirectClose cached.
TEST_F(SaveChain, SignSavesStoreStateSAndCloseWithoutDialog) {
  for (const char* sender : {"btnSubmit", "mniSign", "mniRSign"}) {
    SCOPED_TRACE(sender);
    user_->Options().FormState = 'F';
    const TEntries reply = Command(sender);
    EXPECT_EQ(CountOf(reply, "Client._CreateFormModal"), 0) << Lines(reply);
    EXPECT_EQ(CountOf(reply, "Client._GetValues") + CountOf(reply, "Client._Callback"), 4) << Lines(reply);
    EXPECT_EQ(user_->Options().FormState, 'S');
    EXPECT_EQ(ApplRow(), (Strings{"S", "REF-1"}));
    EXPECT_EQ(CountOf(reply, "FormMain._Close"), 1);
    EXPECT_TRUE(user_->GetCacheBool("DirectClose"));
    EXPECT_FALSE(InEdit());
  }
}

// Each case must be refused before any dialog or value request: the window enabled again, CanClose
// "0", the state unchanged and no file stored. State, rights and read-only are set in every case,
// so earlier cases leave none of them behind.
TEST_F(SaveChain, RefusedSavesStoreNothing) {
  struct Case {
    const char* what;
    const char* sender;
    char state;
    const char* rights;
    bool readOnly;
    bool error;
  } cases[] = {
      {"plain save, read-only", "mniSave", 'F', "si", true, false},
      {"plain save, sent", "btnMainSave", 'C', "si", false, false},
      {"draft save of a template", "mniSaveAsDraft", 'T', "si", false, false},
      {"template save, read-only", "mniSaveAsTemplate", 'F', "si", true, false},
      {"sign save without the right", "btnSubmit", 'F', "sa", false, false},
      {"sign save of a template", "mniRSign", 'T', "si", false, false},
      {"sign save with an error present", "mniSign", 'F', "si", false, true},
      {"new-form save of a draft", "mniNewForm", 'F', "si", false, false},
      {"new-form save of a sent application", "mniNewForm", 'C', "si", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->Options().FormState = c.state;
    user_->Options().AccessRights = c.rights;
    App().SetReadOnly(c.readOnly);
    if (c.error) AddValidationError();
    const TEntries reply = Command(c.sender);
    EXPECT_EQ(CountOf(reply, "Client._CreateFormModal") + CountOf(reply, "Client._GetValues"), 0) << Lines(reply);
    EXPECT_EQ(ValueOf(reply, "FormMain.Enabled"), "1");
    EXPECT_EQ(ValueOf(reply, "CanClose"), "0");
    EXPECT_EQ(user_->Options().FormState, c.state);
    EXPECT_EQ(StoredFileCount(), 0);
    EXPECT_FALSE(InEdit());
  }
}

// A template's plain save is a template save in the templates root; the
// new-form command after it is a new-form save again, with its dialog.
TEST_F(SaveChain, TemplatePlainSaveThenNewFormOpensTheNewFormDialog) {
  // Any folder will do here; after the template save it must be the templates root.
  TUserOptions& o = user_->Options();
  o.FormState = 'T';
  o.FolderID = 50003;
  Command("mniSave");
  EXPECT_EQ(user_->DataBaseClass->SaveType, kSaveTemplate);
  EXPECT_EQ(o.FolderID, kTemplatesFolderID);
  EXPECT_EQ(ApplRow(), (Strings{"T", "REF-1"}));
  // Kept to show that the new-form save writes a different form.
  const int32_t templateForm = o.FormID;

  const TEntries reply = Command("mniNewForm");
  EXPECT_EQ(user_->DataBaseClass->SaveType, kSaveNewForm);
  EXPECT_EQ(ValueOf(reply, "Client._CreateFormModal"), "FrmSaveAs<|>FormSaveAs") << Lines(reply);
  // Mode 3 of the save-as dialog: the reference-only mode.
  EXPECT_EQ(user_->GetCacheInt("FormType"), 3);
  Event("FormSaveAs_OnShow");
  // The blanks are trimmed, so the stored reference is "NEW-1".
  Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", " NEW-1 "}});
  // ModalResult 1 carries the dialog's OK back into the chain.
  Step({{"ModalResult", "1"}});
  EXPECT_NE(o.FormID, templateForm);
  EXPECT_EQ(o.FormState, 'F');
  EXPECT_EQ(o.ReferenceNumber, "NEW-1");
  // The new form is a draft, and the save type becomes kSaveDraft.
  EXPECT_EQ(user_->DataBaseClass->SaveType, kSaveDraft);
}

// The hidden "mniDraft" saves again with the previous save type: a draft's
// plain save stays a plain save in state "F", a template's template save a
// template save (with the save-as dialog of a template save).
TEST_F(SaveChain, DraftCommandKeepsThePreviousSaveType) {
  struct Case {
    const char* what;
    char state;
    uint8_t type;  // set by the first save, kept by "mniDraft"
    const char* letter;
    bool dialog;  // the kept type asks for the save-as dialog
  } cases[] = {{"draft", 'F', kSavePlain, "F", false}, {"template", 'T', kSaveTemplate, "T", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TUserOptions& o = user_->Options();
    o.FormState = c.state;
    o.FolderID = 50003;
    Command("mniSave");
    ASSERT_EQ(user_->DataBaseClass->SaveType, c.type);
    const std::string id = std::to_string(o.FormID);
    // LastSaved is moved back so the check below proves that "mniDraft" wrote it again.
    Sql("UPDATE Forms SET LastSaved = '2000-01-01 00:00:00' WHERE FormID = " + id + ";");
    const TEntries reply = Command("mniDraft");
    EXPECT_EQ(ValueOf(reply, "Client._CreateFormModal"), c.dialog ? "FrmSaveAs<|>FormSaveAs" : "<none>")
        << Lines(reply);
    // Only the template case asks for the dialog; it is answered with the same reference.
    if (c.dialog) {
      Event("FormSaveAs_OnShow");
      Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", "REF-1"}});
      Step({{"ModalResult", "1"}});
    }
    EXPECT_EQ(user_->DataBaseClass->SaveType, c.type);
    EXPECT_EQ(ApplRow(), (Strings{c.letter, "REF-1"}));
    // The folder is unchanged and LastSaved is rewritten; IsqlValues shows a true comparison as
    // "<true>".
    EXPECT_EQ(IsqlValues(path_, "SELECT FolderID, LastSaved > '2001-01-01 00:00:00' FROM Forms WHERE FormID = " +
                                    id + ";"),
              (Strings{std::to_string(o.FolderID), "<true>"}));
    EXPECT_GT(StoredFileCount(), 0);
    EXPECT_FALSE(InEdit());
  }
}

// Every save writes the form's CreateDate anew; a submit (type 3) leaves
// the form's lock as it was, the other saves keep the session's lock.
TEST_F(SaveChain, EverySaveWritesCreateDateAndASubmitLeavesTheLock) {
  const std::string id = std::to_string(user_->Options().FormID);
  // Lock rows for the form and their latest LI_SINCE, compared before and after each save.
  const std::string lockSince = "SELECT COUNT(*), MAX(LI_SINCE) FROM LOCKINFO WHERE ID_LOCKINFO = " + id + ";";
  struct Case {
    const char* sender;
    uint8_t type;
    const char* letter;
  } cases[] = {{"mniSave", kSavePlain, "F"}, {"mniDraft", kSavePlain, "F"}, {"btnSubmit", kSaveSubmit, "S"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    // Both dates are moved back before every save, so any rewrite shows.
    Sql("UPDATE Forms SET CreateDate = '2000-01-01 00:00:00' WHERE FormID = " + id + ";");
    Sql("UPDATE LOCKINFO SET LI_SINCE = '2000-01-01 00:00:00' WHERE ID_LOCKINFO = " + id + ";");
    const Strings marked = IsqlValues(path_, lockSince);
    Command(c.sender);
    EXPECT_EQ(user_->DataBaseClass->SaveType, c.type);
    EXPECT_EQ(ApplRow(), (Strings{c.letter, "REF-1"}));
    EXPECT_EQ(IsqlValues(path_, "SELECT CreateDate > '2001-01-01 00:00:00' FROM Forms WHERE FormID = " + id + ";"),
              Strings{"<true>"});
    EXPECT_TRUE(user_->HoldsFormLock(user_->Options().FormID));
    const Strings lock = IsqlValues(path_, lockSince);
    ASSERT_EQ(lock.size(), 2u);
    // Exactly one lock row in every case. Only the submit also expects the row, time included,
    // unchanged from before the save.
    EXPECT_EQ(lock[0], "1");
    if (c.type == kSaveSubmit) {
      EXPECT_EQ(lock, marked);
    }
  }
}

// A draft save whose output documents could not be made: the box decides.
TEST_F(SaveChain, WarningKeepsTheSaveOnlyWhenAnsweredYes) {
  // The style sheet stays broken for all three cases, so every draft save ends at the warning.
  BreakOutput();
  const Strings before = ApplRow();
  struct Case {
    const char* what;
    TEntries answer;
    bool kept;
  } cases[] = {
      {"&No", {{"ModalResult", "1"}}, false},
      {"no answer", {}, false},
      {"&Yes", {{"ModalResult", "0"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->Options().FormState = 'F';
    Command("mniSaveAsDraft");
    Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", "REF-2"}});
    // The save-as dialog's OK; the reply to it is the warning, not a stored save.
    const TEntries warning = Step({{"ModalResult", "1"}});
    ASSERT_EQ(ValueOf(warning, "Client._ShowMessage").rfind("Warning<|>", 0), 0u) << Lines(warning);
    EXPECT_NE(ValueOf(warning, "Client._ShowMessage").find("\r\nVocê ainda deseja salvar essa petição? <|>0<|>"
                                                           "&Yes,&No<|>FormMain_OnSaveFormAction"),
              std::string::npos);
    // Nothing waits for the answer in a transaction.
    EXPECT_FALSE(InEdit());
    // Before the answer nothing is stored and no confirmation message is sent.
    EXPECT_EQ(ApplRow(), before);
    EXPECT_EQ(CountOf(warning, "Client._Message"), 0);
    // The answer goes through the same save event that the warning names as its callback.
    const TEntries answered = Step(c.answer);
    EXPECT_FALSE(InEdit());
    if (c.kept) {
      EXPECT_EQ(ApplRow(), (Strings{"F", "REF-2"}));
      EXPECT_EQ(user_->Options().ReferenceNumber, "REF-2");
      EXPECT_EQ(CountOf(answered, "Client._Message"), 1) << Lines(answered);
      EXPECT_GT(StoredFileCount(), 0);
    } else {
      EXPECT_EQ(ApplRow(), before);
      EXPECT_EQ(user_->Options().ReferenceNumber, "REF-1");
      EXPECT_EQ(CountOf(answered, "Client._Message"), 0);
      EXPECT_EQ(StoredFileCount(), 0);
      // After a No the window is enabled again and the reference goes back to "REF-1".
      EXPECT_EQ(ValueOf(answered, "FormMain.Enabled"), "1");
    }
  }
}

TEST_F(SaveChain, FailedSignSaveKeepsTheStateForTheNextSave) {
  TUserOptions& o = user_->Options();
  // Longer than the column: the row cannot be written.
  o.ReferenceNumber = std::string(300, 'R');
  const TEntries reply = Command("btnSubmit");
  EXPECT_EQ(ValueOf(reply, "Client._ShowMessage").rfind("Error<|>", 0), 0u) << Lines(reply);
  // The failed submit leaves the state 'F', so the plain save below still runs as a draft save.
  EXPECT_EQ(o.FormState, 'F');
  EXPECT_EQ(CountOf(reply, "FormMain._Close"), 0);
  EXPECT_FALSE(InEdit());
  EXPECT_EQ(StoredFileCount(), 0);
  o.ReferenceNumber = "REF-1";
  Command("mniSave");
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
}

// ModalResult 2 cancels the dialog. The window is enabled again, the dialog freed, and the
// reference typed in and left ("OTHER") is not stored. The description and the files stay
// untouched.
TEST_F(SaveChain, CancelledDraftSaveKeepsDescriptionAndReference) {
  user_->Options().TemplateDescription = "kept";
  Command("mniSaveAsDraft");
  Event("FormSaveAs_edtRefNo_OnExit", {{"edtRefNo.Text", "OTHER"}});
  const TEntries reply = Step({{"ModalResult", "2"}});
  EXPECT_EQ(ValueOf(reply, "FormMain.Enabled"), "1");
  EXPECT_EQ(ValueOf(reply, "FormSaveAs._Free"), "");
  EXPECT_EQ(user_->Options().TemplateDescription, "kept");
  EXPECT_EQ(user_->Options().ReferenceNumber, "REF-1");
  EXPECT_EQ(StoredFileCount(), 0);
}

// Steps the chain is not at, or no step at all: nothing is stored or queued.
TEST_F(SaveChain, InputThatFitsNoStepDoesNothing) {
  // A saved NextStep that is not a number, one past the steps, and a Yes answer with no pending
  // save all must produce no client request.
  struct Case {
    const char* what;
    const char* nextStep;  // nullptr: none
    TEntries input;
  } cases[] = {
      {"no chain ran", nullptr, {}},
      {"a step that is no number", "three", {}},
      {"a step past the last", "7", {}},
      {"a warning answer without a pending save", "4", {{"ModalResult", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared in every case, so nothing cached by an earlier case counts as a pending chain.
    user_->Cache().Clear();
    if (c.nextStep) user_->SetCache("NextStep", Variant(std::string(c.nextStep)));
    const TEntries reply = Step(c.input);
    EXPECT_EQ(CountOf(reply, "Client._Message") + CountOf(reply, "Client._ShowMessage") +
                  CountOf(reply, "Client._GetValues") + CountOf(reply, "Client._CreateFormModal") +
                  CountOf(reply, "Client._Callback"),
              0)
        << Lines(reply);
    EXPECT_EQ(StoredFileCount(), 0);
    EXPECT_FALSE(InEdit());
  }
}

}  // namespace
}  // namespace kuvo::test
