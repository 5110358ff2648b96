#pragma once
// Fixture of the states, country and combo-box manager tests: a session of
// the editor's session class over a fresh embedded database (schema and
// sample data) with its storage and data dictionary, the rule services that
// database relations query through, and a document model built in code.
// Managers made by the tests join the session's manager list, which is
// freed before the model, as at logout.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppTestSupport.h"
#include "ClientText.h"
#include "ertDbSession.h"
#include "o3Application.h"
#include "o3Xml.h"

namespace kuvo::test {

using TEntry = std::pair<std::string, std::string>;
using TEntries = std::vector<TEntry>;

class ManagersDbTest : public AppDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the session (after any Sql of the test) with an empty model.
  void Start(const std::string& languageCode = "en");
  TTestUser& User() { return *user_; }
  To3Application& App() { return *user_->Application; }

  // Makes an object of class T below parent and loads its structure
  // attributes from an element text ("<x name='..' .../>").
  template <class T>
  T* Add(To3Object& parent, const std::string& element) {
    T* object = To3Object::CreateNamed<T>(parent, "");
    LoadObjectXml(*object, element, false);
    return object;
  }
  // A manager of object, appended to the session's list and attached.
  template <class M, class O>
  M* AddManager(O& object) {
    auto manager = std::make_shared<M>(*user_, object);
    user_->Managers().push_back(manager);
    object.SetManager(manager.get());
    return manager.get();
  }
  // Frees the session's managers (the model stays).
  void FreeManagers();

  // The queued OUTPUT, then cleared.
  TEntries TakeOutput();
  // Runs the session's handler of an event (none: nothing) with INPUT pairs;
  // its OUTPUT.
  TEntries Event(const std::string& name, const TEntries& input = {});

  std::unique_ptr<TTestUser> user_;
  std::unique_ptr<TErtDbSession> services_;
};

// The value of the last entry of that name; "<none>" without one.
std::string LastOf(const TEntries& entries, const std::string& name);

}  // namespace kuvo::test
