#pragma once
// Fixture of the address book window, country rules and exchange tests: the
// editor's application object (its real shared forms), one session of user
// 100 logged in and initialised on a fresh embedded database with the
// sample home's rule file, driven by events through the session's dispatch.
// Fixture files come from tests/fixtures/addressbook/window.
#include <string>
#include <vector>

#include "AddrDataList.h"
#include "InitTestSupport.h"

namespace kuvo::test {

class AddrWindowTest : public InitDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  TEntries Event(const std::string& name, const TEntries& input = {}) { return InitDbTest::Event(*user_, name, input); }
  // Creates and shows the window, in a session with the access rights
  // "ro" when readOnly. The reply of the show.
  TEntries Open(bool readOnly = false);
  // The row click and the client's "CanChange" callback; the row's reply.
  TEntries ClickRow(int row);
  // Stores a person through a list of its own; its id.
  int32_t StorePerson(int32_t type, const std::string& name, const std::string& firstName);
  // Copies a fixture file into the test's folder (relative path); its path.
  std::string CopyFixture(const std::string& fixture, const std::string& target);
  TAddrDataList& List() { return *user_->AddrDataList; }
  // isql-fb column values (another connection).
  std::vector<std::string> Values(const std::string& sql) { return IsqlValues(path_, sql); }

  std::shared_ptr<TInitUser> user_;
};

// The fixture folder.
std::string WindowFixture(const std::string& name);
// The entries one per line, for failure messages.
std::string EntryLines(const TEntries& entries);
// The values of every entry named name, in reply order.
std::vector<std::string> ValuesOf(const TEntries& entries, const std::string& name);

}  // namespace kuvo::test
