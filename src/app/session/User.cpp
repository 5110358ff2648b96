#include "User.h"

#include "GroupVisibility.h"

namespace kuvo {

TUser::TUser() : consts_(std::make_unique<TLibConsts>()), options_(std::make_unique<TUserOptions>()) {}

TUser::~TUser() = default;

bool TUser::CanSeeUsers(int32_t uid) {
  int32_t loadedFor = -1;
  TStringList visible;
  return AreUsersVisible(Connection(), options_->UserParam, std::to_string(uid), loadedFor, visible);
}

}  // namespace kuvo
