// Record locks of TLocalDataSet: rows of the table lockinfo, written through
// the stored procedure PROC_SETLOCKINFO.
#include "ApplicationLogger.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StringList.h"

namespace kuvo {

namespace {

const char* const kFormsLock = "FORMS";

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

}  // namespace

bool TLocalDataSet::LockObject(int lockId, const std::string& lockName, int opType,
                               const std::string& holder, const std::string& data) {
  std::string text = "OpType=" + std::to_string(opType) + "\r\n" + data;
  try {
    return SetLockInfo(lockId, lockName, holder, text);
  } catch (const std::exception& e) {
    ApplicationLogger().Log(
        kLogError, "An error occured in TLocalDataSet.LockObject(" + std::to_string(lockId) +
                       ", " + lockName + ", " + std::to_string(opType) + ", " + holder + ", " +
                       text + "). Message: " + e.what());
    return false;
  }
}

bool TLocalDataSet::SetLockInfo(int lockId, const std::string& lockName,
                                const std::string& /*holder*/, const std::string& attr) {
  try {
    TTransaction transaction(this, "", kLockParams);  // rolled back unless committed
    transaction.StartTransaction();
    {
      std::unique_ptr<TLocalQuery> query = NewLocalQuery();
      query->SetTransaction(&transaction);
      query->SetSQLText("EXECUTE PROCEDURE PROC_SETLOCKINFO(:LockID, :LockName, :Attr)");
      query->ParamByName("LockID").SetAsInteger(lockId);
      query->ParamByName("LockName").SetAsString(lockName);
      query->ParamByName("Attr").SetAsString(attr);
      query->ExecSQL();
    }
    transaction.Commit();
    return true;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.SetLockInfo", e.what());
    return false;
  }
}

bool TLocalDataSet::UnlockObject(int lockId, const std::string& lockName) {
  try {
    RunInEdit("DELETE FROM lockinfo WHERE id_lockinfo = :LockID AND li_name = :LockName",
              {{"LockID", TDbValue::Integer(lockId)}, {"LockName", TDbValue::Text(lockName)}});
    return true;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.UnlockObject", e.what());
    return false;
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
    LogError("TLocalDataSet.ReadLockInfo", e.what());
    text = e.what();  // a database error reads as a lock held by it
  }
}

bool TLocalDataSet::IsObjectFree(int lockId, const std::string& lockName, std::string& holder) {
  // Free only when no row exists: a lock whose text has no holder line left
  // after the dropped lines is still a lock.
  std::string stored;
  try {
    if (!ReadLockRow(lockId, lockName, stored)) return true;
  } catch (const std::exception& e) {
    LogError("TLocalDataSet.IsObjectFree", e.what());
    holder = e.what();
    return false;
  }
  holder = DropLines(stored, lockName == kFormsLock ? 2 : 1);
  return false;
}

bool TLocalDataSet::CheckFormsLock(int formId, std::string& holder) {
  return IsObjectFree(formId, kFormsLock, holder);
}

bool TLocalDataSet::LockForms(int formId, int opType, const std::string& holder,
                              const std::string& data) {
  return LockObject(formId, kFormsLock, opType, holder, data);
}

bool TLocalDataSet::UnlockForms(int formId) { return UnlockObject(formId, kFormsLock); }

}  // namespace kuvo
