// The session's logout at the program's stop: its settings and its journal
// row go to the stop's batch (StopWrites.h), which writes the rows of all
// sessions together within the stop's database bound; its form locks are
// left to the stop's release of this run's lock rows.
#include <utility>

#include "AppLog.h"
#include "DBUserIni.h"
#include "LocalDataSet.h"
#include "StopWrites.h"
#include "Transaction.h"
#include "User.h"
#include "UserOptions.h"
#include "UserProfile.h"

namespace kuvo {

void TUser::OnHandOverLogoutWrites() {
  if (!LoggedIn() || logout_done_) return;
  // Nothing may commit a save that waits for its warning's answer, nor hold
  // the user's settings entry against the batch.
  DropPendingSave("TUser.OnClientDone");
  if (!HandLogoutWritesToTheStop()) return;
  // The batch may write on this session's connection (an attachment it
  // need not open): under the session lock, while the session still has
  // it. The program keeps the session until the batch is written.
  TLocalDataSet* connection = Connection();
  LendStopConnection({connection->DatabasePath(), connection->Account(),
                      [this](const std::function<void(TLocalDataSet&)>& body) {
                        Lock();
                        struct TUnlock {
                          TUser& user;
                          ~TUnlock() { user.Unlock(); }
                        } unlock{*this};
                        if (logout_done_ || !Connection() || Connection()->InEdit()) return false;
                        body(*Connection());
                        return true;
                      }});
}

bool TUser::HandLogoutWritesToTheStop() {
  TLocalDataSet* connection = Connection();
  if (!connection) return false;
  const std::string database = connection->DatabasePath();
  const TDatabaseAccount account = connection->Account();
  const int32_t uid = UserID();
  const std::string user = std::to_string(uid);
  // The settings and the journal row of this logout: written together.
  const uint64_t logout = NewStopLogout();
  if (common_loaded_ && !settings_handed_) {
    // A user's sessions change its one entry: the batch stores their
    // changes at once (the stored entry read anew under its row lock, each
    // session's keys written into it, the keys none writes kept), and
    // entries in the order of their uids.
    TStopWrite settings;
    settings.database = database;
    settings.account = account;
    settings.key = StopWriteKeyOfUser(uid);
    settings.lost = [user](const std::string& why) {
      LogAppError("TUser.OnClientDone", "The settings of user " + user + " could not be stored: " + why);
    };
    settings.unknown = [user](const std::string& why) {
      LogAppError("TUser.OnClientDone", "Whether the settings of user " + user + " were stored is not known: " + why);
    };
    settings.logout = logout;
    settings.entry.uid = uid;
    settings.entry.name = "DBUser.ini";
    settings.entry.type = kUserIniProfileType;
    settings.change = [change = options_->CommonWriter(true)](std::string& content) {
      TDBUserIni::ChangeText(content, change);
    };
    settings_handed_ = AddStopWrite(std::move(settings));
  }
  if (!journal_handed_) {
    // Under the key of the user's settings: the batch writes a logout whole
    // or not at all.
    // One statement for every journal row of a part of the batch.
    TStopWrite journal{database, account, StopWriteKeyOfUser(uid), {},
                       [user](const std::string& why) {
                         LogAppError("TUser.OnClientDone",
                                     "the logout journal row of user " + user + " was not written: " + why);
                       }};
    journal.unknown = [user](const std::string& why) {
      LogAppError("TUser.OnClientDone",
                  "whether the logout journal row of user " + user + " was written is not known: " + why);
    };
    journal.logout = logout;
    journal.sql = kJournalInsertSql;
    journal.bind = [uid, number = JournalNumber()](TLocalQuery& query) { BindJournalRow(query, uid, number, 1, ""); };
    journal_handed_ = AddStopWrite(std::move(journal));
  }
  return journal_handed_ && (settings_handed_ || !common_loaded_);
}

}  // namespace kuvo
