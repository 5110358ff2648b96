// Full queries: their own statement sets, old values, refresh after post and
// the generated statements of a table.
#include "FullQuery.h"

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LocalDataSet.h"
#include "StringList.h"

namespace kuvo::test {
namespace {

// Each piece keeps its own ";" and the whitespace that leads into it. A ";" inside quotes, as in
// 'a;b', does not split. A blank between two semicolons gives its own " ;" piece, and a text
// without a final ";" gives no empty last piece.
TEST(FullQueryStatementsTest, StatementListsSplitAtSemicolonsOutsideQuotes) {
  struct Case {
    const char* text;
    std::vector<std::string> statements;
  } cases[] = {
      {"UPDATE a SET x = 1", {"UPDATE a SET x = 1"}},
      {"UPDATE a SET x = 1;\r\nINSERT INTO l VALUES ('a;b');",
       {"UPDATE a SET x = 1;", "\r\nINSERT INTO l VALUES ('a;b');"}},
      {"A; ;B", {"A;", " ;", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TFullUpdateSQL::SplitStatements(c.text), c.statements);
  }
}

// Each test starts with one T_ITEM row (5, 'five'), whose STAMP is filled only by the database
// default, and an empty T_LOG. ModifySQL finds the row by :OLD_ID, so an edit that changes ID
// still updates the row it read.
class FullQueryTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db_->ExecSQL("CREATE TABLE T_ITEM (ID INTEGER NOT NULL PRIMARY KEY, "
                             "NAME VARCHAR(40), STAMP VARCHAR(20) DEFAULT 'set by db')"));
    ASSERT_TRUE(db_->ExecSQL("CREATE TABLE T_LOG (MSG VARCHAR(100))"));
    ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_ITEM (ID, NAME) VALUES (5, 'five')"));
    q_ = db_->NewFullQuery();
    q_->SetSelectSQL("SELECT ID, NAME, STAMP FROM T_ITEM ORDER BY ID");
    q_->SetInsertSQL("INSERT INTO T_ITEM (ID, NAME) VALUES (:ID, :NAME)");
    q_->SetModifySQL("UPDATE T_ITEM SET ID = :ID, NAME = :NAME WHERE ID = :OLD_ID");
    q_->SetDeleteSQL("DELETE FROM T_ITEM WHERE ID = :ID");
  }
  // ID and NAME of every T_ITEM row, then "|" and the messages of T_LOG, as
  // another client reads them.
  std::vector<std::string> Rows() {
    // The "|" line separates T_ITEM's values from T_LOG's messages, so an empty T_LOG shows as a
    // trailing "|". Reading through another client sees only committed data.
    return IsqlValues(path_,
                      "SELECT ID, NAME FROM T_ITEM ORDER BY ID;"
                      "SELECT '|' FROM RDB$DATABASE;"
                      "SELECT MSG FROM T_LOG;");
  }
  std::unique_ptr<TFullQuery> q_;
};

// The column list comes from the database in upper case, while the table and key names keep the
// caller's case. The delete binds :key and the update's WHERE binds OLD_ plus the key. With the
// third argument false, the existing RefreshSQL is left alone.
TEST_F(FullQueryTest, BuildTableSQLGeneratesTheStatementsOfATable) {
  auto q = db_->NewFullQuery();
  q->SetRefreshSQL("keep");
  q->BuildTableSQL("uprofile", "upid", false, true);
  const std::string c = "UPID, UID, UPTYPE, UPNAME, UPEXT, UPDATA";
  EXPECT_EQ(q->SelectSQL(), "SELECT " + c + " FROM uprofile");
  EXPECT_EQ(q->SQLText(), q->SelectSQL());
  EXPECT_EQ(q->RefreshSQL(), "keep");
  EXPECT_EQ(q->InsertSQL(), "INSERT INTO uprofile(" + c +
                                ") VALUES(:UPID, :UID, :UPTYPE, :UPNAME, :UPEXT, :UPDATA)");
  EXPECT_EQ(q->DeleteSQL(), "DELETE FROM uprofile WHERE upid = :upid");
  EXPECT_EQ(q->ModifySQL(),
            "UPDATE uprofile SET UPID = :UPID, UID = :UID, UPTYPE = :UPTYPE, UPNAME = :UPNAME, "
            "UPEXT = :UPEXT, UPDATA = :UPDATA WHERE upid = :OLD_upid");
  // With the third argument true, RefreshSQL is replaced by a select of all columns by the key.
  q->BuildTableSQL("uprofile", "upid", true, false);
  EXPECT_EQ(q->RefreshSQL(), "SELECT " + c + " FROM uprofile WHERE upid = :upid");
}

// The generated insert posts a new row with a key from NextId. The edit then changes that key; the
// update still finds the row because OLD_upid binds the value from before the edit.
TEST_F(FullQueryTest, BuiltStatementsInsertEditAndDeleteRows) {
  auto q = db_->NewFullQuery();
  q->BuildTableSQL("uprofile", "upid", false, false);
  db_->StartEdit();
  q->Open();
  q->Insert();
  q->FieldByName("UPID").SetAsInteger(db_->NextId("uprofile", "upid"));
  q->FieldByName("UID").SetAsInteger(-1000);
  q->FieldByName("UPNAME").SetAsString("DBUser.ini");
  q->FieldByName("UPDATA").SetAsString("[Common]\r\nRememberLastUsed=1\r\n");
  q->Post();
  q->Edit();
  q->FieldByName("UPID").SetAsInteger(77);  // the key itself, found by OLD_upid
  q->Post();
  db_->CommitEdit();
  EXPECT_EQ(IsqlValues(path_, "SELECT UPID, UID, UPNAME FROM UPROFILE;"),
            (std::vector<std::string>{"77", "-1000", "DBUser.ini"}));
  db_->StartEdit();
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("UPDATA").AsString(), "[Common]\r\nRememberLastUsed=1\r\n");
  q->Delete();
  // The dataset is empty as soon as Delete returns, before the commit. The later Open shows that
  // the committed delete reached the database.
  EXPECT_TRUE(q->IsEmpty());
  db_->CommitEdit();
  q->Open();
  EXPECT_TRUE(q->IsEmpty());
}

// OldValue keeps 5 through two changes, not the 6 of the first one. After Cancel, the next edit's
// update binds OLD_ID 5 again and writes 9.
TEST_F(FullQueryTest, OldValueIsTheValueBeforeTheFirstChange) {
  db_->StartEdit();
  q_->Open();
  q_->Edit();
  q_->FieldByName("ID").SetAsInteger(6);
  q_->FieldByName("ID").SetAsInteger(7);
  EXPECT_EQ(q_->OldValue(q_->FieldByName("ID")).AsInteger(), 5);
  q_->Cancel();  // drops the record: a new edit starts from the current value
  EXPECT_EQ(q_->FieldByName("ID").AsInteger(), 5);
  q_->Edit();
  q_->FieldByName("ID").SetAsInteger(8);
  q_->FieldByName("ID").SetAsInteger(9);
  q_->Post();
  db_->CommitEdit();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"9", "five", "|"}));
}

// Lower-case :name and :old_id bind like their upper-case forms. The new ID 50 is not stored
// because the statement sets only NAME, and old_id is still 5.
TEST_F(FullQueryTest, LowerCaseOldParameterTakesTheOldValue) {
  q_->SetModifySQL("UPDATE T_ITEM SET NAME = :name WHERE ID = :old_id");
  db_->StartEdit();
  q_->Open();
  q_->Edit();
  q_->FieldByName("ID").SetAsInteger(50);  // not written: only NAME is set
  q_->FieldByName("NAME").SetAsString("renamed");
  q_->Post();
  db_->CommitEdit();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5", "renamed", "|"}));
}

// Post runs all four pieces, including the blank "  ;" one, without failing. The ';' inside quotes
// does not split, the doubled quote is stored as a single one, and :NAME is bound in both
// statements that use it.
TEST_F(FullQueryTest, ModifySQLRunsEveryStatementOfItsList) {
  q_->SetModifySQL(
      "UPDATE T_ITEM SET NAME = :NAME WHERE ID = :OLD_ID;\r\n"
      "INSERT INTO T_LOG (MSG) VALUES ('changed; quoted ''x''');\r\n  ;\r\n"
      "INSERT INTO T_LOG (MSG) VALUES (:NAME)");
  db_->StartEdit();
  q_->Open();
  q_->Edit();
  q_->FieldByName("NAME").SetAsString("new");
  q_->Post();
  db_->CommitEdit();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5", "new", "|", "changed; quoted 'x'", "new"}));
}

// Lost updates: a modify or delete that binds OLD_ values and changes no row
// found its record changed or deleted by another session. It fails, naming
// the table, and the dataset keeps what the user entered.
class LostUpdateTest : public FullQueryTest {};

// Each case resets T_ITEM and opens the dataset. Another session then commits its change, so the
// row read is stale before Post or Delete. If nothing throws, the error stays empty and the check
// for "T_ITEM" fails. In the key-change case, the T_LOG insert runs first, yet the empty update
// still fails the post.
TEST_F(LostUpdateTest, AModifyOrDeleteOfARowAnotherSessionChangedFailsAndKeepsTheUsersValues) {
  struct Case {
    const char* name;
    const char* modify;  // the user edits NAME and posts; or, when null,
    const char* del;     // deletes the row
    const char* other;   // what another session commits in between
  } cases[] = {
      {"modify, row deleted", "UPDATE T_ITEM SET NAME = :NAME WHERE ID = :OLD_ID", nullptr,
       "DELETE FROM T_ITEM WHERE ID = 5"},
      {"modify, row changed", "UPDATE T_ITEM SET NAME = :NAME WHERE ID = :OLD_ID AND NAME = :OLD_NAME",
       nullptr, "UPDATE T_ITEM SET NAME = 'theirs' WHERE ID = 5"},
      {"modify of two statements, key changed",
       "INSERT INTO T_LOG (MSG) VALUES (:NAME);\r\nupdate T_ITEM set NAME = :NAME where ID = :old_ID",
       nullptr, "UPDATE T_ITEM SET ID = 50 WHERE ID = 5"},
      {"delete, row deleted", nullptr, "DELETE FROM T_ITEM WHERE ID = :OLD_ID",
       "DELETE FROM T_ITEM WHERE ID = 5"},
      {"delete, row changed", nullptr, "DELETE FROM T_ITEM WHERE ID = :OLD_ID AND NAME = :OLD_NAME",
       "UPDATE T_ITEM SET NAME = 'theirs' WHERE ID = 5"},
  };
  // A second connection whose committed change the edit transaction of db_ does not see in its
  // read record.
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->ExecSQL("DELETE FROM T_ITEM"));
    ASSERT_TRUE(db_->ExecSQL("INSERT INTO T_ITEM (ID, NAME) VALUES (5, 'five')"));
    if (c.modify) q_->SetModifySQL(c.modify);
    if (c.del) q_->SetDeleteSQL(c.del);
    db_->StartEdit();
    q_->Open();
    if (c.modify) {
      q_->Edit();
      q_->FieldByName("NAME").SetAsString("mine");
    }
    ASSERT_TRUE(other->ExecSQL(c.other));
    std::string error;
    try {
      // Only an EDatabaseError is caught, so any other exception ends the test.
      c.modify ? q_->Post() : q_->Delete();
    } catch (const EDatabaseError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("T_ITEM"), std::string::npos) << error;
    if (c.modify) {
      EXPECT_EQ(q_->State(), TDataSetState::dsEdit);
      EXPECT_EQ(q_->FieldByName("NAME").AsString(), "mine");
      // Cancel leaves the edit state. RollbackEdit then undoes anything this session ran, and
      // Close makes the next case's Open read the rows afresh.
      q_->Cancel();
    } else {
      EXPECT_EQ(q_->RecordCount(), 1);
      EXPECT_EQ(q_->FieldByName("ID").AsInteger(), 5);
    }
    db_->RollbackEdit();
    q_->Close();
  }
}

// The second statement binds :NAME but no OLD_ value, so changing no row is not treated as a lost
// update. Post succeeds and the dataset returns to browse.
TEST_F(LostUpdateTest, StatementsWithoutOldValuesMayChangeNoRow) {
  // A dependent statement that finds nothing to change is no lost update.
  q_->SetModifySQL(
      "UPDATE T_ITEM SET NAME = :NAME WHERE ID = :OLD_ID;\r\n"
      "UPDATE T_LOG SET MSG = :NAME WHERE MSG = 'no such line'");
  q_->SetDeleteSQL("DELETE FROM T_ITEM WHERE ID = :ID");
  db_->StartEdit();
  q_->Open();
  q_->Edit();
  q_->FieldByName("NAME").SetAsString("renamed");
  EXPECT_NO_THROW(q_->Post());
  EXPECT_EQ(q_->State(), TDataSetState::dsBrowse);
  db_->CommitEdit();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5", "renamed", "|"}));
}

// The name after UPDATE or after DELETE FROM is returned with its case kept, after skipping
// whitespace, a comment and the keywords' own case. An INSERT gives "", and so does a DELETE
// without FROM.
TEST(LostUpdateTableTest, TheTableIsTheOneAfterUpdateOrDeleteFrom) {
  struct Case {
    const char* sql;
    const char* table;
  } cases[] = {
      {"UPDATE T_ITEM SET NAME = :NAME WHERE ID = :OLD_ID", "T_ITEM"},
      {"\r\n  /* note */ delete  from\r\nPatAppl p WHERE ApplSeqNo=:OLD_ApplSeqNo", "PatAppl"},
      {"INSERT INTO T_LOG (MSG) VALUES (:NAME)", ""},
      {"DELETE T_ITEM", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(TFullUpdateSQL::UpdatedTable(c.sql), c.table);
  }
}

// STAMP is null in the dataset before Post, because only the database applies its default. After
// Post, the refresh select with :ID reads the row back. The appended row stays second, after row
// 5.
TEST_F(FullQueryTest, APostedRecordIsReadAgainWithRefreshSQL) {
  q_->SetRefreshSQL("SELECT ID, NAME, STAMP FROM T_ITEM WHERE ID = :ID");
  db_->StartEdit();
  q_->Open();
  q_->Append();
  q_->FieldByName("ID").SetAsInteger(6);
  q_->FieldByName("NAME").SetAsString("six");
  EXPECT_TRUE(q_->FieldByName("STAMP").IsNull());
  q_->Post();
  EXPECT_EQ(q_->FieldByName("STAMP").AsString(), "set by db");
  EXPECT_EQ(q_->RecNo(), 2);
  db_->CommitEdit();
}

// The callback runs once for each statement of InsertSQL, here twice, and gets the dataset and the
// query of that statement. OWNER is not a field of the dataset, so only the callback gives it its
// value of 42.
TEST_F(FullQueryTest, ExternalParametersAreFilledBeforeEachStatement) {
  ASSERT_TRUE(db_->ExecSQL("ALTER TABLE T_ITEM ADD OWNER_ID INTEGER"));
  q_->SetInsertSQL(
      "INSERT INTO T_ITEM (ID, NAME, OWNER_ID) VALUES (:ID, :NAME, :OWNER);"
      "INSERT INTO T_LOG (MSG) VALUES (:OWNER)");
  int calls = 0;
  q_->SetOnExternalParams([&](TFullDataSet& ds, TCustomLocalQuery& update) {
    EXPECT_EQ(&ds, q_.get());
    ++calls;
    if (TParam* p = update.FindParam("OWNER")) p->SetAsInteger(42);
  });
  db_->StartEdit();
  q_->Open();
  q_->Insert();
  q_->FieldByName("ID").SetAsInteger(8);
  q_->Post();
  db_->CommitEdit();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(IsqlValues(path_, "SELECT OWNER_ID FROM T_ITEM WHERE ID = 8; SELECT MSG FROM T_LOG;"),
            (std::vector<std::string>{"42", "42"}));
}

// The first statement succeeds and the second fails on the existing key 5. The dataset stays in
// insert with the entered values. RollbackEdit also undoes the T_LOG insert, so Rows shows no
// message.
TEST_F(FullQueryTest, AFailingPostKeepsTheRecordAndCommitsNothing) {
  q_->SetInsertSQL("INSERT INTO T_LOG (MSG) VALUES (:NAME); INSERT INTO T_ITEM (ID) VALUES (:ID)");
  db_->StartEdit();
  q_->Open();
  q_->Insert();
  q_->FieldByName("ID").SetAsInteger(5);  // the key exists: the second statement fails
  q_->FieldByName("NAME").SetAsString("dup");
  EXPECT_THROW(q_->Post(), EDatabaseError);
  EXPECT_EQ(q_->State(), TDataSetState::dsInsert);
  EXPECT_EQ(q_->FieldByName("NAME").AsString(), "dup");
  db_->RollbackEdit();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5", "five", "|"}));
}

// Open saves both parameters, and RestoreParams brings back 5 over the 99 set after Close. A new
// select text empties the saved list, but a parameter of the same name keeps its value.
TEST_F(FullQueryTest, ParametersAreSavedAtOpenAndRestored) {
  q_->SetSelectSQL("SELECT ID, NAME FROM T_ITEM WHERE ID = :ID OR NAME = :NAME");
  q_->ParamByName("ID").SetAsInteger(5);
  q_->ParamByName("NAME").SetAsString("x");
  q_->Open();
  EXPECT_EQ(q_->SavedParams().size(), 2u);
  q_->Close();
  q_->ParamByName("ID").SetAsInteger(99);
  q_->RestoreParams();
  EXPECT_EQ(q_->ParamByName("ID").AsInteger(), 5);
  q_->SetSelectSQL("SELECT ID FROM T_ITEM WHERE ID = :ID");
  EXPECT_TRUE(q_->SavedParams().empty());
  EXPECT_EQ(q_->ParamByName("ID").AsInteger(), 5);  // kept by name across texts
}

// Insert places the new record before the current row 5, so it is first after Post. A null Variant
// makes NAME null. Deleting that first record leaves only row 5, and nothing of it reaches the
// committed data.
TEST_F(FullQueryTest, InsertGoesBeforeTheCurrentRecordAndTakesVariants) {
  db_->StartEdit();
  q_->Open();
  q_->Insert();
  q_->FieldByName("ID").SetAsVariant(Variant(int32_t{3}));
  q_->FieldByName("NAME").SetAsVariant(Variant::Null());
  q_->Post();
  EXPECT_EQ(q_->RecNo(), 1);
  EXPECT_TRUE(q_->FieldByName("NAME").AsVariant().IsNull());
  q_->Next();
  EXPECT_EQ(q_->FieldByName("ID").AsVariant(), Variant(int32_t{5}));
  EXPECT_EQ(q_->FieldByName("NAME").AsVariant(), Variant("five"));
  q_->First();
  q_->Delete();
  EXPECT_EQ(q_->RecordCount(), 1);
  EXPECT_EQ(q_->FieldByName("ID").AsInteger(), 5);
  db_->CommitEdit();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5", "five", "|"}));
}

// The names are appended after the list's existing entry. The call with nullptr changes nothing,
// and Text ends every name with "\r\n".
TEST_F(FullQueryTest, GetFieldNamesAppendsInFieldOrder) {
  q_->Open();
  TStringList names;
  names.Add("first");
  q_->GetFieldNames(&names);
  q_->GetFieldNames(nullptr);
  EXPECT_EQ(names.Text(), "first\r\nID\r\nNAME\r\nSTAMP\r\n");
}

}  // namespace
}  // namespace kuvo::test
