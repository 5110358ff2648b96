#pragma once
// Process-wide caches of reference data that every session reads again and
// again: the code lists of designated states (code "=" translated name) and
// the fee schedules (fee lines with translated descriptions and amounts).
// One list per key serves every session of the same database and language
// (a demo database has lists of its own); the first use on a later day
// empties the whole cache. A miss is filled through the database connection
// and data dictionary of the session that asks.
//
// Ownership: the caches own their lists; a list is handed out as a shared
// pointer to const, so a caller keeps reading it safely even when another
// session's day change drops it from the cache meanwhile. Callers never
// change a list.
//
// Thread safety: any session's request thread calls the caches. Each cache
// has its own std::shared_mutex: a hit takes it shared; the day change and
// the fill of a miss take it exclusively, so the database work of a filling
// session runs under it and other sessions missing in the same cache wait.
// Lock order: the session's lock, then the states or fee cache lock, then
// the lock of a lookup-list cache of the data dictionary. Nothing called under
// a cache lock takes the session lock or the application lock.
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DateUtils.h"
#include "StringList.h"

namespace kuvo {

class TUser;
class To3Fees;

// One fee line of a schedule.
struct TFeeData {
  std::string Code;      // the fee code, blanks trimmed
  std::string Name;      // the description in the session's language
  double Amount = 0;     // in the schedule's currency
  bool Initial = false;  // one of the initially offered fees
};

// The fee lines of one schedule in table order (not sorted; a code seen twice
// gives two entries).
using TFeeList = std::vector<TFeeData>;
// Lines of a code, "=" and a state name.
using TStatesList = TStringList;

// The decimal text of a day count: the shortest general form, the fraction
// only when there is one, always with "." as the decimal separator.
std::string CashDateText(TDateTime date);

// The first part of every key: the path of the session's storage
// connection ("" without one) and the character with code 1.
inline constexpr char kCashDatabaseSeparator = '\x01';
std::string CashDatabaseText(TUser& user);

// Today's date (the day part of the clock of DateUtils.h, which tests set).
TDateTime CashToday();

// The shared part of both caches: lists by key, emptied on the first use of
// a later day (a clock set back never empties it).
//
// Thread safety: all members lock lock_; a hit holds it shared, the day
// change and a fill hold it exclusively (the fill runs under it).
template <class TList>
class TDayListCache {
 public:
  using TPtr = std::shared_ptr<const TList>;
  // fill() gives the new list or nullptr (then nothing is cached).
  template <class TFill>
  TPtr Get(const std::string& key, TFill&& fill) {
    const TDateTime today = Today();
    {
      std::shared_lock guard(lock_);
      if (today <= date_) {
        auto it = lists_.find(key);
        if (it != lists_.end()) return it->second;
      }
    }
    std::unique_lock guard(lock_);
    EmptyOnNewDay(today);
    auto it = lists_.find(key);
    if (it != lists_.end()) return it->second;
    TPtr list = fill();
    if (list) lists_.emplace(key, list);
    return list;
  }
  // Stores a list under a key as a fill would (benchmarks, tests).
  void Store(const std::string& key, TPtr list) {
    std::unique_lock guard(lock_);
    EmptyOnNewDay(Today());
    lists_.insert_or_assign(key, std::move(list));
  }
  TDateTime Date() const {
    std::shared_lock guard(lock_);
    return date_;
  }
  std::size_t Count() const {
    std::shared_lock guard(lock_);
    return lists_.size();
  }
  void Clear() {
    std::unique_lock guard(lock_);
    date_ = Today();
    lists_.clear();
  }

 private:
  static TDateTime Today() { return CashToday(); }
  // REQUIRES: lock_ held exclusively.
  void EmptyOnNewDay(TDateTime today) {
    if (today <= date_) return;
    date_ = today;
    lists_.clear();
  }

  mutable std::shared_mutex lock_;
  TDateTime date_ = Today();                     // guarded by lock_
  std::unordered_map<std::string, TPtr> lists_;  // guarded by lock_
};

class TStatesListCash {
 public:
  TStatesListCash() = default;
  TStatesListCash(const TStatesListCash&) = delete;
  TStatesListCash& operator=(const TStatesListCash&) = delete;

  // The cached list of the table's states valid on statesDate (the work date
  // the caller set on the session's data dictionary), translated into the
  // session's language; nullptr when reading it fails (nothing is cached).
  // REQUIRES: the session's lock is held by the caller.
  std::shared_ptr<const TStatesList> GetStatesList(TUser& user, const std::string& tableName, TDateTime statesDate);
  // The key: the database, the date's text, the table, the session's
  // language code.
  static std::string Key(TUser& user, const std::string& tableName, TDateTime statesDate);

  // The day of the last emptying.
  TDateTime Date() const { return cache_.Date(); }
  // Number of cached keys.
  std::size_t Count() const { return cache_.Count(); }
  // Empties the cache and sets its day to today (tests; shut-down).
  void Clear() { cache_.Clear(); }
  // Stores a list under a key (benchmarks, tests).
  void Store(const std::string& key, std::shared_ptr<const TStatesList> list) { cache_.Store(key, std::move(list)); }

 private:
  TDayListCache<TStatesList> cache_;
};

class TFeesListCash {
 public:
  TFeesListCash() = default;
  TFeesListCash(const TFeesListCash&) = delete;
  TFeesListCash& operator=(const TFeesListCash&) = delete;

  // The cached fee lines of the fee table for the fee application code
  // feeApp and the Currency and Date of fees, in the session's language;
  // nullptr when the schedule query or the walk of the fee table fails
  // (nothing is cached; the failure is logged).
  // REQUIRES: the session's lock is held by the caller.
  std::shared_ptr<const TFeeList> GetFeeList(TUser& user, const std::string& tableName, const std::string& feeApp,
                                             const To3Fees& fees);
  // The key: the database, table, fee application, currency, the date's
  // text, language.
  static std::string Key(TUser& user, const std::string& tableName, const std::string& feeApp, const To3Fees& fees);

  TDateTime Date() const { return cache_.Date(); }
  std::size_t Count() const { return cache_.Count(); }
  void Clear() { cache_.Clear(); }
  void Store(const std::string& key, std::shared_ptr<const TFeeList> list) { cache_.Store(key, std::move(list)); }

 private:
  TDayListCache<TFeeList> cache_;
};

// The process-wide instances, made at start (first use) and living until the
// end of the process.
TStatesListCash& StatesListCash();
TFeesListCash& FeesListCash();

}  // namespace kuvo
