#pragma once
// TDataBaseClass: the storage of the one application a session edits. The
// application is a row of PatAppl with one row of Forms; its files (the
// package ZIP, internal.xml and the application XML file) are stored files
// of the form (DbFiles.h). A save rewrites both rows, writes the application
// XML, generates the package's output documents, stores the rule engine's
// state and the package in the connection's "Edit" transaction and tells
// the hosting client which state the form reached; a load restores the files
// into the session's work folder and the document model from them.
//
// Statements are fixed texts with bound parameters; the two generators give
// the keys, and a generator that fails raises (nothing is written then).
//
// Transactions. CreateApplication and SaveForm start the "Edit" transaction
// when it is not running and then own it: they commit it on success and roll
// it back on failure. When the caller's edit runs already ("Outer
// transaction."), they neither commit nor roll back: the caller does, and
// after committing a save runs FinishSave itself. A save proves the form's
// lock inside the "Edit" transaction (TUser::SessionMayStore), which then
// holds the lock row until it ends: a lock written in another transaction
// meanwhile (TZrtUser::LockForm) would meet it, so the save's own relock
// runs only after its own commit.
//
// Ownership: one instance per session (TUser::DataBaseClass), freed before
// the session's connection. The connection and the data dictionary are the
// session's, not owned. REQUIRES for every member: the session lock held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "DateUtils.h"
#include "DbFiles.h"

namespace kuvo {

class TDBFolderTree;
class TFQDataBase;
class TFullQuery;
class TLocalDataSet;
class TStringList;
class TTransaction;
class TUser;

// The kinds of a form's stored files.
inline constexpr int32_t kStoredPackageZip = 1001;
inline constexpr int32_t kStoredInternalXml = 1002;
inline constexpr int32_t kStoredApplicationXml = 1003;

// The constant of Forms.Sender.
inline constexpr const char* kFormsSender = "tavlino";

// Save types (SaveType), set by the main window before each save.
inline constexpr uint8_t kSaveDraft = 0;
inline constexpr uint8_t kSaveTemplate = 1;
inline constexpr uint8_t kSaveSignReady = 2;
inline constexpr uint8_t kSaveSubmit = 3;
inline constexpr uint8_t kSaveNewForm = 4;
inline constexpr uint8_t kSavePlain = 5;

// Messages of SaveForm: translation keys and their built-in texts.
inline constexpr const char* kAnnexFailedKey = "LibDB.DataBaseClass.SaveForm.AnnexF.Failed";
inline constexpr const char* kAnnexFailedText = "Due to system error some XML files could not be generated.";
inline constexpr const char* kDocumentsMissingKey = "LibDB.DataBaseClass.SaveForm.Documents.Missing";
inline constexpr const char* kDocumentsMissingText =
    "Some of the attached documents are missing! Please return this application to drafts and attach "
    "all the necessary documents. Submission terminated.";

// A package that could not be written whole: no space, too many open files,
// no memory, another cause. "%s" is the bare name of the file concerned.
inline constexpr const char* kPackageNoSpaceKey = "LibDB.DataBaseClass.SaveForm.Package.NoSpace";
inline constexpr const char* kPackageNoSpaceText =
    "The application was not saved: there is no space left on the server for %s. The stored version is unchanged.";
inline constexpr const char* kPackageNoFilesKey = "LibDB.DataBaseClass.SaveForm.Package.TooManyFiles";
inline constexpr const char* kPackageNoFilesText =
    "The application was not saved: the server has too many open files to pack %s. The stored version is "
    "unchanged.";
inline constexpr const char* kPackageNoMemoryKey = "LibDB.DataBaseClass.SaveForm.Package.NoMemory";
inline constexpr const char* kPackageNoMemoryText =
    "The application was not saved: the server has not enough memory to pack %s. The stored version is "
    "unchanged.";
inline constexpr const char* kPackageFailedKey = "LibDB.DataBaseClass.SaveForm.Package.Failed";
inline constexpr const char* kPackageFailedText =
    "The application was not saved: its package could not be written whole (%s). The stored version is "
    "unchanged.";

// A save that the stop ended before its commit was sent (a call of it cut,
// or refused, at the stop): rolled back.
inline constexpr const char* kSaveStoppedKey = "LibDB.DataBaseClass.SaveForm.Stopping";
inline constexpr const char* kSaveStoppedText =
    "The application was not stored: the server is stopping. The stored version is unchanged.";
// A save whose commit got no answer, and what a later read of its row found.
inline constexpr const char* kSaveUnknownKey = "LibDB.DataBaseClass.SaveForm.Unknown";
inline constexpr const char* kSaveUnknownText =
    "The database did not answer within %s seconds; whether the application was stored is not known. It is "
    "checked when the database answers again, and you are told.";
inline constexpr const char* kSaveFoundStoredKey = "LibDB.DataBaseClass.SaveForm.Checked.Stored";
inline constexpr const char* kSaveFoundStoredText =
    "The save that the database did not answer has been checked: the application was stored.";
inline constexpr const char* kSaveFoundLostKey = "LibDB.DataBaseClass.SaveForm.Checked.NotStored";
inline constexpr const char* kSaveFoundLostText =
    "The save that the database did not answer has been checked: the application was not stored. Please save "
    "it again.";
// The stored row no longer the version this session loaded or saved last:
// another session saved while this one's lock had lapsed (its database
// connection lost). What a save whose commit got no answer turned out to
// be, and the box of a session whose lost lock had no such save.
inline constexpr const char* kSaveFoundReplacedKey = "LibDB.DataBaseClass.SaveForm.Checked.Replaced";
inline constexpr const char* kSaveFoundReplacedText =
    "The save that the database did not answer has been checked: the application was stored, and since replaced "
    "by another save. The form is opened read-only: open it again to see the stored version.";
inline constexpr const char* kSaveFoundLostReplacedKey = "LibDB.DataBaseClass.SaveForm.Checked.NotStoredReplaced";
inline constexpr const char* kSaveFoundLostReplacedText =
    "The save that the database did not answer has been checked: the application was not stored, and another save "
    "has changed it since. The form is opened read-only: open it again to see the stored version.";
inline constexpr const char* kSaveFoundNotKnownReplacedKey = "LibDB.DataBaseClass.SaveForm.Checked.ReplacedNotKnown";
inline constexpr const char* kSaveFoundNotKnownReplacedText =
    "Whether the save that the database did not answer was stored cannot be told any more: another save has "
    "changed the application since. The form is opened read-only: open it again to see the stored version.";
inline constexpr const char* kLockLapsedReplacedKey = "LibDB.DataBaseClass.Lock.Lapsed.Replaced";
inline constexpr const char* kLockLapsedReplacedText =
    "The lock of the form lapsed while the connection to the database was lost, and another save has changed the "
    "application since. The form is opened read-only: open it again to see the stored version.";
// A stored save whose lock could not be written again: "%s" the seconds of
// the database's time-out.
inline constexpr const char* kRelockUnansweredKey = "LibDB.DataBaseClass.SaveForm.Relock.Unanswered";
inline constexpr const char* kRelockUnansweredText =
    "The application was stored. The database did not answer within %s seconds when the lock of the form was "
    "written again; the lock is taken again when the database answers.";
// The refusal of a save by a session that may not change the application.
inline constexpr const char* kSaveRefusedKey = "LibDB.DataBaseClass.SaveForm.Refused";
inline constexpr const char* kSaveRefusedText = "The application cannot be saved: it is not open for editing in this session.";

// How a save ended. kWarning: the output documents could not be generated;
// everything else was stored, but an own transaction was rolled back (an
// outer one is left to its owner, who may keep the save: commit, then
// FinishSave). kFailed: nothing of the save stays.
enum class TSaveOutcome : uint8_t { kSaved, kWarning, kFailed };

// The bare name of the application XML file ("<program>_bo.xml") and of the
// rule-state file ("<program>_<language>.bin") in the work folder.
std::string ApplicationXmlName();
std::string RuleStateName(const std::string& language);
// The package ZIP of a work folder: the last eight characters of the
// folder's own name, then ".zip" (a bare name).
std::string PackageZipName(const std::string& workDir);

class TDataBaseClass {
 public:
  // Cache "DirectClose" and "CloseAction" := False.
  TDataBaseClass(TUser& user, TLocalDataSet* connection, TFQDataBase* database);
  // Rolls back a running "Edit" transaction. Never throws.
  ~TDataBaseClass();
  TDataBaseClass(const TDataBaseClass&) = delete;
  TDataBaseClass& operator=(const TDataBaseClass&) = delete;

  // Opens the connection; false (logged) on any failure.
  bool Connect(TUser& user);
  // A new application (PatAppl row, state "0" without status) with one form:
  // committed, the previous form's lock released, the option FormID := the
  // new form, which the session then locks. Any failure (a generator
  // included) rolls back and raises EDatabaseError with the message.
  void CreateApplication(const std::string& refNo, TUser& user, bool withStatus);
  // Rewrites both rows (state by SaveType) and Forms.SavedFrom (the version
  // this session opened); the form id. Errors raise: EStoredVersionReplaced
  // when the connection was opened again since the session last saw its
  // version (its lock may have lapsed) and the form's row is no longer the
  // version it loaded or saved last (another session saved meanwhile).
  int32_t UpdateApplication(TUser& user);
  // The save; error "" on success. Never throws. A save over a version that
  // another session stored meanwhile stores nothing: it rolls back the edit
  // (an outer one too), gives the lock up, turns the session read-only and
  // says why in error. With the session's own
  // transaction a failure or warning leaves rows, stored files and the state
  // letter as they were and sends no "Client._Message"; a failed output
  // generation also leaves the work folder's files. With outputAccepted
  // (the user answered the warning with "Yes") output documents that could
  // not be made are logged and the save goes on as a stored one.
  // A package that could not be written whole is never stored: the save
  // fails with a message naming the cause, never with the warning.
  TSaveOutcome SaveForm(TUser& user, std::string& error, bool outputAccepted = false);
  // After a committed save: the form locked again (unless a submit), the
  // state letter by SaveType and "Client._Message" queued.
  void FinishSave(TUser& user);
  // Opens the stored application of the option FormID (rows, then
  // RestoreWorkFolder); the restore's result.
  bool LoadForm(TUser& user);
  // The stored files into the work folder; false on any failure. A form
  // without stored files (new, never saved) restores nothing and is true;
  // a stored file that cannot be written back, or a package that cannot be
  // unpacked or copied into place, is false with RestoreFault telling why.
  bool RestoreWorkFolder(TUser& user);
  // The rule state of the work folder, else a fresh model and rule engine
  // from the rule file and the package; makes the model when the session
  // has none. The session's model afterwards belongs to the stored form.
  bool LoadApplicationState(TUser& user);
  // The form id of the application in state "V" sent from this file, or -1
  // (ApplSeqNo follows).
  int32_t FindImportedForm(const std::string& fileName);
  // Distinct non-empty file names (any letter case) of the model's file
  // entities and documents.
  int32_t CountAttachments(TUser& user);
  // Removes the placeholder of a new application that was never saved: the
  // Forms and PatAppl rows, only while the form has no stored files and the
  // application is in state "0", and only when the session may store it
  // (TUser::SessionMayStore, the lock proved in the deletion's edit; a
  // refusal is logged, and a lock another session holds now shows the lock
  // box). Inside the caller's edit when one runs.
  void DeleteUnusedApplication(TUser& user);

  // The two full queries (caller frees them), opened by the caller.
  std::unique_ptr<TFullQuery> NewApplQuery(int32_t applSeqNo);
  std::unique_ptr<TFullQuery> NewFormsQuery(TUser& user);
  // Sets the columns of the current row.
  void FillApplRecord(TFullQuery& query, const std::string& refNo, bool withStatus, TUser& user);
  void FillFormRecord(TFullQuery& query, int32_t formId, TUser& user);
  // The state letter FillApplRecord writes.
  char StateLetter(bool withStatus, const TUser& user) const;

  int32_t ApplSeqNo = -1;
  TDateTime LastSaved = 0;
  uint8_t SaveType = kSaveDraft;
  // Why the last RestoreWorkFolder failed: kNone when it succeeded or when
  // what failed was no file of the work folder (the rule state, the
  // package's data).
  TRestoreFault RestoreFault = TRestoreFault::kNone;
  // The folder tree of an open save-as dialog, kept from the dialog's show
  // to its close; the dialog owns it.
  TDBFolderTree* FolderTree = nullptr;

  TLocalDataSet* Connection() const { return connection_; }
  TFQDataBase* DataBase() const { return database_; }

  // Commits the save's edit. A commit the database did not answer (the
  // connection lost on the way) may or may not have been stored: the save
  // is remembered by its form and LastSaved, and EDatabaseError carries the
  // text that says the outcome is not known (the caller shows it). Other
  // failures propagate unchanged.
  void CommitSave(TUser& user);
  // Whether a save's outcome is still to be told.
  bool SaveOutcomeUnknown() const { return unknown_save_.formId >= 0; }
  // The save commits sent so far (CommitSave).
  uint64_t CommitsSent() const { return commits_sent_; }
  // Where a save begins, for MayRunAgain: the save commits sent and the
  // connection's time-outs so far.
  struct TSaveMark {
    uint64_t commits = 0;
    uint64_t timeOuts = 0;
  };
  TSaveMark MarkSave() const;
  // After a save begun at mark that was not stored: true (and a log line)
  // when it found the connection lost, not by a time-out, before its commit
  // was sent. The server rolled back all the lost attachment began, so the
  // save may run again, once, on a new connection (its edit rolled back
  // first); a commit sent has an outcome that is not known (CommitSave).
  bool MayRunAgain(const TSaveMark& mark) const;
  // When a save's outcome is not known, or a retaken lock's form is still
  // to be checked (CheckRetakenLock), and the database answers:
  // CheckStoredVersion. Nothing when nothing is pending, the connection is
  // not open and open is false, or the database still does not answer
  // (tried again at the next call). Never throws.
  void TellUnknownSave(TUser& user, bool open);

  // How the form's stored row stands to what this session stored.
  enum class TStoredVersion : uint8_t {
    kOurs,      // the version it loaded or saved last (or its save whose outcome was not known)
    kReplaced,  // another save changed it since
    kUnread,    // it could not be read (no answer, a version not yet committed)
  };
  // Reads the form's row back (a version another transaction has not
  // committed yet leaves it unread). A save whose outcome was not known is
  // settled and told (stored; not stored; stored, or not, and since
  // replaced). kReplaced: the box says so, and the session gives the lock
  // up and turns read-only (TUser::FormReplaced): it never stores over
  // another save it has not seen. Never throws.
  TStoredVersion CheckStoredVersion(TUser& user, bool open);
  // After the session took its lock again (it had lapsed with the
  // connection): CheckStoredVersion; a row that could not be read is
  // checked after the next event and by the next save. False when the form
  // was replaced (the lock is given up).
  bool CheckRetakenLock(TUser& user);

 private:
  struct TSaveRun;
  // The steps of SaveForm inside its guard. Errors raise.
  TSaveOutcome SaveSteps(TUser& user, TSaveRun& run);
  // SaveSteps inside the guard that turns any error into kFailed.
  TSaveOutcome SaveGuarded(TUser& user, TSaveRun& run);
  bool GenerateOutput(TUser& user);
  bool StorePackage(TUser& user, const std::string& zipFile, std::string& error);
  // Writes the package of the listed files and checks that it holds each
  // whole; "" when it does, else the message for the user (the archive is
  // removed then).
  std::string WritePackage(TUser& user, const std::string& zip, const TStringList& files);
  void PrepareHiddenSave(TUser& user);
  // The generator's next key; raises EDatabaseError when it fails.
  int32_t NextKey(const std::string& table);
  void EndOwnEdit(bool own, bool commit) noexcept;
  bool RestoreStoredFiles(TUser& user, const std::string& tempDir);

  // The row's version against the known ones; told, and the session
  // made read-only, when replaced (the text goes to *told instead of a box
  // when told is not null, and the lock is left to the caller, whose edit
  // holds its row). savedFrom gives the row's SavedFrom when it is needed.
  // settle: the read saw no version still being committed, so a row still
  // at the version before an unknown save says that save was not stored.
  TStoredVersion JudgeVersion(TUser& user, bool exists, TDateTime lastSaved,
                              const std::function<std::optional<TDateTime>()>& savedFrom, bool settle,
                              std::string* told);
  // Forms.SavedFrom of the form, read in transaction (null: nothing).
  std::optional<TDateTime> ReadSavedFrom(int32_t formId, TTransaction* transaction);
  // Whether the database has Forms.SavedFrom (an older schema has not;
  // said once in the log).
  bool HasSavedFrom();
  void TellSaveOutcome(TUser& user, bool stored);

  TLocalDataSet* connection_;  // the session's, not owned
  uint64_t commits_sent_ = 0;  // save commits sent (CommitSave)
  TFQDataBase* database_;      // the session's, not owned
  char written_state_ = '0';   // the last letter FillApplRecord wrote
  // The save whose commit got no answer: its form (-1: none) and the
  // LastSaved it wrote.
  struct {
    int32_t formId = -1;
    TDateTime lastSaved = 0;
  } unknown_save_;
  // The LastSaved of the form's row as this session last saw it committed:
  // loaded, created, or written by its own save; none before it knew one.
  std::optional<TDateTime> stored_version_;
  // The LastSaved of the version this session opened (loaded or created),
  // written with every save as Forms.SavedFrom: a session whose save's
  // outcome was not known tells from it whether the save was stored before
  // another one replaced it.
  std::optional<TDateTime> opened_version_;
  // The connection's Reopens() when stored_version_ was last seen to hold:
  // while it stays, the attachment that held the lock lives, so no other
  // session can have saved; after a reopen the lock may have lapsed.
  uint64_t version_reopens_ = 0;
  bool version_unchecked_ = false;  // a retaken lock's row could not be read yet
  int saved_from_column_ = -1;      // HasSavedFrom: -1 not yet asked, 0 no, 1 yes
};

// Raised by UpdateApplication when another save changed the form's row since
// this session loaded or saved it; what() is the text for the user.
class EStoredVersionReplaced : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kuvo
