/*
 * Gives each test its own program folder (the executable name points into the test's directory,
 * with a settings file holding only a [General] section), sends the application log to a file
 * there and empties the lookup caches before the base database setup. TearDown restores the
 * previous log file name and executable name, and stops translation only when LoadDbDictionary
 * started it. LoadDbDictionary builds a dictionary file from JSON with the make_lgf script, then
 * starts translation on it.
 */
#include "SessionDbTest.h"

#include <chrono>

#include "ApplicationLogger.h"
#include "ChildProcess.h"
#include "LanguageTable.h"
#include "LookupCache.h"
#include "Settings.h"
#include "TranslationService.h"

namespace kuvo::test {

namespace {

// Quotes a string for JSON, putting a backslash only before " and \, so a"b becomes "a\"b".
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void SessionDbTest::SetUp() {
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  dir_.Write("config/kuvoport.conf", "[General]\r\n");
  // Saved so TearDown can put the earlier log file name back.
  old_log_ = ApplicationLogger().FileName();
  ApplicationLogger().SetFileName(dir_ / "ext.log");
  ReleaseLookupCaches();
  DbTest::SetUp();
}

void SessionDbTest::TearDown() {
  if (translation_started_) StopTranslation();
  ReleaseLookupCaches();
  ApplicationLogger().SetFileName(old_log_);
  SetExeNameForTesting("");
}

std::string SessionDbTest::ExtendedLog() const { return ReadFile(dir_ / "ext.log"); }

void SessionDbTest::LoadDbDictionary(const std::vector<std::vector<std::string>>& rows) {
  std::string json =
      "{\"columns\": [{\"name\": \"Unilang:\", \"tag\": \"UL\"}, {\"name\": \"Unitext:\", \"tag\": \"UT\"}, "
      "{\"name\": \"English:\", \"tag\": \"EN\"}, {\"name\": \"German:\", \"tag\": \"DE\"}], \"rows\": [";
  // Each row becomes [key, "", English, German] to match the four columns, leaving Unitext empty;
  // at() throws when a row has fewer than three entries.
  for (size_t i = 0; i < rows.size(); ++i)
    json += (i ? ", [" : "[") + Json(rows[i].at(0)) + ", \"\", " + Json(rows[i].at(1)) + ", " + Json(rows[i].at(2)) + "]";
  json += "]}";
  std::string spec = dir_.Write("e3db.json", json);
  std::string lgf = dir_ / "config/e3db.lgf";
  TProcessResult r = RunProcess({"/usr/bin/python3", KUVO_MAKE_LGF, spec, lgf}, "", std::chrono::seconds(30));
  // On failure the assertion returns from this method, so translation is not started and
  // translation_started_ stays false.
  ASSERT_TRUE(r.Succeeded()) << "make_lgf.py failed: " << r.error;
  StartTranslation();
  // Set only after StartTranslation succeeds, so TearDown stops only what was started.
  translation_started_ = true;
  SetDbDictionaryFile(lgf);
}

std::unique_ptr<TServerUser> SessionDbTest::NewUser(const std::string& languageCode) {
  auto user = std::make_unique<TServerUser>();
  user->SetLanguage(static_cast<uint8_t>(LanguageIdByCode(languageCode, kLangEnglish)));
  return user;
}

}  // namespace kuvo::test
