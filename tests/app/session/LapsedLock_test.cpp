// A session's lock lapses when its database attachment ends (the watchdog
// ended a commit that got no answer; an administrator deleted the
// attachment): another session may then take the form, save it and leave.
// The first session's next save tells the truth about its own save whose
// outcome was not known (stored; not stored; stored, or not, and since
// replaced by another save), and it stores nothing over a version it has not
// seen: it gives the lock up and turns read-only. Where nobody saved
// meanwhile, it takes its lock again and saves as usual.
//
// The editor's session reaches the private server through a relay of the
// test: a commit the server carries out while the relay keeps its answer
// back is stored without the session knowing; one the server refuses after
// the session gave up on it is not stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "DataBaseClass.h"
#include "DatabaseError.h"
#include "DatabaseWatch.h"
#include "DbTestSupport.h"
#include "FileUtils.h"
#include "LifecycleTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"
#include "TcpRelay.h"

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 3s;  // the database's request time-out in these tests

// Test procedures on the private database that make one step stall, once,
// when the test names it: a row of TEST_STALL_AT is taken by the first step
// of its kind, which then runs SECONDS long and, with REFUSE, fails. COMMIT:
// the commit of a transaction that changed a row of FORMS. LOCK: a lock
// write (PROC_SETLOCKINFO; not the proof of a store, a plain update).
std::string StallSql() {
  const std::string schema = ReadFile(std::string(KUVO_SOURCE_DIR) + "/db/schema.sql");
  const size_t begin = schema.find("CREATE PROCEDURE PROC_SETLOCKINFO");
  std::string procedure = schema.substr(begin, schema.find("END^", begin) + 4 - begin);
  procedure = ReplaceAll(procedure, "CREATE PROCEDURE", "ALTER PROCEDURE");
  procedure = ReplaceAll(procedure, "  LOCKED = 0;\n  BEGIN",
                         "  LOCKED = 0;\n  EXECUTE PROCEDURE TEST_STALL_IF('LOCK');\n  BEGIN");
  return "CREATE EXCEPTION TEST_STEP_REFUSED 'refused by the test';\n"
         "CREATE TABLE TEST_STALL_AT (KIND VARCHAR(16) NOT NULL PRIMARY KEY, SECONDS INTEGER NOT NULL,\n"
         "  REFUSE INTEGER NOT NULL);\n"
         "SET TERM ^ ;\n"
         "CREATE PROCEDURE TEST_STALL_IF (AKIND VARCHAR(16)) AS\n"
         "DECLARE SEC INTEGER;\nDECLARE REF INTEGER;\nDECLARE T TIMESTAMP;\n"
         "BEGIN\n"
         "  SEC = NULL;\n"
         "  SELECT SECONDS, REFUSE FROM TEST_STALL_AT WHERE KIND = :AKIND INTO :SEC, :REF;\n"
         "  IF (SEC IS NULL) THEN EXIT;\n"
         "  IN AUTONOMOUS TRANSACTION DO DELETE FROM TEST_STALL_AT WHERE KIND = :AKIND;\n"
         "  T = DATEADD(SEC SECOND TO CAST('NOW' AS TIMESTAMP));\n"
         "  WHILE (CAST('NOW' AS TIMESTAMP) < T) DO T = T;\n"
         "  IF (REF = 1) THEN EXCEPTION TEST_STEP_REFUSED;\n"
         "END^\n"
         "CREATE TRIGGER TEST_STALL_FORMS FOR FORMS AFTER UPDATE AS\n"
         "DECLARE I INTEGER;\n"
         "BEGIN\n  I = RDB$SET_CONTEXT('USER_TRANSACTION', 'TEST_FORMS', '1');\nEND^\n"
         "CREATE TRIGGER TEST_STALL_COMMIT ON TRANSACTION COMMIT AS\n"
         "BEGIN\n"
         "  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'TEST_FORMS') = '1') THEN\n"
         "    EXECUTE PROCEDURE TEST_STALL_IF('COMMIT');\n"
         "END^\n" +
         procedure +
         "\nSET TERM ; ^\n"
         "COMMIT;\n";
}

// How the editor's save before the lapse ends.
enum class TCommit {
  kAnswered,           // stored and answered; then the attachment is deleted
  kStoredUnanswered,   // the server commits, the answer never comes
  kRefusedUnanswered,  // no answer, and the server does not commit it
};

// What another session does while the editor's lock has lapsed.
enum class TOther { kNothing, kOpensAndLeaves, kSavesAndLeaves, kSavesAndStays };

struct TLapse {
  const char* what;
  TCommit commit;
  TOther other;
  bool readFirst;    // an ordinary read opens the editor's connection again before its next save
  const char* told;  // in the replies of the editor's next save
  bool replaced;     // another save changed the form: the editor stores nothing more
};

void PrintTo(const TLapse& lapse, std::ostream* out) { *out << lapse.what; }

constexpr const char* kStoredReplaced = "the application was stored, and since replaced by another save";
constexpr const char* kLostReplaced = "the application was not stored, and another save has changed it since";
constexpr const char* kLapsedReplaced = "The lock of the form lapsed";

const TLapse kLapses[] = {
    {"stored, another session saved and left, a read", TCommit::kStoredUnanswered, TOther::kSavesAndLeaves, true,
     kStoredReplaced, true},
    {"stored, another session saved and left", TCommit::kStoredUnanswered, TOther::kSavesAndLeaves, false,
     kStoredReplaced, true},
    {"stored, another session saved and holds it, a read", TCommit::kStoredUnanswered, TOther::kSavesAndStays, true,
     kStoredReplaced, true},
    {"not stored, another session saved and left, a read", TCommit::kRefusedUnanswered, TOther::kSavesAndLeaves,
     true, kLostReplaced, true},
    {"lock lapsed, another session saved and left, a read", TCommit::kAnswered, TOther::kSavesAndLeaves, true,
     kLapsedReplaced, true},
    {"lock lapsed, another session saved and left", TCommit::kAnswered, TOther::kSavesAndLeaves, false,
     kLapsedReplaced, true},
    {"stored, another session opened it and left, a read", TCommit::kStoredUnanswered, TOther::kOpensAndLeaves, true,
     "has been checked: the application was stored.", false},
    {"not stored, nobody took the form", TCommit::kRefusedUnanswered, TOther::kNothing, false,
     "has been checked: the application was not stored. Please save it again.", false},
};

class LapsedLockTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (HasFatalFailure()) return;
    timeout_ = DatabaseRequestTimeout();
    SetDatabaseRequestTimeout(kTimeout);
  }
  void TearDown() override {
    relay_.reset();
    SetDatabaseRequestTimeout(timeout_);
    LifecycleTest::TearDown();
  }
  // The editor's session on a new form, through the relay to the private
  // server with the test procedures, after one ordinary save.
  void OpenEditorThroughRelay() {
    End(user_);
    const int port = ServeThroughPrivateServer();
    ASSERT_GT(port, 0);
    Isql(Reach(), StallSql());
    relay_ = std::make_unique<TTcpRelay>(port);
    ASSERT_GT(relay_->Port(), 0);
    WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=localhost/" +
              std::to_string(relay_->Port()) + ":" + path_ + "\r\n");
    user_ = Open("user=100||mode=-nw");
    ASSERT_TRUE(user_ && user_->Application);
    PrepareEditor();
    user_->Options().ReferenceNumber = "REF-A1";
    ASSERT_EQ(CountOf(Command("mniSave"), "Client._Message"), 1);
  }
  // A save whose commit stalls on the server: stored while the relay keeps
  // the answer back, or refused after the session gave up on it.
  TEntries SaveWithoutAnswer(bool stored) {
    Isql(Reach(), "INSERT INTO TEST_STALL_AT VALUES ('COMMIT', " + std::string(stored ? "2, 0" : "5, 1") +
                      "); COMMIT;");
    TLocalDataSet probe;
    probe.SetDatabasePath(Reach());
    EXPECT_TRUE(probe.Connect());
    std::atomic<bool> saving{true};
    std::thread holder([&] {
      // Once the commit stalls, the server's answer is kept back.
      while (stored && saving) {
        std::unique_ptr<TLocalQuery> query = probe.NewLocalQuery();
        query->SetSQLText("SELECT COUNT(*) FROM TEST_STALL_AT WHERE KIND = 'COMMIT'");
        query->Open();
        if (query->Fields(0).AsInteger() == 0) {
          relay_->HoldFromServer(true);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    const TEntries reply = Command("mniSave");
    saving = false;
    holder.join();
    relay_->HoldFromServer(false);
    return reply;
  }
  // Waits until the server has dropped the attachment the form's lock row
  // names (the editor's, whose connection the watchdog ended).
  void WaitForLapse(int32_t form) {
    for (int i = 0; i < 300; ++i) {
      if (IsqlValues(Reach(), "SELECT COUNT(*) FROM LOCKINFO L JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = "
                              "L.LI_ATTACHMENT WHERE L.ID_LOCKINFO = " + std::to_string(form) + ";") ==
          Strings{"0"})
        return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the server still lists the lock's attachment";
  }
  std::string LockOwnerOf(int32_t form) {
    const Strings owner =
        IsqlValues(Reach(), "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO = " + std::to_string(form) + ";");
    return owner.empty() ? "<no row>" : owner[0];
  }

  std::unique_ptr<TTcpRelay> relay_;
  std::chrono::milliseconds timeout_{};
};

class LapsedLockNeverOverwritesAnotherSave : public LapsedLockTest, public ::testing::WithParamInterface<TLapse> {};

TEST_P(LapsedLockNeverOverwritesAnotherSave, TheReadBackTellsAndNothingIsOverwritten) {
  const TLapse& lapse = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenEditorThroughRelay());
  const int32_t form = user_->Options().FormID;
  const std::string before = Stored(form);
  user_->Options().ReferenceNumber = "REF-A2";
  if (lapse.commit == TCommit::kAnswered) {
    ASSERT_EQ(CountOf(Command("mniSave"), "Client._Message"), 1);
    ShutDownAttachment(*user_->Connection());
    // The read that notices runs again on a new connection.
    EXPECT_NO_THROW(user_->Connection()->IsLoginEnabled());
  } else {
    const TEntries unknown = SaveWithoutAnswer(lapse.commit == TCommit::kStoredUnanswered);
    ASSERT_NE(Lines(unknown).find("whether the application was stored is not known"), std::string::npos)
        << Lines(unknown);
  }
  ASSERT_EQ(Stored(form) != before, lapse.commit != TCommit::kRefusedUnanswered) << Stored(form);
  WaitForLapse(form);
  user_->Connection()->WaitOutHoldOff(2 * kTimeout);

  // Another session takes the form over, as the lock procedure allows for a
  // holder whose attachment is gone.
  std::shared_ptr<TInitUser> other;
  if (lapse.other != TOther::kNothing) {
    other = Open("user=100||mode=-ed||formid=" + std::to_string(form));
    ASSERT_TRUE(other && other->Application);
    ASSERT_TRUE(other->HoldsFormLock(form));
    if (lapse.other != TOther::kOpensAndLeaves) {
      other->Options().ReferenceNumber = "REF-B";
      other->DataBaseClass->SaveType = kSavePlain;
      std::string error;
      ASSERT_EQ(other->DataBaseClass->SaveForm(*other, error), TSaveOutcome::kSaved) << error;
    }
    if (lapse.other != TOther::kSavesAndStays) End(other);
  }
  const std::string theirs = Stored(form);
  if (lapse.readFirst) {
    EXPECT_NO_THROW(user_->Connection()->IsLoginEnabled());
  }

  user_->Options().ReferenceNumber = "REF-A3";
  const TEntries reply = Command("mniSave");
  EXPECT_NE(Lines(reply).find(lapse.told), std::string::npos) << Lines(reply);
  if (lapse.replaced) {
    EXPECT_EQ(Stored(form), theirs);
    EXPECT_NE(theirs.find("|REF-B|"), std::string::npos) << theirs;
    EXPECT_TRUE(user_->SessionReadOnly());
    EXPECT_FALSE(user_->HoldsFormLock(form));
    EXPECT_EQ(LockOwnerOf(form), other ? SessionLockOwner(other->UID()) : "<no row>");
    // Asked again, it still stores nothing.
    Command("mniSave");
    EXPECT_EQ(Stored(form), theirs);
  } else {
    EXPECT_EQ(ApplRow(), (Strings{"F", "REF-A3"}));
    EXPECT_FALSE(user_->SessionReadOnly());
    EXPECT_EQ(LockOwnerOf(form), SessionLockOwner(user_->UID()));
  }
  End(other);
  End(user_);
  EXPECT_EQ(LockRows(form), 0);
}

INSTANTIATE_TEST_SUITE_P(Lapses, LapsedLockNeverOverwritesAnotherSave, ::testing::ValuesIn(kLapses),
                         [](const ::testing::TestParamInfo<TLapse>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

using StoredSaveWhoseLockGetsNoAnswer = LapsedLockTest;

// A save is stored, and writing its lock again afterwards gets no answer:
// the box says the application was stored and that the lock is taken again,
// without the text of a cancelled request; once the database answers, the
// session takes its lock again, stays editable and saves.
TEST_F(StoredSaveWhoseLockGetsNoAnswer, TheBoxSaysStoredAndTheLockIsTakenAgain) {
  ASSERT_NO_FATAL_FAILURE(OpenEditorThroughRelay());
  const int32_t form = user_->Options().FormID;
  Isql(Reach(), "INSERT INTO TEST_STALL_AT VALUES ('LOCK', " + std::to_string(2 * kTimeout.count()) + ", 0); COMMIT;");
  user_->Options().ReferenceNumber = "REF-A2";
  const TEntries reply = Command("mniSave");
  EXPECT_EQ(CountOf(reply, "Client._Message"), 1) << Lines(reply);
  EXPECT_NE(Lines(reply).find("The application was stored. The database did not answer within 3 seconds"),
            std::string::npos)
      << Lines(reply);
  EXPECT_EQ(Lines(reply).find("cancelled"), std::string::npos) << Lines(reply);
  EXPECT_EQ(Lines(reply).find("locked by another user"), std::string::npos) << Lines(reply);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-A2"}));
  WaitForLapse(form);  // the stalled lock write has ended with its attachment
  user_->Connection()->WaitOutHoldOff(2 * kTimeout);
  user_->Options().ReferenceNumber = "REF-A3";
  const TEntries next = Command("mniSave");
  EXPECT_EQ(ValueOf(next, "Client._ShowMessage"), "<none>") << Lines(next);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-A3"}));
  EXPECT_FALSE(user_->SessionReadOnly());
  EXPECT_EQ(LockOwnerOf(form), SessionLockOwner(user_->UID()));
  End(user_);
  EXPECT_EQ(LockRows(form), 0);
}

using SaveOnAnOlderSchema = LifecycleTest;

// A database made before saves recorded the version they were made from
// (no FORMS.SAVEDFROM, db/upgrade-savedfrom.sql not run): saves go on as
// before, and the log says once that the column is missing.
TEST_F(SaveOnAnOlderSchema, SavesGoOnWithoutTheVersionColumn) {
  End(user_);
  Sql("ALTER TABLE FORMS DROP SAVEDFROM; COMMIT;");
  LogCapture log(dir_);
  user_ = Open("user=100||mode=-nw");
  ASSERT_TRUE(user_ && user_->Application);
  PrepareEditor();
  for (const char* ref : {"REF-1", "REF-2"}) {
    user_->Options().ReferenceNumber = ref;
    const TEntries reply = Command("mniSave");
    EXPECT_EQ(CountOf(reply, "Client._Message"), 1) << Lines(reply);
    EXPECT_EQ(ApplRow(), (Strings{"F", ref}));
  }
  EXPECT_EQ(log.Count("has no column FORMS.SAVEDFROM"), 1) << log.Text();
}

}  // namespace
}  // namespace kuvo::test
