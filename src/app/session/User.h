#pragma once
// The session class of the filing editor: one per client session, made by
// the application object and driven by the framework's session operations.
// It owns the session's options and constant texts and the list of its
// per-control managers; the document model, rule engine, storage and pane
// managers join it with their own classes.
//
// The flags below are plain session state that the login, the back-office
// command and the windows' handlers set and read; their names are those of
// the design.
//
// Ownership: Options and Consts live as long as the session. The managers
// are shared only so that the handlers they register can refer to them
// weakly: the list is their one owner, and whoever empties it frees them.
// Application (the document model) and the two pane managers belong to the
// session; the pane managers are freed before the model (they hook onto it).
// REQUIRES for everything: the session lock held (or the postponed
// initialisation, which runs while the session answers "wait").
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LibConsts.h"
#include "UserIdentity.h"
#include "UserOptions.h"

namespace kuvo {

// The boxes of a refused store: translation keys and their built-in texts.
inline constexpr const char* kRefusedNotOpenedKey = "GUIUser.StoreRefused.NotOpened";
inline constexpr const char* kRefusedNotOpenedText =
    "The application was not stored: it could not be opened in this session.";
inline constexpr const char* kRefusedReadOnlyKey = "GUIUser.StoreRefused.ReadOnly";
inline constexpr const char* kRefusedReadOnlyText =
    "The application was not stored: it is open read-only in this session.";
inline constexpr const char* kRefusedUncheckedKey = "GUIUser.StoreRefused.Unchecked";
inline constexpr const char* kRefusedUncheckedText =
    "The application was not stored: the lock of the form could not be checked. Please, try again later.";

// Why the login's database could not be opened, after "Cannot connect to
// database.": the file by its bare name ("%s"), then the holding process;
// for another program, its program's name before the process.
inline constexpr const char* kHeldByServerKey = "GUIUser.OnClientInit_1.Database_held_by_server";
inline constexpr const char* kHeldByServerText =
    "The database file %s is held by the Firebird server of process %s; connect through that server.";
inline constexpr const char* kHeldByProgramKey = "GUIUser.OnClientInit_1.Database_held_by_program";
inline constexpr const char* kHeldByProgramText =
    "The database file %s is held by the program %s of process %s, which has it open embedded (the server's "
    "log names its home): one program at a time opens a database file; stop that program, or let both "
    "programs reach the file through a Firebird server.";
inline constexpr const char* kHeldKey = "GUIUser.OnClientInit_1.Database_held";
inline constexpr const char* kHeldText =
    "The database file %s is held by another program or a Firebird server: one program at a time opens a "
    "database file; programs share one only through a Firebird server.";
inline constexpr const char* kHeldEmbeddedKey = "GUIUser.OnClientInit_1.Database_held_embedded";
inline constexpr const char* kHeldEmbeddedText =
    "The Firebird server cannot open the database file %s: programs on its machine have it open embedded.";
inline constexpr const char* kLockFolderKey = "GUIUser.OnClientInit_1.Database_lock_folder";
inline constexpr const char* kLockFolderText =
    "The database file %s cannot be opened: the Firebird engine has no room for its lock files, or its lock "
    "folder or configuration cannot be used; the log says which, and what to do.";

class TAddrDataList;
class TCustomManager;
class TDataBaseClass;
class TERTFactory;
class TErtDbSession;
class TFormIntNotesManager;
class TPluginXMLManager;
class TRoleDataList;
class To3Application;
class To3Object;
class To3ValidationsManager;

// The session's attachment manager (AttachManager.h).
class TAttachManager;

// The most recalculation passes one recalculation runs.
inline constexpr int kMaxRecalculationPasses = 11;

class TUser : public TOrgUser {
 public:
  TUser();
  ~TUser() override;

  TUserOptions& Options() { return *options_; }
  const TUserOptions& Options() const { return *options_; }
  TLibConsts& Consts() { return *consts_; }
  std::vector<std::shared_ptr<TCustomManager>>& Managers() { return managers_; }

  // Whether the session's user (the parameter "user") may see the user uid
  // through its groups; the visible users are read anew on every call.
  bool CanSeeUsers(int32_t uid);
  // The session's one rights check (such as 20201, creating an address-book
  // contact). No per-user rights are stored: every right is granted.
  bool HasRight(int right);

  // A new document model and rule engine (a model made before is freed,
  // its rule engine first): the model's work folder, customer id and draft
  // mark come from the session, and its load mode is chosen: import for an
  // import (ImportReload, ImportMode or the state letter "V"), new for a new
  // form without a form id, template for a new form with a TemplateName,
  // else draft. The rule engine's lookups go to the session's data
  // dictionary when the session has a connection.
  void CreateDocumentModel();
  // Gives the model its rule variables: the header values, "form_state",
  // "today" (whole days since 30 December 1899, as a 64-bit integer), then
  // every entry of section "Runtime Variables" of the FM configuration file
  // in file order (an entry may replace a fixed variable). Nothing without
  // a model.
  void SetRuntimeVariables();
  // Queues the client values of object's subtree and, with refreshManagers,
  // lets the managers of its children refresh it.
  void CollectObjectValues(To3Object* object, bool refreshManagers);
  // Recalculates the dirty rule properties while a pass changes something,
  // at most kMaxRecalculationPasses passes; the number of passes that ran
  // (0 without a rule engine).
  int RecalculateRuleProperties();
  // The rule file of the proceedings language: the settings file's path
  // with its extension replaced by "_<language>.bin".
  std::string RuleFileName() const;

  // ---- the store check (User.cpp) ---------------------------------------------------
  // The one check in front of everything that writes, deletes or replaces
  // the stored application (PatAppl, Forms, stored files, the package) or
  // loads outside data into the model: the session is logged in (and not
  // out), initialised exactly once, opened its stored application, holds
  // the lock of FormID as its own successful LockForm recorded it, is not
  // read-only (access rights "ro", the model's ReadOnly, or a form opened
  // read-only because another session held it), and then the lock row
  // proves it (TZrtUser::ProveFormLock) inside the connection's Edit
  // transaction: the caller's running edit, whose commit the proof then
  // covers, else one of its own. False with a log line under `where`
  // otherwise; with `tell` the user gets a box saying why (a lock another
  // session holds now always shows the lock box and leaves the session
  // read-only). Callers then clean up as a refused save does.
  bool SessionMayStore(const char* where, bool tell = true);
  // Why the session may not store, from what it knows without the database;
  // "" when it may as far as that goes.
  std::string StoreRefusal() const;
  // Queues the box that a store was refused, saying why.
  void TellStoreRefused();
  // Read-only by the access rights, the model, the opening or a stored
  // application that could not be opened.
  bool SessionReadOnly() const;
  // The lock became another session's: read-only with the lock box.
  void FormLockLost(int32_t formId) override;
  // Another session saved the form while this one's lock had lapsed (the
  // caller tells why): the lock is given up, since it would guard a version
  // this session has not seen, and the session turns read-only.
  void FormReplaced(int32_t formId);
  // A retaken lock is kept only while the stored form is the version this
  // session loaded or saved last (TDataBaseClass::CheckRetakenLock).
  bool KeepRetakenLock(int32_t formId) override;
  // Whether the initialisation (or the back-office command's start) ran.
  bool Initialised() const { return init_count_ > 0; }
  // The form was opened read-only because its lock could not be taken (or
  // its lock went to another session since).
  bool OpenedReadOnly = false;
  // The stored application of the session could not be opened: the session
  // stores nothing and holds no lock of it.
  bool LoadFailed = false;

  // ---- events and client values (UserEvents.cpp) ----------------------------------
  // Runs the event (before it and after it, RetakeFormLocks), then, when
  // the rules are active and the model reports
  // itself modified, recalculates (at most kMaxRecalculationPasses passes;
  // a run in which 5 or more passes changed something is logged with the
  // event name), sends the changed rule values, lets the validations manager
  // refresh, clears the modified mark and sets RulesChanged.
  void DispatchEvent(const std::string& name) override;
  // Has the client send the values of collection's controls (none for
  // nullptr) with the event "GUIDataToBO_OnDone"; doneEvent runs after they
  // were applied. A second request before the answer replaces doneEvent.
  void RequestGUIValues(To3Object* collection, const std::string& doneEvent);
  // The handler of "GUIDataToBO_OnDone": applies every "<control>.<property>"
  // INPUT entry (names without regard to letter case) to the model, then
  // queues the callback of GUIValuesDoneEvent.
  void GUIDataToBO(TServerUser& user);

  // ---- managers and panes (UserManagers.cpp) --------------------------------------
  // Gives object its manager by its model class and control type (see
  // UserManagers.h), unless it has one; errors are logged and swallowed.
  void CreateManagers(To3Object* object);
  // CreateManagers for object, then for a collection its item templates,
  // then the children, each subtree in index order.
  void CreateManagersTree(To3Object* object);
  // The main window's navigation buttons, page frames and pane menu items
  // for the visible pages.
  void CreatePanes();
  // Starts the managers of Managers() in the three passes of the
  // initialisation (each pass over the list in order).
  void StartManagers();

  // ---- the back-office command (UserBackOffice.cpp) ---------------------------------
  // "Client.OnHoxCommand" (the framework's gate passed): login without a
  // journal row, then "-vd" imports, validates and saves the package of
  // "ifffile", any other mode reports on the stored application "formid";
  // the reply goes to "outfile" (inside the exchange folder only) and
  // "HoxClient._Message" says "OK" or "Error". Always ends with the logout.
  void OnHoxCommand() override;
  // A caller the gate refused: "HoxClient._Message" says "Error"; nothing
  // is read or written.
  void OnHoxRefused() override;
  // Creates the attachment and pane managers and the managers of the model,
  // dates the fees of a new form, starts fee managers, then the other kinds.
  void StartHoxManagers();
  // error := "" when every XML file of folder (except the program's
  // "_bo.xml", "internal.xml", "load_data.xml" and "data.xml") is
  // well-formed and valid against its document type; else the first
  // failure's text.
  void IsValidXMLs(const std::string& folder, std::string& error);
  // The file of the first folder of DTDDirs that holds the bare name of
  // systemId; "" for none and for a URL.
  std::string ResolveExternalEntity(const std::string& systemId) const;
  // A parser report: XmlInvalid := True unless it is a warning.
  void OnXMLError(bool warning, const std::string& message);

  // ---- login, initialisation and logout (UserInit.cpp) -----------------------------
  // The login of "Client.OnClientInit": the framework's login, the session
  // parameters and settings, the language, the constant texts, the client
  // forms (none for copy, export and hidden sessions), the polling values
  // and "Client._GetIniFile", whose answer is the event "OnClientInit_1".
  void OnClientInit() override;
  // The logout, once: the form's lock (when this session wrote it), section
  // Common (only when it was read), the work folder, the model, the journal
  // row and the storage, then the client forms and the framework's logout.
  // Nothing for a session that never logged in or that logged out already.
  void OnClientDone() override;
  // "<config>/tfm/<name>.tfm" and "<config>/images/<name>.png" when they
  // exist, else "".
  std::string FormFileName(const std::string& name) const override;
  std::string ImageFileName(const std::string& name) const override;
  // Handlers of "OnClientInit_1", "OnClientInit_2", "OnClientInit_EventsOn".
  // The first runs the initialisation inside the event unless the session is
  // a SOAP session without OldServerInitProcess; then the client polls it
  // with the command "OnClientInit_1" (OnCommand).
  void OnClientInit_1(TServerUser& user);
  void OnClientInit_2(TServerUser& user);
  void OnClientInit_EventsOn(TServerUser& user);
  // The postponed initialisation: its result text, "resultcode=1||message="
  // after InitBegin returned, code 0 and the message after any exception;
  // never empty, so no later poll starts a second initialisation.
  virtual std::string RunPostponedInit();
  // OUTPUT becomes the kept output that "OnClientInit_2" sends.
  void KeepInitOutput();
  // The full initialisation; false only after an error box. A rule file
  // that LoadCompiledForm refuses ends it with "Application can not be
  // opened." and no model. Virtual for tests of the hand-shake.
  virtual bool InitBegin();
  // Frees managers, panes' page frames, pane managers, rule engine, model
  // and attachment manager; errors are logged.
  void DestroyManagersPagesFactory();
  // Replaces the content texts of the subtree (templates of collections
  // included) by their object-dictionary translations.
  void TranslateObjectTexts(To3Object* object);
  // Sets the process-wide rule-file version from the rule file of the
  // proceedings language, while it is unset and the file exists.
  void ReadRuleFileVersion();
  // The splash picture's name: Logoname_<code>, Logoname, splash_<code>,
  // the first that exists, else "splash_pt".
  std::string SplashImage() const;
  // Localize * 100 + FormType.
  int32_t JournalNumber() const;
  // Whether the initialisation runs inside the event "OnClientInit_1".
  bool InitInEvent() const;
  // Whether section Common was read (the logout writes it back only then).
  bool CommonLoaded() const { return common_loaded_; }

  bool XmlInvalid = false;
  bool FreshModel = false;
  bool CopyMode = false;
  bool Hidden = false;
  bool GUIUpdates = true;
  bool ImportMode = false;
  bool ExportMode = false;
  bool ValidateMode = false;
  bool InfoMode = false;
  bool NewForm = false;
  bool KeepReferenceNumber = false;
  // The session's work folder, ending with "/".
  std::string WorkDir;
  // WorkDir for joining file names to: ELogicError while it is not an
  // absolute folder (an empty one would put the files in the program's
  // current folder).
  const std::string& OwnWorkDir() const;
  std::string GUIValuesDoneEvent;
  std::string ImportResult;
  std::string PackageFileName;
  bool ImportReload = false;
  bool CollectPageValues = false;
  bool RulesChanged = false;
  bool StateRestored = false;
  // The loaded application's document model; nullptr before one is loaded.
  std::unique_ptr<To3Application> Application;
  // The validation and internal-notes pane managers of the loaded
  // application; declared after Application so that they go first.
  std::unique_ptr<To3ValidationsManager> ValidationsManager;
  std::unique_ptr<TFormIntNotesManager> IntNotesManager;
  // The rule engine over Application (freed before it); nullptr before
  // CreateDocumentModel.
  std::unique_ptr<TERTFactory> Factory;
  // The storage of the application; made by the initialisation, freed at
  // logout (before the connection it uses).
  std::unique_ptr<TDataBaseClass> DataBaseClass;
  std::unique_ptr<TAttachManager> AttachManager;
  // Package import and export; made with the session.
  std::unique_ptr<TPluginXMLManager> XMLManager;
  // The address book's person and registration lists while its window or
  // an exchange with a form party has them. Their owner sets these, and a
  // list clears its own entry when freed; the logout and the session's end
  // free lists still left (FreeAddressBookLists).
  TAddrDataList* AddrDataList = nullptr;
  TRoleDataList* RoleDataList = nullptr;

 protected:
  // For a subclass that builds its session by hand instead of running the
  // initialisation (the storage's tests): counts as the one initialisation.
  void MarkInitialised() { init_count_ = 1; }
  // The command "OnClientInit_1": the state text once there is one; else
  // schedules RunPostponedInit (the state turns "wait" at once) and answers
  // the wait text. Nothing ("") before the login or after the logout.
  std::string OnCommand(const std::string& engineName, const std::string& paramString,
                        const std::string& idEngine, const std::string& command) override;

 private:
  // The rule functions' lookups over the data dictionary; outlives Factory.
  std::unique_ptr<TErtDbSession> ert_session_;
  std::unique_ptr<TLibConsts> consts_;
  std::unique_ptr<TUserOptions> options_;
  std::vector<std::shared_ptr<TCustomManager>> managers_;
  // Parts of InitBegin and OnClientDone (UserInit.cpp).
  std::string InitWord(const char* key, const char* text);
  // The text of a load that failed: text, then why the stored files could
  // not be restored when that is known (no space, no descriptor, damaged
  // stored data); never a folder of the server.
  std::string LoadFailureText(const std::string& text);
  // Why the connection's last open was refused, for the user; "" when no
  // reason is known.
  std::string ConnectRefusalWord();
  void ShowInitError(const std::string& text);
  // Opens the login's connection, reads its user and writes its login row.
  // When one of them fails (no answer, short of memory, lost, an error) the
  // login is refused whole: the box says why, the client is sent to log
  // out, the connection is freed (no journal row, no settings, no model);
  // false then. A new login tries again. memoryRefusals: the thread's count
  // before the login.
  bool OpenLogin(uint64_t memoryRefusals);
  void LoadRuleFile(const std::string& ruleFile, std::string& error);
  void CreateApplicationGuarded(std::string& error);
  void OpenApplication(bool ruleFileExists, std::string& error);
  bool BuildSession();
  void LogoutSteps();
  // At the program's stop (UserStopWrites.cpp): the logout's settings and
  // journal row go to the stop's batch, and the session lends it its
  // connection until the batch is written.
  void OnHandOverLogoutWrites() override;
  // Hands the settings (when they were read) and the journal row to the
  // stop's batch while it takes them; true when all of them are handed over.
  bool HandLogoutWritesToTheStop();
  // Frees the address book's lists left by a window that never got its
  // destruction event (they hold queries on the session's connection).
  void FreeAddressBookLists();
  // Parts of OnHoxCommand (UserBackOffice.cpp).
  struct THoxRun;
  void HoxStart(THoxRun& run);
  void HoxMain(THoxRun& run);
  void HoxValidateAndSave(THoxRun& run);
  void HoxImportPackage(std::string& error);
  // Deletes the placeholder of a new application whose save failed.
  void DropHoxPlaceholder();
  void HoxAnswerError(const THoxRun& run, int32_t errorId, const std::string& message);
  // Rolls back a save that waits for the answer to its warning (the
  // logout's first step: nothing after it may commit that save).
  void DropPendingSave(const char* where);
  bool common_loaded_ = false;
  bool logout_done_ = false;
  // The box of an initialisation that left the session without its
  // application in the database (no connection, no row inserted), which a
  // store of the session shows again; "" otherwise.
  std::string init_error_;
  // The stop's batch took the logout's settings, its journal row.
  bool settings_handed_ = false;
  bool journal_handed_ = false;
  // Initialisations run (InitBegin without ImportReload, or the back-office
  // start); a second one is refused.
  int init_count_ = 0;
  // OnClientInit_EventsOn is accepted once, right after the initialisation.
  bool events_on_pending_ = false;
};

// Whether "<config>/images/<name>.png" exists or the program holds the
// resource "<name>_png".
bool ImageExists(const std::string& name);

}  // namespace kuvo
