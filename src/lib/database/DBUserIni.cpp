#include "DBUserIni.h"

#include "ApplicationLogger.h"
#include "UserProfile.h"

namespace kuvo {

TDBUserIni::TDBUserIni(TLocalDataSet* database, int32_t userId) : user_id_(userId), connection_(database) {
  LoadFromDatabase();
}

void TDBUserIni::LoadFromDatabase() {
  std::string text;
  ReadUserProfile(connection_, user_id_, &text, name_, kUserIniProfileType);
  SetText(text);
}

void TDBUserIni::UpdateFile() {
  last_flush_ok_ = WriteUserProfile(connection_, user_id_, Text(), name_, kUserIniProfileType, false);
  if (!last_flush_ok_)
    ApplicationLogger().Log(kLogError, "An error occured in TDBUserIni.UpdateFile. Message: the settings of user " +
                                           std::to_string(user_id_) + " were not stored");
}

}  // namespace kuvo
