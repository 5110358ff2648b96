/*
 * Fills the process-wide states and fee caches on a miss, using the storage connection and data
 * dictionary of the session that asks. Each getter builds a key and hands TDayListCache a fill
 * lambda. The fee fill first reads the schedule amounts by sequence number, then walks the open
 * fee table and takes a schedule amount over the table's own where the code matches. Any exception
 * in a fill is logged and becomes nullptr, so nothing is cached for that key and the next request
 * reads again.
 */
#include "ListCash.h"

#include <cmath>
#include <unordered_map>

#include "AppLog.h"
#include "DataBaseClass.h"
#include "DatabaseError.h"
#include "Errors.h"
#include "FQDataBase.h"
#include "FullQuery.h"
#include "LanguageTable.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Fees.h"

namespace kuvo {

namespace {

// The schedule amounts of the fee application, date and currency.
constexpr const char* kFeeDetailSql =
    "SELECT * FROM FDetail WHERE FCurr=:FCurr AND FSched_ID IN (\n"
    "SELECT FSched_ID FROM Fee WHERE\n"
    "FApp=:FApp AND FDate=:FDate AND FStruct=:FStruct)";

// The session's storage dictionary; ELogicError without one.
TDataBaseClass& Storage(TUser& user) {
  // All three parts are checked because the fee fill uses both Connection() for its local query
  // and DataBase() for the fee table, and the states fill uses DataBase().
  if (!user.DataBaseClass || !user.DataBaseClass->Connection() || !user.DataBaseClass->DataBase())
    throw ELogicError("The session has no database");
  return *user.DataBaseClass;
}

// FSeqNo -> FSum of the first row of each sequence number.
std::unordered_map<std::string, double> ReadFeeAmounts(TUser& user, const std::string& feeApp, const To3Fees& fees) {
  std::unique_ptr<TLocalQuery> query = Storage(user).Connection()->NewLocalQuery();
  query->SetSQLText(kFeeDetailSql);
  // Bound by position: FCurr, FApp, FDate, FStruct (the currency again).
  TParams& params = query->Params();
  params[0].SetAsString(fees.Currency());
  params[1].SetAsString(feeApp);
  // The day part only: e.g. a fee date of 45000.75 binds as 45000.
  params[2].SetAsDateTime(std::floor(fees.Date()));
  params[3].SetAsString(fees.Currency());
  query->Open();
  std::unordered_map<std::string, double> amounts;
  // try_emplace keeps the first row of a repeated FSeqNo; any later row with the same number
  // leaves the amount unchanged.
  for (; !query->Eof(); query->Next())
    amounts.try_emplace(query->FieldByName("FSeqNo").AsString(), query->FieldByName("FSum").AsFloat());
  query->Close();
  return amounts;
}

// The fee lines of the table's rows, amounts from the schedule where it has
// the code.
std::shared_ptr<const TFeeList> ReadFeeTable(TUser& user, const std::string& tableName,
                                             const std::unordered_map<std::string, double>& amounts) {
  TFQTable* table = Storage(user).DataBase()->OpenTable(tableName);
  TFullQuery* query = table ? table->Query() : nullptr;
  // A table that cannot be opened, or whose query is not active, throws; GetFeeList catches it, so
  // no part-filled list is cached.
  if (!query || !query->Active()) throw EDatabaseError("Table " + tableName + " has no open query");
  auto list = std::make_shared<TFeeList>();
  // First() starts the walk at the top whatever row the table's query was left on.
  for (query->First(); !query->Eof(); query->Next()) {
    TFeeData fee;
    fee.Code = Trim(query->FieldByName("Code").AsString());
    fee.Name = user.DBDictionaryWord(tableName, query->FieldByName("Name").AsString());
    // The look-up uses the trimmed code; a code the schedule lacks falls back to the table's own
    // Amount field.
    auto it = amounts.find(fee.Code);
    fee.Amount = it != amounts.end() ? it->second : query->FieldByName("Amount").AsFloat();
    // Only the exact text "1" marks an initially offered fee.
    fee.Initial = query->FieldByName("Initial").AsString() == "1";
    list->push_back(std::move(fee));
  }
  return list;
}

}  // namespace

// Every moment of one day gives the same day number, which TDayListCache compares with its stored
// day to decide on emptying.
TDateTime CashToday() { return std::floor(Now()); }

std::string CashDateText(TDateTime date) { return FloatToDotText(date); }

std::string CashDatabaseText(TUser& user) {
  const TLocalDataSet* connection = user.DataBaseClass ? user.DataBaseClass->Connection() : nullptr;
  // Without a connection the prefix is only the separator, so all sessions without storage share
  // one set of keys.
  return (connection ? connection->DatabasePath() : std::string()) + kCashDatabaseSeparator;
}

// ---- TStatesListCash ------------------------------------------------------------------------------

std::string TStatesListCash::Key(TUser& user, const std::string& tableName, TDateTime statesDate) {
  // The parts are joined with no delimiter between them.
  return CashDatabaseText(user) + CashDateText(statesDate) + tableName + LanguageCode(user.LanguageId());
}

std::shared_ptr<const TStatesList> TStatesListCash::GetStatesList(TUser& user, const std::string& tableName,
                                                                  TDateTime statesDate) {
  try {
    return cache_.Get(Key(user, tableName, statesDate), [&]() -> std::shared_ptr<const TStatesList> {
      std::unique_ptr<TStringList> read = Storage(user).DataBase()->LookupCodeValueMap(user, tableName, "Name", false);
      // A null look-up result makes the fill return nullptr, which the cache does not store.
      if (!read) return nullptr;
      auto list = std::make_shared<TStatesList>();
      for (int i = 0; i < read->Count(); ++i)
        list->Add(read->Names(i) + "=" + user.DBDictionaryWord("fmCntr", read->ValueFromIndex(i)));
      return list;
    });
  } catch (...) {
    // The catch also covers the ELogicError that Storage throws for a session without a database.
    LogCurrentAppError("TStatesListCash.GetStatesList");
    return nullptr;
  }
}

// ---- TFeesListCash --------------------------------------------------------------------------------

std::string TFeesListCash::Key(TUser& user, const std::string& tableName, const std::string& feeApp,
                               const To3Fees& fees) {
  return CashDatabaseText(user) + tableName + feeApp + fees.Currency() + CashDateText(fees.Date()) +
         LanguageCode(user.LanguageId());
}

std::shared_ptr<const TFeeList> TFeesListCash::GetFeeList(TUser& user, const std::string& tableName,
                                                          const std::string& feeApp, const To3Fees& fees) {
  // A walk that fails part-way gives no list: a short list cached for the
  // day would make the fee manager drop the application's missing lines.
  try {
    return cache_.Get(Key(user, tableName, feeApp, fees), [&]() -> std::shared_ptr<const TFeeList> {
      std::unordered_map<std::string, double> amounts = ReadFeeAmounts(user, feeApp, fees);
      return ReadFeeTable(user, tableName, amounts);
    });
  } catch (...) {
    LogCurrentAppError("TFeesListCash.GetFeeList");
    return nullptr;
  }
}

// ---- process-wide instances -----------------------------------------------------------------------

TStatesListCash& StatesListCash() {
  // A function-local static is built once on first call, and C++ makes that first construction
  // thread-safe.
  static TStatesListCash cache;
  return cache;
}

TFeesListCash& FeesListCash() {
  static TFeesListCash cache;
  return cache;
}

}  // namespace kuvo
