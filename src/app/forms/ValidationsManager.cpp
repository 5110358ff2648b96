/*
 * Keeps the main window's validation display in step with the model. A change of the hooked
 * validation container schedules one client callback, and the callback runs Update. Update
 * refreshes the pane, then the per-page navigation icons, then the counters and sign commands.
 * callback_pending_ is shared: ValidationsChanged sets it and the callback handler clears it after
 * the update.
 */
#include "ValidationsManager.h"

#include <string>

#include "ServerUser.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"

namespace kuvo {

To3ValidationsManager::To3ValidationsManager(TUser& session, To3Application* application)
    : TFormValidManager(session, application), user_(session) {}

// Removes the change event and the watch so the container cannot call into a freed manager.
To3ValidationsManager::~To3ValidationsManager() { Unhook(); }

void To3ValidationsManager::Update() {
  TFormValidManager::Update();
  // With refreshes off only the base pane updates; the icons and counters wait for a later Update.
  if (!RefreshEnabled()) return;
  TValidationPages& pages = *Pages();
  const bool showIcons = user_.Options().ShowPageValidation;
  for (int i = 0; i < pages.Count(); ++i) {
    const TValidationPage& page = pages.Page(i);
    // An empty icon clears the button's glyph, so turning ShowPageValidation off removes every
    // icon at the next update.
    std::string icon = showIcons && page.HasMessages() ? std::string(ValidationLevelIcon(page.WorstLevel())) : "";
    user_.SetOutput("FormMain.nvbMain._SetButtonGlyph", Variant::Array({Variant(int32_t{i}), Variant(std::move(icon))}));
  }
  UpdateCounters();
}

void To3ValidationsManager::UpdateCounters() {
  const TValidationPages& pages = *Pages();
  const To3Application* application = GetApplication();
  const TUserOptions& options = user_.Options();
  // Without a model there is nothing to sign.
  const bool sign = options.FormState == 'F' && pages.WorstLevel() <= 1 && application &&
                    !application->ReadOnly() && options.AccessRights == "si";
  // Signing needs the state letter F, no level-2 (red) messages, a writable application and the
  // rights "si". The same value enables all three commands.
  for (const char* command : {"FormMain.mniRSign.Enabled", "FormMain.mniSign.Enabled", "FormMain.btnSubmit.Enabled"})
    user_.SetOutput(command, Variant(sign));
  // Messages are counted by level: level 2 in the red label, 1 in the yellow and 0 in the green.
  user_.SetOutputStr("lblRed.Caption", IntToStr(pages.TotalCount(2)));
  user_.SetOutputStr("lblYellow.Caption", IntToStr(pages.TotalCount(1)));
  user_.SetOutputStr("lblGreen.Caption", IntToStr(pages.TotalCount(0)));
}

void To3ValidationsManager::ValidationsChanged(To3Object* /*object*/, uint8_t operation) {
  // Before-add and before-remove operations schedule nothing.
  if (operation == kO3BeforeAddChild || operation == kO3BeforeRemoveChild) return;
  // While a callback is pending, further changes add nothing, because one update covers them all.
  if (!RefreshEnabled() || callback_pending_) return;
  user_.SetOutputStr("Client._Callback", kValidationsCallbackEvent);
  callback_pending_ = true;
}

void To3ValidationsManager::HookValidations(To3Object* validations) {
  // Unhooks first, so at most one container carries this manager's event.
  Unhook();
  if (!validations) return;
  hooked_ = validations;
  hooked_->AddWatcher(this);
  hooked_->SetOwnChangeEvent(
      [this](To3Object* object, uint8_t operation) { ValidationsChanged(object, operation); });
}

void To3ValidationsManager::Unhook() {
  if (!hooked_) return;
  hooked_->SetOwnChangeEvent(nullptr);
  hooked_->RemoveWatcher(this);
  hooked_ = nullptr;
}

void To3ValidationsManager::WatchedObjectGone(To3Object& object) {
  // A freed container is forgotten here so that Unhook never touches it.
  if (&object == hooked_) hooked_ = nullptr;
}

void FormMain_Validations_Callback(TServerUser& user) {
  auto* session = dynamic_cast<TUser*>(&user);
  if (!session || !session->ValidationsManager) return;
  To3ValidationsManager& manager = *session->ValidationsManager;
  // Update reads Pages without a check, so it runs only when pages exist. The flag is cleared
  // either way, so the next change schedules a new callback.
  if (manager.Pages()) manager.Update();
  manager.SetCallbackPending(false);
}

}  // namespace kuvo
