// The connection through a Firebird server ("localhost/PORT:path"), against
// the private server of scripts/firebird-server.sh.
#include <gtest/gtest.h>

#include "ApplicationLogger.h"
#include "DbTestSupport.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

class LocalDataSetRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = FreshDatabase(dir_);
    int port = ServerPort();
    ASSERT_GT(port, 0);
    remote_ = "localhost/" + std::to_string(port) + ":" + path_;
  }
  std::unique_ptr<TLocalDataSet> Remote(const std::string& path, const std::string& password) {
    auto db = std::make_unique<TLocalDataSet>();
    db->SetDatabasePath(path);
    db->SetAccount({"SYSDBA", password});
    return db;
  }
  std::string LogText() const { return ReadFile(dir_ / "ext.log"); }

  TempDir dir_;
  std::string path_;
  std::string remote_;
};

TEST_F(LocalDataSetRemoteTest, WritesThroughTheServerAreWhatOtherClientsRead) {
  auto db = Remote(remote_, "masterkey");
  ASSERT_TRUE(db->Connect());
  auto q = db->NewLocalQuery();
  q->SetSQLText(
      "SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  q->Open();
  EXPECT_EQ(Trim(q->Fields(0).AsString()), "TCPv4");

  EXPECT_EQ(db->NextId("Contact", "CPers_ID"), 1);
  EXPECT_TRUE(db->LockForms(8, 1, "", "REF\r\nholder"));
  std::string bigBlob(200000, 'z');  // more than one 64 KB segment over the wire
  auto full = db->NewFullQuery();
  full->BuildTableSQL("uprofile", "upid", false, true);
  db->StartEdit();
  full->Open();
  full->Insert();
  full->FieldByName("UPID").SetAsInteger(1);
  full->FieldByName("UPDATA").SetAsString(bigBlob);
  full->Post();
  db->CommitEdit();

  // Another client reads the same file through the server at the same time
  // (the server holds it for itself).
  EXPECT_EQ(IsqlValues(remote_, "SELECT OCTET_LENGTH(UPDATA) FROM UPROFILE WHERE UPID = 1;"),
            std::vector<std::string>{"200000"});
  EXPECT_EQ(IsqlValues(remote_, "SELECT COUNT(*) FROM LOCKINFO WHERE ID_LOCKINFO = 8;"),
            std::vector<std::string>{"1"});
  std::string holder;
  EXPECT_FALSE(db->CheckFormsLock(8, holder));
  EXPECT_EQ(holder, "holder\r\n");
}

TEST_F(LocalDataSetRemoteTest, AWrongPasswordIsRefusedAndNotLogged) {
  ApplicationLogger().SetFileName(dir_ / "ext.log");
  auto db = Remote(remote_, "Wr0ngPassw0rd");
  EXPECT_FALSE(db->Connect());
  EXPECT_FALSE(db->Connected());
  EXPECT_NE(LogText().find("TLocalDataSet.Connect"), std::string::npos);
  EXPECT_EQ(LogText().find("Wr0ngPassw0rd"), std::string::npos);
  // A refused login is no database that did not answer, and the user learns
  // why; the same account is not sent again (each try meets the server's
  // delay after failed logins), another one is.
  EXPECT_EQ(db->TimeOuts(), 0u);
  EXPECT_EQ(db->OpenRefusal().kind, TDatabaseRefusal::TKind::kLoginRefused);
  EXPECT_EQ(db->OpenRefusal().file, "test.fdb");
  EXPECT_EQ(LogText().find("did not answer"), std::string::npos);
  auto again = Remote(remote_, "Wr0ngPassw0rd");
  EXPECT_FALSE(again->Connect());
  EXPECT_NE(LogText().find("refused a moment ago"), std::string::npos) << LogText();
  auto right = Remote(remote_, "masterkey");
  EXPECT_TRUE(right->Connect());
  EXPECT_EQ(right->OpenRefusal().kind, TDatabaseRefusal::TKind::kNone);
}

TEST_F(LocalDataSetRemoteTest, ADroppedServerGivesNeutralResultsAndNoCrash) {
  std::string state = dir_ / "server";
  int port = StartServer(state);
  ASSERT_GT(port, 0);
  auto db = Remote("localhost/" + std::to_string(port) + ":" + path_, "masterkey");
  ASSERT_TRUE(db->Connect());
  ASSERT_TRUE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (1, 2)"));
  db->StartEdit();
  ASSERT_TRUE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (3, 4)"));
  StopServer(state);

  ApplicationLogger().SetFileName(dir_ / "ext.log");
  EXPECT_FALSE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (5, 6)"));
  try {
    db->RollbackEdit();  // may report the lost connection; ends the edit either way
  } catch (const EDatabaseError&) {
  }
  EXPECT_FALSE(db->InEdit());
  EXPECT_FALSE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (7, 8)"));
  EXPECT_EQ(db->NextId("uprofile", "upid"), -1);
  EXPECT_FALSE(db->LockForms(1, 1, "", "x"));
  std::string holder = "stale";
  EXPECT_FALSE(db->CheckFormsLock(1, holder));  // an error reads as a lock without holder
  EXPECT_TRUE(holder.empty());
  EXPECT_NE(LogText().find("TLocalDataSet.IsObjectFree"), std::string::npos);
  EXPECT_THROW(db->IsLoginEnabled(), EDatabaseError);
  EXPECT_NE(LogText().find("TLocalDataSet.ExecSQL"), std::string::npos);
  db.reset();  // closing a lost connection must not fail

  // Only the committed statement reached the file.
  EXPECT_EQ(IsqlValues(path_, "SELECT UID FROM UINHERIT WHERE UID < 10 ORDER BY UID;"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kuvo::test
