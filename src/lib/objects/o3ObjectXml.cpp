// The per-object application XML of To3Object and the helpers every class
// uses for its own elements and attributes.
#include <libxml/tree.h>
#include <libxml/dict.h>
#include <libxml/xmlsave.h>

#include <vector>

#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Xml.h"

namespace kuvo {

namespace o3xml {

namespace {

// The pointer is valid only while s lives unchanged. A temporary such as X(std::string(name))
// lasts until the end of the full expression, which covers the libxml call it is passed to.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Length of the valid UTF-8 sequence at s[i] that XML may carry, 0 when
// there is none.
size_t XmlCharLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Among ASCII bytes, only tab, LF, CR and 0x20 upward are allowed; other control bytes yield 0.
  if (b0 < 0x80) return (b0 >= 0x20 || b0 == 0x09 || b0 == 0x0A || b0 == 0x0D) ? 1 : 0;
  size_t n;
  uint32_t cp;
  // The lead byte fixes the length and the initial payload bits: 110xxxxx gives 2 bytes, 1110xxxx
  // gives 3, and 11110xxx gives 4. A stray continuation byte, or a lead of 0xF8 or above, yields
  // 0.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9, giving n = 2.
    cp = (cp << 6) | (b & 0x3F);
  }
  // kMin is indexed by n: a sequence must need all its bytes. For example, C0 80 decodes to 0,
  // which is below 0x80, so it is rejected.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n]) return 0;  // overlong
  // Surrogates, U+FFFE, U+FFFF and anything above U+10FFFF are not XML characters.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return 0;
  return n;
}

// Per-thread nesting count shared by every TDepthGuard through the SaveToXML and LoadFromXML
// recursion. LoadFromXML reads it to recognise the outermost element.
thread_local int tDepth = 0;

}  // namespace

// First scans for the first rejected position; when there is none, the text is returned unchanged.
// Otherwise the valid prefix is kept and each rejected byte becomes one U+FFFD, with scanning
// resuming at the next byte. For example, "a\xC3b" becomes "a", U+FFFD, "b".
std::string XmlSafeText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = XmlCharLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const size_t n = XmlCharLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  const std::string s(name);
  // libxml reads the name through c_str and would stop at a NUL, so "a\0<" would pass as "a".
  if (s.find('\0') != std::string::npos) return false;
  // libxml2 takes bytes that are no UTF-8 as characters here.
  for (size_t i = 0; i < s.size();) {
    const size_t n = XmlCharLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  // The 0 passed to xmlValidateName disallows spaces in the name.
  return xmlValidateName(X(s), 0) == 0;
}

// Returns null and adds nothing when name is not a valid XML name, and SaveToXML then drops that
// child with its subtree. A failed allocation throws.
_xmlNode* AddElement(_xmlNode* parent, std::string_view name) {
  if (!IsXmlName(name)) return nullptr;
  xmlNodePtr node = xmlNewDocNode(parent->doc, nullptr, X(std::string(name)), nullptr);
  if (!node) throw std::bad_alloc();
  xmlAddChild(parent, node);
  return node;
}

namespace {

// The same scan as XmlSafeText without building a copy, so AddAttribute sanitises only when a
// value needs it.
bool IsXmlSafe(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = XmlCharLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

void SetAttribute(_xmlNode* element, std::string_view name, std::string_view value) {
  // xmlSetProp replaces an attribute of the same name. The name is not checked here; the value is
  // always sanitised.
  if (!xmlSetProp(element, X(std::string(name)), X(XmlSafeText(value)))) throw std::bad_alloc();
}

void AddAttribute(_xmlNode* element, const char* name, const std::string& value) {
  const xmlChar* n = reinterpret_cast<const xmlChar*>(name);
  // xmlNewProp adds a new attribute without looking for an existing one, so each name should be
  // added once per element.
  xmlAttrPtr a = IsXmlSafe(value) ? xmlNewProp(element, n, X(value)) : xmlNewProp(element, n, X(XmlSafeText(value)));
  if (!a) throw std::bad_alloc();
}

void AddText(_xmlNode* element, std::string_view text) {
  const std::string safe = XmlSafeText(text);
  // The length is passed explicitly. Special characters are escaped by libxml when the document is
  // saved.
  xmlNodePtr node = xmlNewDocTextLen(element->doc, X(safe), static_cast<int>(safe.size()));
  if (!node) throw std::bad_alloc();
  xmlAddChild(element, node);
}

std::string Attribute(const TXMLTag& tag, std::string_view name, std::string_view def) {
  // def applies only when the attribute is absent; a present but empty attribute yields "".
  if (const TXMLAttribute* a = tag.FindAttribute(name)) return a->GetValue();
  return std::string(def);
}

// CRLF and lone CR both become LF, so "a\r\nb\rc" becomes "a\nb\nc".
std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void LFToCRLF(std::string& text) {
  if (text.find('\n') == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // Inserts CR only before an LF not already preceded by one, so "a\nb\r\nc" becomes
    // "a\r\nb\r\nc".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  text.swap(out);
}

TDepthGuard::TDepthGuard(bool reading, std::string_view element) {
  // The guard throws before incrementing, and a constructor that throws runs no destructor, so
  // tDepth stays balanced. The element name is cut to 64 bytes in the message.
  if (tDepth >= kMaxTreeDepth) {
    const std::string message = "XML elements nested deeper than " + std::to_string(kMaxTreeDepth) +
                                " levels (at element \"" + std::string(element.substr(0, 64)) + "\")";
    if (reading) throw EReadError(message);
    throw EWriteError(message);
  }
  ++tDepth;
}

TDepthGuard::~TDepthGuard() { --tDepth; }

}  // namespace o3xml

using namespace o3xml;

// ---- whole documents ------------------------------------------------------------

TXmlDoc SaveObjectXmlDoc(To3Object& object, std::string_view rootName, bool dataMode) {
  // The root name is checked before any libxml document is created.
  if (!IsXmlName(rootName)) throw EXmlError("\"" + std::string(rootName) + "\" is not an XML element name");
  TXmlDoc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!doc) throw std::bad_alloc();
  // Element and attribute names are interned, as the parser does it.
  doc.get()->dict = xmlDictCreate();
  doc.get()->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  if (!doc.get()->dict || !doc.get()->encoding) throw std::bad_alloc();
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, X(std::string(rootName)), nullptr);
  if (!root) throw std::bad_alloc();
  xmlDocSetRootElement(doc.get(), root);
  // SaveToXML fills the root element with the object's attributes, text and child elements.
  object.SaveToXML(root, dataMode);
  return doc;
}

namespace {

// libxml's write callback: returning length reports every byte as taken.
int AppendToString(void* context, const char* buffer, int length) {
  static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
  return length;
}

}  // namespace

// Serialised through an output callback into one string. The document says
// UTF-8 itself; naming it to the writer as well would pass every byte
// through a UTF-8 to UTF-8 converter.
std::string SaveObjectXml(To3Object& object, std::string_view rootName, bool dataMode) {
  TXmlDoc doc = SaveObjectXmlDoc(object, rootName, dataMode);
  std::string text;
  // About 200 bytes an object: one allocation instead of a dozen copies.
  size_t objects = 0;
  // Counts the objects with an explicit stack, only to size the reservation.
  for (std::vector<const To3Object*> stack{&object}; !stack.empty();) {
    const To3Object* o = stack.back();
    stack.pop_back();
    ++objects;
    stack.insert(stack.end(), o->Children().begin(), o->Children().end());
  }
  text.reserve(objects * 200);
  xmlSaveCtxtPtr save = xmlSaveToIO(AppendToString, nullptr, &text, nullptr, 0);
  if (!save) throw EXmlError("The XML document cannot be written as UTF-8");
  // The context is closed before the result is checked, so the buffered output is flushed into
  // text and the context is freed on both paths.
  const long written = xmlSaveDoc(save, doc.get());
  xmlSaveClose(save);
  if (written < 0) throw EXmlError("The XML document cannot be written as UTF-8");
  return text;
}

// Walks with an explicit stack, so an overly deep document is refused before any recursive load
// starts. The root counts as depth 1, and only element children add depth.
void CheckXmlDepth(const TXMLTag& root) {
  std::vector<std::pair<const TXMLTag*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [tag, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxTreeDepth) {
      throw EReadError("XML elements nested deeper than " + std::to_string(kMaxTreeDepth) +
                       " levels (at element \"" + std::string(tag->Name().substr(0, 64)) + "\")");
    }
    for (int i = 0; i < tag->GetChildCount(); ++i) {
      const TXMLBaseTag* child = tag->GetChild(i);
      if (child->Kind() == TXMLNodeKind::Tag) stack.emplace_back(static_cast<const TXMLTag*>(child), depth + 1);
    }
  }
}

void LoadObjectXml(To3Object& object, std::string_view text, bool dataMode) {
  // Parsing happens first, then the depth check, and only then LoadFromXML, whose recursion
  // follows the element nesting.
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(text);
  if (!doc->Root()) throw EReadError("The XML text holds no element");
  CheckXmlDepth(*doc->Root());
  object.LoadFromXML(*doc->Root(), dataMode);
}

// ---- To3Object ------------------------------------------------------------------------

std::string o3xml::ElementNameOfClass(const To3Object& object) {
  std::string_view name = object.ClassName();
  // Drops the first three characters and lowercases the rest, so "To3Field" gives "field". A class
  // name of three characters or fewer gives "", which AddElement refuses.
  return LowerCase(name.size() > 3 ? name.substr(3) : std::string_view());
}

namespace {

bool IsDocumentTemplate(const To3Object& object) {
  return object.InheritsFrom(To3DocumentTemplate::StaticClassInfo());
}

}  // namespace

// Structure form (dataMode false) writes the fields as attributes and the children as elements
// named after their class. Data form writes the value as text and the children as elements named
// by the object's name. Both forms leave out document templates and unnamed children.
void To3Object::SaveToXML(_xmlNode* element, bool dataMode) {
  TDepthGuard guard(false, name_);
  if (!dataMode) {
    AddAttribute(element, "name", name_);
    AddAttribute(element, "content", content_);
    AddAttribute(element, "controlname", control_name_);
    AddAttribute(element, "controltype", control_type_);
    AddAttribute(element, "readonly", BooleanText(read_only_));
    AddAttribute(element, "visible", BooleanText(visible_));
    AddAttribute(element, "enabled", BooleanText(enabled_));
    AddAttribute(element, "value", GetValue());
    AddAttribute(element, "id", std::to_string(id_));
    AddAttribute(element, "annexf", annex_f_);
    for (To3Object* c : children_) {
      if (IsDocumentTemplate(*c) || c->name_.empty()) continue;
      if (_xmlNode* child = AddElement(element, ElementNameOfClass(*c))) c->SaveToXML(child, false);
    }
    return;
  }
  const std::string value = GetValue();
  // Line ends are stored as LF here; LoadFromXML turns them back into CRLF.
  if (!value.empty()) AddText(element, NormalizeLineEnds(value));
  for (To3Object* c : children_) {
    if (IsDocumentTemplate(*c) || c->name_.empty()) continue;
    if (_xmlNode* child = AddElement(element, c->name_)) c->SaveToXML(child, true);
  }
}

To3Object* To3Object::FindChildForXMLTag(const TXMLTag& tag) {
  const std::string_view names[] = {"Name"};
  const Variant values[] = {Variant(tag.Name())};
  // FindByProperties searches this object's whole subtree children-first, so it can return a
  // grandchild or this object itself.
  return FindByProperties(To3Object::StaticClassInfo(), names, values);
}

namespace {

// The class a structure-form element makes inside parent.
std::string ClassNameForElement(const To3Object& parent, const TXMLTag& child) {
  // For example, a field element with controltype Te3_RadioButton makes a To3RadioButton, and a
  // collection element directly inside an object of exact class To3Collection makes a
  // To3CollectionPanel.
  std::string className = "To3" + std::string(child.Name());
  if (&parent.ClassInfo() == &To3Collection::StaticClassInfo() && SameText(className, "To3Collection"))
    return "To3CollectionPanel";
  if (SameText(className, "To3Field")) {
    const std::string type = Attribute(child, "controltype");
    if (SameText(type, "Te3_NonCyclicRadioButton") || SameText(type, "Te3_RadioButton")) return "To3RadioButton";
  }
  return className;
}

}  // namespace

namespace {

[[noreturn]] void RefuseEntries(const std::string& name, int limit) {
  throw EReadError("The data gives \"" + name + "\" more than " + std::to_string(limit) + " entries (setting " +
                   kXmlInstanceLimitKey + ")");
}

[[noreturn]] void RefuseRuleProperties(int64_t count, int limit) {
  throw EReadError("The data makes " + std::to_string(count) + " rule properties, more than " +
                   std::to_string(limit) + " (setting " + kRulePropertyLimitKey + ")");
}

// The rule properties a clone of source gets: those listed in its subtree.
int64_t RulePropertiesOfClone(const To3Object& source) {
  int64_t n = 0;
  std::vector<std::pair<const To3Object*, int>> stack{{&source, 0}};
  while (!stack.empty()) {
    const auto [o, depth] = stack.back();
    stack.pop_back();
    n += static_cast<int64_t>(o->RuleProperties().size());
    if (depth < kMaxTreeDepth)
      for (const To3Object* c : o->Children()) stack.emplace_back(c, depth + 1);
  }
  return n;
}

}  // namespace

void To3Object::CheckXmlInstanceCount() const {
  // Runs after a child was added. The per-list limit comes from root_, or the default when there
  // is none; without a root or a rule-property index, only that limit applies.
  const int limit = root_ ? root_->XmlInstanceLimit() : kDefaultXmlInstanceLimit;
  if (ChildCount() > limit) RefuseEntries(name_, limit);
  if (!root_ || !root_->RulePropertyIndex()) return;
  const int properties = root_->RulePropertyIndex()->Count();
  if (properties > root_->RulePropertyLimit()) RefuseRuleProperties(properties, root_->RulePropertyLimit());
}

// Before any child is loaded, counts the elements that MakesChildForXMLTag says will make a child,
// plus the rule properties their sources' clones would bring. For example, five entries from a
// source S with 3 rule properties give 5 entries and 15 properties, with S's subtree walked once.
void To3Object::CheckXmlInstancePlan(const TXMLTag& tag) {
  int64_t entries = 0;
  int64_t properties = 0;
  const To3Object* last = nullptr;  // the entries of one list mostly share their source
  int64_t lastProperties = 0;
  for (int i = 0; i < tag.GetChildCount(); ++i) {
    const TXMLBaseTag* node = tag.GetChild(i);
    if (node->Kind() != TXMLNodeKind::Tag) continue;
    const To3Object* source = nullptr;
    if (!MakesChildForXMLTag(static_cast<const TXMLTag&>(*node), source)) continue;
    ++entries;
    // An entry without a source counts toward the entries but adds no rule properties.
    if (!source) continue;
    if (source != last) {
      last = source;
      lastProperties = RulePropertiesOfClone(*source);
    }
    properties += lastProperties;
  }
  // With nothing planned, no limits are checked and nothing is recorded with the root.
  if (entries == 0) return;
  const int limit = root_ ? root_->XmlInstanceLimit() : kDefaultXmlInstanceLimit;
  if (ChildCount() + entries > limit) RefuseEntries(name_, limit);
  if (!root_) return;
  const int64_t total = root_->XmlInstancesPlanned() + entries;
  if (total > root_->XmlInstanceTotalLimit())
    throw EReadError("The data gives more than " + std::to_string(root_->XmlInstanceTotalLimit()) +
                     " entries in all (setting " + kXmlInstanceTotalLimitKey + ")");
  if (const IRulePropertyIndex* index = root_->RulePropertyIndex()) {
    const int64_t after = index->Count() + properties;
    if (after > root_->RulePropertyLimit()) RefuseRuleProperties(after, root_->RulePropertyLimit());
  }
  // The planned entries accumulate in the root, which is how the total limit spans every list in
  // one load.
  root_->PlanXmlInstances(entries);
}

void To3Object::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  TDepthGuard guard(true, tag.Name());
  if (dataMode) {
    // A leaf element's text becomes the value, then its line ends are turned into CRLF, the
    // reverse of the save step.
    if (tag.GetChildCount() == 0) {
      SetValue(tag.GetValue());
      LFToCRLF(value_);
      return;
    }
    // The guard has already incremented tDepth, so 1 marks the outermost element, where the root
    // starts a fresh count for this load.
    if (tDepth == 1 && root_) root_->StartXmlInstanceCount();
    CheckXmlInstancePlan(tag);
    for (int i = 0; i < tag.GetChildCount(); ++i) {
      const TXMLBaseTag* node = tag.GetChild(i);
      if (node->Kind() != TXMLNodeKind::Tag) continue;
      const auto& child = static_cast<const TXMLTag&>(*node);
      // A larger ChildCount after the lookup shows that the lookup made a child, so the limits are
      // checked again.
      const int before = ChildCount();
      To3Object* target = FindChildForXMLTag(child);
      if (ChildCount() > before) CheckXmlInstanceCount();
      // Elements that match no object are ignored.
      if (target) target->LoadFromXML(child, true);
    }
    return;
  }
  SetName(Attribute(tag, "name"));
  SetContent(Attribute(tag, "content"));
  control_name_ = Attribute(tag, "controlname");
  SetControlType(Attribute(tag, "controltype"));
  // visible and enabled default to true when the attribute is absent or its text is not a boolean.
  SetVisible(TextToBooleanDef(Attribute(tag, "visible", "true"), true));
  SetEnabled(TextToBooleanDef(Attribute(tag, "enabled", "true"), true));
  annex_f_ = Attribute(tag, "annexf");
  const int32_t id = StrToIntDef(Attribute(tag, "id"), 0);
  // The parent numbers its later children from this id on.
  if (id > kMaxXmlObjectId)
    throw EReadError("The id " + std::to_string(id) + " of \"" + name_ + "\" is larger than " +
                     std::to_string(kMaxXmlObjectId));
  id_ = id;
  // For example, a counter of 3 with id 7 becomes 8.
  if (parent_ && parent_->child_counter_ < id_) parent_->child_counter_ = id_ + 1;
  if (const IControlMapping* mapping = LoadedControlMapping()) {
    // A negative result keeps the current value type; the type is set before the value is
    // assigned.
    const int type = mapping->FindValueType("value", *this);
    if (type >= 0) value_type_ = static_cast<uint8_t>(type);
  }
  const std::string value = Attribute(tag, "value");
  SetValue(value);
  // After SetValue, value_ is set to the attribute text itself.
  value_ = value;
  for (int i = 0; i < tag.GetChildCount(); ++i) {
    const TXMLBaseTag* node = tag.GetChild(i);
    if (node->Kind() != TXMLNodeKind::Tag) continue;
    const auto& child = static_cast<const TXMLTag&>(*node);
    // These elements make no object.
    if (SameText(child.Name(), "documentcollectioncomboitem")) continue;
    std::unique_ptr<To3Object> made = CreateObjectByClassName(ClassNameForElement(*this, child));
    if (!made) continue;  // unknown element: skipped
    To3Object* object = made.get();
    // The child joins this object before its own load, so its id handling can raise this object's
    // child_counter_.
    object->SetParent(this);
    made.release();  // this object owns it now
    object->LoadFromXML(child, false);
  }
}

}  // namespace kuvo
