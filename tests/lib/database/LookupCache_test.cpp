// The lookup lists of the data dictionary and their process-wide caches: a
// hit reads nothing from the database, entries are separate per work date
// and language, values are translated through the session.
#include "LookupCache.h"

#include <gtest/gtest.h>

#include <thread>

#include "FQDataBase.h"
#include "LocalDataSet.h"
#include "SessionDbTest.h"

namespace kuvo::test {
namespace {

std::vector<std::string> Items(const TStringList* list) {
  std::vector<std::string> items;
  if (list)
    for (int i = 0; i < list->Count(); ++i) items.push_back(list->Strings(i));
  return items;
}

using Strings = std::vector<std::string>;

TEST(LookupCacheUnitTest, KeysHoldAnyTextAndTheLaterStoreWins) {
  TLookupCache cache;
  const std::string key = LookupKey({"tab", "fld", "a=b", "01.01.2024", "", "en"});
  EXPECT_EQ(key, "tab\x01" "fld\x01" "a=b\x01" "01.01.2024\x01\x01" "en");
  std::string value;
  EXPECT_FALSE(cache.Find(key, value));
  cache.Store(key, "first");
  cache.Store(key, "second");
  EXPECT_TRUE(cache.Find(key, value));
  EXPECT_EQ(value, "second");
  EXPECT_FALSE(cache.Find("TAB\x01" "fld\x01" "a=b\x01" "01.01.2024\x01\x01" "en", value));  // with letter case
  EXPECT_EQ(SplitLookupValue("a\x01\x01" "b"), (Strings{"a", "", "b"}));
}

TEST(LookupCacheUnitTest, ConcurrentFillsOfOneKeyLeaveOneEntry) {
  TLookupCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k", value;
        key += std::to_string(i % 50);
        if (cache.Find(key, value)) continue;
        value.assign(1, 'v');
        value += std::to_string(t);
        cache.Store(key, value);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Count(), 50);
}

class LookupCacheTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    LoadDbDictionary({{"DB.zrtAddress.Germany", "Germany", "Deutschland"},
                      {"DB.zrtAddress.Switzerland", "Switzerland", "Schweiz"},
                      {"DB.fmCommonLangs.German", "German", "Deutsch"}});
    dict_ = std::make_unique<TFQDataBase>(db_.get(), Now());
    de_ = NewUser("de");
    en_ = NewUser("en");
  }
  std::unique_ptr<TFQDataBase> dict_;
  std::unique_ptr<TServerUser> de_, en_;
};

TEST_F(LookupCacheTest, AHitRunsNoQueryInAnyDictionaryOfTheProcess) {
  const Strings german{"Austria", "Schweiz", "Deutschland"};
  EXPECT_EQ(Items(dict_->LookupValues(*de_, "zrtAddress", "Name").get()), german);
  EXPECT_EQ(Items(dict_->LookupCodeValues(*de_, "zrtAddress", "Name").get()),
            (Strings{"AT<|>Austria", "CH<|>Schweiz", "DE<|>Deutschland"}));
  Sql("DELETE FROM REFLIST WHERE LISTNAME = 'zrtAddress';");  // by another client

  EXPECT_EQ(Items(dict_->LookupValues(*de_, "zrtAddress", "Name").get()), german);
  auto other = Open();
  ASSERT_TRUE(other->Connect());
  TFQDataBase second(other.get(), Now());
  EXPECT_EQ(Items(second.LookupValues(*de_, "zrtAddress", "Name").get()), german);
  EXPECT_EQ(Items(second.LookupCodeValues(*de_, "zrtAddress", "Name").get()).size(), 3u);
  // Another language pair or work date is an entry of its own: read now, and
  // empty; an empty list is not stored.
  EXPECT_TRUE(Items(dict_->LookupValues(*en_, "zrtAddress", "Name").get()).empty());
  TFQDataBase later(db_.get(), Now() + 1);
  EXPECT_TRUE(Items(later.LookupValues(*de_, "zrtAddress", "Name").get()).empty());
  Sql("INSERT INTO REFLIST (LISTNAME, CODE, NAME, SORTNO, DATEB, DATEE) "
      "VALUES ('zrtAddress', 'IT', 'Italy', 1, '2000-01-01', '2100-01-01');");
  EXPECT_EQ(Items(dict_->LookupValues(*en_, "zrtAddress", "Name").get()), (Strings{"Italy"}));
}

TEST_F(LookupCacheTest, ListsTranslateValuesButNeverCodes) {
  EXPECT_EQ(Items(dict_->LookupValues(*de_, "zrtAddress", "CODE").get()), (Strings{"AT", "CH", "DE"}));
  EXPECT_EQ(Items(dict_->LookupValues(*en_, "zrtAddress", "Name").get()),
            (Strings{"Austria", "Switzerland", "Germany"}));
  EXPECT_EQ(Items(dict_->LookupCodeValueMap(*de_, "zrtAddress", "Name", true).get()),
            (Strings{"AT=Austria", "CH=Schweiz", "DE=Deutschland"}));
  // Translate is not part of the key: the stored items come back as they are.
  EXPECT_EQ(Items(dict_->LookupCodeValueMap(*de_, "zrtAddress", "Name", false).get()),
            (Strings{"AT=Austria", "CH=Schweiz", "DE=Deutschland"}));
  EXPECT_EQ(Items(dict_->LookupCodeValueMap(*en_, "zrtAddress", "Name", false).get()),
            (Strings{"AT=Austria", "CH=Switzerland", "DE=Germany"}));
}

TEST_F(LookupCacheTest, FailuresGiveTheNeutralResults) {
  EXPECT_TRUE(Items(dict_->LookupValues(*de_, "fmMissing", "Name").get()).empty());
  EXPECT_EQ(dict_->LookupCodeValues(*de_, "fmMissing", "Name"), nullptr);
  EXPECT_TRUE(Items(dict_->LookupCodeValueMap(*de_, "fmMissing", "Name", true).get()).empty());
  // A table without the Code column gives no code list, and no error.
  Sql("UPDATE QUERYSTATEMENT SET FQSELECT = 'SELECT r.NAME FROM REFLIST r WHERE r.LISTNAME = ''fmSt''' "
      "WHERE ID_TABLENAME = 4;");
  auto codes = dict_->LookupCodeValues(*de_, "fmSt", "Name");
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(codes->Count(), 0);
  EXPECT_EQ(Items(dict_->LookupValues(*de_, "fmSt", "Name").get()).size(), 3u);
}

TEST_F(LookupCacheTest, LookupValueByCode) {
  std::string value = "old";
  dict_->LookupValueByCode(*de_, "fmCommonLangs", "Name", "de", value);
  EXPECT_EQ(value, "Deutsch");
  dict_->LookupValueByCode(*en_, "fmCommonLangs", "Name", "fr", value);
  EXPECT_EQ(value, "French");
  dict_->LookupValueByCode(*en_, "fmCommonLangs", "Name", "xx", value);
  EXPECT_EQ(value, "");
  Sql("INSERT INTO REFLIST (LISTNAME, CODE, NAME, SORTNO, DATEB, DATEE) "
      "VALUES ('fmCommonLangs', 'xx', 'Unknown', 9, '2000-01-01', '2100-01-01');"
      "DELETE FROM REFLIST WHERE CODE = 'fr';");
  dict_->LookupValueByCode(*en_, "fmCommonLangs", "Name", "xx", value);
  EXPECT_EQ(value, "Unknown");  // the empty answer was not stored
  dict_->LookupValueByCode(*en_, "fmCommonLangs", "Name", "fr", value);
  EXPECT_EQ(value, "French");  // from the cache
  // The table's query is back on its base text for the next lists.
  EXPECT_EQ(Items(dict_->LookupValues(*en_, "fmCommonLangs", "CODE").get()), (Strings{"de", "en", "xx"}));
}

// The caches are shared by every dictionary of the process, and a session
// of a demo database must not see the lists of production (nor the other
// way round): the database is part of every key.
class CachePerDatabase : public LookupCacheTest {};

TEST_F(CachePerDatabase, LookupListsOfEachDatabase) {
  const std::string demoPath = FreshDatabase(dir_, "demo.fdb");
  Isql(demoPath,
       "UPDATE REFLIST SET NAME = 'Demoland' WHERE LISTNAME = 'zrtAddress' AND CODE = 'DE';"
       "UPDATE REFLIST SET NAME = 'Demolingo' WHERE LISTNAME = 'fmCommonLangs' AND CODE = 'fr';"
       "COMMIT;");
  auto demoConnection = Open(demoPath);
  ASSERT_TRUE(demoConnection->Connect());
  TFQDataBase demo(demoConnection.get(), Now());
  // The demo dictionary fills first, then production asks the same keys.
  EXPECT_EQ(Items(demo.LookupValues(*en_, "zrtAddress", "Name").get()), (Strings{"Austria", "Switzerland", "Demoland"}));
  EXPECT_EQ(Items(dict_->LookupValues(*en_, "zrtAddress", "Name").get()),
            (Strings{"Austria", "Switzerland", "Germany"}));
  EXPECT_EQ(Items(demo.LookupCodeValues(*en_, "zrtAddress", "Name").get()).back(), "DE<|>Demoland");
  EXPECT_EQ(Items(dict_->LookupCodeValues(*en_, "zrtAddress", "Name").get()).back(), "DE<|>Germany");
  EXPECT_EQ(Items(demo.LookupCodeValueMap(*en_, "zrtAddress", "Name", false).get()).back(), "DE=Demoland");
  EXPECT_EQ(Items(dict_->LookupCodeValueMap(*en_, "zrtAddress", "Name", false).get()).back(), "DE=Germany");
  std::string value;
  demo.LookupValueByCode(*en_, "fmCommonLangs", "Name", "fr", value);
  EXPECT_EQ(value, "Demolingo");
  dict_->LookupValueByCode(*en_, "fmCommonLangs", "Name", "fr", value);
  EXPECT_EQ(value, "French");
}

}  // namespace
}  // namespace kuvo::test
