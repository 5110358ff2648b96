#pragma once
// Shared pieces of the CORBA tests: a small application on the session
// framework (one shared form, a session class that counts its logouts), a
// test home with the application published and the CORBA server running on
// 127.0.0.1, and the real CORBA client run as a child process.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "CorbaConnections.h"
#include "CorbaServer.h"
#include "ServerApplication.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "TempDir.h"

namespace kuvo::test {

// Whether the table admits the object on the connection peer, with no client
// address (none counted), at most perConnection listed with the connection
// and total live in all.
inline bool Admitted(TCorbaConnections& table, const std::string& objectId, const std::string& peer,
                     int perConnection, int total) {
  const TCorbaSessionLimits limits{.perConnection = perConnection, .perAddress = total, .total = total};
  return table.Admit(objectId, peer, std::string(), limits) == TCorbaConnections::TAdmission::kAdmitted;
}

// The repository id of the engine interface, as the client names it.
inline constexpr const char* kEngineId = "IDL:GUIEngine:1.0";

// Handlers: "FormTest_btnEcho_OnClick" puts every INPUT value back as
// OUTPUT; "FormTest_Noop" does nothing; "FormTest_pnl_OnDestroy" sets
// "FormTest.pnl.Visible"; "FormTest_btnLock_OnClick" takes the form's lock
// (one session holds it at a time, until its logout) and sets
// "FormTest.lock" to "ok", or to "busy" when another session holds it.
class TFormCorbaTest : public TServerForm {
 public:
  TFormCorbaTest();
};

// The login answers the polling settings as the filing application does;
// downloads answer "file:" and the name; uploads answer "Ok".
class TCorbaTestUser : public TServerUser {
 public:
  void OnClientDone() override;
  static std::atomic<int> logouts;
  // The form's lock for the session with the UID: true when it holds it now.
  static bool TakeFormLock(const std::string& uid);
  // The UID of the session holding the lock; "" for none.
  static std::string FormLockHolder();

 protected:
  void OnClientInit() override;
  std::string DoGetFile(const std::string& fileName, const std::string& fileType,
                        const std::string& path) override;
  std::string DoSetFile(const std::string& data, const std::string& fileType,
                        const std::string& path) override;
};

class TCorbaTestApplication : public TServerApplication {
 public:
  TCorbaTestApplication();
  std::shared_ptr<TServerUser> CreateUser() override;
};

// A home folder with config/kuvoport.conf, the program path pointed into it
// and a TCorbaTestApplication published; the server is created (not started)
// with the listen address 127.0.0.1.
class TCorbaTestHome {
 public:
  TCorbaTestHome();
  ~TCorbaTestHome();
  const TempDir& Dir() const { return dir_; }
  TServerApplication& Application() const { return *app_; }
  TCorbaServer& Server() { return server_; }
  const TCorbaServer& Server() const { return server_; }
  // Replaces the settings file.
  void WriteSettings(const std::string& text) const;
  // "corbaloc::127.0.0.1:<port>/FGUIEngineFactory"
  std::string Corbaloc() const;

 private:
  TempDir dir_;
  std::unique_ptr<TCorbaTestApplication> app_;
  TCorbaServer server_;
};

// A test with a test home whose server it starts on 127.0.0.1 with the
// options it chooses.
class TCorbaServerTest : public ::testing::Test {
 protected:
  void SetUp() override { TCorbaTestUser::logouts = 0; }
  // Starts the server with the options (the listen address aside).
  void Start(const TCorbaOptions& changes);
  // The client's target: the IOR file.
  std::string Target() const { return "@" + home_.Server().IorFileName(); }
  TServerApplication& App() { return home_.Application(); }
  TCorbaConnections& Table() { return *home_.Server().Connections(); }

  TCorbaTestHome home_;
};

// The event text of INPUT pairs, as a client writes it.
std::string EventText(std::initializer_list<std::pair<std::string, std::string>> input);

// The test client as a child process, talking over pipes.
class TCorbaClientProcess {
 public:
  // Starts the client on the target and waits for its first line; the
  // line is "ready" when the client found the factory. With `from` (an IPv4
  // address of this host) the client's connections leave from it.
  explicit TCorbaClientProcess(const std::string& target, const std::string& from = "");
  // Closes the client's input and waits for it to end.
  ~TCorbaClientProcess();
  TCorbaClientProcess(const TCorbaClientProcess&) = delete;
  TCorbaClientProcess& operator=(const TCorbaClientProcess&) = delete;

  const std::string& Greeting() const { return greeting_; }
  // The client's process (to stop and continue it).
  pid_t Pid() const { return pid_; }
  // Sends one command and returns the answer ("" with a test failure when
  // none comes within 20 seconds).
  std::string Call(std::initializer_list<std::string> fields);

 private:
  std::string ReadLine();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::string greeting_;
};

// Waits up to `seconds` for the condition, testing it every 10 ms; true when
// it became true.
bool WaitFor(const std::function<bool()>& condition, double seconds = 5.0);

}  // namespace kuvo::test
