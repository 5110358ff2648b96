// Record locks of TLocalDataSet: rows of the table lockinfo, taken through
// the stored procedure PROC_SETLOCKINFO.
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "FirebirdEnv.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "LockOwners.h"
#include "StopWrites.h"
#include "ProcessUtils.h"
#include "StringList.h"

namespace kuvo {

namespace {

const char* const kFormsLock = "FORMS";

// The lock rows this process may have in its databases, as (database,
// row) pairs: noted before a lock is asked for, forgotten once its removal
// committed or the lock was found held by another. One whose call got no
// answer stays noted.
using TRowKey = std::pair<std::string, std::string>;
std::mutex g_rows_lock;
std::set<TRowKey> g_rows;

TRowKey RowKey(const std::string& database, int lockId, const std::string& lockName, const std::string& owner) {
  return {database, std::to_string(lockId) + '\n' + lockName + '\n' + owner};
}

void NoteRow(const TRowKey& key) {
  std::scoped_lock guard(g_rows_lock);
  g_rows.insert(key);
}

void ForgetRow(const TRowKey& key) {
  std::scoped_lock guard(g_rows_lock);
  g_rows.erase(key);
}

// Lock rows commit at once in a transaction of their own. It does not wait
// for a conflicting lock (the caller may hold the row's delete in its own
// running edit, which would wait for itself forever); a conflict fails.
const std::vector<std::string> kLockParams = {"read_committed", "rec_version", "nowait"};

// The lines of text after the first `count`, each followed by CR LF; "" when
// there are not more lines than that.
std::string DropLines(const std::string& text, int count) {
  TStringList lines;
  lines.SetText(text);
  std::string out;
  for (int i = count; i < lines.Count(); ++i) out += lines.Strings(i) + "\r\n";
  return out;
}

// Runs the lock procedure in transaction; true when it took the lock.
bool CallSetLockInfo(TLocalDataSet& db, TTransaction& transaction, int lockId,
                     const std::string& lockName, const std::string& attr) {
  // One call decides and writes; see db/schema.sql.
  std::unique_ptr<TLocalQuery> query = db.NewLocalQuery();
  query->SetTransaction(&transaction);
  query->SetSQLText("SELECT LOCKED FROM PROC_SETLOCKINFO(:LockID, :LockName, :Attr, :Owner)");
  query->ParamByName("LockID").SetAsInteger(lockId);
  query->ParamByName("LockName").SetAsString(lockName);
  query->ParamByName("Attr").SetAsString(attr);
  query->ParamByName("Owner").SetAsString(db.LockOwner());
  query->Open();
  return !query->Eof() && query->Fields(0).AsInteger() == 1;
}

// The procedure takes over a row whose holder's attachment is gone. An
// embedded engine in Classic mode keeps listing the attachments of a killed
// process as long as other processes have the database open, so a row whose
// attachment is a local one (no remote protocol) of a process that no longer
// exists on this machine is removed here. Embedded programs on one file
// share this machine's processes (and their lock folder), as the engine
// itself requires. True when a row was removed.
bool RemoveDeadLocalHolder(TLocalDataSet& db, TTransaction& transaction, int lockId,
                           const std::string& lockName) {
  double attachment = 0;
  int64_t pid = 0;
  {
    std::unique_ptr<TLocalQuery> query = db.NewLocalQuery();
    query->SetTransaction(&transaction);
    query->SetSQLText(
        "SELECT L.LI_ATTACHMENT, A.MON$SERVER_PID FROM LOCKINFO L "
        "JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = L.LI_ATTACHMENT "
        "WHERE L.ID_LOCKINFO = :LockID AND L.LI_NAME = :LockName AND A.MON$REMOTE_PROTOCOL IS NULL");
    query->ParamByName("LockID").SetAsInteger(lockId);
    query->ParamByName("LockName").SetAsString(lockName);
    query->Open();
    if (query->Eof()) return false;
    attachment = query->Fields(0).AsFloat();
    pid = query->Fields(1).AsInteger();
  }
  if (!ProcessIsGone(pid)) return false;
  std::unique_ptr<TLocalQuery> query = db.NewLocalQuery();
  query->SetTransaction(&transaction);
  query->SetSQLText(
      "DELETE FROM LOCKINFO WHERE ID_LOCKINFO = :LockID AND LI_NAME = :LockName "
      "AND LI_ATTACHMENT = :Attachment");
  query->ParamByName("LockID").SetAsInteger(lockId);
  query->ParamByName("LockName").SetAsString(lockName);
  query->ParamByName("Attachment").SetAsFloat(attachment);
  try {
    query->ExecSQL();
  } catch (const EDatabaseError&) {
    return false;  // another program is removing it: that one takes the lock
  }
  return query->RowsAffected() > 0;
}

}  // namespace

bool TLocalDataSet::LockObject(int lockId, const std::string& lockName, int opType,
                               const std::string& holder, const std::string& data) {
  std::string text = "OpType=" + std::to_string(opType) + "\r\n" + data;
  lock_error_ = false;
  try {
    if (text.size() > kMaxLockText)
      throw EDatabaseError("The lock text is too long (" + std::to_string(text.size()) +
                           " bytes, at most " + std::to_string(kMaxLockText) + ")");
    return SetLockInfo(lockId, lockName, holder, text);
  } catch (const std::exception& e) {
    lock_error_ = true;
    // A text past the limit is not logged whole.
    std::string shown = text.size() > 1000 ? text.substr(0, 1000) + "..." : text;
    ApplicationLogger().Log(
        kLogError, "An error occured in TLocalDataSet.LockObject(" + std::to_string(lockId) +
                       ", " + lockName + ", " + std::to_string(opType) + ", " + holder + ", " +
                       shown + "). Message: " + e.what());
    return false;
  }
}

bool TLocalDataSet::SetLockInfo(int lockId, const std::string& lockName,
                                const std::string& /*holder*/, const std::string& attr) {
  try {
    // The procedure reads MON$ATTACHMENTS when another holder's row is
    // there: on the embedded engine only with the room that takes.
    if (embedded_) {
      if (std::string refused = PrepareMonitoringSnapshot(database_path_); !refused.empty())
        throw EDatabaseError(refused);
    }
    const TRowKey key = RowKey(database_path_, lockId, lockName, LockOwner());
    NoteRow(key);
    TTransaction transaction(this, "", kLockParams);  // rolled back unless committed
    transaction.StartTransaction();
    bool locked = CallSetLockInfo(*this, transaction, lockId, lockName, attr);
    if (!locked && RemoveDeadLocalHolder(*this, transaction, lockId, lockName))
      locked = CallSetLockInfo(*this, transaction, lockId, lockName, attr);
    transaction.Commit();
    if (!locked) ForgetRow(key);  // another holder's row
    return locked;
  } catch (const std::exception& e) {
    lock_error_ = true;
    LogError("TLocalDataSet.SetLockInfo", e.what());
    return false;
  }
}

bool TLocalDataSet::UnlockObject(int lockId, const std::string& lockName) {
  // Like taking a lock, releasing it commits at once in a transaction of its
  // own: a caller's running edit (a save waiting for the user's answer) is
  // neither committed nor rolled back by it. Only this owner's row goes: a
  // row that another holder took over (after this connection was lost) stays.
  try {
    TTransaction transaction(this, "", kLockParams);  // rolled back unless committed
    transaction.StartTransaction();
    {
      std::unique_ptr<TLocalQuery> query = NewLocalQuery();
      query->SetTransaction(&transaction);
      query->SetSQLText(
          "DELETE FROM lockinfo WHERE id_lockinfo = :LockID AND li_name = :LockName "
          "AND li_owner = :Owner");
      query->ParamByName("LockID").SetAsInteger(lockId);
      query->ParamByName("LockName").SetAsString(lockName);
      query->ParamByName("Owner").SetAsString(LockOwner());
      query->ExecSQL();
    }
    transaction.Commit();
    ForgetRow(RowKey(database_path_, lockId, lockName, LockOwner()));
    return true;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.UnlockObject", e.what());
    return false;
  }
}

TLocalDataSet::TLockProof TLocalDataSet::ProveLock(int lockId, const std::string& lockName) {
  if (!InEdit()) {
    LogError("TLocalDataSet.ProveLock", "no edit runs");
    return TLockProof::Failed;
  }
  try {
    // Every save proves its lock: the statement stays prepared on this
    // connection rather than being prepared again for each one.
    if (!prove_lock_) {
      prove_lock_ = NewLocalQuery();
      prove_lock_->SetSQLText(
          "UPDATE lockinfo SET li_attachment = CURRENT_CONNECTION "
          "WHERE id_lockinfo = :LockID AND li_name = :LockName AND li_owner = :Owner");
    }
    TLocalQuery& query = *prove_lock_;
    query.ParamByName("LockID").SetAsInteger(lockId);
    query.ParamByName("LockName").SetAsString(lockName);
    query.ParamByName("Owner").SetAsString(LockOwner());
    query.ExecSQL();
    return query.RowsAffected() > 0 ? TLockProof::Held : TLockProof::Lost;
  } catch (const std::exception& e) {
    prove_lock_.reset();  // prepared anew by the next proof
    LogError("TLocalDataSet.ProveLock", e.what());
    return TLockProof::Failed;
  }
}

bool TLocalDataSet::ReadLockRow(int lockId, const std::string& lockName, std::string& text) {
  std::unique_ptr<TLocalQuery> query = NewLocalQuery();
  query->SetSQLText(
      "SELECT li_attr FROM lockinfo  WHERE id_lockinfo = :LockID AND li_name = :LockName");
  query->ParamByName("LockID").SetAsInteger(lockId);
  query->ParamByName("LockName").SetAsString(lockName);
  query->Open();
  if (query->Eof()) return false;
  text = query->Fields(0).AsString();
  return true;
}

void TLocalDataSet::ReadLockInfo(int lockId, const std::string& lockName, bool raw,
                                 std::string& text) {
  text.clear();
  try {
    std::string stored;
    if (ReadLockRow(lockId, lockName, stored))
      text = raw ? stored : DropLines(stored, lockName == kFormsLock ? 2 : 1);
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.ReadLockInfo", e.what());  // never read as a lock text
  }
}

TLocalDataSet::TLockState TLocalDataSet::CheckObjectLock(int lockId, const std::string& lockName,
                                                         std::string& holder) {
  // Free only when no row exists: a lock whose text has no holder line left
  // after the dropped lines is still a lock.
  std::string stored;
  try {
    if (!ReadLockRow(lockId, lockName, stored)) return TLockState::Free;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.IsObjectFree", e.what());
    holder.clear();
    return TLockState::ReadFailed;
  }
  holder = DropLines(stored, lockName == kFormsLock ? 2 : 1);
  return TLockState::Locked;
}

std::string TLocalDataSet::LockSince(int lockId, const std::string& lockName) {
  try {
    std::unique_ptr<TLocalQuery> query = NewLocalQuery();
    query->SetSQLText(
        "SELECT EXTRACT(YEAR FROM li_since), EXTRACT(MONTH FROM li_since), EXTRACT(DAY FROM li_since), "
        "EXTRACT(HOUR FROM li_since), EXTRACT(MINUTE FROM li_since) FROM lockinfo "
        "WHERE id_lockinfo = :LockID AND li_name = :LockName AND li_since IS NOT NULL");
    query->ParamByName("LockID").SetAsInteger(lockId);
    query->ParamByName("LockName").SetAsString(lockName);
    query->Open();
    if (query->Eof()) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", query->Fields(0).AsInteger(),
                  query->Fields(1).AsInteger(), query->Fields(2).AsInteger(), query->Fields(3).AsInteger(),
                  query->Fields(4).AsInteger());
    return text;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.LockSince", e.what());
    return "";
  }
}

bool TLocalDataSet::IsObjectFree(int lockId, const std::string& lockName, std::string& holder) {
  return CheckObjectLock(lockId, lockName, holder) == TLockState::Free;
}

bool TLocalDataSet::CheckFormsLock(int formId, std::string& holder) {
  return IsObjectFree(formId, kFormsLock, holder);
}

bool TLocalDataSet::LockForms(int formId, int opType, const std::string& holder,
                              const std::string& data) {
  return LockObject(formId, kFormsLock, opType, holder, data);
}

bool TLocalDataSet::UnlockForms(int formId) { return UnlockObject(formId, kFormsLock); }

TLocalDataSet::TLockProof TLocalDataSet::ProveForms(int formId) { return ProveLock(formId, kFormsLock); }

bool LockRowsOfThisProcessMayRemain(const std::string& database) {
  std::vector<std::string> databases;
  {
    std::scoped_lock guard(g_rows_lock);
    for (const TRowKey& row : g_rows)
      if (databases.empty() || databases.back() != row.first) databases.push_back(row.first);
  }
  return !databases.empty() && (database.empty() || DatabaseAmong(database, databases));
}

}  // namespace kuvo
