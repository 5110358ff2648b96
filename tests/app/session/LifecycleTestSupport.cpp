/*
 * Helpers for the session lifecycle fixture: they open and end extra sessions, read database rows
 * as text or counts, damage stored clusters and move the test's database behind a private server.
 * Every read goes through Reach(), so once ServeThroughPrivateServer sets serving_ and port_, the
 * same helpers query through the server instead of the file. TearDown stops that server before the
 * base fixture's teardown runs.
 */
#include "LifecycleTestSupport.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "DbTestSupport.h"
#include "LocalDataSet.h"
#include "StrUtils.h"

namespace kuvo::test {

// Returns nullptr when no session could be made; otherwise it logs in and runs the client's first
// init event, so the caller gets an initialised session.
std::shared_ptr<TInitUser> LifecycleTest::Open(const std::string& params) {
  std::shared_ptr<TInitUser> session = NewInitUser(false);
  if (!session) return nullptr;
  Login(*session, params);
  On(*session, "OnClientInit_1");
  return session;
}

// Does nothing for a null pointer. The logout event runs before RemoveUser, and the caller's
// pointer is cleared, so a second End on it does nothing.
void LifecycleTest::End(std::shared_ptr<TInitUser>& session) {
  if (!session) return;
  On(*session, "Client.OnClientDone");
  application_->RemoveUser(*session);
  session.reset();
}

std::string LifecycleTest::Stored(int32_t formId) {
  const std::string id = std::to_string(formId);
  std::string text;
  // Each query's values are joined with "|" and closed by a newline, so a form with no rows yields
  // "\n\n".
  for (const std::string& sql :
       {"SELECT f.ApplSeqNo, f.FolderID, f.LastSaved, p.AppStatus, p.RefNo FROM Forms f JOIN PatAppl p ON "
        "p.ApplSeqNo = f.ApplSeqNo WHERE f.FormID = " + id + ";",
        "SELECT FileName, FileType, FileSize FROM Directory WHERE FormID = " + id + " ORDER BY FileType;"}) {
    for (const std::string& value : IsqlValues(Reach(), sql)) text += value + "|";
    text += "\n";
  }
  return text;
}

std::string LifecycleTest::StoredBytes(int32_t formId) {
  std::string text = Stored(formId);
  // Adds file id, cluster number and a hash for each cluster in a fixed order, so equal text means
  // the stored bytes are unchanged.
  for (const std::string& value :
       IsqlValues(Reach(), "SELECT FILEID, CLUSTERNO, HASH(CLUSTERDATA) FROM FAT WHERE FORMID = " +
                             std::to_string(formId) + " ORDER BY FILEID, CLUSTERNO;"))
    text += value + "|";
  return text;
}

void LifecycleTest::DamageClusters(int32_t formId) {
  TLocalDataSet db;
  db.SetDatabasePath(Reach());
  ASSERT_TRUE(db.Connect());
  db.StartEdit();
  ASSERT_TRUE(db.ExecSQL("UPDATE FAT SET CLUSTERDATA = 'PK-damaged' WHERE FORMID = " + std::to_string(formId)));
  db.CommitEdit();
}

int LifecycleTest::LockRows(int32_t formId) {
  // A negative formId drops the WHERE clause and counts every lock row; an answer that is not a
  // number gives -1.
  return StrToIntDef(IsqlValues(Reach(), "SELECT COUNT(*) FROM LOCKINFO" +
                                           (formId < 0 ? std::string() : " WHERE ID_LOCKINFO = " + std::to_string(formId)) +
                                           ";")
                         .at(0),
                     -1);
}

int LifecycleTest::JournalRows(int type) {
  return StrToIntDef(IsqlValues(Reach(), "SELECT COUNT(*) FROM Journal WHERE JnType = " + std::to_string(type) + ";").at(0),
                     -1);
}

void LifecycleTest::PendingWarning() {
  BreakOutput();
  Command("mniSaveAsDraft");
  Event("FormSaveAs_btnSaveAsSave_OnClick", {{"edtRefNo.Text", "REF-2"}});
  const TEntries warning = Step({{"ModalResult", "1"}});
  // The box's text must start with "Warning<|>", and no transaction may be open while the box
  // waits.
  ASSERT_EQ(ValueOf(warning, "Client._ShowMessage").rfind("Warning<|>", 0), 0u) << Lines(warning);
  ASSERT_FALSE(user_->Connection()->InEdit());
}

std::string LifecycleTest::Reach() const {
  // For example, port 3051 gives "localhost/3051:" followed by the path.
  return serving_ ? "localhost/" + std::to_string(port_) + ":" + path_ : path_;
}

int LifecycleTest::ServeThroughPrivateServer() {
  // The server holds the file for itself: the test's own connection lets
  // it go first and comes back through the server.
  db_.reset();
  const int port = StartServer(ServerState());
  // When the start fails, serving_ stays false and Reach() keeps using the file.
  if (port <= 0) return 0;
  serving_ = true;
  port_ = port;
  db_ = DbTest::Open(Reach());
  // A server just started on a loaded machine may leave its first opens
  // unanswered longer than a test's short request time-out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!db_->Connect()) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "the private server on port " << port << " took no connection within 30 s (see the log)";
      return 0;
    }
    // Each failed connect waits out the client's hold-off for up to 5 s, then pauses 200 ms before
    // the next try.
    db_->WaitOutHoldOff(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Points the home's production database at the server, so sessions opened from here on reach it
  // there.
  WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=localhost/" +
            std::to_string(port) + ":" + path_ + "\r\n");
  return port;
}

void LifecycleTest::TearDown() {
  // The server goes first, as at the end of the test's body.
  if (serving_) StopServer(ServerState());
  SaveChainTest::TearDown();
}

}  // namespace kuvo::test
