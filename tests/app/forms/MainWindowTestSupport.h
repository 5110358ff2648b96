#pragma once
// Fixture of the main window's tests: the editor's application object (its
// real shared forms), one session logged in as user 100 for a new form and
// initialised on a fresh embedded database with the sample home's rule file
// (two visible pages, the notes and the validation container), driven by
// events through the session's own dispatch.
#include <string>
#include <vector>

#include "InitTestSupport.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo::test {

class MainWindowTest : public InitDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  TEntries Event(const std::string& name, const TEntries& input = {}) { return InitDbTest::Event(*user_, name, input); }
  // The show and its continuation on a large screen; their replies joined.
  TEntries Show(const std::string& resolution = "1280x1024");
  // Both passes of a click on the navigation button (the client's values
  // answered with nothing); the replies joined.
  TEntries ClickButton(int button);
  std::vector<To3Page*> Pages() const;
  To3Application& App() { return *user_->Application; }

  std::shared_ptr<TInitUser> user_;
};

// The entries one per line, for failure messages.
std::string Lines(const TEntries& entries);
// The entries whose names are among names, in reply order.
TEntries Only(const TEntries& entries, const std::vector<std::string>& names);

}  // namespace kuvo::test
