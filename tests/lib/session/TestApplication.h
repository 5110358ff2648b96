#pragma once
// A small application on the session framework, the way the filing
// application uses it: an application subclass that supplies its session
// class, a session class with its own handlers, login and a postponed
// initialisation, and one shared form. SessionTest puts the application's
// folders into a fresh temp folder and publishes the application.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ServerApplication.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "TempDir.h"

namespace kuvo::test {

class TFormTest : public TServerForm {
 public:
  TFormTest();
  void OnShow(TServerUser& user);
  void OnEcho(TServerUser& user);  // every INPUT value back as OUTPUT
  void OnFail(TServerUser& user);  // two entries, then an exception
};

class TTestUser : public TServerUser {
 public:
  TTestUser();
  ~TTestUser() override;

  void OnMessage(const std::string& nameEngine, const std::string& uid, int32_t localId,
                 const std::string& mid, const std::string& mstring, const std::string& mtype) override;

  std::atomic<int> messages{0};
  std::atomic<int> logins{0};
  std::atomic<int> init_runs{0};
  // Called inside the postponed initialisation (on the transport's thread):
  // at its start, and when its result is known, just before it returns it.
  std::function<void()> on_init;
  std::function<void()> after_result;
  // Called by OnMessage and by the destructor.
  std::function<void()> on_message;
  std::function<void()> on_destroy;

 protected:
  void OnClientInit() override;
  std::string OnCommand(const std::string& engineName, const std::string& paramString,
                        const std::string& idEngine, const std::string& command) override;

 private:
  void OnClientInit1(TServerUser& user);
  void OnClientInit2(TServerUser& user);
  std::string PostponedInit();
};

class TTestApplication : public TServerApplication {
 public:
  TTestApplication();
  std::shared_ptr<TServerUser> CreateUser() override;
};

// Program folder, settings file and application object for one test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the settings file (before the application is created, or to change
  // settings read later).
  void WriteConf(const std::string& text);
  void StartApplication();
  void StopApplication();

  // A new session of the application (a TTestUser).
  std::shared_ptr<TTestUser> NewUser();
  // Runs an event with INPUT given as name/value pairs.
  static std::string Event(TServerUser& user, const std::string& name,
                           std::initializer_list<std::pair<std::string, std::string>> input = {});
  // Logs the session in from a loopback peer.
  static void Login(TServerUser& user);

  std::string ExtendedLog() const;
  std::string ServerLog() const;

  TempDir dir_;
  std::unique_ptr<TTestApplication> app_;
};

// The event text of INPUT pairs, as a client writes it.
std::string EventText(std::initializer_list<std::pair<std::string, std::string>> input);

}  // namespace kuvo::test
