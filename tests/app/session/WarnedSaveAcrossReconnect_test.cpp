// A session whose database connection is opened again between its saves
// (its attachment deleted by an administrator; the private server
// restarted) keeps its own lock: a save that ends with the warning of
// output documents that could not be made and is kept with "Yes", or a save
// that fails, never meets the session's own lock row. Every kept save is
// stored, no lock box appears, the row names the session throughout and
// goes with its logout; no transaction waits for the client's answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DataBaseClass.h"
#include "DatabaseError.h"
#include "DbTestSupport.h"
#include "LifecycleTestSupport.h"
#include "LocalDataSet.h"
#include "UserIdentity.h"

namespace kuvo::test {
namespace {

enum class TSaveEnd { kWarningAnsweredYes, kFailure };

struct TRound {
  bool loseBefore;         // the connection goes before the save
  bool loseDuringWarning;  // ... and again while the warning waits
};

// The second and later saves follow a lost connection; the third also
// loses it while its warning waits for the answer.
constexpr TRound kRounds[] = {{false, false}, {true, false}, {true, true}, {true, false}};

class WarnedSaveAcrossReconnect : public LifecycleTest {
 protected:
  // The connection goes (lose), then the session's next read notices it,
  // as the next event's first query does.
  void LoseConnection(const std::function<void()>& lose) {
    lose();
    try {
      user_->Connection()->IsLoginEnabled();
    } catch (const EDatabaseError&) {
    }
  }
  std::string LockOwnerOf(int32_t form) {
    const Strings owner =
        IsqlValues(Reach(), "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO = " + std::to_string(form) + ";");
    return owner.empty() ? "<no row>" : owner[0];
  }
  // Holds the session's own lock, editable, with no transaction open, and
  // the replies showed no lock box.
  void ExpectOwnLock(int32_t form, const TEntries& reply) {
    EXPECT_EQ(Lines(reply).find("is locked by another user"), std::string::npos) << Lines(reply);
    EXPECT_FALSE(user_->SessionReadOnly());
    EXPECT_TRUE(user_->HoldsFormLock(form));
    EXPECT_EQ(LockOwnerOf(form), SessionLockOwner(user_->UID()));
    EXPECT_FALSE(user_->Connection()->InEdit());
  }
  void Run(TSaveEnd end, const std::function<void()>& lose) {
    const int32_t form = user_->Options().FormID;
    TUserOptions& o = user_->Options();
    if (end == TSaveEnd::kWarningAnsweredYes) BreakOutput();
    int n = 0;
    for (const TRound& round : kRounds) {
      SCOPED_TRACE("save " + std::to_string(++n));
      if (round.loseBefore) LoseConnection(lose);
      const std::string ref = "REF-" + std::to_string(n);
      if (end == TSaveEnd::kFailure) {
        // Longer than the column: the rows cannot be written.
        const Strings before = ApplRow();
        o.ReferenceNumber = std::string(300, 'R');
        const TEntries failed = Command("mniSave");
        EXPECT_EQ(ValueOf(failed, "Client._ShowMessage").rfind("Error<|>", 0), 0u) << Lines(failed);
        EXPECT_EQ(ApplRow(), before);
        ExpectOwnLock(form, failed);
        if (round.loseDuringWarning) LoseConnection(lose);
        o.ReferenceNumber = ref;
        const TEntries stored = Command("mniSave");
        EXPECT_EQ(CountOf(stored, "Client._Message"), 1) << Lines(stored);
        EXPECT_EQ(ApplRow(), (Strings{"F", ref}));
        ExpectOwnLock(form, stored);
        continue;
      }
      o.ReferenceNumber = ref;
      const TEntries warning = Command("mniSave");
      ASSERT_EQ(ValueOf(warning, "Client._ShowMessage").rfind("Warning<|>Due to system error", 0), 0u)
          << Lines(warning);
      ExpectOwnLock(form, warning);
      if (round.loseDuringWarning) LoseConnection(lose);
      const TEntries answered = Step({{"ModalResult", "0"}});
      EXPECT_EQ(CountOf(answered, "Client._Message"), 1) << Lines(answered);
      EXPECT_EQ(ValueOf(answered, "Client._ShowMessage"), "<none>") << Lines(answered);
      EXPECT_EQ(ApplRow(), (Strings{"F", ref}));
      EXPECT_GT(StoredFileCount(), 0);
      ExpectOwnLock(form, answered);
    }
    End(user_);
    EXPECT_EQ(LockRows(form), 0);
  }
};

TEST_F(WarnedSaveAcrossReconnect, EmbeddedAttachmentDeleted) {
  // The warned saves last: their broken output stays.
  for (const TSaveEnd end : {TSaveEnd::kFailure, TSaveEnd::kWarningAnsweredYes}) {
    SCOPED_TRACE(end == TSaveEnd::kFailure ? "failing saves" : "warned saves");
    if (!user_) {
      user_ = Open("user=100||mode=-nw");
      ASSERT_TRUE(user_ && user_->Application);
      PrepareEditor();
    }
    Run(end, [this] { ShutDownAttachment(*user_->Connection()); });
  }
}

TEST_F(WarnedSaveAcrossReconnect, PrivateServerRestarted) {
  End(user_);
  const int port = ServeThroughPrivateServer();
  ASSERT_GT(port, 0);
  const std::string state = ServerState();
  // The warned saves last: their broken output stays.
  for (const TSaveEnd end : {TSaveEnd::kFailure, TSaveEnd::kWarningAnsweredYes}) {
    SCOPED_TRACE(end == TSaveEnd::kFailure ? "failing saves" : "warned saves");
    user_ = Open("user=100||mode=-nw");
    ASSERT_TRUE(user_ && user_->Application);
    PrepareEditor();
    Run(end, [&] {
      StopServer(state);
      ASSERT_EQ(StartServer(state), port);
    });
  }
}

// A save, or an event that only reads, that is each session's first
// database access after the private server restarted (the connection's loss
// is found by its own first statement, before anything was written or
// committed) runs again once on a new connection: the save is stored, the
// reading event reads (the folders of Save As, the address book's lookups),
// and neither shows a box or logs an error.
TEST_F(WarnedSaveAcrossReconnect, FirstSaveAfterARestartIsStored) {
  End(user_);
  const int port = ServeThroughPrivateServer();
  ASSERT_GT(port, 0);
  const std::string state = ServerState();
  const TEntries closeWithSave = {{"FormClose.rbnSave.Checked", "True"}, {"ModalResult", "1"}};
  enum class TAct { kSave, kSaveAndExit, kSaveAsFolders, kAddressBook };
  struct TRow {
    const char* what;
    TAct act;
    std::shared_ptr<TInitUser> session;
  } rows[] = {{"save", TAct::kSave, nullptr},
              {"save and exit", TAct::kSaveAndExit, nullptr},
              {"the folders of Save As", TAct::kSaveAsFolders, nullptr},
              {"the address book", TAct::kAddressBook, nullptr}};
  for (TRow& row : rows) {
    user_ = Open("user=100||mode=-nw");
    ASSERT_TRUE(user_ && user_->Application);
    PrepareEditor();
    ASSERT_FALSE(HasFatalFailure());
    row.session = std::move(user_);
  }
  StopServer(state);
  ASSERT_EQ(StartServer(state), port);
  int n = 0;
  for (TRow& row : rows) {
    SCOPED_TRACE(row.what);
    user_ = std::move(row.session);
    const int32_t form = user_->Options().FormID;
    const Strings before = ApplRow();
    const std::string ref = "RESTART-" + std::to_string(++n);
    user_->Options().ReferenceNumber = ref;
    TempDir logDir;
    LogCapture log(logDir);
    TEntries reply;
    if (row.act == TAct::kSaveAndExit) {
      reply = Event("FormMain_OnCloseQuery_1");
      const TEntries more = Follow(Event("FormMain_OnCloseQuery_2", closeWithSave));
      reply.insert(reply.end(), more.begin(), more.end());
    } else if (row.act == TAct::kSave) {
      reply = Command("mniSave");
    } else if (row.act == TAct::kSaveAsFolders) {
      user_->SetCache("FormType", Variant(int32_t{3}));
      reply = Event("FormSaveAs_OnShow");
      Event("FormSaveAs_OnClose");
    } else {
      reply = Event("FMFrmAddrBook_OnCreate");
      const TEntries shown = Event("FMFrmAddrBook_OnShow");
      reply.insert(reply.end(), shown.begin(), shown.end());
      Event("FMFrmAddrBook_OnDestroy");
    }
    EXPECT_EQ(ValueOf(reply, "Client._ShowMessage"), "<none>") << Lines(reply);
    EXPECT_EQ(log.Count("An error occured"), 0) << log.Text();
    if (row.act == TAct::kSave || row.act == TAct::kSaveAndExit) {
      EXPECT_EQ(CountOf(reply, "Client._Message"), 1) << Lines(reply);
      if (row.act == TAct::kSaveAndExit) EXPECT_EQ(CountOf(reply, "FormMain._Close"), 1) << Lines(reply);
      EXPECT_EQ(ApplRow(), (Strings{"F", ref}));
    } else {
      EXPECT_EQ(ApplRow(), before);
    }
    // The address book's country lists are a lookup of the database.
    if (row.act == TAct::kAddressBook) EXPECT_NE(ValueOf(reply, "cmbCountry.ItemsString"), "") << Lines(reply);
    ExpectOwnLock(form, reply);
    End(user_);
    EXPECT_EQ(LockRows(form), 0);
  }
}

}  // namespace
}  // namespace kuvo::test
