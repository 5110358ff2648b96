#pragma once
// The session's upload of client files into its work folder: a dialog with
// the client in six steps (open dialog, upload, XML check, size of the
// images an XML file names, their upload, format check), the size limits of
// one file and of the whole application, and the documents of the model
// that stand for attached files.
//
// Sizes: the sizes the client reports ("FileSize", "FilesSize") are only an
// early check; once a file lies in the work folder its size on disk is
// checked again and replaces the reported one in TotalSize, so a client that
// reports a small size gains nothing. A dialog counts its bytes once: every
// refusal (size, XML check, format check, failed upload) takes back what it
// added and deletes its uploads, and each step runs at most once per dialog
// (Step is 0 after the end, so a replayed answer does nothing).
//
// File names: the chosen name and the image names of an XML file are taken
// as bare names (the part after the last "/" or "\") and confined to the
// work folder; the names of the folder's own files (package files, the
// application XML and rule-state files, the exchange files) are refused so
// that no upload replaces them.
//
// Ownership: one instance per session, owned by TUser::AttachManager; the
// session outlives it. The documents it makes belong to the model; their
// change hook refers to this object weakly, so a model freed after it
// calls nothing.
// Thread safety: REQUIRES the session lock for every member.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AttachXml.h"

namespace kuvo {

class TServerUser;
class TUser;
class To3Document;
class To3Object;

class TAttachManager {
 public:
  // Registers "RenameFile_OnDone" on the session.
  explicit TAttachManager(TUser& session);
  // Unregisters "RenameFile_OnDone" when that registration is still this
  // object's.
  ~TAttachManager();
  TAttachManager(const TAttachManager&) = delete;
  TAttachManager& operator=(const TAttachManager&) = delete;

  // One step of the dialog (see the file comment); true when the chosen file
  // (and an XML file's images) lie in the work folder and passed every
  // check. The caller sets DoneEvent, calls AttachFile(1, filter), and its
  // DoneEvent handler calls AttachFile(Step, "").
  bool AttachFile(int step, const std::string& filter);
  // The continuation a DoneEvent handler runs: AttachFile(Step, "") when
  // doneEvent names the running dialog, else false without a change (a
  // replayed or foreign done event, or one after the dialog ended).
  bool ContinueAttach(const std::string& doneEvent);
  // Whether a dialog is running (between step 1 and its end).
  bool Attaching() const { return Step >= 2; }
  // The caller refuses the file the dialog just accepted: its bytes leave
  // TotalSize and it and its images leave the work folder (unless a
  // document holds them by now).
  void DropAccepted();
  // The open dialog's filter index: 1 + (i div 2) for the first "|" field i
  // whose upper-cased text contains "*.PDF", else 0.
  static int FilterIndex(const std::string& filter);
  // "" when size fits both limits (TotalSize then grows by it), else the
  // translated reason. Limits of 0 are no limits; a size equal to one passes.
  std::string CheckSize(int64_t size);
  // "" when the file in the work folder passes the name, ZIP, PDF, JPEG and
  // TIFF checks, else the translated reason.
  std::string CheckFile(const std::string& file);
  // Whether the model holds a file entity or a document with that file name
  // (or, with CheckOriginalFileName, that source name), without letter case.
  bool IsAlreadyAttached(const std::string& fileName);
  // Parses, checks and validates an XML (or, with vndx, a Vendra) file of the
  // work folder; fills ImageFiles, ClaimCount, FigureCount, AbstractFigures.
  // False deletes the file and shows the refusal.
  bool IsValidXML(const std::string& fileName, bool vndx);
  // Makes (document == nullptr: from the application's document template
  // under parent) or fills the document of an attached file; with rename the
  // file gets the wanted name (RenameToUnique). Image files become child
  // documents "VENDRATIF".
  To3Document* AddDocument(const std::string& code, const std::string& name, const std::string& fileName,
                           const std::string& wantedName, const std::vector<std::string>& imageFiles,
                           To3Object* parent, bool rename, bool alwaysNumber, bool otherDoc,
                           To3Document* document);
  // The name the work-folder file fileName ends up with: itself when the
  // wanted name has the same base, else the wanted name (numbered "-n" when
  // alwaysNumber or when taken); the file is renamed.
  std::string RenameToUnique(const std::string& fileName, const std::string& wantedName, bool alwaysNumber);
  // Removes document from the model (nothing for nullptr); with deleteFile
  // its file leaves the work folder and TotalSize. control is not used.
  void DetachDocument(To3Document* document, To3Object* control, bool deleteFile);
  // The change hook of every document AddDocument makes.
  void DocumentChanged(To3Object* object, uint8_t operation);
  // "RenameFile_OnDone": a checked box turns ShowRenameMessage off.
  void OnRenameFileDone(TServerUser& user);

  // The full path of a bare name inside the work folder, "" for any other
  // name (separators, "..", a path leaving the folder).
  std::string WorkFile(const std::string& name) const;
  // Whether name is one of the work folder's own files.
  static bool IsReservedWorkName(const std::string& name);

  bool XmlError = false;
  std::string ClaimCount;
  std::string FigureCount;
  std::string AbstractFigures;
  std::string DoneEvent;
  std::string FileName;
  std::string ClientFolder;
  // Sorted without letter case, duplicates ignored; bare names.
  std::vector<std::string> ImageFiles;
  // The step the next continuation performs; 0 when no dialog runs (before
  // the first, and after a dialog ended: accepted, refused or abandoned).
  int Step = 0;
  int64_t TotalSize = 0;  // bytes, never below 0

 private:
  void ShowError(const std::string& messageId, const std::string& text);
  std::string Translate(const std::string& text);
  bool StepChooseFile();
  bool StepXmlUploaded();
  bool StepImageSizes();
  bool StepFilesUploaded();
  // Replaces the reported size of the uploaded files by their sizes on disk;
  // a refusal deletes them and shows the reason.
  bool AcceptSizesOnDisk(const std::vector<std::string>& names, int64_t reported);
  std::vector<std::string> ImageClientPaths() const;
  void AddImageFile(const std::string& name);
  void DeleteWorkFile(const std::string& name);
  // CheckSize that remembers what the running dialog added.
  std::string Count(int64_t size);
  // Takes bytes out of TotalSize (and of the dialog's share), never below 0.
  void Uncount(int64_t size);
  // The dialog ends: Step 0. Accepted, its bytes belong to the file now;
  // otherwise they leave TotalSize and its uploads leave the work folder.
  void EndDialog(bool accepted);
  // Deletes the uploads in names that no document or file entity holds.
  void DeleteUploads(const std::vector<std::string>& names);

  TUser& session_;
  // Sizes the client reported for the file and for its images, added to
  // TotalSize until the files on disk replace them.
  int64_t reported_file_ = 0;
  int64_t reported_images_ = 0;
  // Bytes the running dialog added to TotalSize, and the work-folder names
  // it asked the client to upload; after an accepted dialog, the same of
  // the accepted file until the next dialog starts (DropAccepted).
  int64_t counted_ = 0;
  std::vector<std::string> uploads_;
  int64_t accepted_bytes_ = 0;
  std::vector<std::string> accepted_uploads_;
  // The weak handle the documents' change hooks hold.
  std::shared_ptr<TAttachManager*> self_;
};

// A session handler that knows the object that registered it, so that the
// object, when freed, removes only the registrations that are still its own
// (a later object may have replaced one under the same name).
struct TOwnedHandler {
  const void* owner;
  std::function<void(TServerUser&)> run;
  void operator()(TServerUser& user) const { run(user); }
};
void RegisterOwnedHandler(TServerUser& session, std::string_view name, const void* owner,
                          std::function<void(TServerUser&)> run);
void UnregisterOwnedHandler(TServerUser& session, std::string_view name, const void* owner);

}  // namespace kuvo
