#pragma once
// The files of a filing package in a work folder: the list that the package
// description names, the clean-up of everything else, the check that the
// named files are present, the PDF rendering of the documents internal.xml
// lists, the client's PDF preview list and the package's state stamp.
//
// Folder arguments may end with "/" or not. Names are compared without letter
// case; "first in directory order" means first in name order (folded case).
// Every name taken from a package file ("file" attributes, infile, xslfile,
// outfile, "zrt-file-name", "eqor-filename") must be a bare name inside the
// folder; other names are skipped and logged.
//
// Not synchronised: runs on the session's request thread and touches only
// the folder it is given.
#include <cstdint>
#include <string>
#include <vector>

#include "StringList.h"

namespace kuvo {

class TServerUser;
struct TExternalCommand;

// The names that the package description names (each once, in document
// order), then "pkgheader.xml" and "package-data.xml" when
// "package-data.xml" exists. Empty for a missing or unreadable description.
std::vector<std::string> GetPackageFileList(const std::string& folder);

// path := folder + name when that file exists, else folder + the first file
// (name order) matching mask, else "". Returns !path.empty().
bool FindPackageDataFile(const std::string& folder, const std::string& name,
                         const std::string& mask, std::string& path);

// Deletes every file of folder (subfolders untouched) that is not kept.
// folder must lie below the home's temp folder (a work folder or a folder
// in one); any other folder, an empty or relative path included, is refused
// and logged, and nothing is deleted.
void CleanWorkFolder(const std::string& folder, bool keepDebug, bool dropInternal,
                     bool keepTransfer, int32_t localize);

// True when every name of the package list (without the "outfile"s of
// internal.xml's PDF documents when isDraft) other than "pkgheader.xml"
// exists in folder.
bool CheckPackageFiles(const std::string& folder, bool isDraft);

// What a rendering run came to.
struct TRenderResult {
  int rendered = 0;  // documents the renderer produced
  int failed = 0;    // documents the renderer did not produce
  bool zipped = false;  // the ZIP was written (when one was asked for)
  // internal.xml was read and its document list walked to the end.
  bool read = false;
};

// Renders the PDF documents of folder's internal.xml (in "index" order) with
// the external renderer, cleans the folder, and zips what is left (except
// data.xml and "*_bo.xml") into zipFile when it is not empty. True when
// internal.xml was read and no document of it failed (a refused file name
// counts as a failure); a missing internal.xml gives False. Never throws.
bool RenderPdfDocuments(const std::string& folder, const TExternalCommand& renderer,
                        const std::string& xfoFolder, const std::string& zipFile,
                        const TStringList& dtdFolders, bool verbose, bool dropInternal,
                        int32_t localize, TRenderResult* details = nullptr);

// Queues "Client._ViewPDFExt" with the package's documents for the preview.
// kind is Localize * 100 + FormType.
void PreviewPackageDocuments(TServerUser& user, int32_t kind, const std::string& folder,
                             const std::string& firstPreview, const std::string& extra);

// Writes "formstatus" (the state letter) and "attachcount" into an existing
// internal.xml (fileName); nothing when the file is missing.
void SetPackageFormStatus(const std::string& fileName, char state, int32_t attachCount);

// One "doc" element of internal.xml's "pdf-documents" or "xml-documents".
struct TPackageDoc {
  std::string index, infile, xslfile, outfile, param, id, parser;
};

// The "doc" elements of the root's child `section` of an internal.xml file,
// in document order. Empty without the section; EKuvoError subclasses when
// the file cannot be read or is not well-formed.
std::vector<TPackageDoc> ReadPackageDocs(const std::string& internalXml, const std::string& section);
// Orders docs by "index" left-padded with "0" to three characters, compared
// as text (so "10" follows "9"; longer indexes sort as text); stable.
void SortPackageDocs(std::vector<TPackageDoc>& docs);
// The sort key of an index: left-padded with "0" to three characters.
std::string PaddedIndex(const std::string& index);

// The bare names of folder's files matching mask (any letter case), in name
// order (letter case folded).
std::vector<std::string> PackageFolderFiles(const std::string& folder, const std::string& mask);
// The actual name of folder's file that equals name without regard to
// letter case; "" when there is none.
std::string FindFileNoCase(const std::string& folder, const std::string& name);

// True when name is a bare file name (no folder part, not "." or "..") and
// folder + name stays inside folder (symbolic links resolved); otherwise logs
// that the name was skipped, as coming from `where`.
bool IsPackageFileName(const std::string& folder, const std::string& name, const char* where);

}  // namespace kuvo
