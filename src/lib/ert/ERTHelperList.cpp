/*
 * Builds the control mapping table from XML: each "item" element becomes a TERTHelperItem whose
 * attributes are read as text, whose "o3class" is resolved to a registered class and whose
 * "o3type" name becomes a type code. Each row converts rule values into its type and scores how
 * well it addresses a document-model object. The list keeps the rows in document order, and
 * FindBest scans them in that order, so among equal scores the earlier row wins.
 * ControlMappingTable loads the process-wide list once from the resource and then hands it to the
 * document model.
 */
#include "ERTHelperList.h"

#include <libxml/tree.h>

#include <mutex>

#include "DateUtils.h"
#include "Errors.h"
#include "Resources.h"
#include "StrUtils.h"
#include "XmlDoc.h"
#include "o3Classes.h"
#include "o3Object.h"

namespace kuvo {

namespace {

std::string AttributeText(const _xmlNode* element, const char* name) {
  // xmlGetProp returns an allocated copy that must be released with xmlFree; a missing attribute
  // yields "" here, never null.
  xmlChar* value = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name));
  if (!value) return "";
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

}  // namespace

uint8_t ERTTypeOfName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"varString", "varExtended", "varBoolean",
                                                "varCustom", "varTable",    "varNone",
                                                "varRunTime", "varInteger", "varDate"};
  // The position in kNames is the type code, so this order must match the enum: "VARDATE" matches
  // kNames[8] (case ignored) and gives kErtDate.
  for (uint8_t i = 0; i < std::size(kNames); ++i)
    if (SameText(kNames[i], name)) return i;
  return kErtNone;
}

// ---- one row -------------------------------------------------------------------------

void TERTHelperItem::ReadFromElement(const _xmlNode* element) {
  O3ClassName = AttributeText(element, "o3class");
  const TO3ClassRef* cls = FindO3Class(O3ClassName);
  O3Class = cls ? cls->info : nullptr;
  RuleName = AttributeText(element, "eblproperty");
  O3Property = AttributeText(element, "o3property");
  ValueType = ERTTypeOfName(AttributeText(element, "o3type"));
  GUIClass = AttributeText(element, "g3class");
  GUIProperty = AttributeText(element, "g3property");
  GUIEvent = AttributeText(element, "g3event");
  const std::string upper = UpperCase(GUIClass);
  // The control class is compared after upper-casing, but RuleName is compared exactly, so a row
  // whose rule name is "Value" does not count.
  ValueOfTextControl = RuleName == "value" && (upper == "TE3_LABEL" || upper == "TE3_UNICODELABEL" ||
                                               upper == "TE3_MEMO" || upper == "TE3_EDIT");
}

Variant TERTHelperItem::EmptyValue() const {
  switch (ValueType) {
    case kErtString:
      return Variant(std::string());
    case kErtBoolean:
      return Variant(false);
    default:
      return Variant(int32_t{0});
  }
}

std::string TERTHelperItem::ValueToText(const Variant& value) const {
  try {
    // A failed conversion falls through to VarToStr, so a Boolean row holding "abc" is shown as
    // "abc".
    if (ValueType == kErtBoolean) return BooleanText(value.ToBoolean());
    if (ValueType == kErtDate) return DateToDotText(value.ToDouble());
  } catch (const EConvertError&) {
    // shown as it is
  }
  return VarToStr(value);
}

namespace {

// A date row's value: "" is 0, a "dd.mm.yyyy" text its day number, any other
// text -1; numbers stay numbers; nothing below -1.
double DateValue(const Variant& value) {
  double result;
  if (value.IsText() || value.IsEmpty()) {
    const std::string text = VarToStr(value);
    if (text.empty()) return 0;
    result = IsDotDateValid(text) ? DotTextToDate(text) : -1;
  } else {
    result = value.ToDouble();
  }
  // Numbers are clamped too, so -5 gives -1, the same result as a text that is not a date.
  return result < -1 ? -1 : result;
}

}  // namespace

Variant TERTHelperItem::ConvertValue(const Variant& value) const {
  try {
    switch (ValueType) {
      case kErtString:
        return Variant(VarToStr(value));
      case kErtExtended:
        return Variant(value.ToDouble());
      case kErtBoolean:
        return Variant(value.ToBoolean());
      case kErtNone:
        return value;
      case kErtInteger:
        return Variant(value.ToInteger());
      case kErtDate:
        return Variant(DateValue(value));
      // Unlike a failed conversion, these types give an empty Variant rather than EmptyValue().
      default:  // custom, table, run time
        return Variant();
    }
  } catch (const EConvertError&) {
    return EmptyValue();
  }
}

int TERTHelperItem::MatchScore(std::string_view ruleName, std::string_view guiProperty,
                               const To3Object* object, std::string_view o3Property) const {
  // One non-empty key that matches is enough; the o3 property and the rule name compare exactly,
  // while the control property ignores letter case.
  const bool addressed = (!o3Property.empty() && o3Property == O3Property) ||
                         (!ruleName.empty() && ruleName == RuleName) ||
                         (!guiProperty.empty() && SameText(guiProperty, GUIProperty));
  // The object must be of the row's class or a subclass; a row whose class is not registered has a
  // null O3Class and never matches.
  if (!addressed || !O3Class || !object || !object->InheritsFrom(*O3Class)) return 0;
  const bool anyControl = GUIClass == "*";
  const bool sameControl = object->ControlType() == GUIClass;
  if (!sameControl && !anyControl) return 0;
  const bool exactClass = &object->ClassInfo() == O3Class;
  // An object of exactly O3Class whose ControlType equals GUIClass scores 4; a subclass object
  // matched only through a "*" row scores 1.
  if (exactClass) return sameControl ? 4 : 3;
  return sameControl ? 2 : 1;
}

// ---- the list -------------------------------------------------------------------------

void TERTHelperList::ReadItems(const _xmlNode* root) {
  // Reloading replaces all rows. Index counts only "item" elements, so whitespace text or other
  // nodes never shift positions.
  items_.clear();
  for (const xmlNode* node = root ? root->children : nullptr; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>("item")) != 0)
      continue;
    auto item = std::make_unique<TERTHelperItem>();
    item->Index = static_cast<int>(items_.size());
    item->ReadFromElement(node);
    items_.push_back(std::move(item));
  }
}

void TERTHelperList::LoadFromText(std::string_view xml) {
  TXmlDoc doc = TXmlDoc::ParseMemory(xml, "control mapping table");
  ReadItems(xmlDocGetRootElement(doc.get()));
  // A parse failure throws before ReadItems, so the old rows and the flag stay as they were.
  loaded_ = true;
}

void TERTHelperList::Load(const std::string& moduleName, std::string_view resourceName) {
  std::string data;
  if (!GetLibraryResourceStream(moduleName, resourceName, data))
    throw EEnvironmentError("Resource " + std::string(resourceName) + " not found");
  LoadFromText(data);
}

const TERTHelperItem* TERTHelperList::FindBest(std::string_view ruleName, std::string_view guiProperty,
                                               const To3Object* object, std::string_view o3Property) const {
  if (!object) return nullptr;
  const TERTHelperItem* best = nullptr;
  int bestScore = 0;
  for (const auto& item : items_) {
    const int score = item->MatchScore(ruleName, guiProperty, object, o3Property);
    // 4 is the highest score, so the scan stops; the strict comparison below keeps the earliest
    // row among ties.
    if (score == 4) return item.get();
    if (score > bestScore) {
      best = item.get();
      bestScore = score;
    }
  }
  return best;
}

int TERTHelperList::FindValueType(std::string_view ruleName, const To3Object& object) const {
  // Only the rule name is given, so only rows with that RuleName can match; no row gives -1.
  const TERTHelperItem* row = FindBest(ruleName, "", &object, "");
  return row ? row->ValueType : -1;
}

bool TERTHelperList::FindBestProperties(std::string_view ruleName, const To3Object& object, std::string& o3Property,
                                        std::string& guiProperty) const {
  const TERTHelperItem* row = FindBest(ruleName, "", &object, "");
  if (!row) return false;
  o3Property = row->O3Property;
  guiProperty = row->GUIProperty;
  return true;
}

const TERTHelperList& ControlMappingTable() {
  static TERTHelperList table;
  static std::once_flag once;
  // If Load throws, call_once does not mark the flag, so the next call retries; the document model
  // receives the table only after a successful load.
  std::call_once(once, [] {
    table.Load("", "plebl");
    SetLoadedControlMapping(&table);
  });
  return table;
}

}  // namespace kuvo
