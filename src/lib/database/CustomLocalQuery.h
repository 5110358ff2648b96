#pragma once
// A query on a TLocalDataSet that follows the connection's transaction rule:
// before it opens or executes, and whenever its text, parameters or
// connection change, a query on the connection's Default or Edit transaction
// (or on none) moves to Edit while an edit runs and back to Default when none
// runs; a query on any other transaction stays there.
//
// Rows are fetched on demand and kept, so the query can be walked back and
// forth. Texts and blobs pass unchanged (no character-set translation).
//
// Ownership: the query does not own its connection or transaction. It
// registers with the connection, which closes and detaches it when the
// connection is freed first; a transaction closes it before it ends. Not
// thread-safe: a query belongs to one session.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DbValue.h"
#include "Field.h"
#include "Param.h"
#include "RecordBuffer.h"
#include "SqlParams.h"
#include "Statement_internal.h"

namespace kuvo {

class TLocalDataSet;
class TTransaction;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

class TCustomLocalQuery {
 public:
  TCustomLocalQuery();
  virtual ~TCustomLocalQuery();  // closes and detaches; never throws
  TCustomLocalQuery(const TCustomLocalQuery&) = delete;
  TCustomLocalQuery& operator=(const TCustomLocalQuery&) = delete;

  TLocalDataSet* Database() const { return database_; }
  // Closes the query and frees its prepared statement when the connection
  // changes; the transaction is chosen anew by the transaction rule.
  void SetDatabase(TLocalDataSet* database);
  TTransaction* Transaction() const { return transaction_; }
  void SetTransaction(TTransaction* transaction);  // closes the query when it changes
  void SyncTransaction();

  const std::string& SQLText() const { return sql_; }
  // Closes and unprepares; parameters of the new text keep the values of
  // parameters of the same name.
  void SetSQLText(const std::string& text);

  TParams& Params() { return params_; }
  TParam& ParamByName(std::string_view name) { return params_.ParamByName(name); }
  TParam* FindParam(std::string_view name) { return params_.FindParam(name); }

  // Prepares in the query's transaction (started when it is not running).
  void Prepare();
  bool Prepared() const { return statement_.Prepared(); }

  void Open();
  void Close();  // never throws
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool active) { active ? Open() : Close(); }
  // Runs a statement that gives no rows (closes the query first).
  void ExecSQL();
  // Rows changed by the last ExecSQL; -1 before one or for a select. Asked
  // of the server on demand (a round trip on a remote connection).
  int64_t RowsAffected();
  // True when the prepared statement is a searched UPDATE or DELETE.
  bool IsUpdateOrDelete() const;

  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  bool IsEmpty() const { return rows_.empty(); }
  void First();
  void Next();
  void Prior();
  void Last();  // fetches every row
  int RecNo() const { return cur_ + 1; }  // 0 without a current record
  int RecordCount() const { return static_cast<int>(rows_.size()); }  // fetched so far
  void FetchAll();
  // One-way reading: Next drops the records before the new current one, so
  // that walking a large result holds one record at a time (blobs included).
  // Prior and First then reach only the records still held.
  bool UniDirectional() const { return uni_directional_; }
  void SetUniDirectional(bool v) { uni_directional_ = v; }

  TDataSetState State() const { return state_; }

  // The fields of the prepared statement, in select-list order; names are the
  // select list's aliases (a repeated name gets "1", "2", ... appended).
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int index) { return *fields_.at(static_cast<size_t>(index)); }
  TField* FindField(std::string_view name);
  TField& FieldByName(std::string_view name);  // ELogicError when absent
  // Changes whenever the fields are made anew or dropped.
  uint64_t FieldsVersion() const { return fields_version_; }

  // The value of a field in the current record (the edit buffer while editing
  // or inserting); null without a current record.
  const TDbValue& CurrentValue(int index) const;
  // Stores a converted field value; ELogicError unless editing or inserting.
  virtual void SetFieldValue(TField& field, TDbValue value);

 protected:
  // Before an inactive query opens, ahead of connecting and preparing.
  virtual void DoBeforeOpen() {}
  virtual void DoAfterOpen() {}
  virtual void DoBeforeClose() {}
  // Before navigation; a dataset with pending changes posts them here.
  virtual void CheckBrowseMode() {}
  // Connects, starts the transaction (anew when its connection was lost and
  // it may begin again) and prepares; returns the transaction.
  TTransaction& Activate();

  TRecordBuffer rows_;  // fetched records
  int cur_ = -1;                             // current record, -1 for none
  bool eof_ = true;
  bool bof_ = true;
  TDataSetState state_ = TDataSetState::dsInactive;
  std::vector<TDbValue> edit_row_;  // the record being edited or inserted
  std::vector<std::unique_ptr<TField>> fields_;

 private:
  friend class TTransaction;
  friend class TLocalDataSet;
  void TransactionEnding() { Close(); }
  void TransactionFreed();  // never throws
  void DatabaseClosing();  // never throws
  // The connection's attachment was lost: drops the cursor and the prepared
  // statement (the client's objects only), keeps the fields, the fetched rows
  // and a record being edited. The statement is prepared again on next use.
  // Never throws.
  void ConnectionLost();
  // Tells the connection when e says it is lost; rethrown by the caller.
  void NoteError(const EDatabaseError& e);
  // Runs step (the activation and the statement's call up to its first
  // answer); when it found the connection lost while the loss undid nothing
  // of the query's transaction (TTransaction::MayBeginAgain), once more on a
  // new connection.
  template <typename Step>
  void RunOnceMoreAfterLoss(Step step);
  void OpenCursorAndFirstRow();
  void Execute();
  // True when the fields are those the prepared statement describes (the
  // same text prepared again after a lost connection).
  bool FieldsMatchColumns() const;
  const std::vector<const TDbValue*>& BoundValues();
  bool FetchOne();
  void CreateFields();
  void ClearFields();
  void StopCursor();

  TLocalDataSet* database_ = nullptr;     // not owned
  TTransaction* transaction_ = nullptr;   // not owned
  TTransaction* cursor_transaction_ = nullptr;  // where the open cursor is registered
  std::string sql_;
  TParsedSQL parsed_;
  std::vector<int> slot_params_;  // the parameter index of each "?"
  std::vector<const TDbValue*> bound_;
  TParams params_;
  fb::TFbStatement statement_;
  uint64_t fields_version_ = 0;
  bool fetched_all_ = true;
  bool executed_ = false;  // ExecSQL ran a statement that counts rows
  bool uni_directional_ = false;
};

}  // namespace kuvo
