#pragma once
// Fixture of the pane tests: an application object on the session framework
// with the panes' shared forms (and a stand-in main window that registers
// the validation callback), one logged-in session of the editor's session
// class, and a document model built in code. Events run through the
// session's own dispatch; their replies are read back entry by entry.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClientText.h"
#include "ServerApplication.h"
#include "TempDir.h"
#include "User.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo::test {

// The session class with an optional dictionary in place of the real one.
class TPaneUser : public TUser {
 public:
  std::string DictionaryWord(const std::string& word, const std::string& defaultText) override;
  // key -> text; a key without entry gives the default.
  std::map<std::string, std::string> words;
};

class TPaneApplication : public TServerApplication {
 public:
  TPaneApplication();
  std::shared_ptr<TServerUser> CreateUser() override;
};

// One OUTPUT entry of a reply: its name and its text (arrays joined by "<|>").
using TEntry = std::pair<std::string, std::string>;
using TEntries = std::vector<TEntry>;
// The entries of a reply text.
// The entries one per line, for failure messages.
std::string Show(const TEntries& entries);
// The entries whose names start with prefix.
TEntries EntriesStartingWith(const TEntries& entries, const std::string& prefix);

// The colour the panes' data lists give their cells (the window colour).
inline constexpr const char* kWindow = "-16777211";
// One cell of a data-list block: its text (" " for none) and second field.
std::string Cell(const std::string& text, const char* a = " ");

class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs an event with INPUT pairs through the session's dispatch.
  TEntries Event(const std::string& name, const std::vector<TEntry>& input = {});
  // The session's queued OUTPUT (outside an event), then cleared.
  TEntries TakeOutput();

  // ---- the model (owned by the session) ----------------------------------------------
  // A new model with an empty page container and validation container.
  void NewModel();
  To3Page* AddPage(const std::string& name, const std::string& content, bool visible = true);
  To3Validation* AddValidation(const std::string& pageName, int level, const std::string& message,
                               const std::string& value = "1");
  To3Validations* Validations();
  To3Application& App() { return *user_->Application; }

  TempDir dir_;
  std::unique_ptr<TPaneApplication> application_;
  std::shared_ptr<TPaneUser> user_;
};

}  // namespace kuvo::test
