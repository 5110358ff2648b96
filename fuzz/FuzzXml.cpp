#include "FuzzXml.h"

#include <libxml/parser.h>

#include <cstdlib>

#include "XMLSimple.h"

namespace kuvo::fuzz {

namespace {

using kuvo::TXMLBaseTag;
using kuvo::TXMLNodeKind;
using kuvo::TXMLTag;

// Blanks and line ends around an element's text do not count: the writer
// indents and drops them (escaped ones stay, they are part of the text).
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void DumpNode(const TXMLBaseTag& node, std::string& out) {
  switch (node.Kind()) {
    case TXMLNodeKind::Comment:
      // The writer puts a blank into "--" (no comment may hold it).
      out += "!";
      return;
    case TXMLNodeKind::Instruction:
      out += "?'" + std::string(static_cast<const kuvo::TXMLInstructionTag&>(node).Text()) + "'";
      return;
    case TXMLNodeKind::Doctype: {
      const auto& d = static_cast<const kuvo::TXMLDoctypeTag&>(node);
      out += "<!" + node.GetQualifiedName() + " " + std::to_string(static_cast<int>(d.IdKind())) + "'" +
             std::string(d.PublicId()) + "' '" + std::string(d.SystemId()) + "'>";
      return;
    }
    case TXMLNodeKind::Description:
    case TXMLNodeKind::Tag:
      break;
    default:
      out += "<" + node.GetQualifiedName() + ">";
      return;
  }
  const auto& tag = static_cast<const kuvo::TXMLBaseAttrTag&>(node);
  out += node.GetQualifiedName() + "(";
  for (int i = 0; i < tag.GetAttributeCount(); ++i) {
    const kuvo::TXMLAttribute* a = tag.GetAttributeItem(i);
    out += a->GetQualifiedName() + "='" + a->GetValue() + "',";
  }
  out += ")";
  if (node.Kind() != TXMLNodeKind::Tag) return;
  const auto& element = static_cast<const TXMLTag&>(node);
  out += "='" + kuvo::XMLUnescape(TrimBlanks(element.Value())) + "'{";
  for (int i = 0; i < element.GetChildCount(); ++i) {
    DumpNode(*element.GetChild(i), out);
    out += ",";
  }
  out += "}";
}

}  // namespace

std::string DumpTree(const TXMLSimpleDocument& doc) {
  std::string out;
  if (doc.Root()) DumpNode(*doc.Root(), out);
  return out;
}

bool AllXmlCharacters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    const size_t n = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    i += n;
  }
  return true;
}

bool WellFormed(std::string_view written, std::string& error) {
  // The text is read as UTF-8: the encoding it declares says the same, so that
  // a name libxml2 does not know (no well-formedness error) stops nothing.
  std::string text(written);
  const size_t end = text.starts_with("<?xml") ? text.find("?>") : std::string::npos;
  // The writer puts the encoding right after the version, which holds only
  // digits and a dot: the first "encoding" is the pseudo-attribute's name.
  const size_t key = end == std::string::npos ? end : text.find("encoding", 0);
  const size_t open = key == std::string::npos ? key : text.find_first_of("\"'", key);
  const size_t close = open == std::string::npos || open > end ? std::string::npos : text.find(text[open], open + 1);
  if (close != std::string::npos && close < end) text.replace(open + 1, close - open - 1, "UTF-8");
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) std::abort();
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "written.xml", "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool ok = doc && ctxt->wellFormed;
  if (!ok) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    error = e && e->message ? e->message : "not well-formed";
  }
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  return ok;
}

}  // namespace kuvo::fuzz
