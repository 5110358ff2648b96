/*
 * Imports, converts, loads and exports filing packages for a user session's document model. An
 * import copies a folder's files into the work folder and checks pkgheader.xml's software message
 * against the form type. ConvertPackage then runs XSLT sheets, copied in from the config folder
 * for that run only, that produce internal.xml and then load_data.xml. LoadImportedPackage loads
 * load_data.xml into the model and refreshes fees, state panels and document managers. An export
 * rebuilds data.xml and internal.xml, renders the PDFs, can zip them in a private export folder
 * named in the session cache, and sends the files to the client; temporary copies live in TCopies
 * so they vanish when the step ends.
 */
#include "PluginXMLManager.h"

#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "AppLog.h"
#include "AttachManager.h"
#include "DataBaseClass.h"
#include "DocumentCollectionManager.h"
#include "DocumentPanelManager.h"
#include "FileUtils.h"
#include "PackageFiles.h"
#include "PdfReader.h"
#include "Renderer.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "StatesPanelManager.h"
#include "StrUtils.h"
#include "User.h"
#include "XMLFileManager.h"
#include "XmlDoc.h"
#include "VisiblePages.h"
#include "XsltRunner.h"
#include "Variant.h"
#include "o3Application.h"
#include "o3Fees.h"
#include "o3Pages.h"

namespace kuvo {

namespace fs = std::filesystem;

std::string PackageStyleSheetName() { return ChangeFileExt(ExtractFileName(GetExeName()), "_AF.xslt"); }
std::string ImportStyleSheetName() { return ChangeFileExt(ExtractFileName(GetExeName()), "_bo.xslt"); }

namespace {

// WorkDir wins over WorkFolder() when it is set, and the result gets a trailing delimiter so
// callers can append bare names directly.
std::string SessionWorkDir(TUser& user) {
  return AddTrailingDelimiter(user.WorkDir.empty() ? user.WorkFolder() : user.WorkDir);
}

std::string ConfigSubfolder(const char* name) { return GetAppConfigDir() + name + "/"; }

// Files copied into a folder for one run, deleted again when it ends.
struct TCopies {
  // CopyFolder records only copies that succeeded, in copy order.
  std::vector<std::string> paths;
  TCopies() = default;
  TCopies(const TCopies&) = delete;
  TCopies& operator=(const TCopies&) = delete;
  // Runs on every exit from the owning scope, exceptions included; a failed removal is ignored.
  ~TCopies() {
    for (const auto& path : paths) std::remove(path.c_str());
  }
  // Copies the files of sourceDir matching mask into targetDir (ends with "/").
  void CopyFolder(const std::string& sourceDir, const std::string& mask, const std::string& targetDir) {
    const std::string source = AddTrailingDelimiter(sourceDir);
    // A missing config subfolder yields no copies rather than an error.
    if (!IsDirectory(source)) return;
    for (const auto& name : ListDir(RemoveTrailingDelimiter(source), mask, true))
      if (CopyFileOverwrite(source + name, targetDir + name)) paths.push_back(targetDir + name);
  }
  // Takes over paths copied by others (CopyDTDFiles) so they are deleted together with this
  // object.
  void Add(const std::vector<std::string>& copies) { paths.insert(paths.end(), copies.begin(), copies.end()); }
};

// Names are compared without letter case, so <Software-Message> still matches; null and
// non-element nodes never match.
bool IsElement(const xmlNode* node, std::string_view name) {
  return node && node->type == XML_ELEMENT_NODE && node->name &&
         SameText(reinterpret_cast<const char*>(node->name), name);
}

// Searches direct children only and the first match wins. A null parent gives null, which lets
// CheckPackageVersion nest two lookups without a check in between.
const xmlNode* FindChildElement(const xmlNode* parent, std::string_view name) {
  if (!parent) return nullptr;
  for (const xmlNode* n = parent->children; n; n = n->next)
    if (IsElement(n, name)) return n;
  return nullptr;
}

// xmlNodeGetContent returns the joined text of the node and its descendants in a buffer the caller
// owns, hence the xmlFree; null gives "".
std::string ElementText(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  if (value) xmlFree(value);
  return text;
}

bool SameFolder(const std::string& a, const std::string& b) {
  // weakly_canonical resolves ".", ".." and links in the part that exists, so two spellings of one
  // folder compare equal. An error on either side makes the folders count as different.
  std::error_code ec1, ec2;
  return fs::weakly_canonical(RemoveTrailingDelimiter(a), ec1) ==
             fs::weakly_canonical(RemoveTrailingDelimiter(b), ec2) &&
         !ec1 && !ec2;
}

// The folder an import may read: the session's work folder itself, or a
// folder that resolves inside the exchange folder. "" for anything else.
std::string ImportSourceFolder(TUser& user, const std::string& folder) {
  // The work folder itself is accepted although it is not in the exchange folder. Any other path
  // goes through ExchangePath, and an empty or non-directory result refuses the import.
  const std::string work = SessionWorkDir(user);
  if (SameFolder(folder, work)) return work;
  const std::string path = user.Options().ExchangePath(folder);
  if (path.empty() || !IsDirectory(path)) return "";
  return AddTrailingDelimiter(path);
}

// Copies every regular file of source (ends with "/") that stays inside it
// into target, overwriting.
void CopyFolderFiles(const std::string& source, const std::string& target) {
  for (const auto& name : ListDir(RemoveTrailingDelimiter(source), "*", true)) {
    if (!IsPathInside(source + name, source)) continue;  // a link leading out
    // A failed copy is only logged, and the import goes on with the files that did arrive.
    if (!CopyFileOverwrite(source + name, target + name))
      LogAppError("TPluginXMLManager.ImportFolder", "Cannot copy \"" + name + "\"");
  }
}



// Writes internal.xml again with the root's attribute "language" set.
void SetInternalLanguage(const std::string& internalXml, const std::string& language) {
  // Parse and save errors propagate as exceptions to ConvertPackage's handler, which logs them and
  // fails the conversion.
  TXmlDoc doc = TXmlDoc::ParseFile(internalXml);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!root) throw EXmlError("internal.xml has no root element");
  xmlSetProp(root, BAD_CAST "language", BAD_CAST language.c_str());
  doc.SaveToFile(internalXml);
}

// Removes the first line holding "<!DOCTYPE" from a file.
void DropDoctypeLine(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Example: "a\n<!DOCTYPE x>\nb" loses the whole middle line with its newline and becomes "a\nb".
  // A DOCTYPE on the last line is cut to the end of the text, and an unreadable file reads as
  // empty and is left alone.
  const size_t at = text.find("<!DOCTYPE");
  if (at == std::string::npos) return;
  const size_t begin = text.rfind('\n', at);
  const size_t lineStart = begin == std::string::npos ? 0 : begin + 1;
  const size_t end = text.find('\n', at);
  text.erase(lineStart, end == std::string::npos ? std::string::npos : end - lineStart + 1);
  SaveTextToFile(fileName, text);
}

// Steps 6 to 9 of the conversion: internal.xml's load document into
// load_data.xml, with application-body.xml's DOCTYPE line out of the way.
bool RunLoadTransformation(const std::string& dir) {
  // Only the first doc of the section is used. Without one (no section, or an empty one) there is
  // nothing to load and the step fails.
  std::vector<TPackageDoc> docs = ReadPackageDocs(dir + "internal.xml", "xml-load-documents");
  if (docs.empty()) return false;
  const TPackageDoc& load = docs.front();
  // infile and xslfile come from the package, so both must be bare names inside dir before they
  // are joined to it.
  if (!IsPackageFileName(dir, load.infile, "TPluginXMLManager.ConvertPackage") ||
      !IsPackageFileName(dir, load.xslfile, "TPluginXMLManager.ConvertPackage"))
    return false;
  const std::string body = FindFileNoCase(dir, "application-body.xml");
  const std::string saved = dir + "application-body.xml.tmp";
  // The original body is copied to a .tmp file first; if that copy fails, the body is left
  // untouched and the step fails.
  if (!body.empty()) {
    if (!CopyFileOverwrite(dir + body, saved)) return false;
    DropDoctypeLine(dir + body);
  }
  TXsltResult result = RunBuiltinXslt(dir + load.infile, dir + load.xslfile, dir + "load_data.xml", dir);
  if (!result) LogAppError("TPluginXMLManager.ConvertPackage", result.error);
  // The saved original goes back under the name it was found with, whether or not the
  // transformation succeeded, and the .tmp copy is removed.
  if (FileExists(saved)) {
    CopyFileOverwrite(saved, dir + (body.empty() ? std::string("application-body.xml") : body));
    std::remove(saved.c_str());
  }
  return result.ok;
}

// The attachment manager's count of the bytes in the work folder.
void SetAttachTotalSize(TUser& user, const std::string& work) {
  // TotalFileSize sums the files matching "*" in the work folder; a session without an attachment
  // manager skips the update.
  if (user.AttachManager) user.AttachManager->TotalSize = TotalFileSize(work + "*");
}

// Renames the work folder's files that a package names in another spelling
// to the spelling of the package list.
void MatchPackageSpelling(const std::string& work) {
  // Names that are missing, or already spelled alike, are left alone; a failed rename is only
  // logged.
  for (const auto& name : GetPackageFileList(work)) {
    const std::string actual = FindFileNoCase(work, name);
    if (actual.empty() || actual == name) continue;
    std::error_code ec;
    fs::rename(work + actual, work + name, ec);
    if (ec) LogAppError("TPluginXMLManager.LoadImportedPackage", "Cannot rename \"" + actual + "\"");
  }
}

// Brings the model, its fees and the client up to date after a package was
// loaded into it.
// Every designated-states panel manager of the session shows its selection
// (rebuilding its entity lists first when rebuild).
void ShowStatesSelections(TUser& user, bool rebuild) {
  // Each manager of the session is tried, and those that are not state panels are passed over.
  for (const auto& m : user.Managers())
    if (auto* states = dynamic_cast<To3StatesPanelManager*>(m.get())) states->ShowSelection(rebuild);
}

// Brings the model, its fees and the client up to date after a load. Documents are prepared first,
// then GUI updates are off while fee schedules and state selections are settled and amounts
// recalculated. Values of visible pages are collected with updates back on, and the state panels
// are shown again with their entity lists rebuilt.
void RefreshImportedModel(TUser& user, bool convert) {
  To3Application& app = *user.Application;
  for (const auto& m : user.Managers())
    if (auto* documents = dynamic_cast<To3DocumentCollectionManager*>(m.get())) documents->PrepareImportedDocuments();
  user.GUIUpdates = false;
  To3Fees* fees = app.Fees();
  // Schedule loading stays off while the selections are first shown, and is switched back on
  // before amounts are recalculated.
  if (fees) fees->SetScheduleLoading(false);
  ShowStatesSelections(user, false);
  if (fees) {
    fees->SetReadOnly(app.ReadOnly());
    fees->SetScheduleLoading(true);
    fees->SetAmountsAssigned(false);
  }
  user.RecalculateRuleProperties();
  if (fees) {
    fees->RecalculateAmounts();
    // Fee validations are created only when the model has a "fees" object and is a fresh model.
    if (app.FindByName("fees", true) && user.FreshModel) fees->CreateFeeValidations();
  }
  user.GUIUpdates = true;
  for (To3Page* page : VisiblePages(&app)) user.CollectObjectValues(page, false);
  ShowStatesSelections(user, true);
  // Only a converted package refreshes the document collections and the document panels after
  // loading.
  if (convert) {
    for (const auto& m : user.Managers())
      if (auto* documents = dynamic_cast<To3DocumentCollectionManager*>(m.get())) documents->RefreshAfterLoad();
    for (const auto& m : user.Managers())
      if (auto* panel = dynamic_cast<To3DocumentPanelManager*>(m.get())) panel->Refresh(nullptr);
  }
}

// Steps 1 to 5 of LoadImportedPackage: false when the package did not load
// (error says why, or is empty when there was nothing to load).
bool LoadWorkPackage(TPluginXMLManager& manager, TUser& user, bool convert, std::string& error) {
  const std::string work = SessionWorkDir(user);
  To3Application& app = *user.Application;
  bool loaded = false;
  // With convert, the whole conversion runs now through LoadPackage. Without it, load_data.xml
  // must already exist from an earlier conversion such as ImportFolder performs.
  if (convert) {
    // Receipt files left from an earlier transmission are removed before the load, whatever their
    // letter case.
    for (const char* name : {"xmit-receipt.xml", "receipt.pdf"}) {
      const std::string actual = FindFileNoCase(work, name);
      if (!actual.empty()) std::remove((work + actual).c_str());
    }
    SetAttachTotalSize(user, work);
    app.SetImporting(true);
    std::string loadError;
    manager.LoadPackage(app, work, "pkgheader.xml", user.Options().ProceedingsLanguage, loadError);
    if (!loadError.empty()) {
      error = user.TranslateText(loadError);
      // The load-data-missing text marks a conversion that left no load_data.xml and is recorded
      // as ImportResult "NoLoadData"; other errors leave ImportResult as the caller set it.
      if (loadError == kLoadDataMissingText) user.ImportResult = "NoLoadData";
    }
    loaded = loadError.empty();
  } else {
    loaded = FileExists(work + "load_data.xml");
  }
  // A failed load clears the initializing and importing flags so the model is not left in the
  // middle of an import.
  if (!loaded) {
    app.SetInitializingEntity(false);
    app.SetImporting(false);
    return false;
  }
  MatchPackageSpelling(work);
  if (!convert) {
    app.SetSoftwareVersion(user.Options().SoftwareVersion);
    app.SetDemoVersion(user.Options().Demo);
    const std::string loadError = app.LoadFromXMLFile(work + "load_data.xml", true);
    if (!loadError.empty()) {
      error = user.TranslateText(loadError);
      return false;
    }
  } else {
    app.SetReferenceNumber(user.Options().ReferenceNumber);
    // For a new form the package PDFs are validated again, and the first invalid one stops the
    // load with its reason.
    if (user.NewForm) {
      std::string pdfError;
      manager.CheckPackagePdfs(app, work, pdfError);
      if (!pdfError.empty()) {
        error = user.TranslateText(pdfError);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// True when pkgheader's application-software/software-message text contains any non-empty
// ";"-separated entry of the model's form type. Example: form type "A;B" with message "made for B"
// matches on "B". A missing file, model or element gives false, and a parse error is logged and
// gives false.
bool TPluginXMLManager::CheckPackageVersion(TUser& user, const std::string& fileName) {
  if (!FileExists(fileName) || !user.Application) return false;
  std::string message;
  try {
    TXmlDoc doc = TXmlDoc::ParseFile(fileName);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    const xmlNode* software = FindChildElement(FindChildElement(root, "application-software"),
                                               "software-message");
    if (!software) return false;
    message = ElementText(software);
  } catch (const std::exception& e) {
    LogAppError("TPluginXMLManager.CheckPackageVersion", e.what());
    return false;
  }
  const std::string& formType = user.Application->FormType();
  size_t start = 0;
  // The loop runs once past the last separator so the final entry is checked; an empty form type
  // gives one empty entry and false.
  while (start <= formType.size()) {
    size_t end = formType.find(';', start);
    if (end == std::string::npos) end = formType.size();
    const std::string entry = formType.substr(start, end - start);
    if (!entry.empty() && message.find(entry) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// Copies the config xslt sheets in for this run and makes a minimal internal.xml if none exists.
// It then runs the import sheet over pkgheader.xml into internal.xml, stamps the language and runs
// the load transformation into load_data.xml.
bool TPluginXMLManager::ConvertPackage(To3Application&, const std::string& folder,
                                       const std::string& language) {
  const std::string dir = AddTrailingDelimiter(folder);
  if (!IsDirectory(dir)) return false;
  const std::string header = FindFileNoCase(dir, "pkgheader.xml");
  if (header.empty()) return false;
  TCopies copies;
  // The copies are deleted by TCopies when this function returns, on every path.
  copies.CopyFolder(ConfigSubfolder("xslt"), "*.xslt", dir);
  try {
    if (FindFileNoCase(dir, "internal.xml").empty())
      SaveTextToFile(dir + "internal.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<internal/>\r\n");
    // A missing import sheet is not an error; internal.xml then stays as found or as the minimal
    // root.
    const std::string sheet = FindFileNoCase(dir, ImportStyleSheetName());
    if (!sheet.empty()) {
      TXsltResult result = RunBuiltinXslt(dir + header, dir + sheet, dir + "internal.xml", dir);
      // A failed import sheet is only logged, and the later steps still run and decide the result.
      if (!result) LogAppError("TPluginXMLManager.ConvertPackage", result.error);
    }
    SetInternalLanguage(dir + "internal.xml", language);
    return RunLoadTransformation(dir);
  } catch (const std::exception& e) {
    LogAppError("TPluginXMLManager.ConvertPackage", e.what());
    return false;
  }
}

void TPluginXMLManager::LoadPackage(To3Application& application, const std::string& folder,
                                    const std::string&, const std::string& language,
                                    std::string& error) {
  // error ends empty on success. A conversion that fails or leaves no load_data.xml reports
  // kLoadDataMissingText, which LoadWorkPackage maps to ImportResult "NoLoadData".
  error.clear();
  const std::string dir = AddTrailingDelimiter(folder);
  try {
    if (ConvertPackage(application, dir, language) && FileExists(dir + "load_data.xml")) {
      error = application.LoadFromXMLFile(dir + "load_data.xml", true);
      // The PDFs are checked only after the model loaded without error.
      if (error.empty()) CheckPackagePdfs(application, dir, error);
    } else {
      error = kLoadDataMissingText;
    }
  } catch (const std::exception& e) {
    // A throwing load removes load_data.xml. A later load without conversion, which only tests
    // that the file exists, then does not pick up this run's output.
    std::remove((dir + "load_data.xml").c_str());
    error = e.what();
  }
}

void TPluginXMLManager::CheckPackagePdfs(To3Application&, const std::string& folder, std::string& error) {
  const std::string dir = AddTrailingDelimiter(folder);
  // PackageFolderFiles matches "*.pdf" without letter case, in name order. error is cleared before
  // each file and set to the first failure's reason, which stops the walk; with no PDFs error
  // stays as passed in.
  for (const auto& name : PackageFolderFiles(dir, "*.pdf")) {
    error.clear();
    std::string reason;
    if (!ValidatePdfAttachment(dir + name, reason)) {
      error = reason;
      return;
    }
  }
}

void TPluginXMLManager::ImportFolder(TUser& user, const std::string& folder, std::string& error) {
  error.clear();
  const std::string work = SessionWorkDir(user);
  const std::string source = ImportSourceFolder(user, folder);
  // A refused folder is logged with the path the client sent, but the user sees only the generic
  // import-failed word.
  if (source.empty()) {
    LogAppError("TPluginXMLManager.ImportFolder", "Refused the folder \"" + folder +
                                                      "\": not inside the exchange folder");
    error = user.DictionaryWord(kImportFailedKey, kImportFailedText);
    return;
  }
  // Copying is skipped when the source is the work folder itself, which would copy files onto
  // themselves.
  if (!SameFolder(source, work)) CopyFolderFiles(source, work);
  SetAttachTotalSize(user, work);
  // Only a package whose header fits the model's form type is converted. The DTD copies exist just
  // for the conversion and are removed when the block ends.
  if (CheckPackageVersion(user, work + "pkgheader.xml")) {
    TCopies dtd;
    dtd.Add(CopyDTDFiles(user.Options().DTDDirs, work));
    if (!ConvertPackage(*user.Application, work, user.Options().Language))
      error = user.DictionaryWord(kImportFailedKey, kImportFailedText);
  } else {
    error = user.DictionaryWord(kAnotherVersionKey, kAnotherVersionText);
  }
}

}  // namespace kuvo

namespace kuvo {

void TPluginXMLManager::LoadImportedPackage(TUser& user, bool convert, std::string& error) {
  error.clear();
  TCopies dtd;
  try {
    // Set before any step. This code changes it only to "NoLoadData" (in LoadWorkPackage), so an
    // error or exception leaves the failed value.
    user.ImportResult = "ImportFailed";
    // A session without a model goes to the handler below and reports an error instead of
    // dereferencing null.
    if (!user.Application) throw ELogicError("No document model to load the package into");
    user.Application->SetInitializingEntity(true);
    // DTDs are needed only when the package is converted here; dtd deletes them when it goes out
    // of scope.
    if (convert) dtd.Add(CopyDTDFiles(user.Options().DTDDirs, SessionWorkDir(user)));
    if (!LoadWorkPackage(*this, user, convert, error)) return;
    RefreshImportedModel(user, convert);
    // A completed load always returns an empty error.
    error.clear();
  } catch (...) {
    // The caller must not take a half-loaded package for a success.
    error = CurrentExceptionMessage();
    // Exceptions without a message fall back to the dictionary's import-failed word.
    if (error.empty()) error = user.DictionaryWord(kImportFailedKey, kImportFailedText);
    LogAppError("TPluginXMLManager.LoadImportedPackage", error);
  }
}

}  // namespace kuvo

namespace kuvo {

namespace {

// Deletes the outputs of the last run that internal.xml lists.
void DeleteLastOutputs(const std::string& work) {
  // Old outputs are removed before a new run so a PDF left from the last run cannot pass for one
  // of this run. The internal.xml read here is still the previous run's.
  const std::string internal = FindFileNoCase(work, "internal.xml");
  if (internal.empty()) return;
  // Any read error is logged, and the export goes on without the deletions.
  try {
    for (const auto& d : ReadPackageDocs(work + internal, "pdf-documents"))
      if (!d.outfile.empty() && IsPackageFileName(work, d.outfile, "TPluginXMLManager.GenerateOutputDocuments"))
        std::remove((work + d.outfile).c_str());
  } catch (const std::exception& e) {
    LogAppError("TPluginXMLManager.GenerateOutputDocuments", e.what());
  }
}

// Runs the XML documents of internal.xml in "index" order; a document that
// fails is logged and skipped.
void RunXmlDocuments(const std::string& work, const TExternalCommand& xalanCommand) {
  const char* where = "TPluginXMLManager.GenerateOutputDocuments";
  std::vector<TPackageDoc> docs = ReadPackageDocs(work + "internal.xml", "xml-documents");
  SortPackageDocs(docs);
  for (const auto& d : docs) {
    // Only the "xalan" parser (any letter case) reads the doc's infile; every other parser reads
    // data.xml, so infile is checked only for it.
    const bool external = SameText(d.parser, "xalan");
    if ((external && !IsPackageFileName(work, d.infile, where)) ||
        !IsPackageFileName(work, d.xslfile, where) || !IsPackageFileName(work, d.outfile, where))
      continue;
    const std::string in = work + (external ? d.infile : std::string("data.xml"));
    TXsltResult result = RunXsltDocument(d.parser, in, work + d.xslfile, work + d.outfile, xalanCommand, work);
    // A failed document is logged, and the remaining ones still run.
    if (!result) LogAppError(where, result.error);
  }
}

// Appends the package's header values to the root of internal.xml.
void AppendHeaderValues(const std::string& internalXml, const To3Application& app, char state,
                        int32_t attachCount) {
  TXmlDoc doc = TXmlDoc::ParseFile(internalXml);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!root) throw EXmlError("internal.xml has no root element");
  // Six elements are appended in this order, and state becomes one-letter text: for example, 'S'
  // gives <formstatus>S</formstatus>.
  const std::pair<const char*, std::string> values[] = {
      {"localize", app.Localize()},       {"formstatus", std::string(1, state)},
      {"attachcount", std::to_string(attachCount)}, {"formtype-int", app.FormTypeInt()},
      {"formcode", app.FormCode()},       {"formbuild", app.FormBuild()}};
  for (const auto& [name, value] : values) {
    // The element is created without content and filled by xmlNodeAddContent, which takes the
    // value as literal text. xmlNewChild's own content argument would read "&" as the start of an
    // entity reference.
    xmlNodePtr child = xmlNewChild(root, nullptr, BAD_CAST name, nullptr);
    if (!child) throw EXmlError("Cannot add element " + std::string(name));
    xmlNodeAddContent(child, BAD_CAST value.c_str());  // escaped on output
  }
  doc.SaveToFile(internalXml);
}

// Logs here so that every failure path of GenerateOutputDocuments is reported the same way.
TOutputResult OutputFailed(const std::string& message) {
  LogAppError("TPluginXMLManager.GenerateOutputDocuments", message);
  return TOutputResult{TOutputKind::kFailed, message};
}

}  // namespace

TOutputResult TPluginXMLManager::GenerateOutputDocuments(To3Application& application,
                                                         const TExternalCommand& xalanCommand,
                                                         const std::string& workFolder, char state,
                                                         int32_t attachCount) {
  const std::string work = AddTrailingDelimiter(workFolder);
  // An empty or missing work folder is reported as its own kind, not as a failure.
  if (workFolder.empty() || !IsDirectory(work)) return TOutputResult{TOutputKind::kNoWorkFolder, ""};
  try {
    DeleteLastOutputs(work);
    // data.xml is written fresh from the model on every run. It is the input of the package sheet
    // and of every non-xalan XML document.
    application.SaveToXMLFile(application, work + "data.xml", true);
    TCopies copies;
    // All files of the config xslt and xfo folders are copied in for the run and removed on
    // return, including the early returns below.
    copies.CopyFolder(ConfigSubfolder("xslt"), "*", work);
    copies.CopyFolder(ConfigSubfolder("xfo"), "*", work);
    const std::string sheet = FindFileNoCase(work, PackageStyleSheetName());
    // Without a package stylesheet no internal.xml is made, and the result is the same default
    // value as on success.
    if (sheet.empty()) return TOutputResult{};
    // internal.xml is written anew here, so the header values appended later land in a fresh file
    // on each run.
    TXsltResult result = RunBuiltinXslt(work + "data.xml", work + sheet, work + "internal.xml", work);
    if (!result) return OutputFailed(result.error);
    if (!FileExists(work + "internal.xml")) return TOutputResult{};
    RunXmlDocuments(work, xalanCommand);
    AppendHeaderValues(work + "internal.xml", application, state, attachCount);
    return TOutputResult{};
  } catch (...) {
    // Any exception, including ones not derived from std::exception, becomes a kFailed result with
    // its message.
    return OutputFailed(CurrentExceptionMessage());
  }
}

namespace {

// The session cache entry naming the private folder of the running ZIP
// export.
constexpr const char* kExportArchiveFolder = "ExportArchiveFolder";
constexpr const char* kExportFolderPrefix = ".export-";

// A new folder of the export's own inside the work folder (mode 0700, a
// name no work file has); empty when it cannot be made.
std::string MakeExportFolder(const std::string& work) {
  // mkdtemp replaces the six X with a unique suffix and creates the folder with mode 0700; the
  // name keeps the prefix that RemoveExportArchive checks for.
  std::string pattern = work + kExportFolderPrefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern + "/";
}

}  // namespace

void TPluginXMLManager::RemoveExportArchive(TUser& user) {
  // The cache entry is dropped before the checks, so a refused entry is forgotten rather than
  // tried again.
  if (!user.HasCache(kExportArchiveFolder)) return;
  const std::string folder = user.GetCache(kExportArchiveFolder).ToText();
  user.Cache().Delete(user.Cache().IndexOf(kExportArchiveFolder));
  // Only a folder this export made: directly in the work folder, with the
  // export's prefix.
  const std::string work = SessionWorkDir(user);
  const std::string name = ExtractFileName(RemoveTrailingDelimiter(folder));
  // Example: work "/w/" and folder "/w/.export-ab12cd/" give parent "/w/" and name
  // ".export-ab12cd", which passes; "/w/sub/.export-x/" fails on the parent.
  if (folder.empty() || AddTrailingDelimiter(ExtractFilePath(RemoveTrailingDelimiter(folder))) != work ||
      name.rfind(kExportFolderPrefix, 0) != 0 || !IsBareFileName(name))
    return;
  DeleteDirTree(folder, true);
}

uint16_t TPluginXMLManager::ExportPackage(TUser& user, bool asZip, const std::string& fileName,
                                          std::string& exportName, const std::string& callback) {
  const std::string work = SessionWorkDir(user);
  TUserOptions& options = user.Options();
  // The client's path may use either separator.
  const size_t slash = fileName.find_last_of("/\\");
  // Example: "C:\out\pkg.zip" gives exportName "pkg.zip" and clientFolder "C:\out\"; a bare name
  // gives an empty clientFolder.
  exportName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const std::string clientFolder = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  // The low byte counts success (0 or 1) and 256 flags a ZIP export. A successful ZIP returns 257
  // and a failed one 256; a plain export returns 1 or 0.
  uint16_t result = asZip ? 256 : 0;
  // The archive is built in a private folder of the work folder under the
  // client's file name: a work file of the same name (an attached
  // claims.pdf) stays as it is, and the transfer sends it under that name.
  std::string archive;
  // The previous ZIP export's folder is removed before a new one is made; a plain export leaves it
  // alone.
  if (asZip) RemoveExportArchive(user);
  {
    // This block ends before the files are gathered, so the DTD copies are already deleted and are
    // not sent with a plain export's folder listing.
    TCopies dtd;
    try {
      dtd.Add(CopyDTDFiles(options.DTDDirs, work));
      if (!user.Application) throw ELogicError("No document model to export");
      // The client's name becomes a file inside the work folder, so it must be a bare package file
      // name.
      if (asZip && !IsPackageFileName(work, exportName, "TPluginXMLManager.ExportPackage"))
        throw EConvertError("Not a package file name: " + exportName);
      if (asZip) {
        const std::string folder = MakeExportFolder(work);
        if (folder.empty()) throw EEnvironmentError("Cannot create a folder for the export in the work folder");
        // The folder is cached as soon as it exists, so the next export's RemoveExportArchive
        // finds it even after a throw below.
        user.SetCache(kExportArchiveFolder, Variant(folder));
        archive = folder + exportName;
      }
      // Without a database object the attachment count is 0.
      const int32_t attachCount = user.DataBaseClass ? user.DataBaseClass->CountAttachments(user) : 0;
      TOutputResult output =
          GenerateOutputDocuments(*user.Application, options.XalanCommand, work, options.FormState, attachCount);
      if (output.Failed()) throw EEnvironmentError(output.message);
      TRenderResult render;
      // archive is empty for a plain export, so no ZIP is written. dropInternal follows asZip, and
      // the renderer runs verbose above log level 1.
      const bool rendered = RenderPdfDocuments(work, options.FOPCommand, ConfigSubfolder("xfo"), archive, options.DTDDirs,
                                               user.GetLogLevel() > 1, asZip, options.Localize, &render);
      // A ZIP export counts as done only when the archive was actually written.
      if (rendered && (!asZip || render.zipped)) result += 1;
    } catch (...) {
      // Errors are logged, not thrown, and whatever files exist are still sent below.
      LogCurrentAppError("TPluginXMLManager.ExportPackage");
    }
  }
  TStringList files;
  if (asZip) {
    if (!archive.empty() && FileExists(archive)) files.Add(archive);
  } else {
    // A plain export sends every file left in the work folder, in name order.
    for (const auto& name : PackageFolderFiles(work, "*")) files.Add(work + name);
  }
  if (files.Count() > 0) user.ReceiveFiles(clientFolder, files, callback, true);
  // On failure with a callback, the client is told through its callback name with "0".
  if ((result & 0xFF) == 0 && !callback.empty())
    user.SetOutput("Client._Callback", Variant::Array({Variant(callback), Variant(std::string("0"))}));
  return result;
}

}  // namespace kuvo
