#pragma once
// TPluginXMLManager turns filing packages into the document model (import)
// and the document model into filing packages (output generation, export).
//
// A package lives in a folder: "pkgheader.xml", "package-data.xml" naming
// its files, attached documents and generated files. Import transforms the
// header with the import style sheet into "internal.xml", which names the
// transformation that yields "load_data.xml" (the application's data form).
// Output generation writes the data form as "data.xml", transforms it with
// the package style sheet into a fresh "internal.xml", and runs the XML
// documents that "internal.xml" lists.
//
// Style sheets: the package style sheet is the program's file name with its
// extension replaced by "_AF.xslt", the import style sheet the same with
// "_bo.xslt"; both are looked up in the folder being worked on, into which
// the style sheets of the config folder's "xslt" (and for output also "xfo")
// folders are copied for the run and deleted afterwards.
//
// Safety: every file name read from "internal.xml" (infile, xslfile,
// outfile) must be a bare name inside the folder being worked on; any other
// name is skipped and logged. ImportFolder takes only a folder that resolves
// inside the session's exchange folder (or the work folder itself).
//
// The class holds no state: all of it lives in the folder and the session.
// Not synchronised: it runs on the session's request thread under the
// session lock and touches only the folder it is given.
#include <cstdint>
#include <string>

namespace kuvo {

class TUser;
class To3Application;
struct TExternalCommand;

// What output generation came to. kFailed means the package's documents
// could not be produced (data.xml not written, the package style sheet did
// not run, internal.xml not updated): the caller treats it as a warning of
// its own kind. Single XML documents that fail are not a failure.
enum class TOutputKind : uint8_t {
  kDone,          // generated (or no package style sheet: internal.xml kept)
  kNoWorkFolder,  // the folder does not exist: nothing done
  kFailed,
};

struct TOutputResult {
  TOutputKind kind = TOutputKind::kDone;
  // Why it failed (for the log); "" otherwise.
  std::string message;
  bool Failed() const { return kind == TOutputKind::kFailed; }
};

// Messages and keys shown to the user.
inline constexpr const char* kImportFailedKey = "LibXml.LoadFormFromXML.Import.Failed";
inline constexpr const char* kImportFailedText = "XML import error. Import failed.";
inline constexpr const char* kAnotherVersionKey = "FrmMain.FormMain.mniImport.OnClick.Import.AnotherVersion";
inline constexpr const char* kAnotherVersionText =
    "XML import error. Please provide XML file reflecting correct data type definitions.";
inline constexpr const char* kLoadDataMissingText = "File load_data.xml not found!";

// The style sheets' bare names built from the program's file name.
std::string PackageStyleSheetName();  // "<program>_AF.xslt"
std::string ImportStyleSheetName();   // "<program>_bo.xslt"

class TPluginXMLManager {
 public:
  // True when fileName's "application-software"/"software-message" text
  // contains one of the ";"-separated entries of the application's FormType
  // (the session's model; none: False). An empty FormType accepts nothing.
  bool CheckPackageVersion(TUser& user, const std::string& fileName);

  // pkgheader.xml -> internal.xml (language attribute set) -> load_data.xml,
  // in folder. False when the folder or pkgheader.xml is missing or the load
  // transformation cannot run.
  bool ConvertPackage(To3Application& application, const std::string& folder,
                      const std::string& language);

  // error := "": convert, load load_data.xml into the application (data
  // form), check the PDF files. error := "File load_data.xml not found!" when
  // the conversion fails; the loader's message when the load fails.
  // headerName is not used.
  void LoadPackage(To3Application& application, const std::string& folder,
                   const std::string& headerName, const std::string& language, std::string& error);

  // Checks every "*.pdf" of folder in name order; the first failure stops
  // with its reason in error. Without PDF files error is left as it was.
  void CheckPackagePdfs(To3Application& application, const std::string& folder, std::string& error);

  // Copies the files of folder into the session's work folder and converts
  // the package there. folder must resolve inside the session's exchange
  // folder (or be the work folder itself); anything else is refused with
  // the import-failed message and nothing is copied.
  void ImportFolder(TUser& user, const std::string& folder, std::string& error);

  // Loads the package of the session's work folder into its model (convert
  // first when `convert`) and refreshes the model. An exception that escapes
  // puts its message into error.
  void LoadImportedPackage(TUser& user, bool convert, std::string& error);

  // Writes data.xml, runs the package style sheet and the XML documents that
  // internal.xml lists (in "index" order), and appends the package header
  // values (localize, formstatus := state, attachcount, formtype-int,
  // formcode, formbuild) to internal.xml. Never throws.
  TOutputResult GenerateOutputDocuments(To3Application& application,
                                        const TExternalCommand& xalanCommand,
                                        const std::string& workFolder, char state,
                                        int32_t attachCount);

  // Generates and renders the package in the session's work folder and sends
  // it (only the ZIP with asZip) to the client folder that fileName names.
  // Result: high byte asZip (0 or 1), low byte 1 when the package was
  // generated and every document rendered (RenderPdfDocuments true; with
  // asZip the ZIP written), else 0. exportName :=
  // the file-name part of fileName. Never throws.
  // With asZip the ZIP is written into a private folder of the work folder
  // (remembered by the session) under the client's file name, so no work
  // file is touched; RemoveExportArchive deletes that folder.
  uint16_t ExportPackage(TUser& user, bool asZip, const std::string& fileName,
                         std::string& exportName, const std::string& callback);
  // Deletes the private folder of the session's last ZIP export, if any
  // (the export's done handlers; a new ZIP export).
  static void RemoveExportArchive(TUser& user);
};

}  // namespace kuvo
