// The back-office command: a caller without the interactive login imports,
// validates and saves a filing package ("-vd") or asks about a stored
// application (any other mode), all inside the one event
// "Client.OnHoxCommand", and gets a reply file and "HoxClient._Message".
//
// The framework lets the event through only for local peers (or every peer
// with [General] BackOfficeRemote=1). Server files are used only as
// resolved inside the exchange folder: a reply path outside it stops the
// command before anything is read or written.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AppLog.h"
#include "AttachManager.h"
#include "DataBaseClass.h"
#include "DocumentCollectionManager.h"
#include "DateUtils.h"
#include "FileUtils.h"
#include "FormIntNotesManager.h"
#include "HoxXml.h"
#include "LanguageTable.h"
#include "LaunchSignature.h"
#include "MessageBox.h"
#include "PluginXMLManager.h"
#include "SessionGuard.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "ValidationsManager.h"
#include "XmlEntities.h"
#include "XmlValidator.h"
#include "Zip.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Fees.h"

namespace kuvo {

namespace {

constexpr const char* kWhere = "TUser.OnHoxCommand";
constexpr const char* kCannotLoadKey = "GUIUser.User.OnClientInit_1.Cannot.Load.Form";
constexpr const char* kCannotLoadText = "Database error: Cannot load form";
constexpr const char* kCannotInsertKey = "GUIUser.User.OnClientInit_1.Form.Insert";
constexpr const char* kCannotInsertText = "Database error: Cann't insert form";
constexpr const char* kNoPackageText = "Can't find XML file";
constexpr const char* kNotIdentifiedText = "Warning. Import operation failed. XML file(s) can not be identified.";
constexpr const char* kCannotLoadXmlText = "Cann't load XML file.";
constexpr int kErrFileNotFound = 44;  // "File %s was not found"
constexpr int kErrXmlNotValid = 65;   // "XML file %s is not valid"
constexpr int kErrNotZip = 67;        // "%s file is not ZIP file."

std::string TableText(int index, const std::string& arg) { return FormatWithArgs(kHoxErrors[index], {Variant(arg)}); }

// Characters, not bytes, of a UTF-8 text.
size_t CharCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Files of a package that are not validated: the program's application XML
// and the package's working files, compared without letter case.
bool SkippedXml(const std::string& name) {
  for (const std::string& skipped : {ApplicationXmlName(), std::string("internal.xml"),
                                     std::string("load_data.xml"), std::string("data.xml")})
    if (SameText(name, skipped)) return true;
  return false;
}

// The DTD files copied into a folder for the package load, removed when the
// load ends however it ends.
struct TDtdCopies {
  std::vector<std::string> files;
  ~TDtdCopies() {
    for (const std::string& f : files) std::remove(f.c_str());
  }
};

}  // namespace

struct TUser::THoxRun {
  std::string outFile;   // resolved inside the exchange folder
  std::string ruleFile;  // "<settings>_<language>.val"
  int mode = 1;          // HoxReplyMode
};

void TUser::OnHoxCommand() {
  // The command logs a fresh session in and opens its connection: in a
  // session that is logged in (or was) it would replace the live ones.
  if (LoggedIn()) {
    LogAppError(kWhere, "The back-office command was refused in a session that is logged in.");
    OnHoxRefused();
    return;
  }
  TOrgUser::OnClientInit();  // logged in, login log line; no journal row
  init_count_ = 1;           // the command is the session's one initialisation
  THoxRun run;
  try {
    HoxStart(run);
    if (!run.outFile.empty()) HoxMain(run);
  } catch (const EHoxException& e) {
    LogAppError(kWhere, e.what());
    HoxAnswerError(run, e.ErrorId, e.what());
  } catch (...) {
    const std::string message = CurrentExceptionMessage();
    LogAppError(kWhere, message);
    HoxAnswerError(run, kHoxGenericErrorId, message);
  }
  try {
    OnClientDone();
  } catch (...) {
    LogCurrentAppError(kWhere);
  }
  Factory.reset();
}

void TUser::HoxStart(THoxRun& run) {
  if (!LaunchAllowed(*this)) {  // the reason is logged
    SetOutput("HoxClient._Message", Variant::Array({Variant(std::string("Error"))}));
    return;
  }
  options_->ReadInitParams(InitParams());
  options_->ReadSettings();
  run.mode = HoxReplyMode(options_->Demo);
  run.outFile = options_->ExchangePath(options_->OutFile);
  if (run.outFile.empty()) {
    LogAppError(kWhere, "the reply file \"" + options_->OutFile + "\" is not inside the exchange folder");
    SetOutput("HoxClient._Message", Variant::Array({Variant(std::string("Error"))}));
    return;
  }
  const std::string mode = InitParams().Values("mode");
  ValidateMode = SameText(mode, "-vd");
  InfoMode = SameText(mode, "-inf");
  SetLanguage(static_cast<uint8_t>(LanguageIdByCode(options_->Language, kLangEnglish)));
  consts_->Load(*this);
  run.ruleFile = ChangeFileExt(options_->ConfFile, "_" + options_->ProceedingsLanguage + ".val");
  ReadRuleFileVersion();
  // Without its rules a package would be saved unvalidated.
  if (ValidateMode && !FileExists(run.ruleFile))
    throw EHoxException(kHoxGenericErrorId, TableText(kErrFileNotFound, ExtractFileName(run.ruleFile)));
  OpenConnection(options_->DatabasePath);
  // A user the database could not be asked for is nobody's: the command
  // stops, and its logout writes no journal row under another user.
  if (!LoadUser(options_->UserParam)) {
    FreeConnection();
    throw EHoxException::CreateError(kHoxErrDatabaseInit);
  }
  DataBaseClass = std::make_unique<TDataBaseClass>(*this, Connection(), DataBase());
}

void TUser::HoxMain(THoxRun& run) {
  WorkDir = WorkFolder();
  CreateDocumentModel();
  Application->SetLoadMode(To3Application::TLoadMode::lmNew);
  Application->SetDemoVersion(options_->Demo);
  if (!DataBaseClass->Connect(*this)) throw EHoxException::CreateError(kHoxErrDatabaseInit);
  if (ValidateMode) options_->FormID = DataBaseClass->FindImportedForm(options_->ExchangePath(options_->IffFile));
  NewForm = options_->FormID < 0;
  FreshModel = ValidateMode || NewForm;
  if (!NewForm && ValidateMode) {
    // Never take over a lock another session holds; the answer names the
    // holder as the lock box does.
    if (!LockForm(options_->FormID, options_->FormType, kEditDraftOperation, options_->ReferenceNumber)) {
      IsFormFree(options_->FormID);
      throw EHoxException::CreateErrorFmt(kHoxErrLocked, {Variant(ReplaceAll(LockHolderText(), "\r\n", " "))});
    }
  } else if (!NewForm) {
    // Information takes no lock: it changes nothing.
    if (!DataBaseClass->LoadForm(*this))
      throw EHoxException::CreateErrorMsg(kHoxErrCannotLoad,
                                          LoadFailureText(DictionaryWord(kCannotLoadKey, kCannotLoadText)));
  } else if (InfoMode) {
    throw EHoxException::CreateError(kHoxErrNotFound);
  }
  if (FreshModel && Application && Factory && FileExists(run.ruleFile) &&
      Application->LoadMode() != To3Application::TLoadMode::lmDraft) {
    if (!Factory->LoadCompiledForm(run.ruleFile))
      throw EHoxException(kHoxGenericErrorId, "The rule file " + ExtractFileName(run.ruleFile) + " was refused");
    SetRuntimeVariables();
  }
  if (ValidateMode) {
    HoxValidateAndSave(run);
    return;
  }
  if (!Application) throw EHoxException::CreateErrorMsg(kHoxErrCannotLoad, DictionaryWord(kCannotLoadKey, kCannotLoadText));
  Application->SetLanguage(UpperCase(options_->ProceedingsLanguage));
  StartHoxManagers();
  Output().Clear();
  WriteHoxApplicationReply(*Connection(), Application.get(), options_->FormID, LanguageId(), run.outFile,
                           HoxReplyMode(Application->DemoVersion()));
  SetOutput("HoxClient._Message", Variant::Array({Variant(std::string("OK"))}));
}

void TUser::HoxValidateAndSave(THoxRun& run) {
  To3Application& app = *Application;
  app.SetLanguage(UpperCase(options_->ProceedingsLanguage));
  app.SetDemoVersion(options_->Demo);
  app.SetSoftwareVersion(options_->SoftwareVersion);
  std::string error;
  const std::string package = options_->ExchangePath(options_->IffFile);
  if (package.empty() || !FileExists(package)) {
    error = kNoPackageText;
  } else if (!ExtractZip(package, WorkDir, "")) {
    // Callers tell a package that cannot be read by error 0.
    LogAppError(kWhere, TableText(kErrNotZip, ExtractFileName(package)));
    throw EHoxException(0, kImportFailedText);
  }
  if (error.empty()) IsValidXMLs(WorkDir, error);
  if (error.empty()) {
    HoxImportPackage(error);
    DataBaseClass->SaveType = kSavePlain;
    std::remove((WorkDir + "application-body.pdf").c_str());
    if (DataBaseClass->SaveForm(*this, error) != TSaveOutcome::kSaved && error.empty())
      error = "The application could not be saved.";
    // A new application whose save failed leaves no placeholder behind.
    if (!error.empty() && NewForm) DropHoxPlaceholder();
    UnlockForm(options_->FormID);
  }
  Output().Clear();
  if (!error.empty()) {
    HoxAnswerError(run, kHoxGenericErrorId, error);
    return;
  }
  WriteHoxApplicationReply(*Connection(), Application.get(), options_->FormID, LanguageId(), run.outFile,
                           HoxReplyMode(app.DemoVersion()));
  SetOutput("HoxClient._Message", Variant::Array({Variant(std::string("OK"))}));
}

void TUser::HoxImportPackage(std::string& error) {
  To3Application& app = *Application;
  SetLanguage(static_cast<uint8_t>(LanguageIdByCode(options_->ProceedingsLanguage, kLangEnglish)));
  StartHoxManagers();
  SetLanguage(static_cast<uint8_t>(LanguageIdByCode(options_->Language, kLangEnglish)));
  {
    TDtdCopies dtd{CopyDTDFiles(options_->DTDDirs, WorkDir)};
    app.SetImporting(true);
    XMLManager->LoadPackage(app, WorkDir, "pkgheader.xml", options_->ProceedingsLanguage, error);
    if (!error.empty())
      throw EHoxException(0, error == kLoadDataMissingText ? std::string(kImportFailedText) : error);
    const int32_t limit = options_->ReferenceLength;
    if (CharCount(app.ReferenceNumber()) > static_cast<size_t>(std::max(limit, 0)))
      throw EHoxException::CreateErrorFmt(kHoxErrReferenceLength, {Variant(limit)});
    // Page counts and the body PDF of the imported documents, as the
    // import's refresh makes them.
    for (const auto& manager : Managers())
      if (auto* documents = dynamic_cast<To3DocumentCollectionManager*>(manager.get()))
        documents->PrepareImportedDocuments();
    app.SetImporting(false);
    if (app.ProceedingsLanguage().empty()) app.SetProceedingsLanguage(app.Language());
  }
  options_->ReferenceNumber = app.ReferenceNumber();
  GUIUpdates = false;
  if (Factory) {
    Factory->SetValidationObject(app.FindByPath(&app, "Validations", false));
    Factory->SetRulesActive(true);
  }
  DispatchEvent("");
  if (ValidationsManager) ValidationsManager->Update();
  if (!NewForm) return;
  try {
    DataBaseClass->CreateApplication(options_->ReferenceNumber, *this, false);
  } catch (...) {
    LogCurrentAppError(kWhere);
    throw EHoxException::CreateErrorMsg(kHoxErrNotSaved, DictionaryWord(kCannotInsertKey, kCannotInsertText));
  }
}

void TUser::DropHoxPlaceholder() {
  try {
    DataBaseClass->DeleteUnusedApplication(*this);
  } catch (...) {
    LogCurrentAppError(kWhere);
  }
}

void TUser::HoxAnswerError(const THoxRun& run, int32_t errorId, const std::string& message) {
  Output().Clear();
  if (!run.outFile.empty()) {
    try {
      WriteHoxErrorReply(errorId, message, run.mode, LanguageId(), run.outFile);
    } catch (...) {
      LogCurrentAppError(kWhere);
    }
  }
  SetOutput("HoxClient._Message", Variant::Array({Variant(std::string("Error"))}));
}

void TUser::OnHoxRefused() { SetOutput("HoxClient._Message", Variant::Array({Variant(std::string("Error"))})); }

void TUser::StartHoxManagers() {
  AttachManager = std::make_unique<TAttachManager>(*this);
  IntNotesManager = std::make_unique<TFormIntNotesManager>(this);
  ValidationsManager = std::make_unique<To3ValidationsManager>(*this, Application.get());
  ValidationsManager->SetRefreshEnabled(false);
  if (!Application) return;
  To3Application& app = *Application;
  CreateManagersTree(&app);
  if (NewForm && app.Fees()) app.Fees()->AssignDate(std::floor(Now()));
  // A copy: a starter may change the session's list.
  const std::vector<std::shared_ptr<TCustomManager>> managers = Managers();
  StartManagersPass(managers, TManagerStartPass::kThird);  // the fee managers first
  if (ValidateMode && InitParams().Values("form_status") == "F") app.SetRecalculateFeesOnLoad(true);
  StartManagersPass(managers, TManagerStartPass::kFirst);
  StartManagersPass(managers, TManagerStartPass::kSecond);
}

// ---- validation of a package's XML files -----------------------------------------------------------

void TUser::IsValidXMLs(const std::string& folder, std::string& error) {
  error.clear();
  if (folder.empty()) return;
  const std::string dir = AddTrailingDelimiter(folder);
  const TXmlValidationHooks hooks{[this](const std::string& id) { return ResolveExternalEntity(id); },
                                  [this](bool warning, const std::string& m) { OnXMLError(warning, m); }};
  std::vector<std::string> names = ListDir(dir, "*.xml", true);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!error.empty()) break;
    if (SkippedXml(name)) continue;
    XmlInvalid = false;
    try {
      const TXmlValidationResult r = ValidateXmlFile(dir + name, hooks);
      if (!r.document) {
        error = kNotIdentifiedText;
      } else if (r.hasDtd && !r.valid && XmlInvalid) {
        error = TableText(kErrXmlNotValid, name);
      }
    } catch (...) {
      LogCurrentAppError("TUser.IsValidXMLs");
      error = kCannotLoadXmlText;
    }
  }
}

std::string TUser::ResolveExternalEntity(const std::string& systemId) const {
  std::vector<std::string> dirs;
  for (int i = 0; i < options_->DTDDirs.Count(); ++i) dirs.push_back(options_->DTDDirs.Strings(i));
  return FindInDtdDirs(systemId, dirs);
}

void TUser::OnXMLError(bool warning, const std::string& /*message*/) {
  if (!warning) XmlInvalid = true;
}

}  // namespace kuvo
