// Record locks: rows of lockinfo written through PROC_SETLOCKINFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>

#include "DbTestSupport.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

class LocalDataSetLocksTest : public DbTest {
 protected:
  // The stored lock text with CR LF shown as "|".
  std::vector<std::string> Stored(int id, const std::string& name) {
    return IsqlValues(path_,
                      "SELECT CAST(REPLACE(li_attr, ASCII_CHAR(13) || ASCII_CHAR(10), '|') "
                      "AS VARCHAR(8000)) FROM lockinfo WHERE id_lockinfo = " +
                          std::to_string(id) + " AND li_name = '" + name + "';");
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
                       "SELECT li_name, CAST(REPLACE(li_attr, ASCII_CHAR(13) || ASCII_CHAR(10), "
                       "'|') AS VARCHAR(8000)) FROM lockinfo ORDER BY id_lockinfo;"),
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

// Releasing a lock inside the caller's edit commits at once and leaves the
// edit running.
TEST_F(LocalDataSetLocksTest, UnlockInsideAnEditCommitsAtOnce) {
  ASSERT_TRUE(db_->LockForms(40, 1, "", "R"));
  db_->StartEdit();
  EXPECT_TRUE(db_->UnlockForms(40));
  EXPECT_TRUE(db_->InEdit());
  db_->RollbackEdit();
  std::string holder;
  EXPECT_TRUE(db_->CheckFormsLock(40, holder));
  // Only the holder's row is released.
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  ASSERT_TRUE(db_->LockForms(41, 1, "", "R"));
  EXPECT_TRUE(other->UnlockForms(41));
  EXPECT_FALSE(other->CheckFormsLock(41, holder));
}

// Taking a lock is one atomic step: of sessions racing for one form, one
// gets it and the others see that one as the holder.
using FormLockRaceTest = LocalDataSetLocksTest;

TEST_F(FormLockRaceTest, EightSessionsRaceForOneFormAndExactlyOneWins) {
  constexpr int kSessions = 8;
  std::vector<std::unique_ptr<TLocalDataSet>> dbs;
  for (int i = 0; i < kSessions; ++i) {
    dbs.push_back(Open());
    ASSERT_TRUE(dbs.back()->Connect());
  }
  for (int formId : {101, 102, 103}) {  // a few rounds: a race is a matter of timing
    SCOPED_TRACE(formId);
    std::latch start(kSessions);
    std::vector<int> won(kSessions, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        won[i] = dbs[i]->LockForms(formId, 20312, "user info",
                                   "REF-1\r\nsession " + std::to_string(i)) ? 1 : 0;
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
    const int winner = static_cast<int>(std::find(won.begin(), won.end(), 1) - won.begin());
    for (int i = 0; i < kSessions; ++i) {
      std::string holder;
      EXPECT_FALSE(dbs[i]->CheckFormsLock(formId, holder)) << i;
      EXPECT_EQ(holder, "session " + std::to_string(winner) + "\r\n") << i;
    }
    EXPECT_EQ(Stored(formId, "FORMS"),
              std::vector<std::string>{"OpType=20312|REF-1|session " + std::to_string(winner)});
  }
}

TEST_F(FormLockRaceTest, OnlyTheHolderRewritesItsLockUntilItIsReleased) {
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  ASSERT_TRUE(db_->LockForms(5, 1, "", "REF\r\nfirst"));
  EXPECT_FALSE(other->LockForms(5, 2, "", "REF\r\nsecond"));
  EXPECT_EQ(Stored(5, "FORMS"), std::vector<std::string>{"OpType=1|REF|first"});
  EXPECT_TRUE(db_->LockForms(5, 3, "", "REF\r\nagain"));  // the holder replaces its text
  EXPECT_EQ(Stored(5, "FORMS"), std::vector<std::string>{"OpType=3|REF|again"});
  ASSERT_TRUE(db_->UnlockForms(5));
  EXPECT_TRUE(other->LockForms(5, 2, "", "REF\r\nsecond"));
  EXPECT_FALSE(db_->LockForms(5, 3, "", "REF\r\nagain"));

  // Connections that carry one session's UID (its private connections) are
  // one holder.
  auto a1 = Open();
  auto a2 = Open();
  a1->SetOwnerUID("0123456789abcdef0123456789abcdef");
  a2->SetOwnerUID(a1->OwnerUID());
  ASSERT_TRUE(a1->Connect());
  ASSERT_TRUE(a2->Connect());
  EXPECT_TRUE(a1->LockForms(6, 1, "", "REF\r\na1"));
  EXPECT_TRUE(a2->LockForms(6, 1, "", "REF\r\na2"));
  EXPECT_FALSE(db_->LockForms(6, 1, "", "REF\r\ndb"));
  EXPECT_EQ(Stored(6, "FORMS"), std::vector<std::string>{"OpType=1|REF|a2"});
}

// Lock texts are a text blob: the user information of a session may be long.
using LongLockTextTest = LocalDataSetLocksTest;

TEST_F(LongLockTextTest, LockTextsOfAnyLengthAreStoredAndReadBackWhole) {
  struct Case {
    int formId;
    size_t lineLength;
    int lines;
  } cases[] = {
      {1, 4100, 1},    // just past what a VARCHAR(4000) held
      {2, 1000, 70},   // several lines, past one 64 KB blob segment
      {3, 50000, 6},   // 300 KB
  };
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formId);
    std::string data = "REF-1", expected;
    for (int i = 0; i < c.lines; ++i) {
      std::string line(c.lineLength, static_cast<char>('a' + i % 26));
      data += "\r\n" + line;
      expected += line + "\r\n";
    }
    ASSERT_TRUE(db_->LockForms(c.formId, 20312, "user info", data));
    std::string raw;
    other->ReadLockInfo(c.formId, "FORMS", true, raw);
    EXPECT_EQ(raw, "OpType=20312\r\n" + data);
    std::string holder;
    EXPECT_FALSE(other->CheckFormsLock(c.formId, holder));
    EXPECT_EQ(holder.size(), expected.size());
    EXPECT_TRUE(holder == expected);
  }
}

TEST_F(LongLockTextTest, ATextPastTheLimitIsRefusedWithAClearError) {
  LogCapture log(dir_);
  EXPECT_FALSE(db_->LockForms(7, 1, "", std::string(TLocalDataSet::kMaxLockText, 'x')));
  EXPECT_NE(log.Text().find("The lock text is too long"), std::string::npos);
  EXPECT_LT(log.Text().size(), 4000u);  // the text itself is not logged whole
  std::string holder;
  EXPECT_TRUE(db_->CheckFormsLock(7, holder));
}

// A lock row that cannot be read is reported as a lock without a holder,
// never as a lock held by the error message; the error goes to the log.
using LockReadFailureTest = LocalDataSetLocksTest;

TEST_F(LockReadFailureTest, AFailedReadIsALockWithAnEmptyHolderAndTheErrorIsLogged) {
  ASSERT_TRUE(db_->LockForms(9, 1, "", "REF\r\nthe real holder"));
  struct Case {
    const char* name;
    bool connect;
    std::function<void(TLocalDataSet&)> breakIt;  // before each read
    const char* error;                             // in the log
  } cases[] = {
      {"never opened", false, [](TLocalDataSet&) {}, "Database not connected"},
      // Inside an edit that read (the helper reads the attachment's id in
      // it): the read that finds the loss is not run again.
      {"shut down inside an edit that read", true,
       [](TLocalDataSet& db) {
         db.RollbackEdit();
         db.StartEdit();
         ShutDownAttachment(db);
       },
       "connection shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logDir;
    LogCapture log(logDir);
    std::unique_ptr<TLocalDataSet> db = Open();
    if (c.connect) {
      ASSERT_TRUE(db->Connect());
    }

    c.breakIt(*db);
    std::string holder = "stale";
    EXPECT_EQ(db->CheckObjectLock(9, "FORMS", holder), TLocalDataSet::TLockState::ReadFailed);
    EXPECT_EQ(holder, "");
    EXPECT_NE(log.Text().find("TLocalDataSet.IsObjectFree"), std::string::npos);
    EXPECT_NE(log.Text().find(c.error), std::string::npos);

    c.breakIt(*db);
    holder = "stale";
    EXPECT_FALSE(db->CheckFormsLock(9, holder));  // not free: nobody takes it unseen
    EXPECT_EQ(holder, "");

    c.breakIt(*db);
    std::string text = "stale";
    db->ReadLockInfo(9, "FORMS", false, text);
    EXPECT_EQ(text, "");
    EXPECT_NE(log.Text().find("TLocalDataSet.ReadLockInfo"), std::string::npos);
  }
}

}  // namespace
}  // namespace kuvo::test
