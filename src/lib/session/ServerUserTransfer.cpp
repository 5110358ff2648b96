// The session's file transfer: downloads (IGetFile), uploads (ISetFile), the
// XML download and list transfers. IGetFile and ISetFile hold the session lock
// and call DoGetFile and DoSetFile; everything here runs under that lock.
#include <algorithm>

#include "Base64.h"
#include "Errors.h"
#include "FileTransfer.h"
#include "FileUtils.h"
#include "FormDescription.h"
#include "Resources.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "SessionSettings.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr std::string_view kSnil = "snil";
constexpr std::string_view kOnSendFiles = "ServerUser_OnSendFiles";

bool IsPathType(const std::string& type) {
  return type == "FILE" || type == "XML" || type == "PART" || type == "BPART";
}

bool IsNameType(const std::string& type) {
  return type == "FORM" || type == "JFORM" || type == "IMAGE" || type == "JIMAGE";
}

// A form file that the client names with its extension: a bare name in the
// config folder's "tfm" folder; "" when there is none.
std::string NamedFormFile(const std::string& fileName) {
  std::string path = GetAppConfigDir() + "tfm/" + fileName;
  return FileExists(path) ? path : "";
}

std::string ResourceBytes(const std::string& resName, bool& found) {
  std::string bytes;
  found = GetResourceStream(resName, bytes);
  return bytes;
}

void LogSent(TServerUser& user, const std::string& caption, const std::string& result) {
  if (user.WantsLog(kLogObjects)) user.Log(kLogObjects, caption, result + "\r\n");
  user.Log(kLogEvents, caption, "");
}

std::string SendForm(TServerUser& user, const std::string& fileName) {
  user.Log(kLogEvents, "Sent form: " + fileName, "");
  TServerApplication* app = ServerApplication();
  if (!app) return std::string(kSnil);
  std::string file = fileName.find('.') != std::string::npos ? NamedFormFile(fileName) : user.FormFileName(fileName);
  if (!file.empty() && FileExists(file)) return app->TranslateForm(user, FormFileText(ReadWholeFile(file)), file);
  bool found = false;
  std::string bytes = ResourceBytes(fileName + "_tfm", found);
  if (!found) return std::string(kSnil);
  return app->TranslateForm(user, FormFileText(bytes), fileName + "_tfm");
}

std::string SendJavaForm(TServerUser& user, const std::string& fileName) {
  user.Log(kLogEvents, "Sent java form: " + fileName, "");
  TServerApplication* app = ServerApplication();
  if (!app) return std::string(kSnil);
  std::string file = fileName.find('.') != std::string::npos ? NamedFormFile(fileName)
                                                              : GetAppConfigDir() + "tfm/" + fileName + ".xml";
  if (!file.empty() && FileExists(file)) return app->TranslateXmlForm(user, ReadWholeFile(file), file);
  bool found = false;
  std::string bytes = ResourceBytes(fileName + "_xml", found);
  if (!found) return std::string(kSnil);
  return app->TranslateXmlForm(user, bytes, fileName + "_xml");
}

// Whether a client-named file may be sent whole: one above the limit would be
// read into memory at once, so the client must ask for it in chunks.
bool FitsWholeDownload(const std::string& file, const std::string& type) {
  const int64_t limit = ReadSessionSettings().file_download_limit;
  const int64_t size = RegularFileSize(file);
  if (size <= limit) return true;
  LogExtendedError("An attempt to get file " + CapClientText(file) + " of type " + CapClientText(type) + " (" + std::to_string(size) +
                   " bytes) beyond the limit of " + std::to_string(limit) +
                   " bytes for whole files; larger files go with the chunked types BPART and PART");
  return false;
}

// The internal result of a whole-file download left open for the transport
// to write from the file (TServerUser::FileReplyTarget).
constexpr std::string_view kFileReply = "file_reply";

// Opens a whole file for the transport when it writes downloads from the
// file, the file is not empty and the session log does not take the text.
bool OpenForReply(TServerUser& user, const std::string& file) {
  std::shared_ptr<TFileReplySource>* target = user.FileReplyTarget();
  if (!target || user.WantsLog(kLogObjects) || RegularFileSize(file) <= 0) return false;
  *target = TFileReplySource::Open(file);
  return true;
}

// "IMAGE", "TREE" and "FILE": the file's bytes; an image also from the resources.
std::string SendBinary(TServerUser& user, const std::string& type, const std::string& fileName,
                       const std::string& resolved) {
  std::string file;
  if (type == "IMAGE") file = user.ImageFileName(fileName);
  if (type == "TREE") file = ExtractFilePath(GetExeName()) + "tree.dat";
  if (type == "FILE") file = resolved;
  if (type == "FILE" && !FitsWholeDownload(file, type)) return std::string(kPartSnil);
  std::string result;
  if (type == "FILE" && !file.empty() && FileExists(file) && OpenForReply(user, file)) {
    user.Log(kLogEvents, "Sent image: " + fileName + " " + file, "");
    return std::string(kFileReply);
  }
  if (!file.empty() && FileExists(file)) {
    result = FileToBase64(file);
  } else if (type == "IMAGE") {
    bool found = false;
    std::string bytes = ResourceBytes(fileName + "_png", found);
    if (found) result = StringToBase64(bytes);
  }
  LogSent(user, "Sent image: " + fileName + " " + file, result);
  return result;
}

std::string SendGif(TServerUser& user, const std::string& fileName) {
  std::string file = GetAppConfigDir() + "img/" + fileName + ".gif";
  std::string result = FileExists(file) ? FileToBase64(file) : std::string(kSnil);
  LogSent(user, "Sent GIF image: " + fileName + " " + file, result);
  return result;
}

std::string SendXml(TServerUser& user, const std::string& resolved, const std::string& path) {
  if (!FileExists(resolved)) return "";
  if (!FitsWholeDownload(resolved, "XML")) return std::string(kPartSnil);
  if (!SameText(ExtractFileExt(resolved), ".xml") && OpenForReply(user, resolved)) {
    user.Log(kLogEvents, "Sent XML: " + path, "");
    return std::string(kFileReply);
  }
  std::string result =
      SameText(ExtractFileExt(resolved), ".xml") ? user.GetXMLFile(resolved) : FileToBase64(resolved);
  user.Log(kLogEvents, "Sent XML: " + path, "");
  return result;
}

std::string SendChunk(TServerUser& user, const std::string& type, const std::string& resolved,
                      const std::string& path) {
  TTransferTable& table = user.DownloadStreams();
  if (type == "BPART") {
    user.Log(kLogEvents, "Sent file: " + path, "");
    table.Put(resolved, TTransferFile::OpenRead(resolved));  // a running download starts again
  }
  TTransferFile* file = table.Find(resolved);
  if (!file) return std::string(kPartSnil);
  int64_t count = DownloadChunkSize(file->Size() - file->Position(), MemAvailableBytes());
  std::string bytes;
  file->ReadAppend(count, bytes);
  const bool empty = file->Size() == 0;
  if (file->Position() >= file->Size()) table.Remove(resolved);
  if (empty) return "sizezero";
  std::string result;
  TEncoderMIME().EncodeAppend(bytes, result);
  return result;
}

std::string GetByType(TServerUser& user, const std::string& type, const std::string& fileName,
                      const std::string& resolved, const std::string& path) {
  if (type == "FORM") return SendForm(user, fileName);
  if (type == "JFORM") return SendJavaForm(user, fileName);
  if (type == "IMAGE" || type == "TREE" || type == "FILE") return SendBinary(user, type, fileName, resolved);
  if (type == "XML") return SendXml(user, resolved, path);
  if (type == "BPART" || type == "PART") return SendChunk(user, type, resolved, path);
  if (type == "JIMAGE") return SendGif(user, fileName);
  return std::string(kSnil);
}

}  // namespace

// ---- downloads -----------------------------------------------------------------------------------

std::string TServerUser::DoGetFile(const std::string& fileName, const std::string& fileType,
                                   const std::string& path) {
  const std::string type = UpperCase(fileType);
  std::string resolved;
  bool refused = false;
  if (IsPathType(type)) {
    std::optional<std::string> confined = ConfineDownloadPath(*this, path);
    refused = !confined;
    if (confined) resolved = *confined;
  } else if (IsNameType(type)) {
    // Names of forms and images are bare names looked up in their folders.
    refused = !fileName.empty() && !IsBareFileName(fileName);
  }
  if (refused) {
    LogExtendedError("An attempt to get file " + CapClientText(fileName) + " of type " + CapClientText(fileType) +
                     ". Path: " + CapClientText(path));
    return std::string(kSnil);
  }
  std::string result;
  try {
    result = GetByType(*this, type, fileName, resolved, path);
  } catch (...) {
    LogSessionError("TServerUser.IGetFile", CurrentExceptionMessage());
    result = kSnil;
  }
  if (result == kFileReply) return "";
  if (result == kPartSnil) return std::string(kSnil);
  if (result.empty()) result = kSnil;
  if (result == kSnil) Log(kLogError, "", "Can not found file - " + CapClientText(fileName) + " , type - " + CapClientText(fileType));
  return result;
}

std::string TServerUser::GetXMLFile(const std::string& path) {
  Log(kLogObjects, "Getting XML file " + CapClientText(path), "");
  std::string prefix = "http://localhost/dtd/";
  if (TServerApplication* app = ServerApplication())
    prefix = "http://" + app->HostAddress() + ":" + app->WebPort() + "/dtd/";
  try {
    return StringToBase64(RewriteXmlDoctype(path, prefix));
  } catch (...) {
    LogSessionError("TServerUser.GetXMLFile", CurrentExceptionMessage());
  }
  return std::string(kSnil);
}

// ---- uploads -------------------------------------------------------------------------------------

namespace {

void CheckUploadSize(size_t dataSize, int64_t sizeBefore) {
  if (dataSize > kMaxUploadDataText)
    throw EKuvoError("Upload chunk exceeds the limit of " + std::to_string(kMaxUploadDataText) + " characters");
  if (sizeBefore + static_cast<int64_t>(dataSize / 4 * 3) > kMaxUploadFileBytes)
    throw EKuvoError("Upload exceeds the limit of " + std::to_string(kMaxUploadFileBytes) + " bytes");
}

// Whether the work folder may grow by `delta` bytes (negative when a file is
// replaced by a smaller one); logs the refusal.
bool WithinQuota(TServerUser& user, int64_t delta, const std::string& type, const std::string& resolved) {
  const int64_t quota = ReadSessionSettings().session_folder_quota;
  const TServerUser::TFolderRoom room = user.ReserveWorkFolderBytes(delta, quota);
  if (room == TServerUser::TFolderRoom::kFits) return true;
  const std::string attempt = "An attempt to set file " + CapClientText(resolved) + " of type " + CapClientText(type);
  if (room == TServerUser::TFolderRoom::kBeyondQuota) {
    LogExtendedError(attempt + " beyond the work folder quota of " + std::to_string(quota) + " bytes");
  } else {
    LogExtendedError(attempt + " beyond the temp folder's share of " + std::to_string(TempSpaceAddressLimit()) +
                     " bytes per address and " + std::to_string(TempSpaceLimit()) + " bytes in all");
  }
  return false;
}

// A whole file at once: the data is decoded before the file is touched, and
// the new file takes the old one's place only once it is written whole, so
// bad data or a failed write leaves an existing file as it was.
std::string SetWholeFile(TServerUser& user, const std::string& data, const std::string& resolved) {
  if (UpperCase(data) == "SNIL") return "Cancel";
  try {
    CheckUploadSize(data.size(), 0);
    std::string bytes = Base64ToString(data);
    int64_t delta = static_cast<int64_t>(bytes.size()) - RegularFileSize(resolved);
    if (!WithinQuota(user, delta, "FILE", resolved)) return "Cancel";
    std::unique_ptr<TTransferFile> file = TTransferFile::CreateReplacing(resolved);
    file->Append(bytes);
    file->Commit();
    return "Ok";
  } catch (...) {
    LogSessionError("TServerUser.ISetFile", CurrentExceptionMessage());
  }
  return "Cancel";
}

std::string SetChunk(TServerUser& user, const std::string& data, const std::string& type,
                     const std::string& resolved) {
  if (SameText(data, "SNIL")) return "Cancel";
  try {
    TTransferTable& table = user.UploadStreams();
    TTransferFile* file = table.Find(resolved);
    if (type != "PARTSTART" && !file) throw EKuvoError("Can't find file beginning");
    if (!file && table.IsFull())
      throw EKuvoError("Too many open file transfers (" + std::to_string(kMaxOpenTransfers) + ")");
    CheckUploadSize(data.size(), type == "PARTSTART" || !file ? 0 : file->Size());
    std::string bytes = Base64ToString(data);
    // A start replaces what the file held.
    int64_t replaced = type != "PARTSTART" ? 0 : file ? file->Size() : RegularFileSize(resolved);
    if (!WithinQuota(user, static_cast<int64_t>(bytes.size()) - replaced, type, resolved)) return "Cancel";
    // The chunks go to a new file that replaces the old one after the last
    // chunk; a start again begins a new one, and a failure on the way leaves
    // the old file as it was. A chunk that could not be written may be sent
    // again: the upload goes on from where that chunk began.
    if (type == "PARTSTART") file = table.Put(resolved, TTransferFile::CreateReplacing(resolved));
    file->Append(bytes);
    if (type == "PARTEND") {
      try {
        file->Commit();
      } catch (...) {
        table.Remove(resolved);  // the upload is over, and gone
        throw;
      }
      table.Remove(resolved);
    }
    return "Ok";
  } catch (...) {
    std::string message = CurrentExceptionMessage();
    LogSessionError("TServerUser.ISetFile", message);
    return message;
  }
}

}  // namespace

std::string TServerUser::DoSetFile(const std::string& data, const std::string& fileType, const std::string& path) {
  // The data is logged by its size only: uploads carry the users' documents.
  Log(kLogObjects, "ISetFile " + std::to_string(data.size()) + " characters, type: " + CapClientText(fileType) +
                           ", path: " + CapClientText(path),
      "");
  std::optional<std::string> resolved = ConfineUploadPath(*this, path);
  if (!resolved) {
    LogExtendedError("An attempt to set file (" + std::to_string(data.size()) + " characters) of type " +
                     CapClientText(fileType) + ". Path: " + CapClientText(path));
    return std::string(kSnil);
  }
  // The type is where its text stands in the list of types.
  switch (Pos(" " + UpperCase(fileType) + " ", " FILE PARTSTART PART PARTEND ")) {
    case 1: return SetWholeFile(*this, data, *resolved);
    case 6: return SetChunk(*this, data, "PARTSTART", *resolved);
    case 16: return SetChunk(*this, data, "PART", *resolved);
    case 21: return SetChunk(*this, data, "PARTEND", *resolved);
    default: return "";
  }
}

void TServerUser::FreeStreams(TTransferTable& table) { table.FreeAll(); }

TServerUser::TFolderRoom TServerUser::ReserveWorkFolderBytes(int64_t bytes, int64_t quota) {
  if (work_folder_.empty()) return TFolderRoom::kBeyondQuota;
  work_folder_charge_.SetAddress(PeerAddress());
  // The running count misses what handlers wrote or removed meanwhile, so
  // the folder is measured again whenever the count would pass the quota or
  // the temp folder's bounds.
  bool measured = false;
  auto measure = [&] {
    work_folder_bytes_ = FolderBytes(work_folder_) + upload_streams_.Bytes();
    work_folder_charge_.Set(work_folder_bytes_);
    measured = true;
  };
  if (work_folder_bytes_ < 0 || work_folder_bytes_ + bytes > quota) measure();
  while (true) {
    if (work_folder_bytes_ + bytes > quota) return TFolderRoom::kBeyondQuota;
    const int64_t after = std::max<int64_t>(0, work_folder_bytes_ + bytes);
    if (work_folder_charge_.Resize(after)) {
      work_folder_bytes_ = after;
      return TFolderRoom::kFits;
    }
    if (measured) return TFolderRoom::kBeyondTempShare;
    measure();
  }
}

// ---- list transfers ------------------------------------------------------------------------------

namespace {

void QueueTransferStep(TServerUser& user, const TFileTransferState& state, size_t index) {
  const std::string& file = state.files[index];
  if (state.to_server) {
    user.SetOutput("Client._SendFile", Variant::Array({Variant(file), Variant(state.folder + ClientFileName(file)),
                                                       Variant(kOnSendFiles)}));
  } else {
    user.SetOutput("Client._ReceiveFile", Variant::Array({Variant(state.folder + ExtractFileName(file)),
                                                          Variant(file), Variant(kOnSendFiles)}));
  }
}

bool IsBlankText(const std::string& s) { return Trim(s).empty(); }

// Begins a list transfer; a new one overwrites the state of an unfinished one.
void StartListTransfer(TServerUser& user, bool toServer, const std::string& folder, const TStringList& files,
                       const std::string& doneEvent, bool allFiles) {
  TFileTransferState state;
  state.to_server = toServer;
  state.next_index = 1;
  state.folder = folder;
  state.done_event = doneEvent;
  state.all_files = allFiles;
  state.success = true;
  for (int i = 0; i < files.Count(); ++i) state.files.push_back(files.Strings(i));
  user.TransferState() = std::move(state);
  if (user.TransferState().files.empty()) {
    user.SetInput("ModalResult", Variant(false));
    if (!IsBlankText(doneEvent)) user.DispatchEvent(std::string(doneEvent));
    return;
  }
  QueueTransferStep(user, user.TransferState(), 0);
}

}  // namespace

void TServerUser::SendFiles(const std::string& serverFolder, const TStringList& clientFiles,
                            const std::string& doneEvent, bool allFiles) {
  StartListTransfer(*this, true, serverFolder, clientFiles, doneEvent, allFiles);
}

void TServerUser::ReceiveFiles(const std::string& clientFolder, const TStringList& serverFiles,
                               const std::string& doneEvent, bool allFiles) {
  StartListTransfer(*this, false, clientFolder, serverFiles, doneEvent, allFiles);
}

void TServerUser::OnSendFiles() {
  TFileTransferState& state = transfer_state_;
  const bool fileDone = GetInputBool("ModalResult");
  if (state.all_files && state.success) state.success = fileDone;
  if ((fileDone || state.all_files) && state.next_index >= 0 &&
      static_cast<size_t>(state.next_index) < state.files.size()) {
    QueueTransferStep(*this, state, static_cast<size_t>(state.next_index));
    ++state.next_index;
    return;
  }
  if (IsBlankText(state.done_event)) return;
  if (state.all_files) SetInput("ModalResult", Variant(state.success));
  // A copy: the completion event may begin the next list transfer.
  std::string doneEvent = state.done_event;
  DispatchEvent(doneEvent);
}

}  // namespace kuvo
