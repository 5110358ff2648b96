/*
 * Loads, creates and saves libxml2 documents through TXMLManager, and reads or writes one
 * element's text or attribute named by a "||"-joined path. Reading goes through the simple parser
 * (LoadSimpleXML, FindTag). Writing goes through a manager's libxml2 tree: the file is parsed, the
 * path is walked with ChildElement creating any missing element, the text or attribute is set, and
 * the whole document is saved back. The helpers in the anonymous namespace check new names with
 * xmlValidateName and pass std::string data to libxml2 as xmlChar.
 */
#include "XMLFileManager.h"

#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <exception>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "XMLSimple.h"

namespace kuvo {

namespace {

// The pointer lives only as long as s; it is used only for calls that finish before s goes away.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Gives ParseXmlFile and ReadXmlTagText a shared message form, since both swallow the exception
// after logging it.
void LogError(const char* where, const std::exception& e) {
  ApplicationLogger().Log(kLogError, std::string("An error occured in ") + where +
                                         ". Message: " + e.what());
}

// A name for a new element or attribute; libxml2 itself would accept any.
std::string CheckedName(std::string_view name) {
  std::string n(name);
  // An embedded NUL is rejected before validation: c_str() would cut the name there, so libxml2
  // would check and store a shorter name than the caller gave.
  if (n.empty() || n.find('\0') != std::string::npos || xmlValidateName(X(n), 0) != 0) {
    throw ELogicError("\"" + n + "\" is not a valid XML name");
  }
  return n;
}

// Compares name with the element's prefix:local form, or with the local name alone when the
// element has no prefixed namespace. Example: prefix "p" and local "x" match "p:x" (size 3 = 1 + 1
// + 1, ':' at index 1), but an unprefixed "x" does not match "p:x".
bool HasQualifiedName(const xmlNode* node, std::string_view name) {
  std::string_view local(reinterpret_cast<const char*>(node->name));
  if (node->ns && node->ns->prefix) {
    std::string_view prefix(reinterpret_cast<const char*>(node->ns->prefix));
    return name.size() == prefix.size() + 1 + local.size() && name.starts_with(prefix) &&
           name[prefix.size()] == ':' && name.ends_with(local);
  }
  return name == local;
}

// The first child element named exactly name, created and appended when
// there is none.
xmlNode* ChildElement(xmlDoc* doc, xmlNode* parent, std::string_view name) {
  for (xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && HasQualifiedName(c, name)) return c;
  }
  // The element is created without a namespace, so a name such as "p:x" becomes its whole local
  // name, and a later lookup of "p:x" falls into the unprefixed branch of HasQualifiedName and
  // finds it.
  xmlNode* child = xmlNewDocNode(doc, nullptr, X(CheckedName(name)), nullptr);
  if (!child) throw EXmlError("Cannot create the element " + std::string(name));
  xmlAddChild(parent, child);
  return child;
}

void SetElementText(xmlDoc* doc, xmlNode* element, const std::string& value) {
  // Every child is removed, including child elements and comments, so the element holds only the
  // new text afterwards.
  for (xmlNode* c = element->children; c;) {
    xmlNode* next = c->next;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
    c = next;
  }
  // The length is passed explicitly, so the whole of value is stored even past an embedded NUL.
  xmlNode* text = xmlNewDocTextLen(doc, X(value), static_cast<int>(value.size()));
  if (!text) throw EXmlError("Cannot create a text node");
  xmlAddChild(element, text);
}

// The part after the last "/" or "\".
std::string_view BareFileName(std::string_view path) {
  // Example: "dtd/forms.dtd" gives "forms.dtd", and "dir\" gives "", which NewDocument treats as
  // no document type.
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

TXMLManager::TXMLManager(const std::string& fileName) { ParseXmlFile(fileName); }

bool TXMLManager::ParseXmlFile(const std::string& fileName) {
  // The old document is dropped first, so a failed load leaves the manager empty rather than
  // holding stale content.
  document_.reset();
  if (!FileExists(fileName)) return false;
  try {
    document_ = TXmlDoc::ParseFile(fileName);
    return true;
  } catch (const std::exception& e) {
    LogError("TxmlManager.ParseXmlFile", e);
    document_.reset();
    return false;
  }
}

TXmlDoc TXMLManager::NewDocument(std::string_view rootName, std::string_view dtdFile) const {
  const std::string root = CheckedName(rootName);
  TXmlDoc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!doc) throw EXmlError("Cannot create an XML document");
  xmlNode* element = xmlNewDocNode(doc.get(), nullptr, X(root), nullptr);
  if (!element) throw EXmlError("Cannot create the element " + root);
  xmlDocSetRootElement(doc.get(), element);
  const std::string dtdName(BareFileName(dtdFile));
  if (!dtdName.empty()) {
    // Added as the document's first child, so it stands before the root.
    if (!xmlCreateIntSubset(doc.get(), X(root), nullptr, X(dtdName))) {
      throw EXmlError("Cannot create the document type " + root);
    }
  }
  return doc;
}

void TXMLManager::SaveToFile(const std::string& fileName) const {
  if (document_) document_.SaveToFile(fileName);
}

std::string ReadXmlTagText(const std::string& fileName, std::string_view path,
                           std::string_view attrName) {
  try {
    if (!FileExists(fileName)) return "";
    std::unique_ptr<TXMLSimpleDocument> doc = LoadSimpleXML(fileName);
    TXMLTag* tag = doc->Root();
    // Each "||"-separated name descends one level from the root. Once a name is not found, the
    // remaining names are skipped and "" is returned.
    for (const std::string& name : SplitFields(path, "||")) {
      if (!tag) break;
      tag = tag->FindTag(name);
    }
    if (!tag) return "";
    return attrName.empty() ? tag->GetValue() : tag->GetAttribute(attrName);
  } catch (const std::exception& e) {
    LogError("u3XDOM.ReadXmlTagText", e);
    return "";
  }
}

void WriteXmlTagText(const std::string& fileName, std::string_view path,
                     std::string_view attrName, std::string_view value) {
  if (!FileExists(fileName)) return;
  TXMLManager manager(fileName);
  xmlDoc* doc = manager.Document().get();
  if (!doc) return;
  xmlNode* element = xmlDocGetRootElement(doc);
  if (!element) return;
  // Unlike ReadXmlTagText, a missing step is created here instead of ending the walk, so after the
  // loop element always points at an element.
  for (const std::string& name : SplitFields(path, "||")) {
    element = ChildElement(doc, element, name);
  }
  const std::string text(value);
  if (!attrName.empty()) {
    if (!xmlSetProp(element, X(CheckedName(attrName)), X(text))) {
      throw EXmlError("Cannot set the attribute " + std::string(attrName));
    }
  } else {
    SetElementText(doc, element, text);
  }
  // The whole document is rewritten even when only one attribute changed.
  manager.SaveToFile(fileName);
}

}  // namespace kuvo
