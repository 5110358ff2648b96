#include "UserProfile.h"

#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "DatabaseWatch.h"
#include "FileUtils.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"
#include "Transaction.h"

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

// A blob that a read-committed read met after another session's write of
// the entry took it away ("BLOB not found"); a snapshot keeps it, but the
// step is tried again if it happens all the same.
bool IsBlobGone(const std::exception& e) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  return db && !db->ConnectionLost() &&
         (db->GdsCode() == isc_bad_segstr_id || std::string(e.what()).find("BLOB not found") != std::string::npos);
}

std::function<void()>& RetryHook() {
  static std::function<void()> hook;
  return hook;
}

// A conflicting write (WriteUserProfile) is tried again up to this many
// times in all; a store of its own (UpdateUserProfile) until its time-out. Each
// retry waits a random pause, drawn from a range that doubles per attempt
// (25 ms up to 50, 100, ... 400 ms at most): the other session's logout
// commits within a few milliseconds, and writers that met at once do not
// meet again at the same moment.
constexpr int kConflictAttempts = 8;
constexpr int kConflictPauseMinMs = 25;
constexpr int kConflictPauseMaxMs = 400;
constexpr int kReadAttempts = 3;

// One version of the table for the whole read: another session replacing
// the entry meanwhile cannot take the blob it names away.
const std::vector<std::string> kSnapshotReadParams = {"concurrency", "nowait", "read"};

// A store locks the entry's row, reads it, changes it and writes it back:
// stores of one entry at once (logouts of one user) wait for each other
// instead of failing, and each sees what the one before it committed.
const char* const kLockEntrySql =
    "SELECT UPID, UPDATA FROM UPROFILE WHERE UID = :UID AND UPTYPE = :UPTYPE AND UPNAME = :UPNAME WITH LOCK";
const char* const kUpdateEntrySql = "UPDATE UPROFILE SET UPEXT = :UPEXT, UPDATA = :UPDATA WHERE UPID = :UPID";
// A plain insert: an entry that another session made since the lock found
// none is refused by the unique key, never written over.
const char* const kInsertEntrySql =
    "INSERT INTO UPROFILE (UPID, UID, UPTYPE, UPNAME, UPEXT, UPDATA) "
    "VALUES (GEN_ID(GEN_UPROFILE, 1), :UID, :UPTYPE, :UPNAME, :UPEXT, :UPDATA)";
// An entry made by another session between this store's lock and its
// insert is locked and read at the next try; nothing deletes entries, so a
// second miss does not happen, but the tries are bounded all the same.
constexpr int kStoreAttempts = 3;

bool IsDuplicateEntry(const EDatabaseError& e) {
  return e.GdsCode() == isc_unique_key_violation || e.GdsCode() == isc_no_dup;
}

// Whole seconds a store waits for another's lock: below the request
// time-out by at least a second, so that the watchdog never ends a wait;
// 0 (no wait) when the time-out leaves no whole second.
int StoreLockWaitSeconds() {
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(DatabaseRequestTimeout());
  return static_cast<int>(std::max<std::chrono::seconds::rep>(0, timeout.count() - 1));
}

std::chrono::milliseconds ConflictPause(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int upper = std::min(kConflictPauseMaxMs, kConflictPauseMinMs << std::min(attempt + 1, 8));
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(kConflictPauseMinMs, upper)(random));
}

// Locks the entry's row in transaction (waiting as its lock resolution
// says) and reads it: its key, with *content its content; none without an
// entry.
std::optional<int32_t> LockEntry(TLocalDataSet& c, TTransaction& transaction, int32_t userId, int32_t upType,
                                 const std::string& name, std::string& content) {
  std::unique_ptr<TLocalQuery> lock = c.NewLocalQuery();
  lock->SetTransaction(&transaction);
  lock->SetSQLText(kLockEntrySql);
  lock->ParamByName("UID").SetAsInteger(userId);
  lock->ParamByName("UPTYPE").SetAsInteger(upType);
  lock->ParamByName("UPNAME").SetAsString(name);
  lock->Open();
  if (lock->Eof()) return std::nullopt;
  content = lock->Fields(1).AsString();
  return lock->Fields(0).AsInteger();
}

// Writes content as the locked entry upid, or as a new entry without one.
void WriteLockedEntry(TLocalDataSet& c, TTransaction& transaction, std::optional<int32_t> upid, int32_t userId,
                      int32_t upType, const std::string& name, const std::string& content) {
  std::unique_ptr<TLocalQuery> write = c.NewLocalQuery();
  write->SetTransaction(&transaction);
  write->SetSQLText(upid ? kUpdateEntrySql : kInsertEntrySql);
  if (upid) {
    write->ParamByName("UPID").SetAsInteger(*upid);
  } else {
    write->ParamByName("UID").SetAsInteger(userId);
    write->ParamByName("UPTYPE").SetAsInteger(upType);
    write->ParamByName("UPNAME").SetAsString(name);
  }
  write->ParamByName("UPEXT").SetAsString(ExtractFileExt(name));
  write->ParamByName("UPDATA").SetAsString(content);
  write->ExecSQL();
}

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
  // A conflict with another session writing the same entry (logouts of one
  // user at once) is tried again after a random pause, a few times; so is a
  // search whose entry's blob another session's committed write took away
  // before it was read ("BLOB not found"). Only the last failure is logged.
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
      const bool conflict = db && IsWriteConflict(*db) && !db->ConnectionLost();
      if (attempt + 1 < kConflictAttempts && (conflict || IsBlobGone(e))) {
        if (RetryHook()) RetryHook()();
        std::this_thread::sleep_for(ConflictPause(attempt));
        continue;
      }
      LogProfileError("WriteUserProfile", e.what());
      return false;
    }
  }
}

bool ReadUserProfile(TLocalDataSet* connection, int32_t userId, std::string* content, const std::string& name,
                     int32_t upType) {
  return ReadUserProfileEntry(connection, userId, content, name, upType) == TProfileRead::Found;
}

TProfileRead ReadUserProfileEntry(TLocalDataSet* connection, int32_t userId, std::string* content,
                                  const std::string& name, int32_t upType) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<TFullQuery> q = NewUserProfileQuery(connection);
    if (!q) return TProfileRead::Failed;
    std::unique_ptr<TTransaction> snapshot;
    try {
      // A read-committed read sees the row, then the blob it names; a session
      // that replaces the entry in between takes that blob away ("BLOB not
      // found"). A snapshot keeps the version it saw readable to its end.
      if (!connection->InEdit()) {
        snapshot = std::make_unique<TTransaction>(connection, "Profile", kSnapshotReadParams);
        q->SetTransaction(snapshot.get());
        snapshot->StartTransaction();
      }
      SearchEntry(*q, userId, upType, UpperCase(name), false);
      const bool found = !q->IsEmpty();
      if (found && content) content->append(q->FieldByName("updata").AsString());
      q.reset();
      if (snapshot) snapshot->Commit();
      return found ? TProfileRead::Found : TProfileRead::Absent;
    } catch (const std::exception& e) {
      q.reset();
      if (snapshot) snapshot->Rollback();
      if (attempt + 1 < kReadAttempts && IsBlobGone(e)) continue;
      LogProfileError("ReadUserProfile", e.what());
      return TProfileRead::Failed;
    }
  }
}

std::vector<std::string> UserProfileStoreParams() {
  const int wait = StoreLockWaitSeconds();
  if (wait == 0) return {"read_committed", "rec_version", "nowait"};
  return {"read_committed", "rec_version", "wait", "lock_timeout=" + std::to_string(wait)};
}

void UpdateUserProfileIn(TTransaction& transaction, int32_t userId, const std::string& fileName, int32_t upType,
                         const std::function<void(std::string& content)>& change) {
  TLocalDataSet* c = transaction.Database();
  if (!c) throw EDatabaseError("Database not connected");
  const std::string name = ExtractFileName(fileName);
  for (int attempt = 1;; ++attempt) {
    try {
      std::string content;
      const std::optional<int32_t> upid = LockEntry(*c, transaction, userId, upType, name, content);
      change(content);
      WriteLockedEntry(*c, transaction, upid, userId, upType, name, content);
      return;
    } catch (const EDatabaseError& e) {
      // The failed statement is undone alone; the transaction goes on.
      if (attempt < kStoreAttempts && !e.ConnectionLost() && IsDuplicateEntry(e)) continue;
      throw;
    }
  }
}

namespace {

// UpdateUserProfile outside the caller's edit. The store never waits inside
// the database for another store's lock: a worker that waits there keeps
// its place among the workers allowed in the database at once, and the
// holder of the lock may need one of those places for its next call (on a
// busy server every place was taken by stores that waited for it, until
// their lock waits ran out). A store that finds the entry locked ends its
// transaction, pauses outside the database and tries again, until the
// request time-out.
//
// Stores of one entry in this process take turns instead of meeting in the
// database: many logouts of one user at once, each retrying on its own,
// took longer the more they were, until they ran out of time. The store
// that has the turn writes its change and those of every store of the
// entry that queued meanwhile, in one transaction; the others wait outside
// the database (a worker, but no place in the database) for its outcome.
// So their time does not grow with their number; stores of other processes
// still meet this one in the database and retry.
const std::vector<std::string> kOwnStoreParams = {"read_committed", "rec_version", "nowait"};

// A store that waits for the turn, or whose change the turn's holder writes.
struct TQueuedStore {
  enum class TState { kQueued, kTaken, kStored };
  const std::function<void(std::string& content)>* change;
  std::chrono::steady_clock::time_point deadline;
  TState state = TState::kQueued;
  std::string stored{};  // the content written, once kStored
};

// The stores of one entry in this process. Guarded by g_turns_lock.
struct TEntryTurn {
  bool held = false;
  std::deque<TQueuedStore*> queued;  // kQueued, in the order they came
  std::condition_variable moved;      // a store was written, or the turn freed
  int stores = 0;                     // the stores that use this turn
};

// database, account, uid, type, name
using TEntryId = std::tuple<std::string, std::string, int32_t, int32_t, std::string>;

std::mutex g_turns_lock;  // guards g_turns, every turn and queued store; a leaf lock
std::map<TEntryId, TEntryTurn> g_turns;

// One attempt to store the changes of the stores taken, in order, in a
// transaction of its own; the content written. Throws what the store threw.
std::string StoreTaken(TLocalDataSet* connection, int32_t userId, const std::string& fileName, int32_t upType,
                       const std::vector<TQueuedStore*>& taken) {
  std::string written;
  TTransaction transaction(connection, "Profile", kOwnStoreParams);  // rolled back unless committed
  try {
    transaction.StartTransaction();
    UpdateUserProfileIn(transaction, userId, fileName, upType, [&](std::string& content) {
      for (const TQueuedStore* store : taken) (*store->change)(content);
      written = content;
    });
    transaction.Commit();
    return written;
  } catch (...) {
    try {
      if (transaction.InTransaction()) transaction.Rollback();
    } catch (const std::exception&) {
      // The connection is gone; the server drops the transaction with it.
    }
    throw;
  }
}

// The turn's holder (mine, taken by itself) stores its change and those
// queued meanwhile, retrying a conflict with another process's store until
// its deadline. At its end every store it took is written, or goes back to
// the head of the queue to try again in its own time; the turn is free.
bool StoreInTurn(TLocalDataSet* connection, int32_t userId, const std::string& fileName, int32_t upType,
                 TEntryTurn& turn, TQueuedStore& mine) {
  std::vector<TQueuedStore*> taken = {&mine};
  bool stored = false;
  std::string written;
  for (int attempt = 0;; ++attempt) {
    {
      std::scoped_lock guard(g_turns_lock);
      for (TQueuedStore* store : turn.queued) store->state = TQueuedStore::TState::kTaken;
      taken.insert(taken.end(), turn.queued.begin(), turn.queued.end());
      turn.queued.clear();
    }
    try {
      written = StoreTaken(connection, userId, fileName, upType, taken);
      stored = true;
      break;
    } catch (const std::exception& e) {
      const auto* db = dynamic_cast<const EDatabaseError*>(&e);
      const auto pause = ConflictPause(attempt);
      if (db && IsWriteConflict(*db) && !db->ConnectionLost() &&
          std::chrono::steady_clock::now() + pause < mine.deadline) {
        if (RetryHook()) RetryHook()();
        std::this_thread::sleep_for(pause);
        continue;
      }
      LogProfileError("UpdateUserProfile", e.what());
      break;
    }
  }
  std::scoped_lock guard(g_turns_lock);
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    TQueuedStore* store = *it;
    if (store == &mine) continue;
    if (stored) {
      store->stored = written;
      store->state = TQueuedStore::TState::kStored;
    } else {
      store->state = TQueuedStore::TState::kQueued;
      turn.queued.push_front(store);
    }
  }
  mine.stored = written;
  turn.held = false;
  turn.moved.notify_all();
  return stored;
}

bool UpdateInOwnTransaction(TLocalDataSet* connection, int32_t userId, const std::string& fileName,
                            int32_t upType, const std::function<void(std::string& content)>& change,
                            std::string* stored) {
  TQueuedStore mine{&change, std::chrono::steady_clock::now() + DatabaseRequestTimeout()};
  const TEntryId id{connection->DatabasePath(), connection->Account().userName, userId, upType,
                    ExtractFileName(fileName)};
  std::unique_lock guard(g_turns_lock);
  TEntryTurn& turn = g_turns[id];
  ++turn.stores;
  turn.queued.push_back(&mine);
  // Waits for the turn (while the holder writes this store's change, until
  // it has done so: its calls are bounded, its retries end by its deadline,
  // which is not later than this one's).
  while (mine.state != TQueuedStore::TState::kStored &&
         (mine.state == TQueuedStore::TState::kTaken || turn.held || turn.queued.front() != &mine)) {
    if (mine.state == TQueuedStore::TState::kQueued && std::chrono::steady_clock::now() >= mine.deadline) break;
    if (mine.state == TQueuedStore::TState::kQueued) turn.moved.wait_until(guard, mine.deadline);
    else turn.moved.wait(guard);
  }
  bool ok = mine.state == TQueuedStore::TState::kStored;
  if (!ok && mine.state == TQueuedStore::TState::kQueued && !turn.held && turn.queued.front() == &mine) {
    turn.queued.pop_front();
    mine.state = TQueuedStore::TState::kTaken;
    turn.held = true;
    guard.unlock();
    ok = StoreInTurn(connection, userId, fileName, upType, turn, mine);
    guard.lock();
  } else if (!ok) {
    turn.queued.erase(std::find(turn.queued.begin(), turn.queued.end(), &mine));
    turn.moved.notify_all();  // the next in the queue may now be at its head
    LogProfileError("UpdateUserProfile", "the settings' turn did not come within the request time-out");
  }
  if (--turn.stores == 0) g_turns.erase(id);
  if (ok && stored) *stored = mine.stored;
  return ok;
}

}  // namespace

bool UpdateUserProfile(TLocalDataSet* connection, int32_t userId, const std::string& fileName, int32_t upType,
                       const std::function<void(std::string& content)>& change, std::string* stored) {
  if (!connection || !connection->Connected()) {
    LogProfileError("UpdateUserProfile", "the database is not open");
    return false;
  }
  if (!connection->InEdit()) return UpdateInOwnTransaction(connection, userId, fileName, upType, change, stored);
  // Inside the caller's edit the store is part of it: a failure is the
  // caller's to undo.
  try {
    UpdateUserProfileIn(connection->EditTransaction(), userId, fileName, upType, [&](std::string& content) {
      change(content);
      if (stored) *stored = content;
    });
    return true;
  } catch (const std::exception& e) {
    LogProfileError("UpdateUserProfile", e.what());
    return false;
  }
}

}  // namespace kuvo
