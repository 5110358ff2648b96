#pragma once
// Sessions of the editor's application object driven through the
// framework's five operations, on a fresh embedded database: the login, the
// initialisation's hand-shake (events, the polling command, the postponed
// work a transport runs after its reply) and the logout.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppTestSupport.h"
#include "ClientText.h"
#include "UserApplication.h"

namespace kuvo::test {

using TEntry = std::pair<std::string, std::string>;
using TEntries = std::vector<TEntry>;

// The session class with a count of initialisations and an optional failure.
class TInitUser : public TUser {
 public:
  bool InitBegin() override;
  std::atomic<int> init_count{0};
  // 1: a std::runtime_error, 2: a value that is no exception class.
  int throw_kind = 0;
  // Run once the user's row is read at the login (the session's database
  // attachment made), before the application is opened.
  std::function<void()> after_load_user;
  bool LoadUser(int32_t uid) override;
};

class TInitApplication : public TUserApplication {
 public:
  std::shared_ptr<TServerUser> CreateUser() override { return std::make_shared<TInitUser>(); }
};

class InitDbTest : public AppDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session of the application with the peer 127.0.0.1.
  std::shared_ptr<TInitUser> NewInitUser(bool soap);
  // "InitStr" with the parameters (joined by "||"), then "Client.OnClientInit".
  TEntries Login(TInitUser& user, const std::string& params);
  TEntries Event(TInitUser& user, const std::string& name, const TEntries& input = {});
  std::string Poll(TInitUser& user) { return user.ICommandGUIEngine("", "", "", "OnClientInit_1"); }
  // The settings file with the test's database and extra lines of [General].
  void WriteSettings(const std::string& general = "");
  int Count(const std::string& table);

  std::unique_ptr<TInitApplication> application_;
};


}  // namespace kuvo::test
