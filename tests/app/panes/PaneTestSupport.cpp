/*
 * Sets up the pane tests and their helpers. SetUp points the executable name and the log at a
 * temporary directory and writes a config file there. It then builds the application with three
 * forms, adds one session through AddUser and logs it in with a client-init event. Finally it
 * builds an empty model. TearDown releases these in reverse order. Event sends INPUT pairs through
 * the session's IExecuteEvent and parses the reply into entries. TakeOutput drains output queued
 * outside an event. The model helpers create pages and validations under the model's two
 * containers.
 */
#include "PaneTestSupport.h"

#include "ApplicationLogger.h"
#include "FormIntNotes.h"
#include "FormValidBase.h"
#include "ServerForm.h"
#include "Settings.h"
#include "StrUtils.h"
#include "TextValueStream.h"
#include "ValidationsManager.h"

namespace kuvo::test {

namespace {

// The main window's part in these tests: only the validation callback.
class TFormMainStub : public TServerForm {
 public:
  // Registering FormMain_Validations_Callback under kValidationsCallbackEvent is the only
  // behaviour this class adds to TServerForm.
  TFormMainStub() { RegisterHandler(kValidationsCallbackEvent, &FormMain_Validations_Callback); }
};

}  // namespace

std::string TPaneUser::DictionaryWord(const std::string& word, const std::string& defaultText) {
  // A key missing from words returns defaultText unchanged, so a test that sets no words sees the
  // built-in texts.
  auto it = words.find(word);
  return it == words.end() ? defaultText : it->second;
}

TPaneApplication::TPaneApplication() {
  AddForm<TFormMainStub>("FormMain_");
  AddForm<TFormValidBase>("FormValid_");
  AddForm<TFormIntNotes>("FormIntNotes_");
}

// SetUp's dynamic_pointer_cast to TPaneUser succeeds only because AddUser obtains its session from
// this override.
std::shared_ptr<TServerUser> TPaneApplication::CreateUser() { return std::make_shared<TPaneUser>(); }

std::string Show(const TEntries& entries) {
  std::string text;
  // Writes one "name = value" line per entry, so {{"a", "1"}} gives "a = 1\n" and no entries give
  // "".
  for (const auto& [name, value] : entries) text += name + " = " + value + "\n";
  return text;
}

TEntries EntriesStartingWith(const TEntries& entries, const std::string& prefix) {
  TEntries found;
  for (const auto& entry : entries)
    if (entry.first.rfind(prefix, 0) == 0) found.push_back(entry);
  return found;
}

std::string Cell(const std::string& text, const char* a) {
  // Empty text becomes one space, so Cell("") is " ^^ ^^ ^^" followed by kWindow and ">|<".
  return (text.empty() ? " " : text) + "^^" + a + "^^ ^^" + kWindow + ">|<";
}

void PaneTest::SetUp() {
  // The executable name, log file and config file are all set before the application object is
  // constructed.
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  ApplicationLogger().SetFileName(dir_ / "log/kuvoport_ext.log");
  dir_.Write("config/kuvoport.conf", "[General]\nIPAddress=192.0.2.1\n");
  application_ = std::make_unique<TPaneApplication>();
  // The application is registered before AddUser runs, and TearDown unregisters it before
  // destroying it.
  SetServerApplication(application_.get());
  user_ = std::dynamic_pointer_cast<TPaneUser>(application_->AddUser());
  ASSERT_TRUE(user_);
  user_->SetPeerAddress("127.0.0.1");
  // The client-init event is what logs the session in. The ASSERT stops SetUp if it did not.
  Event("Client.OnClientInit", {{"WinUserName", "tester"}});
  ASSERT_TRUE(user_->LoggedIn());
  NewModel();
}

void PaneTest::NewModel() {
  // Assigning a new model frees the previous one, so NewModel can run again within one test.
  user_->Application = std::make_unique<To3Application>();
  To3Object::CreateNamed<To3Pages>(App(), "pages");
  To3Object::CreateNamed<To3Validations>(App(), "Validations");
  // Runs after both named containers exist, so it sees them.
  App().FindTreeParts();
}

void PaneTest::TearDown() {
  // The session is released first, then the registration, then the application: the reverse of
  // SetUp.
  user_.reset();
  SetServerApplication(nullptr);
  application_.reset();
  SetExeNameForTesting("");
}

TEntries PaneTest::Event(const std::string& name, const std::vector<TEntry>& input) {
  // The three leading arguments are left empty. EventText encodes the INPUT pairs and ReplyEntries
  // splits the reply text.
  return ReplyEntries(user_->IExecuteEvent("", "", "", name, EventText(input)));
}

TEntries PaneTest::TakeOutput() {
  TEntries entries;
  TVarList& output = user_->Output();
  for (int i = 0; i < output.Count(); ++i)
    entries.emplace_back(output.Names(i), OutputValueText(output.Objects(i).Value()));
  // Clearing the queue means the next TakeOutput returns only entries queued after this call.
  output.Clear();
  return entries;
}

To3Page* PaneTest::AddPage(const std::string& name, const std::string& content, bool visible) {
  // Uses App().Pages(), so NewModel must have run first.
  To3Page* page = To3Object::CreateNamed<To3Page>(*App().Pages(), name);
  page->SetContent(content);
  page->SetVisible(visible);
  return page;
}

To3Validations* PaneTest::Validations() {
  // Finds the container by its class, not by the name "Validations".
  return static_cast<To3Validations*>(App().FindByClass(To3Validations::StaticClassInfo()));
}

To3Validation* PaneTest::AddValidation(const std::string& pageName, int level, const std::string& message,
                                       const std::string& value) {
  // Each name is "v" plus the current child count, so the first validation is "v0" and the next
  // "v1". The level is cast from int without a range check, so tests can pass out-of-range levels.
  auto* v = To3Object::CreateNamed<To3Validation>(*Validations(), "v" + std::to_string(Validations()->ChildCount()));
  v->SetPageName(pageName);
  v->SetLevel(static_cast<TValidationLevel>(level));
  v->SetMessage(message);
  v->SetValue(value);
  return v;
}

}  // namespace kuvo::test
