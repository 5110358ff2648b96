// Opening a stored application: its rows, its files restored into the work
// folder, and the document model with its rule state.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "AppLog.h"
#include "AttachManager.h"
#include "DataBaseClass.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "PluginXMLManager.h"
#include "User.h"
#include "Zip.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Fees.h"

namespace kuvo {

namespace {

constexpr const char* kLoadFormRow = "SELECT ApplSeqNo, LastSaved, Description, FilLang FROM Forms WHERE FormID=:FFormID";
constexpr const char* kLoadApplRow = "SELECT AppStatus, RefNo FROM PatAppl WHERE ApplSeqNo=:FSeqNo";

// The total size of the files of a folder.
int64_t FolderFilesSize(const std::string& dir) {
  int64_t total = 0;
  for (const std::string& name : ListDir(RemoveTrailingDelimiter(dir), "*", true)) {
    const int64_t size = FileSizeOf(dir + name);
    if (size > 0) total += size;
  }
  return total;
}

void SetTotalSize(TUser& user) {
  if (!user.AttachManager) user.AttachManager = std::make_unique<TAttachManager>(user);
  user.AttachManager->TotalSize = FolderFilesSize(user.WorkDir);
}

}  // namespace

bool TDataBaseClass::LoadForm(TUser& user) {
  TUserOptions& o = user.Options();
  ApplSeqNo = -1;
  try {
    std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
    query->SetSQLText(kLoadFormRow);
    query->ParamByName("FFormID").SetAsInteger(o.FormID);
    query->Open();
    if (!query->Eof()) {
      ApplSeqNo = query->FieldByName("ApplSeqNo").AsInteger();
      const TField& saved = query->FieldByName("LastSaved");
      LastSaved = saved.IsNull() ? 0 : saved.AsDateTime();
      stored_version_ = opened_version_ = LastSaved;
      version_reopens_ = connection_->Reopens();
      o.TemplateDescription = query->FieldByName("Description").AsString();
      o.ProceedingsLanguage = query->FieldByName("FilLang").AsString();
    }
    query->Close();
    query->SetSQLText(kLoadApplRow);
    query->ParamByName("FSeqNo").SetAsInteger(ApplSeqNo);
    query->Open();
    if (!query->Eof()) {
      const std::string status = query->FieldByName("AppStatus").AsString();
      if (!status.empty()) o.FormState = status[0];
      if (!user.KeepReferenceNumber) o.ReferenceNumber = query->FieldByName("RefNo").AsString();
    }
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.LoadForm");
    return false;
  }
  return RestoreWorkFolder(user);
}

bool TDataBaseClass::RestoreStoredFiles(TUser& user, const std::string& tempDir) {
  if (IsDirectory(RemoveTrailingDelimiter(tempDir))) {
    DeleteDirTree(tempDir, false);
  } else if (!ForceDirectories(tempDir)) {
    RestoreFault = RestoreFaultOfErrno(errno);
    LogAppError("TDataBaseClass.RestoreWorkFolder", "The folder " + tempDir + " cannot be made");
    return false;
  }
  // A form never saved has no stored files: nothing to restore. A stored
  // file that cannot be written back leaves an application that is not the
  // stored one: the load fails.
  TRestoreFault fault = TRestoreFault::kNone;
  const int32_t stored = RestoreFilesFromDatabase(*connection_, tempDir, user.Options().FormID, &fault);
  if (fault == TRestoreFault::kNone) return true;
  RestoreFault = fault;
  LogAppError("TDataBaseClass.RestoreWorkFolder", "The stored files of form " + std::to_string(user.Options().FormID) +
                                                      " (" + std::to_string(stored) + ") cannot all be restored");
  return false;
}

bool TDataBaseClass::RestoreWorkFolder(TUser& user) {
  RestoreFault = TRestoreFault::kNone;
  const std::string& work = user.WorkDir;
  const std::string temp = work + "Temp/";
  try {
    user.OwnWorkDir();  // never a folder relative to the current one
    const auto fail = [&](TRestoreFault fault, const std::string& message) {
      RestoreFault = fault;
      LogAppError("TDataBaseClass.RestoreWorkFolder", message);
      DeleteDirTree(temp, true);
      return false;
    };
    if (!RestoreStoredFiles(user, temp)) {
      DeleteDirTree(temp, true);
      return false;
    }
    const std::string zip = FindFirstZip(temp);
    if (zip.empty()) return true;
    const std::string packed = work + zip;
    std::remove(packed.c_str());
    if (std::rename((temp + zip).c_str(), packed.c_str()) != 0)
      return fail(RestoreFaultOfErrno(errno), "The stored package " + zip + " cannot be moved into " + work);
    // The errno of a failed write tells a full disk or a lack of descriptors
    // from an archive that does not unpack.
    errno = 0;
    const bool unpacked = ExtractZip(packed, work, "");
    const int unpackError = errno;
    std::remove(packed.c_str());
    if (!unpacked) {
      const TRestoreFault fault = RestoreFaultOfErrno(unpackError);
      return fail(fault == TRestoreFault::kOther ? TRestoreFault::kDamaged : fault,
                  "The stored package " + zip + " cannot be unpacked");
    }
    for (const std::string& name : ListDir(RemoveTrailingDelimiter(temp), "*", true)) {
      std::error_code error;
      std::filesystem::copy_file(temp + name, work + name, std::filesystem::copy_options::overwrite_existing, error);
      if (error)
        return fail(RestoreFaultOfErrno(error.value()),
                    "The stored file " + name + " cannot be copied into " + work + ": " + error.message());
    }
    DeleteDirTree(temp, true);
    SetTotalSize(user);
    return LoadApplicationState(user);
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.RestoreWorkFolder");
    if (RestoreFault == TRestoreFault::kNone) RestoreFault = TRestoreFault::kOther;
    return false;
  }
}

namespace {

// The model's state from the stored rule state; false when there is none or
// it does not load (the model is then spoilt and made anew by the caller).
bool LoadRuleState(TUser& user, const std::string& stateFile) {
  if (!FileExists(stateFile)) return false;
  try {
    return user.Factory->LoadCompiledForm(stateFile);
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.LoadApplicationState");
    return false;
  }
}

// A fresh model from the rule file and the work folder's package.
bool LoadFromPackage(TUser& user) {
  user.CreateDocumentModel();
  user.FreshModel = true;
  const std::string ruleFile = user.RuleFileName();
  try {
    if (!FileExists(ruleFile) || !user.Factory->LoadCompiledForm(ruleFile)) return false;
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.LoadApplicationState");
    return false;
  }
  To3Application& app = *user.Application;
  bool result = true;
  try {
    user.SetRuntimeVariables();
    std::string error;
    user.XMLManager->ImportFolder(user, user.WorkDir, error);
    if (!error.empty()) result = false;
    if (result) {
      error = app.LoadFromXMLFile(user.WorkDir + "load_data.xml", true);
      if (!error.empty()) result = false;
    }
    if (!result) LogAppError("TDataBaseClass.LoadApplicationState", error);
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.LoadApplicationState");
    result = false;
  }
  const TUserOptions& o = user.Options();
  if (To3Fees* fees = app.Fees()) fees->SetAmountsAssigned(false);
  user.RecalculateRuleProperties();
  if (To3Fees* fees = app.Fees()) fees->RecalculateAmounts();
  app.SetReferenceNumber(o.ReferenceNumber);
  app.SetLanguage(o.ProceedingsLanguage);
  app.SetSoftwareVersion(o.SoftwareVersion);
  app.SetFormBuild(o.FormBuild);
  return result;
}

}  // namespace

bool TDataBaseClass::LoadApplicationState(TUser& user) {
  // The back office loads before any model exists.
  if (!user.Application || !user.Factory) user.CreateDocumentModel();
  bool result = true;
  if (LoadRuleState(user, user.WorkDir + RuleStateName(user.Options().ProceedingsLanguage)))
    user.StateRestored = true;
  else
    result = LoadFromPackage(user);
  user.SetRuntimeVariables();
  return result;
}

}  // namespace kuvo
