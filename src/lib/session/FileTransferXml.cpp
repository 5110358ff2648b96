// The document-type rewrite of XML downloads, on libxml2.
#include <libxml/entities.h>
#include <libxml/tree.h>

#include <vector>

#include "Errors.h"
#include "FileTransfer.h"
#include "XmlDoc.h"

namespace kuvo {

namespace {

bool IsExternalEntity(xmlDocPtr doc, const xmlChar* name) {
  xmlEntityPtr entity = xmlGetDocEntity(doc, name);
  return entity && (entity->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY ||
                    entity->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY);
}

// Collects the entity references of the tree (element content and attribute
// values); the content an entity reference points at is the declaration's
// and is not walked. Iterative: the depth of a document costs no stack.
std::vector<xmlNodePtr> EntityReferences(xmlDocPtr doc) {
  std::vector<xmlNodePtr> refs;
  std::vector<xmlNodePtr> pending;
  for (xmlNodePtr n = doc->children; n; n = n->next) pending.push_back(n);
  while (!pending.empty()) {
    xmlNodePtr node = pending.back();
    pending.pop_back();
    if (node->type == XML_ENTITY_REF_NODE) {
      refs.push_back(node);
      continue;
    }
    if (node->type == XML_DTD_NODE) continue;
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = node->properties; a; a = a->next) {
        for (xmlNodePtr c = a->children; c; c = c->next) pending.push_back(c);
      }
    }
    for (xmlNodePtr c = node->children; c; c = c->next) pending.push_back(c);
  }
  return refs;
}

// External entities resolve to nothing: their references go. The others stay
// references, detached from the declarations that leave with the old subset.
void SettleEntityReferences(xmlDocPtr doc) {
  for (xmlNodePtr ref : EntityReferences(doc)) {
    if (IsExternalEntity(doc, ref->name)) {
      xmlUnlinkNode(ref);
      ref->children = ref->last = nullptr;
      xmlFreeNode(ref);
    } else {
      ref->children = ref->last = nullptr;
    }
  }
}

}  // namespace

std::string RewriteXmlDoctype(const std::string& fileName, const std::string& systemIdPrefix) {
  std::string content = ReadWholeFile(fileName);
  TXmlDoc doc = TXmlDoc::ParseMemory(content, fileName);
  xmlDtdPtr old = xmlGetIntSubset(doc.get());
  if (!old) return content;
  std::string name = old->name ? reinterpret_cast<const char*>(old->name) : "";
  std::string systemId = systemIdPrefix;
  if (old->SystemID) systemId += reinterpret_cast<const char*>(old->SystemID);

  SettleEntityReferences(doc.get());
  xmlDtdPtr fresh = xmlNewDtd(nullptr, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr,
                              reinterpret_cast<const xmlChar*>(systemId.c_str()));
  if (!fresh) throw EXmlError("Cannot create the document type of " + fileName);
  // The new declaration takes the old one's place among the prolog nodes.
  xmlAddPrevSibling(reinterpret_cast<xmlNodePtr>(old), reinterpret_cast<xmlNodePtr>(fresh));
  xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(old));
  xmlFreeDtd(old);
  doc.get()->intSubset = fresh;
  return doc.SaveToString();
}

}  // namespace kuvo
