#pragma once
// The application XML of one object and its subtree, in two forms. The
// structure form writes every object with its attributes, each child as an
// element named by the child's class without "To3", in lower case; reading
// it creates the children by class name. The data form writes only named
// objects, each as an element named by the object's name holding its value;
// reading it gives each element to the object it names.
//
// Objects write into a libxml2 element (SaveToXML) and read from an element
// of the simple XML model (LoadFromXML). Texts written are made safe for
// XML: bytes that are not UTF-8 and characters XML cannot carry become
// U+FFFD; a data-form child whose name is not an XML name is left out, as no
// element could carry it.
//
// Reading refuses elements nested deeper than kMaxTreeDepth with EReadError
// naming the element; LoadObjectXML checks that before it changes anything.
//
// Thread safety: as To3Object (session lock); the helpers keep no state.
#include <string>
#include <string_view>

#include "Filer.h"
#include "XmlDoc.h"
#include "o3Object.h"

namespace kuvo {

class TXMLTag;

// A new document whose root element rootName the object fills.
// EXmlError when rootName is not an XML name.
TXmlDoc SaveObjectXmlDoc(To3Object& object, std::string_view rootName, bool dataMode);
// The same as UTF-8 text.
std::string SaveObjectXml(To3Object& object, std::string_view rootName, bool dataMode);
// Parses text with the simple XML model and reads its root element into the
// object. EXMLSimpleException for malformed text, EReadError for nesting
// beyond kMaxTreeDepth (nothing is changed then).
void LoadObjectXml(To3Object& object, std::string_view text, bool dataMode);
// EReadError when the element tree below root nests deeper than kMaxTreeDepth.
void CheckXmlDepth(const TXMLTag& root);

// ---- building blocks for the SaveToXML and LoadFromXML of every class -------
namespace o3xml {
// Appends a child element; nullptr when name is not an XML name.
_xmlNode* AddElement(_xmlNode* parent, std::string_view name);
// Sets (or replaces) an attribute; value made safe for XML.
void SetAttribute(_xmlNode* element, std::string_view name, std::string_view value);
// Appends an attribute the element does not have yet (no search for an
// earlier one, as the writers of each class add each name once); value made
// safe for XML.
void AddAttribute(_xmlNode* element, const char* name, const std::string& value);
// Appends a text node; text made safe for XML.
void AddText(_xmlNode* element, std::string_view text);
// The attribute's unescaped text, def when the element has none.
std::string Attribute(const TXMLTag& tag, std::string_view name, std::string_view def = "");
bool IsXmlName(std::string_view name);
// The structure-form element name of an object: its class name without the
// first three characters, in lower case ("To3Field" gives "field").
std::string ElementNameOfClass(const To3Object& object);
// Text with invalid UTF-8 and characters outside XML's range as U+FFFD.
std::string XmlSafeText(std::string_view text);
// CR LF and lone CR as LF, as XML's end-of-line handling gives them.
std::string NormalizeLineEnds(std::string_view text);
// Every LF not preceded by CR becomes CR LF.
void LFToCRLF(std::string& text);
// Counts the nesting of SaveToXML/LoadFromXML on this thread: EWriteError
// or EReadError beyond kMaxTreeDepth.
class TDepthGuard {
 public:
  TDepthGuard(bool reading, std::string_view element);
  ~TDepthGuard();
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;
};
}  // namespace o3xml

}  // namespace kuvo
