/*
 * Checks an XML file of the work folder with libxml2 and collects facts from it: claim and figure
 * counts, the image names its elements point to, and the figure numbers its abstract refers to.
 * CheckXmlFile installs a per-thread scope that sends parser errors and external entity lookups
 * into one TXmlCheck, and that object's error flag decides the result. A Vendra file is first
 * parsed without validation, given the Vendra document type, written back to text and then parsed
 * again with validation. Every exception is logged and turns into false.
 */
#include "AttachXml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "AppLog.h"
#include "Errors.h"
#include "FileTransfer.h"
#include "FileUtils.h"
#include "Settings.h"
#include "StrUtils.h"
#include "XmlEntities.h"

namespace kuvo {

namespace {

// The system id of the document type that WithVendraDoctype writes, so the validating parse loads
// this DTD.
constexpr const char* kVendraDtd = "application-body-v1-1.dtd";
// The largest text the XML parser takes in one piece.
constexpr size_t kMaxXmlBytes = static_cast<size_t>(std::numeric_limits<int>::max());

// The state of one check, reachable from libxml2's per-thread error hook
// and from the entity scope of the check.
struct TXmlCheck {
  const std::vector<std::string>* dtdDirs = nullptr;
  bool error = false;
};

// The DTD folders' file of a system id; a refused or missing one counts as
// an error and is logged.
std::string ResolveExternalEntity(TXmlCheck& check, const std::string& uri) {
  // A system id not found in the DTD folders flags the check, so the whole check fails even if the
  // parser goes on without that file.
  std::string path = FindInDtdDirs(uri, *check.dtdDirs);
  if (path.empty()) {
    check.error = true;
    LogAppError("TAttachManager.ResolveExternalEntity",
                "The DTD or entity \"" + uri + "\" is not a file of the DTD folders");
  }
  return path;
}

bool IsCountedError(const xmlError& e) {
  // Warnings never count. Among errors, the five listed codes are tolerated and every other code
  // sets the flag.
  if (e.level == XML_ERR_WARNING || e.level == XML_ERR_NONE) return false;
  switch (e.code) {
    case XML_DTD_CONTENT_NOT_DETERMINIST:
    case XML_DTD_NO_DTD:
    case XML_WAR_ENTITY_REDEFINED:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_DTD_ATTRIBUTE_REDEFINED:
      return false;
    default:
      return true;
  }
}

void OnParserError(void* data, xmlErrorPtr e) {
  // Calls without a context or an error record change nothing.
  if (data && e && IsCountedError(*e)) static_cast<TXmlCheck*>(data)->error = true;
}

// Installs the check's hooks on this thread for its lifetime.
class TXmlCheckScope {
 public:
  // The previous error handler and its context are saved so the destructor can restore them. The
  // entity scope, as the first member, is built before the error hook is installed and destroyed
  // after the hook is restored.
  explicit TXmlCheckScope(TXmlCheck& check)
      : entities_([&check](const std::string& uri) { return ResolveExternalEntity(check, uri); }),
        handler_(xmlStructuredError),
        handler_context_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(&check, OnParserError);
  }
  ~TXmlCheckScope() { xmlSetStructuredErrorFunc(handler_context_, handler_); }
  TXmlCheckScope(const TXmlCheckScope&) = delete;
  TXmlCheckScope& operator=(const TXmlCheckScope&) = delete;

 private:
  TXmlEntityScope entities_;
  xmlStructuredErrorFunc handler_;
  void* handler_context_;
};

struct TDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using TDocPtr = std::unique_ptr<xmlDoc, TDocFree>;
struct TCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

TDocPtr ParseText(TXmlCheck& check, const std::string& text, int options) {
  // The parser takes the length as an int: a longer text would be parsed
  // cut short (or not at all), never as a whole.
  if (text.size() > kMaxXmlBytes) {
    check.error = true;
    throw EConvertError("The XML text is too large to check");
  }
  // The cast cannot overflow, because of the size test above.
  std::unique_ptr<xmlParserCtxt, TCtxtFree> ctxt(xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
  if (!ctxt) throw EConvertError("No XML parser");
  xmlCtxtUseOptions(ctxt.get(), options);
  xmlParseDocument(ctxt.get());
  // The document moves into TDocPtr and the context forgets it, so freeing the context leaves the
  // result intact. A document that is not well-formed is still returned, but flagged. Validity
  // errors are not read from the context; they reach check only through OnParserError.
  TDocPtr doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (!doc || !ctxt->wellFormed) check.error = true;
  return doc;
}

// The document with its document type replaced by the Vendra DTD, as text.
std::string WithVendraDoctype(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root) throw EConvertError("No root element");
  // Any old internal subset is removed first, so the Vendra DTD becomes the document's only
  // document type.
  if (xmlDtd* old = xmlGetIntSubset(doc)) {
    xmlUnlinkNode(reinterpret_cast<xmlNode*>(old));
    xmlFreeDtd(old);
  }
  // The root element's name becomes the doctype name, with no public id.
  if (!xmlCreateIntSubset(doc, root->name, nullptr, BAD_CAST kVendraDtd)) throw EConvertError("No document type");
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
  if (!mem) throw EConvertError("The document cannot be written");
  std::string text(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return text;
}

bool NameIs(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

const xmlNode* FirstChildElement(const xmlNode* node, const char* name) {
  for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
    if (NameIs(c, name)) return c;
  return nullptr;
}

std::string AttributeOf(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, BAD_CAST name);
  if (!value) return "";
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

void CollectElementFacts(const xmlNode* root, bool vndx, TXmlFileFacts& facts) {
  static constexpr const char* kImageElements[] = {"doc-page", "img", "nplcit", "patcit"};
  // One list per element kind, in the order of kImageElements. The lists are joined at the end, so
  // names come grouped by kind and in document order within each kind.
  std::vector<std::string> images[4];
  std::vector<const xmlNode*> pending{root};
  while (!pending.empty()) {
    const xmlNode* node = pending.back();
    pending.pop_back();
    // Children are pushed last to first so they pop first to last, which keeps document order
    // without recursion.
    for (const xmlNode* c = node->last; c; c = c->prev)
      if (c->type == XML_ELEMENT_NODE) pending.push_back(c);
    // The bool adds 0 or 1.
    facts.claims += NameIs(node, "claim");
    facts.figures += NameIs(node, "figure");
    for (int i = 0; i < 4; ++i) {
      if (!NameIs(node, kImageElements[i])) continue;
      const std::string value = AttributeOf(node, "file");
      const std::string ext = ExtractFileExt(value);
      // Elements without a "file" attribute are skipped. A Vendra file keeps only names whose
      // extension is ".tif" or ".tiff".
      if (value.empty() || (vndx && ext != ".tif" && ext != ".tiff")) continue;
      const std::string name = ClientFileName(value);
      // A value that gives no bare name throws, and this fails the whole check.
      if (!IsBareFileName(name)) throw EConvertError("Image name \"" + value + "\" is not a file name");
      images[i].push_back(name);
    }
  }
  for (auto& list : images) facts.imageFiles.insert(facts.imageFiles.end(), list.begin(), list.end());
}

void CollectAbstractFigures(const xmlNode* root, TXmlFileFacts& facts) {
  std::vector<std::string> refs;
  const xmlNode* abstract = FirstChildElement(root, "abstract");
  // The loop walks every sibling from the first "p" under the root's first "abstract" and looks
  // only at the first "figref" of each one.
  for (const xmlNode* n = FirstChildElement(abstract, "p"); n; n = n->next)
    if (const xmlNode* figref = FirstChildElement(n, "figref")) {
      const std::string id = AttributeOf(figref, "idref");
      // The first character of idref is dropped. The references are sorted as text before
      // conversion, so idrefs "f2" and "f10" give "10, 2".
      refs.push_back(id.empty() ? id : id.substr(1));
    }
  std::sort(refs.begin(), refs.end());
  std::string joined;
  for (const std::string& ref : refs) {
    const std::optional<int32_t> number = TryStrToInt(ref);
    if (!number) throw EConvertError("The figure reference \"" + ref + "\" is not a number");
    joined += (joined.empty() ? "" : ", ") + std::to_string(*number);
  }
  facts.abstractFigures = joined;
}

}  // namespace

bool CheckXmlFile(const std::string& fileName, bool vndx, const std::vector<std::string>& dtdDirs,
                  TXmlFileFacts& facts) {
  // Facts are reset so that a failed check leaves nothing from an earlier file.
  facts = TXmlFileFacts();
  TXmlCheck check;
  check.dtdDirs = &dtdDirs;
  try {
    TXmlCheckScope scope(check);
    // No network loads are allowed, and the document is validated against its DTD.
    const int validating = XML_PARSE_NONET | XML_PARSE_DTDVALID;
    // A file beyond the parser's limit is refused before it is read.
    std::error_code sizeError;
    // If the size cannot be read, this test is skipped and reading the file decides.
    const std::uintmax_t size = std::filesystem::file_size(fileName, sizeError);
    if (!sizeError && size > kMaxXmlBytes) {
      check.error = true;
      throw EConvertError("The file \"" + ExtractFileName(fileName) + "\" is too large for the XML check (" +
                          std::to_string(size) + " bytes)");
    }
    std::string text = ReadWholeFile(fileName);
    if (vndx) {
      TDocPtr plain = ParseText(check, text, XML_PARSE_NONET);
      // The comma expression flags facts and returns false.
      if (!plain) return facts.error = true, false;
      text = WithVendraDoctype(plain.get());
    }
    TDocPtr doc = ParseText(check, text, validating);
    if (!doc || !xmlDocGetRootElement(doc.get())) return facts.error = true, false;
    CollectElementFacts(xmlDocGetRootElement(doc.get()), vndx, facts);
    CollectAbstractFigures(xmlDocGetRootElement(doc.get()), facts);
  } catch (...) {
    LogCurrentAppError("TAttachManager.IsValidXML");
    // The result is false either way; facts.error is true only when the check itself had flagged
    // an error before the throw.
    facts.error = facts.error || check.error;
    return false;
  }
  // Without an exception, the counted error flag alone decides, even when a complete document was
  // built.
  facts.error = check.error;
  return !check.error;
}

}  // namespace kuvo
