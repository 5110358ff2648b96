/*
 * Keeps track of the files in a package work folder. The package file list is taken from the
 * "file" attribute of every element in package-data.xml, or in the first *-pkda.xml when that file
 * is absent. CleanWorkFolder, CheckPackageFiles and PreviewPackageDocuments all build on that
 * list. RenderPdfDocuments renders each doc of internal.xml's pdf-documents section, then cleans
 * the folder and can zip what is left. File names are compared without letter case, and each name
 * that the XML gives for a file to list or render must be a bare name inside the folder.
 */
#include "PackageFiles.h"

#include <fcntl.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <unordered_set>

#include "AppLog.h"
#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "PassingFile.h"
#include "Renderer.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "StrUtils.h"
#include "Variant.h"
#include "WorkFolder.h"
#include "XMLFileManager.h"
#include "XmlDoc.h"
#include "Zip.h"

namespace kuvo {

namespace {

std::string Folded(std::string_view text) {
  std::string out(text);
  // Letters are folded one byte at a time. The cast to unsigned char keeps bytes above 127 from
  // turning negative, since std::tolower does not accept negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A set of names compared without letter case.
class TNameSet {
 public:
  // Returns false when a name equal to this one apart from letter case is already present, which
  // callers use to keep only the first spelling.
  bool Add(std::string_view name) { return names_.insert(Folded(name)).second; }
  bool Contains(std::string_view name) const { return names_.count(Folded(name)) > 0; }
  void Remove(std::string_view name) { names_.erase(Folded(name)); }

 private:
  std::unordered_set<std::string> names_;
};

bool NameIs(const xmlNode* node, std::string_view name) {
  // Returns false for a null node and for any node that is not an element, so callers can pass in
  // unchecked pointers.
  return node && node->type == XML_ELEMENT_NODE && node->name &&
         SameText(reinterpret_cast<const char*>(node->name), name);
}

// The value of the attribute name (any letter case) of an element; "" when absent.
std::string AttributeOf(const xmlNode* node, std::string_view name) {
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (!a->name || !SameText(reinterpret_cast<const char*>(a->name), name)) continue;
    // Only the first attribute whose name matches is read; its text is copied and then freed.
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    if (value) xmlFree(value);
    return text;
  }
  return "";
}

std::string TextOf(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  if (value) xmlFree(value);
  return text;
}

const xmlNode* FirstChild(const xmlNode* parent, std::string_view name) {
  if (!parent) return nullptr;
  for (const xmlNode* n = parent->children; n; n = n->next)
    if (NameIs(n, name)) return n;
  return nullptr;
}

// The node after n in document order below root, descending only into
// elements (an entity reference's children belong to its declaration).
const xmlNode* NextInOrder(const xmlNode* n, const xmlNode* root) {
  // Going down from root or from an element; then up to the next sibling of the node or of an
  // ancestor. The climb stops at root, so the walk never leaves root's subtree.
  if ((n == root || n->type == XML_ELEMENT_NODE) && n->children) return n->children;
  while (n != root) {
    if (n->next) return n->next;
    n = n->parent;
  }
  return nullptr;
}

// The element after n in document order below root (root itself excluded),
// walked without recursion.
const xmlNode* NextElement(const xmlNode* n, const xmlNode* root) {
  // The do-while always moves at least one step, so NextElement(root, root) gives root's first
  // element and root itself is never returned.
  do {
    n = NextInOrder(n, root);
  } while (n && n->type != XML_ELEMENT_NODE);
  return n;
}

// The rule-state files: the program's file name with "*.bin" as extension.
std::string RuleStateMask() { return ChangeFileExt(ExtractFileName(GetExeName()), "*.bin"); }

bool MatchesAny(const std::string& name, const std::vector<std::string>& masks) {
  for (const auto& m : masks)
    if (MatchesMask(name, m)) return true;
  return false;
}

}  // namespace

std::vector<std::string> PackageFolderFiles(const std::string& folder, const std::string& mask) {
  std::vector<std::string> names = ListDir(RemoveTrailingDelimiter(folder), mask, true);
  // The sort compares folded names first and breaks ties by raw bytes, so the order is total:
  // "b.xml", "a.xml", "A.xml" sort to "A.xml", "a.xml", "b.xml".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string fa = Folded(a), fb = Folded(b);
    return fa != fb ? fa < fb : a < b;
  });
  return names;
}

std::string FindFileNoCase(const std::string& folder, const std::string& name) {
  if (name.empty()) return "";
  const std::string dir = AddTrailingDelimiter(folder);
  // The exact spelling is tried first, which avoids a folder listing. The result is the name as
  // spelled on disk, not a path.
  if (FileExists(dir + name)) return name;
  for (const auto& n : ListDir(RemoveTrailingDelimiter(folder), "*", true))
    if (SameText(n, name)) return n;
  return "";
}

bool IsPackageFileName(const std::string& folder, const std::string& name, const char* where) {
  // The name must be bare and must also resolve inside the folder; otherwise it is logged under
  // where and refused.
  if (IsBareFileName(name) && IsPathInside(AddTrailingDelimiter(folder) + name, folder)) return true;
  LogAppError(where, "Skipped the file name \"" + name + "\": not a bare name inside the package folder");
  return false;
}

std::vector<TPackageDoc> ReadPackageDocs(const std::string& internalXml, const std::string& section) {
  TXmlDoc doc = TXmlDoc::ParseFile(internalXml);
  std::vector<TPackageDoc> docs;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* list = FirstChild(root, section);
  if (!list) return docs;
  for (const xmlNode* n = list->children; n; n = n->next) {
    if (!NameIs(n, "doc")) continue;
    // Attributes that are absent become empty strings.
    docs.push_back(TPackageDoc{AttributeOf(n, "index"), AttributeOf(n, "infile"),
                               AttributeOf(n, "xslfile"), AttributeOf(n, "outfile"),
                               AttributeOf(n, "param"), AttributeOf(n, "id"),
                               AttributeOf(n, "parser")});
  }
  return docs;
}

std::string PaddedIndex(const std::string& index) {
  // Indices shorter than three characters are padded with zeros, so "2" becomes "002" and sorts
  // before "10" ("010").
  return index.size() >= 3 ? index : std::string(3 - index.size(), '0') + index;
}

void SortPackageDocs(std::vector<TPackageDoc>& docs) {
  // A stable sort keeps docs with equal indices in their file order.
  std::stable_sort(docs.begin(), docs.end(), [](const TPackageDoc& a, const TPackageDoc& b) {
    return PaddedIndex(a.index) < PaddedIndex(b.index);
  });
}

bool FindPackageDataFile(const std::string& folder, const std::string& name,
                         const std::string& mask, std::string& path) {
  const std::string dir = AddTrailingDelimiter(folder);
  path.clear();
  // The exact name is tried first, without regard to letter case; if it is missing, the first file
  // in sorted order that matches the mask is used.
  std::string found = FindFileNoCase(dir, name);
  if (found.empty()) {
    auto matches = PackageFolderFiles(dir, mask);
    if (!matches.empty()) found = matches.front();
  }
  if (!found.empty()) path = dir + found;
  return !path.empty();
}

std::vector<std::string> GetPackageFileList(const std::string& folder) {
  std::vector<std::string> list;
  const std::string dir = AddTrailingDelimiter(folder);
  std::string path;
  if (!FindPackageDataFile(dir, "package-data.xml", "*-pkda.xml", path)) return list;
  TNameSet seen;
  try {
    TXmlDoc doc = TXmlDoc::ParseFile(path);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // Every element below root is visited, at any depth, with root itself excluded.
    for (const xmlNode* n = root ? NextElement(root, root) : nullptr; n; n = NextElement(n, root)) {
      std::string file = AttributeOf(n, "file");
      // Empty names are skipped, and so are repeats that differ only in letter case; the first
      // spelling is kept.
      if (file.empty() || seen.Contains(file)) continue;
      if (!IsPackageFileName(dir, file, "GetPackageFileList")) continue;
      seen.Add(file);
      list.push_back(std::move(file));
    }
  } catch (const std::exception& e) {
    LogAppError("GetPackageFileList", e.what());
    // A parse failure yields an empty list, not the names collected before it.
    return {};
  }
  // The two fixed names are added only when package-data.xml itself is present, not when the list
  // came from a *-pkda.xml file.
  if (!FindFileNoCase(dir, "package-data.xml").empty()) {
    for (const char* extra : {"pkgheader.xml", "package-data.xml"})
      if (seen.Add(extra)) list.emplace_back(extra);
  }
  return list;
}

void CleanWorkFolder(const std::string& folder, bool keepDebug, bool dropInternal,
                     bool keepTransfer, int32_t localize) {
  const std::string dir = AddTrailingDelimiter(folder);
  TNameSet keep;
  std::vector<std::string> masks;
  for (const auto& name : GetPackageFileList(dir)) keep.Add(name);
  for (const char* name : {"application-body.pdf", "xmit-receipt.xml", "receipt.pdf"}) keep.Add(name);
  if (keepTransfer)
    for (const char* name : {"wasp.dat", "header.dat", "receipt.dat", "blob.dat"}) keep.Add(name);
  // This mode also keeps these masks and the two PDF names.
  if (localize == 3) {
    masks.insert(masks.end(), {"eqor-poat*.pdf", "*.tif", "*.tiff", "*.jpeg", "*.jpg"});
    keep.Add("ValidLog.PDF");
    keep.Add("Micro.PDF");
  }
  // internal.xml, the *_bo.xml files and the rule-state files stay unless internal files are
  // dropped without debug; keepDebug keeps them even when dropInternal is set.
  if (!dropInternal || keepDebug) {
    keep.Add("internal.xml");
    masks.push_back("*_bo.xml");
    masks.push_back(RuleStateMask());
  }
  if (keepDebug) {
    keep.Add("data.xml");
    masks.push_back("*.log");
  }
  // Deleted through the folder opened from the temp folder down: never a
  // folder elsewhere (an empty or relative path would be the program's
  // current folder), never a name that leads out of it.
  TFolderFd fd = OpenWorkFolder(dir, "CleanWorkFolder");
  std::vector<std::string> names;
  // If the folder cannot be opened or listed, nothing is deleted.
  if (!fd || !ListFolderAt(fd.Get(), names)) return;
  for (const auto& name : names) {
    struct stat st {};
    // Passing files, kept names and names matching a mask are never deleted.
    if (IsPassingFileName(name) || keep.Contains(name) || MatchesAny(name, masks)) continue;
    // The stat does not follow links, so a symbolic link is itself unlinked rather than its
    // target. Directories and entries that cannot be stat'ed are left alone.
    if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlinkat(fd.Get(), name.c_str(), 0);  // a failed deletion is ignored
  }
}

bool CheckPackageFiles(const std::string& folder, bool isDraft) {
  const std::string dir = AddTrailingDelimiter(folder);
  std::vector<std::string> list = GetPackageFileList(dir);
  TNameSet generated;
  // For a draft, the output files of pdf-documents are not required yet. If internal.xml fails to
  // read, this is logged and every listed file is required.
  if (isDraft) {
    const std::string internal = FindFileNoCase(dir, "internal.xml");
    if (!internal.empty()) {
      try {
        for (const auto& d : ReadPackageDocs(dir + internal, "pdf-documents")) generated.Add(d.outfile);
      } catch (const std::exception& e) {
        LogAppError("CheckPackageFiles", e.what());
      }
    }
  }
  for (const auto& name : list) {
    // pkgheader.xml is never required.
    if (SameText(name, "pkgheader.xml") || generated.Contains(name)) continue;
    if (FindFileNoCase(dir, name).empty()) return false;
  }
  return true;
}

namespace {

// Renders the documents of internal.xml in order. REQUIRES: dir ends with "/".
void RenderDocuments(const std::string& dir, const TExternalCommand& renderer, bool verbose,
                     TRenderResult& result) {
  const std::string internal = FindFileNoCase(dir, "internal.xml");
  if (internal.empty()) return;
  std::vector<TPackageDoc> docs = ReadPackageDocs(dir + internal, "pdf-documents");
  // read is set only once internal.xml has been parsed. With no internal.xml it stays false, and
  // RenderPdfDocuments then returns false.
  result.read = true;
  SortPackageDocs(docs);
  for (const auto& d : docs) {
    const char* where = "RenderPdfDocuments";
    // A doc with a name that fails the check counts as failed, and the renderer is not run for it.
    if (!IsPackageFileName(dir, d.infile, where) || !IsPackageFileName(dir, d.xslfile, where) ||
        !IsPackageFileName(dir, d.outfile, where)) {
      ++result.failed;
      continue;
    }
    if (RunRenderer(renderer, dir + d.infile, dir + d.xslfile, dir + d.outfile, d.param, !verbose)) {
      ++result.rendered;
    } else {
      ++result.failed;
      LogAppError(where, "The renderer did not produce \"" + d.outfile + "\"");
    }
  }
}

}  // namespace

bool RenderPdfDocuments(const std::string& folder, const TExternalCommand& renderer,
                        const std::string& xfoFolder, const std::string& zipFile,
                        const TStringList& dtdFolders, bool verbose, bool dropInternal,
                        int32_t localize, TRenderResult* details) {
  TRenderResult result;
  const std::string dir = AddTrailingDelimiter(folder);
  std::vector<std::string> dtdCopies;
  try {
    // The DTD copies are removed after rendering, whether or not rendering threw.
    dtdCopies = CopyDTDFiles(dtdFolders, dir);
    if (!xfoFolder.empty()) CopyFilesByMask("*", AddTrailingDelimiter(xfoFolder), dir, nullptr);
    RenderDocuments(dir, renderer, verbose, result);
  } catch (const std::exception& e) {
    result.read = false;  // the run did not get through the list
    LogAppError("RenderPdfDocuments", e.what());
  }
  for (const auto& copy : dtdCopies) std::remove(copy.c_str());
  try {
    // Debug files are kept only in verbose mode, and transfer files are never kept here.
    CleanWorkFolder(dir, verbose, dropInternal, false, localize);
    if (!zipFile.empty()) {
      TStringList files;
      for (const auto& name : PackageFolderFiles(dir, "*")) {
        // data.xml and *_bo.xml are left out of the zip even when cleaning kept them.
        if (SameText(name, "data.xml") || MatchesMask(name, "*_bo.xml")) continue;
        files.Add(dir + name);
      }
      result.zipped = ZipFileList(zipFile, files);
    }
  } catch (const std::exception& e) {
    LogAppError("RenderPdfDocuments", e.what());
  }
  if (details) *details = result;
  // Success needs internal.xml to have been read and no doc to have failed. The zip outcome
  // reaches only details.
  return result.read && result.failed == 0;
}

namespace {

std::string FourFields(const std::string& title, const std::string& path,
                       const std::string& applicantName) {
  // The four fields are joined by ">|<" and the last is always "1": ("a.pdf", "/w/a.pdf", "b.pdf")
  // gives "a.pdf>|</w/a.pdf>|<b.pdf>|<1".
  return title + ">|<" + path + ">|<" + applicantName + ">|<1";
}

// Replaces the entries of internal.xml's documents info by the four-field form.
void ApplyDocumentsInfo(const std::string& dir, std::vector<std::string>& entries) {
  const std::string internal = FindFileNoCase(dir, "internal.xml");
  if (internal.empty()) return;
  TXmlDoc doc = TXmlDoc::ParseFile(dir + internal);
  // FirstChild accepts null, so a missing root or additional-info element simply yields null here.
  const xmlNode* info = FirstChild(FirstChild(xmlDocGetRootElement(doc.get()), "additional-info"),
                                   "documents-info");
  if (!info) return;
  for (const xmlNode* n = info->children; n; n = n->next) {
    if (!NameIs(n, "document")) continue;
    const std::string zrt = AttributeOf(n, "zrt-file-name");
    if (zrt.empty() || !IsPackageFileName(dir, zrt, "PreviewPackageDocuments")) continue;
    std::string applicant = AttributeOf(n, "applicant-file-name");
    // With no applicant file name, the zrt name is used.
    if (applicant.empty()) applicant = zrt;
    for (auto& entry : entries)
      if (SameText(entry, dir + zrt)) entry = FourFields(zrt, entry, applicant);
  }
}

// Replaces the entries that a domestic request file's check list names.
void ApplyDomesticRequest(const std::string& dir, int32_t kind, std::vector<std::string>& entries) {
  // Only these two kinds have a request file; every other kind changes nothing.
  const char* fileName = kind == 1901 ? "uk-domestic-request.xml"
                         : kind == 1902 ? "np-domestic-request.xml"
                                        : nullptr;
  if (!fileName) return;
  const std::string file = FindFileNoCase(dir, fileName);
  if (file.empty()) return;
  TXmlDoc doc = TXmlDoc::ParseFile(dir + file);
  const xmlNode* list = FirstChild(xmlDocGetRootElement(doc.get()), "check-list");
  if (!list) return;
  for (const xmlNode* n = list->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    const std::string name = AttributeOf(n, "eqor-filename");
    if (name.empty()) continue;
    std::string title = TextOf(n);
    // The title is the element's text; a blank text falls back to the file name.
    if (Trim(title).empty()) title = name;
    std::string applicant = AttributeOf(n, "applicant-filename");
    if (Trim(applicant).empty()) applicant = name;
    for (auto& entry : entries)
      if (SameText(ExtractFileName(entry), name)) entry = FourFields(title, entry, applicant);
  }
}

}  // namespace

void PreviewPackageDocuments(TServerUser& user, int32_t kind, const std::string& folder,
                             const std::string& firstPreview, const std::string& extra) {
  const std::string dir = AddTrailingDelimiter(folder);
  std::vector<std::string> names;
  TNameSet seen;
  for (auto& name : GetPackageFileList(dir))
    if (!SameText(name, "internal.xml") && seen.Add(name)) names.push_back(name);
  std::vector<std::string> extras = {"application-body.pdf", "xmit-receipt.xml", "receipt.pdf"};
  // These extra names and the eqor-poat PDFs are added only for kinds 300 to 399.
  if (kind / 100 == 3) extras.insert(extras.end(), {"ValidLog.PDF", "Micro.PDF"});
  for (const auto& name : extras) {
    // Names are listed as spelled on disk, and only when the file exists.
    const std::string found = FindFileNoCase(dir, name);
    if (!found.empty() && seen.Add(found)) names.push_back(found);
  }
  if (kind / 100 == 3)
    for (const auto& name : PackageFolderFiles(dir, "eqor-poat*.pdf"))
      if (seen.Add(name)) names.push_back(name);
  std::vector<std::string> entries;
  for (const auto& name : names) entries.push_back(dir + name);
  try {
    ApplyDocumentsInfo(dir, entries);
    // Kinds 1900 to 1999 reach ApplyDomesticRequest, but only 1901 and 1902 find a file.
    if (kind / 100 == 19) ApplyDomesticRequest(dir, kind, entries);
  } catch (const std::exception& e) {
    // If the XML fails, replacements already made stay, and the remaining entries stay plain
    // paths.
    LogAppError("PreviewPackageDocuments", e.what());
  }
  // Whole strings are sorted, so a replaced entry sorts by its title and a plain entry by its
  // path.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& entry : entries) text += entry + "\r\n";
  if (!firstPreview.empty()) text += "||FirstPreview>|<" + firstPreview;
  // The client gets one text of CRLF-ended entries together with extra.
  user.SetOutput("Client._ViewPDFExt", Variant::Array({Variant(text), Variant(extra)}));
}

void SetPackageFormStatus(const std::string& fileName, char state, int32_t attachCount) {
  // For a file that does not exist, nothing is written.
  if (!FileExists(fileName)) return;
  WriteXmlTagText(fileName, "formstatus", "", std::string(1, state));
  WriteXmlTagText(fileName, "attachcount", "", std::to_string(attachCount));
}

}  // namespace kuvo
