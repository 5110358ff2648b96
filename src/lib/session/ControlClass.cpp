/*
 * Answers whether a property of a control class is translated, from a fixed table of control
 * classes and their parents. ClassTable builds class infos linked to their parents once, with a
 * case-insensitive index holding only registered classes and their ancestors. A class answers with
 * the nearest row up its chain whose match kind is not kInherit. IsPropertyTranslated makes one
 * prototype per class on first request, keyed by upper-case name, and asks it under
 * g_registry_lock. InitPrototypes and FreePrototypes create and drop that map, and PrototypeCount
 * reports how many prototypes were made.
 */
#include "ControlClass.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "StrUtils.h"

namespace kuvo {

namespace {

using M = TTranslateMatch;
// The last field of a row: kReg rows enter the index with their whole ancestry, kAnc rows only
// through a registered descendant.
constexpr bool kReg = true;   // registered at start
constexpr bool kAnc = false;  // findable only as an ancestor of a registered class

// Upper-case lists are matched as substrings under kSubstring, so "CAPTION HINT" answers "HINT",
// "CAPTION" and also any piece such as "APT".
constexpr const char* kCaptionHint = "CAPTION HINT";
constexpr const char* kHint = "HINT";
// The combo-box families add ITEMSSTRING to the caption and hint names.
constexpr const char* kComboList = "CAPTION HINT ITEMSSTRING";

// Every class the registry knows: the registered ones and their ancestors.
// A family's custom class carries the list; its middle and "Te3_" classes
// inherit it. Parents are listed before their children.
constexpr TControlClassDef kClasses[] = {
    // Class library.
    {"TObject", nullptr, M::kNoInterface, "", kAnc},
    {"TPersistent", "TObject", M::kNoInterface, "", kAnc},
    {"TCollectionItem", "TPersistent", M::kNoInterface, "", kAnc},
    {"TComponent", "TPersistent", M::kNoInterface, "", kAnc},
    {"TMenu", "TComponent", M::kNoInterface, "", kAnc},
    {"TMainMenu", "TMenu", M::kNoInterface, "", kReg},
    {"TPopupMenu", "TMenu", M::kNoInterface, "", kAnc},
    {"TMenuItem", "TComponent", M::kNoInterface, "", kReg},
    {"TCustomForm", "TComponent", M::kNoInterface, "", kAnc},
    {"TForm", "TCustomForm", M::kNoInterface, "", kAnc},
    {"TCustomFrame", "TComponent", M::kNoInterface, "", kAnc},
    {"TAlignEdit", "TComponent", M::kNoInterface, "", kAnc},
    {"TCustomLangDateEdit", "TComponent", M::kNoInterface, "", kAnc},
    {"TLangDateEdit", "TCustomLangDateEdit", M::kNoInterface, "", kAnc},
    // Grid list client parts and dialogs: no interface.
    {"TDGDataListClient", "TComponent", M::kNoInterface, "", kReg},
    {"TDLColumn", "TCollectionItem", M::kNoInterface, "", kReg},
    {"TDLColumnTitle", "TComponent", M::kNoInterface, "", kReg},
    {"Te3CustomOpenDialog", "TComponent", M::kNoInterface, "", kAnc},
    {"Te3OpenDialog", "Te3CustomOpenDialog", M::kNoInterface, "", kAnc},
    {"Te3_OpenDialog", "Te3OpenDialog", M::kNoInterface, "", kReg},
    {"Te3_SaveDialog", "Te3CustomOpenDialog", M::kNoInterface, "", kReg},
    {"Te3BrowseDirectory", "TComponent", M::kNoInterface, "", kAnc},
    {"Te3_BrowseDirectory", "Te3BrowseDirectory", M::kNoInterface, "", kReg},
    {"Te3RegNoEdit", "TComponent", M::kNoInterface, "", kAnc},
    {"Te3_RegNoEdit", "Te3RegNoEdit", M::kNoInterface, "", kReg},
    {"Te3MenuItem", "TComponent", M::kNoInterface, "", kReg},
    // Families: custom class, middle class, class of the form descriptions.
    {"Te3CustomBevel", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3Bevel", "Te3CustomBevel", M::kInherit, "", kReg},
    {"Te3_Bevel", "Te3Bevel", M::kInherit, "", kReg},
    {"Te3CustomCheckBox", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3CheckBox", "Te3CustomCheckBox", M::kInherit, "", kReg},
    {"Te3_CheckBox", "Te3CheckBox", M::kInherit, "", kReg},
    {"Te3CustomCheckListBox", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3CheckListBox", "Te3CustomCheckListBox", M::kInherit, "", kReg},
    {"Te3_CheckListBox", "Te3CheckListBox", M::kInherit, "", kReg},
    {"Te3MenuForm", "TForm", M::kSubstring, kCaptionHint, kAnc},
    {"Te3ClientForm", "Te3MenuForm", M::kSubstring, kCaptionHint, kReg},
    {"Te3_ClientForm", "Te3ClientForm", M::kInherit, "", kReg},
    {"Te3ClientFrame", "TCustomFrame", M::kSubstring, kCaptionHint, kReg},
    {"Te3_ClientFrame", "Te3ClientFrame", M::kInherit, "", kReg},
    {"Te3CustomPanel", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3Panel", "Te3CustomPanel", M::kInherit, "", kReg},
    {"Te3_Panel", "Te3Panel", M::kInherit, "", kReg},
    {"Te3BaseCollection", "Te3Panel", M::kInherit, "", kAnc},
    {"Te3CustomCollection", "Te3BaseCollection", M::kSubstring, kHint, kAnc},
    {"Te3Collection", "Te3CustomCollection", M::kInherit, "", kReg},
    {"Te3_Collection", "Te3Collection", M::kInherit, "", kReg},
    {"Te3CustomComboBox", "TComponent", M::kSubstring, kComboList, kAnc},
    {"Te3ComboBox", "Te3CustomComboBox", M::kInherit, "", kReg},
    {"Te3_ComboBox", "Te3ComboBox", M::kInherit, "", kReg},
    {"Te3CustomCComboBox", "TComponent", M::kSubstring, kComboList, kAnc},
    {"Te3CComboBox", "Te3CustomCComboBox", M::kInherit, "", kReg},
    {"Te3_CComboBox", "Te3CComboBox", M::kInherit, "", kReg},
    {"Te3CustomDateEdit", "TLangDateEdit", M::kSubstring, kHint, kAnc},
    {"Te3DateEdit", "Te3CustomDateEdit", M::kInherit, "", kReg},
    {"Te3_DateEdit", "Te3DateEdit", M::kInherit, "", kReg},
    {"Te3CustomDBGrid", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3DBGrid", "Te3CustomDBGrid", M::kInherit, "", kReg},
    {"Te3_DBGrid", "Te3DBGrid", M::kInherit, "", kReg},
    {"Te3DrawGrid", "TComponent", M::kNoInterface, "", kAnc},
    {"Te3CustomDLDrawGrid", "Te3DrawGrid", M::kSubstring, kHint, kAnc},
    {"Te3DLDrawGrid", "Te3CustomDLDrawGrid", M::kInherit, "", kReg},
    {"Te3_DLDrawGrid", "Te3DLDrawGrid", M::kInherit, "", kReg},
    {"Te3CustomEdit", "TAlignEdit", M::kSubstring, kHint, kAnc},
    {"Te3Edit", "Te3CustomEdit", M::kInherit, "", kReg},
    {"Te3_Edit", "Te3Edit", M::kInherit, "", kReg},
    {"Te3CustomGauge", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3Gauge", "Te3CustomGauge", M::kInherit, "", kReg},
    {"Te3_Gauge", "Te3Gauge", M::kInherit, "", kReg},
    {"Te3CustomGroupBox", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3GroupBox", "Te3CustomGroupBox", M::kInherit, "", kReg},
    {"Te3_GroupBox", "Te3GroupBox", M::kInherit, "", kReg},
    {"Te3CustomHeaderControl", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3HeaderControl", "Te3CustomHeaderControl", M::kInherit, "", kReg},
    {"Te3_HeaderControl", "Te3HeaderControl", M::kInherit, "", kReg},
    {"Te3CustomImage", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3Image", "Te3CustomImage", M::kInherit, "", kReg},
    {"Te3_Image", "Te3Image", M::kInherit, "", kReg},
    // The label family carries its list on the middle class.
    {"Te3CustomLabel", "TComponent", M::kNoInterface, "", kAnc},
    {"Te3Label", "Te3CustomLabel", M::kSubstring, kCaptionHint, kReg},
    {"Te3_Label", "Te3Label", M::kInherit, "", kReg},
    {"Te3ProgressLabel", "Te3_Label", M::kInherit, "", kReg},
    {"Te3_ProgressLabel", "Te3ProgressLabel", M::kInherit, "", kReg},
    {"Te3CustomListBox", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3ListBox", "Te3CustomListBox", M::kInherit, "", kReg},
    {"Te3_ListBox", "Te3ListBox", M::kInherit, "", kReg},
    {"Te3CustomMainMenu", "TMainMenu", M::kNever, "", kAnc},
    {"Te3MainMenu", "Te3CustomMainMenu", M::kInherit, "", kReg},
    {"Te3_MainMenu", "Te3MainMenu", M::kInherit, "", kReg},
    {"Te3CustomMemo", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3Memo", "Te3CustomMemo", M::kInherit, "", kReg},
    {"Te3_Memo", "Te3Memo", M::kInherit, "", kReg},
    {"Te3CustomNavigationBar", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3NavigationBar", "Te3CustomNavigationBar", M::kInherit, "", kReg},
    {"Te3_NavigationBar", "Te3NavigationBar", M::kInherit, "", kReg},
    {"Te3CustomNotebook", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3Notebook", "Te3CustomNotebook", M::kInherit, "", kReg},
    {"Te3_Notebook", "Te3Notebook", M::kInherit, "", kReg},
    {"Te3CustomPageControl", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3PageControl", "Te3CustomPageControl", M::kInherit, "", kReg},
    {"Te3_PageControl", "Te3PageControl", M::kInherit, "", kReg},
    {"Te3CustomPopupMenu", "TPopupMenu", M::kSubstring, kCaptionHint, kAnc},
    {"Te3PopupMenu", "Te3CustomPopupMenu", M::kInherit, "", kReg},
    {"Te3_PopupMenu", "Te3PopupMenu", M::kInherit, "", kReg},
    {"Te3CustomRadioButton", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3RadioButton", "Te3CustomRadioButton", M::kInherit, "", kReg},
    {"Te3_RadioButton", "Te3RadioButton", M::kInherit, "", kReg},
    {"Te3_NonCyclicRadioButton", "Te3_RadioButton", M::kInherit, "", kReg},
    {"Te3CustomRadioGroup", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3RadioGroup", "Te3CustomRadioGroup", M::kInherit, "", kReg},
    {"Te3_RadioGroup", "Te3RadioGroup", M::kInherit, "", kReg},
    {"Te3CustomScrollBox", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3ScrollBox", "Te3CustomScrollBox", M::kInherit, "", kReg},
    {"Te3_ScrollBox", "Te3ScrollBox", M::kInherit, "", kReg},
    {"Te3CustomCheckScrollBox", "Te3ScrollBox", M::kSubstring, kHint, kAnc},
    {"Te3CheckScrollBox", "Te3CustomCheckScrollBox", M::kInherit, "", kReg},
    {"Te3_CheckScrollBox", "Te3CheckScrollBox", M::kInherit, "", kReg},
    {"Te3CustomSpeedButton", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3SpeedButton", "Te3CustomSpeedButton", M::kInherit, "", kReg},
    {"Te3_SpeedButton", "Te3SpeedButton", M::kInherit, "", kReg},
    {"Te3_CollSpeedButton", "Te3_SpeedButton", M::kInherit, "", kReg},
    {"Te3CustomSplitterPanel", "TComponent", M::kSubstring, kCaptionHint, kAnc},
    {"Te3SplitterPanel", "Te3CustomSplitterPanel", M::kInherit, "", kReg},
    {"Te3_SplitterPanel", "Te3SplitterPanel", M::kInherit, "", kReg},
    {"Te3TabSheet", "TComponent", M::kSubstring, kCaptionHint, kReg},
    {"Te3_TabSheet", "Te3TabSheet", M::kInherit, "", kReg},
    {"Te3CustomTreeView", "TComponent", M::kSubstring, kHint, kAnc},
    {"Te3TreeView", "Te3CustomTreeView", M::kInherit, "", kReg},
    {"Te3_TreeView", "Te3TreeView", M::kInherit, "", kReg},
    {"Te3CustomUnicodeLabel", "TComponent", M::kWholeNames, " UNICODECAPTION HINT ", kAnc},
    {"Te3UnicodeLabel", "Te3CustomUnicodeLabel", M::kInherit, "", kReg},
    {"Te3_UnicodeLabel", "Te3UnicodeLabel", M::kInherit, "", kReg},
    {"Te3CustomUnicodeEdit", "TComponent", M::kWholeNames, " TEXT HINT ", kAnc},
    {"Te3UnicodeEdit", "Te3CustomUnicodeEdit", M::kInherit, "", kAnc},
    {"Te3_UnicodeEdit", "Te3UnicodeEdit", M::kInherit, "", kReg},
};

// infos and kClasses share their index, so a pointer into infos converts back to its row by
// subtracting infos.data().
struct TClassTable {
  std::vector<TClassInfo> infos;                  // parallel to kClasses; parents point inside
  std::unordered_map<std::string, size_t> index;  // upper-case name -> row, findable rows only
};

const TClassTable& ClassTable() {
  // Built on first use; C++ runs this initialisation once even when several threads call at the
  // same time.
  static const TClassTable table = [] {
    TClassTable t;
    constexpr size_t n = std::size(kClasses);
    t.infos.reserve(n);  // no reallocation: parent pointers stay valid
    std::unordered_map<std::string, size_t> all;
    for (size_t i = 0; i < n; ++i) {
      const TClassInfo* parent = nullptr;
      // all.at throws std::out_of_range when a parent's row is missing or comes later, which fails
      // the static initialisation (the next call retries it); this is why parents must precede
      // children.
      if (kClasses[i].parent) parent = &t.infos[all.at(UpperCase(kClasses[i].parent))];
      t.infos.push_back(TClassInfo{kClasses[i].name, parent});
      // all holds every row for the parent lookup; emplace keeps the first row of a name that
      // occurs twice.
      all.emplace(UpperCase(kClasses[i].name), i);
    }
    // Registering a class makes each of its ancestors findable too.
    for (size_t i = 0; i < n; ++i) {
      if (!kClasses[i].registered) continue;
      // Walking up from a registered row indexes every ancestor, and emplace ignores names already
      // present, so shared ancestors are added once. Registering Te3_Edit makes Te3Edit,
      // Te3CustomEdit, TAlignEdit, TComponent, TPersistent and TObject findable.
      for (const TClassInfo* c = &t.infos[i]; c; c = c->parent) {
        t.index.emplace(UpperCase(c->name), static_cast<size_t>(c - t.infos.data()));
      }
    }
    return t;
  }();
  return table;
}

// The row of a findable class, or -1.
ptrdiff_t FindRow(std::string_view className) {
  const TClassTable& t = ClassTable();
  // The upper-case key makes lookups ignore case: "te3_edit" finds the Te3_Edit row.
  auto it = t.index.find(UpperCase(className));
  return it == t.index.end() ? -1 : static_cast<ptrdiff_t>(it->second);
}

// The row whose list a class answers with (kInherit resolved).
const TControlClassDef& EffectiveDef(size_t row) {
  const TClassTable& t = ClassTable();
  // kInherit rows defer to their parent until a row with its own match kind is reached. Te3_Bevel
  // passes Te3Bevel and answers with Te3CustomBevel's kSubstring "HINT", while Te3_Label stops at
  // Te3Label. The parent check stops the walk at the root of the chain.
  const TClassInfo* info = &t.infos[row];
  while (kClasses[info - t.infos.data()].match == M::kInherit && info->parent) info = info->parent;
  return kClasses[info - t.infos.data()];
}

bool MatchList(TTranslateMatch match, std::string_view list, std::string_view propertyName) {
  // An empty name is false before matching, because an empty text would be found in every list.
  if (propertyName.empty()) return false;
  std::string upper = UpperCase(propertyName);
  switch (match) {
    case M::kSubstring: return list.find(upper) != std::string_view::npos;
    // kWholeNames lists are framed by spaces, so the name framed by spaces matches only a whole
    // entry: "TEXT" is found in " TEXT HINT ", but "EX" is not.
    case M::kWholeNames: return list.find(" " + upper + " ") != std::string_view::npos;
    // kNever, kNoInterface and an unresolved kInherit answer false.
    default: return false;
  }
}

// One instance per class, made with the component constructor: it holds
// nothing but the class it answers for.
class TControlPrototype {
 public:
  explicit TControlPrototype(size_t row) : row_(row) {}
  virtual ~TControlPrototype() = default;
  // The row indexes both kClasses and the class infos.
  size_t Row() const { return row_; }

 private:
  size_t row_;
};

class TTranslatableControl final : public TControlPrototype, public ITranslatableControl {
 public:
  // def_ refers to a row of the static kClasses array, so the reference stays valid for the life
  // of the program.
  TTranslatableControl(size_t row, const TControlClassDef& def) : TControlPrototype(row), def_(def) {}
  bool IsTranslatedProperty(std::string_view propertyName) const override {
    return MatchList(def_.match, def_.properties, propertyName);
  }
  std::string GetSimpleClassName() const override {
    std::string name = kClasses[Row()].name;
    // Names are reduced to their middle-class form: "Te3_Edit" and "Te3CustomEdit" both give
    // "Te3Edit". A name with neither prefix, such as "Te3ProgressLabel" or "TMenuItem", is
    // returned unchanged.
    if (name.rfind("Te3_", 0) == 0) return "Te3" + name.substr(4);
    if (name.rfind("Te3Custom", 0) == 0) return "Te3" + name.substr(9);
    return name;
  }

 private:
  const TControlClassDef& def_;
};

std::unique_ptr<TControlPrototype> MakePrototype(size_t row) {
  const TControlClassDef& def = EffectiveDef(row);
  // The resolved match kind decides: a chain ending in kNoInterface gets a plain prototype without
  // ITranslatableControl, while kNever gets the interface but matches nothing.
  if (def.match == M::kNoInterface) return std::make_unique<TControlPrototype>(row);
  return std::make_unique<TTranslatableControl>(row, def);
}

bool AskPropertyTranslated(const TControlPrototype& instance, std::string_view propertyName) {
  if (auto* control = dynamic_cast<const ITranslatableControl*>(&instance))
    return control->IsTranslatedProperty(propertyName);
  // A prototype without the interface answers only when it descends from TMenuItem. In this table
  // that is TMenuItem itself, which matches the "CAPTION HINT" list by substring; every other such
  // class answers false.
  if (InheritsFromName(&ClassTable().infos[instance.Row()], "TMenuItem"))
    return MatchList(M::kSubstring, kCaptionHint, propertyName);
  return false;
}

// The registry: upper-case class name -> prototype. Guarded by g_registry_lock.
std::mutex g_registry_lock;
// The map is created on demand, by InitPrototypes or by the first IsPropertyTranslated, and
// dropped by FreePrototypes; g_prototypes_made is never reset, so it counts prototypes made across
// frees.
std::unique_ptr<std::map<std::string, std::unique_ptr<TControlPrototype>>> g_prototypes;
int g_prototypes_made = 0;

}  // namespace

const TControlClassDef* FindControlClass(std::string_view className) {
  ptrdiff_t row = FindRow(className);
  // The row returned is the class's own, with kInherit not resolved.
  return row < 0 ? nullptr : &kClasses[row];
}

const TClassInfo* ControlClassInfo(std::string_view className) {
  ptrdiff_t row = FindRow(className);
  return row < 0 ? nullptr : &ClassTable().infos[static_cast<size_t>(row)];
}

// An unfindable class answers false here instead of raising EClassNotFound as IsPropertyTranslated
// does.
bool ControlClassInheritsFrom(std::string_view className, std::string_view ancestorName) {
  const TClassInfo* info = ControlClassInfo(className);
  return info && InheritsFromName(info, ancestorName);
}

void InitPrototypes() {
  // An existing map is kept, so a second call loses no prototypes.
  std::scoped_lock guard(g_registry_lock);
  if (!g_prototypes) g_prototypes = std::make_unique<std::map<std::string, std::unique_ptr<TControlPrototype>>>();
}

void FreePrototypes() {
  std::scoped_lock guard(g_registry_lock);
  // Any later IsPropertyTranslated recreates the map, and the prototypes it makes again add to
  // PrototypeCount.
  g_prototypes.reset();
}

int PrototypeCount() {
  std::scoped_lock guard(g_registry_lock);
  return g_prototypes_made;
}

bool IsPropertyTranslated(std::string_view className, std::string_view propertyName) {
  std::scoped_lock guard(g_registry_lock);
  if (!g_prototypes) g_prototypes = std::make_unique<std::map<std::string, std::unique_ptr<TControlPrototype>>>();
  std::string key = UpperCase(className);
  auto it = g_prototypes->find(key);
  if (it == g_prototypes->end()) {
    // On a miss the class must be findable, or EClassNotFound is raised; that covers names outside
    // the table and rows that are neither registered nor an ancestor of a registered row.
    // Non-components such as TDLColumn answer false without storing a prototype, so each request
    // for them repeats the lookup.
    ptrdiff_t row = FindRow(className);
    if (row < 0) throw EClassNotFound("Class " + std::string(className) + " not found");
    // Collection items are no components: the component constructor cannot
    // make them, and they translate nothing.
    if (!InheritsFromName(&ClassTable().infos[static_cast<size_t>(row)], "TComponent")) return false;
    // The new prototype is keyed by the upper-case name, so later requests in any case reuse it,
    // and the counter grows once per class per map.
    it = g_prototypes->emplace(std::move(key), MakePrototype(static_cast<size_t>(row))).first;
    ++g_prototypes_made;
  }
  // Asking is cheap and the prototypes never change; holding the lock keeps
  // FreePrototypes from freeing one that is being asked.
  return AskPropertyTranslated(*it->second, propertyName);
}

}  // namespace kuvo
