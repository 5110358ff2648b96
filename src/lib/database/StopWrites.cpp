#include "StopWrites.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "ThreadBody.h"
#include "Transaction.h"
#include "UserProfile.h"

namespace kuvo {

namespace {

std::mutex g_lock;  // guards the six below; a leaf lock
bool g_open = false;
std::vector<TStopWrite> g_writes;
std::vector<TStopConnection> g_lent;
int g_writings = 0;  // WriteStopWritesSoFar under way
std::condition_variable g_writings_ended;
bool g_locks_released = false;
std::vector<std::string> g_release_failed;   // the databases the release did not reach
std::vector<std::string> g_release_unknown;  // of those, the ones whose release got no answer

// One write of a unit: the store of a settings entry (the rows that change
// it, in the order they came), or one row's write.
struct TStep {
  std::vector<TStopWrite*> rows;
};

// What a connection writes in one transaction, written or lost together:
// whole logouts of one key (a user's: its journal rows, then the store of
// its settings entry), or one row without a key. The logouts of a unit
// (`logouts`, each its rows) may be cut into two units between two
// logouts (CutUnit).
struct TUnit {
  std::string key;
  std::vector<TStep> steps;
  std::vector<std::vector<TStopWrite*>> logouts;
  int Rows() const {
    int rows = 0;
    for (const TStep& step : steps) rows += static_cast<int>(step.rows.size());
    return rows;
  }
  int Writes() const { return static_cast<int>(steps.size()); }
};

// The writes one connection makes, in order: on a lent connection when it
// has one, else on a new one; and what its rows came to.
struct TShare {
  std::string database;
  TDatabaseAccount account;
  const TStopConnection* lent = nullptr;
  std::vector<TUnit*> units;
  std::vector<std::unique_ptr<TUnit>> cut;  // the units cut off others while they were written
  int rows = 0;     // of its units
  int written = 0;  // rows
  int lost = 0;
  int unknown = 0;
};

void Report(const std::function<void(const std::string&)>& callback, const std::string& why) noexcept {
  RunThreadBody("WriteStopWrites", [&] {
    if (callback) callback(why);
  });
}

void ReportLost(TShare& share, const TUnit& unit, const std::string& why) noexcept {
  for (const TStep& step : unit.steps)
    for (TStopWrite* row : step.rows) Report(row->lost, why);
  share.lost += unit.Rows();
}

void ReportUnknown(TShare& share, const TUnit& unit, const std::string& why) noexcept {
  for (const TStep& step : unit.steps)
    for (TStopWrite* row : step.rows) Report(row->unknown, why);
  share.unknown += unit.Rows();
}

// Ends a transaction that did not commit. Never throws.
void RollBack(TTransaction& transaction) noexcept {
  try {
    if (transaction.InTransaction()) transaction.Rollback();
  } catch (const std::exception&) {
    // The connection is gone; the server drops the transaction with it.
  }
}

// The turns of the settings entries among the batch's connections: the
// logouts of one user may be written in parts on several connections, and
// the store of an entry that waited in the database for another's
// uncommitted store fails when that commits (an update conflict in read
// committed). So a part takes the entry's turn before its store and keeps
// it to its end (commit or rollback): the stores of one entry and their
// commits take turns, the rest of the parts runs at once. A part takes its
// turns in the order of its units' keys (that of uid), so two parts never
// wait for each other in a ring.
using TStopEntryId = std::tuple<std::string, int32_t, std::string, int32_t>;  // database, uid, name, type

std::mutex g_stop_turns_lock;  // guards the one below; a leaf lock
std::condition_variable g_stop_turn_freed;
std::set<TStopEntryId> g_stop_turns_taken;

// The turns a part holds, given back when it ends.
class TPartTurns {
 public:
  TPartTurns() = default;
  ~TPartTurns() {
    if (held_.empty()) return;
    {
      std::scoped_lock guard(g_stop_turns_lock);
      for (const TStopEntryId& id : held_) g_stop_turns_taken.erase(id);
    }
    g_stop_turn_freed.notify_all();
  }
  TPartTurns(const TPartTurns&) = delete;
  TPartTurns& operator=(const TPartTurns&) = delete;

  // Takes the entry's turn unless the part holds it, waiting at most until
  // the stop's database deadline and one request time-out; EDatabaseError
  // when the wait ends first.
  void Take(const std::string& database, const TStopEntry& entry) {
    TStopEntryId id{database, entry.uid, entry.name, entry.type};
    if (std::find(held_.begin(), held_.end(), id) != held_.end()) return;
    held_.reserve(held_.size() + 1);  // no allocation once the turn is taken
    const auto until =
        std::min(DatabaseStopDeadline(), std::chrono::steady_clock::now() + DatabaseRequestTimeout());
    std::unique_lock guard(g_stop_turns_lock);
    if (!g_stop_turn_freed.wait_until(guard, until, [&] { return g_stop_turns_taken.count(id) == 0; }))
      throw EDatabaseError("the store of the settings of user " + std::to_string(entry.uid) +
                           " waited in vain for another connection's store of them");
    g_stop_turns_taken.insert(id);
    held_.push_back(std::move(id));
  }

 private:
  std::vector<TStopEntryId> held_;
};

// The statements of one part, each prepared once in the part's transaction
// and executed for every row of it that has that text (TStopWrite::sql).
// Made after the transaction, so freed before it ends.
class TPartStatements {
 public:
  explicit TPartStatements(TTransaction& transaction) : transaction_(transaction) {}
  TPartStatements(const TPartStatements&) = delete;
  TPartStatements& operator=(const TPartStatements&) = delete;

  // Writes row in the part's transaction; throws when it fails.
  void Write(const TStopWrite& row) {
    if (row.sql.empty()) {
      row.write(transaction_);
      return;
    }
    std::unique_ptr<TLocalQuery>& query = queries_[row.sql];
    if (!query) {
      TLocalDataSet* connection = transaction_.Database();
      if (!connection) throw EDatabaseError("Database not connected");
      query = connection->NewLocalQuery();
      query->SetTransaction(&transaction_);
      query->SetSQLText(row.sql);
    }
    row.bind(*query);
    query->ExecSQL();
  }

 private:
  TTransaction& transaction_;
  std::map<std::string, std::unique_ptr<TLocalQuery>> queries_;
};

// Makes unit's stores of settings entries (or, with `writes`, all of its
// writes) in transaction, taking the turns of its stores in turns; throws
// when one fails (the statements of the unit made before it stay in the
// transaction).
void WriteSteps(TTransaction& transaction, TPartStatements& statements, const std::string& database,
                const TUnit& unit, TPartTurns& turns, bool writes) {
  for (const TStep& step : unit.steps) {
    const TStopWrite& first = *step.rows.front();
    if (!first.change) {
      if (writes) statements.Write(first);
      continue;
    }
    const TStopEntry& entry = first.entry;
    turns.Take(database, entry);
    UpdateUserProfileIn(transaction, entry.uid, entry.name, entry.type, [&step](std::string& content) {
      for (const TStopWrite* row : step.rows) row->change(content);
    });
  }
}

// The steps of whole logouts of one key: their writes in the order they
// came, then one store per entry with the changes of all of them.
void MakeSteps(TUnit& unit);

// How many logouts' time a store of a user's settings and the commit take
// at most, about: the store reads and writes the entry under its row lock
// (several exchanges with the server), a logout's journal row one insert.
constexpr int kStopStoreLogouts = 4;

// Cuts unit after its first `keep` logouts: the rest become a unit of
// their own (kept in share.cut), written after it.
TUnit* CutUnit(TUnit& unit, size_t keep, TShare& share) {
  auto rest = std::make_unique<TUnit>();
  rest->key = unit.key;
  rest->logouts.assign(unit.logouts.begin() + static_cast<std::ptrdiff_t>(keep), unit.logouts.end());
  unit.logouts.resize(keep);
  MakeSteps(unit);
  MakeSteps(*rest);
  share.cut.push_back(std::move(rest));
  return share.cut.back().get();
}

// Makes unit's writes in transaction (WriteSteps). While the program
// stops, a unit of several logouts (one user's) writes them one logout
// after another and is cut between two of them when the rest would not be
// written before the stop's database deadline: the logouts written so far
// (their rows and one store of their changes of an entry) stay in this
// part, so long as one more logout and the store still fit, and the rest is
// a unit of the next part, which then stands in units after this one. So a
// user's many logouts are spread over parts by the time they take, a cut of
// the stop loses the part under way only, and a unit that fits is one part
// with one store.
void WriteUnit(TTransaction& transaction, TPartStatements& statements, std::vector<TUnit*>& units, size_t at,
               TShare& share, TPartTurns& turns) {
  TUnit& unit = *units[at];
  if (unit.logouts.size() < 2 || !DatabaseStopping()) {
    WriteSteps(transaction, statements, share.database, unit, turns, true);
    return;
  }
  const auto deadline = DatabaseStopDeadline();
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < unit.logouts.size();) {
    for (TStopWrite* row : unit.logouts[done])
      if (!row->change) statements.Write(*row);
    if (++done == unit.logouts.size()) break;
    // The time of a logout so far; a store of the settings (a read and a
    // write of the entry under its row lock) and the commit take about
    // kStopStoreLogouts logouts.
    const auto now = std::chrono::steady_clock::now();
    const auto each = (now - start) / static_cast<int>(done);
    const auto store = each * kStopStoreLogouts;
    const auto left = static_cast<int>(unit.logouts.size() - done);
    if (now + each * left + store <= deadline || now + each + store < deadline) continue;
    units.insert(units.begin() + static_cast<std::ptrdiff_t>(at) + 1, CutUnit(unit, done, share));
    break;
  }
  WriteSteps(transaction, statements, share.database, unit, turns, false);
}

// Whether e says that the connection is gone (the server rolls back what it
// had not committed); also a call that the watchdog ended, whose
// attachment was aborted.
bool ConnectionGone(const std::exception& e) {
  const auto* error = dynamic_cast<const EDatabaseError*>(&e);
  return error && error->ConnectionLost();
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

// The connection was found lost during a part: the server rolled the part
// back with the attachment.
struct EConnectionGone {
  std::string why;
};

// Writes units[first..] in transaction up to the end of a part (at most
// kStopWritesPerCommit writes, and the time PartEnd gives); the end of the
// part. A unit that fails is reported lost and taken out of units; the
// part then ends at it (npos), to be written again without it. Throws
// EConnectionGone.
constexpr size_t kPartAgain = static_cast<size_t>(-1);
size_t WritePartUnits(TTransaction& transaction, TPartStatements& statements, std::vector<TUnit*>& units,
                      size_t first, TShare& share, TPartTurns& turns) {
  const auto end = PartEnd(std::chrono::steady_clock::now());
  size_t next = first;
  for (int writes = 0; next < units.size(); ++next) {
    const int more = units[next]->Writes();
    if (next > first && (writes + more > kStopWritesPerCommit || std::chrono::steady_clock::now() >= end)) break;
    writes += more;
    std::string why = "unknown error";
    try {
      WriteUnit(transaction, statements, units, next, share, turns);
      continue;
    } catch (const std::exception& e) {
      if (ConnectionGone(e) || transaction.Broken()) throw EConnectionGone{e.what()};
      why = e.what();
    } catch (...) {
    }
    ReportLost(share, *units[next], why);
    units.erase(units.begin() + static_cast<std::ptrdiff_t>(next));
    return kPartAgain;
  }
  if (transaction.Broken()) throw EConnectionGone{"the connection to the database was lost"};
  return next;
}

// The connection could not be opened (the server refused it or gave no
// answer in time).
struct EOpenFailed {
  std::string why;
};

// Writes one part of units from units[first] on db and commits it; the
// first unit after it (`first` to write the part again). Counts and reports
// its rows unless the connection was found lost (EConnectionGone) or could
// not be opened (EOpenFailed); other errors of its start are thrown.
size_t WritePart(TLocalDataSet& db, std::vector<TUnit*>& units, size_t first, TShare& share) {
  if (!db.Connect()) throw EOpenFailed{"the database cannot be opened"};
  TPartTurns turns;  // given back once the transaction has ended
  TTransaction transaction(&db, "StopWrites", UserProfileStoreParams());
  try {
    transaction.StartTransaction();
  } catch (const EDatabaseError& e) {
    if (e.ConnectionLost()) throw EConnectionGone{e.what()};
    throw;
  }
  size_t next = kPartAgain;
  {
    TPartStatements statements(transaction);
    next = WritePartUnits(transaction, statements, units, first, share, turns);
  }
  if (next == kPartAgain) {
    RollBack(transaction);
    return first;
  }
  try {
    transaction.Commit();
  } catch (const std::exception& e) {
    // A commit that the client could not send found the connection lost
    // before it: the server rolled the part back, which is written again
    // on a new attachment.
    const auto* error = dynamic_cast<const EDatabaseError*>(&e);
    if (error && error->NotSent()) {
      RollBack(transaction);
      throw EConnectionGone{e.what()};
    }
    // Without an answer the server may have committed the part or not; a
    // refusal (or a call not made) leaves nothing of it.
    const bool unanswered = ConnectionGone(e);
    const std::string text = e.what();
    RollBack(transaction);
    for (size_t i = first; i < next; ++i) {
      if (unanswered) ReportUnknown(share, *units[i], "its commit got no answer: " + text);
      else ReportLost(share, *units[i], "its transaction was not committed: " + text);
    }
    // The next part on a new attachment, once the hold-off after a call the
    // watchdog ended is over (never while the program stops: that call
    // came at the deadline).
    if (unanswered) db.WaitOutHoldOff(DatabaseRequestTimeout());
    return next;
  }
  for (size_t i = first; i < next; ++i) share.written += units[i]->Rows();
  return next;
}

// Writes the units on db in parts, each in a transaction in which stores of
// a settings entry wait for another's (UserProfileStoreParams) and that
// commits at its end; counts each row in share. A unit that fails is lost
// alone: the part's transaction is rolled back and the part written again
// without it. A connection found lost (before the part or during it) is
// opened anew and the part written again, while the stop's database bound
// lasts and at most kStopReopens times; an open that fails is tried again
// after kStopOpenPause while the bound lasts. A part whose commit the
// server refuses is lost, one whose commit gets no answer is unknown (one
// the client could not send is written again). What cannot be tried (the
// database cannot be opened within the bound, a transaction not started)
// is lost.
void WriteRows(TLocalDataSet& db, std::vector<TUnit*> units, TShare& share) noexcept {
  size_t next = 0;  // the first unit not tried yet
  int reopens = 0;
  int opens = 0;
  while (next < units.size()) {
    std::string why = "unknown error";
    try {
      next = WritePart(db, units, next, share);
      continue;
    } catch (const EOpenFailed& failed) {
      why = failed.why;
      // The server may be starting again, or refused the open for a
      // moment: another try after a pause, while the bound lasts.
      const auto now = std::chrono::steady_clock::now();
      if (DatabaseStopping() && ++opens < kStopOpenTries && now + kStopOpenPause < DatabaseStopDeadline()) {
        std::this_thread::sleep_for(kStopOpenPause);
        continue;
      }
    } catch (const EConnectionGone& gone) {
      why = gone.why;
      if (reopens < kStopReopens && std::chrono::steady_clock::now() < DatabaseStopDeadline()) {
        // All of the part again on a new attachment (the connection opens
        // it on its next call).
        ++reopens;
        db.WaitOutHoldOff(DatabaseRequestTimeout());
        continue;
      }
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    for (size_t i = next; i < units.size(); ++i) ReportLost(share, *units[i], why);
    return;
  }
}

void WriteShare(TShare& share) noexcept {
  if (share.lent) {
    bool ran = false;
    RunThreadBody("WriteStopWrites", [&] {
      ran = share.lent->run([&](TLocalDataSet& db) { WriteRows(db, share.units, share); });
    });
    if (ran) return;
  }
  RunThreadBody("WriteStopWrites", [&] {
    TLocalDataSet db;
    db.SetDatabasePath(share.database);
    db.SetAccount(share.account);
    WriteRows(db, share.units, share);
  });
}

using TDatabaseId = std::tuple<std::string, std::string, std::string>;
TDatabaseId IdOf(const std::string& database, const TDatabaseAccount& account) {
  return {database, account.userName, account.password};
}

// A unit of logouts of one key (see UnitsOf) being made: its write rows in
// the order they came, and its stores (one per entry).
struct TUnitMaker {
  std::vector<std::vector<TStopWrite*>> logouts;
  std::vector<TStopWrite*> writes;
  std::vector<TStep> stores;
  int Writes() const { return static_cast<int>(writes.size() + stores.size()); }
  // The writes that rows (one logout) add.
  int More(const std::vector<TStopWrite*>& rows) const {
    int more = 0;
    std::vector<const TStopEntry*> seen;
    for (const TStopWrite* w : rows) {
      if (!w->change) {
        ++more;
        continue;
      }
      auto same = [&](const TStopEntry* e) { return *e == w->entry; };
      if (std::none_of(seen.begin(), seen.end(), same) &&
          std::none_of(stores.begin(), stores.end(),
                       [&](const TStep& step) { return step.rows.front()->entry == w->entry; }))
        ++more;
      seen.push_back(&w->entry);
    }
    return more;
  }
  void Add(const std::vector<TStopWrite*>& rows) {
    logouts.push_back(rows);
    for (TStopWrite* w : rows) {
      if (!w->change) {
        writes.push_back(w);
        continue;
      }
      auto same = std::find_if(stores.begin(), stores.end(),
                               [&](const TStep& step) { return step.rows.front()->entry == w->entry; });
      if (same != stores.end()) same->rows.push_back(w);
      else stores.push_back({{w}});
    }
  }
  // The rows as steps: the writes, then the stores (a store locks its
  // entry's row until the commit, the shorter the better for the other
  // writers of the entry).
  TUnit Make(const std::string& key) {
    TUnit unit{key, {}, std::move(logouts)};
    for (TStopWrite* w : writes) unit.steps.push_back({{w}});
    for (TStep& store : stores) unit.steps.push_back(std::move(store));
    logouts.clear();
    writes.clear();
    stores.clear();
    return unit;
  }
};

void MakeSteps(TUnit& unit) {
  TUnitMaker maker;
  for (const std::vector<TStopWrite*>& logout : unit.logouts) maker.Add(logout);
  unit = maker.Make(unit.key);
}

// The units of rows, in the order of keys: a row without a key is one; the
// logouts of one key (rows of one logout number, a row without one alone)
// are made into units of whole logouts of at most kStopWritesPerStore
// writes (a logout with more is one), in the order they came, where the
// changes of one entry are one store. (The stores of one entry take turns,
// the rest of the units run at once: with many logouts of one user, fewer
// and larger units end sooner.)
std::vector<TUnit> UnitsOf(std::vector<TStopWrite*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TStopWrite* a, const TStopWrite* b) { return a->key < b->key; });
  std::vector<TUnit> units;
  for (size_t begin = 0; begin < rows.size();) {
    const std::string& key = rows[begin]->key;
    size_t end = begin + 1;
    if (!key.empty())
      while (end < rows.size() && rows[end]->key == key) ++end;
    // The key's logouts, in the order of their first rows.
    std::vector<std::vector<TStopWrite*>> logouts;
    std::map<uint64_t, size_t> of_number;
    for (size_t i = begin; i < end; ++i) {
      TStopWrite* w = rows[i];
      if (w->logout != 0) {
        auto [at, added] = of_number.emplace(w->logout, logouts.size());
        if (!added) {
          logouts[at->second].push_back(w);
          continue;
        }
      }
      logouts.push_back({w});
    }
    TUnitMaker maker;
    for (const std::vector<TStopWrite*>& logout : logouts) {
      if (maker.Writes() > 0 && maker.Writes() + maker.More(logout) > kStopWritesPerStore)
        units.push_back(maker.Make(key));
      maker.Add(logout);
    }
    units.push_back(maker.Make(key));
    begin = end;
  }
  return units;
}

// One database's units in shares: one per kStopWritesPerConnection
// writes, at most one per lent connection (kStopWriteConnections), or
// kStopNewConnections without one.
void ShareOut(std::vector<TUnit*>& units, const std::vector<const TStopConnection*>& lent,
              std::vector<TShare>& shares) {
  size_t writes = 0;
  for (const TUnit* u : units) writes += static_cast<size_t>(u->Writes());
  const size_t wanted = (writes + kStopWritesPerConnection - 1) / kStopWritesPerConnection;
  const size_t limit = lent.empty() ? kStopNewConnections : std::min<size_t>(lent.size(), kStopWriteConnections);
  const size_t count = std::clamp<size_t>(wanted, 1, limit);
  const size_t first = shares.size();
  const TStopWrite& row = *units.front()->steps.front().rows.front();
  std::vector<size_t> load(count, 0);  // writes per share
  for (size_t k = 0; k < count; ++k) {
    shares.emplace_back();
    shares.back().database = row.database;
    shares.back().account = row.account;
    shares.back().lent = k < lent.size() ? lent[k] : nullptr;
  }
  // Each unit to the share with the fewest writes so far.
  for (TUnit* u : units) {
    size_t k = 0;
    for (size_t j = 1; j < count; ++j)
      if (load[j] < load[k]) k = j;
    load[k] += static_cast<size_t>(u->Writes());
    shares[first + k].units.push_back(u);
    shares[first + k].rows += u->Rows();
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
// another, where no thread, or no room for one beside the writes, can be
// had).
void WriteShares(std::vector<TShare>& shares) {
  std::vector<std::thread> helpers;
  const size_t room = 1 + ThreadsBesideDatabaseWork(shares.size() - 1);
  size_t here = 1;
  for (; here < room; ++here) {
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

// What the batch's rows came to in one database, over every writing of it.
struct TFigures {
  int written = 0, lost = 0, unknown = 0, rows = 0;
};

void LogFigures(const std::map<std::string, TFigures>& figures) {
  for (const auto& [database, f] : figures)
    ApplicationLogger().Log(kLogError, "Wrote " + std::to_string(f.written) + " of " + std::to_string(f.rows) +
                                           " logout row(s) of the sessions at the stop in \"" + database + "\"; " +
                                           std::to_string(f.lost) + " not written, " + std::to_string(f.unknown) +
                                           " not known (their commit got no answer)");
}

// The writings of the batch (WriteStopWritesSoFar, WriteStopWrites) add
// what their rows came to here; the last one logs it, per database.
std::mutex g_figures_lock;  // guards the two below; a leaf lock
TStopWritesResult g_result;
std::map<std::string, TFigures> g_figures;

// Writes the rows taken from the batch, on the connections lent with them,
// and adds up what they came to. Never throws.
void WriteTaken(std::vector<TStopWrite>& writes, const std::vector<TStopConnection>& lent) {
  TStopWritesResult result;
  std::map<std::string, TFigures> figures;
  RunThreadBody("WriteStopWrites", [&] {
    std::vector<std::vector<TUnit>> units;  // per database
    std::vector<TShare> shares = SharesOf(writes, lent, units);
    if (shares.empty()) return;
    WriteShares(shares);
    for (const TShare& s : shares) {
      result.written += s.written;
      result.unknown += s.unknown;
      TFigures& f = figures[s.database];
      f.written += s.written;
      f.lost += s.lost;
      f.unknown += s.unknown;
      f.rows += s.rows;
    }
  });
  // Every row that was neither written nor left unknown is lost (also
  // those of a batch that could not be shared out).
  result.lost = static_cast<int>(writes.size()) - result.written - result.unknown;
  std::scoped_lock guard(g_figures_lock);
  g_result.written += result.written;
  g_result.lost += result.lost;
  g_result.unknown += result.unknown;
  for (const auto& [database, f] : figures) {
    TFigures& all = g_figures[database];
    all.written += f.written;
    all.lost += f.lost;
    all.unknown += f.unknown;
    all.rows += f.rows;
  }
}

}  // namespace

uint64_t NewStopLogout() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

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

void SetStopReleasedLocks(std::vector<std::string> failed, std::vector<std::string> unknown) {
  std::scoped_lock guard(g_lock);
  g_locks_released = true;
  g_release_failed = std::move(failed);
  g_release_unknown = std::move(unknown);
}

bool StopReleaseNotKnown(const std::string& database) {
  std::vector<std::string> unknown;
  {
    std::scoped_lock guard(g_lock);
    unknown = g_release_unknown;
  }
  return !database.empty() && DatabaseAmong(database, unknown);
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

void WriteStopWritesSoFar() {
  std::vector<TStopWrite> writes;
  std::vector<TStopConnection> lent;
  {
    std::scoped_lock guard(g_lock);
    if (!g_open || g_writes.empty()) return;
    writes.swap(g_writes);
    lent.swap(g_lent);
    ++g_writings;
  }
  WriteTaken(writes, lent);
  {
    std::scoped_lock guard(g_lock);
    --g_writings;
  }
  g_writings_ended.notify_all();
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
  WriteTaken(writes, lent);
  {
    // The writings begun before end by the stop's database bound too.
    std::unique_lock guard(g_lock);
    g_writings_ended.wait(guard, [] { return g_writings == 0; });
  }
  TStopWritesResult result;
  std::map<std::string, TFigures> figures;
  {
    std::scoped_lock guard(g_figures_lock);
    result = std::exchange(g_result, {});
    figures.swap(g_figures);
  }
  RunThreadBody("WriteStopWrites", [&] { LogFigures(figures); });
  return result;
}

}  // namespace kuvo
