// The session's login, the hand-shake that runs its initialisation (inside
// the event, or postponed after the reply of a SOAP command), the full
// initialisation, the logout, and the session's form and image files.
#include <ibase.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "AppLog.h"
#include "AttachManager.h"
#include "DataBaseClass.h"
#include "DatabaseError.h"
#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "DateUtils.h"
#include "FileUtils.h"
#include "FormIntNotesManager.h"
#include "LanguageTable.h"
#include "LaunchSignature.h"
#include "LocalDataSet.h"
#include "PluginXMLManager.h"
#include "Resources.h"
#include "ServerApplication.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "StopWrites.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "VisiblePages.h"
#include "WorkFolder.h"
#include "ertEvents.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

constexpr const char* kInitCommand = "onclientinit_1";
constexpr const char* kCannotConnectKey = "GUIUser.OnClientInit_1.Cannot_connect_to_database";
constexpr const char* kCannotConnectText = "Database error: Cannot connect to database.";
// After kCannotConnectText: the server refused the settings' account ("%s": the database file's name).
constexpr const char* kLoginRefusedKey = "GUIUser.OnClientInit_1.Database_login_refused";
constexpr const char* kLoginRefusedText =
    "The database server refused the program's login to %s: the user name or password in the program's "
    "settings is wrong. Please tell the administrator.";
// After kLoginRefusedText ("%s": the time of day, by the server's clock).
constexpr const char* kLoginRetryKey = "GUIUser.OnClientInit_1.Database_login_retry";
constexpr const char* kLoginRetryText = "The program asks the database server again from %s (the server's clock) on.";
// The database answered the login's user or journal row with an error.
constexpr const char* kLoginNotRecordedKey = "GUIUser.OnClientInit_1.Login_not_recorded";
constexpr const char* kLoginNotRecordedText =
    "Database error: the login could not be recorded, so it was refused. Please log in again.";
constexpr const char* kCannotLoadKey = "GUIUser.OnClientInit_1.Cannot_Load_Form";
constexpr const char* kCannotLoadText = "Application can not be opened.";
constexpr const char* kNoSpaceKey = "GUIUser.OnClientInit_1.Cannot_Load_Form.NoSpace";
constexpr const char* kNoSpaceText = "The server has no space left for its files.";
constexpr const char* kNoDescriptorsKey = "GUIUser.OnClientInit_1.Cannot_Load_Form.NoDescriptors";
constexpr const char* kNoDescriptorsText = "The server has too many open files.";
constexpr const char* kDamagedKey = "GUIUser.OnClientInit_1.Cannot_Load_Form.Damaged";
constexpr const char* kDamagedText = "Its stored data is damaged.";
constexpr const char* kCannotInsertKey = "GUIUser.OnClientInit_1.Cannot_Insert_Form";
constexpr const char* kCannotInsertText = "Database error: Cannot insert form.";
constexpr const char* kSizeKey = "GUIUser.OnClientInit_1.Application_size";
constexpr const char* kSizeText = "Application would exceed the maximum allowed size of %s bytes.";

// "HH:MM:SS" of t in the server's time zone.
std::string ClockTimeText(std::chrono::system_clock::time_point t) {
  return LocalTimeText(std::chrono::system_clock::to_time_t(t), "%H:%M:%S");
}

std::string ConfigFile(const std::string& folder, const std::string& name, const char* ext) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    return "";
  std::string path = GetAppConfigDir() + folder + "/" + name + ext;
  return FileExists(path) ? path : "";
}

}  // namespace

bool ImageExists(const std::string& name) {
  if (!ConfigFile("images", name, ".png").empty()) return true;
  return !name.empty() && FindResource(name + "_png").has_value();
}

std::string TUser::FormFileName(const std::string& name) const { return ConfigFile("tfm", name, ".tfm"); }

std::string TUser::ImageFileName(const std::string& name) const { return ConfigFile("images", name, ".png"); }

int32_t TUser::JournalNumber() const { return options_->Localize * 100 + options_->FormType; }

std::string TUser::SplashImage() const {
  const std::string code = LanguageCode(LanguageId());
  const std::string& logo = options_->Logoname;
  if (!logo.empty() && ImageExists(logo + "_" + code)) return logo + "_" + code;
  if (!logo.empty() && ImageExists(logo)) return logo;
  if (ImageExists("splash_" + code)) return "splash_" + code;
  return "splash_pt";
}

// ---- login -------------------------------------------------------------------------------------

void TUser::OnClientInit() {
  // A login on a session that is logged in would read other parameters
  // (another form id) into a live session: it is ignored like an unknown
  // event.
  if (LoggedIn()) {
    LogAppError("TUser.OnClientInit", "A second login of a logged-in session was ignored.");
    return;
  }
  if (!LaunchAllowed(*this)) return;  // not logged in; the reason is logged
  TOrgUser::OnClientInit();
  options_->ReadInitParams(InitParams());
  const std::string mode = InitParams().Values("mode");
  auto is = [&](const char* m) { return SameText(mode, m); };
  CopyMode = is("-ca") || is("-ct");
  ImportMode = is("-iff");
  ExportMode = is("-eff");
  Hidden = options_->AccessRights == "hi";
  KeepReferenceNumber = is("-rn");
  if (KeepReferenceNumber) Hidden = true;
  NewForm = mode.empty() || is("-nw") || is("-nt") || is("-iff") || is("-vd");
  options_->ReadSettings();
  SetLanguage(static_cast<uint8_t>(LanguageIdByCode(options_->ProceedingsLanguage, kLangEnglish)));
  consts_->Load(*this);
  if (!CopyMode && !ExportMode && !Hidden) {
    SetOutput("Client._CreateFormModal", Variant::Array({Variant("FrmMain"), Variant("FormMain")}));
    SetOutput("Client._CreateFormModal", Variant::Array({Variant("FrmSplash"), Variant("FormSplash")}));
    SetOutput("Client._CreateFormModal", Variant::Array({Variant("FrmIntNotes"), Variant("FormIntNotes")}));
    SetOutputStr("FormSplash.imgSplashHeader.Picture", SplashImage());
    SetOutput("FormSplash.imgSplashHeader.Visible", Variant(true));
    SetOutputStr("FormSplash._Show", "");
  }
  SetOutput("Client.CommandGUIEngineCount", Variant(options_->CommandGUIEngineCount));
  SetOutput("Client.CommandGUIEngineTimeout", Variant(options_->CommandGUIEngineTimeout));
  SetOutput("Client._GetIniFile", Variant::Array({Variant(options_->IniFileName), Variant("Common"), Variant(""),
                                                  Variant(""), Variant("OnClientInit_1")}));
}

// ---- the hand-shake ------------------------------------------------------------------------------

bool TUser::InitInEvent() const { return !IsSOAP() || options_->OldServerInitProcess; }

void TUser::OnClientInit_1(TServerUser& /*user*/) {
  // The initialisation runs once: a repeat would open a second connection
  // under the storage that uses the first.
  if (init_count_ > 0 || LoggedOut()) {
    LogAppError("TUser.OnClientInit_1", "A repeated initialisation of the session was ignored.");
    return;
  }
  ImportReload = false;
  if (InitInEvent()) {
    InitBegin();
    return;
  }
  SetOutputStr("Client._CommandGUIEngine", "OnClientInit_1");
  SetOutputStr("Client._Callback", "OnClientInit_2");
}

std::string TUser::OnCommand(const std::string& engineName, const std::string& paramString,
                             const std::string& idEngine, const std::string& command) {
  if (LowerCase(command) != kInitCommand || ServerApplication() == nullptr)
    return TOrgUser::OnCommand(engineName, paramString, idEngine, command);
  // The result of the initialisation answers every later poll, also after
  // the logout (or during the one a destroy started).
  std::string state = State();
  if (!state.empty()) return state;
  // Initialised inside the event already (a CORBA session, or the old
  // process): a poll starts nothing more.
  if (ApplicationLoaded()) return FormatMessageResult(1, "");
  // A session that is not (or no longer) logged in starts nothing.
  if (!LoggedIn() || LoggedOut()) return "";
  // Sets "wait" under the session lock: a second poll cannot schedule it again.
  SetPostponedCommand(TPostponedCommand([this](TServerUser&) { return RunPostponedInit(); }));
  return FormatMessageResult(0, kStateWait);
}

std::string TUser::RunPostponedInit() {
  // Every ending leaves a result text: an empty state would let the next
  // poll start the initialisation a second time.
  try {
    InitBegin();
    return FormatMessageResult(1, "");
  } catch (...) {
    std::string message = CurrentExceptionMessage();
    LogAppError("TUser.RunPostponedInit", message);
    if (message.empty()) message = "Unknown error";
    return FormatMessageResult(0, message);
  }
}

void TUser::KeepInitOutput() {
  SetPendingOutput(StoreOutputList());
  Output().Clear();
}

void TUser::OnClientInit_2(TServerUser& /*user*/) {
  if (ApplicationLoaded()) SetAccumulateOutput(true);
}

void TUser::OnClientInit_EventsOn(TServerUser& /*user*/) {
  // Accepted once, as the answer to the initialisation that asked for it.
  if (!events_on_pending_) {
    LogAppError("TUser.OnClientInit_EventsOn", "The event came without an initialisation that asked for it.");
    return;
  }
  events_on_pending_ = false;
  if (!Application) return;
  try {
    To3Fees* fees = Application->Fees();
    // The save proves the lock; a session that may not store does not try.
    if (fees && fees->ScheduleReplaced() && options_->FormState == 'T' && options_->UserParam > 0 && DataBaseClass &&
        StoreRefusal().empty()) {
      DataBaseClass->SaveType = kSaveTemplate;
      std::string error;
      DataBaseClass->SaveForm(*this, error);
    }
  } catch (...) {
    LogCurrentAppError("TUser.OnClientInit_EventsOn");
  }
  if (Application) Application->SetInitializingEntity(false);
}

// ---- logout ---------------------------------------------------------------------------------------

void TUser::OnClientDone() {
  // Transports call the logout again before they free the session: it runs
  // once. A session that never logged in gets only the framework's logout
  // (no journal row, no settings written, no client forms).
  if (logout_done_) return;
  logout_done_ = true;
  if (LoggedIn()) {
    try {
      LogoutSteps();
    } catch (...) {
      LogCurrentAppError("TUser.OnClientDone");
    }
  }
  // The storage and the managers refer to the connection the framework's
  // logout frees: they go first even when a step above failed.
  DestroyManagersPagesFactory();
  DataBaseClass.reset();
  if (LoggedIn() && !CopyMode) {
    SetOutputStr("FormSplash._Free", "");
    SetOutputStr("FormIntNotes._Free", "");
    SetOutputStr("FormMain._Free", "");
  }
  TOrgUser::OnClientDone();
}

void TUser::DropPendingSave(const char* where) {
  SetCache("NextStep", Variant());
  TLocalDataSet* connection = Connection();
  if (!connection || !connection->InEdit()) return;
  LogAppError(where, "A save that was not confirmed is rolled back.");
  try {
    connection->RollbackEdit();
  } catch (...) {
    LogCurrentAppError(where);
  }
}

void TUser::LogoutSteps() {
  // Nothing below may commit a save that waits for its warning's answer.
  DropPendingSave("TUser.OnClientDone");
  FreeAddressBookLists();
  // At the program's stop the settings and the journal row go to the stop's
  // batch, and the lock rows to the stop's release of all of this run's.
  const bool handed = HandLogoutWritesToTheStop();
  if (StopReleasedLocks(Connection() ? Connection()->DatabasePath() : std::string())) ForgetFormLocks();
  // A database that just did not answer is given the rest of its hold-off
  // (at most one time-out) before the logout's writes, which would
  // otherwise all fail at once and be lost; what still fails is logged.
  // While the program stops, the hold-off refuses nothing: the writes go
  // on (and the stop's batch has this session's rows).
  if (TLocalDataSet* connection = Connection())
    if ((!handed || !HeldFormLocks().empty()) && !connection->WaitOutHoldOff(DatabaseRequestTimeout()) &&
        !DatabaseStopping())
      LogAppError("TUser.OnClientDone", "the database is held off after a time-out: the logout writes nothing");
  // Every lock this session wrote goes, also one of a form it left (a
  // template it saved before making a new form from it).
  const std::string database = Connection() ? Connection()->DatabasePath() : std::string();
  for (int32_t formId : HeldFormLocks()) {
    if (UnlockForm(formId)) continue;
    // The stop's release of this run's rows got no answer: it may have
    // removed this one.
    if (StopReleaseNotKnown(database))
      LogAppError("TUser.OnClientDone", "whether the lock row of the form " + std::to_string(formId) +
                                            " was removed is not known (the stop's release of the lock rows got "
                                            "no answer); the clean-up at the next start removes it if it is left");
    else
      LogAppError("TUser.OnClientDone", "the lock row of the form " + std::to_string(formId) +
                                            " could not be removed; the clean-up at the next start removes it");
  }
  // Written back only what was read: otherwise the defaults would replace
  // the user's settings.
  if (common_loaded_ && !settings_handed_) {
    try {
      options_->SaveCommon(*this, true);
    } catch (...) {
      LogCurrentAppError("TUser.OnClientDone");  // "The settings of user N could not be stored"
    }
  }
  if (DataBaseClass && DataBaseClass->SaveType == kSaveSubmit) {
    SetOutput("Client._Message",
              Variant::Array({Variant(""), Variant(options_->UserParam), Variant(options_->LocalParentID),
                              Variant(options_->Localize * 100 + 20), Variant(options_->FormID), Variant(3)}));
  }
  // The work folder exists from the session's creation, also when the
  // initialisation (or the back-office command) never reached it. It goes
  // only when it is the folder the session made, below the temp folder.
  if (WorkDir.empty() || WorkDir == WorkFolder())
    RemoveTempFolder();
  else
    RemoveWorkFolder(WorkDir, "TUser.OnClientDone");
  ImportReload = false;
  DestroyManagersPagesFactory();
  if (Connection() && !journal_handed_ && !WriteJournalRecord(1, JournalNumber()))
    LogAppError("TUser.OnClientDone",
                "the logout journal row of user " + std::to_string(UserID()) + " was not written");
  DataBaseClass.reset();
}

void TUser::DestroyManagersPagesFactory() {
  try {
    managers_.clear();
    if (Application && (ImportReload || !CopyMode)) {
      for (To3Page* page : VisiblePages(Application.get())) SetOutputStr(page->ControlName() + "._Free", "");
    }
    // The pane managers hook onto the model, the rule engine refers to it.
    ValidationsManager.reset();
    IntNotesManager.reset();
    Factory.reset();
    Application.reset();
    AttachManager.reset();
  } catch (...) {
    LogCurrentAppError("TUser.DestroyManagersPagesFactory");
  }
  if (ImportReload) {
    SetOutput("FormMain.nvbMain._ClearButtons", Variant(true));
    SetOutputStr("FormMain.mniPanes._Clear", "");
  }
}

// ---- the full initialisation ----------------------------------------------------------------------

std::string TUser::InitWord(const char* key, const char* text) { return DictionaryWord(key, text); }

std::string TUser::LoadFailureText(const std::string& text) {
  switch (DataBaseClass ? DataBaseClass->RestoreFault : TRestoreFault::kNone) {
    case TRestoreFault::kNoSpace:
      return text + " " + InitWord(kNoSpaceKey, kNoSpaceText);
    case TRestoreFault::kNoDescriptors:
      return text + " " + InitWord(kNoDescriptorsKey, kNoDescriptorsText);
    case TRestoreFault::kDamaged:
      return text + " " + InitWord(kDamagedKey, kDamagedText);
    case TRestoreFault::kNone:
    case TRestoreFault::kOther:
      break;
  }
  return text;
}

std::string TUser::ConnectRefusalWord() {
  TLocalDataSet* connection = Connection();
  if (!connection) return "";
  const TDatabaseRefusal& refusal = connection->OpenRefusal();
  std::string text;
  // "%s" in order: the file, then the holder (a program's name before it).
  std::vector<std::string> values = {refusal.file, std::to_string(refusal.holder)};
  using TKind = TDatabaseRefusal::TKind;
  switch (refusal.kind) {
    case TKind::kNone: return "";
    case TKind::kHeldByServer:
      text = refusal.holder > 0 ? InitWord(kHeldByServerKey, kHeldByServerText) : InitWord(kHeldKey, kHeldText);
      break;
    case TKind::kHeldByProgram:
      text = InitWord(kHeldByProgramKey, kHeldByProgramText);
      values.insert(values.begin() + 1, refusal.program);
      break;
    case TKind::kHeldEmbedded: text = InitWord(kHeldEmbeddedKey, kHeldEmbeddedText); break;
    case TKind::kLockFolder: text = InitWord(kLockFolderKey, kLockFolderText); break;
    case TKind::kLoginRefused: text = InitWord(kLoginRefusedKey, kLoginRefusedText); break;
    case TKind::kShortOfMemory: return kDatabaseMemoryMessage;
  }
  size_t from = 0;  // a value is never read for "%s" again
  for (const std::string& value : values) {
    const size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    from = at + value.size();
  }
  // The refusal holds for a while: an account corrected on the server
  // meanwhile is not tried before then.
  if (refusal.kind == TKind::kLoginRefused && refusal.retryAt.time_since_epoch().count() != 0)
    text += " " + ReplaceAll(InitWord(kLoginRetryKey, kLoginRetryText), "%s", ClockTimeText(refusal.retryAt));
  return text;
}

void TUser::ShowInitError(const std::string& text) {
  SetOutput("Client._ShowMessage",
            Variant::Array({Variant("Error"), Variant(text), Variant("0"), Variant("&OK"), Variant("")}));
}

bool TUser::InitBegin() {
  if (!ImportReload) {
    if (init_count_ > 0 || !LoggedIn() || LoggedOut()) {
      LogAppError("TUser.InitBegin", "A repeated initialisation of the session was refused.");
      return false;
    }
    ++init_count_;
  } else if (init_count_ == 0) {
    LogAppError("TUser.InitBegin", "A reload of a session that was never initialised was refused.");
    return false;
  }
  bool result = true;
  StateRestored = false;
  std::string error;
  AttachManager = std::make_unique<TAttachManager>(*this);
  const std::string ruleFile = RuleFileName();
  ReadRuleFileVersion();
  const uint64_t memoryRefusals = DatabaseMemoryRefusalsOfThisThread();
  if (!ImportReload) {
    WorkDir = WorkFolder();
    FreshModel = options_->FormID < 0;
    OpenConnection(options_->DatabasePath);
    if (!OpenLogin(memoryRefusals)) return false;
    DataBaseClass = std::make_unique<TDataBaseClass>(*this, Connection(), DataBase());
  }
  CreateDocumentModel();
  LoadRuleFile(ruleFile, error);
  if (error.empty()) {
    if (ImportReload || DataBaseClass->Connect(*this)) {
      OpenApplication(FileExists(ruleFile), error);
    } else {
      error = InitWord(kCannotConnectKey, kCannotConnectText);
      // A file another holder has open: the user learns whom to ask.
      if (const std::string reason = ConnectRefusalWord(); !reason.empty()) error += " " + reason;
      init_error_ = error;
    }
  }
  bool ended = false;  // the client is sent to log out: steps after the panes' update do not run
  if (!ImportReload && DatabaseMemoryRefusalsOfThisThread() != memoryRefusals) {
    // Want of memory failed a step of the login (its row, its form, its
    // lock): the session would go on without what it failed, so the login
    // is refused whole; its logout releases what it did take.
    LogAppError("TUser.InitBegin", "The login was refused: too little memory for its database work.");
    ShowInitError(kDatabaseMemoryMessage);
    init_error_ = kDatabaseMemoryMessage;
    SetOutputStr("Client._Callback", "OnClientDone");
    result = false;
    ended = true;
  } else if (!error.empty()) {
    ShowInitError(error);
    result = false;
  } else if (options_->MaxApplicationSize > 0 && AttachManager->TotalSize > options_->MaxApplicationSize) {
    ShowInitError(ReplaceAll(InitWord(kSizeKey, kSizeText), "%s", std::to_string(options_->MaxApplicationSize)));
    SetOutputStr("Client._Callback", "OnClientDone");
    ended = true;
  } else {
    ended = !BuildSession();
  }
  if (!Hidden && !CopyMode && ValidationsManager) {
    ValidationsManager->SetRefreshEnabled(true);
    ValidationsManager->Update();
  }
  if (ended) return result;
  if (!ImportReload) {
    common_loaded_ = options_->LoadCommon(*this);
  }
  SetApplicationLoaded(true);
  if (!InitInEvent()) KeepInitOutput();
  return result;
}

bool TUser::OpenLogin(uint64_t memoryRefusals) {
  TLocalDataSet& connection = *Connection();
  const uint64_t timeOuts = connection.TimeOuts();
  // Only a user id the database answered it does not know goes on (as
  // kNoUserID); a user that could not be read, or a login row that could
  // not be written, would leave the journal without this login or with
  // rows of nobody.
  if (connection.Connect() && LoadUser(options_->UserParam) && LogLogin(options_->SoftwareVersion, JournalNumber()))
    return true;
  std::string text;
  if (DatabaseMemoryRefusalsOfThisThread() != memoryRefusals ||
      connection.OpenRefusal().kind == TDatabaseRefusal::TKind::kShortOfMemory) {
    text = kDatabaseMemoryMessage;
  } else if (connection.Attachment() == nullptr || connection.TimeOuts() != timeOuts) {
    text = InitWord(kCannotConnectKey, kCannotConnectText);
    if (const std::string reason = ConnectRefusalWord(); !reason.empty())
      text += " " + reason;
    else if (connection.TimeOuts() != timeOuts)
      text += " " + connection.TimeOutText();
  } else {
    text = InitWord(kLoginNotRecordedKey, kLoginNotRecordedText);
  }
  LogAppError("TUser.InitBegin",
              "The login was refused whole (its user or its login journal row could not be read or written): " + text);
  ShowInitError(text);
  init_error_ = text;
  SetOutputStr("Client._Callback", "OnClientDone");
  // Nothing of the login stays: its logout writes no journal row and no
  // settings, and no step uses a connection the session never got.
  FreeConnection();
  return false;
}

void TUser::LoadRuleFile(const std::string& ruleFile, std::string& error) {
  const auto mode = Application->LoadMode();
  if (!FileExists(ruleFile) ||
      (mode != To3Application::TLoadMode::lmImport && mode != To3Application::TLoadMode::lmNew))
    return;
  bool loaded = false;
  try {
    loaded = Factory->LoadCompiledForm(ruleFile);
  } catch (...) {
    LogCurrentAppError("TUser.InitBegin");
  }
  if (loaded) return;
  // A refused rule file (another version, a damaged file) leaves a model
  // read only in part: nothing may be built on it.
  LogAppError("TUser.InitBegin", "the rule file " + ruleFile + " was refused");
  Factory.reset();
  Application.reset();
  error = InitWord(kCannotLoadKey, kCannotLoadText);
}

void TUser::CreateApplicationGuarded(std::string& error) {
  try {
    DataBaseClass->CreateApplication(options_->ReferenceNumber, *this, false);
  } catch (...) {
    LogCurrentAppError("TUser.InitBegin");
    error = InitWord(kCannotInsertKey, kCannotInsertText);
    try {
      throw;
    } catch (const EDatabaseError& e) {
      if (e.GdsCode() == isc_virmemexh) error += std::string(" ") + kDatabaseMemoryMessage;
    } catch (...) {
    }
    init_error_ = error;
  }
}

void TUser::OpenApplication(bool ruleFileExists, std::string& error) {
  if (!NewForm && !ImportReload) {
    if (CopyMode || ExportMode) {
      GUIUpdates = false;
      if (!DataBaseClass->RestoreWorkFolder(*this)) {
        // A copy of what did restore is not the stored application.
        error = LoadFailureText(InitWord(kCannotLoadKey, kCannotLoadText));
        LoadFailed = true;
        return;
      }
      if (CopyMode) {
        if (Application) {
          std::remove((Application->WorkDir() + "xmit-receipt.xml").c_str());
          std::remove((Application->WorkDir() + "receipt.pdf").c_str());
        }
        CreateApplicationGuarded(error);
      }
      return;
    }
    bool readOnly = false;
    if (options_->AccessRights == "ro") {
      readOnly = true;
    } else if (!LockForm(options_->FormID, options_->FormType, kEditDraftOperation, options_->ReferenceNumber)) {
      // The lock write alone decides: a check before it could be overtaken
      // by another session's lock. The holder is read for the box.
      IsFormFree(options_->FormID);
      ShowLockMessage(true);
      readOnly = true;
    }
    OpenedReadOnly = readOnly;
    if (!DataBaseClass->LoadForm(*this)) {
      // What did load (a fresh model, a part of the package) must never
      // replace the stored application: the session stores nothing and
      // leaves the lock to whoever can open it.
      error = LoadFailureText(InitWord(kCannotLoadKey, kCannotLoadText));
      LoadFailed = true;
      UnlockForm(options_->FormID);
    }
    if (Application) Application->SetReadOnly(readOnly || LoadFailed);
    return;
  }
  To3Application& app = *Application;
  app.SetLanguage(UpperCase(options_->ProceedingsLanguage));
  app.SetProceedingsLanguage(UpperCase(options_->Language));
  app.SetDemoVersion(options_->Demo);
  app.SetReferenceNumber(options_->ReferenceNumber);
  app.SetSoftwareVersion(options_->SoftwareVersion);
  app.SetLocalize(std::to_string(options_->Localize));
  app.SetFormBuild(options_->FormBuild);
  app.SetFormCode(options_->FormCode);
  app.SetFormTypeInt(std::to_string(options_->FormType));
  if (FreshModel || ImportReload) {
    if (!ruleFileExists) TranslateObjectTexts(Application.get());
  } else {
    DataBaseClass->RestoreWorkFolder(*this);
  }
  SetRuntimeVariables();
  if (ImportReload) return;
  CreateApplicationGuarded(error);
  if (error.empty() && ImportMode) XMLManager->ImportFolder(*this, options_->IffFile, error);
}

bool TUser::BuildSession() {
  if (!Application) return true;
  To3Application& app = *Application;
  IntNotesManager = std::make_unique<TFormIntNotesManager>(this);
  ValidationsManager = std::make_unique<To3ValidationsManager>(*this, Application.get());
  ValidationsManager->SetRefreshEnabled(false);
  if (!CopyMode && !Hidden) CreatePanes();
  CreateManagersTree(&app);
  if (NewForm && !ImportMode && app.Fees()) app.Fees()->AssignDate(std::floor(Now()));
  if (ImportReload) {
    for (To3Page* page : VisiblePages(&app)) CollectObjectValues(page, false);
  } else if (FreshModel && app.Pages()) {
    std::string names;
    for (const std::string& name : GetGUIValueNames(app.Pages())) names += name + "\r\n";
    SetOutputStr("Client._EventFunction", "FormMain_OnShow\r\n" + names);
  }
  Factory->MapGuiEvents();
  Factory->SetValidationObject(app.FindByPath(&app, "Validations", false));
  if (ImportMode || ImportReload) app.SetRecalculateFeesOnLoad(true);
  std::string error;
  if (CopyMode || Hidden) {
    app.SetSoftwareVersion(options_->SoftwareVersion);
    app.SetReferenceNumber(options_->ReferenceNumber);
    DataBaseClass->SaveType = kSavePlain;
    RecalculateRuleProperties();
    // A hidden session on a form it could not lock (or opened "ro") stores
    // nothing: the save would replace the holder's work. It has no window
    // to tell; the save proves the lock.
    if (!StoreRefusal().empty()) {
      SessionMayStore("TUser.InitBegin", false);  // the log line
      return true;
    }
    if (Hidden) XMLManager->LoadImportedPackage(*this, false, error);
    error.clear();
    DataBaseClass->SaveForm(*this, error);
    return true;
  }
  if (ImportMode && !ImportReload) {
    XMLManager->LoadImportedPackage(*this, false, error);
    if (!error.empty()) {
      ShowInitError(error);
      SetOutputStr("Client._Callback", "OnClientDone");
      return false;
    }
  }
  // Objects the package import added get their managers now.
  CreateManagersTree(&app);
  StartManagers();
  if (!ImportReload) {
    events_on_pending_ = true;
    SetOutputStr("Client._Callback", "OnClientInit_EventsOn");
    SetOutput("FormSplash.Visible", Variant(false));
    SetOutputStr("FormMain._ShowModal", "");
  }
  return true;
}

// ---- model texts and the rule-file version ----------------------------------------------------------

void TUser::TranslateObjectTexts(To3Object* object) {
  if (!object) return;
  // The content property registered for the object's class; only "Content"
  // carries translatable texts in the model classes.
  static constexpr std::string_view kContent = "Content";
  std::string text;
  if (IsContentProperty(object, kContent) && object->GetPropertyText(kContent, text)) {
    const bool document = dynamic_cast<To3Document*>(object) != nullptr;
    const std::string key = object->Name() + "." + (document ? text : std::string(kContent));
    object->SetPropertyText(kContent, OBJDictionaryWord(key, text));
  }
  for (int i = 0; i < object->ChildCount(); ++i) TranslateObjectTexts(object->GetChild(i));
  if (auto* collection = dynamic_cast<To3CustomCollection*>(object)) {
    for (int i = 0; i < collection->TemplateCount(); ++i) TranslateObjectTexts(collection->GetTemplate(i));
  }
}

void TUser::ReadRuleFileVersion() {
  if (!(RuleFileVersion() == TRuleFileVersion{})) return;
  const std::string file = RuleFileName();
  if (!FileExists(file)) return;
  try {
    InitRuleFileVersionFromFile(file);
  } catch (...) {
    // Not a rule file: the version stays unset and the load refuses it.
    LogCurrentAppError("TUser.ReadRuleFileVersion");
  }
}

}  // namespace kuvo
