#include "UserProfile.h"

#include <ibase.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "FileUtils.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

void LogProfileError(const char* operation, const std::string& message) {
  ApplicationLogger().Log(kLogError, std::string("An error occured in ") + operation + ". Message: " + message);
}

// Runs the search for the entry; the upname condition compares with letter
// case when caseSensitive, else the upper-cased column with name.
void SearchEntry(TFullQuery& q, int32_t userId, int32_t upType, const std::string& name, bool caseSensitive) {
  q.BeginSearch(caseSensitive);
  q.FieldByName("uid").SetAsInteger(userId);
  q.FieldByName("uptype").SetAsInteger(upType);
  q.FieldByName("upname").SetAsString(name);
  q.ApplySearch();
}

// Steps of a write on an open connection and its query.
void WriteEntry(TLocalDataSet& c, TFullQuery& q, int32_t userId, const std::string& content,
                const std::string& name, int32_t upType) {
  SearchEntry(q, userId, upType, name, true);
  if (q.IsEmpty()) {
    const int32_t id = c.NextId("uprofile", "upid");
    // A failed generator gives -1, which must not become a key.
    if (id < 0) throw EDatabaseError("No new key from GEN_uprofile");
    q.Insert();
    q.FieldByName("upid").SetAsInteger(id);
    q.FieldByName("uid").SetAsInteger(userId);
    q.FieldByName("uptype").SetAsInteger(upType);
    q.FieldByName("upname").SetAsString(name);
  } else {
    q.First();
    q.Edit();
  }
  q.FieldByName("upext").SetAsString(ExtractFileExt(name));
  q.FieldByName("updata").SetAsString(content);
  q.Post();
}

// Another session's write of the same entry that was not committed yet.
bool IsWriteConflict(const EDatabaseError& e) {
  switch (e.GdsCode()) {
    case isc_deadlock:  // "update conflicts with concurrent update"
    case isc_update_conflict:
    case isc_lock_conflict:
    case isc_unique_key_violation:
    case isc_no_dup:
      return true;
    default:
      return false;
  }
}

std::function<void()>& RetryHook() {
  static std::function<void()> hook;
  return hook;
}

// How long a conflicting write waits before its one retry: the other
// session's logout commits within a few milliseconds.
constexpr auto kConflictPause = std::chrono::milliseconds(100);

}  // namespace

void SetUserProfileRetryHookForTesting(std::function<void()> hook) { RetryHook() = std::move(hook); }

std::unique_ptr<TFullQuery> NewUserProfileQuery(TLocalDataSet* connection) {
  if (!connection) return nullptr;
  try {
    std::unique_ptr<TFullQuery> q = connection->NewFullQuery();
    if (!q) return q;
    q->BuildTableSQL("uprofile", "upid", false, true);
    // An entry is written by its identity, never by the key read before: a
    // writer whose search missed a row that another session has stored since
    // updates that row instead of adding a second one (the table's unique
    // key refuses duplicates).
    std::string write = "UPDATE OR " + q->InsertSQL() + " MATCHING (uid, uptype, upname)";
    q->SetInsertSQL(write);
    q->SetModifySQL(write);
    return q;
  } catch (const std::exception& e) {
    LogProfileError("NewUserProfileQuery", e.what());
    return nullptr;
  }
}

bool WriteUserProfile(TLocalDataSet* connection, int32_t userId, const std::string& content,
                      const std::string& fileName, int32_t upType, bool privateConnection) {
  if (!connection) return false;
  TLocalDataSet* c = connection;
  std::unique_ptr<TLocalDataSet> own;
  if (privateConnection) {
    own = std::make_unique<TLocalDataSet>();
    own->SetDatabasePath(connection->DatabasePath());
    own->SetOwnerUID(connection->OwnerUID());
    own->SetAccount(connection->Account());
    own->Connect();
    c = own.get();
  }
  if (!c->Connected()) {
    LogProfileError("WriteUserProfile", "the database is not open");
    return false;
  }
  std::unique_ptr<TFullQuery> q = NewUserProfileQuery(c);
  if (!q) return false;
  const bool ownEdit = !c->InEdit();
  // A conflict with another session writing the same entry (two logouts of
  // one user) is tried once more after a pause; only a second failure is
  // logged.
  for (int attempt = 0;; ++attempt) {
    try {
      if (ownEdit) c->StartEdit();
      WriteEntry(*c, *q, userId, content, ExtractFileName(fileName), upType);
      if (ownEdit) c->CommitEdit();
      return true;
    } catch (const std::exception& e) {
      q->Cancel();
      if (ownEdit) {
        try {
          c->RollbackEdit();
        } catch (const std::exception&) {
          // The connection is gone; the server drops the transaction with it.
        }
      }
      const auto* db = dynamic_cast<const EDatabaseError*>(&e);
      if (attempt == 0 && db && IsWriteConflict(*db) && !db->ConnectionLost()) {
        if (RetryHook()) RetryHook()();
        std::this_thread::sleep_for(kConflictPause);
        continue;
      }
      LogProfileError("WriteUserProfile", e.what());
      return false;
    }
  }
}

bool ReadUserProfile(TLocalDataSet* connection, int32_t userId, std::string* content, const std::string& name,
                     int32_t upType) {
  std::unique_ptr<TFullQuery> q = NewUserProfileQuery(connection);
  if (!q) return false;
  try {
    SearchEntry(*q, userId, upType, UpperCase(name), false);
    if (q->IsEmpty()) return false;
    if (content) content->append(q->FieldByName("updata").AsString());
    return true;
  } catch (const std::exception& e) {
    LogProfileError("ReadUserProfile", e.what());
    return false;
  }
}

}  // namespace kuvo
