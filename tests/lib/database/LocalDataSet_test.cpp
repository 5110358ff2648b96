// The connection: opening, the edit frame, single statements, generators and
// the login switch, on the embedded engine.
#include "LocalDataSet.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <filesystem>
#include <thread>

#include "ApplicationLogger.h"
#include "DbTestSupport.h"
#include "FullQuery.h"
#include "LocalQuery.h"
#include "Settings.h"

namespace kuvo::test {
namespace {

// Counts through isql, a separate client, so only committed rows are seen; "?" when isql yields no
// value, so a failed read never matches an expected count.
std::string CountOf(const std::string& db, const std::string& where) {
  auto v = IsqlValues(db, "SELECT COUNT(*) FROM UINHERIT WHERE " + where + ";");
  return v.empty() ? "?" : v[0];
}

using LocalDataSetTest = DbTest;

// db_ is already connected by the fixture, so Connect returns true from the open connection and
// the changed path to a missing file is never looked at.
TEST_F(LocalDataSetTest, SecondConnectReturnsTrueWithoutTouchingTheDatabase) {
  db_->SetDatabasePath(dir_ / "missing.fdb");
  EXPECT_TRUE(db_->Connect());
  EXPECT_TRUE(db_->Connected());
}

TEST_F(LocalDataSetTest, MissingDatabaseGivesFalseAndALogLineAndIsTriedAgain) {
  LogCapture log(dir_);
  auto db = Open(dir_ / "missing.fdb");
  EXPECT_FALSE(db->Connect());
  EXPECT_FALSE(db->Connected());
  EXPECT_NE(log.Text().find("An error occured in TLocalDataSet.Connect"), std::string::npos);
  // Not marked opened: a later call tries again and succeeds once the file is there.
  std::filesystem::copy_file(path_, dir_ / "missing.fdb");
  // The failed attempt left the dataset unopened, so this second Connect really opens the now
  // copied file.
  EXPECT_TRUE(db->Connect());
}

TEST_F(LocalDataSetTest, PasswordComesFromTheSettingsAndIsNeverLogged) {
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  dir_.Write("config/kuvoport.conf",
             "[Location]\r\nDataBaseUser=SYSDBA\r\nDataBasePassword=s3cretPw\r\n");
  // The account is read from the settings when the dataset is constructed, so the exe name is set
  // just before and can be cleared right after without losing the password.
  TLocalDataSet configured;
  SetExeNameForTesting("");
  EXPECT_EQ(configured.Account().password, "s3cretPw");
  EXPECT_EQ(TLocalDataSet().Account().password, "masterkey");  // the default

  LogCapture log(dir_);
  configured.SetDatabasePath(dir_ / "missing.fdb");
  EXPECT_FALSE(configured.Connect());
  // The log must hold the connect error, or the missing password below would prove nothing.
  EXPECT_FALSE(log.Text().empty());
  EXPECT_EQ(log.Text().find("s3cretPw"), std::string::npos);
}

TEST_F(LocalDataSetTest, ConnectionsOpenedFromSeveralThreadsAtOnceAllSucceed) {
  std::vector<std::unique_ptr<TLocalDataSet>> dbs;
  for (int i = 0; i < 4; ++i) dbs.push_back(Open());
  std::vector<int> ok(dbs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < dbs.size(); ++i)
    threads.emplace_back([&, i] { ok[i] = dbs[i]->Connect() ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < dbs.size(); ++i) EXPECT_EQ(ok[i], 1) << i;
}

TEST_F(LocalDataSetTest, EditFrameStartsCommitsAndRollsBackOnlyWhenItShould) {
  EXPECT_FALSE(db_->InEdit());
  db_->CommitEdit();  // nothing running: nothing happens
  db_->RollbackEdit();
  db_->StartEdit();
  db_->StartEdit();  // already running: nothing happens
  EXPECT_TRUE(db_->InEdit());
  db_->CommitEdit();
  EXPECT_FALSE(db_->InEdit());
  db_->StartEdit();
  // Rolling back ends the edit just as committing does.
  db_->RollbackEdit();
  EXPECT_FALSE(db_->InEdit());
}

// The client library's own reaction to SIGINT and SIGTERM (ending every
// connection) is refused: the program logs its sessions out, which writes to
// the database, before it closes the connections itself.
TEST_F(LocalDataSetTest, TheLibrarysShutdownOnASignalLeavesTheConnectionsOpen) {
  ASSERT_TRUE(db_->Connect());
  // A nonzero result means the shutdown did not go through; the insert and the count read through
  // isql then show db_ still writes.
  EXPECT_NE(fb_shutdown(0, fb_shutrsn_signal), 0);
  EXPECT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (3, 4)"));
  EXPECT_EQ(CountOf(path_, "UID = 3 AND UIDP = 4"), "1");
}

TEST_F(LocalDataSetTest, ExecSQLOutsideAnEditCommitsItsOwn) {
  EXPECT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (1, 2)"));
  EXPECT_FALSE(db_->InEdit());
  // The row is visible to another client at once, so ExecSQL committed it itself.
  EXPECT_EQ(CountOf(path_, "UID = 1 AND UIDP = 2"), "1");
}

TEST_F(LocalDataSetTest, FailingExecSQLRollsBackAndCommitsNothingOfTheStatement) {
  LogCapture log(dir_);
  // The second row of the select violates the key: no row of it may stay.
  EXPECT_FALSE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) SELECT 7, 7 FROM EUSERS"));
  // A statement that does not parse fails the same way, without leaving an edit open.
  EXPECT_FALSE(db_->ExecSQL("this is not SQL"));
  EXPECT_FALSE(db_->InEdit());
  EXPECT_EQ(CountOf(path_, "UID = 7"), "0");
  EXPECT_NE(log.Text().find("TLocalDataSet.ExecSQL"), std::string::npos);
}

TEST_F(LocalDataSetTest, ExecSQLInsideTheCallersEditNeitherCommitsNorRollsBack) {
  db_->StartEdit();
  EXPECT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (3, 4)"));
  // isql is another client, so it cannot see the uncommitted row yet.
  EXPECT_EQ(CountOf(path_, "UID = 3"), "0");  // not committed yet
  EXPECT_FALSE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (3, 4)"));  // duplicate
  EXPECT_TRUE(db_->InEdit());  // rolling back is the caller's decision
  db_->CommitEdit();
  EXPECT_EQ(CountOf(path_, "UID = 3"), "1");
}

TEST_F(LocalDataSetTest, AnEditStillRunningWhenTheConnectionIsFreedIsRolledBack) {
  db_->StartEdit();
  ASSERT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (5, 6)"));
  // Freeing the connection with the edit still open must not commit the row inserted within it.
  db_.reset();
  EXPECT_EQ(CountOf(path_, "UID = 5"), "0");
}

TEST_F(LocalDataSetTest, NextIdDrawsFromTheTablesGenerator) {
  int32_t first = db_->NextId("uprofile", "upid");
  EXPECT_GT(first, 0);
  // Only the table name picks the generator, GEN_UPROFILE here; the field argument has no effect.
  EXPECT_EQ(db_->NextId("uprofile", "ignored"), first + 1);
  // Table names are matched without regard to case.
  EXPECT_EQ(db_->NextId("UPROFILE", "upid"), first + 2);
  // GEN_ID with step 0 reads the current value without advancing it, so it must equal the last
  // value handed out.
  EXPECT_EQ(IsqlValues(path_, "SELECT GEN_ID(GEN_UPROFILE, 0) FROM RDB$DATABASE;"),
            std::vector<std::string>{std::to_string(first + 2)});
  db_->StartEdit();  // runs in Edit as well
  // The fresh database has not yet drawn from the Contact generator, so its first value is 1.
  EXPECT_EQ(db_->NextId("Contact", "CPers_ID"), 1);
  db_->CommitEdit();
}

TEST_F(LocalDataSetTest, NextIdGivesMinusOneForUnknownOrUnsafeTableNames) {
  LogCapture log(dir_);
  // Names are refused before any SQL runs: an unknown table, an empty name, an injected clause,
  // and names with a trailing space, a hyphen or a semicolon.
  const char* names[] = {"nosuchtable", "", "uprofile,1) FROM rdb$database UNION SELECT 1",
                         "uprofile ", "up-profile", "uprofile;"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(db_->NextId(name, "id"), -1);
  }
  // The generator still reads 0, so none of the names beginning with "uprofile" advanced
  // GEN_UPROFILE.
  EXPECT_EQ(IsqlValues(path_, "SELECT GEN_ID(GEN_UPROFILE, 0) FROM RDB$DATABASE;"),
            std::vector<std::string>{"0"});
  EXPECT_NE(log.Text().find("TLocalDataSet.NextId"), std::string::npos);
}

TEST_F(LocalDataSetTest, LoginIsEnabledOnlyWhileTheSwitchRowReadsZero) {
  EXPECT_TRUE(db_->IsLoginEnabled());
  ASSERT_TRUE(db_->ExecSQL("UPDATE EUSERS SET UDISABLED = 1 WHERE UID = 0"));
  EXPECT_FALSE(db_->IsLoginEnabled());
  ASSERT_TRUE(db_->ExecSQL("DELETE FROM EUSERS WHERE UID = 0"));
  // A missing switch row disables login as well; only a row reading zero enables it.
  EXPECT_FALSE(db_->IsLoginEnabled());
}

TEST_F(LocalDataSetTest, NewQueriesFollowTheEdit) {
  auto before = db_->NewLocalQuery();
  // Outside an edit, new queries run on the default transaction.
  EXPECT_EQ(before->Transaction(), &db_->DefaultTransaction());
  db_->StartEdit();
  auto full = db_->NewFullQuery();
  ASSERT_NE(full, nullptr);
  // Inside an edit they run on the edit transaction and stay tied to this connection.
  EXPECT_EQ(full->Transaction(), &db_->EditTransaction());
  EXPECT_EQ(full->Database(), db_.get());
  db_->RollbackEdit();
}

TEST_F(LocalDataSetTest, QueriesOutlivingTheConnectionAreDetachedNotLeftDangling) {
  auto query = db_->NewLocalQuery();
  query->SetSQLText("SELECT UID FROM EUSERS");
  query->Open();
  db_.reset();
  // Freeing the connection closed the open query and cleared its database, so reopening throws
  // instead of using a freed connection.
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->Database(), nullptr);
  EXPECT_THROW(query->Open(), EDatabaseError);
}

}  // namespace
}  // namespace kuvo::test
