// Form locks of two sessions on one database, read back with isql-fb.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

constexpr int32_t kForm = 7;

class FormLock : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    Sql("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME, UFIRSTNAME, ULASTNAME) "
        "VALUES (120, 1, 22, 'mob', 'Mary', 'O''Brien');");
    first_ = NewSession(120);
    first_->Login("o'hara", "DOM");
    second_ = NewSession(100);
    second_->Login("jdoe");
  }
  Strings LockRows() {
    return IsqlValues(path_, "SELECT ID_LOCKINFO, LI_NAME, " + ShowBreaks("CAST(LI_ATTR AS VARCHAR(8000))") +
                                 " AS A, LI_OWNER FROM LOCKINFO ORDER BY ID_LOCKINFO;");
  }
  static std::string Shown(const std::string& text) {
    return ReplaceAll(ReplaceAll(text, "\r", "<CR>"), "\n", "<LF>");
  }
  // The user-info text without its first line: what another session sees.
  static std::string HolderLines(TZrtUser& user) {
    std::string info = user.UserInfo();
    return info.substr(info.find("\r\n") + 2);
  }
  // The holder as the lock box names it: its lines and when it took the
  // lock, by the database's clock.
  std::string HolderShown(TZrtUser& user) {
    auto since = IsqlValues(path_, "SELECT EXTRACT(YEAR FROM LI_SINCE) || '-' || LPAD(EXTRACT(MONTH FROM LI_SINCE), 2, '0') "
                                   "|| '-' || LPAD(EXTRACT(DAY FROM LI_SINCE), 2, '0') || ' ' || "
                                   "LPAD(EXTRACT(HOUR FROM LI_SINCE), 2, '0') || ':' || "
                                   "LPAD(EXTRACT(MINUTE FROM LI_SINCE), 2, '0') FROM LOCKINFO;");
    EXPECT_EQ(since.size(), 1u);
    return HolderLines(user) + " (since " + (since.empty() ? "" : since[0]) + ")";
  }

  std::unique_ptr<TTestUser> first_;
  std::unique_ptr<TTestUser> second_;
};

TEST_F(FormLock, NegativeIdTouchesNoTable) {
  // A database that cannot be opened: touching it would fail.
  auto user = NewSession(100, MissingDatabase());
  EXPECT_TRUE(user->LockForm(-1, 1, kEditDraftOperation, "R"));
  EXPECT_TRUE(user->UnlockForm(-1));
  EXPECT_TRUE(user->IsFormFree(-1));
  EXPECT_FALSE(user->Connection()->InEdit());
  EXPECT_TRUE(first_->LockForm(-1, 1, kEditDraftOperation, "R"));
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM LOCKINFO;"), Strings{"0"});
}

TEST_F(FormLock, SecondSessionSeesTheFirstsHolderLines) {
  ASSERT_TRUE(first_->IsFormFree(kForm));
  ASSERT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "REF-1"));
  EXPECT_TRUE(first_->HoldsFormLock(kForm));
  EXPECT_EQ(first_->LockInfo(), first_->UserInfo());
  // The stored text is the user information, quote and all.
  ASSERT_NE(first_->UserInfo().find("O'Brien"), std::string::npos);
  EXPECT_EQ(LockRows(), (Strings{"7", "FORMS", Shown("OpType=20312\r\n" + first_->UserInfo()),
                                 SessionLockOwner(first_->UID())}));

  EXPECT_FALSE(second_->IsFormFree(kForm));
  EXPECT_FALSE(second_->LockReadFailed());
  EXPECT_EQ(second_->LockInfo(), HolderLines(*first_) + "\r\n");
  EXPECT_FALSE(second_->LockForm(kForm, 1, kEditDraftOperation, "REF-2"));
  EXPECT_FALSE(second_->HoldsFormLock(kForm));

  struct Case {
    bool readOnly;
    const char* second;
  } cases[] = {{true, "The form is opened read-only."}, {false, "Please, try opening it later."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readOnly);
    second_->Output().Clear();
    second_->ShowLockMessage(c.readOnly);
    EXPECT_EQ(OutputOf(*second_, "Client._ShowMessage"),
              "Warning<|>The requested document/form is locked by another user " + HolderShown(*first_) + ". " +
                  c.second + "<|>0<|>&OK<|>");
  }
}

TEST_F(FormLock, OnlyTheHolderReleasesItsLock) {
  ASSERT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "REF-1"));
  ASSERT_FALSE(second_->IsFormFree(kForm));
  // The second session opened the form read-only; its logout, a failed
  // save-as or its close query unlock the form id.
  EXPECT_TRUE(second_->UnlockForm(kForm));
  EXPECT_EQ(LockRows().size(), 4u);
  EXPECT_FALSE(second_->IsFormFree(kForm));
  // Locking again (after a save) keeps the lock; then the holder releases it.
  EXPECT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "REF-1b"));
  EXPECT_TRUE(first_->UnlockForm(kForm));
  EXPECT_FALSE(first_->HoldsFormLock(kForm));
  EXPECT_EQ(LockRows(), Strings{});
  EXPECT_TRUE(second_->IsFormFree(kForm));
  EXPECT_TRUE(second_->LockForm(kForm, 1, kEditDraftOperation, "REF-2"));
  EXPECT_EQ(LockRows()[3], SessionLockOwner(second_->UID()));
}

// A save waiting for the user's answer keeps its Edit transaction open;
// taking or releasing a lock meanwhile (a logout, a relock) neither commits
// nor rolls it back.
TEST_F(FormLock, LockLeavesTheCallersEdit) {
  TLocalDataSet& db = *first_->Connection();
  auto insert = [&db](int type) {
    db.StartEdit();
    auto query = db.NewLocalQuery();
    query->SetSQLText("INSERT INTO JOURNAL (UID, JNTYPE) VALUES (120, " + std::to_string(type) + ")");
    query->ExecSQL();
  };
  auto count = [this](int type) {
    return IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL WHERE JNTYPE = " + std::to_string(type) + ";");
  };
  insert(9);
  ASSERT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "REF-1"));
  EXPECT_TRUE(db.InEdit());
  EXPECT_EQ(count(9), Strings{"0"});
  ASSERT_TRUE(first_->UnlockForm(kForm));
  EXPECT_TRUE(db.InEdit());
  EXPECT_EQ(count(9), Strings{"0"});
  EXPECT_EQ(LockRows(), Strings{});  // the release is committed all the same
  db.RollbackEdit();
  EXPECT_EQ(count(9), Strings{"0"});
  // The lock taken inside a rolled-back edit stays; the edit committed later
  // is the caller's own commit.
  insert(8);
  ASSERT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "REF-1"));
  db.RollbackEdit();
  EXPECT_EQ(count(8), Strings{"0"});
  EXPECT_FALSE(second_->IsFormFree(kForm));
  insert(7);
  ASSERT_TRUE(first_->UnlockForm(kForm));
  db.CommitEdit();
  EXPECT_EQ(count(7), Strings{"1"});
  EXPECT_TRUE(second_->IsFormFree(kForm));
}

// A lock that cannot be read is a failure, told apart from any holder text.
TEST_F(FormLock, FailedReadShowsAnEmptyHolder) {
  ASSERT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "REF-1"));
  {
    TRefusedDatabaseCalls refused;
    EXPECT_FALSE(second_->IsFormFree(kForm));
  }
  EXPECT_TRUE(second_->LockReadFailed());
  EXPECT_EQ(second_->LockInfo(), "");
  second_->ShowLockMessage(false);
  EXPECT_EQ(OutputOf(*second_, "Client._ShowMessage"),
            "Warning<|>The requested document/form is locked by another user . Please, try opening it "
            "later.<|>0<|>&OK<|>");
  // The next read reaches the database again and names the holder.
  EXPECT_FALSE(second_->IsFormFree(kForm));
  EXPECT_FALSE(second_->LockReadFailed());
  EXPECT_EQ(second_->LockInfo(), HolderLines(*first_) + "\r\n");
}

TEST_F(FormLock, HolderTextWithSqlErrorIsAHolder) {
  auto odd = NewSession(100);
  odd->Login("SQL Error", "DOM");
  ASSERT_TRUE(odd->LockForm(kForm, 1, kEditDraftOperation, "R"));
  ASSERT_FALSE(second_->IsFormFree(kForm));
  EXPECT_FALSE(second_->LockReadFailed());
  second_->ShowLockMessage(true);
  EXPECT_NE(OutputOf(*second_, "Client._ShowMessage").find("locked by another user Windows domain: DOM\\SQL Error"),
            std::string::npos);
}

TEST_F(FormLock, TranslatedMessageWithBadPlaceholderIsShownAsItIs) {
  ASSERT_TRUE(first_->LockForm(kForm, 1, kEditDraftOperation, "R"));
  ASSERT_FALSE(second_->IsFormFree(kForm));
  second_->words = {{"DL3DB.ShowMessage.Locked.1", "Gesperrt von %d."},
                    {"DL3DB.ShowMessage.Locked.3", "Später."}};
  second_->ShowLockMessage(false);
  EXPECT_EQ(OutputOf(*second_, "Client._ShowMessage"), "Warning<|>Gesperrt von %d. Später.<|>0<|>&OK<|>");
  second_->Output().Clear();
  second_->words["DL3DB.ShowMessage.Locked.1"] = "Gesperrt von %s.";
  second_->ShowLockMessage(false);
  EXPECT_EQ(OutputOf(*second_, "Client._ShowMessage"),
            "Warning<|>Gesperrt von " + HolderShown(*first_) + ". Später.<|>0<|>&OK<|>");
}

}  // namespace
}  // namespace kuvo::test
