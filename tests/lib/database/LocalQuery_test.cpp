// Plain queries: parameters, field types and values, navigation and the
// transaction rule, on the embedded engine.
#include <gtest/gtest.h>

#include <cmath>

#include "DateUtils.h"
#include "DbTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "SqlParams.h"

namespace kuvo::test {
namespace {

// ParseSQLParams turns each parameter into "?" and lists the names in order of appearance, keeping
// their case. Colons inside quoted literals, double-quoted identifiers and comments are left
// alone. A name used twice is listed twice, a quoted name loses its quotes, and ":=" is not a
// parameter.
TEST(LocalQueryParamsTest, NamedParametersOutsideLiteralsAndComments) {
  struct Case {
    const char* sql;
    const char* parsed;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :B_1", "SELECT * FROM t WHERE a = ? AND b = ?",
       {"a", "B_1"}},
      {"SELECT GEN_ID(GEN_x,1) FROM rdb$database", "SELECT GEN_ID(GEN_x,1) FROM rdb$database", {}},
      {"UPDATE t SET s = ':no' WHERE k = :k", "UPDATE t SET s = ':no' WHERE k = ?", {"k"}},
      {"SELECT 'it''s :no', \"Col:x\" FROM t WHERE x = :x", "SELECT 'it''s :no', \"Col:x\" FROM t WHERE x = ?",
       {"x"}},
      {"SELECT 1 /* :no */ FROM t -- :no\nWHERE a = :a", "SELECT 1 /* :no */ FROM t -- :no\nWHERE a = ?",
       {"a"}},
      {"a = :p OR b = :p", "a = ? OR b = ?", {"p", "p"}},
      {"x = :\"Quoted Name\"", "x = ?", {"Quoted Name"}},
      {"a := 1", "a := 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TParsedSQL p = ParseSQLParams(c.sql);
    EXPECT_EQ(p.sql, c.parsed);
    EXPECT_EQ(p.names, c.names);
  }
}

TEST(LocalQueryParamsTest, OnlyPlainIdentifiersAreSafe) {
  EXPECT_TRUE(IsSafeIdentifier("uprofile"));
  EXPECT_TRUE(IsSafeIdentifier("RDB$X_1"));
  // Letters, digits, "$" and "_" pass; empty text, spaces, punctuation, a newline and non-ASCII
  // letters all fail.
  for (const char* bad : {"", "a b", "a,1)", "a;", "a'", "a-b", "a\n", "ä"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsSafeIdentifier(bad));
  }
}

class LocalQueryTest : public DbTest {
 protected:
  // DbTest::SetUp runs first because it provides db_ and path_; T_TYPES then holds one column of
  // each mapped type.
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db_->ExecSQL(
        "CREATE TABLE T_TYPES (ID INTEGER NOT NULL PRIMARY KEY, SI SMALLINT, DBL DOUBLE PRECISION,"
        " FL FLOAT, MONEY NUMERIC(9,2), BIGNUM NUMERIC(15,2), FIX CHAR(4), VAR VARCHAR(20),"
        " STAMP DATE, BIN BLOB SUB_TYPE 0, MEMO BLOB SUB_TYPE 1)"));
  }
  // The query comes back with its SQL set but neither opened nor executed, so the caller can bind
  // parameters first.
  std::unique_ptr<TLocalQuery> Query(const std::string& sql) {
    auto q = db_->NewLocalQuery();
    q->SetSQLText(sql);
    return q;
  }
};

// FLOAT and NUMERIC(15,2) both read as 8-byte ftFloat, while NUMERIC(9,2) is ftBCD. Text columns
// take one byte more than their declared length (CHAR(4) gives 5, VARCHAR(20) gives 21), and only
// CHAR is marked FixedChar.
TEST_F(LocalQueryTest, ColumnTypesMapToFieldTypes) {
  auto q = Query("SELECT * FROM T_TYPES");
  q->Open();
  struct Case {
    const char* field;
    TFieldType type;
    int dataSize;
    bool fixed;
  } cases[] = {
      {"ID", TFieldType::ftInteger, 4, false},   {"SI", TFieldType::ftSmallint, 2, false},
      {"DBL", TFieldType::ftFloat, 8, false},    {"FL", TFieldType::ftFloat, 8, false},
      {"MONEY", TFieldType::ftBCD, 8, false},    {"BIGNUM", TFieldType::ftFloat, 8, false},
      {"FIX", TFieldType::ftString, 5, true},    {"VAR", TFieldType::ftString, 21, false},
      {"STAMP", TFieldType::ftDateTime, 8, false}, {"BIN", TFieldType::ftBlob, 8, false},
      {"MEMO", TFieldType::ftMemo, 8, false},
  };
  ASSERT_EQ(q->FieldCount(), 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TField& f = q->FieldByName(c.field);
    EXPECT_EQ(f.DataType(), c.type);
    EXPECT_EQ(f.DataSize(), c.dataSize);
    EXPECT_EQ(f.FixedChar(), c.fixed);
  }
  // Size is the scale of NUMERIC(9,2). The lowercase name shows that field lookup ignores case.
  EXPECT_EQ(q->FieldByName("money").Size(), 2);
  // The table is empty, so Bof and Eof are both true right after Open.
  EXPECT_TRUE(q->Eof());
  EXPECT_TRUE(q->Bof());
}

TEST_F(LocalQueryTest, ValuesRoundTripThroughParametersAndFields) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7) % 256);  // zeros included
  TDateTime stamp = EncodeDate(2009, 3, 5) + EncodeTime(14, 7, 9, 0);
  // Writes need the edit transaction; the default one refuses them, as the test below shows.
  db_->StartEdit();
  auto ins = Query(
      "INSERT INTO T_TYPES (ID, SI, DBL, FL, MONEY, BIGNUM, FIX, VAR, STAMP, BIN, MEMO) "
      "VALUES (:ID, :SI, :DBL, :FL, :MONEY, :BIGNUM, :FIX, :VAR, :STAMP, :BIN, :MEMO)");
  ins->ParamByName("ID").SetAsInteger(1);
  ins->ParamByName("SI").SetAsString("-12");  // converted by the server
  ins->ParamByName("DBL").SetAsFloat(1.5e10);
  ins->ParamByName("FL").SetAsFloat(0.25);
  ins->ParamByName("MONEY").SetAsFloat(1234.56);
  ins->ParamByName("BIGNUM").SetAsInt64(12345678901LL);
  ins->ParamByName("FIX").SetAsString("ab");
  ins->ParamByName("VAR").SetAsString("grüße; 'x'");
  ins->ParamByName("STAMP").SetAsDateTime(stamp);
  ins->ParamByName("BIN").SetAsBlob(bytes);
  ins->ParamByName("MEMO").SetAsString("line 1\r\nline 2");
  ins->ExecSQL();
  EXPECT_EQ(ins->RowsAffected(), 1);
  // The commit comes before the SELECT, which runs outside the edit and would not see an
  // uncommitted row.
  db_->CommitEdit();

  auto q = Query("SELECT * FROM T_TYPES WHERE ID = :ID");
  q->ParamByName("ID").SetAsInteger(1);
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("SI").AsInteger(), -12);
  EXPECT_EQ(q->FieldByName("DBL").AsFloat(), 1.5e10);
  EXPECT_EQ(q->FieldByName("FL").AsFloat(), 0.25);
  EXPECT_EQ(q->FieldByName("MONEY").AsString(), "1234.56");
  // Currency keeps four implied decimals: 1234.56 × 10000 = 12345600.
  EXPECT_EQ(q->FieldByName("MONEY").AsVariant(), Variant::Currency(12345600));
  EXPECT_EQ(q->FieldByName("STAMP").AsVariant(), Variant::Date(stamp));
  // 12345678901 fits exactly in a double, so an exact comparison holds.
  EXPECT_EQ(q->FieldByName("BIGNUM").AsFloat(), 12345678901.0);
  // CHAR(4) pads "ab" with two spaces.
  EXPECT_EQ(q->FieldByName("FIX").AsString(), "ab  ");
  EXPECT_EQ(q->FieldByName("VAR").AsString(), "grüße; 'x'");
  EXPECT_DOUBLE_EQ(q->FieldByName("STAMP").AsDateTime(), stamp);
  EXPECT_EQ(q->FieldByName("BIN").AsString(), bytes);
  EXPECT_EQ(q->FieldByName("MEMO").AsString(), "line 1\r\nline 2");

  // What another client reads: the same bytes, and the time of day in DATE.
  EXPECT_EQ(IsqlValues(path_,
                       "SELECT VAR, CAST(STAMP AS VARCHAR(30)), OCTET_LENGTH(BIN), MONEY "
                       "FROM T_TYPES WHERE ID = 1;"),
            (std::vector<std::string>{"grüße; 'x'", "05-MAR-2009 14:07:09.0000", "300000",
                                      "1234.56"}));
}

TEST_F(LocalQueryTest, NullsAndRepeatedParameterNames) {
  db_->StartEdit();
  // :ID appears twice but is one parameter, and :N is never set, so it is bound as NULL.
  auto ins = Query("INSERT INTO T_TYPES (ID, SI, VAR) VALUES (:ID, :N, :ID)");
  EXPECT_EQ(ins->Params().Count(), 2);
  // Parameter lookup ignores case: "id" finds ID.
  ins->ParamByName("id").SetAsInteger(7);
  ins->ExecSQL();
  db_->CommitEdit();
  auto q = Query("SELECT SI, VAR, STAMP FROM T_TYPES WHERE ID = 7");
  q->Open();
  EXPECT_TRUE(q->FieldByName("SI").IsNull());
  // A NULL field reads as 0 as an integer and as "" as a string.
  EXPECT_EQ(q->FieldByName("SI").AsInteger(), 0);
  EXPECT_EQ(q->FieldByName("VAR").AsString(), "7");
  EXPECT_EQ(q->FieldByName("STAMP").AsString(), "");
  // Unknown names throw instead of returning an empty field.
  EXPECT_THROW(q->FieldByName("NOPE"), ELogicError);
  EXPECT_THROW(q->ParamByName("NOPE"), ELogicError);
}

TEST_F(LocalQueryTest, TooLongTextIsRefusedNotCut) {
  db_->StartEdit();
  auto ins = Query("INSERT INTO T_TYPES (ID, VAR) VALUES (2, :V)");
  // 21 characters against VARCHAR(20): ExecSQL throws, and the rollback ends the edit the insert
  // was in.
  ins->ParamByName("V").SetAsString(std::string(21, 'x'));
  EXPECT_THROW(ins->ExecSQL(), EDatabaseError);
  db_->RollbackEdit();
}

TEST_F(LocalQueryTest, WritesOutsideAnEditAreRefusedByTheReadOnlyDefault) {
  auto ins = Query("INSERT INTO T_TYPES (ID) VALUES (3)");
  EXPECT_THROW(ins->ExecSQL(), EDatabaseError);
  // With no edit running, the query is bound to the connection's default transaction, which
  // refuses writes.
  EXPECT_EQ(ins->Transaction(), &db_->DefaultTransaction());
}

TEST_F(LocalQueryTest, NavigationFetchesOnDemandAndWalksBothWays) {
  auto q = Query("SELECT UID FROM EUSERS ORDER BY UID");
  q->Open();
  EXPECT_TRUE(q->Bof());
  EXPECT_FALSE(q->Eof());
  // RecordCount counts only the rows fetched so far; it reaches 6 once the walk has fetched them
  // all.
  EXPECT_EQ(q->RecordCount(), 1);  // fetched so far
  std::vector<int> uids;
  for (; !q->Eof(); q->Next()) uids.push_back(q->Fields(0).AsInteger());
  EXPECT_EQ(uids, (std::vector<int>{0, 1, 10, 100, 50000, 50003}));
  // After the loop Eof is true but the cursor stays on 50003, so Prior lands on the fifth row.
  q->Prior();
  EXPECT_EQ(q->Fields(0).AsInteger(), 50000);
  q->First();
  EXPECT_EQ(q->RecNo(), 1);
  // Last sets Eof while leaving the last row current.
  q->Last();
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(q->Fields(0).AsInteger(), 50003);
  EXPECT_EQ(q->RecordCount(), 6);
}

TEST_F(LocalQueryTest, QueriesFollowTheEditAndCloseWhenItEnds) {
  auto q = Query("SELECT COUNT(*) FROM T_TYPES");
  q->Open();
  // The transaction is chosen at Open: the default one outside an edit.
  EXPECT_EQ(q->Transaction(), &db_->DefaultTransaction());
  db_->StartEdit();
  ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_TYPES (ID) VALUES (11)"));
  // An open query keeps the transaction it was opened in, so it must be closed and reopened to
  // move into the edit.
  q->Close();
  q->Open();  // moves into the edit and sees its own insert
  EXPECT_EQ(q->Transaction(), &db_->EditTransaction());
  EXPECT_EQ(q->Fields(0).AsInteger(), 1);
  // Ending the edit closes every query bound to it. The next Open goes back to the default
  // transaction and sees 0 rows, because the insert was rolled back.
  db_->RollbackEdit();
  EXPECT_FALSE(q->Active());  // closed before the transaction ended
  q->Open();
  EXPECT_EQ(q->Transaction(), &db_->DefaultTransaction());
  EXPECT_EQ(q->Fields(0).AsInteger(), 0);
}

TEST_F(LocalQueryTest, APrivateTransactionIsKept) {
  TTransaction own(db_.get(), "own", {"read_committed", "rec_version", "nowait"});
  own.StartTransaction();
  auto q = Query("INSERT INTO T_TYPES (ID) VALUES (12)");
  // An explicitly set transaction is kept even after an edit starts, so RollbackEdit leaves this
  // insert alone. own.Commit makes it visible to isql, which counts 1.
  q->SetTransaction(&own);
  db_->StartEdit();
  q->ExecSQL();
  EXPECT_EQ(q->Transaction(), &own);
  db_->RollbackEdit();
  own.Commit();
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM T_TYPES WHERE ID = 12;"),
            std::vector<std::string>{"1"});
}

TEST_F(LocalQueryTest, AQueryOutlivingItsTransactionIsDetachedNotLeftDangling) {
  auto q = Query("SELECT COUNT(*) FROM T_TYPES");
  {
    TTransaction own(db_.get(), "own", {"read_committed", "rec_version", "nowait", "read"});
    own.StartTransaction();
    q->SetTransaction(&own);
    q->Open();
  }
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->Transaction(), nullptr);
  q->Open();  // the transaction rule gives it the connection's again
  EXPECT_EQ(q->Transaction(), &db_->DefaultTransaction());
}

}  // namespace
}  // namespace kuvo::test
