/*
 * Runs the address book window tests through the editor's real application object and one session
 * of user 100. SetUp puts the sample rule file in the test's config, makes the session, logs it in
 * with mode -nw and runs the client init, which must leave the application set. Tests then send
 * events by name and read their replies. TearDown destroys the window, ends the client and removes
 * the session from the application before the base teardown. Fixture files are copied from the
 * source tree into the test's folder.
 */
#include "AddrWindowTestSupport.h"

#include <fstream>
#include <sstream>

#include "SampleModel.h"

namespace kuvo::test {

std::string WindowFixture(const std::string& name) {
  // KUVO_SOURCE_DIR comes from the build, so fixtures are read from the source tree, not the build
  // folder.
  return std::string(KUVO_SOURCE_DIR) + "/tests/fixtures/addressbook/window/" + name;
}

void AddrWindowTest::SetUp() {
  InitDbTest::SetUp();
  dir_.Write("config/kuvoport_en.bin", SampleRuleFileBytes());
  user_ = NewInitUser(false);
  ASSERT_TRUE(user_);
  Login(*user_, "user=100||mode=-nw");
  Event("OnClientInit_1");
  ASSERT_TRUE(user_->Application);
}

void AddrWindowTest::TearDown() {
  // If SetUp stopped before user_ was made, only the base teardown runs.
  if (user_) {
    Event("FMFrmAddrBook_OnDestroy");
    Event("Client.OnClientDone");
    // The session leaves the application before the fixture drops its own pointer.
    application_->RemoveUser(*user_);
    user_.reset();
  }
  InitDbTest::TearDown();
}

TEntries AddrWindowTest::Open(bool readOnly) {
  // The way a session gets a read-only window: its access rights.
  if (readOnly) user_->Options().AccessRights = "ro";
  Event("FMFrmAddrBook_OnCreate");
  return Event("FMFrmAddrBook_OnShow");
}

TEntries AddrWindowTest::ClickRow(int row) {
  TEntries reply = Event("FMFrmAddrBook_ddgAddr_OnDLClick", {{"ddgAddr._Row", std::to_string(row)}});
  Event("FMFrmAddrBook_CanChange");
  return reply;
}

int32_t AddrWindowTest::StorePerson(int32_t type, const std::string& name, const std::string& firstName) {
  // A list of its own leaves the window's lists untouched. The output cleared after it keeps the
  // save's messages out of the tests' replies.
  TAddrDataList list(*user_);
  list.ReadOnly = false;
  list.Current.Clear();
  list.Current.PersonType = type;
  list.Current.Name = name;
  list.Current.FirstName = firstName;
  const int32_t id = list.SavePerson() ? list.Current.Id : -1;
  user_->Output().Clear();
  return id;
}

std::string AddrWindowTest::CopyFixture(const std::string& fixture, const std::string& target) {
  // The file is copied byte for byte in binary mode.
  std::ifstream in(WindowFixture(fixture), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  dir_.Write(target, text.str());
  return dir_ / target;
}

std::string EntryLines(const TEntries& entries) {
  std::string text;
  for (const auto& [name, value] : entries) text += name + " = " + value + "\n";
  return text;
}

std::vector<std::string> ValuesOf(const TEntries& entries, const std::string& name) {
  std::vector<std::string> values;
  // Values keep reply order, and a name queued twice gives two values.
  for (const auto& [entry, value] : entries)
    if (entry == name) values.push_back(value);
  return values;
}

}  // namespace kuvo::test
