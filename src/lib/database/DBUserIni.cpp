/*
 * Keeps a user's settings entry in memory as INI text. The constructor or LoadFromDatabase reads
 * the stored entry into it. Update applies a change to a freshly read copy under the store's
 * control and takes what was stored. UpdateFile writes the whole text in memory back. loaded_ and
 * last_flush_ok_ hold the outcome of the last read and of the last store.
 */
#include "DBUserIni.h"

#include "ApplicationLogger.h"
#include "UserProfile.h"

namespace kuvo {

TDBUserIni::TDBUserIni(TLocalDataSet* database, int32_t userId, bool load)
    : user_id_(userId), connection_(database) {
  if (load) LoadFromDatabase();
}

void TDBUserIni::LoadFromDatabase() {
  std::string text;
  // Any read result other than Failed counts as loaded, so an entry that was not found still sets
  // loaded_.
  loaded_ = ReadUserProfileEntry(connection_, user_id_, &text, name_, kUserIniProfileType) != TProfileRead::Failed;
  SetText(loaded_ ? text : std::string());
}

void TDBUserIni::ChangeText(std::string& content, const std::function<void(TMemIniFile&)>& change) {
  TMemIniFile ini("");
  ini.SetText(content);
  change(ini);
  content = ini.Text();
}

bool TDBUserIni::Update(const std::function<void(TMemIniFile&)>& change) {
  std::string stored;
  last_flush_ok_ = UpdateUserProfile(
      connection_, user_id_, name_, kUserIniProfileType,
      [&change](std::string& content) { ChangeText(content, change); }, &stored);
  if (!last_flush_ok_) {
    ApplicationLogger().Log(kLogError, "An error occured in TDBUserIni.Update. Message: the settings of user " +
                                           std::to_string(user_id_) + " were not stored");
    return false;
  }
  // The memory takes the stored text only after a successful store, so a failed Update leaves the
  // previous content untouched.
  SetText(stored);
  loaded_ = true;
  return true;
}

void TDBUserIni::UpdateFile() {
  last_flush_ok_ = WriteUserProfile(connection_, user_id_, Text(), name_, kUserIniProfileType, false);
  if (!last_flush_ok_)
    ApplicationLogger().Log(kLogError, "An error occured in TDBUserIni.UpdateFile. Message: the settings of user " +
                                           std::to_string(user_id_) + " were not stored");
}

}  // namespace kuvo
