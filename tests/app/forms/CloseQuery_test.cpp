// The main window's close query on a session of the sample home: the
// dialog's defaults, "Save and exit" through the save chain, a refused sign
// save, and exit without saving.
#include <gtest/gtest.h>

#include "DataBaseClass.h"
#include "SaveChainTestSupport.h"

namespace kuvo::test {
namespace {

class CloseQuery : public SaveChainTest {
 protected:
  // Builds the dialog's returned values: all three radio buttons False except the chosen one, plus
  // ModalResult. The reply is passed through Follow.
  TEntries Answer(const std::string& modalResult, const std::string& choice) {
    TEntries input = {{"FormClose.rbnNotSave.Checked", "False"},
                      {"FormClose.rbnSave.Checked", "False"},
                      {"FormClose.rbnSubmit.Checked", "False"}};
    for (auto& entry : input)
      if (entry.first == "FormClose." + choice + ".Checked") entry.second = "True";
    input.emplace_back("ModalResult", modalResult);
    return Follow(Event("FormMain_OnCloseQuery_2", input));
  }
};

TEST_F(CloseQuery, QueryOpensTheDialogUnlessDirectClose) {
  // The first query refuses to close and calls back to _1, which opens the dialog.
  TEntries reply = Event("FormMain_OnCloseQuery");
  EXPECT_EQ(reply, (TEntries{{"CanClose", "0"}, {"pnlMain._SetFocus", "1"},
                              {"Client._Callback", "FormMain_OnCloseQuery_1"}}));
  user_->SetCache("DirectClose", Variant(true));
  // With DirectClose cached, the query answers nothing and the window may close.
  EXPECT_EQ(Event("FormMain_OnCloseQuery"), TEntries{});
}

TEST_F(CloseQuery, DialogDefaultsAndEnabledButtons) {
  struct Case {
    const char* what;
    char state;
    const char* rights;
    bool readOnly;
    bool changed;
    bool error;
    const char* submit;   // rbnSubmit.Enabled
    const char* save;     // rbnSave.Enabled
    const char* saveOn;   // rbnSave.Checked
  } cases[] = {
      {"unchanged draft", 'F', "si", false, false, false, "1", "1", "0"},
      {"changed draft", 'F', "si", false, true, false, "1", "1", "1"},
      {"without the right", 'F', "sa", false, true, false, "0", "1", "1"},
      {"template", 'T', "si", false, true, false, "0", "1", "1"},
      {"sent", 'C', "si", false, true, false, "0", "0", "0"},
      {"read-only", 'F', "si", true, true, false, "0", "0", "0"},
      {"with an error", 'F', "si", false, true, true, "0", "1", "1"},
  };
  // The cases show several rules. Submit is enabled only for a draft with "si" rights that is
  // writable and has no error. Save is enabled unless the application is sent or read-only. Save
  // is checked only when rules changed and saving is enabled, and "not save" is checked exactly
  // when save is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->Options().FormState = c.state;
    user_->Options().AccessRights = c.rights;
    App().SetReadOnly(c.readOnly);
    // A change of "readonly" reruns the validations, which report in the
    // next event.
    Event("FormMain_Validations_Callback");
    user_->RulesChanged = c.changed;
    if (c.error) AddValidationError();
    const TEntries reply = Event("FormMain_OnCloseQuery_1");
    const TEntries expected = {{"Client._CreateFormModal", "FrmClose<|>FormClose"},
                               {"FormClose.rbnSubmit.Enabled", c.submit},
                               {"FormClose.rbnNotSave.Checked", std::string(c.saveOn) == "1" ? "0" : "1"},
                               {"FormClose.rbnSave.Enabled", c.save},
                               {"FormClose.rbnSave.Checked", c.saveOn},
                               {"FormClose._ShowModal", "FormMain_OnCloseQuery_2"}};
    EXPECT_EQ(reply, expected) << Lines(reply);
    // Opening the dialog always caches CloseAction; cancelling clears it.
    EXPECT_TRUE(user_->GetCacheBool("CloseAction"));
  }
}

TEST_F(CloseQuery, SaveAndExitClosesAfterTheSave) {
  Event("FormMain_OnCloseQuery_1");
  // ModalResult "1" confirms the choice.
  const TEntries reply = Answer("1", "rbnSave");
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  EXPECT_EQ(CountOf(reply, "FormMain._Close"), 1) << Lines(reply);
  // DirectClose lets the close that follows the save pass the query without a dialog.
  EXPECT_TRUE(user_->GetCacheBool("DirectClose"));
  EXPECT_EQ(reply.back(), (TEntry{"FormMain._Close", ""}));
}

// "Save and exit" of a template is a template save; a template in the
// default folder goes to the templates root.
TEST_F(CloseQuery, SaveAndExitOfATemplateGoesToTheTemplatesRoot) {
  TUserOptions& o = user_->Options();
  o.FormState = 'T';
  o.FolderID = 50003;
  Event("FormMain_OnCloseQuery_1");
  const TEntries reply = Answer("1", "rbnSave");
  EXPECT_EQ(CountOf(reply, "FormMain._Close"), 1) << Lines(reply);
  EXPECT_EQ(user_->DataBaseClass->SaveType, kSaveTemplate);
  // The template's folder 50003 is replaced by 50000, both in the options and in the Forms row.
  EXPECT_EQ(o.FolderID, 50000);
  EXPECT_EQ(ApplRow(), (Strings{"T", "REF-1"}));
  EXPECT_EQ(IsqlValues(path_, "SELECT FolderID FROM Forms WHERE FormID = " + std::to_string(o.FormID) + ";"),
            Strings{"50000"});
  EXPECT_GT(StoredFileCount(), 0);
}

TEST_F(CloseQuery, SignSaveRefusedWithAnErrorPresent) {
  AddValidationError();
  Event("FormMain_OnCloseQuery_1");
  // The sign save is refused before any values are requested. So nothing is stored, the state
  // stays F, the window stays open and the dialog is freed last.
  const TEntries reply = Answer("1", "rbnSubmit");
  EXPECT_EQ(CountOf(reply, "FormMain._Close"), 0) << Lines(reply);
  EXPECT_EQ(CountOf(reply, "Client._GetValues"), 0);
  EXPECT_FALSE(user_->GetCacheBool("DirectClose"));
  EXPECT_EQ(user_->Options().FormState, 'F');
  EXPECT_EQ(StoredFileCount(), 0);
  EXPECT_EQ(reply.back(), (TEntry{"FormClose._Free", ""}));
}

TEST_F(CloseQuery, ExitWithoutSavingRemovesOnlyAPlaceholder) {
  // Round one never saved, so its row is removed. Round two saves first, so the row count must
  // stay the same.
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved" : "never saved");
    if (saved) Command("mniSave");
    const int rows = Count("PatAppl");
    Event("FormMain_OnCloseQuery_1");
    const TEntries reply = Answer("1", "rbnNotSave");
    EXPECT_EQ(Count("PatAppl"), saved ? rows : rows - 1);
    EXPECT_EQ(CountOf(reply, "Client._Message"), 1) << Lines(reply);
    EXPECT_EQ(CountOf(reply, "FormMain._Close"), 1);
    EXPECT_EQ(reply.back(), (TEntry{"FormClose._Free", ""}));
    if (!saved) {
      // The next round works on a stored application again.
      user_->DataBaseClass->CreateApplication("REF-1", *user_, false);
    }
  }
}

TEST_F(CloseQuery, CancelKeepsTheWindow) {
  Event("FormMain_OnCloseQuery_1");
  // ModalResult "2" cancels: the main window is re-enabled, the dialog is freed and nothing is
  // stored.
  const TEntries reply = Answer("2", "rbnSave");
  EXPECT_EQ(reply, (TEntries{{"FormMain.Enabled", "1"}, {"FormClose._Free", ""}}));
  EXPECT_FALSE(user_->GetCacheBool("CloseAction"));
  EXPECT_EQ(StoredFileCount(), 0);
}

}  // namespace
}  // namespace kuvo::test
