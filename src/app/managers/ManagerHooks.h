#pragma once
// The session handlers and model change events a per-control manager owns:
// each reaches the manager only while it lives, and freeing the manager
// removes those still its own (a name another manager registered since, or
// a change event set since, stays).
//
// REQUIRES for everything: the session lock held.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "o3Object.h"

namespace kuvo {

class TServerUser;

// The session handlers and model change events of one manager. A handler or
// event runs its body only while the owner's token lives; Release unregisters
// the names that still carry this owner's handler (not a name another manager
// registered since) and ends the token.
class TManagerHandlers {
 public:
  TManagerHandlers(TServerUser& session, const void* owner);
  ~TManagerHandlers() { Release(); }
  TManagerHandlers(const TManagerHandlers&) = delete;
  TManagerHandlers& operator=(const TManagerHandlers&) = delete;

  // Registers name on the session and remembers it (once).
  void Register(const std::string& name, std::function<void()> body);
  // A change event for the model that reaches body while the owner lives.
  To3ChangeEvent ChangeEvent(std::function<void(To3Object*, uint8_t)> body) const;
  // Whether object's own change event is one this owner made.
  bool OwnsChangeEvent(const To3Object& object) const;
  // Clears object's own change event when it is one this owner made.
  void DropChangeEvent(To3Object* object) const;
  // Whether the session's handler of name is this owner's.
  bool OwnsHandler(const std::string& name) const;
  const std::vector<std::string>& Names() const { return names_; }
  // Unregisters the names still this owner's; later handlers and events of
  // this owner do nothing. Idempotent.
  void Release();

 private:
  TServerUser& session_;
  const void* owner_;
  std::shared_ptr<char> life_;
  std::vector<std::string> names_;
};

}  // namespace kuvo
