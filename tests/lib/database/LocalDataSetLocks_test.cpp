// Record locks: rows of lockinfo written through PROC_SETLOCKINFO.
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

class LocalDataSetLocksTest : public DbTest {
 protected:
  // The stored lock text with CR LF shown as "|".
  std::vector<std::string> Stored(int id, const std::string& name) {
    return IsqlValues(path_,
                      "SELECT REPLACE(li_attr, ASCII_CHAR(13) || ASCII_CHAR(10), '|') "
                      "FROM lockinfo WHERE id_lockinfo = " + std::to_string(id) +
                          " AND li_name = '" + name + "';");
  }
};

TEST_F(LocalDataSetLocksTest, LockFormsStoresTheOpTypeLineAndTheData) {
  EXPECT_TRUE(db_->LockForms(17, 5, "the holder", "A"));
  EXPECT_EQ(Stored(17, "FORMS"), std::vector<std::string>{"OpType=5|A"});
  EXPECT_TRUE(db_->LockForms(17, 6, "the holder", "B"));  // replaces the row
  std::string text;
  db_->ReadLockInfo(17, "FORMS", true, text);
  EXPECT_EQ(text, "OpType=6\r\nB");
}

TEST_F(LocalDataSetLocksTest, ReadLockInfoDropsTheOpTypeLineAndForFormsOneMore) {
  ASSERT_TRUE(db_->LockObject(3, "FORMS", 1, "", "A\r\nB"));
  ASSERT_TRUE(db_->LockObject(3, "OTHER", 1, "", "A\r\nB"));
  ASSERT_TRUE(db_->LockObject(4, "FORMS", 1, "", "A"));
  struct Case {
    int id;
    const char* name;
    bool raw;
    const char* expected;
  } cases[] = {
      {3, "FORMS", false, "B\r\n"},
      {3, "OTHER", false, "A\r\nB\r\n"},
      {3, "FORMS", true, "OpType=1\r\nA\r\nB"},
      {4, "FORMS", false, ""},  // fewer lines than dropped
      {9, "FORMS", false, ""},  // no row
      {3, "forms", false, ""},  // names compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
    std::string text = "stale";
    db_->ReadLockInfo(c.id, c.name, c.raw, text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(LocalDataSetLocksTest, AFormIsFreeOnlyWhenNoLockRowExists) {
  std::string holder = "unchanged";
  EXPECT_TRUE(db_->CheckFormsLock(21, holder));
  EXPECT_EQ(holder, "unchanged");

  // A one-line data text leaves nothing after the dropped lines; the form
  // is locked all the same.
  ASSERT_TRUE(db_->LockForms(21, 20312, "user info", "REF-1"));
  EXPECT_FALSE(db_->CheckFormsLock(21, holder));
  EXPECT_EQ(holder, "");

  ASSERT_TRUE(db_->LockForms(21, 20312, "user info", "REF-1\r\nheld by someone"));
  EXPECT_FALSE(db_->CheckFormsLock(21, holder));
  EXPECT_EQ(holder, "held by someone\r\n");

  EXPECT_TRUE(db_->UnlockForms(21));
  EXPECT_TRUE(db_->CheckFormsLock(21, holder));
  EXPECT_TRUE(db_->UnlockForms(21));  // no lock: still success
}

TEST_F(LocalDataSetLocksTest, NamesAndTextsAreBoundValuesNeverSQL) {
  ASSERT_TRUE(db_->LockForms(1, 1, "", "keep me"));
  const std::string evil = "x'); DELETE FROM lockinfo; --";
  EXPECT_TRUE(db_->LockObject(2, "it's", 7, "", evil));
  EXPECT_EQ(IsqlValues(path_,
                       "SELECT li_name, REPLACE(li_attr, ASCII_CHAR(13) || ASCII_CHAR(10), '|') "
                       "FROM lockinfo ORDER BY id_lockinfo;"),
            (std::vector<std::string>{"FORMS", "OpType=1|keep me", "it's", "OpType=7|" + evil}));
  EXPECT_TRUE(db_->UnlockObject(2, "it's"));
  std::string holder;
  EXPECT_TRUE(db_->IsObjectFree(2, "it's", holder));
  EXPECT_FALSE(db_->IsObjectFree(1, "FORMS", holder));
}

TEST_F(LocalDataSetLocksTest, LocksCommitAtOnceWhateverTheCallersEditDoes) {
  db_->StartEdit();
  ASSERT_TRUE(db_->LockForms(30, 1, "", "R"));
  db_->RollbackEdit();
  EXPECT_EQ(Stored(30, "FORMS"), std::vector<std::string>{"OpType=1|R"});
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  std::string holder;
  EXPECT_FALSE(other->CheckFormsLock(30, holder));
}

TEST_F(LocalDataSetLocksTest, UnlockInsideAnEditFollowsTheEdit) {
  ASSERT_TRUE(db_->LockForms(40, 1, "", "R"));
  db_->StartEdit();
  EXPECT_TRUE(db_->UnlockForms(40));
  db_->RollbackEdit();
  std::string holder;
  EXPECT_FALSE(db_->CheckFormsLock(40, holder));
}

}  // namespace
}  // namespace kuvo::test
