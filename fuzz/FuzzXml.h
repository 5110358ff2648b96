#pragma once
// XML checks shared by the targets whose readers or writers produce XML.
#include <string>
#include <string_view>

namespace kuvo {
class TXMLSimpleDocument;
}

namespace kuvo::fuzz {

// The element tree of a simple XML document as one text: names, attributes
// and values (unescaped; blanks around an element's text left out), children
// in order. Left out as well: the prolog, where the writer keeps only what
// XML allows (one declaration with its version, one document type), and the
// text of comments, where it breaks up "--".
std::string DumpTree(const TXMLSimpleDocument& doc);

// Valid UTF-8 holding only characters that XML 1.0 allows.
bool AllXmlCharacters(std::string_view s);
// libxml2's verdict on text read as UTF-8 (whatever it declares), without
// network or external entities; error tells why not.
bool WellFormed(std::string_view text, std::string& error);

}  // namespace kuvo::fuzz
