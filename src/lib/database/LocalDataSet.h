#pragma once
// The database connection of one session, with its two transactions:
// "Default" (read_committed, rec_version, nowait, read) for every query while
// no edit runs, and "Edit" (read_committed, rec_version, nowait) for every
// query and statement while the caller's edit runs.
//
// Thread safety: a connection belongs to one session and is used by one
// request at a time; it has no lock of its own. The opens of one database
// (by its path) take turns, one at a time (see LocalDataSetOpen.cpp); opens
// of other databases never wait for them, and no lock of the process is
// held across a call into the client.
//
// Ownership: queries made by NewFullQuery/NewLocalQuery belong to the caller.
// A query still attached when the connection is freed is closed and detached,
// never left pointing at a freed connection.
#include <firebird/Interface.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DatabaseError.h"
#include "DbValue.h"
#include "FirebirdEnv.h"
#include "FbClient_internal.h"
#include "Transaction.h"

namespace kuvo {

class TCustomLocalQuery;
class TFullQuery;
class TLocalQuery;

// The login of every connection. The password is a setting (never logged);
// the defaults are those of a fresh installation.
struct TDatabaseAccount {
  std::string userName = "SYSDBA";
  std::string password = "masterkey";
};
// Section "Location", keys "DataBaseUser" and "DataBasePassword" of the
// settings file; the defaults above when missing. Read anew on every call.
TDatabaseAccount ReadDatabaseAccount();

// True when path names a database on a Firebird server ("host:path",
// "host/port:path", "inet://..."): not starting with "/" and holding a
// colon. Anything else is a database file, opened by the embedded engine.
bool NamesDatabaseServer(const std::string& path);
// Opens on a server that were given up at their deadline and whose thread
// is still inside the client library (a server or link that stalled the
// handshake): the library's end would wait for them.
int OpensGivenUpUnderWay();

struct TDatabaseOpens;  // what the process knows of one database's opens

class TLocalDataSet {
 public:
  // A closed connection with its two transactions; the account is read from
  // the settings.
  TLocalDataSet();
  // Rolls back a running Edit or Default transaction, closes the attached
  // queries and the connection. A server's attachment is detached apart
  // (DetachReaper.h): the destructor does not wait for the server's answer
  // to the detach. Never throws.
  ~TLocalDataSet();
  TLocalDataSet(const TLocalDataSet&) = delete;
  TLocalDataSet& operator=(const TLocalDataSet&) = delete;

  const std::string& OwnerUID() const { return owner_uid_; }
  void SetOwnerUID(const std::string& uid) { owner_uid_ = uid; }
  // A database file, "host:path", "host/port:path" or an alias; set before the
  // first Connect.
  const std::string& DatabasePath() const { return database_path_; }
  void SetDatabasePath(const std::string& path) { database_path_ = path; }
  const TDatabaseAccount& Account() const { return account_; }
  void SetAccount(const TDatabaseAccount& account) { account_ = account; }

  // True when the database is open. A database file is opened by the
  // embedded engine only, never through a server or the machine's Firebird
  // port; a server's database (NamesDatabaseServer) through the network,
  // once more when the first try fails, unless it got no answer or the
  // server refused the login. Once open, later calls return true without
  // touching the database or any lock, unless the connection was found lost
  // since (see below). A failure is logged (never the password) and gives
  // false; the next call tries again.
  //
  // A server that refused the login: the opens of that database with the
  // same account fail at once, with the server's refusal, for
  // kLoginRefusalHoldOff (a server delays each failed login, and the
  // account of the settings does not change between the opens of a login).
  //
  // Lost connections: when a call fails because the attachment is gone (a
  // network error, the server restarted, the connection or database shut
  // down), every client object of the attachment is dropped and the
  // connection is marked lost. The next Connect, query or transaction opens a
  // new attachment, one attempt per call, and logs one line when it succeeds.
  // The call that found the loss runs again once on the new attachment when
  // the loss undid nothing (its transaction only reads committed rows, or no
  // statement had run in it yet; see Transaction.h), so that the first
  // access after a restart of the server does not fail. Work of the caller's
  // running edit is never replayed: once a statement ran in it, the Edit
  // transaction stays "running" but broken (its statements and CommitEdit
  // raise EDatabaseError) until the caller calls RollbackEdit.
  //
  // A connection logs such a held-off refusal once (the steps of a login
  // each ask for the database); OpenRefusal().retryAt says when it ends.
  bool Connect();
  static constexpr std::chrono::seconds kLoginRefusalHoldOff{60};
  // Why the last failed open was refused, when another holder of the file,
  // the lock folder or the server's refusal of the login was the cause (kind
  // kNone otherwise, and after an open that succeeded): what the user is
  // told beside the log's text.
  const TDatabaseRefusal& OpenRefusal() const { return refusal_; }
  // Open, or lost and to be opened again on next use.
  bool Connected() const { return attachment_ != nullptr || lost_; }
  // Lost, and not opened again yet.
  bool Lost() const { return lost_; }
  // When the next open may ask the server again: after a call of this
  // connection that the watchdog ended, or an open of its database path (by
  // any connection of the process) that found no answer, opens fail at once
  // for HoldOff(), with DatabaseHeldOffMessage.
  std::chrono::steady_clock::time_point HeldOffUntil() const;
  // Sleeps until the hold-off is over, at most bound, and not at all while
  // the program stops; true when it is over (an open may ask the server).
  // For work that must not be dropped for a hold-off alone (the logout's).
  bool WaitOutHoldOff(std::chrono::milliseconds bound);
  // How many calls of this connection failed with the time-out message:
  // ended by the watchdog, or refused during the hold-off, or opens that
  // found no answer. A caller compares it before and after its work to tell
  // a time-out from other failures whatever step it hit.
  uint64_t TimeOuts() const { return time_outs_; }
  // What the last of those failures said (the time-out, or the hold-off
  // with its seconds left): the text for the user.
  const std::string& TimeOutText() const { return time_out_text_; }
  // Where a call begins, for FoundLostBy.
  struct TCallMark {
    uint64_t timeOuts = 0;
    uint64_t reopens = 0;
    bool lost = false;
  };
  TCallMark MarkCall() const { return {time_outs_, reopens_, lost_}; }
  // After a call begun at mark failed: true when the call found the
  // connection lost, not for want of an answer (a server that does not
  // answer is not asked again), on a connection neither known lost before
  // nor opened anew during the call. Work whose transaction MayBeginAgain
  // then runs again, once, on a new connection.
  bool FoundLostBy(const TCallMark& mark) const {
    return lost_ && !mark.lost && time_outs_ == mark.timeOuts && reopens_ == mark.reopens;
  }
  // How often a lost connection was opened again: the locks of the lost
  // attachment may belong to another holder since (see ProveLock).
  uint64_t Reopens() const { return reopens_; }

  void StartEdit();     // starts Edit unless it runs
  void CommitEdit();    // commits Edit if it runs
  void RollbackEdit();  // rolls Edit back if it runs
  bool InEdit() const { return edit_.InTransaction(); }
  TTransaction& DefaultTransaction() { return default_; }
  TTransaction& EditTransaction() { return edit_; }

  // Sets the query's database to this connection and its transaction to Edit
  // while an edit runs, else to Default.
  void AttachQuery(TCustomLocalQuery& query);
  // nullptr when attaching fails (the error is swallowed).
  std::unique_ptr<TFullQuery> NewFullQuery();
  // Errors reach the caller.
  std::unique_ptr<TLocalQuery> NewLocalQuery();

  // Runs one statement in Edit: inside the caller's edit it neither commits
  // nor rolls back; otherwise in an edit of its own, committed on success and
  // rolled back on failure. False (and a log line) on any error.
  bool ExecSQL(const std::string& sql);
  // True when the login switch (UDISABLED of the EUSERS row with UID 0) reads
  // "0". Errors reach the caller.
  bool IsLoginEnabled();
  // The next value of the generator "GEN_" + tableName; -1 on any error, for
  // a table name outside [A-Za-z0-9_$], or without a row. keyField is ignored.
  int32_t NextId(const std::string& tableName, const std::string& keyField);

  // Record locks in the table lockinfo, taken through PROC_SETLOCKINFO and
  // committed at once in a transaction of their own. Every value is a bound
  // parameter.
  //
  // Taking a lock is atomic: the procedure writes the row only when there is
  // none or when this connection's LockOwner() holds it already (its text is
  // then replaced), and reports whether it did. Of several sessions racing
  // for one object exactly one gets it. False when another holder has the
  // lock, when the lock text is longer than kMaxLockText, or on any error
  // (logged).
  bool LockObject(int lockId, const std::string& lockName, int opType,
                  const std::string& holder, const std::string& data);
  bool UnlockObject(int lockId, const std::string& lockName);  // own transaction; this owner's row only
  // What ProveLock found: the row names LockOwner(); another holder has it
  // (or there is none); the check could not run.
  enum class TLockProof { Held, Lost, Failed };
  // Inside the running Edit transaction: Held when the lock row still names
  // LockOwner(), which then names this attachment again. The row stays
  // written by the edit until it ends, so no other holder can take the lock
  // between this check and the edit's commit. Failed without a running edit
  // or on any error, such as another holder writing the row right now
  // (logged; the caller rolls its edit back).
  TLockProof ProveLock(int lockId, const std::string& lockName);
  // What a lock check found.
  enum class TLockState { Free, Locked, ReadFailed };
  // Free when no lock row exists (holder left unchanged); Locked with holder
  // := the lock text as ReadLockInfo gives it; ReadFailed when the row could
  // not be read: holder := "" and the error goes to the log, never into
  // holder.
  TLockState CheckObjectLock(int lockId, const std::string& lockName, std::string& holder);
  // CheckObjectLock() == Free: a failed read is reported as a lock with an
  // empty holder, so that nobody takes a lock the database could not show.
  bool IsObjectFree(int lockId, const std::string& lockName, std::string& holder);
  // When the lock's holder took it ("YYYY-MM-DD HH:MM", the database
  // server's clock); "" without a row or time, or on an error (logged).
  std::string LockSince(int lockId, const std::string& lockName);
  // The lock text, without its first line ("OpType=...") and, for "FORMS",
  // the next line too; the stored text unchanged when raw. "" without a row
  // and when reading fails (the error is logged).
  void ReadLockInfo(int lockId, const std::string& lockName, bool raw, std::string& text);
  // True when the lock text attr was written for LockOwner(); false when
  // another holder has the lock or on an error (logged).
  bool SetLockInfo(int lockId, const std::string& lockName, const std::string& holder,
                   const std::string& attr);
  bool CheckFormsLock(int formId, std::string& holder);
  bool LockForms(int formId, int opType, const std::string& holder, const std::string& data);
  // Whether the last lock that was refused failed for want of an answer
  // (a database error, a time-out) rather than for another holder.
  bool LockFailedOnError() const { return lock_error_; }
  bool UnlockForms(int formId);
  TLockProof ProveForms(int formId);
  // Who holds the locks this connection takes: OwnerUID() when set (so that
  // a session's private connections count as the session), else a random
  // token of this connection.
  std::string LockOwner() const;
  // The longest lock text ("OpType=" line and data) LockObject stores.
  static constexpr size_t kMaxLockText = 1 << 20;

  // The client's attachment; nullptr while closed.
  Firebird::IAttachment* Attachment() const { return attachment_; }

 private:
  friend class TTransaction;
  friend class TCustomLocalQuery;
  void AddTransaction(TTransaction* t) { transactions_.insert(t); }
  void RemoveTransaction(TTransaction* t) { transactions_.erase(t); }
  void AddQuery(TCustomLocalQuery* q) { queries_.insert(q); }
  void RemoveQuery(TCustomLocalQuery* q) { queries_.erase(q); }
  // One attach of name; embedded: by the embedded engine only. An open on a
  // server that has not ended by its deadline (the request time-out, or the
  // stop's) is given up: EDatabaseError with isc_cancelled; one beside an
  // open of the database that then found no answer is given up with null.
  Firebird::IAttachment* Attach(const std::string& name, bool embedded);
  // Opens the attachment, or throws EDatabaseError (see Connect).
  void OpenAttachment();
  // REQUIRES: the database's open turn taken.
  void OpenEmbedded();
  void OpenOnServer(TDatabaseOpens& opens);
  // After an open refused for the account: remembered for the database,
  // and thrown.
  [[noreturn]] void RefuseLogin(TDatabaseOpens& opens, const EDatabaseError& error);
  // After an open that got no answer: the database held off, logged, and
  // the time-out thrown.
  [[noreturn]] void HoldOffUnanswered(TDatabaseOpens& opens, const EDatabaseError& error,
                                      std::chrono::steady_clock::time_point start);
  // Throws the refusal when this connection or its database is held off,
  // or the database refused this account a moment ago.
  void RefuseHeldOff(const TDatabaseOpens& opens);
  // Counts a failure for want of an answer and gives its error.
  EDatabaseError TimeOut(const std::string& text);
  // Opens a new attachment when the connection was found lost; EDatabaseError
  // when that fails (the connection stays lost for the next call).
  void EnsureAttached();
  // Drops every client object of a lost attachment (never a C++ object: a
  // query whose call noticed the loss may still be on the stack) and marks
  // the connection lost. Never throws.
  void ConnectionLost();
  // The same for the error that said so; a call that the watchdog ended
  // holds the next open off for HoldOff().
  void ConnectionLost(const EDatabaseError& error);
  // For a rollback of `ending` that was refused (not sent): on a server the
  // connection's socket is cut and the attachment goes to the reaper with
  // every transaction still running on it (the server rolls them back when
  // the socket closes; released here, a running
  // transaction's client object would send its rollback and wait for the
  // answer without a bound), and the connection counts as lost: the next
  // call opens a new one. `ending` is then over, not broken. False (nothing
  // done) for the embedded engine, whose release waits for nothing outside
  // the process. Never throws.
  bool HandOverRefusedRollback(TTransaction& ending);
  // Closes the attachment; a server's is detached apart, after the running
  // transactions handed over (embedded: none are).
  void Disconnect(std::vector<Firebird::ITransaction*> running = {});
  // Runs sql with the named values bound, like ExecSQL; errors propagate.
  void RunInEdit(const std::string& sql, const std::map<std::string, TDbValue>& params);
  // The lock row's text; false when there is none. Errors propagate.
  bool ReadLockRow(int lockId, const std::string& lockName, std::string& text);
  void LogError(const std::string& operation, const std::string& message) const;

  std::string owner_uid_;
  std::string database_path_;
  TDatabaseAccount account_;
  bool opened_ = false;
  bool lost_ = false;  // the attachment went away; reopened on next use
  uint64_t reopens_ = 0;  // lost attachments replaced by a new one
  uint64_t time_outs_ = 0;  // see TimeOuts
  std::string time_out_text_;  // see TimeOutText
  TDatabaseRefusal refusal_;  // why the last open failed, when known
  bool lock_error_ = false;   // see LockFailedOnError
  bool embedded_ = false;     // the attachment is the embedded engine's
  static constexpr std::chrono::seconds kReopenHoldOff{5};
  // How long an open of a server's database waits for the one before it
  // (an open over a slow link takes a few round trips).
  static constexpr std::chrono::seconds kServerOpenTurnWait{2};
  // kReopenHoldOff, or the request time-out when that is shorter: a wait
  // bounded by the time-out (the logout's) always outlasts a hold-off.
  static std::chrono::milliseconds HoldOff();
  std::chrono::steady_clock::time_point held_off_until_{};  // no open before
  // The end of the login refusal this connection logged last; the current
  // open's refusal is that one, logged already (see Connect).
  std::chrono::steady_clock::time_point told_refusal_until_{};
  bool quiet_refusal_ = false;
  std::string lock_token_;  // LockOwner() without OwnerUID
  Firebird::IAttachment* attachment_ = nullptr;
  fb::TStatus status_;
  std::set<TTransaction*> transactions_;   // every transaction on this connection
  std::set<TCustomLocalQuery*> queries_;   // every query attached to it
  TTransaction default_;
  TTransaction edit_;
  // Prepared generator statements by table name, so that NextId does not
  // prepare again on every call. Freed before the connection closes.
  std::map<std::string, std::unique_ptr<TLocalQuery>> generators_;
  // ProveLock's prepared UPDATE, made on its first use; freed likewise.
  std::unique_ptr<TLocalQuery> prove_lock_;
};

}  // namespace kuvo
