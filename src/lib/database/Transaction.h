#pragma once
// A Firebird transaction with the parameter words of a transaction parameter
// block ("read_committed", "rec_version", "nowait", "read", ...; with "wait",
// "lock_timeout=N" bounds a wait for another transaction's lock to N
// seconds).
//
// Ownership: the transaction does not own its connection or queries. A
// transaction freed after its connection only forgets it. Queries register
// while they hold an open cursor in the transaction (closed before it ends)
// and while it is their transaction (detached when it is freed).
//
// A transaction still running when it is freed is rolled back: a destructor
// never commits work whose success nobody confirmed.
//
// When the connection is lost while the transaction runs, the server has
// rolled it back. The transaction is then "broken": it still counts as
// running, so that its owner learns of the failure instead of a later
// statement silently starting a new one; every query in it fails, Commit
// raises, and Rollback ends it. The connection's own Default transaction (it
// only reads) is not broken: it just ends.
//
// A transaction whose loss undid nothing may begin again on the new
// connection: one that only reads committed rows, or one in which no
// statement has run yet (its first statement found the loss). The
// statement that found the loss then runs again, once (see
// TCustomLocalQuery); a transaction in which a statement may have written,
// or whose commit was sent, never begins again unseen.
#include <firebird/Interface.h>

#include <set>
#include <string>
#include <vector>

#include "FbClient_internal.h"

namespace kuvo {

class TLocalDataSet;
class TCustomLocalQuery;

class TTransaction {
 public:
  // params: the words above; an unknown word raises ELogicError at start.
  TTransaction(TLocalDataSet* database, std::string name, std::vector<std::string> params);
  ~TTransaction();  // rolls back when running; never throws
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Params() const { return params_; }
  TLocalDataSet* Database() const { return database_; }

  bool InTransaction() const { return handle_ != nullptr || broken_; }
  // Running on a connection that was lost since it started (see above).
  bool Broken() const { return broken_; }
  // EDatabaseError when the transaction is broken.
  void CheckNotBroken() const;
  // EDatabaseError when the connection is not open or the server refuses;
  // ELogicError when already running. A start that finds the connection
  // lost (not for want of an answer) is made once more on a new connection.
  void StartTransaction();
  // Whether the loss of the connection would undo nothing of it (see above).
  bool MayBeginAgain() const { return !ran_ || reads_committed_only_; }
  // Closes the queries open in the transaction, then commits. When the commit
  // fails the transaction keeps running (the caller rolls it back); a broken
  // transaction always fails to commit.
  void Commit();
  // Closes the queries, then rolls back. Ends the transaction even when the
  // server cannot be reached (the server drops it with the connection).
  void Rollback();

  // The client's handle; nullptr when not running.
  Firebird::ITransaction* Handle() const { return handle_; }

 private:
  friend class TCustomLocalQuery;
  friend class TLocalDataSet;
  void AddQuery(TCustomLocalQuery* query) { queries_.insert(query); }
  void RemoveQuery(TCustomLocalQuery* query) { queries_.erase(query); }
  void AddUser(TCustomLocalQuery* query) { users_.insert(query); }
  void RemoveUser(TCustomLocalQuery* query) { users_.erase(query); }
  void CloseQueries();
  // Called by the connection before it closes: ends the transaction (rolling
  // back) and forgets the connection. With handOver, a running
  // transaction's handle goes there instead of being rolled back here: the
  // detach of a server's connection rolls it back apart (DetachReaper.h),
  // since a rollback waits for the server's answer like the detach. Never
  // throws.
  void ConnectionClosing(std::vector<Firebird::ITransaction*>* handOver = nullptr);
  // Called by the connection when its attachment was lost: drops the client's
  // handle without a call to the server and forgets the open queries (they
  // keep their rows). A running transaction other than the connection's
  // Default transaction becomes broken. Never throws.
  void ConnectionLost();
  // Called by the connection that hands its attachment to the reaper
  // (TLocalDataSet::HandOverRefusedRollback): the running handle goes to
  // running (which has room for it), the open queries are forgotten, and the
  // transaction becomes broken as after a loss, unless it is the one
  // `ending`. Never throws.
  void HandOverRunning(std::vector<Firebird::ITransaction*>& running, bool ending);
  // Tells the connection when e says it is lost; rethrown by the caller.
  void NoteError(const EDatabaseError& e);
  // A statement of a query ran in it (got its answer).
  void StatementRan() { ran_ = true; }
  // A broken transaction that MayBeginAgain starts anew on the open
  // connection; it stays broken when the start fails.
  void BeginAgain();
  void Begin();  // one start, without the second try
  // The connection's attachment; nullptr without one.
  Firebird::IAttachment* Attachment() const;
  std::vector<unsigned char> BuildTpb() const;

  TLocalDataSet* database_;  // not owned
  std::string name_;
  std::vector<std::string> params_;
  Firebird::ITransaction* handle_ = nullptr;
  bool broken_ = false;
  bool ran_ = false;  // a statement ran since the start (see MayBeginAgain)
  bool reads_committed_only_ = false;  // "read" and "read_committed"
  std::set<TCustomLocalQuery*> queries_;  // queries with an open cursor here
  std::set<TCustomLocalQuery*> users_;    // queries whose transaction this is
  fb::TStatus status_;
};

}  // namespace kuvo
