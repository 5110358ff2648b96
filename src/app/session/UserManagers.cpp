/*
 * Picks a manager kind for each document-model object, builds managers through a process-wide
 * table of per-kind creators and starters, and starts them in passes. TUser::CreateManagersTree
 * walks the model depth-first. For each object, CreateManagers asks ManagerKindFor for a row, and
 * ManagerKindFor ranks the object's class with ManagerClassOf. The row's creator makes the
 * manager; the session's list owns it and the object keeps a raw pointer to it.
 * TUser::StartManagers then runs three passes, each over a copy of that list, handing every
 * manager to the first starter of that pass that claims it. CreatePanes separately emits the
 * client output that builds a navigation button, a frame and a menu item for each visible page.
 */
#include "UserManagers.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "AppLog.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "VisiblePages.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3States.h"

namespace kuvo {

namespace {

// One table entry: an empty creator means the kind makes no manager, and an empty starter means no
// pass starts it.
struct TManagerRow {
  TManagerCreator create;
  TManagerStartPass pass = TManagerStartPass::kFirst;
  TManagerStarter start;
};

// Holds one row per TManagerKind, indexed by the enum's value. Every access takes the lock, and
// Get and All hand back copies, so callers run creators and starters without holding it.
class TManagerRegistry {
 public:
  void Set(TManagerKind kind, TManagerRow row) {
    std::scoped_lock lock(rows_lock_);
    rows_[Index(kind)] = std::move(row);
  }
  TManagerRow Get(TManagerKind kind) const {
    std::scoped_lock lock(rows_lock_);
    return rows_[Index(kind)];
  }
  std::array<TManagerRow, kManagerKindCount> All() const {
    std::scoped_lock lock(rows_lock_);
    return rows_;
  }

 private:
  static size_t Index(TManagerKind kind) { return static_cast<size_t>(kind); }
  mutable std::mutex rows_lock_;  // leaf: guards rows_
  std::array<TManagerRow, kManagerKindCount> rows_;
};

// A function-local static, built on first use, so registrations made while other static objects
// initialise find it constructed.
TManagerRegistry& Registry() {
  static TManagerRegistry registry;
  return registry;
}

constexpr const char* kCollectionControl = "TE3_COLLECTION";
constexpr const char* kComboBoxControls = "TE3_CCOMBOBOX TE3_COMBOBOX";
constexpr const char* kDateEditControl = "TE3_DATEEDIT";

// True when the object itself or any ancestor along Parent() derives from To3Page.
bool OnPage(const To3Object& object) {
  for (const To3Object* o = &object; o; o = o->Parent())
    if (o->InheritsFrom(To3Page::StaticClassInfo())) return true;
  return false;
}

// The row of the object's manager; nullopt for none. The rows without a
// manager (date fields, the validation container) act here.
std::optional<TManagerKind> ManagerKindFor(TUser& session, To3Object& object) {
  const TClassInfo& cls = ManagerClassOf(object);
  const std::string type = UpperCase(object.ControlType());
  const bool collectionControl = type == kCollectionControl;
  // Collection classes get a manager only when shown by the collection control; the same class
  // with another control type gets none.
  if (&cls == &To3Collection::StaticClassInfo())
    return collectionControl ? std::optional(TManagerKind::kCollection) : std::nullopt;
  if (&cls == &To3DocumentCollection::StaticClassInfo())
    return collectionControl ? std::optional(TManagerKind::kDocumentCollection) : std::nullopt;
  if (&cls == &To3GridCollection::StaticClassInfo())
    return collectionControl ? std::optional(TManagerKind::kGridCollection) : std::nullopt;
  if (&cls == &To3DocumentPanel::StaticClassInfo()) return TManagerKind::kDocumentPanel;
  if (&cls == &To3CountryPanel::StaticClassInfo()) return TManagerKind::kCountryPanel;
  if (&cls == &To3StatesPanel::StaticClassInfo()) return TManagerKind::kStatesPanel;
  // Fees collections count only when placed on a page, somewhere up their parent chain.
  if (&cls == &To3FeesCollection::StaticClassInfo())
    return OnPage(object) ? std::optional(TManagerKind::kFees) : std::nullopt;
  if (&cls == &To3Field::StaticClassInfo()) {
    // A positive Pos means the upper-cased type occurs in the space-separated list, so
    // "TE3_COMBOBOX" and "TE3_CCOMBOBOX" both map to kComboBox.
    if (Pos(type, kComboBoxControls) > 0) return TManagerKind::kComboBox;
    // Date fields get no manager; they only receive the proceedings language as a session output.
    if (type == kDateEditControl)
      session.SetOutputStr(object.ControlName() + ".Language", session.Options().ProceedingsLanguage);
    return std::nullopt;
  }
  // Validation containers are hooked into the session's validations manager, when there is one,
  // and still get no row.
  if (&cls == &To3Validations::StaticClassInfo() && session.ValidationsManager)
    session.ValidationsManager->HookValidations(&object);
  return std::nullopt;
}

}  // namespace

void RegisterManagerKind(TManagerKind kind, TManagerCreator create, TManagerStartPass pass, TManagerStarter start) {
  Registry().Set(kind, TManagerRow{std::move(create), pass, std::move(start)});
}

void UnregisterManagerKind(TManagerKind kind) { Registry().Set(kind, TManagerRow{}); }

const TClassInfo& ManagerClassOf(const To3Object& object) {
  static const std::array<const TClassInfo*, 9> kClasses = {
      &To3Collection::StaticClassInfo(),     &To3DocumentCollection::StaticClassInfo(),
      &To3DocumentPanel::StaticClassInfo(),  &To3CountryPanel::StaticClassInfo(),
      &To3Field::StaticClassInfo(),          &To3FeesCollection::StaticClassInfo(),
      &To3GridCollection::StaticClassInfo(), &To3StatesPanel::StaticClassInfo(),
      &To3Validations::StaticClassInfo()};
  // Starts at the root class and keeps a candidate only when it derives from the class kept so
  // far, so the result narrows along one inheritance line. A listed class unrelated to the current
  // pick is skipped, and an object matching none stays at To3Object.
  const TClassInfo* found = &To3Object::StaticClassInfo();
  for (const TClassInfo* cls : kClasses)
    if (object.InheritsFrom(*cls) && cls->InheritsFrom(*found)) found = cls;
  return *found;
}

void StartManagersPass(const std::vector<std::shared_ptr<TCustomManager>>& managers, TManagerStartPass pass) {
  std::vector<TManagerStarter> starters;
  // All() returns a copy, so moving the starters out leaves the table's rows untouched.
  for (TManagerRow& row : Registry().All())
    if (row.pass == pass && row.start) starters.push_back(std::move(row.start));
  if (starters.empty()) return;
  for (const std::shared_ptr<TCustomManager>& manager : managers) {
    if (!manager) continue;
    // Starters are tried in the enum order of their rows; the first that returns true claims the
    // manager, and later ones are not tried for it.
    for (const TManagerStarter& start : starters)
      if (start(*manager)) break;
  }
}

void TUser::CreateManagers(To3Object* object) {
  try {
    // An object that already has a manager is skipped, so walking the same tree twice creates
    // nothing twice.
    if (!object || object->Manager()) return;
    const std::optional<TManagerKind> kind = ManagerKindFor(*this, *object);
    if (!kind) return;
    // The row is a copy, so the creator runs without the registry lock.
    const TManagerRow row = Registry().Get(*kind);
    if (!row.create) return;
    std::shared_ptr<TCustomManager> manager = row.create(*this, *object);
    if (!manager) return;
    // The session's list holds ownership; the object gets only the raw pointer, which stays valid
    // while the list keeps the manager.
    Managers().push_back(manager);
    object->SetManager(manager.get());
  } catch (...) {
    LogCurrentAppError("TUser.CreateManagers");
  }
}

void TUser::CreateManagersTree(To3Object* object) {
  if (!object) return;
  CreateManagers(object);
  // A collection's template items are visited before its ordinary children.
  if (auto* collection = dynamic_cast<To3Collection*>(object)) {
    for (int i = 0; i < collection->TemplateCount(); ++i)
      CreateManagersTree(collection->GetCollectionItem(i));
  }
  // The walk may add children (a manager filling its panel): index, not iterator.
  for (int i = 0; i < object->ChildCount(); ++i) CreateManagersTree(object->GetChild(i));
}

void TUser::StartManagers() {
  // A manager created during one pass is missing from that pass's copy. Later passes see it, but
  // they start it only if its kind's pass is still to come.
  for (int pass = 0; pass < kManagerStartPasses; ++pass) {
    // A copy: a starter may change the session's list.
    const std::vector<std::shared_ptr<TCustomManager>> managers = Managers();
    StartManagersPass(managers, static_cast<TManagerStartPass>(pass));
  }
}

void TUser::CreatePanes() {
  const std::vector<To3Page*> pages = VisiblePages(Application.get());
  std::vector<std::string> captions;
  captions.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const To3Page& page = *pages[i];
    captions.push_back(OBJDictionaryWord(page.Name() + ".Content", page.Content()));
    // Each visible page adds a navigation bar button with its dictionary caption and sets that
    // item's button layout. It also asks the client to create the page's frame, named from the
    // resource name without its extension.
    SetOutput("FormMain.nvbMain._AddButton", Variant::Array({Variant(captions.back()), Variant(int32_t{1})}));
    SetOutput("FormMain.nvbMain.Items[" + std::to_string(i) + "].MainButton.Layout", Variant(int32_t{1}));
    SetOutput("Client._CreateFrame", Variant::Array({Variant(ChangeFileExt(page.ResourceName(), "")),
                                                     Variant(page.ControlName())}));
  }
  // The test runs before the decrement, so three pages give i = 2, 1, 0 and no pages give no
  // iteration. Menu items are thus created from the last page to the first, each parented to
  // mniPanes and captioned from the first loop.
  for (size_t i = pages.size(); i-- > 0;) {
    const std::string item = "mniPane" + pages[i]->ControlName();
    const std::string path = "FormMain." + item;
    SetOutput("Client._Create", Variant::Array({Variant(std::string("TMenuItem")), Variant(std::string("mniPanes")),
                                                Variant(item)}));
    SetOutputStr(path + ".Parent", "mniPanes");
    SetOutputStr(path + ".Caption", captions[i]);
    SetOutput(path + ".AutoCheck", Variant(true));
    SetOutputStr(path + ".OnClick", "FormMain_PaneMenuItem_OnClick");
  }
}

}  // namespace kuvo
