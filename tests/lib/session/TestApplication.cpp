/*
 * Implements the test application and its fixture: a shared form whose handlers copy INPUT to
 * OUTPUT or throw, a session class that counts messages, logins and postponed initialisations and
 * calls optional hooks, and the application that creates those sessions. SessionTest::SetUp points
 * the executable name and the extended log into a temp folder, writes a settings file, then
 * creates and publishes the application. TearDown unpublishes the application before destroying
 * it. A login runs Client.OnClientInit, which sets the language and queues the shared form for the
 * client. The client's OnClientInit_1 command then defers the real initialisation through a
 * postponed command.
 */
#include "TestApplication.h"

#include <fstream>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "LanguageTable.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo::test {

// ---- the shared form ----------------------------------------------------------------------------

TFormTest::TFormTest() {
  // Handler names are the "FormTest_" prefix given to AddForm in TTestApplication, followed by the
  // control and event.
  RegisterMethod("FormTest_OnShow", &TFormTest::OnShow);
  RegisterMethod("FormTest_btnEcho_OnClick", &TFormTest::OnEcho);
  RegisterMethod("FormTest_btnFail_OnClick", &TFormTest::OnFail);
}

void TFormTest::OnShow(TServerUser& user) { user.SetOutputStr("FormTest.Caption", "Test form"); }

void TFormTest::OnEcho(TServerUser& user) {
  const TEventInput& input = user.Input();
  // Each INPUT pair goes to OUTPUT under the same name, so a test sees exactly what the event text
  // delivered; an empty INPUT writes nothing.
  for (int i = 0; i < input.Count(); ++i) user.SetOutput(std::string(input.Names(i)), input.Values(i));
}

void TFormTest::OnFail(TServerUser& user) {
  // Two entries exist in OUTPUT before the exception, so tests can check what becomes of output
  // already written by a failing handler.
  user.SetOutput("FormTest.edtA.Text", Variant("first"));
  user.SetOutput("FormTest.edtB.Text", Variant("second"));
  throw EKuvoError("the handler failed");
}

// ---- the session class ----------------------------------------------------------------------------

TTestUser::TTestUser() {
  RegisterMethod("OnClientInit_1", &TTestUser::OnClientInit1);
  RegisterMethod("OnClientInit_2", &TTestUser::OnClientInit2);
}

TTestUser::~TTestUser() {
  // Runs only when a test has set the hook; it reports when the last owner of the session lets it
  // go.
  if (on_destroy) on_destroy();
}

void TTestUser::OnMessage(const std::string&, const std::string&, int32_t, const std::string&,
                          const std::string&, const std::string&) {
  ++messages;
  if (on_message) on_message();
}

void TTestUser::OnClientInit() {
  // The base implementation runs first; the login is counted only after it returns without
  // throwing.
  TServerUser::OnClientInit();
  ++logins;
  // The language comes from the "language" init parameter, with kLangEnglish passed as the
  // default.
  SetLanguage(static_cast<uint8_t>(LanguageIdByCode(InitParams().Values("language"), kLangEnglish)));
  SetOutput("Client._Create", Variant::Array({Variant("Te3_ClientForm"), Variant("FormTest")}));
  SetOutput("Client.CommandGUIEngineCount", Variant(int32_t{120}));
  SetOutput("Client.CommandGUIEngineTimeout", Variant(int32_t{1000}));
}

void TTestUser::OnClientInit1(TServerUser& user) {
  // The command name reaches OnCommand below, and the callback names the handler registered as
  // OnClientInit_2.
  user.SetOutputStr("Client._CommandGUIEngine", "OnClientInit_1");
  user.SetOutputStr("Client._Callback", "OnClientInit_2");
}

void TTestUser::OnClientInit2(TServerUser& user) {
  // Output accumulation starts only once PostponedInit has marked the application loaded; before
  // that the handler does nothing.
  if (user.ApplicationLoaded()) user.SetAccumulateOutput(true);
}

std::string TTestUser::OnCommand(const std::string&, const std::string&, const std::string&,
                                 const std::string& command) {
  // Only the OnClientInit_1 command is handled, compared in lower case; every other command gets
  // an empty result.
  if (LowerCase(command) != "onclientinit_1") return "";
  // While the session holds a state, that state is returned and no second postponed command is
  // queued.
  if (!State().empty()) return State();
  // The postponed command receives the base class, so the lambda casts back to TTestUser to reach
  // PostponedInit.
  SetPostponedCommand([](TServerUser& user) { return static_cast<TTestUser&>(user).PostponedInit(); });
  return FormatMessageResult(0, kStateWait);
}

std::string TTestUser::PostponedInit() {
  ++init_runs;
  if (on_init) on_init();
  SetOutputStr("FormTest.lblStatus.Caption", "ready");
  // The order matters: the current OUTPUT is stored as pending output first and only then cleared,
  // because clearing first would store an empty list.
  SetPendingOutput(StoreOutputList());
  Output().Clear();
  // Marked loaded before after_result runs, so the hook and OnClientInit2 already see a loaded
  // application.
  SetApplicationLoaded(true);
  // Work after the result is known still runs before any other operation.
  if (after_result) after_result();
  return FormatMessageResult(1, "");
}

// ---- the application ----------------------------------------------------------------------------

TTestApplication::TTestApplication() { AddForm<TFormTest>("FormTest_"); }

std::shared_ptr<TServerUser> TTestApplication::CreateUser() { return std::make_shared<TTestUser>(); }

// ---- fixture ------------------------------------------------------------------------------------

void SessionTest::SetUp() {
  // Every later path (log, config) is derived from this executable location inside the temp
  // folder.
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  ApplicationLogger().SetFileName(dir_ / "log/kuvoport_ext.log");
  // The local-installation check stays off unless a test turns it on.
  WriteConf("[General]\nIPAddress=192.0.2.1\n");
  // The application is created only after the settings file exists, so anything it reads at
  // construction sees that file.
  StartApplication();
}

void SessionTest::TearDown() {
  StopApplication();
  SetExeNameForTesting("");
}

void SessionTest::WriteConf(const std::string& text) { dir_.Write("config/kuvoport.conf", text); }

void SessionTest::StartApplication() {
  app_ = std::make_unique<TTestApplication>();
  SetServerApplication(app_.get());
}

void SessionTest::StopApplication() {
  // Unpublished before reset, so the global pointer never refers to a destroyed application.
  SetServerApplication(nullptr);
  app_.reset();
}

std::shared_ptr<TTestUser> SessionTest::NewUser() {
  // AddUser builds the session through CreateUser, so the cast yields a TTestUser; EXPECT_TRUE
  // only records a null result, and the test still receives it.
  auto user = std::dynamic_pointer_cast<TTestUser>(app_->AddUser());
  EXPECT_TRUE(user);
  return user;
}

std::string EventText(std::initializer_list<std::pair<std::string, std::string>> input) {
  // For {{"ID","40"}} the text is "{\r\n;\r\nID\r\n40\r\n;\r\n}\r\n"; an empty input gives
  // "{\r\n;\r\n}\r\n", the same text the tree tests expect as an empty reply.
  std::string text = "{\r\n;\r\n";
  for (const auto& [name, value] : input) text += name + "\r\n" + value + "\r\n;\r\n";
  return text + "}\r\n";
}

std::string SessionTest::Event(TServerUser& user, const std::string& name,
                               std::initializer_list<std::pair<std::string, std::string>> input) {
  return user.IExecuteEvent("", "", "", name, EventText(input));
}

void SessionTest::Login(TServerUser& user) {
  // The loopback peer is set before the init event, which decides the login.
  user.SetPeerAddress("127.0.0.1");
  Event(user, "Client.OnClientInit", {{"WinUserName", "tester"}});
  // ASSERT_TRUE returns only from Login; the calling test goes on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(user.LoggedIn());
}

std::string SessionTest::ExtendedLog() const { return ReadFile(ApplicationLogger().FileName()); }

std::string SessionTest::ServerLog() const { return ReadFile(dir_ / "log/kuvoport.log"); }

}  // namespace kuvo::test
