// Query by example: the section scanner's rewritings (a condition added to the
// main select, the select-list expression of a column) and searches of full
// queries on the embedded engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "ApplicationLogger.h"
#include "DbTestSupport.h"
#include "Errors.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "SqlScanner.h"

namespace kuvo::test {
namespace {

// A fixed condition shaped like the ones a search builds (a column compared with an F_-prefixed
// parameter), so every expected text below can quote it verbatim.
constexpr const char* kCond = "(X = :F_X)";

// Each case expects the condition joined with AND after the main select's own WHERE, or else
// placed in a new WHERE before the first top-level clause that follows FROM. The inserted text
// always ends with a space, which leaves two spaces before that clause: "SELECT a FROM t;" becomes
// "SELECT a FROM t WHERE (X = :F_X) ;". Keywords inside parentheses, comments or quoted text never
// count as clauses.
TEST(QueryByExampleSqlTest, InsertConditionPlacesTheConditionInTheMainSelect) {
  // The label is used only to name the failing case in the trace.
  struct Case {
    const char* what;
    const char* sql;
    const char* result;
  } cases[] = {
      {"WHERE and ORDER BY", "SELECT a, b FROM t WHERE a = 1 ORDER BY b",
       "SELECT a, b FROM t WHERE a = 1 AND (X = :F_X)  ORDER BY b"},
      {"no WHERE, GROUP BY", "SELECT a FROM t GROUP BY a", "SELECT a FROM t WHERE (X = :F_X)  GROUP BY a"},
      {"nothing after FROM", "SELECT a FROM t", "SELECT a FROM t WHERE (X = :F_X) "},
      {"sub-select in the select list",
       "SELECT a, (SELECT MAX(b) FROM u WHERE u.a = t.a) AS m FROM t ORDER BY a",
       "SELECT a, (SELECT MAX(b) FROM u WHERE u.a = t.a) AS m FROM t WHERE (X = :F_X)  ORDER BY a"},
      {"derived table", "SELECT x.a FROM (SELECT a FROM t WHERE a > 1) x ORDER BY x.a",
       "SELECT x.a FROM (SELECT a FROM t WHERE a > 1) x WHERE (X = :F_X)  ORDER BY x.a"},
      {"UNION inside a condition", "SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v)",
       "SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v) AND (X = :F_X) "},
      {"line comment after FROM", "SELECT a FROM t -- all rows\nORDER BY a",
       "SELECT a FROM t WHERE (X = :F_X)  -- all rows\nORDER BY a"},
      {"line comment ending WHERE", "SELECT a FROM t WHERE a = 1 -- only one",
       "SELECT a FROM t WHERE a = 1 AND (X = :F_X)  -- only one"},
      {"block comment", "SELECT a FROM t WHERE a = 1 /* one */ ORDER BY a",
       "SELECT a FROM t WHERE a = 1 AND (X = :F_X)  /* one */ ORDER BY a"},
      {"keywords in a comment", "SELECT a FROM t /* WHERE b ORDER BY c */ WHERE a = 1",
       "SELECT a FROM t /* WHERE b ORDER BY c */ WHERE a = 1 AND (X = :F_X) "},
      {"quoted text with keywords and ;", "SELECT a FROM t WHERE b = 'x ORDER BY y; UNION' ORDER BY a",
       "SELECT a FROM t WHERE b = 'x ORDER BY y; UNION' AND (X = :F_X)  ORDER BY a"},
      {"double-quoted literal", "SELECT a FROM t WHERE b = \"from it's\"",
       "SELECT a FROM t WHERE b = \"from it's\" AND (X = :F_X) "},
      {"statement end", "SELECT a FROM t;", "SELECT a FROM t WHERE (X = :F_X) ;"},
      {"lower case over lines", "select a\nfrom t\nwhere a=1\norder by a",
       "select a\nfrom t\nwhere a=1 AND (X = :F_X) \norder by a"},
      {"PLAN", "SELECT a FROM t PLAN (t NATURAL)", "SELECT a FROM t WHERE (X = :F_X)  PLAN (t NATURAL)"},
      {"FOR UPDATE", "SELECT a FROM t FOR UPDATE", "SELECT a FROM t WHERE (X = :F_X)  FOR UPDATE"},
      {"ROWS", "SELECT a FROM t ROWS 5", "SELECT a FROM t WHERE (X = :F_X)  ROWS 5"},
      {"joins", "SELECT a FROM t JOIN u ON (u.id = t.id) LEFT JOIN v ON v.id = t.id HAVING 1 = 1",
       "SELECT a FROM t JOIN u ON (u.id = t.id) LEFT JOIN v ON v.id = t.id WHERE (X = :F_X)  HAVING 1 = 1"},
  };
  // SCOPED_TRACE tags each failed expectation with its case label, and the loop keeps going, so
  // one run reports every broken case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InsertSqlCondition(c.sql, kCond), c.result);
  }
}

// Only a UNION at the top level is refused: the same keyword inside an IN sub-select is accepted
// by the case above. In the second statement, WHERE a = 1 belongs to the first select only, so
// adding the condition there would filter just one branch.
TEST(QueryByExampleSqlTest, AUnionOfSelectsIsRefused) {
  for (const char* sql : {"SELECT a FROM t UNION SELECT a FROM u",
                          "SELECT a FROM t WHERE a = 1 UNION ALL SELECT a FROM u ORDER BY 1"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(InsertSqlCondition(sql, kCond), ELogicError);
  }
}

// The column name is matched without regard to letter case ("TNPRGNAME" against tnprgname),
// against an AS alias, a bare alias (c2), or the column part after a dot (tn.tntype for tntype). A
// name that matches no item comes back unchanged, as MISSING does.
TEST(QueryByExampleSqlTest, FieldExpressionFindsTheSelectListItem) {
  const std::string catalogue =
      " SELECT tn.id_tablename, tn.id_localize, qs.tnlargename as tnname,   tn.tnsmallname as tnprgname, "
      "tn.tnsmallname as tncode,   tn.tntype, qs.id_fq  FROM tablename3 tn  JOIN querystatement qs ON "
      "qs.id_tablename = tn.id_tablename  WHERE (qs.dateb <= :workdate AND qs.datee > :work_date)  ORDER BY "
      "tn.id_tablename";
  const std::string mixed =
      "SELECT DISTINCT a, (SELECT MAX(b) FROM u) AS m, COALESCE(c, 'x, y') c2, /* note */ d   AS  e, "
      "UPPER(t.f) -- text\n f FROM t";
  // The case holds a reference to the SQL string; this is sound only because catalogue and mixed
  // outlive the array.
  struct Case {
    const std::string& sql;
    const char* name;
    const char* expr;
  } cases[] = {
      {catalogue, "TNPRGNAME", "tn.tnsmallname"},
      {catalogue, "tntype", "tn.tntype"},
      {catalogue, "ID_FQ", "qs.id_fq"},
      {catalogue, "MISSING", "MISSING"},
      {mixed, "A", "a"},
      {mixed, "M", "(SELECT MAX(b) FROM u)"},
      {mixed, "C2", "COALESCE(c, 'x, y')"},
      {mixed, "E", "d"},
      {mixed, "F", "UPPER(t.f)"},
  };
  // The mixed cases show that commas inside parentheses or quotes do not split items, that
  // DISTINCT is skipped, and that a comment before the expression (E) or between it and its alias
  // (F) is dropped from the result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectListExpression(c.sql, c.name), c.expr);
  }
  // SELECT * has no item the name could match, so the name itself is returned.
  EXPECT_EQ(SelectListExpression("SELECT * FROM t", "A"), "A");
  // FIRST 3 and SKIP (1 + 1) are skipped before the list is read; CODE matches the column part of
  // r.Code, and the expression keeps its own letter case.
  EXPECT_EQ(SelectListExpression("SELECT FIRST 3 SKIP (1 + 1) r.Code FROM r", "CODE"), "r.Code");
}

// Four rows: Ann and ann differ only in case, and three rows are in Bern. With MINID 1 the open
// dataset holds rows 4, 3, 2, in that order.
class QueryByExampleTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db_->ExecSQL("CREATE TABLE T_PERSON (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), "
                             "CITY VARCHAR(40), KIND CHAR(1), PHOTO BLOB SUB_TYPE 0)"));
    ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_PERSON VALUES (1, 'Ann', 'Bern', 'A', NULL)"));
    ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_PERSON VALUES (2, 'Bob', 'Bern', 'B', NULL)"));
    ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_PERSON VALUES (3, 'ann', 'Basel', 'A', NULL)"));
    ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_PERSON VALUES (4, 'Cleo', 'Bern', 'A', NULL)"));
    q_ = db_->NewFullQuery();
    q_->SetSelectSQL(kBase);
    q_->ParamByName("MINID").SetAsInteger(1);
    q_->Open();
  }
  // The ID column of every row of q_.
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (q_->First(); !q_->Eof(); q_->Next()) ids.push_back(q_->FieldByName("ID").AsInteger());
    return ids;
  }
  // The base text has both a parameterised WHERE and an ORDER BY, so a search condition has to be
  // joined to the first and placed before the second.
  static constexpr const char* kBase =
      "SELECT p.ID, p.NAME, p.CITY, p.KIND, p.PHOTO FROM T_PERSON p WHERE p.ID > :MINID ORDER BY p.ID DESC";
  std::unique_ptr<TFullQuery> q_;
};

// Assigned fields become "column expression = :F_<field>" conditions, in select-list order (CITY
// before KIND), joined by AND inside one pair of parentheses. Only row 4 is in Bern with kind A,
// because row 1 is cut off by ID > :MINID. The state goes from 1 while the values are entered to 2
// once the search is applied.
TEST_F(QueryByExampleTest, CaseSensitiveSearchKeepsWhereOrderAndParameters) {
  q_->BeginSearch(true);
  EXPECT_EQ(q_->SearchState(), 1);
  q_->FieldByName("CITY").SetAsString("Bern");
  q_->FieldByName("KIND").SetAsString("A");
  q_->ApplySearch();
  EXPECT_EQ(q_->SearchState(), 2);
  EXPECT_EQ(q_->SQLText(),
            "SELECT p.ID, p.NAME, p.CITY, p.KIND, p.PHOTO FROM T_PERSON p WHERE p.ID > :MINID AND "
            "(p.CITY = :F_CITY AND p.KIND = :F_KIND)  ORDER BY p.ID DESC");
  EXPECT_EQ(Ids(), (std::vector<int>{4}));  // MINID 1 survived the new text
  EXPECT_EQ(q_->SearchValues().size(), 2u);

  // Clearing the search restores both the base text and its unfiltered rows.
  q_->ClearSearch();
  EXPECT_EQ(q_->SearchState(), 0);
  EXPECT_EQ(q_->SQLText(), kBase);
  EXPECT_EQ(Ids(), (std::vector<int>{4, 3, 2}));
}

// MINID is set to 0 so that row 1 could match too. Case-insensitive mode wraps the column in UPPER
// and leaves the value as typed. The condition order follows the select list (ID before NAME), not
// the order of assignment. UPPER(NAME) = 'ANN' matches rows 1 and 3, and ID = 3 leaves only row 3.
TEST_F(QueryByExampleTest, CaseInsensitiveSearchUppersTheColumnNotTheValue) {
  q_->ParamByName("MINID").SetAsInteger(0);
  q_->Close();
  q_->BeginSearch(false);
  q_->FieldByName("NAME").SetAsString("ANN");
  q_->FieldByName("ID").SetAsInteger(3);
  q_->ApplySearch();
  EXPECT_NE(q_->SQLText().find("(p.ID = :F_ID AND  UPPER(p.NAME) = :F_NAME)"), std::string::npos);
  EXPECT_EQ(Ids(), (std::vector<int>{3}));

  // UPPER(p.NAME) can never equal the lower-case "ann", and the earlier ID condition is gone, so
  // the empty result comes from the name alone.
  q_->BeginSearch(false);  // a new search starts from the base text
  q_->FieldByName("NAME").SetAsString("ann");
  q_->ApplySearch();
  EXPECT_TRUE(q_->IsEmpty());
}

// A blob field produces no condition, so the second search has nothing to apply: the state drops
// to 0 and the Basel filter from the first search is discarded as well.
TEST_F(QueryByExampleTest, NothingAssignedOrOnlyABlobReturnsToTheBaseText) {
  q_->BeginSearch(true);
  q_->FieldByName("CITY").SetAsString("Basel");
  q_->ApplySearch();
  q_->BeginSearch(true);
  q_->FieldByName("PHOTO").SetAsString("binary data takes no part");
  q_->ApplySearch();
  EXPECT_EQ(q_->SearchState(), 0);
  EXPECT_EQ(q_->SQLText(), kBase);
  EXPECT_EQ(Ids(), (std::vector<int>{4, 3, 2}));
}

// With insert SQL set, posting the blank search record would add a row. The count is read through
// isql on the database file, outside this connection, so only a row that was really written would
// change it.
TEST_F(QueryByExampleTest, ARepeatedBeginSearchNeverPostsTheBlankRecord) {
  q_->SetInsertSQL("INSERT INTO T_PERSON (ID, NAME) VALUES (:ID, :NAME)");
  q_->BeginSearch(true);
  q_->BeginSearch(true);
  q_->FieldByName("NAME").SetAsString("Bob");
  q_->ApplySearch();
  EXPECT_EQ(Ids(), (std::vector<int>{2}));
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM T_PERSON;"), (std::vector<std::string>{"4"}));
}

// The logger is pointed at a file of the test's own. It is restored right after the throw, and
// because EXPECT_THROW does not abort the test, the restore always runs.
TEST_F(QueryByExampleTest, ASearchOnAUnionIsRefusedAndLogged) {
  const std::string oldLog = ApplicationLogger().FileName();
  ApplicationLogger().SetFileName(dir_ / "ext.log");
  const std::string unionSql = "SELECT p.ID, p.NAME FROM T_PERSON p WHERE p.ID > :MINID "
                               "UNION SELECT 99, 'x' FROM RDB$DATABASE";
  q_->Close();
  q_->SetSelectSQL(unionSql);
  q_->BeginSearch(true);
  q_->FieldByName("NAME").SetAsString("Ann");
  EXPECT_THROW(q_->ApplySearch(), ELogicError);
  ApplicationLogger().SetFileName(oldLog);
  EXPECT_NE(ReadFile(dir_ / "ext.log").find("An error occured in TFullDataSet.InsertCondition"), std::string::npos);
  // The failed apply leaves no search state and the select text as it was.
  EXPECT_EQ(q_->SearchState(), 0);
  EXPECT_EQ(q_->SQLText(), unionSql);
  // MINID is still 1 from SetUp, so the union gives 2, 3, 4 and the literal 99. The ids are sorted
  // because a union without ORDER BY has no fixed row order.
  std::vector<int> ids = Ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4, 99}));  // the whole union, not a cut one
}

}  // namespace
}  // namespace kuvo::test
