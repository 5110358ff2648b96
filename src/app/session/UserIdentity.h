#pragma once
// The two session classes between the framework's TServerUser and the
// filing editor's TUser:
//  - TZrtUser gives a session its own database connection, the identity of
//    the logged-in user (table eusers), the login and logout rows of table
//    Journal, and the lock of the form it edits ("FORMS" locks of the
//    connection) with the message shown when another session holds it;
//  - TOrgUser adds the user's organisation.
//
// Locks. A session releases only locks it wrote: UnlockForm does nothing for
// a form this session did not lock, so that a session that opened a form
// read-only (another editor held it) never removes the other's lock. The
// lock rows name their owner (the connection's OwnerUID: the session's UID
// and a token of this process), so the database refuses a lock another
// session holds.
//
// Failures. The database work here never raises to the caller: a user id
// without a row, a lost or unreachable database give the neutral results
// described per operation and a line in the extended log.
//
// Ownership: the connection and the dictionary belong to the session (made
// by OpenConnection, freed by FreeConnection or the logout). REQUIRES for
// every operation: the session lock held (or the postponed initialisation).
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AppIds.h"
#include "JournalRowFate.h"
#include "LocalDataSet.h"
#include "ServerUser.h"

namespace kuvo {

class TFQDataBase;

// The longest user-info text a journal row keeps (the column's size).
inline constexpr size_t kJournalDescriptionMax = 1000;

class TZrtUser : public TServerUser {
 public:
  // Registers the handler "ExportXmlToFileComplete".
  TZrtUser();
  ~TZrtUser() override;

  // A new connection (owner: this session) for the database path; nothing
  // is opened yet. A connection made before is freed first.
  void OpenConnection(const std::string& databasePath);
  // Frees the dictionary, then the connection.
  void FreeConnection();
  TLocalDataSet* Connection() const { return connection_.get(); }
  // The data dictionary of the connection for today, made on first use
  // (which opens the connection); nullptr without a connection or when it
  // cannot be made (logged; the next call tries again).
  TFQDataBase* DataBase();

  // The framework's logout, then FreeConnection.
  void OnClientDone() override;

  // The user's row of eusers: UserID, UserLogin and UserFullName. Without a
  // connection, without a row or on an error nothing changes (a log line).
  // True when the database answered: the row was read, or it has no row of
  // uid (UserID stays kNoUserID); false when it could not be asked or
  // failed (not open, lost, no answer, short of memory, an error).
  virtual bool LoadUser(int32_t uid);
  int32_t UserID() const { return user_id_; }
  std::string UserLogin() const;
  std::string UserFullName() const;

  // The framework's text; " (Qor login: <full name>)" appended when the full
  // name is not empty. Thread-safe: administration reads it without the
  // session lock.
  std::string UserInfo() const override;

  // Login lines to the session's logs, then the login row of the journal;
  // false when the row could not be written (logged).
  bool LogLogin(const std::string& softwareVersion, int32_t journalNumber);
  // One row of table Journal (type 0 login with the user-info text, 1 logout
  // with none), in the caller's edit when one runs, else in one of its own.
  // Failures are logged and swallowed.
  // False when the row could not be written (logged). A login row whose
  // commit got no answer is looked for on a new connection
  // (JournalRowCommitted): true when it is stored; false when it is not, or
  // when that cannot be told (the log names the row's transaction).
  bool WriteJournalRecord(int32_t type, int32_t journalNumber);

  // True when no session holds the form's lock. Otherwise false and
  // LockInfo() holds the holder's lines; when the lock could not be read,
  // false, an empty LockInfo() and LockReadFailed(). True for a negative id.
  bool IsFormFree(int32_t formId);
  // Takes the form's lock for this session in a transaction of its own,
  // committed at once; the connection's Edit transaction is never started,
  // committed or rolled back here. The lock text and then LockInfo() are
  // this session's user information. True at once for a negative id; false
  // when another session holds the lock (LockInfo() keeps the holder found
  // last) or on an error (logged). formType is not used.
  bool LockForm(int32_t formId, int32_t formType, int32_t operation, const std::string& referenceNumber);
  // Whether the last LockForm that failed found no answer (the database
  // down, busy or timed out) rather than another holder.
  bool LockUnanswered() const { return lock_unanswered_; }
  // Removes the form's lock if this session took it, in a transaction of
  // its own like LockForm. True for a negative id and for a form this
  // session holds no lock of (nothing is touched); false after an error.
  bool UnlockForm(int32_t formId);
  // Whether this session holds the form's lock (as far as it took it).
  bool HoldsFormLock(int32_t formId) const { return locked_forms_.count(formId) > 0; }
  // Inside the connection's running Edit transaction, before a store: Held
  // when the form's lock row still names this session (and names its
  // current attachment again); the edit keeps the row until it ends, so the
  // proof holds up to its commit. A row that went with the attachment the
  // session had before its connection was opened again is taken again
  // first, as RetakeFormLocks does (kept only while KeepRetakenLock says
  // so). Lost when another holder has it (the lock then counts as lost:
  // FormLockLost) or the form changed meanwhile (given up, and told);
  // Failed when the check could not run. Unless Held, the caller rolls its
  // edit back and stores nothing.
  TLocalDataSet::TLockProof ProveFormLock(int32_t formId);
  // After the connection was opened again following a loss (another holder
  // may have taken the locks of the lost attachment): every lock this
  // session holds is taken again; one that cannot be is lost
  // (FormLockLost), one taken again is kept only while KeepRetakenLock
  // says so (another session may have held it meanwhile, saved and left).
  // Nothing when the connection was not reopened since the last call, and
  // nothing yet while the session's own edit runs (its lock rows may be
  // written in it). Never throws.
  void RetakeFormLocks();
  // Whether a lock taken again after it lapsed may be kept; false when the
  // form changed meanwhile, and then the lock was given up already. This
  // class knows no versions: true.
  virtual bool KeepRetakenLock(int32_t /*formId*/) { return true; }
  // A lock this session held belongs to another holder now (or cannot be
  // written): the holder is read and the lock box queued, read-only.
  virtual void FormLockLost(int32_t formId);
  // Every form whose lock this session holds.
  std::vector<int32_t> HeldFormLocks() const { return {locked_forms_.begin(), locked_forms_.end()}; }
  // The program's stop removed every lock row of this run: the session
  // holds none any more (nothing is written).
  void ForgetFormLocks() { locked_forms_.clear(); }
  // Whether the connection exists and is open (opened now when it is not);
  // logs why not, under `where`.
  bool EnsureConnected(const char* where);
  // Queues the warning that the form is locked, naming the holder of the
  // last IsFormFree and, when its row has it, since when ("<holder> (since
  // YYYY-MM-DD HH:MM)"; nobody after a failed read).
  void ShowLockMessage(bool readOnly);
  const std::string& LockInfo() const { return lock_info_; }
  // The holder as the lock box names it: the trimmed LockInfo() and, when
  // known, " (since YYYY-MM-DD HH:MM)"; "" after a failed read.
  std::string LockHolderText() const;
  bool LockReadFailed() const { return lock_read_failed_; }

  // The export chains' next step (the Cache value "ExportStep"): a step
  // names the one its reply asks the client for, and a step runs only when
  // it is the one named, clearing it. A chain's end (done, failed,
  // cancelled) leaves nothing named, so a replayed or out-of-order answer
  // does nothing (a log line). "ExportXmlToFileComplete" is such a step.
  void ExpectExportStep(const std::string& step);
  bool TakeExportStep(const std::string& step);

 private:
  void ExportXmlToFileComplete(TServerUser& user);
  // The row's columns; false without a row. Errors propagate.
  bool ReadUserRow(int32_t uid);
  // After the login row's commit got no answer: whether the row is stored
  // (JournalRowCommitted); false, logged with the ids, when that cannot be
  // told.
  bool LoginRowStored(const TRowWriter& writer);

  std::unique_ptr<TLocalDataSet> connection_;
  std::unique_ptr<TFQDataBase> database_;  // freed before connection_
  int32_t user_id_;
  // Leaf lock: guards the two names, which UserInfo reads on other threads.
  mutable std::mutex names_lock_;
  std::string user_login_;
  std::string user_full_name_;
  std::string lock_info_;
  bool lock_read_failed_ = false;
  std::string lock_since_;  // when the holder found by IsFormFree took the lock; "" unknown
  std::set<int32_t> locked_forms_;  // forms whose lock this session wrote
  uint64_t seen_reopens_ = 0;       // the connection's Reopens() the locks were last taken for
  bool lock_unanswered_ = false;  // see LockUnanswered
};

class TOrgUser : public TZrtUser {
 public:
  TOrgUser();
  ~TOrgUser() override;

  // The inherited LoadUser, then OrgUID from the user's parent row (left
  // unchanged without one or on an error, logged). False when either read
  // failed.
  bool LoadUser(int32_t uid) override;
  int32_t OrgUID() const { return org_uid_; }

 private:
  int32_t org_uid_;
};

// Runs the INSERT of one Journal row (type 0 login with info, 1 logout
// without) in the caller's running transaction (the caller ends it), and
// logs the row. Errors propagate.
void InsertJournalRow(TTransaction& transaction, int32_t userId, int32_t journalNumber, int32_t type,
                      const std::string& info);
// The statement of InsertJournalRow, and the setting of its parameters (and
// the row's log line) on a query prepared with it, for a caller that
// executes it for several rows.
extern const char* const kJournalInsertSql;
void BindJournalRow(TLocalQuery& query, int32_t userId, int32_t journalNumber, int32_t type,
                    const std::string& info);

// For tests: run right before the commit of a login row (its transaction's
// numbers read); nullptr for none.
void SetLoginRowCommitHookForTesting(void (*hook)());

// The owner text of a session's locks: "<UID>@<run token>" (LockOwners.h),
// so that sessions of two server processes on one database never share an
// owner and a later run of this home knows the rows an earlier one left.
std::string SessionLockOwner(const std::string& uid);

}  // namespace kuvo
