#include "UserIdentity.h"

#include <cmath>
#include <mutex>

#include "AppLog.h"
#include "FQDataBase.h"
#include "JournalRowFate.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "LockOwners.h"
#include "MessageBox.h"
#include "ProcessUtils.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr const char* kExportStep = "ExportStep";

// The first `max` bytes of text, cut at a character boundary.
std::string CutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string SessionLockOwner(const std::string& uid) { return uid + "@" + ProcessLockToken(); }

// ---- TZrtUser ------------------------------------------------------------------------------

TZrtUser::TZrtUser() : user_id_(kNoUserID) {
  RegisterMethod<TZrtUser>("ExportXmlToFileComplete", &TZrtUser::ExportXmlToFileComplete);
}

TZrtUser::~TZrtUser() = default;

void TZrtUser::OpenConnection(const std::string& databasePath) {
  FreeConnection();
  seen_reopens_ = 0;
  connection_ = std::make_unique<TLocalDataSet>();
  connection_->SetOwnerUID(SessionLockOwner(UID()));
  connection_->SetDatabasePath(databasePath);
}

void TZrtUser::FreeConnection() {
  database_.reset();
  connection_.reset();
}

TFQDataBase* TZrtUser::DataBase() {
  if (!database_ && connection_) {
    try {
      database_ = std::make_unique<TFQDataBase>(connection_.get(), std::floor(Now()));
    } catch (...) {
      LogCurrentAppError("TZrtUser.DataBase");
    }
  }
  return database_.get();
}

bool TZrtUser::EnsureConnected(const char* where) {
  if (!connection_) {
    LogAppError(where, "the session has no database connection");
    return false;
  }
  if (connection_->Connect()) return true;
  LogAppError(where, "the database cannot be opened");
  return false;
}

void TZrtUser::OnClientDone() {
  TServerUser::OnClientDone();
  FreeConnection();
}

bool TZrtUser::ReadUserRow(int32_t uid) {
  std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
  query->SetSQLText("SELECT * FROM eusers WHERE uid = :uid");
  query->ParamByName("uid").SetAsInteger(uid);
  query->Open();
  if (query->Eof()) return false;
  std::string login = query->FieldByName("uname").AsString();
  std::string fullName =
      query->FieldByName("ufirstname").AsString() + " " + query->FieldByName("ulastname").AsString();
  user_id_ = uid;
  std::scoped_lock guard(names_lock_);
  user_login_ = std::move(login);
  user_full_name_ = std::move(fullName);
  return true;
}

std::string TZrtUser::UserLogin() const {
  std::scoped_lock guard(names_lock_);
  return user_login_;
}

std::string TZrtUser::UserFullName() const {
  std::scoped_lock guard(names_lock_);
  return user_full_name_;
}

bool TZrtUser::LoadUser(int32_t uid) {
  if (!EnsureConnected("TZrtUser.LoadUser")) return false;
  try {
    if (!ReadUserRow(uid)) LogAppError("TZrtUser.LoadUser", "no row of eusers for uid " + std::to_string(uid));
    return true;
  } catch (...) {
    LogCurrentAppError("TZrtUser.LoadUser");
    return false;
  }
}

std::string TZrtUser::UserInfo() const {
  std::string info = TServerUser::UserInfo();
  const std::string fullName = UserFullName();
  if (fullName.empty()) return info;
  if (info.empty()) return fullName;
  return info + " (Qor login: " + fullName + ")";
}

bool TZrtUser::LogLogin(const std::string& softwareVersion, int32_t journalNumber) {
  Log(kLogError, FormatWithArgs("User login - %s, user name - %s.", {UserLogin(), UserFullName()}), "");
  Log(kLogError, FormatWithArgs("software-version: %s.", {softwareVersion}), "");
  return WriteJournalRecord(0, journalNumber);
}

const char* const kJournalInsertSql =
    " INSERT INTO Journal(UID, ID_LOCALIZE, JNDESCRIPTION, JNTYPE) \r\n"
    " VALUES(:UID, :ID_LOCALIZE, :JNDESCRIPTION, :JNTYPE) ";

void BindJournalRow(TLocalQuery& query, int32_t userId, int32_t journalNumber, int32_t type,
                    const std::string& info) {
  query.ParamByName("UID").SetAsInteger(userId);
  query.ParamByName("ID_LOCALIZE").SetAsInteger(journalNumber);
  if (type == 0) {
    query.ParamByName("JNDESCRIPTION").SetAsString(info);
  } else {
    query.ParamByName("JNDESCRIPTION").SetValue(TDbValue::Null());
  }
  query.ParamByName("JNTYPE").SetAsInteger(type);
  ApplicationLogger().Log(kLogError, "UID: " + std::to_string(userId) + " IDLOCALIZE: " +
                                         std::to_string(journalNumber) + " USER INFO: " + CapClientText(info) +
                                         " TIPO: " + std::to_string(type));
}

void InsertJournalRow(TTransaction& transaction, int32_t userId, int32_t journalNumber, int32_t type,
                      const std::string& info) {
  TLocalDataSet* connection = transaction.Database();
  if (!connection) throw EDatabaseError("Database not connected");
  std::unique_ptr<TLocalQuery> query = connection->NewLocalQuery();
  query->SetTransaction(&transaction);
  query->SetSQLText(kJournalInsertSql);
  BindJournalRow(*query, userId, journalNumber, type, info);
  query->ExecSQL();
}

namespace {

void (*g_login_row_commit_hook)() = nullptr;

// Inside a handler: whether the error caught was a commit's that got no
// answer (sent, then the connection was lost or the time-out ended it).
bool CommitGotNoAnswer() {
  try {
    throw;
  } catch (const EDatabaseError& e) {
    return e.ConnectionLost() && !e.NotSent();
  } catch (...) {
    return false;
  }
}

}  // namespace

void SetLoginRowCommitHookForTesting(void (*hook)()) { g_login_row_commit_hook = hook; }

bool TZrtUser::WriteJournalRecord(int32_t type, int32_t journalNumber) {
  if (!EnsureConnected("TZrtUser.WriteJournalRecord")) return false;
  bool ownEdit = false;
  TRowWriter writer;  // a login row's, known once its commit is to be sent
  try {
    ownEdit = !connection_->InEdit();
    if (ownEdit) connection_->StartEdit();
    InsertJournalRow(connection_->EditTransaction(), user_id_, journalNumber, type,
                     type == 0 ? CutUtf8(UserInfo(), kJournalDescriptionMax) : "");
    if (ownEdit && type == 0) {
      writer = ReadRowWriter(connection_->EditTransaction());
      if (g_login_row_commit_hook) g_login_row_commit_hook();
    }
    if (ownEdit) connection_->CommitEdit();
    return true;
  } catch (...) {
    LogCurrentAppError("TZrtUser.WriteJournalRecord");
    const bool unanswered = writer.transaction > 0 && CommitGotNoAnswer();
    if (ownEdit) {
      try {
        connection_->RollbackEdit();
      } catch (...) {
        LogCurrentAppError("TZrtUser.WriteJournalRecord");
      }
    }
    return unanswered && LoginRowStored(writer);
  }
}

bool TZrtUser::LoginRowStored(const TRowWriter& writer) {
  const std::string ids = "attachment " + std::to_string(writer.attachment) + ", transaction " +
                          std::to_string(writer.transaction);
  try {
    const bool stored = JournalRowCommitted(*connection_, writer, user_id_, 0);
    LogAppError("TZrtUser.WriteJournalRecord",
                stored ? "The login row's commit got no answer; the row is stored (" + ids + "): the login goes on."
                       : "The login row's commit got no answer; the row is not stored (" + ids + ").");
    return stored;
  } catch (...) {
    LogCurrentAppError("TZrtUser.WriteJournalRecord");
    LogAppError("TZrtUser.WriteJournalRecord",
                "The login row's commit got no answer, and whether the row is stored is not known (" + ids + ").");
    return false;
  }
}

// ---- form locks ----------------------------------------------------------------------------

bool TZrtUser::IsFormFree(int32_t formId) {
  lock_read_failed_ = false;
  lock_since_.clear();
  if (formId < 0) return true;
  std::string holder;
  if (!EnsureConnected("TZrtUser.IsFormFree")) {
    lock_info_.clear();
    lock_read_failed_ = true;
    return false;
  }
  switch (connection_->CheckObjectLock(formId, kFormsLockName, holder)) {
    case TLocalDataSet::TLockState::Free:
      return true;
    case TLocalDataSet::TLockState::Locked:
      lock_info_ = holder;
      lock_since_ = connection_->LockSince(formId, kFormsLockName);
      return false;
    case TLocalDataSet::TLockState::ReadFailed:
      break;
  }
  lock_info_.clear();
  lock_read_failed_ = true;
  return false;
}

bool TZrtUser::LockForm(int32_t formId, int32_t /*formType*/, int32_t operation,
                        const std::string& referenceNumber) {
  lock_unanswered_ = false;
  if (formId < 0) return true;
  if (!EnsureConnected("TZrtUser.LockForm")) {
    lock_unanswered_ = true;
    return false;
  }
  // The lock commits in a transaction of its own; the caller's "Edit"
  // transaction (a save waiting for the user's answer) stays as it is.
  const std::string info = UserInfo();
  // The reference number takes the holder's place, which the lock row
  // does not store; the stored text is the user information.
  const bool locked = connection_->LockForms(formId, operation, referenceNumber, info);
  if (locked) {
    lock_info_ = info;
    locked_forms_.insert(formId);
  } else if (connection_->LockFailedOnError()) {
    // A database that did not answer says nothing about the lock, which
    // stays this session's as far as it knows.
    lock_unanswered_ = true;
  } else {
    locked_forms_.erase(formId);  // refused: another holder has it
  }
  return locked;
}

bool TZrtUser::UnlockForm(int32_t formId) {
  if (formId < 0 || !HoldsFormLock(formId)) return true;
  if (!EnsureConnected("TZrtUser.UnlockForm")) return false;
  // In a transaction of its own, like LockForm.
  const bool unlocked = connection_->UnlockForms(formId);
  if (unlocked) locked_forms_.erase(formId);
  return unlocked;
}

TLocalDataSet::TLockProof TZrtUser::ProveFormLock(int32_t formId) {
  using TLockProof = TLocalDataSet::TLockProof;
  if (!connection_) return TLockProof::Failed;
  if (!HoldsFormLock(formId)) return TLockProof::Lost;
  TLockProof proof = connection_->ProveForms(formId);
  if (proof == TLockProof::Lost && connection_->Reopens() != seen_reopens_) {
    // The row went with the attachment this session had before the
    // connection was opened again (the lapse is noticed within an event,
    // before RetakeFormLocks ran): taken again as RetakeFormLocks would,
    // and kept only while the form is unchanged. The lock commits in its
    // own transaction; this edit has not touched the row.
    if (LockForm(formId, 0, kEditDraftOperation, "")) {
      if (!KeepRetakenLock(formId)) return TLockProof::Lost;  // given up, and told why
      proof = connection_->ProveForms(formId);
    } else if (lock_unanswered_) {
      return TLockProof::Failed;
    }
    if (proof != TLockProof::Lost) return proof;
  }
  if (proof != TLockProof::Lost) return proof;
  LogAppError("TZrtUser.ProveFormLock", "another session holds the lock of the form " + std::to_string(formId));
  locked_forms_.erase(formId);
  FormLockLost(formId);
  return proof;
}

void TZrtUser::RetakeFormLocks() {
  if (!connection_ || connection_->Reopens() == seen_reopens_) return;
  // While this session's own edit runs, it may hold its lock rows (a store
  // proves its lock inside it): a lock written beside it would meet the
  // session's own row and fail. The store's proof stands for the retake
  // then; the retake follows once no edit runs.
  if (connection_->InEdit()) return;
  const uint64_t seen = seen_reopens_;
  seen_reopens_ = connection_->Reopens();
  try {
    for (int32_t formId : HeldFormLocks()) {
      if (LockForm(formId, 0, kEditDraftOperation, "")) {
        KeepRetakenLock(formId);  // gives it up itself when the form changed
        continue;
      }
      if (lock_unanswered_) {
        // No answer yet: tried again after the next event.
        seen_reopens_ = seen;
        continue;
      }
      LogAppError("TZrtUser.RetakeFormLocks", "the lock of the form " + std::to_string(formId) +
                                                  " was lost with the database connection");
      FormLockLost(formId);
    }
  } catch (...) {
    LogCurrentAppError("TZrtUser.RetakeFormLocks");
  }
}

void TZrtUser::FormLockLost(int32_t formId) {
  IsFormFree(formId);
  ShowLockMessage(true);
}

std::string TZrtUser::LockHolderText() const {
  if (lock_read_failed_) return "";
  std::string holder = Trim(lock_info_);
  if (!lock_since_.empty()) holder += " (since " + lock_since_ + ")";
  return holder;
}

void TZrtUser::ShowLockMessage(bool readOnly) {
  const std::string second =
      readOnly ? DictionaryWord("DL3DB.ShowMessage.Locked.2", "The form is opened read-only.")
               : DictionaryWord("DL3DB.ShowMessage.Locked.3", "Please, try opening it later.");
  const std::string first =
      DictionaryWord("DL3DB.ShowMessage.Locked.1", "The requested document/form is locked by another user %s.");
  std::string text = first + " " + second;
  try {
    text = FormatWithArgs(text, {LockHolderText()});
  } catch (...) {
    // A translation whose placeholders do not fit: shown as it is.
    LogCurrentAppError("TZrtUser.ShowLockMessage");
  }
  ShowMessage("", "Warning", text, "0", "&OK", "", 0x01);
}

void TZrtUser::ExpectExportStep(const std::string& step) { SetCache(kExportStep, Variant(step)); }

bool TZrtUser::TakeExportStep(const std::string& step) {
  if (GetCache(kExportStep).ToText() != step) {
    LogAppError("TZrtUser.Export", "The export step " + step + " came out of order.");
    return false;
  }
  SetCache(kExportStep, Variant());
  return true;
}

void TZrtUser::ExportXmlToFileComplete(TServerUser& /*user*/) {
  if (!TakeExportStep("ExportXmlToFileComplete")) return;
  if (GetInputBool("ModalResult")) {
    ShowMessage("ZrtUser.ExportXmlToFileComplete.Complete", "Information", "Export complete", "0", "&OK", "",
                0x03);
  } else {
    ShowMessage("ZrtUser.ExportXmlToFileComplete.Error", "Information",
                "Export failed. Disk full or write-protected.", "0", "&OK", "", 0x03);
  }
}

// ---- TOrgUser ------------------------------------------------------------------------------

TOrgUser::TOrgUser() : org_uid_(kNoUserID) {}

TOrgUser::~TOrgUser() = default;

bool TOrgUser::LoadUser(int32_t uid) {
  const bool answered = TZrtUser::LoadUser(uid);
  if (!EnsureConnected("TOrgUser.LoadUser")) return false;
  try {
    std::unique_ptr<TLocalQuery> query = Connection()->NewLocalQuery();
    query->SetSQLText(
        "SELECT FIRST(1) org.UID FROM eusers users  JOIN eusers org ON org.uid = users.uidparent  "
        "WHERE users.uid = :uid");
    query->ParamByName("uid").SetAsInteger(uid);
    query->Open();
    if (!query->Eof()) org_uid_ = query->FieldByName("UID").AsInteger();
    return answered;
  } catch (...) {
    LogCurrentAppError("TOrgUser.LoadUser");
    return false;
  }
}

}  // namespace kuvo
