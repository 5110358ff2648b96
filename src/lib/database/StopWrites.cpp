#include "StopWrites.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "ThreadBody.h"
#include "Transaction.h"
#include "UserProfile.h"

namespace kuvo {

namespace {

std::mutex g_lock;  // guards the five below; a leaf lock
bool g_open = false;
std::vector<TStopWrite> g_writes;
std::vector<TStopConnection> g_lent;
bool g_locks_released = false;
std::vector<std::string> g_release_failed;  // the databases the release did not reach

// The rows one connection writes, in order: on a lent connection when it
// has one, else on a new one.
struct TShare {
  std::string database;
  TDatabaseAccount account;
  const TStopConnection* lent = nullptr;
  std::vector<TStopWrite*> writes;
  int written = 0;
};

void ReportLost(TStopWrite& write, const std::string& why) noexcept {
  RunThreadBody("WriteStopWrites", [&] {
    if (write.lost) write.lost(why);
  });
}

// Ends a transaction that did not commit. Never throws.
void RollBack(TTransaction& transaction) noexcept {
  try {
    if (transaction.InTransaction()) transaction.Rollback();
  } catch (const std::exception&) {
    // The connection is gone; the server drops the transaction with it.
  }
}

// Writes the rows on db in one transaction in which stores of a settings
// entry wait for another's (UserProfileStoreParams); the number written. A
// row that fails is lost (its statement was undone, the transaction goes
// on); a transaction that does not commit loses them all.
int WriteRows(TLocalDataSet& db, const std::vector<TStopWrite*>& writes) noexcept {
  enum TState : char { kPending, kDone, kFailed };
  std::vector<TState> state(writes.size(), kPending);
  std::string why;
  try {
    if (!db.Connect()) throw EDatabaseError("the database cannot be opened");
    TTransaction transaction(&db, "StopWrites", UserProfileStoreParams());
    transaction.StartTransaction();
    for (size_t i = 0; i < writes.size(); ++i) {
      try {
        writes[i]->write(transaction);
        state[i] = kDone;
      } catch (const std::exception& e) {
        state[i] = kFailed;
        ReportLost(*writes[i], e.what());
      }
    }
    try {
      transaction.Commit();
    } catch (...) {
      RollBack(transaction);
      throw;
    }
    return static_cast<int>(std::count(state.begin(), state.end(), kDone));
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (state[i] == kFailed) continue;
    ReportLost(*writes[i], state[i] == kDone ? "its transaction was not committed: " + why : why);
  }
  return 0;
}

void WriteShare(TShare& share) noexcept {
  if (share.lent) {
    bool ran = false;
    RunThreadBody("WriteStopWrites", [&] {
      ran = share.lent->run([&](TLocalDataSet& db) { share.written = WriteRows(db, share.writes); });
    });
    if (ran) return;
  }
  RunThreadBody("WriteStopWrites", [&] {
    TLocalDataSet db;
    db.SetDatabasePath(share.database);
    db.SetAccount(share.account);
    share.written = WriteRows(db, share.writes);
  });
}

using TDatabaseId = std::tuple<std::string, std::string, std::string>;
TDatabaseId IdOf(const std::string& database, const TDatabaseAccount& account) {
  return {database, account.userName, account.password};
}

// One database's rows in shares: one per kStopWritesPerConnection rows, at
// most one per lent connection (kStopWriteConnections), or
// kStopNewConnections without one; rows of one key in one share.
void ShareOut(std::vector<TStopWrite*>& rows, const std::vector<const TStopConnection*>& lent,
              std::vector<TShare>& shares) {
  const size_t wanted = (rows.size() + kStopWritesPerConnection - 1) / kStopWritesPerConnection;
  const size_t limit = lent.empty() ? kStopNewConnections : std::min<size_t>(lent.size(), kStopWriteConnections);
  const size_t count = std::clamp<size_t>(wanted, 1, limit);
  const size_t first = shares.size();
  for (size_t k = 0; k < count; ++k)
    shares.push_back({rows.front()->database, rows.front()->account, k < lent.size() ? lent[k] : nullptr, {}, 0});
  std::stable_sort(rows.begin(), rows.end(), [](const TStopWrite* a, const TStopWrite* b) { return a->key < b->key; });
  // Each row to the share with the fewest rows so far, but a key's rows to
  // the share of its first.
  std::map<std::string, size_t> of_key;
  for (TStopWrite* w : rows) {
    size_t k = 0;
    if (auto found = of_key.find(w->key); !w->key.empty() && found != of_key.end()) {
      k = found->second;
    } else {
      for (size_t j = 1; j < count; ++j)
        if (shares[first + j].writes.size() < shares[first + k].writes.size()) k = j;
      if (!w->key.empty()) of_key[w->key] = k;
    }
    shares[first + k].writes.push_back(w);
  }
}

std::vector<TShare> SharesOf(std::vector<TStopWrite>& writes, const std::vector<TStopConnection>& lent) {
  std::map<TDatabaseId, std::vector<TStopWrite*>> rows;
  for (TStopWrite& w : writes) rows[IdOf(w.database, w.account)].push_back(&w);
  std::map<TDatabaseId, std::vector<const TStopConnection*>> connections;
  for (const TStopConnection& c : lent) connections[IdOf(c.database, c.account)].push_back(&c);
  std::vector<TShare> shares;
  for (auto& [id, list] : rows) ShareOut(list, connections[id], shares);
  shares.erase(std::remove_if(shares.begin(), shares.end(), [](const TShare& s) { return s.writes.empty(); }),
               shares.end());
  return shares;
}

// Every share at once, each on a thread of its own (or here, one after
// another, where no thread can be had).
void WriteShares(std::vector<TShare>& shares) {
  std::vector<std::thread> helpers;
  size_t here = 1;
  for (; here < shares.size(); ++here) {
    try {
      helpers.emplace_back([&shares, here] { WriteShare(shares[here]); });
    } catch (const std::system_error&) {
      break;
    }
  }
  WriteShare(shares[0]);
  for (size_t i = here; i < shares.size(); ++i) WriteShare(shares[i]);
  for (std::thread& t : helpers) t.join();
}

void LogFigures(const std::vector<TShare>& shares) {
  std::map<std::string, std::pair<int, int>> figures;  // per database: written, handed over
  for (const TShare& s : shares) {
    figures[s.database].first += s.written;
    figures[s.database].second += static_cast<int>(s.writes.size());
  }
  for (const auto& [database, f] : figures)
    ApplicationLogger().Log(kLogError, "Wrote " + std::to_string(f.first) + " of " + std::to_string(f.second) +
                                           " logout row(s) of the sessions at the stop in \"" + database + "\"");
}

}  // namespace

std::string StopWriteKeyOfUser(int32_t uid) {
  // Digits of one width, from 0 for the lowest uid: the text's order is the
  // number's.
  char key[32];
  std::snprintf(key, sizeof key, "user %010lld", static_cast<long long>(uid) - INT32_MIN);
  return key;
}

void OpenStopWrites() {
  std::scoped_lock guard(g_lock);
  g_open = true;
}

bool StopWritesOpen() {
  std::scoped_lock guard(g_lock);
  return g_open;
}

bool AddStopWrite(TStopWrite write) {
  std::scoped_lock guard(g_lock);
  if (!g_open) return false;
  g_writes.push_back(std::move(write));
  return true;
}

bool LendStopConnection(TStopConnection connection) {
  std::scoped_lock guard(g_lock);
  if (!g_open) return false;
  g_lent.push_back(std::move(connection));
  return true;
}

void SetStopReleasedLocks(std::vector<std::string> failed) {
  std::scoped_lock guard(g_lock);
  g_locks_released = true;
  g_release_failed = std::move(failed);
}

bool StopReleasedLocks(const std::string& database) {
  std::vector<std::string> failed;
  {
    std::scoped_lock guard(g_lock);
    if (!g_locks_released) return false;
    failed = g_release_failed;
  }
  return database.empty() || !DatabaseAmong(database, failed);
}

bool DatabaseAmong(const std::string& database, const std::vector<std::string>& paths) {
  struct stat mine {};
  // A server's database ("host:path") is known by its name only.
  const bool local = database.find(':') == std::string::npos && ::stat(database.c_str(), &mine) == 0;
  for (const std::string& path : paths) {
    if (path == database) return true;
    struct stat other {};
    if (local && path.find(':') == std::string::npos && ::stat(path.c_str(), &other) == 0 &&
        other.st_dev == mine.st_dev && other.st_ino == mine.st_ino)
      return true;
  }
  return false;
}

TStopWritesResult WriteStopWrites() {
  std::vector<TStopWrite> writes;
  std::vector<TStopConnection> lent;
  {
    std::scoped_lock guard(g_lock);
    g_open = false;
    writes.swap(g_writes);
    lent.swap(g_lent);
  }
  TStopWritesResult result;
  RunThreadBody("WriteStopWrites", [&] {
    std::vector<TShare> shares = SharesOf(writes, lent);
    if (shares.empty()) return;
    WriteShares(shares);
    for (const TShare& s : shares) result.written += s.written;
    LogFigures(shares);
  });
  result.lost = static_cast<int>(writes.size()) - result.written;
  return result;
}

}  // namespace kuvo
