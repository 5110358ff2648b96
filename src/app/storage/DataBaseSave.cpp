// The save of an application: rows, application XML, output documents, rule
// state and the stored package, in the "Edit" transaction; then the state
// letter and the client's message.
#include <sys/stat.h>

#include <ibase.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "AppLog.h"
#include "ApplicationLogger.h"
#include "DataBaseClass.h"
#include "DatabaseWatch.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "MessageBox.h"
#include "PackageFiles.h"
#include "PluginXMLManager.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "XMLFileManager.h"
#include "Zip.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Fees.h"

namespace kuvo {

namespace {

constexpr const char* kWhere = "TDataBaseClass.SaveForm";

void DeleteFiles(const std::vector<std::string>& files) {
  for (const std::string& file : files) std::remove(file.c_str());
}

// Whether the archive holds every listed file whole: an entry of its bare
// name with its size. "" when it does, else the bare name of the first
// file it lacks (or holds cut).
std::string FileMissingFromArchive(const std::string& zip, const TStringList& files) {
  TStringList names;
  TStringList details;
  ListZipEntries(zip, names, &details);
  std::map<std::string, std::string> sizes;  // entry name -> uncompressed size
  for (int i = 0; i < names.Count() && i < details.Count(); ++i) {
    const std::string& line = details.Strings(i);
    sizes[names.Strings(i)] = line.substr(line.rfind(';') + 1);
  }
  for (int i = 0; i < files.Count(); ++i) {
    const std::string& path = files.Strings(i);
    if (path == zip) continue;
    const std::string name = ExtractFileName(path);
    struct stat st {};
    const auto entry = sizes.find(name);
    if (::stat(path.c_str(), &st) != 0 || entry == sizes.end() || entry->second != std::to_string(st.st_size))
      return name;
  }
  return "";
}

}  // namespace

struct TDataBaseClass::TSaveRun {
  bool own = false;             // the save started the edit
  int32_t savedSeqNo = -1;      // ApplSeqNo before the save
  bool outputFailed = false;    // the output documents could not be made
  bool outputAccepted = false;  // the user chose to keep a save without them
  std::string& error;
  bool commitUnknown = false;   // the commit got no answer (CommitSave)
};

void TDataBaseClass::PrepareHiddenSave(TUser& user) {
  if (!user.CopyMode && !user.Hidden) return;
  if (user.Application) {
    if (To3Fees* fees = user.Application->Fees()) {
      fees->SetAmountsAssigned(false);
      if (!user.Application->RecalculateFeesOnLoad()) fees->RecalculateAmounts();
    }
  }
  if (user.ValidationsManager) {
    user.ValidationsManager->SetRefreshEnabled(true);
    user.ValidationsManager->Update();
  }
}

TSaveOutcome TDataBaseClass::SaveForm(TUser& user, std::string& error, bool outputAccepted) {
  error.clear();
  // Every road to a save passes here: a session that may not change the
  // stored application stores nothing (the caller's clean-up follows).
  if (!user.StoreRefusal().empty()) {
    user.SessionMayStore(kWhere, false);  // the log line
    error = user.DictionaryWord(kSaveRefusedKey, kSaveRefusedText);
    return TSaveOutcome::kFailed;
  }
  // A save whose outcome is still to be told is told before this one
  // changes the stored row.
  TellUnknownSave(user, true);
  const uint64_t timeOuts = connection_->TimeOuts();
  const bool own = !connection_->InEdit();
  const TSaveMark mark = MarkSave();
  TSaveRun run{false, ApplSeqNo, false, outputAccepted, error};
  TSaveOutcome outcome = SaveGuarded(user, run);
  // In an edit of its own, a save that met a lost connection runs again
  // once; a caller's edit is the caller's to run again.
  if (own && outcome == TSaveOutcome::kFailed && MayRunAgain(mark)) {
    error.clear();
    TSaveRun again{false, ApplSeqNo, false, outputAccepted, error};
    outcome = SaveGuarded(user, again);
    run.commitUnknown = again.commitUnknown;
  }
  // A step that met the database's time-out, or its hold-off after one,
  // says so, whichever step it was (a store, a deletion, a lock proof),
  // unless the commit's outcome is what is not known.
  if (outcome == TSaveOutcome::kFailed && connection_->TimeOuts() != timeOuts && !run.commitUnknown)
    error = connection_->TimeOutText();
  return outcome;
}

TDataBaseClass::TSaveMark TDataBaseClass::MarkSave() const { return {commits_sent_, connection_->TimeOuts()}; }

bool TDataBaseClass::MayRunAgain(const TSaveMark& mark) const {
  if (!connection_->Lost() || commits_sent_ != mark.commits || connection_->TimeOuts() != mark.timeOuts) return false;
  LogAppError(kWhere, "The save found the database connection lost before its commit was sent (the server rolled "
                      "back what it began): it runs again on a new connection.");
  return true;
}

TSaveOutcome TDataBaseClass::SaveGuarded(TUser& user, TSaveRun& run) {
  std::string& error = run.error;
  try {
    if (connection_->InEdit()) {
      ApplicationLogger().Log(kLogEvents, std::string("An information message occured in ") + kWhere +
                                              ". Message: Outer transaction.");
    } else {
      connection_->StartEdit();
      run.own = true;
    }
    // The lock is proved inside the save's own transaction: no other
    // session takes it between the proof and the commit.
    if (!user.SessionMayStore(kWhere, false)) {
      error = user.DictionaryWord(kSaveRefusedKey, kSaveRefusedText);
      EndOwnEdit(run.own, false);
      return TSaveOutcome::kFailed;
    }
    PrepareHiddenSave(user);
    return SaveSteps(user, run);
  } catch (const EStoredVersionReplaced& e) {
    // Nothing of it may be stored, whoever began the edit; the edit holds
    // the lock row, which giving the lock up deletes.
    error = e.what();
    ApplSeqNo = run.savedSeqNo;
    try {
      connection_->RollbackEdit();
    } catch (...) {
      LogCurrentAppError(kWhere);
    }
    user.FormReplaced(user.Options().FormID);
    return TSaveOutcome::kFailed;
  } catch (...) {
    // Nothing of a save that broke off stays: the message tells the caller.
    error = CurrentExceptionMessage();
    if (error.empty()) error = "The application could not be saved.";
    LogAppError(kWhere, error);
    // The client reads the file's name only; the log keeps the work folder.
    error = ReplaceAll(error, user.WorkDir, "");
    ApplSeqNo = run.savedSeqNo;
    EndOwnEdit(run.own, false);
    return TSaveOutcome::kFailed;
  }
}

bool TDataBaseClass::GenerateOutput(TUser& user) {
  const TUserOptions& o = user.Options();
  To3Application& app = *user.Application;
  try {
    TPluginXMLManager manager;
    TOutputResult output = manager.GenerateOutputDocuments(app, o.XalanCommand, user.OwnWorkDir(), o.FormState,
                                                           CountAttachments(user));
    if (output.Failed()) {
      LogAppError(kWhere, output.message);
      return false;
    }
    if (app.DraftMode()) return true;
    TRenderResult rendered;
    RenderPdfDocuments(user.WorkDir, o.FOPCommand, GetAppConfigDir() + "xfo", "", o.DTDDirs, user.GetLogLevel() > 1,
                       false, o.Localize, &rendered);
    if (rendered.failed > 0) {
      LogAppError(kWhere, std::to_string(rendered.failed) + " document(s) could not be rendered");
      return false;
    }
    return true;
  } catch (...) {
    LogCurrentAppError(kWhere);
    return false;
  }
}

TSaveOutcome TDataBaseClass::SaveSteps(TUser& user, TSaveRun& run) {
  TUserOptions& o = user.Options();
  if (!user.Application) throw ELogicError("No application to save");
  To3Application& app = *user.Application;
  const std::string& work = user.OwnWorkDir();
  const std::string appXml = work + ApplicationXmlName();

  o.FormID = UpdateApplication(user);
  app.SetReferenceNumber(o.ReferenceNumber);
  app.SaveToXMLFile(app, appXml, false);
  const std::vector<std::string> dtdCopies = CopyDTDFiles(o.DTDDirs, work);
  run.outputFailed = !GenerateOutput(user);
  if (run.outputFailed && run.outputAccepted)
    LogAppError(kWhere, "Saved without the output documents that could not be made, as the user chose.");
  else if (run.outputFailed)
    run.error = user.DictionaryWord(kAnnexFailedKey, kAnnexFailedText);
  DeleteFiles(dtdCopies);
  if (user.Factory) user.Factory->SaveCompiledForm(work + RuleStateName(o.ProceedingsLanguage));

  if (run.error.empty() && FileExists(appXml) && !CheckPackageFiles(work, app.DraftMode())) {
    run.error = user.DictionaryWord(kDocumentsMissingKey, kDocumentsMissingText);
    ApplSeqNo = run.savedSeqNo;
    EndOwnEdit(run.own, false);
    return TSaveOutcome::kFailed;
  }
  // After a failed generation the package list may be stale: cleaning
  // against it could delete attached files. The folder is checked again
  // before it is cleaned and before it is packed.
  user.OwnWorkDir();
  if (!run.outputFailed) CleanWorkFolder(work, user.GetLogLevel() > 1, false, false, o.Localize);
  user.OwnWorkDir();

  const std::string zip = work + PackageZipName(work);
  std::remove(zip.c_str());
  TStringList files;
  for (const std::string& name : ListDir(RemoveTrailingDelimiter(work), "*", true))
    if (!SameText(name, "data.xml")) files.Add(work + name);
  // Only a complete package replaces the stored one; a write failure is
  // no warning the user could answer with "save anyway".
  if (std::string why = WritePackage(user, zip, files); !why.empty()) {
    run.error = std::move(why);
    LogAppError(kWhere, run.error);
    ApplSeqNo = run.savedSeqNo;
    EndOwnEdit(run.own, false);
    return TSaveOutcome::kFailed;
  }

  // The new files never join old ones that stayed.
  if (!DeleteFilesFromDatabase(*connection_, o.FormID))
    throw std::runtime_error("The stored files of the application could not be replaced.");
  const std::string internal = work + "internal.xml";
  if (SaveType == kSaveTemplate || (SaveType == kSavePlain && o.FormState == 'T' && FileExists(internal)))
    WriteXmlTagText(internal, "template-desription", "", o.TemplateDescription);
  std::string storeError;
  user.OwnWorkDir();  // what is stored comes from the session's own folder
  // A package that could not be stored outweighs a warning.
  if (!StorePackage(user, zip, storeError)) run.error = storeError;

  if (run.error.empty()) {
    if (!run.own) return TSaveOutcome::kSaved;  // the owner commits (CommitSave), then FinishSave
    try {
      CommitSave(user);
    } catch (...) {
      run.commitUnknown = SaveOutcomeUnknown();
      throw;
    }
    FinishSave(user);
    return TSaveOutcome::kSaved;
  }
  LogAppError(kWhere, run.error);
  EndOwnEdit(run.own, false);
  return run.outputFailed && storeError.empty() ? TSaveOutcome::kWarning : TSaveOutcome::kFailed;
}

std::string TDataBaseClass::WritePackage(TUser& user, const std::string& zip, const TStringList& files) {
  TZipFailure failure;
  std::string missing;
  if (ZipFileList(zip, files, &failure)) {
    missing = FileMissingFromArchive(zip, files);
    if (missing.empty()) return "";
    LogAppError(kWhere, "The package " + zip + " lacks " + missing + " or holds it cut.");
  } else {
    LogAppError(kWhere, "The package " + zip + " could not be written: " + failure.message);
  }
  std::remove(zip.c_str());  // no broken package stays behind
  const std::string file = ExtractFileName(failure.file.empty() ? zip : failure.file);
  std::string text;
  switch (failure.error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      text = user.DictionaryWord(kPackageNoSpaceKey, kPackageNoSpaceText);
      break;
    case EMFILE:
    case ENFILE:
      text = user.DictionaryWord(kPackageNoFilesKey, kPackageNoFilesText);
      break;
    case ENOMEM:
      text = user.DictionaryWord(kPackageNoMemoryKey, kPackageNoMemoryText);
      break;
    default:
      text = user.DictionaryWord(kPackageFailedKey, kPackageFailedText);
      break;
  }
  try {
    return FormatWithArgs(text, {Variant(missing.empty() ? file : missing)});
  } catch (...) {
    LogCurrentAppError(kWhere);  // a translation whose placeholders do not fit
    return text;
  }
}

bool TDataBaseClass::StorePackage(TUser& user, const std::string& zipFile, std::string& error) {
  const std::string appXmlName = ApplicationXmlName();
  const struct {
    std::string file;
    int32_t kind;
    std::string message;
  } stores[] = {
      {zipFile, kStoredPackageZip, "Database error: Cann't put Zip to database"},
      {user.WorkDir + "internal.xml", kStoredInternalXml, "Database error: Cann't put internal.xml to database"},
      {user.WorkDir + appXmlName, kStoredApplicationXml, "Database error: Cann't put " + appXmlName + " to database"},
  };
  for (const auto& store : stores) {
    bool stored = false;
    try {
      stored = StoreFileInDatabase(*connection_, store.file, user.Options().FormID, store.kind);
    } catch (const EDatabaseError& e) {
      LogCurrentAppError(kWhere);
      // A time-out, or want of memory, says so, not that the file could not
      // be put.
      if (e.GdsCode() == isc_cancelled || e.GdsCode() == isc_virmemexh) {
        error = e.what();
        return false;
      }
    } catch (...) {
      LogCurrentAppError(kWhere);
    }
    if (!stored) {
      error = store.message;
      return false;
    }
  }
  return true;
}

void TDataBaseClass::CommitSave(TUser& user) {
  ++commits_sent_;
  try {
    connection_->CommitEdit();
    unknown_save_.formId = -1;
  } catch (const EDatabaseError& e) {
    // The commit may have reached the server before the answer was lost
    // (a server that resumes stores it): neither "stored" nor "cancelled".
    if (!e.ConnectionLost()) throw;
    unknown_save_.formId = user.Options().FormID;
    unknown_save_.lastSaved = LastSaved;
    LogAppError(kWhere, std::string("The commit of the save of form ") + std::to_string(unknown_save_.formId) +
                            " got no answer; whether it was stored is checked later. " + e.what());
    const std::string seconds = std::to_string((DatabaseRequestTimeout().count() + 999) / 1000);
    throw EDatabaseError(ReplaceAll(user.DictionaryWord(kSaveUnknownKey, kSaveUnknownText), "%s", seconds),
                         e.GdsCode(), true);
  }
}

void TDataBaseClass::FinishSave(TUser& user) {
  TUserOptions& o = user.Options();
  stored_version_ = LastSaved;
  version_reopens_ = connection_->Reopens();
  // The save was stored under the proved lock; a lock that another holder
  // took afterwards leaves the session read-only with the box. A database
  // that did not answer the write says nothing about the lock, which stays
  // this session's row: the box says the save was stored, and the lock is
  // taken again after the next event once the database answers.
  if (SaveType != kSaveSubmit && user.HoldsFormLock(o.FormID) &&
      !user.LockForm(o.FormID, o.FormType, kEditDraftOperation, o.ReferenceNumber)) {
    if (user.LockUnanswered()) {
      const std::string seconds = std::to_string((DatabaseRequestTimeout().count() + 999) / 1000);
      const std::string text = user.DictionaryWord(kRelockUnansweredKey, kRelockUnansweredText);
      user.ShowMessage("", "Warning", ReplaceAll(text, "%s", seconds), "0", "&OK", "", 0x01);
    } else {
      user.FormLockLost(o.FormID);
    }
  }
  const char before = o.FormState;
  switch (SaveType) {
    case kSaveDraft: o.FormState = 'F'; break;
    case kSaveTemplate:
    case kSaveNewForm: o.FormState = 'T'; break;
    case kSaveSignReady:
    case kSaveSubmit: o.FormState = 'S'; break;
    default: break;
  }
  int32_t code = 1;
  if (SaveType == kSaveDraft || (SaveType == kSavePlain && before == 'F'))
    code = 3;
  else if (SaveType == kSaveSignReady || SaveType == kSaveSubmit)
    code = 4;
  user.SetOutput("Client._Message",
                 Variant::Array({Variant(std::string()), Variant(o.UserParam), Variant(o.LocalParentID),
                                 Variant(o.Localize * 100 + code), Variant(std::string()), Variant(uint8_t{3})}));
}

}  // namespace kuvo
