#include "User.h"

#include "FormIntNotesManager.h"
#include "GroupVisibility.h"
#include "ValidationsManager.h"
#include "o3Application.h"

namespace kuvo {

TUser::TUser() : consts_(std::make_unique<TLibConsts>()), options_(std::make_unique<TUserOptions>()) {}

TUser::~TUser() {
  // The pane managers unhook from the model before it goes.
  ValidationsManager.reset();
  IntNotesManager.reset();
  Application.reset();
}

bool TUser::CanSeeUsers(int32_t uid) {
  int32_t loadedFor = -1;
  TStringList visible;
  return AreUsersVisible(Connection(), options_->UserParam, std::to_string(uid), loadedFor, visible);
}

}  // namespace kuvo
