#include "LocalDataSet.h"

#include <ibase.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "ApplicationLogger.h"
#include "DatabaseWatch.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "FullQuery.h"
#include "LocalQuery.h"
#include "ProcessUtils.h"
#include "Settings.h"
#include "SqlParams.h"

namespace kuvo {

using Firebird::FbException;

namespace {

const std::vector<std::string> kDefaultParams = {"read_committed", "rec_version", "nowait",
                                                  "read"};
const std::vector<std::string> kEditParams = {"read_committed", "rec_version", "nowait"};

// Serialises the opening of connections across the process. Taken inside the
// session lock; inside it, attachDatabase takes engine locks that stay
// read-locked after it returns (one for the life of the process, one per open
// database), so ThreadSanitizer sees a cycle when the same thread connects
// again. It cannot deadlock: the engine takes those locks for writing only
// with a try-lock, which never waits.
std::mutex& ConnectionLock() {
  static std::mutex lock;
  return lock;
}

// Per database path: no open before this time. A server that did not
// answer an open is not asked again by any connection of the process until
// then, so that the many opens of one initialisation (and the private
// connections beside it) fail at once instead of waiting a time-out each.
// REQUIRES: connection lock held.
std::map<std::string, std::chrono::steady_clock::time_point>& UnansweredOpens() {
  static std::map<std::string, std::chrono::steady_clock::time_point> until;
  return until;
}

// An open that took the whole connect time-out found a server that does not
// answer (a refusal or an unknown database comes back at once).
bool OpenUnanswered(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start >= DatabaseRequestTimeout() - std::chrono::milliseconds(250);
}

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
  default_.ConnectionClosing();
  edit_.ConnectionClosing();
  std::set<TTransaction*> others = transactions_;
  for (TTransaction* t : others) t->ConnectionClosing();
  Disconnect();
}

void TLocalDataSet::LogError(const std::string& operation, const std::string& message) const {
  ApplicationLogger().Log(kLogError, "An error occured in " + operation + ". Message: " + message);
}

Firebird::IAttachment* TLocalDataSet::Attach(const std::string& name) {
  Firebird::IXpbBuilder* dpb = nullptr;
  Firebird::IProvider* provider = nullptr;
  try {
    dpb = fb::Util()->getXpbBuilder(status_(), Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(status_(), isc_dpb_user_name, account_.userName.c_str());
    dpb->insertString(status_(), isc_dpb_password, account_.password.c_str());
    // A server that does not answer the connection's first exchange fails
    // the open after the request time-out (the calls after it are watched).
    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(DatabaseRequestTimeout() +
                                                                          std::chrono::milliseconds(999));
    dpb->insertInt(status_(), isc_dpb_connect_timeout, static_cast<int>(timeout.count()));
    // No isc_dpb_lc_ctype: texts pass between database and program unchanged.
    provider = fb::Master()->getDispatcher();
    fb::TWatchedCall watch(nullptr);
    Firebird::IAttachment* att = provider->attachDatabase(
        status_(), name.c_str(), dpb->getBufferLength(status_()), dpb->getBuffer(status_()));
    provider->release();
    dpb->dispose();
    return att;
  } catch (const EDatabaseError&) {  // refused before it started
    if (provider) provider->release();
    if (dpb) dpb->dispose();
    throw;
  } catch (const FbException& e) {
    if (provider) provider->release();
    if (dpb) dpb->dispose();
    if (fb::HasGdsCode(e.getStatus(), {isc_already_opened})) {
      refusal_ = HeldDatabaseRefusal(name);
      throw EDatabaseError(HeldDatabaseMessage(name) + " (" + fb::FormatStatus(e.getStatus()) + ")",
                           isc_already_opened);
    }
    throw fb::ToDatabaseError(e);
  }
}

bool TLocalDataSet::Connect() {
  std::scoped_lock guard(ConnectionLock());
  if (opened_ && !lost_) return true;
  try {
    OpenAttachment();
    return true;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.Connect", "\"" + database_path_ + "\": " + e.what());
    return false;
  }
}

std::chrono::milliseconds TLocalDataSet::HoldOff() {
  return std::min<std::chrono::milliseconds>(kReopenHoldOff, DatabaseRequestTimeout());
}

std::chrono::steady_clock::time_point TLocalDataSet::HeldOffUntil() const {
  std::scoped_lock guard(ConnectionLock());
  const auto shared = UnansweredOpens().find(database_path_);
  return shared == UnansweredOpens().end() ? held_off_until_ : std::max(held_off_until_, shared->second);
}

bool TLocalDataSet::WaitOutHoldOff(std::chrono::milliseconds bound) {
  // A stopping program waits for nothing: an open after the wait could
  // outlast the stop's deadline by a whole connect time-out.
  if (!DatabaseStopping()) {
    const auto until = std::min(HeldOffUntil(), std::chrono::steady_clock::now() + bound);
    if (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  }
  return HeldOffUntil() <= std::chrono::steady_clock::now();
}

void TLocalDataSet::OpenAttachment() {
  // A connection whose call was just ended for want of an answer, or whose
  // open found no answer, does not wait for the same server again at once:
  // the rest of that request fails with the time-out, and the next one
  // opens a new attachment.
  const auto now = std::chrono::steady_clock::now();
  const auto shared = UnansweredOpens().find(database_path_);
  if (shared != UnansweredOpens().end() && now >= shared->second) UnansweredOpens().erase(shared);
  if (now < held_off_until_ || UnansweredOpens().count(database_path_)) {
    ++time_outs_;
    throw EDatabaseError(DatabaseTimeoutMessage(), isc_cancelled);
  }
  EnsureFirebirdEnvironment(database_path_);
  refusal_ = {};
  const bool file = FileExists(database_path_);
  std::string name = file ? "localhost:" + database_path_ : database_path_;
  embedded_ = false;
  const auto start = std::chrono::steady_clock::now();
  try {
    attachment_ = Attach(name);
  } catch (const EDatabaseError& e) {
    // A server that did not answer is not asked a second way: the open
    // fails after one time-out, and so do the others for a while.
    if (OpenUnanswered(start)) {
      const auto until = std::chrono::steady_clock::now() + HoldOff();
      held_off_until_ = until;
      UnansweredOpens()[database_path_] = until;
      ++time_outs_;
      ApplicationLogger().Log(kLogError, "The database \"" + database_path_ + "\" did not answer the open (" +
                                             e.what() + ")");
      throw EDatabaseError(DatabaseTimeoutMessage(), isc_cancelled);
    }
    // Embedded: only once the lock files' memory is reserved.
    if (file) {
      const std::string refused = PrepareEmbeddedOpen(database_path_);
      if (!refused.empty()) {
        refusal_ = {TDatabaseRefusal::TKind::kLockFolder, ExtractFileName(database_path_), 0, {}};
        throw EDatabaseError(refused);
      }
    }
    attachment_ = Attach(database_path_);
    embedded_ = file;
  }
  MarkEmbeddedAttachment(attachment_, embedded_);
  if (embedded_) NoteEmbeddedAttachment(attachment_, database_path_);
  refusal_ = {};
  opened_ = true;
  if (lost_) {
    lost_ = false;
    ++reopens_;
    ApplicationLogger().Log(kLogError, "The connection to the database \"" + database_path_ +
                                           "\" was lost; a new connection is open");
  }
}

void TLocalDataSet::EnsureAttached() {
  if (!lost_) return;
  std::scoped_lock guard(ConnectionLock());
  if (lost_) OpenAttachment();
}

void TLocalDataSet::ConnectionLost(const EDatabaseError& error) {
  if (error.GdsCode() == isc_cancelled) {
    held_off_until_ = std::chrono::steady_clock::now() + HoldOff();
    ++time_outs_;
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

void TLocalDataSet::Disconnect() {
  if (!attachment_) return;
  ForgetEmbeddedAttachment(attachment_);
  try {
    // The embedded engine's detach waits for nothing outside the process,
    // and an abort from the watchdog would meet the detach's own lock
    // there: it is only counted.
    fb::TWatchedCall watch(embedded_ ? nullptr : attachment_);
    MarkEmbeddedAttachment(attachment_, false);
    attachment_->detach(status_());
  } catch (...) {
    attachment_->release();  // the server is gone; drop the client's object
  }
  attachment_ = nullptr;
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
