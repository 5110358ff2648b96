/*
 * Builds the environment of the fee tests over the embedded test database. A fake clock reads a
 * process-wide day, so tests can move the day while sessions run. Each session gets a data
 * dictionary fixed to the work date and a storage object that points at that dictionary. NewModel
 * builds a fee collection and a panel under a page. SetUp must run before NewFeeSession or
 * NewModel, because it installs the clock, empties the states and fee caches and loads the
 * translations. TearDown releases the models and storage before the dictionaries they point to,
 * then restores the clock.
 */
#include "FeesTestSupport.h"

#include <cmath>

#include "DataBaseClass.h"
#include "FQDataBase.h"
#include "LanguageTable.h"
#include "ListCash.h"
#include "XMLSimple.h"

namespace kuvo::test {

namespace {

// Shared by every thread that reads the clock; it is atomic because a test may move the day while
// other threads read it.
std::atomic<double> g_day{0};

// Adds half a day, so the clock always reads noon of the stored day; a stored day of 45446 reads
// as 45446.5.
TDateTime TestClock() { return g_day.load() + 0.5; }

}  // namespace

TDateTime WorkDay() { return EncodeDate(2024, 6, 3); }

void FeesDbTest::SetDay(TDateTime day) { g_day.store(day); }
TDateTime FeesDbTest::Day() { return g_day.load(); }

void FeesDbTest::SetUp() {
  AppDbTest::SetUp();
  // The language list is built before any session looks up its language code in NewFeeSession.
  CreateAvailableLanguageList();
  SetDay(WorkDay());
  // The day is stored before the clock is installed, so the very first read already gives the work
  // day.
  SetClockForTesting(&TestClock);
  // Both caches are process-wide and outlive a test, so they are emptied here; otherwise an
  // earlier test's lists could be hit.
  StatesListCash().Clear();
  FeesListCash().Clear();
  // Each entry holds a key, the English text and the German text; German sessions then see names
  // such as "Anmeldegebuehr" in the fee lists.
  LoadDbDictionary({{"DB.fmFees.Filing fee", "Filing fee", "Anmeldegebuehr"},
                    {"DB.fmFees.Search fee", "Search fee", "Recherchengebuehr"},
                    {"DB.fmCntr.Germany", "Germany", "Deutschland"},
                    {"DB.fmCntr.Austria", "Austria", "Oesterreich"}});
}

void FeesDbTest::TearDown() {
  // Each session's model and storage are reset before the dictionaries are cleared, because each
  // storage holds a raw pointer into dictionaries_.
  for (auto& user : sessions_) {
    user->Application.reset();
    user->DataBaseClass.reset();
  }
  dictionaries_.clear();
  sessions_.clear();
  StatesListCash().Clear();
  FeesListCash().Clear();
  SetClockForTesting(nullptr);
  AppDbTest::TearDown();
}

TTestUser& FeesDbTest::NewFeeSession(const std::string& languageCode, const std::string& databasePath) {
  std::unique_ptr<TTestUser> user = NewSession(100, databasePath);
  // An unknown code falls back to English.
  user->SetLanguage(static_cast<uint8_t>(LanguageIdByCode(languageCode, kLangEnglish)));
  // Texts for the user: the built-in defaults.
  user->words["-"] = "-";
  // The dictionary is fixed to WorkDay, not to the clock, so SetDay does not move it.
  dictionaries_.push_back(std::make_unique<TFQDataBase>(user->Connection(), WorkDay()));
  // The storage gets a raw pointer to the dictionary just pushed; dictionaries_ owns it and keeps
  // it alive until TearDown has reset the storage.
  user->DataBaseClass = std::make_unique<TDataBaseClass>(*user, user->Connection(), dictionaries_.back().get());
  sessions_.push_back(std::move(user));
  // The reference stays valid as sessions_ grows, because the vector holds unique_ptrs and the
  // session objects themselves do not move.
  return *sessions_.back();
}

To3Fees* FeesDbTest::NewModel(TTestUser& user, const std::string& panelXml) {
  auto app = std::make_unique<To3Application>();
  auto* pages = To3Object::CreateNamed<To3Pages>(*app, "pages");
  auto* page = To3Object::CreateNamed<To3Page>(*pages, "page1");
  page->SetControlName("Page1");
  panel_ = To3Object::CreateNamed<To3FeesCollection>(*page, "feespanel");
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(panelXml);
  panel_->LoadFromXML(*doc->Root(), false);
  panel_->SetControlName("pnlFees");
  auto* fees = To3Object::CreateNamed<To3Fees>(*app, "Fees");
  To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
  fees->AssignDate(WorkDay());
  fees->SetCurrency("EUR");
  app->FindTreeParts();
  // The user takes ownership of the model, so the returned pointer and panel_ stay valid until
  // TearDown resets user->Application.
  user.Application = std::move(app);
  return fees;
}

To3Fee* FeesDbTest::AddFee(To3Fees& fees, const std::string& code, bool checked) {
  // Each line is a clone of template 0, the "fee" template made in NewModel, with fees as its
  // parent.
  auto* fee = dynamic_cast<To3Fee*>(fees.GetFeeTemplate(0)->Clone(&fees, nullptr));
  fee->SetCode(code);
  fee->SetQuantity(1);
  fee->SetChecked(checked);
  return fee;
}

void FeesDbTest::AddSchedules() {
  // All statements go as one script that ends with COMMIT, so connections opened by later sessions
  // read the new rows.
  Sql("UPDATE FDETAIL SET FSUM = 140 WHERE FSCHED_ID = 1 AND FSEQNO = '001';"
      "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (2, 'EP1001', '2024-01-01', 'CHF');"
      "INSERT INTO FDETAIL (FSCHED_ID, FSEQNO, FCURR, FSUM) VALUES (2, '001', 'CHF', 150);"
      "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (3, 'EP1001', '2025-01-01', 'EUR');"
      "INSERT INTO FDETAIL (FSCHED_ID, FSEQNO, FCURR, FSUM) VALUES (3, '001', 'EUR', 160);"
      "COMMIT;");
}

}  // namespace kuvo::test
