// The indenting writer of the simple XML model. Stored values are written as
// they are stored, except for characters that would make the output
// ill-formed (a bare "&" or "<", a double quote inside an attribute value,
// "]]>" in text): those are escaped, so well-formed values pass unchanged.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "XMLSimple.h"
#include "XMLSimple_internal.h"
#include "FileUtils.h"

namespace kuvo {

using namespace xml_internal;

namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// s[i] is "&": true when an entity or character reference starts there.
bool IsReferenceAt(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    const size_t start = j;
    while (j < s.size() && IsDigit(s[j], hex)) ++j;
    return j > start && j < s.size() && s[j] == ';';
  }
  if (j >= s.size() || !IsNameStart(static_cast<unsigned char>(s[j]))) return false;
  while (j < s.size() && IsNameChar(static_cast<unsigned char>(s[j]))) ++j;
  return j < s.size() && s[j] == ';';
}

constexpr std::array<bool, 256> kWatched = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"")) t[c] = true;
  return t;
}();

// Appends a stored value, escaping only what would break well-formedness.
void AppendStored(std::string& out, std::string_view v, bool attribute) {
  size_t run = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!kWatched[static_cast<unsigned char>(c)]) continue;
    std::string_view replacement;
    if (c == '&') {
      if (!IsReferenceAt(v, i)) replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '"') {
      if (attribute) replacement = "&quot;";
    } else if (!attribute && i >= 2 && v[i - 1] == ']' && v[i - 2] == ']') {
      replacement = "&gt;";
    }
    if (replacement.empty()) continue;
    out.append(v.substr(run, i - run));
    out.append(replacement);
    run = i + 1;
  }
  out.append(v.substr(run));
}

// A comment may not hold "--" nor end with "-": a blank goes between.
void AppendCommentText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '-' && (i + 1 == text.size() || text[i + 1] == '-')) out += ' ';
  }
}

void AppendQuoted(std::string& out, std::string_view id) {
  const char quote = (id.find('"') != std::string_view::npos) ? '\'' : '"';
  out += quote;
  out.append(id);
  out += quote;
}

void AppendQualifiedName(std::string& out, const TXMLBaseTag& node) {
  if (!node.Prefix().empty()) {
    out.append(node.Prefix());
    out += ':';
  }
  out.append(node.Name());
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

TXMLIndentation::TXMLIndentation(std::string_view start) : text_(start) { Normalize(); }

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

void TXMLAttribute::WriteXML(std::string& text, TXMLIndentation&) const {
  CheckDocument();
  text += ' ';
  AppendQualifiedName(text, *this);
  text += "=\"";
  AppendStored(text, Value(), true);
  text += '"';
}

void TXMLBaseAttrTag::WriteAttributes(std::string& text) const {
  TXMLIndentation unused("");
  for (const auto& attr : attributes_) attr->WriteXML(text, unused);
}

void TXMLDescriptionTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += "<?xml";
  WriteAttributes(text);
  text += "?>";
}

void TXMLDoctypeTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += "<!DOCTYPE ";
  AppendQualifiedName(text, *this);
  if (id_kind_ == TXMLDoctypeIdKind::Public) {
    text += " PUBLIC ";
    AppendQuoted(text, public_id_);
    text += ' ';
  } else {
    text += " SYSTEM ";
  }
  AppendQuoted(text, system_id_);
  text += '>';
}

void TXMLCommentTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += "<!--";
  AppendCommentText(text, text_);
  text += "-->";
}

void TXMLInstructionTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += "<?";
  text += text_;
  text += "?>";
}

// A leaf is written on one line without leading blanks; an element with
// children gets its text (when not blank) and each child on lines of their
// own, one level deeper, and its end tag on a line of its own.
void TXMLTag::WriteXML(std::string& text, TXMLIndentation& indent) const {
  CheckDocument();
  text += indent.Current();
  text += '<';
  AppendQualifiedName(text, *this);
  WriteAttributes(text);
  text += '>';
  indent.Deeper();
  if (children_.empty()) {
    AppendStored(text, TrimLeftBlank(Value()), false);
    text += "</";
    AppendQualifiedName(text, *this);
    text += '>';
    indent.Shallower();
    return;
  }
  if (HasNonBlank(Value())) {
    text += indent.Current();
    AppendStored(text, Value(), false);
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
  TXMLIndentation indent(indent_);
  for (const auto& node : prolog_) {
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
