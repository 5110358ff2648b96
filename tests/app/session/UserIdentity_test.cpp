// The session's user, its organisation and user information; neutral
// results when the database is missing.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "FQDataBase.h"
#include "LocalDataSet.h"
#include "Settings.h"

namespace kuvo::test {
namespace {

class UserIdentity : public AppDbTest {};

TEST_F(UserIdentity, LoadUserFromItsRow) {
  Sql("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME, UFIRSTNAME, ULASTNAME) VALUES (110, 1, 22, 'nn', NULL, NULL);"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME, UFIRSTNAME, ULASTNAME) VALUES (120, 999, 22, 'q', 'Mary', "
      "'O''Brien');"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (130, NULL, 22, 'top');");
  struct Case {
    int32_t uid;
    int32_t wantId;
    const char* login;
    const char* fullName;
    int32_t org;
  } cases[] = {
      {100, 100, "demo", "Demo User", 1},
      {110, 110, "nn", " ", 1},  // empty names: a single blank
      {120, 120, "q", "Mary O'Brien", -1000},  // parent row missing
      {130, 130, "top", " ", -1000},
      {999, -1000, "", "", -1000},  // no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto user = NewSession(c.uid);
    EXPECT_EQ(user->UserID(), c.wantId);
    EXPECT_EQ(user->UserLogin(), c.login);
    EXPECT_EQ(user->UserFullName(), c.fullName);
    EXPECT_EQ(user->OrgUID(), c.org);
    // The database answered, also when it has no row of the user.
    EXPECT_TRUE(user->LoadUser(c.uid));
  }
  EXPECT_NE(ExtendedLog().find("An error occured in TZrtUser.LoadUser. Message: no row of eusers for uid 999"),
            std::string::npos);
}

TEST_F(UserIdentity, UserInfoNamesTheQorLogin) {
  Sql("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (110, 1, 22, 'nn');");
  auto named = NewSession(100);
  named->Login("jdoe", "CORP");
  const std::string base = named->UID() + "=" + GetAppConfFile() + "\r\nWindows domain: CORP\\jdoe";
  EXPECT_EQ(named->UserInfo(), base + " (Qor login: Demo User)");

  auto blank = NewSession(110);
  blank->Login("jdoe");
  EXPECT_EQ(blank->UserInfo(), blank->UID() + "=" + GetAppConfFile() + "\r\nUser login: jdoe (Qor login:  )");

  auto nobody = NewSession(999);
  nobody->Login("jdoe");
  EXPECT_EQ(nobody->UserInfo(), nobody->UID() + "=" + GetAppConfFile() + "\r\nUser login: jdoe");
}

TEST_F(UserIdentity, ConnectionBelongsToTheSession) {
  auto user = NewSession(100);
  ASSERT_NE(user->Connection(), nullptr);
  EXPECT_EQ(user->Connection()->DatabasePath(), path_);
  EXPECT_EQ(user->Connection()->LockOwner(), SessionLockOwner(user->UID()));
  EXPECT_NE(SessionLockOwner("1"), "1");  // a token of the process, not the bare session number
  TFQDataBase* dictionary = user->DataBase();
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(dictionary->Database(), user->Connection());
  EXPECT_EQ(user->DataBase(), dictionary);
  user->OnClientDone();  // the logout frees both
  EXPECT_EQ(user->Connection(), nullptr);
  EXPECT_EQ(user->DataBase(), nullptr);
  EXPECT_TRUE(user->LoggedOut());
}

// Every operation on a database that cannot be opened: the neutral result.
TEST_F(UserIdentity, MissingDatabaseGivesNeutralResults) {
  auto user = NewSession(100, MissingDatabase());
  EXPECT_EQ(user->UserID(), -1000);
  EXPECT_EQ(user->OrgUID(), -1000);
  EXPECT_EQ(user->DataBase(), nullptr);
  EXPECT_FALSE(user->LoadUser(100));  // not answered: not a user without a row
  EXPECT_FALSE(user->IsFormFree(5));
  EXPECT_TRUE(user->LockReadFailed());
  EXPECT_FALSE(user->LockForm(5, 1, kEditDraftOperation, "R"));
  EXPECT_FALSE(user->Connection()->InEdit());
  EXPECT_TRUE(user->UnlockForm(5));  // not this session's lock: nothing to do
  EXPECT_FALSE(user->CanSeeUsers(100));
  user->WriteJournalRecord(0, 101);
  EXPECT_FALSE(user->Connection()->InEdit());
  const std::string log = ExtendedLog();
  for (const char* where : {"TZrtUser.LoadUser", "TOrgUser.LoadUser", "TZrtUser.DataBase",
                            "TZrtUser.WriteJournalRecord", "LoadVisibleUsers"}) {
    SCOPED_TRACE(where);
    EXPECT_NE(log.find(std::string("An error occured in ") + where + ". Message: "), std::string::npos);
  }
  // Without any connection.
  user->FreeConnection();
  EXPECT_FALSE(user->LoadUser(100));
  EXPECT_EQ(user->UserID(), -1000);
  EXPECT_FALSE(user->IsFormFree(5));
  EXPECT_FALSE(user->LockForm(5, 1, kEditDraftOperation, "R"));
  EXPECT_NO_THROW(user->WriteJournalRecord(1, 101));
}

TEST_F(UserIdentity, ExportCompleteMessage) {
  struct Case {
    const char* modalResult;
    const char* text;
  } cases[] = {{"1", "Export complete"},
               {"True", "Export complete"},
               {"0", "Export failed. Disk full or write-protected."},
               {"", "Export failed. Disk full or write-protected."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modalResult);
    auto user = NewSession(100);
    user->Login("jdoe");
    user->Output().Clear();
    user->SetInput("ModalResult", Variant(std::string(c.modalResult)));
    // The last step of an export chain that asked for it; once.
    user->ExpectExportStep("ExportXmlToFileComplete");
    user->DispatchEvent("ExportXmlToFileComplete");
    EXPECT_EQ(OutputOf(*user, "Client._ShowMessage"), std::string("Information<|>") + c.text + "<|>0<|>&OK<|>");
    user->Output().Clear();
    user->DispatchEvent("ExportXmlToFileComplete");
    EXPECT_EQ(user->Output().Count(), 0);
  }
}

}  // namespace
}  // namespace kuvo::test
