/*
 * Ties every registered session handler and change event to one owner pointer and a shared token.
 * The wrapping functors keep only a weak_ptr to the token, so once Release resets it every copy
 * held by the session or a model runs nothing. The owner pointer stored in each functor lets
 * OwnsHandler and OwnsChangeEvent recognise their own entries through std::function::target, so a
 * name or event another manager set since is left in place.
 */
#include "ManagerHooks.h"

#include <algorithm>
#include <utility>

#include "ServerUser.h"

namespace kuvo {

namespace {

// A session handler or change event of an owner: runs only while the
// owner's token lives. Its type lets the owner recognise its own entries.
struct TOwnedHandler {
  const void* owner;
  std::weak_ptr<char> life;
  std::function<void()> body;
  void operator()(TServerUser& /*user*/) const {
    if (!life.expired()) body();
  }
};
struct TOwnedChange {
  const void* owner;
  std::weak_ptr<char> life;
  std::function<void(To3Object*, uint8_t)> body;
  void operator()(To3Object* object, uint8_t operation) const {
    if (!life.expired()) body(object, operation);
  }
};

}  // namespace

TManagerHandlers::TManagerHandlers(TServerUser& session, const void* owner)
    : session_(session), owner_(owner), life_(std::make_shared<char>(0)) {}

void TManagerHandlers::Register(const std::string& name, std::function<void()> body) {
  // After Release the token is gone, so a later registration is ignored.
  if (!life_) return;
  session_.RegisterHandler(name, TOwnedHandler{owner_, life_, std::move(body)});
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

To3ChangeEvent TManagerHandlers::ChangeEvent(std::function<void(To3Object*, uint8_t)> body) const {
  return TOwnedChange{owner_, life_, std::move(body)};
}

bool TManagerHandlers::OwnsChangeEvent(const To3Object& object) const {
  // target gives null for an empty function or one holding any other callable type.
  const TOwnedChange* change = object.ChangeEvent().target<TOwnedChange>();
  return change && change->owner == owner_;
}

bool TManagerHandlers::OwnsHandler(const std::string& name) const {
  const TEventHandler* handler = session_.Handlers().Find(name);
  const TOwnedHandler* owned = handler ? handler->target<TOwnedHandler>() : nullptr;
  return owned && owned->owner == owner_;
}

void TManagerHandlers::DropChangeEvent(To3Object* object) const {
  if (object && OwnsChangeEvent(*object)) object->SetOwnChangeEvent({});
}

void TManagerHandlers::Release() {
  // The token ends before unregistering, so any copy still reached meanwhile does nothing.
  life_.reset();
  for (const std::string& name : names_)
    if (OwnsHandler(name)) session_.UnregisterHandler(name);
  names_.clear();
}

}  // namespace kuvo
