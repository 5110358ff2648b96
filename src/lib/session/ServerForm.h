#pragma once
// The base of every shared server form: the server half of one client form,
// one instance per process, owned by the application's form table. A form has
// no state of its own for a session; its handlers reach everything through the
// session they are given and keep what must outlive an event in its Cache.
//
// Thread safety: the handler table is filled by the subclass's constructor,
// before any transport runs, and only read afterwards, so all session threads
// read it at once without a lock. Handlers run under the calling session's lock.
#include <string_view>

#include "HandlerTable.h"

namespace kuvo {

class TServerForm {
 public:
  TServerForm() = default;
  virtual ~TServerForm() = default;
  TServerForm(const TServerForm&) = delete;
  TServerForm& operator=(const TServerForm&) = delete;

  // The first registration of a name is kept; later ones are dropped.
  // REQUIRES: called during construction, before the form is shared.
  void RegisterHandler(std::string_view name, TEventHandler handler) {
    handlers_.Register(name, std::move(handler));
  }
  const TEventHandler* FindHandler(std::string_view name) const { return handlers_.Find(name); }
  const THandlerTable& Handlers() const { return handlers_; }

 protected:
  // Registers a member function of the subclass: RegisterMethod("X_OnShow", &TFormX::OnShow).
  template <class Form>
  void RegisterMethod(std::string_view name, void (Form::*method)(TServerUser&)) {
    Form* self = static_cast<Form*>(this);
    RegisterHandler(name, [self, method](TServerUser& user) { (self->*method)(user); });
  }

 private:
  THandlerTable handlers_{THandlerDuplicates::kKeepFirst};
};

}  // namespace kuvo
