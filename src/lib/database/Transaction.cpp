#include "Transaction.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "CustomLocalQuery.h"
#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "Errors.h"
#include "LocalDataSet.h"

namespace kuvo {

using Firebird::FbException;

TTransaction::TTransaction(TLocalDataSet* database, std::string name,
                           std::vector<std::string> params)
    : database_(database), name_(std::move(name)), params_(std::move(params)) {
  auto has = [this](const char* word) { return std::find(params_.begin(), params_.end(), word) != params_.end(); };
  reads_committed_only_ = has("read") && has("read_committed");
  if (database_) database_->AddTransaction(this);
}

TTransaction::~TTransaction() {
  ConnectionClosing();
  std::set<TCustomLocalQuery*> users;
  users.swap(users_);
  for (TCustomLocalQuery* q : users) q->TransactionFreed();
}

void TTransaction::ConnectionClosing(std::vector<Firebird::ITransaction*>* handOver) {
  if (handle_ && handOver) {
    try {
      CloseQueries();
      handOver->push_back(handle_);
      handle_ = nullptr;
    } catch (...) {
      // No room to hand it over: rolled back below.
    }
  }
  if (handle_) {
    try {
      Rollback();
    } catch (const std::exception&) {
      // Rollback ends the transaction even when the server is gone.
    }
  }
  if (database_) database_->RemoveTransaction(this);
  database_ = nullptr;
}

std::vector<unsigned char> TTransaction::BuildTpb() const {
  static const std::map<std::string, unsigned char> kWords = {
      {"consistency", isc_tpb_consistency}, {"concurrency", isc_tpb_concurrency},
      {"read_committed", isc_tpb_read_committed}, {"rec_version", isc_tpb_rec_version},
      {"no_rec_version", isc_tpb_no_rec_version}, {"wait", isc_tpb_wait},
      {"nowait", isc_tpb_nowait}, {"read", isc_tpb_read}, {"write", isc_tpb_write}};
  std::vector<unsigned char> tpb;
  if (params_.empty()) return tpb;  // the server's default: concurrency, write, wait
  tpb.push_back(isc_tpb_version3);
  for (const std::string& word : params_) {
    if (word.rfind("lock_timeout=", 0) == 0) {
      // Seconds a wait for another transaction's lock lasts at most.
      const std::string value = word.substr(13);
      if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
        throw ELogicError("Bad transaction parameter \"" + word + "\"");
      const int seconds = std::stoi(value);
      tpb.insert(tpb.end(), {isc_tpb_lock_timeout, 2, static_cast<unsigned char>(seconds & 0xff),
                             static_cast<unsigned char>(seconds >> 8)});
      continue;
    }
    auto it = kWords.find(word);
    if (it == kWords.end()) throw ELogicError("Unknown transaction parameter \"" + word + "\"");
    tpb.push_back(it->second);
  }
  return tpb;
}

void TTransaction::NoteError(const EDatabaseError& e) {
  if (e.ConnectionLost() && database_) database_->ConnectionLost(e);
}

void TTransaction::CheckNotBroken() const {
  if (broken_)
    throw EDatabaseError("The connection to the database was lost; transaction " + name_ +
                         " was rolled back by the server");
}

void TTransaction::ConnectionLost() {
  queries_.clear();  // the queries drop their cursors themselves and keep their rows
  if (!handle_) return;
  handle_->release();  // the server is gone: drop the client's object only
  handle_ = nullptr;
  broken_ = !database_ || this != &database_->DefaultTransaction();
}

void TTransaction::HandOverRunning(std::vector<Firebird::ITransaction*>& running, bool ending) {
  queries_.clear();  // the queries dropped their cursors with the connection
  if (!handle_) return;
  running.push_back(std::exchange(handle_, nullptr));
  broken_ = !ending && (!database_ || this != &database_->DefaultTransaction());
}

void TTransaction::StartTransaction() {
  if (InTransaction()) throw ELogicError("Transaction " + name_ + " is already active");
  if (!database_) throw EDatabaseError("Database not connected");
  const TLocalDataSet::TCallMark mark = database_->MarkCall();
  try {
    Begin();
  } catch (const EDatabaseError&) {
    // Nothing was begun on the lost attachment: begun on a new one.
    if (!database_ || !database_->FoundLostBy(mark)) throw;
    Begin();
  }
}

void TTransaction::Begin() {
  RefuseDatabaseWorkWithoutMemory();
  database_->EnsureAttached();
  if (!database_->Attachment()) throw EDatabaseError("Database not connected");
  std::vector<unsigned char> tpb = BuildTpb();
  try {
    fb::WatchedCall(database_->Attachment(), [&] {
      handle_ = database_->Attachment()->startTransaction(
          status_(), static_cast<unsigned>(tpb.size()), tpb.empty() ? nullptr : tpb.data());
    });
  } catch (const EDatabaseError& error) {
    NoteError(error);
    throw;
  }
  ran_ = false;
}

void TTransaction::BeginAgain() {
  if (!broken_ || !MayBeginAgain() || !database_) return;
  broken_ = false;
  try {
    Begin();
  } catch (...) {
    broken_ = handle_ == nullptr;
    throw;
  }
}

Firebird::IAttachment* TTransaction::Attachment() const {
  return database_ ? database_->Attachment() : nullptr;
}

void TTransaction::CloseQueries() {
  std::set<TCustomLocalQuery*> queries;
  queries.swap(queries_);
  for (TCustomLocalQuery* q : queries) q->TransactionEnding();
}

void TTransaction::Commit() {
  if (!InTransaction()) throw ELogicError("Transaction " + name_ + " is not active");
  CheckNotBroken();
  CloseQueries();
  try {
    fb::WatchedCall(Attachment(), [&] { handle_->commit(status_()); });
  } catch (const EDatabaseError& error) {
    NoteError(error);  // a lost connection leaves this transaction broken
    throw;
  }
  handle_ = nullptr;  // a successful commit releases the client's object
}

void TTransaction::Rollback() {
  if (!InTransaction()) throw ELogicError("Transaction " + name_ + " is not active");
  if (broken_) {  // the server rolled it back when the connection went
    broken_ = false;
    return;
  }
  CloseQueries();
  std::optional<EDatabaseError> failed;
  try {
    fb::TWatchedCall watch(Attachment());
    try {
      handle_->rollback(status_());
      handle_ = nullptr;
      return;
    } catch (const Firebird::FbException& e) {
      failed = fb::WatchedError(watch, e);
    }
  } catch (const EDatabaseError& refused) {
    // Not sent. A server's connection goes apart with the transaction
    // (the server rolls it back); its release here would send the rollback
    // after all and wait for the answer without a bound.
    if (database_ && database_->HandOverRefusedRollback(*this)) throw;
    failed = refused;
  }
  handle_->release();
  handle_ = nullptr;
  NoteError(*failed);
  throw *failed;
}

}  // namespace kuvo
