#pragma once
// A Firebird transaction with the parameter words of a transaction parameter
// block ("read_committed", "rec_version", "nowait", "read", ...).
//
// Ownership: the transaction does not own its connection or queries. A
// transaction freed after its connection only forgets it. Queries register
// while they hold an open cursor in the transaction (closed before it ends)
// and while it is their transaction (detached when it is freed).
//
// A transaction still running when it is freed is rolled back: a destructor
// never commits work whose success nobody confirmed.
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

  bool InTransaction() const { return handle_ != nullptr; }
  // EDatabaseError when the connection is not open or the server refuses;
  // ELogicError when already running.
  void StartTransaction();
  // Closes the queries open in the transaction, then commits. When the commit
  // fails the transaction keeps running (the caller rolls it back).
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
  // back) and forgets the connection. Never throws.
  void ConnectionClosing();
  std::vector<unsigned char> BuildTpb() const;

  TLocalDataSet* database_;  // not owned
  std::string name_;
  std::vector<std::string> params_;
  Firebird::ITransaction* handle_ = nullptr;
  std::set<TCustomLocalQuery*> queries_;  // queries with an open cursor here
  std::set<TCustomLocalQuery*> users_;    // queries whose transaction this is
  fb::TStatus status_;
};

}  // namespace kuvo
