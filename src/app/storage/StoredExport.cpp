/*
 * Exports a stored application to the client in two phases. PrepareExport restores the form's
 * stored files from the database into the restore folder, empties the export folder and unpacks
 * the first ZIP found into it. Depending on the stored state, it then either unpacks the receipt
 * and transfer files (state "C") or copies the listed stored files and transfer files beside the
 * package, and stamps the state into internal.xml. SendExport then hands the export folder to the
 * client file by file, or zips it and asks the client to fetch the ZIP. Both server folders are
 * emptied at the start of every export.
 */
#include "StoredExport.h"

#include <cstdio>

#include "AppLog.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "PackageFiles.h"
#include "Pkcs7.h"
#include "StrUtils.h"
#include "User.h"
#include "Variant.h"
#include "Zip.h"

namespace kuvo {

namespace {

constexpr const char* kExportWhere = "ExportStoredApplication";
// ReadApplStatus reads this one and takes the first row's value as a whole string. The second
// query serves ReadStatusAndAttachCount and, through it, PrepareExport and StampPackageStatus.
constexpr const char* kApplStatus =
    "SELECT p.AppStatus FROM PatAppl p JOIN Forms f ON f.ApplSeqNo=p.ApplSeqNo "
    "WHERE (FormID=:FormID)";
constexpr const char* kStatusAndAttachCount =
    "SELECT p.AppStatus, f.AttachCount FROM PatAppl p, Forms f "
    "WHERE (f.ApplSeqNo=p.ApplSeqNo) AND (FormID=:FormID)";

// The transfer files by their stored extension and exported name.
constexpr struct {
  // The extension includes its dot, as ChangeFileExt is given it. The order matters:
  // ExportSentState takes entries 1 and 2 (".sg1", ".zg1") by index and handles ".rpt" separately.
  const char* extension;
  const char* name;
} kTransferFiles[] = {{".rpt", "receipt.dat"}, {".sg1", "header.dat"}, {".zg1", "wasp.dat"}};

// Only a trailing backslash or slash marks a client folder, so "out\pkg.zip" and "" are both
// treated as client files.
bool IsClientFolder(const std::string& target) {
  return !target.empty() && (target.back() == '\\' || target.back() == '/');
}

// The client path up to and with its last separator.
std::string ClientFolderPart(const std::string& target) {
  // For example, "C:\out\pkg.zip" gives "C:\out\", while "pkg.zip" gives "", which
  // ExportStoredApplication still sends as the folder to create.
  const size_t p = target.find_last_of("\\/");
  return p == std::string::npos ? std::string() : target.substr(0, p + 1);
}

void EmptyFolder(const std::string& folder) {
  // An existing folder is handed to DeleteDirTree and a missing one is created, so later copies
  // and extractions start in a folder that exists either way.
  if (IsDirectory(RemoveTrailingDelimiter(folder)))
    DeleteDirTree(folder, false);
  else
    ForceDirectories(folder);
}

// The ZIP of the restored files, "" when none was restored.
std::string RestoreStoredFiles(TUser& user, const std::string& restore, int32_t formId) {
  EmptyFolder(restore);
  // A count of zero or below means nothing was restored. Otherwise the package is the first ZIP
  // that FindFirstZip reports, returned as a full path inside restore.
  if (RestoreFilesFromDatabase(*user.Connection(), restore, formId) <= 0) return "";
  const std::string zip = FindFirstZip(restore);
  return zip.empty() ? "" : restore + zip;
}

void ExportSentState(const std::string& zip, const std::string& exportDir) {
  const std::string rpt = ChangeFileExt(zip, ".rpt");
  if (FileExists(rpt)) {
    // The signed receipt is exported unchanged. Its content is unpacked to a ".rcp" beside the
    // ZIP, extracted into the export folder, and removed before the extraction result is checked.
    CopyFileOverwrite(rpt, exportDir + "receipt.dat");
    const std::string content = ChangeFileExt(zip, ".rcp");
    UnpackSignedFile(rpt, content, true);
    const bool unpacked = ExtractZip(content, exportDir, "");
    std::remove(content.c_str());
    if (!unpacked) throw EEnvironmentError("The receipt's content cannot be unpacked");
  }
  // Sent state: ".sg1" and ".zg1" are each copied under their exported name and then extracted as
  // ZIP archives. A missing file is skipped; one that cannot be extracted throws and ends the
  // export.
  for (const auto& transfer : {kTransferFiles[1], kTransferFiles[2]}) {
    const std::string file = ChangeFileExt(zip, transfer.extension);
    if (!FileExists(file)) continue;
    CopyFileOverwrite(file, exportDir + transfer.name);
    if (!ExtractZip(file, exportDir, "")) throw EEnvironmentError(std::string("The ") + transfer.extension + " file cannot be unpacked");
  }
}

void ExportOtherState(const std::string& zip, const std::string& restore, const std::string& exportDir) {
  // Non-sent state: restored PDF, XML, JPG and TIF files are copied beside the unpacked package.
  // After that, every "*_bo.xml" in the export folder is deleted, whether it was unpacked or
  // copied.
  for (const std::string& name : ListDir(RemoveTrailingDelimiter(restore), "*", true))
    if (IsExportedStoredFile(name)) CopyFileOverwrite(restore + name, exportDir + name);
  DeleteFilesInDir(RemoveTrailingDelimiter(exportDir), "*_bo.xml");
  // All three transfer files are copied as they are, without unpacking, unlike the sent state.
  for (const auto& transfer : kTransferFiles) {
    const std::string file = ChangeFileExt(zip, transfer.extension);
    if (FileExists(file)) CopyFileOverwrite(file, exportDir + transfer.name);
  }
}

// Steps up to the prepared export folder; false when there is nothing to
// export. Errors raise.
bool PrepareExport(TUser& user, const std::string& restore, const std::string& exportDir, int32_t formId) {
  const std::string zip = RestoreStoredFiles(user, restore, formId);
  // The export folder is emptied before the ZIP check, so a form without a stored package leaves
  // it empty.
  EmptyFolder(exportDir);
  if (zip.empty()) {
    LogAppError(kExportWhere, "The form " + std::to_string(formId) + " has no stored package");
    return false;
  }
  if (!ExtractZip(zip, exportDir, "")) {
    LogAppError(kExportWhere, "The stored package of form " + std::to_string(formId) + " cannot be unpacked");
    return false;
  }
  // Without a row these defaults stay. Status ' ' is not "C", so the package takes the non-sent
  // path with whatever files were restored.
  char status = ' ';
  int32_t attachCount = 0;
  ReadStatusAndAttachCount(user, formId, status, attachCount);
  if (UpperCase(std::string(1, status)) == "C")
    ExportSentState(zip, exportDir);
  else
    ExportOtherState(zip, restore, exportDir);
  // Reads the state a second time and writes it with the attachment count into the unpacked
  // internal.xml. Without a row, internal.xml is left unchanged.
  StampPackageStatus(user, exportDir + "internal.xml", formId);
  return true;
}

bool SendExport(TUser& user, const std::string& target, const std::string& exportDir, const std::string& zipName,
                int32_t formId, const std::string& callback) {
  // Folder target: every file directly in the export folder is passed to ReceiveFiles with its
  // server path. The folder is not cleaned or zipped in this case.
  if (IsClientFolder(target)) {
    TStringList files;
    for (const std::string& name : ListDir(RemoveTrailingDelimiter(exportDir), "*", false)) files.Add(exportDir + name);
    user.ReceiveFiles(target, files, callback, true);
    return true;
  }
  const TUserOptions& o = user.Options();
  std::string stored;
  ReadApplStatus(user, formId, stored);
  // The export folder is cleaned before zipping, except when Localize is 3 and the stored state
  // string is exactly "T".
  if (!(o.Localize == 3 && stored == "T")) CleanWorkFolder(exportDir, user.GetLogLevel() > 1, true, true, o.Localize);
  // Any earlier file at zipName is removed first, so a failed ZipFolder leaves no older archive
  // there.
  std::remove(zipName.c_str());
  if (!ZipFolder(zipName, RemoveTrailingDelimiter(exportDir), "*.*", "")) return false;
  // Returning true here only means the receive request was set as output for the client; the file
  // is fetched later.
  user.SetOutput("Client._ReceiveFile",
                 Variant::Array({Variant(target), Variant(zipName), Variant(callback)}));
  return true;
}

}  // namespace

bool IsExportedStoredFile(const std::string& fileName) {
  // The extension is compared upper-cased, so "scan.Pdf" matches, while a name without an
  // extension never does.
  const std::string ext = UpperCase(ExtractFileExt(fileName));
  return ext == ".PDF" || ext == ".XML" || ext == ".JPG" || ext == ".TIF";
}

bool ExportStoredApplication(TUser& user, const std::string& target, const std::string& restoreFolder,
                             const std::string& exportFolder, const std::string& zipName, int32_t formId,
                             const std::string& callback) {
  bool result = false;
  try {
    // The client folder is requested first, even when the export fails afterwards.
    user.SetOutputStr("Client._ForceDirectories", ClientFolderPart(target));
    const std::string restore = AddTrailingDelimiter(restoreFolder);
    const std::string exportDir = AddTrailingDelimiter(exportFolder);
    if (PrepareExport(user, restore, exportDir, formId))
      result = SendExport(user, target, exportDir, zipName, formId, callback);
  } catch (...) {
    LogCurrentAppError(kExportWhere);
    result = false;
  }
  // Every failure, including a caught exception, answers a non-empty callback with "<|>0". On
  // success the callback travels with the files or the ZIP instead.
  if (!result && !callback.empty()) user.SetOutputStr("Client._Callback", callback + "<|>0");
  return result;
}

void ReadApplStatus(TUser& user, int32_t formId, std::string& status) {
  // status is cleared first, so both a missing row and a caught error leave "". Only the first row
  // is read.
  status.clear();
  try {
    std::unique_ptr<TLocalQuery> query = user.Connection()->NewLocalQuery();
    query->SetSQLText(kApplStatus);
    query->ParamByName("FormID").SetAsInteger(formId);
    query->Open();
    if (!query->Eof()) status = query->Fields(0).AsString();
  } catch (...) {
    LogCurrentAppError("ReadApplStatus");
  }
}

bool ReadStatusAndAttachCount(TUser& user, int32_t formId, char& status, int32_t& attachCount) {
  try {
    std::unique_ptr<TLocalQuery> query = user.Connection()->NewLocalQuery();
    query->SetSQLText(kStatusAndAttachCount);
    query->ParamByName("FormID").SetAsInteger(formId);
    query->Open();
    if (query->Eof()) return false;
    const std::string text = query->FieldByName("AppStatus").AsString();
    // An empty state text becomes ' ', the same default the callers start from.
    status = text.empty() ? ' ' : text[0];
    attachCount = query->FieldByName("AttachCount").AsInteger();
    return true;
  } catch (...) {
    LogCurrentAppError("ReadStatusAndAttachCount");
    return false;
  }
}

void StampPackageStatus(TUser& user, const std::string& fileName, int32_t formId) {
  char status = ' ';
  int32_t attachCount = 0;
  if (ReadStatusAndAttachCount(user, formId, status, attachCount))
    SetPackageFormStatus(fileName, status, attachCount);
}

}  // namespace kuvo
