#pragma once
// Fixture of the fee tests: sessions of the editor's session class on a
// fresh embedded database (sample fee schedule, fee table "fmFees", states
// table "fmStates"), each with a data dictionary on a fixed work date, in
// English or German through a two-language database dictionary; the clock
// behind the platform seam so that tests move the day; empty process-wide
// caches before and after each test.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "FQDataBase.h"
#include "o3Application.h"
#include "o3Fees.h"
#include "o3Pages.h"

namespace kuvo::test {

class FeesDbTest : public AppDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session in the language of the code ("en" or "de") with its storage
  // and data dictionary, on the test's database or on databasePath.
  TTestUser& NewFeeSession(const std::string& languageCode = "en", const std::string& databasePath = "");
  // A fee collection with its line template, currency and date set (no
  // manager yet), under a new model of user.
  To3Fees* NewModel(TTestUser& user, const std::string& panelXml);
  // Adds a fee line to fees.
  static To3Fee* AddFee(To3Fees& fees, const std::string& code, bool checked = false);
  // The panel of the model made by NewModel.
  To3FeesCollection* panel_ = nullptr;

  // The clock's day (a day number; the time of day is noon).
  static void SetDay(TDateTime day);
  static TDateTime Day();

  // The extra schedule rows: a CHF schedule of the same day (001 at 150)
  // and a later EUR schedule (2025-01-01, 001 at 160); the EUR amount of
  // 001 becomes 140 so that it differs from the table's own amount.
  void AddSchedules();

  std::vector<std::unique_ptr<TTestUser>> sessions_;
  std::vector<std::unique_ptr<TFQDataBase>> dictionaries_;
};

// The fixed days of the tests.
TDateTime WorkDay();  // 2024-06-03

}  // namespace kuvo::test
