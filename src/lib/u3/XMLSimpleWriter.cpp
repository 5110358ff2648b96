// The indenting writer of the simple XML model. Stored values are written as
// they are stored, except where they would make the output ill-formed:
// - "&" is written "&amp;" unless it starts one of the five predefined
//   entities or a character reference to an XML character ("&nbsp;" and
//   "&#1;" become "&amp;nbsp;" and "&amp;#1;", which read back as written);
// - "<", a double quote inside an attribute value and the ">" of "]]>" in
//   text are escaped;
// - a character that XML 1.0 forbids cannot be written at all, not even as a
//   reference: each one (a C0 control other than TAB, LF and CR, U+FFFE,
//   U+FFFF) and, in UTF-8 output, each byte that does not belong to a valid
//   UTF-8 sequence (a surrogate's included) is replaced by U+FFFD, or by "?"
//   when the document declares another (single-byte) encoding. Replacing
//   keeps the rest of the reply and shows where something was lost; refusing
//   to write would lose the whole reply for one stray byte.
// The same character rule holds for comments, processing instructions and
// document type identifiers; "--" in a comment and "?>" in an instruction get
// a blank between. The prolog is written with the first declaration first
// and at most one document type; a declaration is written in the form XML
// requires (see TXMLDescriptionTag::WriteXML). What cannot be written
// without changing what the document says (a name that is no XML name, an
// instruction without a valid target, a bad declaration or public
// identifier) makes the writer throw EXMLSimpleException.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "XMLSimple.h"
#include "XMLSimple_internal.h"
#include "FileUtils.h"

namespace kuvo {

using namespace xml_internal;

namespace {

enum class TTextKind { Content, Attribute, Raw };

// Byte classes of the writer: bytes that need a look.
enum : uint8_t { kPlain = 0, kMarkup = 1, kControl = 2, kHigh = 3 };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = kControl;
  t['\t'] = t['\n'] = t['\r'] = kPlain;
  for (unsigned char c : std::string_view("&<>\"")) t[c] = kMarkup;
  for (unsigned c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD

std::string_view Replacement(bool utf8) { return utf8 ? kUtf8Replacement : "?"; }

bool IsContinuation(std::string_view s, size_t i, unsigned char low = 0x80,
                    unsigned char high = 0xBF) {
  if (i >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[i]);
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at s[i] (a byte above 127),
// 0 when there is none (a surrogate's bytes are none); xmlChar tells whether
// it encodes an XML character (U+FFFE and U+FFFF are none).
size_t Utf8SequenceLength(std::string_view s, size_t i, bool& xmlChar) {
  xmlChar = true;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0xC2 && c <= 0xDF) return IsContinuation(s, i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!IsContinuation(s, i + 1, low, high) || !IsContinuation(s, i + 2)) return 0;
    xmlChar = !(c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                static_cast<unsigned char>(s[i + 2]) >= 0xBE);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return IsContinuation(s, i + 1, low, high) && IsContinuation(s, i + 2) &&
                   IsContinuation(s, i + 3)
               ? 4
               : 0;
  }
  return 0;
}

// s[i] is "&": true when a predefined entity or a character reference to an
// XML character starts there.
bool IsWellFormedReferenceAt(std::string_view s, size_t i) {
  const std::string_view rest = s.substr(i);
  size_t length = 0;
  uint32_t cp = 0;
  if (NamedEntity(rest, length)) return true;
  return rest.starts_with("&#") && ParseCharRef(rest, cp, length);
}

// Appends text as the rules at the top of the file say; a Raw text (comment,
// instruction, identifier) only has its characters checked.
void AppendText(std::string& out, std::string_view v, TTextKind kind, bool utf8) {
  const char* const data = v.data();
  const size_t size = v.size();
  size_t run = 0;
  size_t i = 0;
  for (;;) {
    while (i < size && kByteClass[static_cast<unsigned char>(data[i])] == kPlain) ++i;
    if (i == size) break;
    const char c = data[i];
    const uint8_t cls = kByteClass[static_cast<unsigned char>(c)];
    size_t length = 1;
    std::string_view replacement;
    if (cls == kHigh) {
      if (!utf8) {
        ++i;
        continue;
      }
      bool xmlChar = false;
      length = Utf8SequenceLength(v, i, xmlChar);
      if (length != 0 && xmlChar) {
        i += length;
        continue;
      }
      // A forbidden character is replaced as a whole; bytes that are no
      // UTF-8 one by one.
      length = std::max<size_t>(length, 1);
      replacement = kUtf8Replacement;
    } else if (cls == kControl) {
      replacement = Replacement(utf8);
    } else if (kind == TTextKind::Raw) {
      // markup characters are the caller's business
    } else if (c == '&') {
      if (!IsWellFormedReferenceAt(v, i)) replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '"') {
      if (kind == TTextKind::Attribute) replacement = "&quot;";
    } else if (kind == TTextKind::Content && i >= 2 && v[i - 1] == ']' && v[i - 2] == ']') {
      replacement = "&gt;";
    }
    if (replacement.empty()) {
      ++i;
      continue;
    }
    out.append(v.substr(run, i - run));
    out.append(replacement);
    i += length;
    run = i;
  }
  out.append(v.substr(run));
}

// Text with every character checked; a view of text itself when nothing had
// to be replaced, else of buffer.
std::string_view CheckedText(std::string_view text, bool utf8, std::string& buffer) {
  size_t i = 0;
  while (i < text.size() && kByteClass[static_cast<unsigned char>(text[i])] <= kMarkup) ++i;
  if (i == text.size()) return text;
  buffer.clear();
  AppendText(buffer, text, TTextKind::Raw, utf8);
  return buffer;
}

// A comment may not hold "--" nor end with "-": a blank goes between.
void AppendCommentText(std::string& out, std::string_view raw, bool utf8) {
  std::string buffer;
  const std::string_view text = CheckedText(raw, utf8, buffer);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '-' && (i + 1 == text.size() || text[i + 1] == '-')) out += ' ';
  }
}

// A document type identifier in quotes: single quotes when it holds a double
// quote; one holding both kinds (only a system identifier, a URI, can) has
// its double quotes written "%22".
void AppendQuoted(std::string& out, std::string_view raw, bool utf8) {
  std::string buffer;
  const std::string_view id = CheckedText(raw, utf8, buffer);
  const bool hasDouble = id.find('"') != std::string_view::npos;
  if (hasDouble && id.find('\'') == std::string_view::npos) {
    out += '\'';
    out.append(id);
    out += '\'';
    return;
  }
  out += '"';
  for (char c : id) {
    if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  out += '"';
}

// An instruction's text may not hold "?>": a blank goes between.
void AppendInstructionText(std::string& out, std::string_view raw, bool utf8) {
  std::string buffer;
  const std::string_view text = CheckedText(raw, utf8, buffer);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '?' && i + 1 < text.size() && text[i + 1] == '>') out += ' ';
  }
}

// ---- names ------------------------------------------------------------------

// NameStartChar and NameChar of XML 1.0 (fifth edition), ":" included.
constexpr bool IsNameStartCode(uint32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C ||
         c == 0x200D || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool IsNameCode(uint32_t c) {
  return IsNameStartCode(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// The character at s[i]: UTF-8, or one byte read as ISO-8859-1 when !utf8.
// Returns its length, 0 when the bytes there are no XML character.
size_t DecodeAt(std::string_view s, size_t i, bool utf8, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80 || !utf8) {
    cp = c;
    return 1;
  }
  bool xmlChar = false;
  const size_t n = Utf8SequenceLength(s, i, xmlChar);
  if (n == 0 || !xmlChar) return 0;
  cp = c & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return n;
}

// ASCII bytes of names: 0 none, 1 a name character, 2 also a first one.
constexpr std::array<uint8_t, 128> kAsciiName = [] {
  std::array<uint8_t, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    if (IsNameStartCode(c)) {
      t[c] = 2;
    } else if (IsNameCode(c)) {
      t[c] = 1;
    }
  }
  return t;
}();

bool IsXmlName(std::string_view s, bool utf8) {
  if (s.empty()) return false;
  // The usual ASCII name by table; from the first other byte on, by code point.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    if (kAsciiName[static_cast<unsigned char>(s[i])] < (i == 0 ? 2 : 1)) return false;
    ++i;
  }
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeAt(s, i, utf8, cp);
    if (n == 0 || !(i == 0 ? IsNameStartCode(cp) : IsNameCode(cp))) return false;
    i += n;
  }
  return true;
}

std::string Shorten(std::string_view s) {
  constexpr size_t kMax = 100;
  return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax)) + "...";
}

// A name that is no XML name cannot be repaired without changing what the
// document says: the writer refuses it.
// Readers that know namespaces (libxml2 among them) also take a name for a
// prefix and a local name: a second ":" or an empty local name is no name to
// them.
bool IsQualifiedName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ||
         (colon + 1 < name.size() && name.find(':', colon + 1) == std::string_view::npos);
}

void CheckName(std::string_view name, bool utf8) {
  if (!IsXmlName(name, utf8) || !IsQualifiedName(name)) {
    throw EXMLSimpleException("Cannot write \"" + Shorten(name) + "\" as an XML name");
  }
}

// An instruction's target (its text up to the first blank) must be a name
// other than "xml" in any case.
void CheckInstructionTarget(std::string_view text, bool utf8) {
  const size_t end = std::min(text.find_first_of(" \t\r\n"), text.size());
  const std::string_view target = text.substr(0, end);
  if (!IsXmlName(target, utf8) || SameName(target, "xml")) {
    throw EXMLSimpleException("Cannot write the processing instruction \"" + Shorten(text) +
                              "\": its target is no XML name");
  }
}

// The characters a public identifier may hold.
bool IsPublicId(std::string_view id) {
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::strchr(" \r\n-'()+,./:=?;!*#@$_%", c) != nullptr) ||
        c == '\0')
      return false;
  }
  return true;
}

bool IsVersionNum(std::string_view v) {
  if (v.size() < 3 || !v.starts_with("1.")) return false;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsEncName(std::string_view v) {
  if (v.empty() || !((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z'))) return false;
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '.' || c == '_' || c == '-'))
      return false;
  }
  return true;
}

void AppendQualifiedName(std::string& out, const TXMLBaseTag& node) {
  if (!node.Prefix().empty()) {
    out.append(node.Prefix());
    out += ':';
  }
  out.append(node.Name());
}

// The name of an element or attribute, checked. A name given with an empty
// prefix is written without its first ":"; one that still starts with ":"
// ("::x") would lose a ":" on every save, so it is refused.
void AppendCheckedName(std::string& out, const TXMLBaseTag& node, bool utf8) {
  if (node.Prefix().empty() && node.Name().starts_with(':')) {
    throw EXMLSimpleException("Cannot write \"" + Shorten(node.Name()) + "\" as an XML name");
  }
  const size_t start = out.size();
  AppendQualifiedName(out, node);
  CheckName(std::string_view(out).substr(start), utf8);
}

// Roughly the length of a node's text at the given depth, so that the output
// is allocated once.
size_t EstimateSize(const TXMLBaseTag& node, size_t depth) {
  size_t size = 2 * (node.Name().size() + node.Prefix().size()) + node.Value().size() + 8 +
                (depth * 4 + 2) * 2;
  if (node.Kind() != TXMLNodeKind::Tag) return size + 64;
  const auto& tag = static_cast<const TXMLTag&>(node);
  for (int i = 0; i < tag.GetAttributeCount(); ++i) {
    const TXMLAttribute* a = tag.GetAttributeItem(i);
    size += a->Name().size() + a->Prefix().size() + a->Value().size() + 8;
  }
  for (int i = 0; i < tag.GetChildCount(); ++i) size += EstimateSize(*tag.GetChild(i), depth + 1);
  return size;
}

}  // namespace

// ---- TXMLIndentation --------------------------------------------------------

TXMLIndentation::TXMLIndentation(std::string_view start, bool utf8)
    : text_(start), utf8_(utf8) {
  Normalize();
}

void TXMLIndentation::Normalize() {
  if (!text_.empty() && text_[0] != '\r') text_.insert(0, "\r\n");
}

const std::string& TXMLIndentation::Current() { return text_; }

const std::string& TXMLIndentation::Deeper() {
  text_.append(4, ' ');
  Normalize();
  return text_;
}

const std::string& TXMLIndentation::Shallower() {
  if (text_.ends_with("    ")) text_.resize(text_.size() - 4);
  Normalize();
  return text_;
}

// ---- nodes ---------------------------------------------------------------------

void TXMLAttribute::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += ' ';
  AppendCheckedName(text, *this, indent.Utf8());
  text += "=\"";
  AppendText(text, Value(), TTextKind::Attribute, indent.Utf8());
  text += '"';
}

void TXMLBaseAttrTag::WriteAttributes(std::string& text, TXMLIndentation& indent) const {
  for (const auto& attr : attributes_) attr->WriteXML(text, indent);
}

// Written as XML requires it: version, encoding and standalone in this
// order, version "1.0" when there is none (AddDescription makes a declaration
// without attributes). Any other attribute or value is refused.
void TXMLDescriptionTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  // Views of the attributes' texts (none of the valid values holds a
  // reference, so the stored text is the value).
  std::string_view version = "1.0", encoding, standalone;
  for (int i = 0; i < GetAttributeCount(); ++i) {
    const TXMLAttribute* a = GetAttributeItem(i);
    const std::string_view value = a->Value();
    if (a->Prefix().empty() && SameName(a->Name(), "version") && IsVersionNum(value)) {
      version = value;
    } else if (a->Prefix().empty() && SameName(a->Name(), "encoding") && IsEncName(value)) {
      encoding = value;
    } else if (a->Prefix().empty() && SameName(a->Name(), "standalone") &&
               (value == "yes" || value == "no")) {
      standalone = value;
    } else {
      throw EXMLSimpleException("Cannot write " + Shorten(a->GetQualifiedName()) + "=\"" +
                                Shorten(a->GetValue()) + "\" in the XML declaration");
    }
  }
  text += indent.Current();
  text += "<?xml version=\"";
  text += version;
  if (!encoding.empty()) {
    text += "\" encoding=\"";
    text += encoding;
  }
  if (!standalone.empty()) {
    text += "\" standalone=\"";
    text += standalone;
  }
  text += "\"?>";
}

void TXMLDoctypeTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += "<!DOCTYPE ";
  AppendCheckedName(text, *this, indent.Utf8());
  if (id_kind_ == TXMLDoctypeIdKind::Public) {
    if (!IsPublicId(public_id_)) {
      throw EXMLSimpleException("Cannot write \"" + Shorten(public_id_) +
                                "\" as a public identifier");
    }
    text += " PUBLIC ";
    AppendQuoted(text, public_id_, indent.Utf8());
    text += ' ';
  } else {
    text += " SYSTEM ";
  }
  AppendQuoted(text, system_id_, indent.Utf8());
  text += '>';
}

void TXMLCommentTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += "<!--";
  AppendCommentText(text, text_, indent.Utf8());
  text += "-->";
}

void TXMLInstructionTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  CheckInstructionTarget(text_, indent.Utf8());
  text += "<?";
  AppendInstructionText(text, text_, indent.Utf8());
  text += "?>";
}

// A leaf is written on one line without leading blanks; an element with
// children gets its text (when not blank, without blanks around it) and each
// child on lines of their own, one level deeper, and its end tag on a line of its own.
void TXMLTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += '<';
  AppendCheckedName(text, *this, indent.Utf8());
  WriteAttributes(text, indent);
  text += '>';
  indent.Deeper();
  if (children_.empty()) {
    AppendText(text, TrimLeftBlank(Value()), TTextKind::Content, indent.Utf8());
    text += "</";
    AppendQualifiedName(text, *this);
    text += '>';
    indent.Shallower();
    return;
  }
  // The blanks around the text are the writer's own indentation once read
  // back: written again they would grow by a line on every save.
  if (HasNonBlank(Value())) {
    text += indent.Current();
    AppendText(text, TrimBlank(Value()), TTextKind::Content, indent.Utf8());
  }
  for (const auto& child : children_) child->WriteXML(text, indent);
  text += indent.Shallower();
  text += "</";
  AppendQualifiedName(text, *this);
  text += '>';
}

// ---- document ------------------------------------------------------------------

std::string TXMLSimpleDocument::GetXMLText() const {
  std::string text;
  text.reserve(root_ ? EstimateSize(*root_, 0) + 256 : 256);
  TXMLIndentation indent(indent_, WritesUtf8());
  // XML allows one declaration, first, and one document type: the first of
  // each is written, the declaration at the start.
  if (first_description_) {
    first_description_->WriteXML(text, indent);
    text += "\r\n";
  }
  bool doctypeWritten = false;
  for (const auto& node : prolog_) {
    if (node->Kind() == TXMLNodeKind::Description) continue;
    if (node->Kind() == TXMLNodeKind::Doctype) {
      if (doctypeWritten) continue;
      doctypeWritten = true;
    }
    node->WriteXML(text, indent);
    text += "\r\n";
  }
  if (root_) root_->WriteXML(text, indent);
  return text;
}

void TXMLSimpleDocument::SaveToFile(const std::string& fileName) const {
  std::string text = GetXMLText();
  text += "\r\n";
  SaveTextToFile(fileName, text);
}

}  // namespace kuvo
