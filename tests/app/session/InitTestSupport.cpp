/*
 * Runs sessions of a test application on the fixture's database. SetUp writes the settings file,
 * creates the application and registers it with SetServerApplication, and TearDown undoes this in
 * reverse order before the base teardown. Sessions come from the application's AddUser, log in
 * with "InitStr" and then "Client.OnClientInit", and every event's reply is parsed into name/value
 * pairs.
 */
#include "InitTestSupport.h"

#include <stdexcept>

#include "ServerApplication.h"
#include "StrUtils.h"
#include "TextValueStream.h"

namespace kuvo::test {

bool TInitUser::InitBegin() {
  // Each call is counted, including one that then throws, and a throw_kind of 1 or 2 fails before
  // the base class runs.
  ++init_count;
  if (throw_kind == 1) throw std::runtime_error("rule engine out of order");
  if (throw_kind == 2) throw 42;
  return TUser::InitBegin();
}

bool TInitUser::LoadUser(int32_t uid) {
  const bool answered = TUser::LoadUser(uid);
  // The hook runs whatever the base load answered, and that answer is passed on unchanged.
  if (after_load_user) after_load_user();
  return answered;
}

void InitDbTest::SetUp() {
  AppDbTest::SetUp();
  WriteSettings();
  application_ = std::make_unique<TInitApplication>();
  SetServerApplication(application_.get());
}

void InitDbTest::TearDown() {
  // The registration is cleared before the application is destroyed.
  SetServerApplication(nullptr);
  application_.reset();
  AppDbTest::TearDown();
}

void InitDbTest::WriteSettings(const std::string& general) {
  WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n" + general + "[Location]\r\nDataBaseProduction=" + path_ + "\r\n");
}

std::shared_ptr<TInitUser> InitDbTest::NewInitUser(bool soap) {
  // The cast gives null if the application made a session of another class.
  auto user = std::dynamic_pointer_cast<TInitUser>(application_->AddUser());
  if (!user) return nullptr;
  user->SetPeerAddress("127.0.0.1");
  user->SetSOAP(soap);
  return user;
}

TEntries InitDbTest::Login(TInitUser& user, const std::string& params) {
  user.ICommandGUIEngine("", params, "", "InitStr");
  return Event(user, "Client.OnClientInit", {{"WinUserName", "tester"}, {"WinDomainName", "DOM"}});
}

TEntries InitDbTest::Event(TInitUser& user, const std::string& name, const TEntries& input) {
  return ReplyEntries(user.IExecuteEvent("", "", "", name, EventText(input)));
}

int InitDbTest::Count(const std::string& table) {
  auto values = IsqlValues(path_, "SELECT COUNT(*) FROM " + table + ";");
  // Gives -1 when isql returns no value or the first value is not a number.
  return values.empty() ? -1 : StrToIntDef(values[0], -1);
}

}  // namespace kuvo::test
