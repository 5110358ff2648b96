#pragma once
// Fixture of the save chain, the save-as dialog and the close query: the
// main window's session of the sample home (MainWindowTest) with a package
// description in its work folder, a draft the user may sign, and a client
// answered in-process: the save chain's callbacks and the requests for
// client values are answered as a client does, with no values.
#include <string>
#include <vector>

#include "MainWindowTestSupport.h"

namespace kuvo::test {

using Strings = std::vector<std::string>;

class SaveChainTest : public MainWindowTest {
 protected:
  void SetUp() override;
  // The editor's session user_ made ready for the chain: a signable draft
  // with a package description, internal.xml and one attachment, shown.
  void PrepareEditor();

  // The command's event with INPUT "Sender" (such as "mniSave"), then the
  // chain followed while it only waits for callbacks or values.
  TEntries Command(const std::string& sender);
  // "FormMain_OnSaveFormAction" with the input, then the chain followed.
  TEntries Step(const TEntries& input = {});
  // Answers the reply's last callback of the chain or request for values,
  // as long as there is one; the replies joined.
  TEntries Follow(TEntries reply);
  // The test's database as the helpers reach it: the file (a fixture that
  // serves it through a server reaches it there).
  virtual std::string Reach() const { return path_; }
  // The application's row: AppStatus and RefNo (none before the first save).
  Strings ApplRow();
  int StoredFileCount();
  // Makes the model's save end with the warning of output documents that
  // could not be made (a style sheet that does not parse).
  void BreakOutput();
  // The validation pages of the session report one error.
  void AddValidationError();
  std::string Work() const { return user_->WorkDir; }
};

}  // namespace kuvo::test
