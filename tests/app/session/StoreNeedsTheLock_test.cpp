// A session changes the stored application only while it holds the form's
// lock and is not read-only: a second session on the editor's form, a
// session whose lock write failed at the opening, and an "ro" session on a
// new form try every storing road. Then every chain's end: a replayed or
// out-of-order answer does nothing.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "DataBaseClass.h"
#include "LifecycleTestSupport.h"
#include "SampleModel.h"
#include "o3Application.h"

namespace kuvo::test {
namespace {

struct TRoad {
  const char* what;
  const char* event;
  TEntries input;
};

// The storing roads a client can take; none may store for a session that
// does not hold the lock.
const TRoad kRoads[] = {
    {"save", "FormMain_mniSave_OnClick", {{"Sender", "mniSave"}}},
    {"sign", "FormMain_btnSubmit_OnClick", {{"Sender", "btnSubmit"}}},
    {"save chain's store step", "FormMain_OnSaveFormAction", {}},
    {"exit without saving",
     "FormMain_OnCloseQuery_2",
     {{"FormClose.rbnNotSave.Checked", "True"}, {"ModalResult", "1"}}},
    {"save and exit", "FormMain_OnCloseQuery_2", {{"FormClose.rbnSave.Checked", "True"}, {"ModalResult", "1"}}},
    {"import from a file", "FormMain_mniImport_OnClick", {}},
    {"import's upload", "ImportXmlFromFile_OnDone2", {{"ModalResult", "1"}, {"Files", "C:\\in\\pkg.zip"}}},
    {"import's load", "ImportData", {}},
    {"events on", "OnClientInit_EventsOn", {}},
};

class StoreNeedsTheLock : public LifecycleTest {
 protected:
  // Every road on session: nothing of form changes, no values go into
  // the model, no save chain starts.
  void TryEveryRoad(TInitUser& session, int32_t form) {
    const std::string before = Stored(form);
    const int applications = Count("PatAppl");
    for (const TRoad& road : kRoads) {
      SCOPED_TRACE(road.what);
      if (road.event == std::string("FormMain_OnSaveFormAction")) session.SetCache("NextStep", Variant(int32_t{3}));
      if (road.event == std::string("FormMain_OnCloseQuery_2")) On(session, "FormMain_OnCloseQuery_1");
      const TEntries reply = On(session, road.event, road.input);
      EXPECT_EQ(CountOf(reply, "Client._GetValues") + CountOf(reply, "Client._SendFile"), 0)
          << Lines(reply);
      EXPECT_EQ(Stored(form), before);
      EXPECT_EQ(Count("PatAppl"), applications);
      EXPECT_FALSE(session.Connection()->InEdit());
    }
    // Client values change nothing in a read-only model.
    if (session.Application) {
      session.Application->SetModified(false);
      On(session, "GUIDataToBO_OnDone", {{std::string(sample::kTitleControl) + ".Text", "changed"}});
      EXPECT_FALSE(session.Application->GetModified());
    }
  }
};

// The editor's new application, never saved, opened by a second session:
// the lock box, a read-only model, and no road removes or replaces it.
TEST_F(StoreNeedsTheLock, SecondSessionOnAHeldForm) {
  const int32_t form = user_->Options().FormID;
  std::shared_ptr<TInitUser> second = NewInitUser(false);
  Login(*second, "user=100||mode=-ed||formid=" + std::to_string(form));
  const TEntries opened = On(*second, "OnClientInit_1");
  EXPECT_NE(ValueOf(opened, "Client._ShowMessage").find("is locked by another user"), std::string::npos)
      << Lines(opened);
  ASSERT_TRUE(second->Application);
  EXPECT_TRUE(second->SessionReadOnly());
  TryEveryRoad(*second, form);
  End(second);
  // The holder still has its lock and its application.
  EXPECT_EQ(LockRows(form), 1);
  Command("mniSave");
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
}

// The lock write alone decides: a form that looks free but cannot be locked
// opens read-only with the box.
TEST_F(StoreNeedsTheLock, FailedLockWriteOpensReadOnly) {
  Command("mniSave");
  const int32_t form = user_->Options().FormID;
  End(user_);
  ASSERT_EQ(LockRows(), 0);
  Sql("CREATE EXCEPTION E_NO_LOCK 'no lock';\nSET TERM ^ ;\nCREATE TRIGGER T_NO_LOCK FOR LOCKINFO BEFORE INSERT AS "
      "BEGIN EXCEPTION E_NO_LOCK; END^\nSET TERM ; ^\n");
  std::shared_ptr<TInitUser> session = NewInitUser(false);
  Login(*session, "user=100||mode=-ed||formid=" + std::to_string(form));
  const TEntries opened = On(*session, "OnClientInit_1");
  EXPECT_NE(ValueOf(opened, "Client._ShowMessage").find("The form is opened read-only."), std::string::npos)
      << Lines(opened);
  ASSERT_TRUE(session->Application);
  EXPECT_TRUE(session->Application->ReadOnly());
  TryEveryRoad(*session, form);
  End(session);
}

// Access rights "ro" on a new form: the placeholder is the session's, but
// nothing is stored or imported.
TEST_F(StoreNeedsTheLock, ReadOnlyRightsOnANewForm) {
  std::shared_ptr<TInitUser> session = Open("user=100||mode=-nw||accessrights=ro");
  ASSERT_TRUE(session && session->Application);
  const int32_t form = session->Options().FormID;
  TryEveryRoad(*session, form);
  End(session);
}

class ChainReplay : public LifecycleTest {
 protected:
  // The event queued nothing of a chain and stored nothing.
  void ExpectNothing(const std::string& event, const TEntries& input = {}) {
    const int applications = Count("PatAppl");
    const std::string stored = Stored(user_->Options().FormID);
    const TEntries reply = Follow(Event(event, input));
    EXPECT_EQ(CountOf(reply, "Client._Message") + CountOf(reply, "Client._ShowMessage") +
                  CountOf(reply, "Client._GetValues") + CountOf(reply, "Client._CreateFormModal") +
                  CountOf(reply, "Client._Callback") + CountOf(reply, "FormMain._Close"),
              0)
        << Lines(reply);
    EXPECT_EQ(Count("PatAppl"), applications);
    EXPECT_EQ(Stored(user_->Options().FormID), stored);
  }
};

// After the save chain's last step (a plain save; a template's new form)
// the replayed answer runs nothing again.
TEST_F(ChainReplay, SaveChainEnds) {
  Command("mniSave");
  ExpectNothing("FormMain_OnSaveFormAction");

  user_->Options().FormState = 'T';
  Command("mniSaveAsTemplate");
  Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", "TPL"}});
  Step({{"ModalResult", "1"}});
  const TEntries newForm = Command("mniNewForm");
  ASSERT_EQ(ValueOf(newForm, "Client._CreateFormModal"), "FrmSaveAs<|>FormSaveAs") << Lines(newForm);
  Event("FormSaveAs_OnShow");
  Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", "NEW-1"}});
  const int32_t templateForm = user_->Options().FormID;
  Step({{"ModalResult", "1"}});
  const int32_t made = user_->Options().FormID;
  ASSERT_NE(made, templateForm);
  ExpectNothing("FormMain_OnSaveFormAction", {{"ModalResult", "1"}});
  EXPECT_EQ(user_->Options().FormID, made);
}

// A save of the close query that was refused leaves no close behind: the
// next ordinary save keeps the window; a replayed answer of the dialog does
// nothing.
TEST_F(ChainReplay, CloseQueryEnds) {
  AddValidationError();
  Event("FormMain_OnCloseQuery_1");
  const TEntries answer = {{"FormClose.rbnSubmit.Checked", "True"}, {"ModalResult", "1"}};
  Follow(Event("FormMain_OnCloseQuery_2", answer));
  const TEntries save = Command("mniSave");
  EXPECT_EQ(CountOf(save, "FormMain._Close"), 0) << Lines(save);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  const TEntries notSave = {{"FormClose.rbnNotSave.Checked", "True"}, {"ModalResult", "1"}};
  ExpectNothing("FormMain_OnCloseQuery_2", notSave);
}

// The import's last steps come only after the reload the chain prepared.
TEST_F(ChainReplay, ImportEnds) {
  for (const char* event : {"ImportXmlFromFile_OnDone4", "ImportXmlFromFolder_OnDone5", "ImportData", "ImportXmlOk"}) {
    SCOPED_TRACE(event);
    const To3Application* model = user_->Application.get();
    ExpectNothing(event);
    EXPECT_EQ(user_->Application.get(), model);
  }
}

// Each end of the two export chains (done, failed, cancelled, refused), and
// a session that never started one: afterwards no step of either chain,
// replayed or out of order, sends a file, opens a dialog or shows a box.
TEST_F(ChainReplay, ExportEnds) {
  struct TStep {
    const char* event;
    TEntries input;
    const char* asks;  // a text the step's reply holds ("" for an empty reply)
  };
  const TEntries zip = {{"ModalResult", "1"}, {"Files", "C:\\out\\pkg.zip"}};
  const TStep zipStart[] = {{"FormMain_mniExport_OnClick", {}, "GUIDataToBO_OnDone"},
                            {"GUIDataToBO_OnDone", {}, "ExportXmlToFile_OnDone2"},
                            {"ExportXmlToFile_OnDone2", {}, "ExportXmlToFile_OnDone3"}};
  const TStep folderStart[] = {{"FormMain_mniExportXmlToFolder_OnClick", {}, "GUIDataToBO_OnDone"},
                               {"GUIDataToBO_OnDone", {}, "ExportXmlToFolder_OnDone2"},
                               {"ExportXmlToFolder_OnDone2", {}, "ExportXmlToFolder_OnDone3"}};
  struct TCase {
    const char* what;
    bool folder;
    std::vector<TStep> end;  // after the chain's start
  } cases[] = {
      {"never started", false, {}},
      {"zip sent",
       false,
       {{"ExportXmlToFile_OnDone3", zip, "Client._ReceiveFile"},
        {"ExportXmlToFile_OnDone4", zip, "ExportXmlToFile_OnDone5"},
        {"ExportXmlToFile_OnDone5", {}, "ExportXmlOk"},
        {"ExportXmlOk", {}, "Export complete"}}},
      {"zip transfer failed",
       false,
       {{"ExportXmlToFile_OnDone3", zip, "Client._ReceiveFile"},
        {"ExportXmlToFile_OnDone4", {{"ModalResult", "0"}}, "ExportXmlFalse"},
        {"ExportXmlFalse", {}, "Export failed"}}},
      {"zip dialog cancelled", false, {{"ExportXmlToFile_OnDone3", {{"ModalResult", "2"}}, ""}}},
      {"zip without a file",
       false,
       {{"ExportXmlToFile_OnDone3", {{"ModalResult", "1"}, {"Files", ""}}, "ExportXmlFalse"},
        {"ExportXmlFalse", {}, "Export failed"}}},
      {"folder sent",
       true,
       {{"ExportXmlToFolder_OnDone3", {{"ModalResult", "1"}, {"Directory", "C:\\out"}}, "Client._ReceiveFile"},
        {"ExportXmlToFileComplete", {{"ModalResult", "1"}}, "Export complete"}}},
      {"folder cancelled", true, {{"ExportXmlToFolder_OnDone3", {{"ModalResult", "2"}}, ""}}},
  };
  // Every step of both chains but their starts (a menu command starts a new
  // chain) and the framework's answer of client values.
  const char* const steps[] = {"ExportXmlToFile_OnDone2",   "ExportXmlToFile_OnDone3", "ExportXmlToFile_OnDone4",
                               "ExportXmlToFile_OnDone5",   "ExportXmlOk",             "ExportXmlFalse",
                               "ExportXmlToFolder_OnDone2", "ExportXmlToFolder_OnDone3", "ExportXmlToFileComplete"};
  const TEntries answer = {{"ModalResult", "1"}, {"Files", "C:\\out\\again.zip"}, {"Directory", "C:\\out"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TStep> chain;
    if (!c.end.empty()) {
      if (c.folder)
        chain.assign(std::begin(folderStart), std::end(folderStart));
      else
        chain.assign(std::begin(zipStart), std::end(zipStart));
    }
    chain.insert(chain.end(), c.end.begin(), c.end.end());
    for (const TStep& step : chain) {
      SCOPED_TRACE(step.event);
      const TEntries reply = Event(step.event, step.input);
      if (*step.asks)
        EXPECT_NE(Lines(reply).find(step.asks), std::string::npos) << Lines(reply);
      else
        EXPECT_EQ(reply, TEntries{}) << Lines(reply);
    }
    for (const char* step : steps) {
      SCOPED_TRACE(std::string("again: ") + step);
      const TEntries reply = Event(step, answer);
      EXPECT_EQ(reply, TEntries{}) << Lines(reply);
    }
  }
}

}  // namespace
}  // namespace kuvo::test
