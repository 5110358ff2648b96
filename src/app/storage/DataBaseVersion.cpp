// Which version of the form the stored row holds, against the versions this
// session stored: the read-back of a save whose commit got no answer, and
// the check of a lock taken again after it lapsed with the connection.
//
// A version is the row's LastSaved (every save writes the current time; a
// tenth of a millisecond is kept, saves are further apart). While a
// session's lock has lapsed (its attachment ended: the watchdog, a server
// restart) another session may take the form over, save and leave; the
// first then finds its own lock row gone or a fresh one, and the row at a
// version it never saw. It stores nothing over that version: it gives the
// lock up and turns read-only. Forms.SavedFrom, the version the saving
// session opened, tells it whether its own unanswered save was the one the
// other session opened (stored, and since replaced) or not.
#include <atomic>
#include <cmath>

#include "AppLog.h"
#include "ApplicationLogger.h"
#include "DataBaseClass.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "Transaction.h"
#include "User.h"

namespace kuvo {

namespace {

constexpr const char* kVersionWhere = "TDataBaseClass.CheckStoredVersion";

bool SameVersion(TDateTime a, TDateTime b) { return std::fabs(a - b) * 86400.0 < 0.002; }

}  // namespace

bool TDataBaseClass::HasSavedFrom() {
  if (saved_from_column_ < 0) {
    std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
    query->SetSQLText(
        "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'FORMS' AND RDB$FIELD_NAME = 'SAVEDFROM'");
    query->Open();
    saved_from_column_ = query->Fields(0).AsInteger() > 0 ? 1 : 0;
    static std::atomic<bool> said{false};
    if (saved_from_column_ == 0 && !said.exchange(true))
      ApplicationLogger().Log(kLogError,
                              "The database has no column FORMS.SAVEDFROM (db/upgrade-savedfrom.sql adds it): a "
                              "save whose outcome was not known and that another save replaced is told as not known.");
  }
  return saved_from_column_ == 1;
}

std::optional<TDateTime> TDataBaseClass::ReadSavedFrom(int32_t formId, TTransaction* transaction) {
  if (!HasSavedFrom()) return std::nullopt;
  std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
  if (transaction) query->SetTransaction(transaction);
  query->SetSQLText("SELECT SavedFrom FROM Forms WHERE FormID = :FormID");
  query->ParamByName("FormID").SetAsInteger(formId);
  query->Open();
  if (query->Eof() || query->Fields(0).IsNull()) return std::nullopt;
  return query->Fields(0).AsDateTime();
}

void TDataBaseClass::TellSaveOutcome(TUser& user, bool stored) {
  LogAppError("TDataBaseClass.TellUnknownSave", "The save of form " + std::to_string(unknown_save_.formId) +
                                                    (stored ? " was stored." : " was not stored."));
  unknown_save_.formId = -1;
  if (stored)
    user.ShowMessage("", "Information", user.DictionaryWord(kSaveFoundStoredKey, kSaveFoundStoredText), "0", "&OK",
                     "", 0x03);
  else
    user.ShowMessage("", "Warning", user.DictionaryWord(kSaveFoundLostKey, kSaveFoundLostText), "0", "&OK", "",
                     0x01);
}

TDataBaseClass::TStoredVersion TDataBaseClass::JudgeVersion(
    TUser& user, bool exists, TDateTime lastSaved, const std::function<std::optional<TDateTime>()>& savedFrom,
    bool settle, std::string* told) {
  const bool pending = unknown_save_.formId >= 0;
  if (exists && pending && SameVersion(lastSaved, unknown_save_.lastSaved)) {
    stored_version_ = unknown_save_.lastSaved;
    TellSaveOutcome(user, true);
    return TStoredVersion::kOurs;
  }
  // A session that never learned its form's version goes by its lock alone.
  if (!stored_version_ || (exists && SameVersion(lastSaved, *stored_version_))) {
    if (pending && settle) TellSaveOutcome(user, false);
    return TStoredVersion::kOurs;
  }
  const int32_t formId = user.Options().FormID;
  const char* key = kLockLapsedReplacedKey;
  const char* text = kLockLapsedReplacedText;
  std::string what = "another save changed it while the session's lock had lapsed";
  if (pending) {
    // The saving session opened the version it replaced: this session's
    // unanswered save, or the one before it.
    const std::optional<TDateTime> from = exists ? savedFrom() : std::nullopt;
    if (from && SameVersion(*from, unknown_save_.lastSaved)) {
      key = kSaveFoundReplacedKey, text = kSaveFoundReplacedText;
      what = "the save whose outcome was not known was stored, and since replaced by another save";
    } else if (from && SameVersion(*from, *stored_version_)) {
      key = kSaveFoundLostReplacedKey, text = kSaveFoundLostReplacedText;
      what = "the save whose outcome was not known was not stored, and another save changed it since";
    } else {
      key = kSaveFoundNotKnownReplacedKey, text = kSaveFoundNotKnownReplacedText;
      what = "whether the save whose outcome was not known was stored cannot be told: another save changed it since";
    }
    unknown_save_.formId = -1;
  }
  LogAppError(kVersionWhere, "The form " + std::to_string(formId) + " is not stored over: " + what + ".");
  const std::string shown = user.DictionaryWord(key, text);
  if (told) {
    *told = shown;
  } else {
    user.FormReplaced(formId);
    user.ShowMessage("", "Warning", shown, "0", "&OK", "", 0x01);
  }
  return TStoredVersion::kReplaced;
}

TDataBaseClass::TStoredVersion TDataBaseClass::CheckStoredVersion(TUser& user, bool open) {
  const int32_t formId = user.Options().FormID;
  if (!connection_ || formId < 0) return TStoredVersion::kUnread;
  if (!open && (connection_->Lost() || !connection_->Attachment())) return TStoredVersion::kUnread;
  bool exists = false;
  TDateTime lastSaved = 0;
  std::optional<TDateTime> savedFrom;
  try {
    if (!connection_->Connect()) return TStoredVersion::kUnread;
    const bool withFrom = HasSavedFrom();
    // A version of the row that another transaction (the unanswered
    // commit, still under way on the server) has not committed yet makes
    // the read fail at once: the row stays unread until it ends.
    TTransaction check(connection_, "Check", {"read_committed", "no_rec_version", "nowait", "read"});
    check.StartTransaction();
    std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
    query->SetTransaction(&check);
    query->SetSQLText(withFrom ? "SELECT LastSaved, SavedFrom FROM Forms WHERE FormID = :FormID"
                               : "SELECT LastSaved FROM Forms WHERE FormID = :FormID");
    query->ParamByName("FormID").SetAsInteger(formId);
    query->Open();
    exists = !query->Eof();
    if (exists && !query->Fields(0).IsNull()) lastSaved = query->Fields(0).AsDateTime();
    if (exists && withFrom && !query->Fields(1).IsNull()) savedFrom = query->Fields(1).AsDateTime();
    query->Close();
    query.reset();
    check.Commit();
  } catch (...) {
    LogCurrentAppError(kVersionWhere);
    return TStoredVersion::kUnread;
  }
  version_unchecked_ = false;
  return JudgeVersion(user, exists, lastSaved, [&] { return savedFrom; }, true, nullptr);
}

bool TDataBaseClass::CheckRetakenLock(TUser& user) {
  // The lock row names this attachment again before the row is read: from
  // here on no other session saves while the attachment lives.
  const uint64_t reopens = connection_ ? connection_->Reopens() : 0;
  const TStoredVersion version = CheckStoredVersion(user, true);
  if (version == TStoredVersion::kUnread) version_unchecked_ = true;
  if (version == TStoredVersion::kOurs && connection_ && connection_->Reopens() == reopens) version_reopens_ = reopens;
  return version != TStoredVersion::kReplaced;
}

void TDataBaseClass::TellUnknownSave(TUser& user, bool open) {
  if (unknown_save_.formId < 0 && !version_unchecked_) return;
  CheckStoredVersion(user, open);
}

}  // namespace kuvo
