#pragma once
// Read-modify-write access to XML files as a full libxml2 DOM, for packages,
// stored forms and plug-in data, and two path helpers that read or change one
// element or attribute of a file. Files are always written as UTF-8.
//
// Safety: documents are parsed without network, DTD loading or entity
// substitution (TXmlDoc); an external entity never makes the program open the
// file it names, and references to internal entities stay references.
//
// A path names an element below the root element by the names on the way,
// joined by "||" ("a||b||c"); the empty path names the root element.
//
// A manager is used by one thread.
#include <string>
#include <string_view>

#include "XmlDoc.h"

namespace kuvo {

class TXMLManager {
 public:
  // Loads fileName with ParseXmlFile; a missing or malformed file leaves the
  // manager without a document.
  explicit TXMLManager(const std::string& fileName = "");

  // The current document (empty when none). Callers may replace it with a
  // document from NewDocument.
  TXmlDoc& Document() { return document_; }
  const TXmlDoc& Document() const { return document_; }
  void SetDocument(TXmlDoc document) { document_ = std::move(document); }

  // Releases the current document and loads fileName. False when the file
  // does not exist or cannot be parsed (logged as "An error occured in
  // TxmlManager.ParseXmlFile. ..."); never throws.
  bool ParseXmlFile(const std::string& fileName);
  // A new document whose root element is rootName, with a document type
  // (SYSTEM: the bare file name of dtdFile) when dtdFile has a file-name
  // part. The manager's own document is not touched. ELogicError when
  // rootName is not a valid XML name.
  TXmlDoc NewDocument(std::string_view rootName, std::string_view dtdFile) const;
  // Nothing without a document; otherwise writes it as UTF-8.
  // EEnvironmentError when the file cannot be written.
  void SaveToFile(const std::string& fileName) const;
  void ClearDocument() { document_.reset(); }

 private:
  TXmlDoc document_;
};

// The text of the element at path (read with the simple XML parser: local
// names, any case, first match) or of its attribute attrName when that is
// not empty. "" when the file, an element or the attribute is missing, or on
// any error (logged as "An error occured in u3XDOM.ReadXmlTagText. ...").
std::string ReadXmlTagText(const std::string& fileName, std::string_view path,
                           std::string_view attrName);

// Sets the element at path (exact qualified names; missing elements are
// created and appended) to the text value, or its attribute attrName when
// that is not empty, and writes the file back as UTF-8. Nothing when the file
// is missing or cannot be parsed. File errors (EEnvironmentError) and names
// that are not XML names (ELogicError) reach the caller.
void WriteXmlTagText(const std::string& fileName, std::string_view path,
                     std::string_view attrName, std::string_view value);

}  // namespace kuvo
