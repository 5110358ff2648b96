#include "LocalDataSet.h"

#include <ibase.h>

#include <map>
#include <vector>
#include <utility>

#include "ApplicationLogger.h"
#include "DatabaseWatch.h"
#include "DetachReaper.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "FullQuery.h"
#include "LocalQuery.h"
#include "ProcessUtils.h"
#include "Settings.h"
#include "SqlParams.h"

namespace kuvo {

namespace {

const std::vector<std::string> kDefaultParams = {"read_committed", "rec_version", "nowait",
                                                  "read"};
const std::vector<std::string> kEditParams = {"read_committed", "rec_version", "nowait"};

// 128 random bits as hex: the lock holder of a connection without OwnerUID,
// unique across the processes and machines that share the database.
std::string NewLockToken() {
  unsigned char bytes[16];
  FillRandomBytes(bytes, sizeof bytes, "the lock owner of a connection");
  static const char kHex[] = "0123456789abcdef";
  std::string token = "conn:";
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

TDatabaseAccount ReadDatabaseAccount() {
  TDatabaseAccount account;
  std::string conf = GetAppConfFile();
  account.userName = ReadIniString(conf, ini::kLocation, "DataBaseUser", account.userName);
  account.password = ReadIniString(conf, ini::kLocation, "DataBasePassword", account.password);
  return account;
}

TLocalDataSet::TLocalDataSet()
    : account_(ReadDatabaseAccount()),
      lock_token_(NewLockToken()),
      default_(this, "Default", kDefaultParams),
      edit_(this, "Edit", kEditParams) {}

std::string TLocalDataSet::LockOwner() const {
  return owner_uid_.empty() ? lock_token_ : owner_uid_;
}

TLocalDataSet::~TLocalDataSet() {
  generators_.clear();
  prove_lock_.reset();
  std::set<TCustomLocalQuery*> queries;
  queries.swap(queries_);
  for (TCustomLocalQuery* q : queries) q->DatabaseClosing();
  // A server's running transactions are rolled back apart, with the detach.
  std::vector<Firebird::ITransaction*> running;
  std::vector<Firebird::ITransaction*>* handOver = attachment_ && !embedded_ ? &running : nullptr;
  default_.ConnectionClosing(handOver);
  edit_.ConnectionClosing(handOver);
  std::set<TTransaction*> others = transactions_;
  for (TTransaction* t : others) t->ConnectionClosing(handOver);
  Disconnect(std::move(running));
}

void TLocalDataSet::LogError(const std::string& operation, const std::string& message) const {
  ApplicationLogger().Log(kLogError, "An error occured in " + operation + ". Message: " + message);
}

void TLocalDataSet::ConnectionLost(const EDatabaseError& error) {
  if (error.GdsCode() == isc_cancelled) {
    held_off_until_ = std::chrono::steady_clock::now() + HoldOff();
    ++time_outs_;
    time_out_text_ = error.what();
  }
  ConnectionLost();
}

void TLocalDataSet::ConnectionLost() {
  if (!attachment_) return;
  std::set<TCustomLocalQuery*> queries = queries_;
  for (TCustomLocalQuery* q : queries) q->ConnectionLost();
  std::set<TTransaction*> transactions = transactions_;
  for (TTransaction* t : transactions) t->ConnectionLost();
  Disconnect();
  lost_ = true;
}

bool TLocalDataSet::HandOverRefusedRollback(TTransaction& ending) {
  if (!attachment_ || embedded_) return false;
  std::vector<Firebird::ITransaction*> running;
  try {
    running.reserve(transactions_.size());
  } catch (...) {
    return false;
  }
  // The socket is cut first (no call of the connection runs now), so that
  // the statements' frees and the reaper's rollbacks fail at once.
  try {
    attachment_->cancelOperation(status_(), fb_cancel_abort);
  } catch (...) {
  }
  std::set<TCustomLocalQuery*> queries = queries_;
  for (TCustomLocalQuery* q : queries) q->ConnectionLost();
  for (TTransaction* t : transactions_) t->HandOverRunning(running, t == &ending);
  Disconnect(std::move(running));
  lost_ = true;
  return true;
}

void TLocalDataSet::Disconnect(std::vector<Firebird::ITransaction*> running) {
  if (!attachment_) return;
  Firebird::IAttachment* attachment = std::exchange(attachment_, nullptr);
  ForgetEmbeddedAttachment(attachment);
  if (!embedded_) {
    // A server's detach waits for its answer, and nothing may end it (the
    // client frees the connection inside it): it runs apart, and the
    // attachment is the reaper's from here on.
    DetachAside(attachment, std::move(running));
    return;
  }
  try {
    // The embedded engine's detach waits for nothing outside the process;
    // it is only counted, never ended: an abort would meet the detach's own
    // lock there.
    fb::TWatchedCall watch(nullptr);
    MarkEmbeddedAttachment(attachment, false);
    attachment->detach(status_());
  } catch (...) {
    attachment->release();  // the engine refused: drop the client's object
  }
}

void TLocalDataSet::StartEdit() {
  if (!edit_.InTransaction()) edit_.StartTransaction();
}

void TLocalDataSet::CommitEdit() {
  if (edit_.InTransaction()) edit_.Commit();
}

void TLocalDataSet::RollbackEdit() {
  if (edit_.InTransaction()) edit_.Rollback();
}

void TLocalDataSet::AttachQuery(TCustomLocalQuery& query) {
  query.SetDatabase(this);
  query.SetTransaction(InEdit() ? &edit_ : &default_);
}

std::unique_ptr<TFullQuery> TLocalDataSet::NewFullQuery() {
  try {
    auto query = std::make_unique<TFullQuery>();
    AttachQuery(*query);
    return query;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<TLocalQuery> TLocalDataSet::NewLocalQuery() {
  auto query = std::make_unique<TLocalQuery>();
  AttachQuery(*query);
  return query;
}

void TLocalDataSet::RunInEdit(const std::string& sql,
                              const std::map<std::string, TDbValue>& params) {
  bool ownEdit = !InEdit();
  try {
    if (ownEdit) StartEdit();
    {
      std::unique_ptr<TLocalQuery> query = NewLocalQuery();
      query->SetSQLText(sql);
      for (const auto& [name, value] : params) query->ParamByName(name).SetValue(value);
      query->ExecSQL();
    }
    if (ownEdit) CommitEdit();
  } catch (...) {
    if (ownEdit) {
      try {
        RollbackEdit();
      } catch (const std::exception&) {
        // The connection is gone; the server drops the transaction with it.
      }
    }
    throw;
  }
}

bool TLocalDataSet::ExecSQL(const std::string& sql) {
  try {
    RunInEdit(sql, {});
    return true;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.ExecSQL", e.what());
    return false;
  }
}

bool TLocalDataSet::IsLoginEnabled() {
  std::unique_ptr<TLocalQuery> query = NewLocalQuery();
  query->SetSQLText("SELECT UDISABLED FROM EUSERS WHERE UID = 0 ");
  query->Open();
  return !query->Eof() && query->Fields(0).AsString() == "0";
}

int32_t TLocalDataSet::NextId(const std::string& tableName, const std::string& /*keyField*/) {
  // The table name becomes part of an identifier in the statement text, so
  // only plain identifier characters may pass.
  if (!IsSafeIdentifier(tableName)) {
    LogError("TLocalDataSet.NextId", "invalid table name \"" + tableName + "\"");
    return -1;
  }
  try {
    std::unique_ptr<TLocalQuery>& query = generators_[tableName];
    if (!query) {
      query = NewLocalQuery();
      query->SetSQLText("SELECT GEN_ID(GEN_" + tableName + ",1) FROM rdb$database");
    }
    query->Open();
    int32_t id = query->Eof() ? -1 : query->Fields(0).AsInteger();
    query->Close();
    return id;
  } catch (const std::exception& e) {
    generators_.erase(tableName);
    LogError("TLocalDataSet.NextId", e.what());
    return -1;
  }
}

}  // namespace kuvo
