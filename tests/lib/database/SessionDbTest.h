#pragma once
// A fixture for the parts of the database layer that work for a session: a
// fresh database, a program folder of the test's own (settings file, work
// folders), the extended log in a file of the test, empty lookup caches, and
// sessions whose database values translate through a dictionary written by
// tests/tools/make_lgf.py.
#include <memory>
#include <string>
#include <vector>

#include "DbTestSupport.h"
#include "ServerUser.h"

namespace kuvo::test {

class SessionDbTest : public DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string ExtendedLog() const;
  // Loads a database dictionary with the columns Unilang:, Unitext:,
  // English: and German:; rows give the key ("DB.<table>.<value>"), then the
  // English and the German word.
  void LoadDbDictionary(const std::vector<std::vector<std::string>>& rows);
  // A session in the language of the code ("en", "de", ...).
  std::unique_ptr<TServerUser> NewUser(const std::string& languageCode);
  // Runs statements (each ended by ";") with isql-fb on the test's database.
  void Sql(const std::string& statements) { Isql(path_, statements); }

 private:
  std::string old_log_;
  bool translation_started_ = false;
};

}  // namespace kuvo::test
