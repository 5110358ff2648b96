/*
 * Builds and ends the editor's client session, guards every write to the stored application, and
 * makes the document model with its rule engine. The destructor first logs out a session that is
 * still logged in, then frees its parts so that each one goes before whatever it refers to.
 * SessionMayStore asks StoreRefusal what the session knows without the database, then proves the
 * form lock inside an Edit transaction, either the caller's or one of its own. FormLockLost and
 * FormReplaced turn the session read-only only when they concern its own FormID.
 * CreateDocumentModel comes before SetRuntimeVariables and RecalculateRuleProperties, which do
 * nothing without a model or a rule engine.
 */
#include "User.h"

#include <cmath>

#include "AddrDataList.h"
#include "AppLog.h"
#include "AttachManager.h"
#include "DataBaseClass.h"
#include "DateUtils.h"
#include "Errors.h"
#include "FileUtils.h"
#include "FormIntNotesManager.h"
#include "GroupVisibility.h"
#include "LocalDataSet.h"
#include "PluginXMLManager.h"
#include "RoleDataList.h"
#include "Settings.h"
#include "StrUtils.h"
#include "ValidationsManager.h"
#include "ertDbSession.h"
#include "ertEvents.h"
#include "ertFactory.h"
#include "o3Application.h"

namespace kuvo {

TUser::TUser()
    : XMLManager(std::make_unique<TPluginXMLManager>()),
      consts_(std::make_unique<TLibConsts>()),
      options_(std::make_unique<TUserOptions>()) {
  // Handlers are found by event name; the done event of requested client values reaches
  // GUIDataToBO.
  RegisterMethod<TUser>("OnClientInit_1", &TUser::OnClientInit_1);
  RegisterMethod<TUser>("OnClientInit_2", &TUser::OnClientInit_2);
  RegisterMethod<TUser>("OnClientInit_EventsOn", &TUser::OnClientInit_EventsOn);
  RegisterMethod<TUser>("GUIDataToBO_OnDone", &TUser::GUIDataToBO);
}

const std::string& TUser::OwnWorkDir() const {
  // An empty or relative folder throws before the ownership check, so "work/" gives ELogicError
  // and never EEnvironmentError.
  if (WorkDir.empty() || WorkDir.front() != '/') throw ELogicError("The session has no work folder");
  // Written, cleaned and packed only while its name leads to the folder the
  // session made (the log says what is there instead).
  if (WorkDir == WorkFolder() && !WorkFolderIsOwn("TUser.OwnWorkDir"))
    throw EEnvironmentError("The work folder is not the one this session made; nothing was written there.");
  return WorkDir;
}

TUser::~TUser() {
  // A session that a transport dropped without the logout (a lost client, a
  // transport that only released it) still logs out: its lock rows and the
  // journal must not outlive it.
  if (LoggedIn() && !logout_done_) {
    // A destructor must not throw: a failing logout is logged and the rest of the teardown still
    // runs.
    try {
      OnClientDone();
    } catch (...) {
      LogCurrentAppError("TUser.Destroy");
    }
  }
  // The lists hold queries on the connection, so they go before the storage and the connection.
  FreeAddressBookLists();
  // The storage rolls back through the connection, which the base frees.
  DataBaseClass.reset();
  // The pane managers unhook from the model before it goes; the rule engine
  // refers to the model and uses the lookups.
  ValidationsManager.reset();
  IntNotesManager.reset();
  Factory.reset();
  ert_session_.reset();
  Application.reset();
}

bool TUser::CanSeeUsers(int32_t uid) {
  // A loadedFor of -1 and an empty list mean nothing cached, so the visible users are read anew on
  // each call.
  int32_t loadedFor = -1;
  TStringList visible;
  return AreUsersVisible(Connection(), options_->UserParam, std::to_string(uid), loadedFor, visible);
}

bool TUser::HasRight(int /*right*/) { return true; }

// ---- the store check -------------------------------------------------------------------

bool TUser::SessionReadOnly() const {
  // Any one source is enough; the model is consulted only when there is one.
  return options_->AccessRights == "ro" || OpenedReadOnly || LoadFailed || (Application && Application->ReadOnly());
}

std::string TUser::StoreRefusal() const {
  // The first reason that applies is the one returned: a session with LoadFailed that is also
  // read-only reports the failed load.
  if (!LoggedIn() || LoggedOut()) return "the session is not logged in";
  if (init_count_ != 1) return "the session is not initialised";
  if (LoadFailed) return "the stored application could not be opened";
  if (!init_error_.empty()) return "its initialisation left no application in the database";
  if (SessionReadOnly()) return "the application is read-only";
  const int32_t formId = options_->FormID;
  // A negative FormID counts as holding no lock.
  if (formId < 0 || !HoldsFormLock(formId))
    return "the session holds no lock of the form " + std::to_string(formId);
  return "";
}

void TUser::TellStoreRefused() {
  // A session that never got its connection or its application's row says
  // so again, never that it is read-only.
  const std::string text = LoadFailed                     ? DictionaryWord(kRefusedNotOpenedKey, kRefusedNotOpenedText)
                           : !init_error_.empty() ? init_error_
                                                          : DictionaryWord(kRefusedReadOnlyKey, kRefusedReadOnlyText);
  ShowMessage("", "Warning", text, "0", "&OK", "", 0x01);
}

bool TUser::SessionMayStore(const char* where, bool tell) {
  std::string refusal = StoreRefusal();
  TLocalDataSet* connection = Connection();
  // The connection is checked only after the other reasons, so an earlier reason stays the one
  // logged.
  if (refusal.empty() && !connection) refusal = "the session has no database connection";
  if (!refusal.empty()) {
    LogAppError(where, "Refused to change the stored application: " + refusal + ".");
    if (tell) TellStoreRefused();
    return false;
  }
  using TLockProof = TLocalDataSet::TLockProof;
  TLockProof proof = TLockProof::Failed;
  // Inside a caller's running edit the proof joins it and its commit is left to the caller;
  // otherwise this method starts, commits or rolls back its own.
  const bool own = !connection->InEdit();
  try {
    if (own) connection->StartEdit();
    proof = ProveFormLock(options_->FormID);
    // A lock that is not held is never committed; the rollback below undoes the edit.
    if (own && proof == TLockProof::Held) connection->CommitEdit();
  } catch (...) {
    LogCurrentAppError(where);
    // An exception counts as an unchecked lock, so the user gets the "try again later" box.
    proof = TLockProof::Failed;
  }
  if (proof == TLockProof::Held) return true;
  if (own) {
    try {
      connection->RollbackEdit();
    } catch (...) {
      LogCurrentAppError(where);
    }
  }
  // A lost lock showed the lock box already (FormLockLost).
  LogAppError(where, proof == TLockProof::Lost
                         ? "Refused to change the stored application: another session holds its lock."
                         : "Refused to change the stored application: its lock could not be checked.");
  if (tell && proof == TLockProof::Failed)
    ShowMessage("", "Warning", DictionaryWord(kRefusedUncheckedKey, kRefusedUncheckedText), "0", "&OK", "", 0x01);
  return false;
}

void TUser::FormLockLost(int32_t formId) {
  // The base handles the lock box for any form; only the session's own form makes it read-only.
  TOrgUser::FormLockLost(formId);
  if (formId != options_->FormID) return;
  OpenedReadOnly = true;
  if (Application) Application->SetReadOnly(true);
}

void TUser::FormReplaced(int32_t formId) {
  // The lock is given up for any form id, and read-only follows only for FormID.
  if (!UnlockForm(formId)) LogAppError("TUser.FormReplaced", "the lock of the form " + std::to_string(formId) +
                                                                 " could not be given up; it goes at the logout");
  if (formId != options_->FormID) return;
  OpenedReadOnly = true;
  if (Application) Application->SetReadOnly(true);
}

bool TUser::KeepRetakenLock(int32_t formId) {
  // Without storage, or for another form, the retaken lock is kept.
  if (!DataBaseClass || formId != options_->FormID) return true;
  return DataBaseClass->CheckRetakenLock(*this);
}

void TUser::FreeAddressBookLists() {
  try {
    // The unique pointers take both lists; the members are nulled before the lists are deleted at
    // the end of the block.
    std::unique_ptr<TRoleDataList> roles(RoleDataList);
    std::unique_ptr<TAddrDataList> persons(AddrDataList);
    RoleDataList = nullptr;
    AddrDataList = nullptr;
  } catch (...) {
    LogCurrentAppError("TUser.FreeAddressBookLists");
  }
}

namespace {

To3Application::TLoadMode ChooseLoadMode(const TUser& user) {
  const TUserOptions& o = user.Options();
  // Import outranks everything else; the state letter is compared in upper case, so 'v' also means
  // import.
  if (user.ImportReload || user.ImportMode || UpperCase(std::string(1, o.FormState)) == "V")
    return To3Application::TLoadMode::lmImport;
  const std::string formId = Trim(user.InitParams().Values("formid"));
  // A form id of "-1" or "" with NewForm gives new; "abc" becomes 0, which is not negative, so it
  // falls through to template or draft.
  if (user.NewForm && (formId.empty() || StrToIntDef(formId, 0) < 0))
    return To3Application::TLoadMode::lmNew;
  if (!o.TemplateName.empty() && user.NewForm) return To3Application::TLoadMode::lmTemplate;
  return To3Application::TLoadMode::lmDraft;
}

const char* LoadModeText(To3Application::TLoadMode mode) {
  switch (mode) {
    case To3Application::TLoadMode::lmImport: return "import";
    case To3Application::TLoadMode::lmNew: return "new";
    case To3Application::TLoadMode::lmTemplate: return "template";
    // lmDraft, and any value outside the cases, gives "draft".
    case To3Application::TLoadMode::lmDraft: break;
  }
  return "draft";
}

}  // namespace

void TUser::CreateDocumentModel() {
  // The rule engine refers to the model: it goes first.
  Factory.reset();
  Application.reset();
  Application = std::make_unique<To3Application>();
  Application->SetWorkDir(WorkDir);
  Application->SetCustomerId(options_->CustomerID);
  Application->SetDraftMode(options_->FormState == 'F');
  // The relation session is made once and kept across models; without a connection or dictionary
  // it stays null, and the model and rule engine get nullptr.
  if (!ert_session_ && Connection() != nullptr) {
    if (TFQDataBase* dictionary = DataBase()) ert_session_ = std::make_unique<TErtDbSession>(*this, *dictionary);
  }
  // Relations read or loaded into the model query this session's database.
  Application->SetRelationSession(ert_session_.get());
  Factory = std::make_unique<TERTFactory>(this, Application.get(), ert_session_.get());
  Application->SetLoadMode(ChooseLoadMode(*this));
}

void TUser::SetRuntimeVariables() {
  if (!Application) return;
  To3Application& app = *Application;
  app.NotifyRuleProperty("Is_user_reference", std::string_view(app.ReferenceNumber()));
  app.NotifyRuleProperty("is_customerid", std::string_view(app.CustomerId()));
  app.NotifyRuleProperty("form_state", std::string_view(LoadModeText(app.LoadMode())));
  app.NotifyRuleProperty("Is_demo", app.DemoVersion());
  app.NotifyRuleProperty("Is_language_of_proceedings", std::string_view(LowerCase(app.ProceedingsLanguage())));
  app.NotifyRuleProperty("Is_country_of_installation", std::string_view(app.CountryOfInstallation()));
  // floor drops the time of day: 45000.75 gives 45000.
  app.NotifyRuleProperty("today", Variant(static_cast<int64_t>(std::floor(Now()))));
  const std::string fmFile = ToNativePath(ReadIniString(options_->ConfFile, ini::kLocation, ini::kFMConfigFile, ""));
  // With no FM file configured, only the fixed variables are set.
  if (fmFile.empty()) return;
  // These are notified after the fixed ones, so an entry with the same name replaces it.
  for (const auto& [name, value] : ReadIniSection(fmFile, "Runtime Variables"))
    app.NotifyRuleProperty(name, std::string_view(value));
}

void TUser::CollectObjectValues(To3Object* object, bool refreshManagers) {
  CollectGUIValues(object, Output());
  if (refreshManagers) RefreshObjectManagers(object);
}

int TUser::RecalculateRuleProperties() {
  if (!Factory) return 0;
  int passes = 0;
  // The count includes the last pass that changed nothing: changes in passes 1 and 2 but not in 3
  // return 3, and changes in every pass return 11.
  while (passes < kMaxRecalculationPasses) {
    ++passes;
    if (!Factory->Properties().RecalculateDirty()) break;
  }
  return passes;
}

std::string TUser::RuleFileName() const {
  // A ConfFile of "/etc/app/form.ini" with language "EN" gives "/etc/app/form_EN.bin".
  return ChangeFileExt(options_->ConfFile, "_" + options_->ProceedingsLanguage + ".bin");
}

}  // namespace kuvo
