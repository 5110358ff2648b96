// The row count of a full query: a select rewritten into a count where that
// gives the same number, else counting by fetching; on the embedded engine.
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "SqlScanner.h"

namespace kuvo::test {
namespace {

// A rewrite replaces the top-level select list with "COUNT (*) " and keeps everything from FROM
// on. A sub-select in the list is dropped along with it, while one in WHERE stays even when it has
// a GROUP BY. DISTINCT, GROUP BY, HAVING, UNION, ORDER BY, FIRST, ROWS and non-selects would
// change the count or do not apply, so they are refused. ORDER BY inside a line comment does not
// block the rewrite.
TEST(RecordCountSqlTest, OnlyPlainSelectsAreRewrittenIntoACount) {
  struct Case {
    const char* sql;
    const char* count;  // nullptr: not rewritten
  } cases[] = {
      {"SELECT a, b FROM t WHERE a = :a", "SELECT COUNT (*)  FROM t WHERE a = :a"},
      {"select a from t plan (t natural)", "select COUNT (*)  from t plan (t natural)"},
      {"SELECT a, (SELECT MAX(b) FROM u) m FROM t WHERE a IN (SELECT c FROM v GROUP BY c)",
       "SELECT COUNT (*)  FROM t WHERE a IN (SELECT c FROM v GROUP BY c)"},
      {"SELECT a /* , b */ FROM t -- ORDER BY a", "SELECT COUNT (*)  /* , b */ FROM t -- ORDER BY a"},
      {"SELECT DISTINCT a FROM t", nullptr},
      {"SELECT a FROM t GROUP BY a", nullptr},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1", nullptr},
      {"SELECT a FROM t UNION SELECT b FROM u", nullptr},
      {"SELECT a FROM t ORDER BY a", nullptr},
      {"SELECT FIRST 5 a FROM t", nullptr},
      {"SELECT a FROM t ROWS 2", nullptr},
      {"UPDATE t SET a = 1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The flag starts true so that a refusal has to clear it.
    bool rewritten = true;
    std::string count = CountStatement(c.sql, rewritten);
    EXPECT_EQ(rewritten, c.count != nullptr);
    // A refused statement comes back unchanged.
    EXPECT_EQ(count, c.count ? c.count : c.sql);
  }
}

class RecordCountTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    q_ = db_->NewFullQuery();
  }
  // Each call closes the dataset, replaces its text and reopens it, so every case counts with its
  // own statement.
  int32_t Count(const std::string& sql) {
    q_->Close();
    q_->SetSelectSQL(sql);
    q_->Open();
    return q_->CountRecords();
  }
  std::unique_ptr<TFullQuery> q_;
};

// With ORDER BY the rows are counted by fetching, yet afterwards the cursor is still on the second
// row (CH by SORTNO).
TEST_F(RecordCountTest, CountsWithTheDatasetsParametersWithoutMovingIt) {
  q_->SetSelectSQL("SELECT r.CODE, r.NAME FROM REFLIST r WHERE r.LISTNAME = :LIST ORDER BY r.SORTNO");
  q_->ParamByName("LIST").SetAsString("zrtAddress");
  q_->Open();
  q_->Next();
  EXPECT_EQ(q_->CountRecords(), 3);  // ORDER BY: counted by fetching
  EXPECT_EQ(q_->RecNo(), 2);
  EXPECT_EQ(q_->FieldByName("CODE").AsString(), "CH");

  q_->Close();
  q_->SetSelectSQL("SELECT r.CODE FROM REFLIST r WHERE r.LISTNAME = :LIST");
  q_->ParamByName("LIST").SetAsString("fmCommonLangs");
  q_->Open();
  EXPECT_EQ(q_->CountRecords(), 3);  // by the count statement
  // The parameter changes without a reopen and the count follows it, so the count statement takes
  // the dataset's parameter values at the time of the call.
  q_->ParamByName("LIST").SetAsString("none");
  EXPECT_EQ(q_->CountRecords(), 0);
}

// The expected numbers come from the sample data; for example, the UNION ALL gives the 3
// zrtAddress codes plus one row from RDB$DATABASE, which makes 4.
TEST_F(RecordCountTest, SelectsThatCannotBeRewrittenAreCountedByFetching) {
  struct Case {
    const char* sql;
    int32_t count;
  } cases[] = {
      {"SELECT DISTINCT LISTNAME FROM REFLIST WHERE LISTNAME STARTING WITH 'fm'", 11},
      {"SELECT LISTNAME, COUNT(*) FROM REFLIST GROUP BY LISTNAME HAVING COUNT(*) = 3", 5},
      {"SELECT CODE FROM REFLIST WHERE LISTNAME = 'zrtAddress' UNION ALL SELECT 'x' FROM RDB$DATABASE", 4},
      {"SELECT FIRST 2 CODE FROM REFLIST", 2},
      {"SELECT UID FROM EUSERS", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Count(c.sql), c.count);
  }
}

// This plain select would be rewritten, but the engine refuses the count statement with WITH LOCK,
// so the count has to fall back to fetching. The rollback ends the writing transaction together
// with any locks it took.
TEST_F(RecordCountTest, ARefusedCountStatementFallsBackToFetching) {
  db_->StartEdit();  // WITH LOCK needs a transaction that may write
  EXPECT_EQ(Count("SELECT CODE FROM REFLIST WHERE LISTNAME = 'fmPType' WITH LOCK"), 2);
  db_->RollbackEdit();
}

// The count uses the text and F_LISTNAME parameter of the applied search, not the unfiltered base
// select.
TEST_F(RecordCountTest, CountsTheRowsOfAnAppliedSearch) {
  q_->SetSelectSQL("SELECT r.LISTNAME, r.CODE FROM REFLIST r");
  q_->Open();
  q_->BeginSearch(true);
  q_->FieldByName("LISTNAME").SetAsString("fmStates");
  q_->ApplySearch();
  EXPECT_EQ(q_->CountRecords(), 5);
}

}  // namespace
}  // namespace kuvo::test
