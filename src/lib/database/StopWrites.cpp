#include "StopWrites.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "DatabaseWatch.h"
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

// One write of the batch: a row, or the rows of one key that change one
// settings entry (in the order they came).
struct TUnit {
  std::vector<TStopWrite*> rows;
  const std::string& Key() const { return rows.front()->key; }
};

// The writes one connection makes, in order: on a lent connection when it
// has one, else on a new one.
struct TShare {
  std::string database;
  TDatabaseAccount account;
  const TStopConnection* lent = nullptr;
  std::vector<TUnit*> units;
  int written = 0;  // rows
};

void ReportLost(TStopWrite& write, const std::string& why) noexcept {
  RunThreadBody("WriteStopWrites", [&] {
    if (write.lost) write.lost(why);
  });
}

void ReportLost(const TUnit& unit, const std::string& why) noexcept {
  for (TStopWrite* row : unit.rows) ReportLost(*row, why);
}

// Ends a transaction that did not commit. Never throws.
void RollBack(TTransaction& transaction) noexcept {
  try {
    if (transaction.InTransaction()) transaction.Rollback();
  } catch (const std::exception&) {
    // The connection is gone; the server drops the transaction with it.
  }
}

// Makes unit's write in transaction; false (its rows reported lost) when it
// fails: its statements were undone, the transaction goes on.
bool WriteUnit(TTransaction& transaction, const TUnit& unit) noexcept {
  std::string why;
  try {
    const TStopWrite& first = *unit.rows.front();
    if (!first.change) {
      first.write(transaction);
      return true;
    }
    const TStopEntry& entry = first.entry;
    UpdateUserProfileIn(transaction, entry.uid, entry.name, entry.type, [&unit](std::string& content) {
      for (const TStopWrite* row : unit.rows) row->change(content);
    });
    return true;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  ReportLost(unit, why);
  return false;
}

// When a part of the writes that began at `start` ends at the latest: while
// the program stops, after a quarter of the time left to the stop's
// database deadline (what that deadline cuts off is then the part under
// way); else never.
std::chrono::steady_clock::time_point PartEnd(std::chrono::steady_clock::time_point start) {
  if (!DatabaseStopping()) return std::chrono::steady_clock::time_point::max();
  const auto deadline = DatabaseStopDeadline();
  return deadline <= start ? start : start + (deadline - start) / 4;
}

// Writes the units on db in parts, each in a transaction in which stores of
// a settings entry wait for another's (UserProfileStoreParams) and that
// commits at its end; the number of rows written. A unit that fails is
// lost alone; a part that does not commit loses its units; what cannot be
// tried (the database cannot be opened, a transaction not started) is lost.
int WriteRows(TLocalDataSet& db, const std::vector<TUnit*>& units) noexcept {
  int written = 0;
  size_t next = 0;  // the first unit not tried yet
  std::string why;
  try {
    if (!db.Connect()) throw EDatabaseError("the database cannot be opened");
    while (next < units.size()) {
      TTransaction transaction(&db, "StopWrites", UserProfileStoreParams());
      transaction.StartTransaction();
      const auto end = PartEnd(std::chrono::steady_clock::now());
      std::vector<const TUnit*> done;
      for (const size_t first = next; next < units.size() && next - first < kStopWritesPerCommit; ++next) {
        if (next > first && std::chrono::steady_clock::now() >= end) break;
        if (WriteUnit(transaction, *units[next])) done.push_back(units[next]);
      }
      try {
        transaction.Commit();
      } catch (const std::exception& e) {
        RollBack(transaction);
        for (const TUnit* unit : done) ReportLost(*unit, std::string("its transaction was not committed: ") + e.what());
        continue;  // the next part in a new transaction (which fails at once on a connection that is gone)
      }
      for (const TUnit* unit : done) written += static_cast<int>(unit->rows.size());
    }
    return written;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  for (; next < units.size(); ++next) ReportLost(*units[next], why);
  return written;
}

void WriteShare(TShare& share) noexcept {
  if (share.lent) {
    bool ran = false;
    RunThreadBody("WriteStopWrites", [&] {
      ran = share.lent->run([&](TLocalDataSet& db) { share.written = WriteRows(db, share.units); });
    });
    if (ran) return;
  }
  RunThreadBody("WriteStopWrites", [&] {
    TLocalDataSet db;
    db.SetDatabasePath(share.database);
    db.SetAccount(share.account);
    share.written = WriteRows(db, share.units);
  });
}

using TDatabaseId = std::tuple<std::string, std::string, std::string>;
TDatabaseId IdOf(const std::string& database, const TDatabaseAccount& account) {
  return {database, account.userName, account.password};
}

// The units of rows (each in the order of keys, rows of one key in the
// order they came): the rows of one key that change one entry form one.
std::vector<TUnit> UnitsOf(std::vector<TStopWrite*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TStopWrite* a, const TStopWrite* b) { return a->key < b->key; });
  std::vector<TUnit> units;
  std::map<std::string, std::vector<size_t>> changes_of_key;  // the units that change an entry, per key
  for (TStopWrite* w : rows) {
    if (w->change && !w->key.empty()) {
      std::vector<size_t>& of_key = changes_of_key[w->key];
      auto same = std::find_if(of_key.begin(), of_key.end(),
                               [&](size_t u) { return units[u].rows.front()->entry == w->entry; });
      if (same != of_key.end()) {
        units[*same].rows.push_back(w);
        continue;
      }
      of_key.push_back(units.size());
    }
    units.push_back({{w}});
  }
  return units;
}

// One database's units in shares: one per kStopWritesPerConnection units,
// at most one per lent connection (kStopWriteConnections), or
// kStopNewConnections without one; units of one key in one share.
void ShareOut(std::vector<TUnit*>& units, const std::vector<const TStopConnection*>& lent,
              std::vector<TShare>& shares) {
  const size_t wanted = (units.size() + kStopWritesPerConnection - 1) / kStopWritesPerConnection;
  const size_t limit = lent.empty() ? kStopNewConnections : std::min<size_t>(lent.size(), kStopWriteConnections);
  const size_t count = std::clamp<size_t>(wanted, 1, limit);
  const size_t first = shares.size();
  const TStopWrite& row = *units.front()->rows.front();
  for (size_t k = 0; k < count; ++k)
    shares.push_back({row.database, row.account, k < lent.size() ? lent[k] : nullptr, {}, 0});
  // Each unit to the share with the fewest units so far, but a key's units
  // to the share of its first.
  std::map<std::string, size_t> of_key;
  for (TUnit* u : units) {
    size_t k = 0;
    if (auto found = of_key.find(u->Key()); !u->Key().empty() && found != of_key.end()) {
      k = found->second;
    } else {
      for (size_t j = 1; j < count; ++j)
        if (shares[first + j].units.size() < shares[first + k].units.size()) k = j;
      if (!u->Key().empty()) of_key[u->Key()] = k;
    }
    shares[first + k].units.push_back(u);
  }
}

// The shares of writes; units holds the units they point to.
std::vector<TShare> SharesOf(std::vector<TStopWrite>& writes, const std::vector<TStopConnection>& lent,
                             std::vector<std::vector<TUnit>>& units) {
  std::map<TDatabaseId, std::vector<TStopWrite*>> rows;
  for (TStopWrite& w : writes) rows[IdOf(w.database, w.account)].push_back(&w);
  std::map<TDatabaseId, std::vector<const TStopConnection*>> connections;
  for (const TStopConnection& c : lent) connections[IdOf(c.database, c.account)].push_back(&c);
  std::vector<TShare> shares;
  units.reserve(rows.size());  // the shares point into its elements
  for (auto& [id, list] : rows) {
    units.push_back(UnitsOf(list));
    std::vector<TUnit*> of_database;
    for (TUnit& u : units.back()) of_database.push_back(&u);
    ShareOut(of_database, connections[id], shares);
  }
  shares.erase(std::remove_if(shares.begin(), shares.end(), [](const TShare& s) { return s.units.empty(); }),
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
    for (const TUnit* u : s.units) figures[s.database].second += static_cast<int>(u->rows.size());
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
    std::vector<std::vector<TUnit>> units;  // per database
    std::vector<TShare> shares = SharesOf(writes, lent, units);
    if (shares.empty()) return;
    WriteShares(shares);
    for (const TShare& s : shares) result.written += s.written;
    LogFigures(shares);
  });
  result.lost = static_cast<int>(writes.size()) - result.written;
  return result;
}

}  // namespace kuvo
