#pragma once
// Fixtures of the filing application's tests: sessions of the editor's
// session class on a fresh embedded database (SessionDbTest), a settings file
// of the test's own, and readers of what a session queued for its client.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SessionDbTest.h"
#include "User.h"

namespace kuvo::test {

// The session class with the framework's login reachable from tests, and an
// optional dictionary in place of the real translation.
class TTestUser : public TUser {
 public:
  // The framework's login with the client's Windows user and domain.
  void Login(const std::string& winUser, const std::string& winDomain = "");
  std::string DictionaryWord(const std::string& word, const std::string& defaultText) override;

  // When not empty: key -> text; a key without entry gives the default.
  std::map<std::string, std::string> words;
  // Every key looked up, with its default, in order.
  std::vector<std::pair<std::string, std::string>> lookedUp;
};

class AppDbTest : public SessionDbTest {
 protected:
  // Replaces the settings file.
  void WriteConf(const std::string& text);
  // A session on the test's database (or on databasePath) for the user uid:
  // the parameter "user" and the user's row are loaded.
  std::unique_ptr<TTestUser> NewSession(int32_t uid, const std::string& databasePath = "");
  // The name of a database file that does not exist.
  std::string MissingDatabase() const { return dir_ / "missing/none.fdb"; }
};

// OUTPUT as (name, text) pairs; arrays joined with "<|>".
std::vector<std::pair<std::string, std::string>> OutputEntries(TServerUser& user);
// The text of the first OUTPUT entry of the name; "<none>" without one.
std::string OutputOf(TServerUser& user, const std::string& name);
// isql-fb text of a column with CR and LF shown as "<CR>" and "<LF>".
std::string ShowBreaks(const std::string& column);

}  // namespace kuvo::test
