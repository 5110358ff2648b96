/*
 * Keeps the lookup tables of the document-model layer: a fixed class registry built once and then
 * only read, and two binding tables (the client-control property map and the content-property
 * list) that share one mutex. Class names are matched without regard to ASCII letter case through
 * a transparent hash and equality, so look-ups take string views directly. Creating an object runs
 * the name through NormalizeCreateClassName, then FindO3Class, then the class's create function.
 * The other helpers read published properties by name through the object's property table and turn
 * text into ordinals.
 */
#include "o3Classes.h"

#include <mutex>
#include <unordered_map>

#include "StrUtils.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3DbRelation.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3States.h"
#include "o3SubSet.h"

namespace kuvo {

namespace {

// Only 'A'..'Z' are shifted (for example 'Q' becomes 'q'); every other byte, non-ASCII included,
// is returned unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive (ASCII) hashing and equality for heterogeneous look-ups.
struct TNoCaseHash {
  using is_transparent = void;
  // Any two names that SameText calls equal must hash alike, or a look-up would miss its bucket;
  // lowering each byte before mixing it in gives "To3Page" and "TO3PAGE" the same hash.
  size_t operator()(std::string_view s) const {
    size_t h = 1469598103934665603ull;
    // Each lowered byte is xor-ed into the running value, which is then multiplied, so both the
    // letters and their order change the result.
    for (char c : s) h = (h ^ static_cast<unsigned char>(Lower(c))) * 1099511628211ull;
    return h;
  }
};
struct TNoCaseEqual {
  using is_transparent = void;
  // With is_transparent on both functors, find accepts any string_view, std::string included,
  // without building a key.
  bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};

template <class T>
std::pair<std::string_view, TO3ClassRef> Entry() {
  // The key is a view of the name held by the class info, not a copy, so the registry depends on
  // that name living as long as the program.
  return {T::StaticClassInfo().name, O3ClassOf<T>()};
}

// A registered class that is no document-model object: known by name, never
// created from one.
template <class T>
std::pair<std::string_view, TO3ClassRef> NameOnlyEntry() {
  // A null create function is what makes CreateObjectByClassName return nullptr for this name.
  return {T::StaticClassInfo().name, TO3ClassRef{&T::StaticClassInfo(), nullptr}};
}

struct TRegistry {
  std::vector<std::pair<std::string_view, TO3ClassRef>> classes;
  // Maps a name to its position in classes, so FindO3Class can hand out a pointer into the vector,
  // which is never resized after construction.
  std::unordered_map<std::string_view, size_t, TNoCaseHash, TNoCaseEqual> byName;
};

const TRegistry& Registry() {
  // A function-local static is initialised once even under concurrent first calls, so no lock is
  // needed for later reads.
  static const TRegistry registry = [] {
    TRegistry r;
    r.classes = {
        Entry<To3Object>(),
        Entry<To3Application>(),
        Entry<To3Page>(),
        Entry<To3Field>(),
        Entry<To3Collection>(),
        Entry<To3CollectionPanel>(),
        Entry<To3Entity>(),
        Entry<To3CollectionItem>(),
        Entry<To3Fee>(),
        Entry<To3Fees>(),
        Entry<To3Document>(),
        Entry<To3FileEntity>(),
        Entry<To3DocumentTemplate>(),
        Entry<To3DocumentCollectionPanel>(),
        Entry<To3DocumentCollection>(),
        Entry<To3FileCollectionItem>(),
        Entry<To3DocumentPanel>(),
        Entry<To3DocumentCollectionCombo>(),
        Entry<To3DocumentCollectionVendra>(),
        NameOnlyEntry<To3DocumentCollectionComboItem>(),
        Entry<To3DocumentPreviewButton>(),
        Entry<To3FeesCollection>(),
        Entry<To3CountryPanel>(),
        Entry<To3Form>(),
        Entry<To3Forms>(),
        Entry<To3StatesPanel>(),
        Entry<To3States>(),
        Entry<To3StatesTemplate>(),
        Entry<To3StatesList>(),
        Entry<To3State>(),
        Entry<To3Pages>(),
        Entry<To3Notes>(),
        Entry<To3Note>(),
        Entry<To3GridColumn>(),
        Entry<To3GridCollection>(),
        Entry<To3Row>(),
        Entry<To3FeeTemplate>(),
        Entry<To3Validation>(),
        Entry<To3Validations>(),
        Entry<To3Combobox>(),
        Entry<To3DBRelation>(),
        Entry<To3SubSet>(),
        Entry<To3RadioButton>(),
    };
    // emplace leaves an existing key alone, so if two classes shared a name (in any case), the
    // first registered would win.
    for (size_t i = 0; i < r.classes.size(); ++i) r.byName.emplace(r.classes[i].first, i);
    return r;
  }();
  return registry;
}

// ---- GUI property map and content properties -----------------------------------

struct TGuiEntry {
  std::string guiClass;
  // Kept in registration order; GetO3PropertyForGUIProperty returns the first line whose client
  // property matches.
  std::vector<std::string> lines;  // "ClientProperty=O3Property"
};

struct TBindingTables {
  std::mutex mutex;  // guards both lists
  std::vector<TGuiEntry> gui;
  std::vector<std::pair<std::string, const TClassInfo*>> content;
};

// Lines for a class already present (in any case) join its entry, keeping the first spelling of
// the class name; otherwise a new entry starts.
void AddGuiLine(std::vector<TGuiEntry>& gui, std::string_view guiClass, std::string_view line) {
  for (TGuiEntry& e : gui) {
    if (SameText(e.guiClass, guiClass)) {
      e.lines.emplace_back(line);
      return;
    }
  }
  gui.push_back({std::string(guiClass), {std::string(line)}});
}

// Built at first use in the order: GUI property map, then content properties
// (the class registry is independent of both).
TBindingTables& Bindings() {
  static TBindingTables tables;
  static std::once_flag once;
  // The defaults are filled under call_once rather than the mutex; every public function calls
  // Bindings() before locking, so the tables exist before any locked access.
  std::call_once(once, [] {
    const std::pair<const char*, const char*> gui[] = {
        {"Te3_CheckBox", "Checked=Value"},     {"Te3_RadioButton", "Checked=Value"},
        {"Te3_NonCyclicRadioButton", "Checked=Value"}, {"Te3_Memo", "LinesString=Value"},
        {"Te3_Edit", "Text=Value"},            {"Te3_RegNoEdit", "Text=Value"},
        {"Te3_ComboBox", "Text=Value"},        {"Te3_CComboBox", "Text=Content"},
        {"Te3_CComboBox", "Code=Value"},       {"Te3_DateEdit", "DateString=Value"},
    };
    // Te3_CComboBox appears twice, so its entry ends up with two lines: Text=Content and then
    // Code=Value.
    for (const auto& [cls, line] : gui) AddGuiLine(tables.gui, cls, line);
    tables.content = {
        {"Content", &To3Page::StaticClassInfo()},
        {"Content", &To3Collection::StaticClassInfo()},
        {"Content", &To3CollectionPanel::StaticClassInfo()},
        {"Content", &To3CollectionItem::StaticClassInfo()},
        {"Content", &To3DocumentCollection::StaticClassInfo()},
        {"FileExtension", &To3DocumentPanel::StaticClassInfo()},
        {"FilesFilter", &To3FileCollectionItem::StaticClassInfo()},
    };
  });
  return tables;
}

}  // namespace

const std::vector<std::pair<std::string_view, TO3ClassRef>>& RegisteredO3Classes() {
  return Registry().classes;
}

const TO3ClassRef* FindO3Class(std::string_view className) {
  const TRegistry& r = Registry();
  auto it = r.byName.find(className);
  return it == r.byName.end() ? nullptr : &r.classes[it->second].second;
}

// Examples: "TE3Edit" and "te3Edit" become "Te3_Edit"; "TE3_Edit" and "TE3TabSheet" stay as they
// are; a bare "TE3" becomes "Te3_".
std::string NormalizeCreateClassName(std::string_view className) {
  if (className.size() >= 3 && SameText(className.substr(0, 3), "TE3") &&
      !(className.size() >= 4 && SameText(className.substr(0, 4), "TE3_")) &&
      !SameText(className, "TE3TABSHEET")) {
    return "Te3_" + std::string(className.substr(3));
  }
  return std::string(className);
}

std::unique_ptr<To3Object> CreateObjectByClassName(std::string_view className) {
  const TO3ClassRef* cls = FindO3Class(NormalizeCreateClassName(className));
  // Null for an unknown name and for a name-only entry, which has no create function.
  if (!cls || !cls->create) return nullptr;
  return cls->create();
}

void RegisterGUIPropertyMap(std::string_view guiClass, std::string_view line) {
  TBindingTables& t = Bindings();
  std::scoped_lock lock(t.mutex);
  AddGuiLine(t.gui, guiClass, line);
}

std::vector<std::string> GetGUIPropertyMapLines(std::string_view guiClass) {
  TBindingTables& t = Bindings();
  std::scoped_lock lock(t.mutex);
  for (const TGuiEntry& e : t.gui)
    if (SameText(e.guiClass, guiClass)) return e.lines;
  return {};
}

std::string GetO3PropertyForGUIProperty(std::string_view guiClass, std::string_view guiProperty) {
  TBindingTables& t = Bindings();
  std::scoped_lock lock(t.mutex);
  // Only the first entry with a matching class is searched; a line without '=' is skipped. For
  // example, ("Te3_CComboBox", "Code") gives "Value" and "Text" gives "Content".
  for (const TGuiEntry& e : t.gui) {
    if (!SameText(e.guiClass, guiClass)) continue;
    for (const std::string& line : e.lines) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), guiProperty))
        return line.substr(eq + 1);
    }
    return "";
  }
  return "";
}

void RegisterContentProperty(const TClassInfo& cls, std::string_view propName) {
  TBindingTables& t = Bindings();
  std::scoped_lock lock(t.mutex);
  // No duplicate check: registering the same pair twice only adds a second entry, which
  // IsContentProperty treats the same.
  t.content.emplace_back(std::string(propName), &cls);
}

bool IsContentProperty(const To3Object* object, std::string_view propName) {
  if (!object) return false;
  TBindingTables& t = Bindings();
  std::scoped_lock lock(t.mutex);
  for (const auto& [name, cls] : t.content)
    if (SameText(name, propName) && object->InheritsFrom(*cls)) return true;
  return false;
}

bool GetStringProperty(const To3Object* object, std::string_view propName, std::string& value) {
  return object && object->GetPropertyText(propName, value);
}

std::string GetStringPropertyDef(const To3Object* object, std::string_view propName, std::string_view def) {
  std::string value;
  // def covers both a null object and a property the object lacks.
  return GetStringProperty(object, propName, value) ? value : std::string(def);
}

bool TextToOrdinalProperty(const To3Object* object, std::string_view propName, std::string_view text,
                           int& value) {
  if (!object) return false;
  const TO3Property* p = object->PropertyTable().Find(propName);
  if (!p) return false;
  // Integer text is taken as it stands, before the names are checked, without comparing it to the
  // number of enumeration names; "2" gives 2.
  if (auto n = TryStrToInt(text)) {
    value = *n;
    return true;
  }
  // The position in enumNames is the ordinal, so the first name gives 0.
  for (size_t i = 0; i < p->enumNames.size(); ++i) {
    if (SameText(p->enumNames[i], text)) {
      value = static_cast<int>(i);
      return true;
    }
  }
  if (p->kind == TO3PropKind::kBoolean) {  // the class library's Boolean is an enumeration
    if (SameText(text, "False")) return value = 0, true;
    if (SameText(text, "True")) return value = 1, true;
  }
  // On failure value is left as the caller set it.
  return false;
}

int TextToOrdinalPropertyDef(const To3Object* object, std::string_view propName, std::string_view text,
                             int def) {
  // value starts at def, so a failed conversion cannot leave it unset.
  int value = def;
  return TextToOrdinalProperty(object, propName, text, value) ? value : def;
}

}  // namespace kuvo
