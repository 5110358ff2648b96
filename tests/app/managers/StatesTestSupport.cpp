/*
 * Sets up and tears down the managers fixture's session and gives the tests their output and event
 * helpers. SetUp and TearDown clear the states cache around each test. Start builds the session
 * with its database class, rule services and an empty application. Event sets INPUT pairs and runs
 * the named handler from the session's table, and TakeOutput drains what that handler queued.
 */
#include "StatesTestSupport.h"

#include "DataBaseClass.h"
#include "LanguageTable.h"
#include "ListCash.h"
#include "StrUtils.h"

namespace kuvo::test {

void ManagersDbTest::SetUp() {
  AppDbTest::SetUp();
  // The cache is cleared so that states read by one test do not reach the next.
  StatesListCash().Clear();
}

void ManagersDbTest::TearDown() {
  // user_ stays empty in tests that never call Start.
  if (user_) {
    // The managers are freed before the application and the database class, since they still refer
    // to the model.
    FreeManagers();
    user_->Application.reset();
    user_->DataBaseClass.reset();
  }
  services_.reset();
  user_.reset();
  StatesListCash().Clear();
  AppDbTest::TearDown();
}

void ManagersDbTest::Start(const std::string& languageCode) {
  user_ = NewSession(100);
  // An unknown language code falls back to English.
  user_->SetLanguage(static_cast<uint8_t>(LanguageIdByCode(languageCode, kLangEnglish)));
  ASSERT_NE(user_->DataBase(), nullptr);
  user_->DataBaseClass = std::make_unique<TDataBaseClass>(*user_, user_->Connection(), user_->DataBase());
  services_ = std::make_unique<TErtDbSession>(*user_, *user_->DataBase());
  user_->Application = std::make_unique<To3Application>();
  // Anything queued while the session was built is dropped, so the first TakeOutput sees only the
  // test's own entries.
  user_->Output().Clear();
}

void ManagersDbTest::FreeManagers() {
  // Managers go before the model, newest last, as the session frees them.
  user_->Managers().clear();
}

TEntries ManagersDbTest::TakeOutput() {
  TEntries entries = OutputEntries(*user_);
  user_->Output().Clear();
  return entries;
}

TEntries ManagersDbTest::Event(const std::string& name, const TEntries& input) {
  user_->Input().Clear();
  user_->Output().Clear();
  for (const auto& [key, value] : input) user_->SetInput(key, Variant(value));
  // The session's own handler table, as the dispatch after the login uses it.
  if (const TEventHandler* handler = user_->Handlers().Find(name)) {
    // The handler runs from a copy, so if it changes the handler table during the call, the
    // function being run is not invalidated.
    const TEventHandler run = *handler;
    run(*user_);
  }
  return TakeOutput();
}

std::string LastOf(const TEntries& entries, const std::string& name) {
  // If a name occurs more than once, the last entry wins; names are compared with SameText.
  std::string value = "<none>";
  for (const auto& [key, text] : entries)
    if (SameText(key, name)) value = text;
  return value;
}

}  // namespace kuvo::test
