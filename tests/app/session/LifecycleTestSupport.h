#pragma once
// Fixture of the session lifecycle tests: the save chain's session of the
// sample home (the editor, holding the lock of its new form) and further
// sessions of the same database opened beside it, with the rows that tell
// whether a session changed what it may not.
#include <memory>
#include <string>

#include "SaveChainTestSupport.h"

namespace kuvo::test {

class LifecycleTest : public SaveChainTest {
 protected:
  // A session logged in with params and initialised inside the event.
  std::shared_ptr<TInitUser> Open(const std::string& params);
  // The client's logout, then the session dropped.
  void End(std::shared_ptr<TInitUser>& session);
  TEntries On(TInitUser& session, const std::string& name, const TEntries& input = {}) {
    return InitDbTest::Event(session, name, input);
  }
  // What a store would change: the form's row, its application's row and
  // its stored files, one text.
  std::string Stored(int32_t formId);
  // Stored, then the content of every stored file of the form.
  std::string StoredBytes(int32_t formId);
  // Shortens every stored cluster of the form to a few bytes: its stored
  // files no longer add up to their sizes.
  void DamageClusters(int32_t formId);
  // Lock rows (all, or of one form) and journal rows of a type.
  int LockRows(int32_t formId = -1);
  int JournalRows(int type);
  // Brings the editor's draft save to its warning box (no transaction open).
  void PendingWarning();
  // From here on the home's settings reach the test's database through a
  // private Firebird server with its state in ServerState(), stopped when the
  // test ends. Its port, or 0 when it did not start.
  int ServeThroughPrivateServer();
  std::string ServerState() const { return dir_ / "server"; }
  // The test's database as the helpers above reach it: the file, or
  // through the private server once it serves it (it holds the file then).
  std::string Reach() const override;
  void TearDown() override;

 private:
  bool serving_ = false;
  int port_ = 0;
};

}  // namespace kuvo::test
