// The process-wide states and fee caches over the sample database: sharing
// by language, the day change, hits without the database, the schedule
// amounts by currency, a failed walk, and concurrent use.
#include "ListCash.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "DataBaseClass.h"
#include "FeesTestSupport.h"
#include "LocalDataSet.h"
#include "LookupCache.h"

namespace kuvo::test {
namespace {

class ListCash : public FeesDbTest {
 protected:
  // The model's panel reads from fmFees, and the currency and date set here go into the fee cache
  // key.
  To3Fees& Fees(TTestUser& user, const std::string& currency = "EUR") {
    To3Fees* fees = NewModel(user, "<feescollection dbcursor=\"fmFees\"/>");
    fees->SetCurrency(currency);
    fees->AssignDate(EncodeDate(2024, 1, 1));  // the schedules' day
    return *fees;
  }
  // Writes code, name, amount with a dot and the initial flag as 1 or 0, joined with "|".
  static std::string Line(const TFeeData& f) {
    return f.Code + "|" + f.Name + "|" + FloatToDotText(f.Amount) + "|" + (f.Initial ? "1" : "0");
  }
  static std::vector<std::string> Lines(const TFeeList& list) {
    std::vector<std::string> out;
    for (const TFeeData& f : list) out.push_back(Line(f));
    return out;
  }
};

TEST_F(ListCash, StatesSharedByLanguageAndTranslated) {
  TTestUser& en1 = NewFeeSession("en");
  TTestUser& en2 = NewFeeSession("en");
  TTestUser& de = NewFeeSession("de");
  auto a = StatesListCash().GetStatesList(en1, "fmStates", WorkDay());
  auto b = StatesListCash().GetStatesList(en2, "fmStates", WorkDay());
  auto c = StatesListCash().GetStatesList(de, "fmStates", WorkDay());
  ASSERT_TRUE(a && c);
  // Both English sessions get the very same list pointer, and the German session gets its own.
  EXPECT_EQ(a, b) << "one list per key serves every session of the language";
  EXPECT_NE(a, c);
  EXPECT_EQ(a->Values("DE"), "Germany");
  EXPECT_EQ(c->Values("DE"), "Deutschland");
  EXPECT_EQ(c->Values("FR"), "France");
  EXPECT_EQ(c->Count(), 5);
  // Two keys, one for each language.
  EXPECT_EQ(StatesListCash().Count(), 2u);
}

TEST_F(ListCash, FeeListByCurrencyWithScheduleAmounts) {
  AddSchedules();
  TTestUser& en = NewFeeSession("en");
  TTestUser& de = NewFeeSession("de");
  // The EUR list comes from an English session and the CHF list from a German one, so both
  // currency and translation are checked.
  auto eur = FeesListCash().GetFeeList(en, "fmFees", "EP1001", Fees(en));
  auto chf = FeesListCash().GetFeeList(de, "fmFees", "EP1001", Fees(de, "CHF"));
  ASSERT_TRUE(eur && chf);
  // 003 has no schedule row: the table's own amount.
  EXPECT_EQ(Lines(*eur),
            (std::vector<std::string>{"001|Filing fee|140|1", "002|Search fee|1470|1", "003|Claims fee|265|0"}));
  // FStruct and FCurr follow the currency: 001 from the CHF schedule only.
  EXPECT_EQ(Lines(*chf), (std::vector<std::string>{"001|Anmeldegebuehr|150|1", "002|Recherchengebuehr|1470|1",
                                                   "003|Claims fee|265|0"}));
}

TEST_F(ListCash, NewDayEmptiesEveryKeyAndOldListsStayValid) {
  TTestUser& en = NewFeeSession("en");
  TTestUser& de = NewFeeSession("de");
  auto fees = FeesListCash().GetFeeList(en, "fmFees", "EP1001", Fees(en));
  auto statesEn = StatesListCash().GetStatesList(en, "fmStates", WorkDay());
  auto statesDe = StatesListCash().GetStatesList(de, "fmStates", WorkDay());
  ASSERT_EQ(StatesListCash().Count(), 2u);
  // A clock set back empties nothing.
  SetDay(WorkDay() - 3);
  EXPECT_EQ(StatesListCash().GetStatesList(en, "fmStates", WorkDay()), statesEn);
  SetDay(WorkDay() + 1);
  // Once the clock moves forward by a day, the next call fills the list again.
  auto again = StatesListCash().GetStatesList(en, "fmStates", WorkDay());
  ASSERT_TRUE(again);
  EXPECT_NE(again, statesEn) << "refilled after the day change";
  // Only the English key was filled again after the drop.
  EXPECT_EQ(StatesListCash().Count(), 1u) << "every key was dropped";
  // The cache's date follows the clock, not the date passed in.
  EXPECT_EQ(StatesListCash().Date(), WorkDay() + 1);
  // The lists handed out before stay readable (the sanitizers watch this).
  EXPECT_EQ(statesDe->Values("DE"), "Deutschland");
  // The fee cache is emptied by the day change too, although its key carries the model's own date.
  EXPECT_NE(FeesListCash().GetFeeList(en, "fmFees", "EP1001", Fees(en)), fees);
  EXPECT_EQ((*fees)[0].Code, "001");
}

TEST_F(ListCash, HitRunsNoQuery) {
  TTestUser& en = NewFeeSession("en");
  TTestUser& other = NewFeeSession("en");
  auto states = StatesListCash().GetStatesList(en, "fmStates", WorkDay());
  auto fees = FeesListCash().GetFeeList(en, "fmFees", "EP1001", Fees(en));
  ASSERT_TRUE(states && fees);
  // A session on the same database whose storage cannot read (a connection
  // never opened, no data dictionary): a hit still answers, a miss gives
  // nothing.
  To3Fees& otherFees = Fees(other);
  TLocalDataSet idle;
  // Only the path of the idle data set is set, so its database text matches and the keys of the
  // first session are found.
  idle.SetDatabasePath(other.Connection()->DatabasePath());
  other.DataBaseClass = std::make_unique<TDataBaseClass>(other, &idle, nullptr);
  EXPECT_EQ(StatesListCash().GetStatesList(other, "fmStates", WorkDay()), states);
  EXPECT_EQ(FeesListCash().GetFeeList(other, "fmFees", "EP1001", otherFees), fees);
  // fmCaSt was never filled, so this miss has to read and gives nullptr.
  EXPECT_EQ(StatesListCash().GetStatesList(other, "fmCaSt", WorkDay()), nullptr);
  otherFees.SetCurrency("USD");
  // USD makes a new key; the miss gives nullptr and caches nothing, so the count stays at 1.
  EXPECT_EQ(FeesListCash().GetFeeList(other, "fmFees", "EP1001", otherFees), nullptr);
  EXPECT_EQ(FeesListCash().Count(), 1u);
  // Without a database a session gets no database's lists.
  other.DataBaseClass.reset();
  otherFees.SetCurrency("EUR");
  EXPECT_EQ(StatesListCash().GetStatesList(other, "fmStates", WorkDay()), nullptr);
  EXPECT_EQ(FeesListCash().GetFeeList(other, "fmFees", "EP1001", otherFees), nullptr);
}

TEST_F(ListCash, FailedWalkCachesNothingAndLogs) {
  TTestUser& en = NewFeeSession("en");
  // An unknown table gives nullptr, caches nothing and writes the error to the extended log.
  EXPECT_EQ(FeesListCash().GetFeeList(en, "fmNoSuchTable", "EP1001", Fees(en)), nullptr);
  EXPECT_EQ(FeesListCash().Count(), 0u);
  EXPECT_NE(ExtendedLog().find("An error occured in TFeesListCash.GetFeeList"), std::string::npos) << ExtendedLog();
}

TEST_F(ListCash, KeysWriteTheDayWithADot) {
  TTestUser& en = NewFeeSession("en");
  To3Fees& fees = Fees(en);
  fees.AssignDate(45446.5);
  // A comma locale must not reach the key.
  const char* old = std::setlocale(LC_NUMERIC, "de_DE.utf8");
  const std::string states = TStatesListCash::Key(en, "fmStates", 45446.25);
  const std::string fee = TFeesListCash::Key(en, "fmFees", "EP1001", fees);
  std::setlocale(LC_NUMERIC, old ? old : "C");
  const std::string database = path_ + "\x01";
  EXPECT_EQ(CashDatabaseText(en), database);
  // A states key is the database text, the date with a dot, the list name and the language.
  EXPECT_EQ(states, database + "45446.25fmStatesen");
  // A fee key is the database text, table, application, currency, the model's date and the
  // language.
  EXPECT_EQ(fee, database + "fmFeesEP1001EUR45446.5en");
  // A whole day is written without a fraction.
  EXPECT_EQ(CashDateText(45446), "45446");
}

TEST_F(ListCash, EightThreadsHitMissAndChangeTheDay) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::vector<TTestUser*> users;
  std::vector<To3Fees*> fees;
  for (int t = 0; t < kThreads; ++t) {
    // Sessions alternate between English and German; threads 0, 3 and 6 use CHF and the others
    // EUR.
    users.push_back(&NewFeeSession(t % 2 ? "de" : "en"));
    // All sessions and models are made before any thread starts; the threads only read the caches
    // and move the clock.
    fees.push_back(&Fees(*users.back(), t % 3 ? "EUR" : "CHF"));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Thread 0 moves the day in rounds 3, 7 and 11, so hits, misses and drops interleave.
        if (t == 0 && r % 4 == 3) SetDay(Day() + 1);
        // The states list alternates between two lists by round, so every day has misses as well
        // as hits.
        auto s = StatesListCash().GetStatesList(*users[t], r % 2 ? "fmStates" : "fmChSt", WorkDay());
        auto f = FeesListCash().GetFeeList(*users[t], "fmFees", "EP1001", *fees[t]);
        if (!s || !f || f->size() != 3 || s->Count() < 2)
          ++failures;
        else if ((*f)[0].Code != "001" || s->Names(0).empty())
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // At most 2 languages x 2 currencies = 4 fee keys can be filled since the last day change.
  EXPECT_LE(FeesListCash().Count(), 4u);
}

// A demo session (its own database) and a production session of the same
// day and language get the lists of their own databases, whichever fills
// first; the lookup lists behind the states list too.
class CachePerDatabase : public ListCash {};

TEST_F(CachePerDatabase, DemoAndProductionListsStayApart) {
  const std::string demoPath = FreshDatabase(dir_, "demo.fdb");
  // The demo copy gets its own 001 amount and its own name for DE, so its lists can be told from
  // production's.
  Isql(demoPath,
       "UPDATE FDETAIL SET FSUM = 999 WHERE FSEQNO = '001';"
       "UPDATE REFLIST SET NAME = 'Demoland' WHERE LISTNAME = 'fmStates' AND CODE = 'DE';"
       "COMMIT;");
  // Both filling orders are run, and all caches, including the lookup caches, are emptied before
  // each.
  for (bool demoFirst : {true, false}) {
    SCOPED_TRACE(demoFirst ? "demo first" : "production first");
    StatesListCash().Clear();
    FeesListCash().Clear();
    ReleaseLookupCaches();
    TTestUser& demo = NewFeeSession("en", demoPath);
    TTestUser& production = NewFeeSession("en");
    TTestUser& first = demoFirst ? demo : production;
    TTestUser& second = demoFirst ? production : demo;
    auto firstFees = FeesListCash().GetFeeList(first, "fmFees", "EP1001", Fees(first));
    auto firstStates = StatesListCash().GetStatesList(first, "fmStates", WorkDay());
    auto secondFees = FeesListCash().GetFeeList(second, "fmFees", "EP1001", Fees(second));
    auto secondStates = StatesListCash().GetStatesList(second, "fmStates", WorkDay());
    ASSERT_TRUE(firstFees && firstStates && secondFees && secondStates);
    auto demoFees = demoFirst ? firstFees : secondFees;
    auto productionFees = demoFirst ? secondFees : firstFees;
    auto demoStates = demoFirst ? firstStates : secondStates;
    auto productionStates = demoFirst ? secondStates : firstStates;
    EXPECT_EQ(Line((*demoFees)[0]), "001|Filing fee|999|1");
    // 135 is the sample database's own amount for 001, since AddSchedules is not called here.
    EXPECT_EQ(Line((*productionFees)[0]), "001|Filing fee|135|1");
    EXPECT_EQ(demoStates->Values("DE"), "Demoland");
    EXPECT_EQ(productionStates->Values("DE"), "Germany");
    // Same day and same language still make two keys each, because each key begins with its
    // database's text.
    EXPECT_EQ(FeesListCash().Count(), 2u);
    EXPECT_EQ(StatesListCash().Count(), 2u);
  }
}

}  // namespace
}  // namespace kuvo::test
