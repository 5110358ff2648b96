#pragma once
// The session's validation manager: the validation pane's manager plus what
// the main window shows of the validation state: an icon of the worst
// message on each page's navigation button, the error, warning and
// information counters of the status bar, and the three commands that move
// the application to signing, enabled only for a draft without errors that
// the user may sign.
//
// Changes of the model's validation messages reach the manager through the
// change event of the model's validation container (HookValidations); all
// changes within one event schedule one "FormMain_Validations_Callback",
// which the client raises after the reply, and whose handler updates the
// manager once.
//
// Ownership: as TFormValidManager; the session must be a TUser (options,
// state letter, rights). The hooked container is watched and unhooked when
// the manager goes first. REQUIRES: the session lock held.
#include <cstdint>

#include "FormValidManager.h"
#include "o3Object.h"

namespace kuvo {

class TUser;

inline constexpr const char* kValidationsCallbackEvent = "FormMain_Validations_Callback";

class To3ValidationsManager : public TFormValidManager, private IO3ObjectWatcher {
 public:
  To3ValidationsManager(TUser& session, To3Application* application);
  ~To3ValidationsManager() override;

  // The pane's update, then (when RefreshEnabled) the navigation icons and
  // UpdateCounters.
  void Update() override;
  // The sign commands' Enabled and the three counters.
  void UpdateCounters();
  // The change event of the validation container: schedules the callback
  // once (not for the "before" operations, not while refreshes are off).
  void ValidationsChanged(To3Object* object, uint8_t operation);
  // Makes ValidationsChanged the change event of validations (the model's
  // validation container; nullptr unhooks). The event is removed again when
  // the manager is freed.
  void HookValidations(To3Object* validations);
  To3Object* HookedValidations() const { return hooked_; }

  bool CallbackPending() const { return callback_pending_; }
  void SetCallbackPending(bool value) { callback_pending_ = value; }

 private:
  void WatchedObjectGone(To3Object& object) override;
  void Unhook();

  TUser& user_;
  bool callback_pending_ = false;
  To3Object* hooked_ = nullptr;  // watched: nullptr once freed
};

// The handler of "FormMain_Validations_Callback" (the main window registers
// it): updates the session's validation manager once and clears its pending
// mark. Nothing for a session without one.
void FormMain_Validations_Callback(TServerUser& user);

}  // namespace kuvo
