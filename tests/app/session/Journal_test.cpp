// Login and logout rows of table Journal, read back with isql-fb.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "LocalDataSet.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

class Journal : public AppDbTest {
 protected:
  // Each journal row becomes five values: UID, localisation id, description with visible breaks,
  // its null flag and type. Ties in JNDATE are ordered by JNTYPE, so a login row (type 0) comes
  // before a logout row (type 1) written in the same instant.
  Strings Rows() {
    return IsqlValues(path_, "SELECT UID, ID_LOCALIZE, " + ShowBreaks("JNDESCRIPTION") +
                                 " AS D, JNDESCRIPTION IS NULL AS N, JNTYPE FROM JOURNAL ORDER BY JNDATE, JNTYPE;");
  }
  // Makes CR and LF visible, so a text with line breaks compares as one value of the row list.
  static std::string Shown(const std::string& text) {
    return ReplaceAll(ReplaceAll(text, "\r", "<CR>"), "\n", "<LF>");
  }
};

TEST_F(Journal, LoginRowHoldsUserInfoLogoutRowNull) {
  auto user = NewSession(100);
  user->Login("o'hara", "DOM");
  user->LogLogin("3.0.1", 101);
  user->WriteJournalRecord(1, 101);
  const std::string info = Shown(user->UserInfo());
  ASSERT_NE(info.find("o'hara"), std::string::npos);
  // The login row carries the user info and a non-null description with type 0; the logout row has
  // a null description and type 1.
  EXPECT_EQ(Rows(), (Strings{"100", "101", info, "<false>", "0", "100", "101", "<null>", "<true>", "1"}));
  EXPECT_FALSE(user->Connection()->InEdit());
  const std::string log = ExtendedLog();
  EXPECT_NE(log.find("UID: 100 IDLOCALIZE: 101 USER INFO: "), std::string::npos);
  EXPECT_NE(log.find(" TIPO: 1"), std::string::npos);
}

TEST_F(Journal, UserWithoutRowWritesMinus1000) {
  // UID 4711 has no user row, so the journal row gets -1000 as its UID.
  auto user = NewSession(4711);
  user->Login("x");
  user->WriteJournalRecord(0, 205);
  Strings rows = Rows();
  // Five values means exactly one row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "-1000");
  EXPECT_EQ(rows[1], "205");
}

// The user-info text carries client texts: a long one still gives a row
// (cut to the column), and its line breaks cannot forge log lines.
TEST_F(Journal, ClientTextsInRowsAndLogLines) {
  auto user = NewSession(100);
  user->Login(std::string(1500, 'u') + "\r\nFORGED line", "DOM");
  user->LogLogin("3.0\r\nFORGED version", 101);
  Strings rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  // The description is cut to kJournalDescriptionMax, and the next check counts its bytes, not its
  // characters.
  EXPECT_EQ(rows[2], Shown(user->UserInfo().substr(0, kJournalDescriptionMax)));
  EXPECT_EQ(IsqlValues(path_, "SELECT OCTET_LENGTH(JNDESCRIPTION) FROM JOURNAL;"),
            Strings{std::to_string(kJournalDescriptionMax)});
  // No log line may start with FORGED: line breaks inside client texts must not begin new log
  // lines.
  for (const std::string& line : SplitFields(ExtendedLog(), "\n")) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

TEST_F(Journal, RunsInTheCallersEdit) {
  auto user = NewSession(100);
  TLocalDataSet& db = *user->Connection();
  db.StartEdit();
  // The record is written inside the caller's edit and leaves it open, so the caller's rollback
  // also discards it.
  user->WriteJournalRecord(0, 101);
  EXPECT_TRUE(db.InEdit());  // neither committed nor rolled back
  db.RollbackEdit();
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL;"), Strings{"0"});
  db.StartEdit();
  user->WriteJournalRecord(1, 101);
  db.CommitEdit();
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL;"), Strings{"1"});
}

TEST_F(Journal, LostDatabaseIsLoggedAndSwallowed) {
  auto user = NewSession(100);
  {
    // While refused is in scope, database calls fail; the error is logged, nothing is thrown, and
    // no edit is left open.
    TRefusedDatabaseCalls refused;
    EXPECT_NO_THROW(user->WriteJournalRecord(0, 101));
  }
  EXPECT_FALSE(user->Connection()->InEdit());
  EXPECT_NE(ExtendedLog().find("An error occured in TZrtUser.WriteJournalRecord. Message: "), std::string::npos);
  // The next record reaches the database again.
  user->WriteJournalRecord(1, 101);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM JOURNAL;"), Strings{"1"});
}

}  // namespace
}  // namespace kuvo::test
