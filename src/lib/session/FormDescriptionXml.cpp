// XML form descriptions of the Java client and the table of their control
// classes ("ui-classes.xml").
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ControlClass.h"
#include "FileUtils.h"
#include "FormDescription.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StrUtils.h"
#include "XMLSimple.h"

namespace kuvo {

namespace {

constexpr std::string_view kUiClassesFile = "ui-classes.xml";
// The attributes of an "element" row: the XML element name and the client
// control class whose properties decide what is translated.
constexpr std::string_view kElementAttr = "obj-el";
constexpr std::string_view kClassAttr = "class";

// Filled once under `once`, read without a lock afterwards.
struct TUiClassTable {
  std::once_flag once;
  std::unordered_map<std::string, std::string> classes;  // upper-case element name -> class
};

// The table is held through a pointer so that a reset can install a fresh once_flag, which a
// std::once_flag cannot be given by assignment.
std::unique_ptr<TUiClassTable>& UiClassTable() {
  static std::unique_ptr<TUiClassTable> table = std::make_unique<TUiClassTable>();
  return table;
}

// Expects the root "elements" with "element" rows. Rows without a class are skipped, and for a
// repeated element name the first row wins. Any exception ends the filling and keeps the rows
// already read.
void FillUiClasses(std::unordered_map<std::string, std::string>& classes) {
  try {
    const std::string fileName = GetAppConfigDir() + std::string(kUiClassesFile);
    if (!FileExists(fileName)) return;
    std::unique_ptr<TXMLSimpleDocument> doc = LoadSimpleXML(fileName);
    TXMLTag* root = doc->Root();
    if (!root || root->GetQualifiedName() != "elements") return;
    for (int i = 0; i < root->GetChildCount(); ++i) {
      TXMLBaseTag* child = root->GetChild(i);
      if (child->Kind() != TXMLNodeKind::Tag || child->GetQualifiedName() != "element") continue;
      auto* element = static_cast<TXMLTag*>(child);
      std::string className = element->GetAttribute(kClassAttr);
      if (className.empty()) continue;
      classes.emplace(UpperCase(element->GetAttribute(kElementAttr)), std::move(className));
    }
  } catch (...) {
    // The table stays as far as it was filled; forms then translate less.
  }
}

}  // namespace

void LoadUiClasses() {
  TUiClassTable& table = *UiClassTable();
  // Concurrent first callers block until the filling has finished.
  std::call_once(table.once, [&] { FillUiClasses(table.classes); });
}

std::string UiClassOf(std::string_view elementName) {
  LoadUiClasses();  // nobody reads the table while it is filled
  const TUiClassTable& table = *UiClassTable();
  auto it = table.classes.find(UpperCase(elementName));
  return it == table.classes.end() ? std::string() : it->second;
}

// Replacing the pointer frees the old table and its once_flag.
void ResetUiClassesForTesting() { UiClassTable() = std::make_unique<TUiClassTable>(); }

// Item lists use "||" between lines in XML; they are turned into CR LF for TranslateItemsString
// and back again. Any CR LF in other translated values also becomes "||". The key is path plus "."
// plus the attribute name.
void TranslateXmlAttribute(TServerUser& user, TXMLAttribute& attribute, const std::string& className,
                           const std::string& path) {
  const std::string name = attribute.GetQualifiedName();
  // An element without a ui-classes entry has an empty class, so none of its attributes are
  // translated.
  if (className.empty() || !IsPropertyTranslated(className, name)) return;
  const std::string key = path + "." + name;
  const std::string value = attribute.GetValue();
  std::string translated = IsComboItemsProperty(className, name)
                               ? TranslateItemsString(user, key, ReplaceAll(value, "||", "\r\n"))
                               : TranslateFormKey(user, key, value);
  attribute.SetValue(ReplaceAll(translated, "\r\n", "||"));
}

// Recursion enters only child tags that have a non-empty Name, extending the path with that name;
// unnamed children are skipped along with everything below them.
void TranslateXmlElement(TServerUser& user, TXMLTag& element, const std::string& path) {
  // Application references carry no texts of their own.
  if (element.GetQualifiedName() == "qor-appRef") return;
  const std::string className = UiClassOf(element.GetQualifiedName());
  for (int i = 0; i < element.GetAttributeCount(); ++i)
    TranslateXmlAttribute(user, *element.GetAttributeItem(i), className, path);
  for (int i = 0; i < element.GetChildCount(); ++i) {
    TXMLBaseTag* child = element.GetChild(i);
    if (child->Kind() != TXMLNodeKind::Tag) continue;
    auto* tag = static_cast<TXMLTag*>(child);
    std::string name = tag->GetAttribute("Name");
    if (!name.empty()) TranslateXmlElement(user, *tag, path + "." + name);
  }
}

// Any exception, including a parse failure, returns the input unchanged. The root's path is its
// own Name attribute.
std::string TranslateXmlFormDescription(TServerUser& user, const std::string& text) {
  try {
    std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(text);
    if (TXMLTag* root = doc->Root()) {
      LoadUiClasses();
      TranslateXmlElement(user, *root, root->GetAttribute("Name"));
    }
    return doc->GetXMLText();
  } catch (...) {
    return text;
  }
}

// The same caching scheme as TranslateForm, using the XML cache.
std::string TServerApplication::TranslateXmlForm(TServerUser& user, const std::string& text,
                                                 const std::string& cacheName) {
  std::string key;
  if (!cacheName.empty()) {
    key = FormCacheKey(user, cacheName);
    std::string cached;
    if (XmlFormCache().Find(key, cached)) return cached;
  }
  std::string result = TranslateXmlFormDescription(user, text);
  if (!cacheName.empty()) XmlFormCache().Add(key, result);
  return result;
}

}  // namespace kuvo
