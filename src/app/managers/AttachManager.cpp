/*
 * Attaches a user's file to the application in steps driven by client round trips. AttachFile(1)
 * opens the client's open dialog, and each later DoneEvent comes back through ContinueAttach to
 * run the step in Step. The steps upload the chosen file, validate an XML or Vendra file, size and
 * upload its images, then check the result. TotalSize counts sizes first as reported and then as
 * measured. counted_ holds the dialog's share, so a refused dialog gives it back and deletes its
 * uploads. AddDocument gives uploads unique names as documents, and DocumentChanged and
 * DetachDocument delete and uncount the files of documents that go.
 */
#include "AttachManager.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "AppLog.h"
#include "Errors.h"
#include "FileTransfer.h"
#include "FileUtils.h"
#include "ImageChecks.h"
#include "PdfReader.h"
#include "Settings.h"
#include "StrUtils.h"
#include "StringList.h"
#include "User.h"
#include "o3Application.h"
#include "o3Documents.h"

namespace kuvo {

namespace fs = std::filesystem;

namespace {

// The rename warning raises this event. The constructor registers it as an owned handler, and the
// destructor removes it only while it is still this manager's.
constexpr const char* kRenameDoneEvent = "RenameFile_OnDone";
// CheckFile refuses a file name longer than this many characters.
constexpr size_t kMaxFileNameLength = 64;
// How many numbered names RenameToUnique tries before it gives up.
constexpr int kMaxRenameNumber = 100000;

// Fixed files of the work folder that no upload may replace.
constexpr const char* kReservedNames[] = {
    "pkgheader.xml", "package-data.xml", "internal.xml",  "data.xml",          "load_data.xml",
    "pagecount.xml", "xmit-receipt.xml", "receipt.pdf",   "wasp.dat",          "header.dat",
    "receipt.dat",   "blob.dat",         "application-body.pdf", "persons.xml", "person_data.xml"};

std::string InputText(TServerUser& user, const char* name) { return user.GetInputStr(name); }

// A client-reported size; anything that is not a whole number counts as 0
// (the size on disk is checked after the upload anyway).
int64_t ReportedSize(TServerUser& user, const char* name) {
  // Blanks are trimmed first: " 1024 " gives 1024, while "-5", "0" or "abc" give 0.
  const std::optional<int64_t> size = TryStrToInt64(Trim(user.GetInputStr(name)));
  return size && *size > 0 ? *size : 0;
}

// The text before the first ".".
std::string BaseOf(const std::string& name) { return name.substr(0, name.find('.')); }

// Cuts off whatever ExtractFileExt returns. BaseOf instead stops at the first dot, so
// BaseOf("a.b.xml") is "a".
std::string WithoutExtension(const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  return name.substr(0, name.size() - ext.size());
}

// AddImageFile's binary search and its insertion both rely on this order.
bool LessNoCase(const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); }

}  // namespace

// ---- owned handlers -----------------------------------------------------------------------------

void RegisterOwnedHandler(TServerUser& session, std::string_view name, const void* owner,
                          std::function<void(TServerUser&)> run) {
  // The owner pointer is stored with the handler so that UnregisterOwnedHandler can tell whose
  // registration it is.
  session.RegisterHandler(name, TOwnedHandler{owner, std::move(run)});
}

void UnregisterOwnedHandler(TServerUser& session, std::string_view name, const void* owner) {
  const TEventHandler* handler = session.Handlers().Find(name);
  if (!handler) return;
  const auto* owned = handler->target<TOwnedHandler>();
  // Removes the handler only while it is still this owner's. If another owner registered the same
  // name later, that handler stays.
  if (owned && owned->owner == owner) session.UnregisterHandler(name);
}

// ---- life ---------------------------------------------------------------------------------------

TAttachManager::TAttachManager(TUser& session)
    : session_(session), self_(std::make_shared<TAttachManager*>(this)) {
  // self_ holds this manager for the weak pointers given to document change events.
  RegisterOwnedHandler(session_, kRenameDoneEvent, this, [this](TServerUser& user) { OnRenameFileDone(user); });
}

TAttachManager::~TAttachManager() {
  *self_ = nullptr;
  // self_'s pointer was emptied first, so a document change event during or after destruction
  // finds no manager to call.
  UnregisterOwnedHandler(session_, kRenameDoneEvent, this);
}

// ---- names --------------------------------------------------------------------------------------

bool TAttachManager::IsReservedWorkName(const std::string& name) {
  // Fixed names match case-insensitively.
  for (const char* reserved : kReservedNames)
    if (SameText(name, reserved)) return true;
  // The application XML and rule-state files are named after the program.
  const std::string program = WithoutExtension(ExtractFileName(GetExeName()));
  // Without a program name only the fixed list applies.
  if (program.empty()) return false;
  // For a program named editor, both editor_bo.xml and any editor_*.bin are reserved.
  return MatchesMask(name, program + "_bo.xml") || MatchesMask(name, program + "_*.bin");
}

std::string TAttachManager::WorkFile(const std::string& name) const {
  const std::string& work = session_.WorkDir;
  // An empty result means no usable file: there is no work folder, the name is not bare, or the
  // path leaves the work folder. Callers treat it as nothing to touch.
  if (work.empty() || !IsBareFileName(name)) return "";
  const std::string path = work + name;
  return IsPathInside(path, work) ? path : "";
}

void TAttachManager::DeleteWorkFile(const std::string& name) {
  const std::string path = WorkFile(name);
  std::error_code ec;
  // Errors are ignored, so a missing file or an unusable name does nothing.
  if (!path.empty()) fs::remove(path, ec);
}

// The text through the session's translation; a text that has none comes
// back as its word key (blanks as "_"), and then the English text stands.
std::string TAttachManager::Translate(const std::string& text) {
  try {
    // For "File name is invalid.", an untranslated reply such as "File_name_is_invalid." (or the
    // same with a leading "_") maps back to the text, so the English text is returned. Any
    // exception also returns the text.
    const std::string translated = session_.TranslateText(text);
    const std::string unkeyed = ReplaceAll(translated, "_", " ");
    if (unkeyed == text || (!unkeyed.empty() && unkeyed[0] == ' ' && unkeyed.substr(1) == text)) return text;
    return translated;
  } catch (...) {
    return text;
  }
}

void TAttachManager::ShowError(const std::string& messageId, const std::string& text) {
  // Every error of this manager is shown through here, with the caption "Error" and a single OK
  // button.
  session_.ShowMessage(messageId, "Error", text, "0", "&OK", "", 3);
}

// ---- the dialog ---------------------------------------------------------------------------------

int TAttachManager::FilterIndex(const std::string& filter) {
  // Filter fields alternate description and mask, so field i belongs to entry i/2+1. In
  // "Text|*.txt|PDF|*.pdf" the field "*.pdf" is i=3, giving 2; the description "PDF" does not
  // contain "*.PDF". Returns 0 when no field names *.PDF.
  size_t start = 0;
  for (int i = 0;; ++i) {
    const size_t bar = filter.find('|', start);
    const std::string field = filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (UpperCase(field).find("*.PDF") != std::string::npos) return i / 2 + 1;
    if (bar == std::string::npos) return 0;
    start = bar + 1;
  }
}

bool TAttachManager::AttachFile(int step, const std::string& filter) {
  // Returns true only when a dialog ends accepted, in step 6 or in a successful step 5. Every
  // other step returns false and waits for the next DoneEvent.
  switch (step) {
    case 1:
      // A dialog that never ended gives back what it counted.
      if (Attaching()) EndDialog(false);
      // The last accepted dialog's bytes stay in TotalSize and its files stay on disk, but
      // DropAccepted no longer reaches them.
      accepted_bytes_ = 0;
      accepted_uploads_.clear();
      Step = 2;
      // The client creates and runs the dialog, then raises DoneEvent, which ContinueAttach turns
      // into step 2.
      session_.SetOutput("Client._Create",
                         Variant::Array({Variant("Te3_OpenDialog"), Variant("nil"), Variant("OpenDialog")}));
      session_.SetOutputStr("OpenDialog.Filter", filter);
      session_.SetOutputStr("OpenDialog.FileName", "");
      session_.SetOutputStr("OpenDialog.InitialDir", session_.Options().WorkDirAttach);
      session_.SetOutput("OpenDialog.FilterIndex", Variant(int32_t{FilterIndex(filter)}));
      session_.SetOutputStr("OpenDialog._ExecuteVerify", DoneEvent);
      return false;
    case 2: return StepChooseFile();
    case 3: return StepXmlUploaded();
    case 4: return StepImageSizes();
    case 5: return StepFilesUploaded();
    case 6:
      EndDialog(true);
      return true;
    default: return false;
  }
}

bool TAttachManager::ContinueAttach(const std::string& doneEvent) {
  // Only the current DoneEvent of a running dialog continues it; a stale or foreign event returns
  // false. The filter matters only in step 1.
  if (!Attaching() || doneEvent.empty() || doneEvent != DoneEvent) return false;
  return AttachFile(Step, "");
}

std::string TAttachManager::Count(int64_t size) {
  // CheckSize adds to TotalSize only when it accepts, so the difference is exactly what was
  // counted. With TotalSize 1000, an accepted 200 adds 200 to counted_ and a refused one adds 0.
  const int64_t before = TotalSize;
  const std::string reason = CheckSize(size);
  counted_ += TotalSize - before;
  return reason;
}

void TAttachManager::Uncount(int64_t size) {
  // Negative sizes count as 0 and both totals stop at 0, so giving back more than was counted
  // never makes them negative.
  size = std::max<int64_t>(size, 0);
  TotalSize = std::max<int64_t>(TotalSize - size, 0);
  counted_ = std::max<int64_t>(counted_ - size, 0);
}

void TAttachManager::DeleteUploads(const std::vector<std::string>& names) {
  // Reserved files, and files that a document or entity already names, are never deleted.
  for (const std::string& name : names)
    if (!IsReservedWorkName(name) && !IsAlreadyAttached(name)) DeleteWorkFile(name);
}

void TAttachManager::EndDialog(bool accepted) {
  // Step 0 ends the dialog, so any later DoneEvent is ignored.
  Step = 0;
  if (accepted) {
    // An accepted dialog keeps its count and its files, remembered for DropAccepted.
    accepted_bytes_ = counted_;
    accepted_uploads_ = uploads_;
  } else {
    Uncount(counted_);
    DeleteUploads(uploads_);
  }
  counted_ = 0;
  uploads_.clear();
}

void TAttachManager::DropAccepted() {
  // Gives back the last accepted dialog's bytes and deletes its uploads, with the same exceptions
  // as DeleteUploads.
  TotalSize = std::max<int64_t>(TotalSize - accepted_bytes_, 0);
  DeleteUploads(accepted_uploads_);
  accepted_bytes_ = 0;
  accepted_uploads_.clear();
}

bool TAttachManager::StepChooseFile() {
  // The client's dialog is freed whether or not a file was chosen.
  session_.SetOutputStr("OpenDialog._Free", "");
  if (!session_.GetInputBool("ModalResult")) return false;  // cancelled: nothing counted yet
  const std::string path = InputText(session_, "Files");
  const std::string name = ClientFileName(path);
  // The client's path must end in a bare file name; otherwise the dialog ends refused.
  if (!IsBareFileName(name)) {
    EndDialog(false);
    ShowError("", Translate("File name is invalid."));
    return false;
  }
  // A reserved name, or one a document or file entity already uses, is refused before any upload.
  if (IsReservedWorkName(name) || IsAlreadyAttached(path)) {
    EndDialog(false);
    ShowError("LibDocuments.AttachManager.AttachFile.Rename.File",
              "Chosen file is already exists. Please rename the file or choose another file name.");
    return false;
  }
  const int64_t reported = ReportedSize(session_, "FileSize");
  // The reported size is counted before the upload, so a file over either limit is never sent.
  const std::string reason = Count(reported);
  if (!reason.empty()) {
    EndDialog(false);
    ShowError("", reason);
    return false;
  }
  reported_file_ = reported;
  reported_images_ = 0;
  const std::string ext = UpperCase(ExtractFileExt(name));
  // An extension found in the text "*.XML *.VNDX" goes to step 3 for validation. Any other file
  // goes straight to step 5, which runs once its upload ends.
  Step = !ext.empty() && std::string("*.XML *.VNDX").find(ext) != std::string::npos ? 3 : 5;
  FileName = name;
  // From here on, a refusal deletes the uploaded file.
  uploads_ = {name};
  // The client folder is the path minus the name, and images are later requested from that folder.
  ClientFolder = path.substr(0, path.size() - name.size());
  if (session_.Options().RememberLastUsed) session_.Options().WorkDirAttach = ClientFolder;
  // An earlier dialog's image list and counts are cleared before IsValidXML fills them.
  ImageFiles.clear();
  ClaimCount.clear();
  AbstractFigures.clear();
  FigureCount.clear();
  // The client uploads the file into the work folder and raises DoneEvent when it is done.
  session_.SetOutput("Client._SendFile", Variant::Array({Variant(ClientFolder + FileName),
                                                         Variant(session_.WorkDir + FileName), Variant(DoneEvent)}));
  return false;
}

bool TAttachManager::StepXmlUploaded() {
  // A failed upload ends the dialog like a refusal: a partial file must
  // neither stay nor stay counted.
  if (!session_.GetInputBool("ModalResult") || !AcceptSizesOnDisk({FileName}, reported_file_) ||
      !IsValidXML(WorkFile(FileName), SameText(ExtractFileExt(FileName), ".VNDX"))) {
    EndDialog(false);
    return false;
  }
  // Images named like reserved work files are refused before any image is uploaded.
  for (const std::string& image : ImageFiles) {
    if (!IsReservedWorkName(image)) continue;
    EndDialog(false);
    ShowError("LibDocuments.AttachManager.AttachFile.Rename.File",
              "Chosen file is already exists. Please rename the file or choose another file name.");
    return false;
  }
  // Without images, the client is asked to raise DoneEvent at once, and step 6 then accepts the
  // dialog.
  if (ImageFiles.empty()) {
    session_.SetOutputStr("Client._Callback", DoneEvent);
    Step = 6;
    return false;
  }
  Step = 4;
  TStringList paths;
  for (const std::string& path : ImageClientPaths()) paths.Add(path);
  // The client reports the images' total size as FilesSize with the next DoneEvent.
  session_.GetFileListSize(paths, DoneEvent);
  return false;
}

bool TAttachManager::StepImageSizes() {
  // The images' reported total is counted before they are sent. An empty image list here ends the
  // dialog refused.
  const int64_t reported = ReportedSize(session_, "FilesSize");
  const std::string reason = Count(reported);
  if (!reason.empty() || ImageFiles.empty()) {
    EndDialog(false);
    if (!reason.empty()) ShowError("", reason);
    return false;
  }
  reported_images_ = reported;
  // Each image joins the uploads once so that a refusal deletes it; this duplicate test is
  // case-sensitive.
  for (const std::string& image : ImageFiles)
    if (std::find(uploads_.begin(), uploads_.end(), image) == uploads_.end()) uploads_.push_back(image);
  TStringList paths;
  for (const std::string& path : ImageClientPaths()) paths.Add(path);
  Step = 5;
  // The images go to the work folder, and the client then raises DoneEvent for step 5.
  session_.SendFiles(session_.WorkDir, paths, DoneEvent, true);
  return false;
}

bool TAttachManager::StepFilesUploaded() {
  // A failed upload ends the dialog refused, shows the not-found message and forgets FileName.
  if (!session_.GetInputBool("ModalResult")) {
    EndDialog(false);
    ShowError("LibDocuments.AttachManager.AttachFile.Image.File.Not.Found",
              "Referenced image file(s) not found. Please try again.");
    FileName.clear();
    return false;
  }
  // An XML file was measured after its own upload; here its images are.
  const bool images = !ImageFiles.empty();
  // For an XML file with images, the images' measured sizes replace their reported total. For any
  // other file, the file's own measured size replaces its reported size.
  if (!AcceptSizesOnDisk(images ? ImageFiles : std::vector<std::string>{FileName},
                         images ? reported_images_ : reported_file_)) {
    EndDialog(false);
    return false;
  }
  // CheckFile looks at the main file only: its name, its length and its content.
  const std::string reason = CheckFile(WorkFile(FileName));
  if (reason.empty()) {
    EndDialog(true);
    return true;
  }
  EndDialog(false);
  ShowError("", reason);
  return false;
}

bool TAttachManager::AcceptSizesOnDisk(const std::vector<std::string>& names, int64_t reported) {
  // The reported figure is given back first and the measured sizes are counted instead. A client
  // that reported 0 but sent 5000 bytes ends with 5000 counted.
  Uncount(reported);
  std::string reason;
  int64_t total = 0;
  const int64_t maxFile = session_.Options().MaxAttachmentSize;
  for (const std::string& name : names) {
    const int64_t size = std::max<int64_t>(FileSizeOf(WorkFile(name)), 0);
    // Any file over the single-file limit refuses the whole set; the message of the last such file
    // is kept.
    if (maxFile > 0 && size > maxFile) reason = CheckSize(size);  // the file-size message
    total += size;
  }
  // The total is counted only when no single file was too big.
  if (reason.empty()) reason = Count(total);
  if (reason.empty()) return true;
  // On refusal every measured file is deleted and the reason is shown; the caller then ends the
  // dialog.
  for (const std::string& name : names) DeleteWorkFile(name);
  ShowError("", reason);
  return false;
}

std::vector<std::string> TAttachManager::ImageClientPaths() const {
  std::vector<std::string> paths;
  // Names containing a colon are not joined to the client folder and are never requested.
  for (const std::string& image : ImageFiles)
    if (image.find(':') == std::string::npos) paths.push_back(ClientFolder + image);
  return paths;
}

// ---- checks -------------------------------------------------------------------------------------

std::string TAttachManager::CheckSize(int64_t size) {
  const TUserOptions& options = session_.Options();
  // A limit of 0 or less means no limit, and the single-file limit is checked first.
  if (options.MaxAttachmentSize > 0 && size > options.MaxAttachmentSize)
    return ReplaceAll(Translate("File exceeds maximum allowed file size of %s bytes."), "%s",
                      std::to_string(options.MaxAttachmentSize));
  // The sum saturates at INT64_MAX instead of overflowing, so a huge size is refused rather than
  // wrapping. With MaxApplicationSize 10000, TotalSize 9000 and size 2000, the total 11000 is
  // refused and TotalSize stays 9000.
  const int64_t total = size > INT64_MAX - TotalSize ? INT64_MAX : TotalSize + size;
  if (options.MaxApplicationSize > 0 && total > options.MaxApplicationSize)
    return ReplaceAll(Translate("Application would exceed the maximum allowed size of %s bytes."), "%s",
                      std::to_string(options.MaxApplicationSize));
  // Only an accepted size is added, which Count relies on.
  TotalSize = total;
  return "";
}

std::string TAttachManager::CheckFile(const std::string& file) {
  const std::string name = ExtractFileName(file);
  // A name starting with "." or a file not on disk gets the invalid-name reason.
  if (name.empty() || name[0] == '.' || !FileExists(file)) return Translate("File name is invalid.");
  if (name.size() > kMaxFileNameLength) return Translate("File name is too long.");
  const std::string ext = UpperCase(ExtractFileExt(name));
  // For an extension found inside ".ZIP", IsZipFile must also accept the content.
  if (!ext.empty() && std::string(".ZIP").find(ext) != std::string::npos && !IsZipFile(file))
    return ReplaceAll(Translate("Chosen %s file is not ZIP file. Please choose another file."), "%s", name);
  // imageOk stays true for every extension except PDF, JPG, JPEG and TIFF, so other files pass
  // once the name checks hold.
  bool imageOk = true;
  if (ext == ".PDF") {
    // A file that is no PDF at all fails without a reason of its own.
    std::string reason;
    // A failing PDF with a reason returns that reason translated; one without a reason falls
    // through to the AnnexF message.
    if (!ValidatePdfAttachment(file, reason)) {
      if (!reason.empty()) return Translate(reason);
      imageOk = false;
    }
  } else if (ext == ".JPG" || ext == ".JPEG") {
    imageOk = IsJpegFileValid(file);
  } else if (ext == ".TIFF") {
    imageOk = IsTiffFileValid(file);
  }
  if (imageOk) return "";
  return ReplaceAll(Translate("Chosen %s file is not AnnexF compliant. Please choose another file."), "%s", name);
}

bool TAttachManager::IsAlreadyAttached(const std::string& fileName) {
  To3Application* app = session_.Application.get();
  if (!app) return false;
  // Only the file-name part of the client's path is compared.
  const std::string name = ClientFileName(fileName);
  const Variant value(name);
  auto found = [&](const TClassInfo& cls, std::string_view property) {
    const std::string_view names[] = {property};
    return app->FindByProperties(cls, names, std::span<const Variant>(&value, 1)) != nullptr;
  };
  // A match is a file entity's or document's FileName, plus a document's SourceFileName when
  // CheckOriginalFileName is set. Without an application, nothing counts as attached.
  return found(To3FileEntity::StaticClassInfo(), "FileName") || found(To3Document::StaticClassInfo(), "FileName") ||
         (session_.Options().CheckOriginalFileName && found(To3Document::StaticClassInfo(), "SourceFileName"));
}

void TAttachManager::AddImageFile(const std::string& name) {
  // ImageFiles stays sorted case-insensitively, and a name differing only in case from one already
  // present is not added again.
  auto at = std::lower_bound(ImageFiles.begin(), ImageFiles.end(), name, LessNoCase);
  if (at != ImageFiles.end() && SameText(*at, name)) return;
  ImageFiles.insert(at, name);
}

// ---- documents ----------------------------------------------------------------------------------

To3Document* TAttachManager::AddDocument(const std::string& code, const std::string& name,
                                         const std::string& fileName, const std::string& wantedName,
                                         const std::vector<std::string>& imageFiles, To3Object* parent,
                                         bool rename, bool alwaysNumber, bool otherDoc, To3Document* document) {
  To3Document* d = document;
  // Without a document to reuse, a new one is cloned from the application's document template
  // under parent. A missing template or parent, or a clone that is no document, throws
  // ELogicError.
  if (!d) {
    To3Application* app = session_.Application.get();
    To3Object* tmpl = app ? app->DocumentTemplate() : nullptr;
    if (!tmpl || !parent) throw ELogicError("An attached document needs the document template and a parent");
    d = dynamic_cast<To3Document*>(tmpl->Clone(parent, nullptr));
    if (!d) throw ELogicError("The document template does not make documents");
  }
  d->SetDocumentCode(code);
  d->SetContent(name);
  d->SetDocumentName(name);
  d->SetOtherDoc(otherDoc);
  // The source name is set only once, so a reused document keeps its first source name.
  if (d->SourceFileName().empty()) d->SetSourceFileName(fileName);
  if (rename) {
    // An older application-body.xml is deleted so the wanted name is free and needs no number
    // unless alwaysNumber is set.
    if (wantedName == "application-body.xml") DeleteWorkFile(wantedName);
    d->SetFileName(RenameToUnique(fileName, wantedName, alwaysNumber));
  } else {
    d->SetFileName(fileName);
  }
  // The event holds only a weak pointer, so it calls DocumentChanged only while the manager lives
  // and its pointer is set.
  std::weak_ptr<TAttachManager*> self = self_;
  d->SetOwnChangeEvent([self](To3Object* object, uint8_t operation) {
    if (auto owner = self.lock(); owner && *owner) (*owner)->DocumentChanged(object, operation);
  });
  // The parent raises a property change for the added document.
  if (To3Object* p = d->Parent()) p->DoChange(p, kO3PropertyChanged);
  // Each image becomes a VENDRATIF child document under d and keeps its own file name.
  for (const std::string& image : imageFiles)
    AddDocument("VENDRATIF", "Vendra TIFF", image, "", {}, d, false, true, false, nullptr);
  return d;
}

std::string TAttachManager::RenameToUnique(const std::string& fileName, const std::string& wantedName,
                                           bool alwaysNumber) {
  // A trailing "-N" with N > 0 is dropped from the base, so "claims-2.xml" has the base "claims".
  std::string base = BaseOf(fileName);
  const size_t dash = base.rfind('-');
  if (dash != std::string::npos) {
    const std::optional<int32_t> n = TryStrToInt(base.substr(dash + 1));
    if (n && *n > 0) base.erase(dash);
  }
  const std::string wanted = ClientFileName(wantedName);
  // A name already based on the wanted one is kept, so "claims-2.xml" wanted as "claims.xml" stays
  // unchanged. An empty wanted name also keeps the name.
  if (wanted.empty() || base == BaseOf(wanted)) return fileName;
  const std::string source = WorkFile(fileName);
  // Failures here and below throw EEnvironmentError before any rename, leaving the file under its
  // old name.
  if (source.empty() || !IsBareFileName(wanted)) throw EEnvironmentError("Cannot rename \"" + fileName + "\"");
  std::string ext = ExtractFileExt(wanted);
  // When the wanted name has no extension, the file's own is kept: "scan.pdf" wanted as "abstract"
  // becomes "abstract.pdf".
  if (ext.empty()) ext = ExtractFileExt(fileName);
  const std::string stem = WithoutExtension(wanted);
  std::string candidate = stem + ext;
  // When that name is taken or alwaysNumber is set, the first free name from "abstract-1.pdf" to
  // "abstract-100000.pdf" is used.
  if (alwaysNumber || FileExists(WorkFile(candidate))) {
    int n = 1;
    for (; n <= kMaxRenameNumber; ++n) {
      candidate = stem + "-" + std::to_string(n) + ext;
      if (!FileExists(WorkFile(candidate))) break;
    }
    if (n > kMaxRenameNumber) throw EEnvironmentError("No free name for \"" + wanted + "\"");
  }
  const std::string target = WorkFile(candidate);
  // A numbered name can still be reserved or unusable, and then nothing is renamed.
  if (target.empty() || IsReservedWorkName(candidate)) throw EEnvironmentError("Cannot rename to \"" + candidate + "\"");
  std::error_code ec;
  fs::rename(source, target, ec);
  if (ec) throw EEnvironmentError("Cannot rename \"" + fileName + "\" to \"" + candidate + "\": " + ec.message());
  // The warning names the new file, and its check box answer arrives through kRenameDoneEvent.
  if (session_.Options().ShowRenameMessage)
    session_.ShowMessageCheck("LibDocuments.AttachManager.RenameFile.Warning", "Warning",
                              "This file will be rename to %s.", "Don't show me this message again", "0", "&Ok",
                              {Variant(candidate)}, kRenameDoneEvent, 2);
  return candidate;
}

void TAttachManager::OnRenameFileDone(TServerUser& user) {
  // Only a checked box turns the warning off, and the option is saved at once.
  if (!user.GetInputBool("Checked")) return;
  session_.Options().ShowRenameMessage = false;
  session_.Options().SaveCommon(session_, false);
}

void TAttachManager::DetachDocument(To3Document* document, To3Object* control, bool deleteFile) {
  (void)control;
  if (!document) return;
  const std::string path = WorkFile(document->FileName());
  document->SetDocumentCode("");
  // The file is uncounted and deleted only when asked for and present; the document is freed in
  // any case.
  if (deleteFile && !path.empty() && FileExists(path)) {
    TotalSize = std::max<int64_t>(TotalSize - std::max<int64_t>(FileSizeOf(path), 0), 0);
    std::error_code ec;
    fs::remove(path, ec);
  }
  delete document;
}

void TAttachManager::DocumentChanged(To3Object* object, uint8_t operation) {
  // Does nothing while the tree is being destroyed. It also does nothing unless a document is
  // about to be removed and the application deletes document files.
  if (!object || object->TreeBeingDestroyed()) return;
  auto* document = dynamic_cast<To3Document*>(object);
  To3Application* app = session_.Application.get();
  if (!document || operation != kO3BeforeRemoveChild || !app || !app->DeleteDocumentFiles()) return;
  // The model frees a document's children without telling anyone: their
  // files (the images of a Vendra document) go with it here.
  std::vector<To3Object*> pending{document};
  // Walks the document and every object below it, and each document among them has its file
  // uncounted and deleted.
  while (!pending.empty()) {
    To3Object* next = pending.back();
    pending.pop_back();
    if (auto* d = dynamic_cast<To3Document*>(next)) {
      // The images were counted with their Vendra file; they leave together.
      TotalSize = std::max<int64_t>(TotalSize - std::max<int64_t>(FileSizeOf(WorkFile(d->FileName())), 0), 0);
      DeleteWorkFile(d->FileName());
    }
    pending.insert(pending.end(), next->Children().begin(), next->Children().end());
  }
  // The collection holding the object then reports the removal as done.
  if (To3Object* collection = FindSelfOrParentOfClass(object, To3DocumentCollection::StaticClassInfo()))
    collection->DoChange(collection, kO3AfterRemoveChild);
}

// ---- the XML check ------------------------------------------------------------------------------

bool TAttachManager::IsValidXML(const std::string& fileName, bool vndx) {
  // XmlError is reset here, then set from the check's facts whether or not the file is valid.
  XmlError = false;
  std::vector<std::string> dirs;
  const TStringList& list = session_.Options().DTDDirs;
  for (int i = 0; i < list.Count(); ++i) dirs.push_back(list.Strings(i));
  TXmlFileFacts facts;
  // An empty file name counts as invalid without a check.
  const bool valid = !fileName.empty() && CheckXmlFile(fileName, vndx, dirs, facts);
  XmlError = facts.error;
  if (valid) {
    for (const std::string& image : facts.imageFiles) AddImageFile(image);
    // Zero claims or figures are stored as empty text.
    ClaimCount = facts.claims ? std::to_string(facts.claims) : "";
    FigureCount = facts.figures ? std::to_string(facts.figures) : "";
    AbstractFigures = facts.abstractFigures;
    return true;
  }
  std::error_code ec;
  // An invalid file is deleted at once, and the message tells Vendra and plain XML apart.
  if (!fileName.empty()) fs::remove(fileName, ec);
  if (vndx)
    ShowError("LibDocuments.AttachManager.IsValidXML.Vendra.Not.Valid", "Vendra file is not valid");
  else
    ShowError("LibDocuments.AttachManager.IsValidXML.XML.Not.Valid", "XML file is not valid");
  return false;
}

}  // namespace kuvo
