// IsqlValues answered in-process: the same values as isql-fb gives for every
// column type of the schema's dialect, the committed state only, and isql-fb
// itself wherever the in-process text could differ.
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

class IsqlValuesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db_->ExecSQL(
        "CREATE TABLE T_ISQL (ID INTEGER, SI SMALLINT, N41 NUMERIC(4,1), N92 NUMERIC(9,2),"
        " N152 NUMERIC(15,2), N183 DECIMAL(18,3), DBL DOUBLE PRECISION, FL FLOAT, FIX CHAR(6),"
        " VAR VARCHAR(40), STAMP DATE, B BOOLEAN, MEMO BLOB SUB_TYPE 1, BIN BLOB SUB_TYPE 0)"));
    // isql-fb itself writes and reads below: the file must be free (the
    // engine lets one process at a time open it).
    db_.reset();
    // Edge values: negatives below one, zeros, padding, blanks and line
    // breaks inside texts, an empty text blob, a binary blob.
    Isql(path_,
         "INSERT INTO T_ISQL VALUES (1, -7, -0.5, -0.05, 1234.5, 12.345, 3.14159265358979, 1.5, 'ab',"
         " ' lead  two', '2024-01-02 10:11:12.345', TRUE, 'line one\nline two', 'bin');\n"
         "INSERT INTO T_ISQL VALUES (2, 0, 0, 0, 0, 0, 0, 0, '', '', '1899-12-31', FALSE, '', 'x');\n"
         "INSERT INTO T_ISQL VALUES (3, 32767, 999.9, -21474836.48, -99999999999.99, -1.001, 1e20,"
         " 1e-10, 'abcdef', 'a' || ASCII_CHAR(13) || ASCII_CHAR(10) || 'b', '2099-11-30 23:59:59',"
         " NULL, 'word', NULL);\n"
         "INSERT INTO T_ISQL (ID) VALUES (4);\n"
         "COMMIT;\n");
  }
};

TEST_F(IsqlValuesTest, InProcessGivesIsqlValuesForEveryType) {
  const char* const selects[] = {
      "SELECT * FROM T_ISQL ORDER BY ID;",
      "SELECT COUNT(*), SUM(ID), AVG(DBL), MIN(N92), MAX(N152), SUM(N41) FROM T_ISQL;",
      "SELECT ID / 3, ID * 1.5, ID * 1e0, CAST(ID AS NUMERIC(18,4)), -ID FROM T_ISQL WHERE ID < 3;",
      "SELECT FIX || '|', VAR IS NULL, OCTET_LENGTH(MEMO), 'it''s; \"x\"' AS T FROM T_ISQL ORDER BY ID;",
      "SELECT GEN_ID(GEN_UPROFILE, 0), RDB$RELATION_NAME FROM RDB$RELATIONS WHERE RDB$RELATION_ID = 0;",
      "SELECT ID FROM T_ISQL WHERE ID > 100;",
  };
  std::string all;
  for (const char* select : selects) {
    std::string why;
    ASSERT_TRUE(IsqlListInProcess(path_, select, &why)) << select << ": " << why;
    all += std::string(select) + "\n";
  }
  const std::optional<std::string> direct = IsqlListInProcess(path_, all);
  ASSERT_TRUE(direct);
  const Strings values = IsqlListValues(*direct);
  EXPECT_GT(values.size(), 80u);
  if (values == IsqlListValues(Isql(path_, all))) return;
  for (const char* select : selects) {
    SCOPED_TRACE(select);
    EXPECT_EQ(IsqlListValues(*IsqlListInProcess(path_, select)), IsqlListValues(Isql(path_, select)));
  }
}

// The caller's uncommitted work is neither seen nor waited for.
TEST_F(IsqlValuesTest, ReadsWhatIsCommitted) {
  db_ = Open();
  ASSERT_TRUE(db_->Connect());
  db_->StartEdit();
  ASSERT_TRUE(db_->ExecSQL("UPDATE T_ISQL SET VAR = 'new' WHERE ID = 1"));
  ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_ISQL (ID) VALUES (5)"));
  EXPECT_EQ(IsqlValues(path_, "SELECT VAR FROM T_ISQL WHERE ID = 1; SELECT COUNT(*) FROM T_ISQL;"),
            (Strings{"lead  two", "4"}));
  db_->CommitEdit();
  EXPECT_EQ(IsqlValues(path_, "SELECT VAR FROM T_ISQL WHERE ID = 1; SELECT COUNT(*) FROM T_ISQL;"),
            (Strings{"new", "5"}));
}

// Whatever the in-process text could get wrong, or what would change the
// database, is left to isql-fb.
TEST_F(IsqlValuesTest, LeavesToIsqlWhatItCannotPrintExactly) {
  const char* const cases[] = {
      "UPDATE T_ISQL SET ID = 9;",
      "SELECT ID FROM T_ISQL",                                  // no ";": isql-fb does not run it
      "SELECT ID FROM T_ISQL; -- note\n",                       // comments
      "SELECT ID FROM T_ISQL /* ; */;",
      "SELECT GEN_ID(GEN_UPROFILE, 1) FROM RDB$DATABASE;",      // changes the generator
      "SELECT NEXT VALUE FOR GEN_UPROFILE FROM RDB$DATABASE;",
      "SELECT ID FROM T_ISQL WITH LOCK;",
      "SELECT 'x;' FROM RDB$DATABASE; SET LIST OFF;",
      "SELECT 'unended FROM RDB$DATABASE;",
      "SELECT REPLACE(MEMO, 'o', '0') FROM T_ISQL WHERE ID = 1;",  // a temporary blob's id
      "SELECT RDB$DB_KEY FROM T_ISQL;",
      "SELECT CAST('a' AS CHAR(2) CHARACTER SET OCTETS) FROM RDB$DATABASE;",
      "SELECT ID FROM NO_SUCH_TABLE;",
      "SELECT ID AS \"A B\" FROM T_ISQL;",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(IsqlListInProcess(path_, sql));
  }
  EXPECT_EQ(IsqlValues(path_, "SELECT ID FROM T_ISQL WHERE ID = 3 WITH LOCK;"), Strings{"3"});
}

}  // namespace
}  // namespace kuvo::test
