/*
 * Drives a states panel: it reads the designated-state code list through the states cache, mirrors
 * it into To3StatesList models (a summary list and, with distribution on, one list per entity of a
 * related collection), and sends the client items, checks, captions and enabled flags. Client
 * events arrive through session handlers bound by name in Bind, and model changes through change
 * events hooked on the To3States object and the related collection; hooks_ owns both, so they go
 * dead once the manager is freed. The constructor runs Init; Activate, called from the registered
 * start hook, binds the client events.
 */
#include "StatesPanelManager.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "AppLog.h"
#include "ComboBoxManager.h"
#include "FQDataBase.h"
#include "LanguageTable.h"
#include "ListCash.h"
#include "StrUtils.h"
#include "User.h"
#include "UserManagers.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3States.h"

namespace kuvo {

namespace {

// LoadStatesList merges CH and LI into this one code; MissingCodes then accepts CH or LI alone as
// known.
constexpr std::string_view kJointCode = "CH/LI";
constexpr const char* kSelectedKey = "LibStates.o3StatesPanelManager.SetControlsEnabled.Selected";
constexpr const char* kSelectedText = "%d selected";


// text with its first placeholder replaced by value; every other character,
// '%' included, stays as it is.
std::string SubstituteOnce(const std::string& text, std::string_view placeholder, const std::string& value) {
  // E.g. "%d selected" with "%d" and "3" gives "3 selected"; a text without the placeholder comes
  // back unchanged.
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + value + text.substr(at + placeholder.size());
}

// The lines of a client text, split at line breaks (CR LF or LF).
std::vector<std::string> ClientLines(const std::string& text) {
  std::vector<std::string> lines = SplitFields(text, "\n");
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

template <class T>
void CollectOfClass(To3Object* object, std::vector<T*>& out, int depth) {
  // The depth limit bounds the recursion; each child's matches are collected before the child
  // itself, so descendants come before their parent.
  if (!object || depth > kMaxTreeDepth) return;
  for (To3Object* child : object->Children()) {
    CollectOfClass(child, out, depth + 1);
    if (auto* hit = dynamic_cast<T*>(child)) out.push_back(hit);
  }
}

// Calls f for object, its templates (collections) and its whole subtree.
template <class F>
void ForEachHookable(To3Object* object, F&& f, int depth = 0) {
  // Same depth limit as CollectOfClass; the object itself is visited before its templates and
  // children.
  if (!object || depth > kMaxTreeDepth) return;
  f(object);
  if (auto* collection = dynamic_cast<To3CustomCollection*>(object))
    for (int i = 0; i < collection->TemplateCount(); ++i) ForEachHookable(collection->GetTemplate(i), f, depth + 1);
  for (To3Object* child : object->Children()) ForEachHookable(child, f, depth + 1);
}

// Puts the dictionary's work date back when the scope ends.
class TWorkDateScope {
 public:
  TWorkDateScope(TFQDataBase* dictionary, TDateTime date) : dictionary_(dictionary) {
    // With no dictionary the scope does nothing; otherwise the destructor restores the old date
    // even when the body throws.
    if (!dictionary_) return;
    old_ = dictionary_->WorkDate();
    dictionary_->SetWorkDate(date);
  }
  ~TWorkDateScope() {
    if (dictionary_) dictionary_->SetWorkDate(old_);
  }
  TWorkDateScope(const TWorkDateScope&) = delete;
  TWorkDateScope& operator=(const TWorkDateScope&) = delete;

 private:
  TFQDataBase* dictionary_;
  TDateTime old_ = 0;
};

}  // namespace

// E.g. codes "DE  XX" with known "DE FR CH/LI " give " XX": comparison ignores case, the output
// keeps the input's case, and each missing code is preceded by one space.
std::string MissingCodes(std::string_view codes, std::string_view known) {
  // The known codes once, upper-cased: every part is then one look-up.
  std::unordered_set<std::string> knownCodes;
  for (const std::string& code : SplitFields(Trim(known), " "))
    if (!code.empty()) knownCodes.insert(UpperCase(code));
  const bool joint = knownCodes.count(std::string(kJointCode)) > 0;
  std::string missing;
  // Checked codes are split at double spaces, while the known codes are split at single spaces.
  for (const std::string& part : SplitFields(Trim(codes), "  ")) {
    const std::string code = Trim(part);
    const std::string upper = UpperCase(code);
    if (code.empty() || knownCodes.count(upper) > 0) continue;
    if (joint && (upper == "CH" || upper == "LI")) continue;
    missing += " " + code;
  }
  return missing;
}

// ---- life cycle ----------------------------------------------------------------------------

To3StatesPanelManager::To3StatesPanelManager(TUser& user, To3StatesPanel& panel)
    : user_(user), panel_(&panel), hooks_(user, this) {
  // The watcher registration lets WatchedObjectGone null panel_ if the panel is freed first.
  panel.AddWatcher(this);
  if (To3Object* field = BoundObject(panel.SummaryControl())) {
    // The summary format is the bound field's value translated from English; a failed translation
    // is logged and the untranslated text stays.
    summary_format_ = field->GetValue();
    try {
      if (!summary_format_.empty())
        summary_format_ = user_.TranslateWord(summary_format_, kLangEnglish, user_.LanguageId());
    } catch (...) {
      LogCurrentAppError("To3StatesPanelManager.Create");
    }
  }
  if (user_.Application && !panel.RelatedCollection().empty()) {
    std::vector<To3Collection*> collections;
    // Searches the whole application for collections and watches the first whose name matches the
    // panel's related collection, ignoring case.
    CollectOfClass(user_.Application.get(), collections, 0);
    for (To3Collection* c : collections)
      if (SameText(c->Name(), panel.RelatedCollection())) {
        Watch(related_, c);
        break;
      }
  }
  Init();
}

To3StatesPanelManager::~To3StatesPanelManager() {
  // Release comes first so no handler or change event reaches the manager while the rest of the
  // teardown runs.
  hooks_.Release();
  UnhookRelated();
  // The change event on the states object is cleared only if it is still this manager's.
  hooks_.DropChangeEvent(states_);
  for (To3Object* watched :
       {static_cast<To3Object*>(panel_), static_cast<To3Object*>(states_), static_cast<To3Object*>(current_list_),
        static_cast<To3Object*>(summary_list_), static_cast<To3Object*>(related_)})
    if (watched) watched->RemoveWatcher(this);
}

template <class T>
void To3StatesPanelManager::Watch(T*& slot, T* value) {
  if (slot == value) return;
  if (slot) slot->RemoveWatcher(this);
  slot = value;
  if (slot) slot->AddWatcher(this);
}

// Several slots may point at one object (current_list_ starts as summary_list_), so every match is
// cleared.
void To3StatesPanelManager::WatchedObjectGone(To3Object& object) {
  if (&object == panel_) panel_ = nullptr;
  if (&object == states_) states_ = nullptr;
  if (&object == current_list_) current_list_ = nullptr;
  if (&object == summary_list_) summary_list_ = nullptr;
  if (&object == related_) related_ = nullptr;
}

void To3StatesPanelManager::Init() {
  To3Application* app = user_.Application.get();
  if (!app || !panel_) return;
  // Reuses the application's To3States or creates and adopts one named "States"; when neither
  // works states_ stays null and ListsOfType returns nothing.
  auto* states = dynamic_cast<To3States*>(app->FindByClass(To3States::StaticClassInfo()));
  if (!states) {
    if (std::unique_ptr<To3Object> made = CreateObjectByClassName("To3States")) {
      made->SetName("States");
      states = dynamic_cast<To3States*>(app->Adopt(std::move(made)));
    }
  }
  Watch(states_, states);
  if (states_)
    states_->SetOwnChangeEvent(hooks_.ChangeEvent([this](To3Object* o, uint8_t op) { StatesChanged(o, op); }));
  // The summary list is the one with current_id_ or a clone of the first template.
  Watch(summary_list_, FindOrCreateList());
  Watch(current_list_, summary_list_);
  app->SetCurrentObject(summary_list_);
  LoadStatesList();
  for (To3StatesList* list : ListsOfType()) SyncStates(*list);
  ShowStatesList();
  RelatedChanged(nullptr, kO3PropertyChanged);
  // A summary list without distribution whose states type is 1 starts fully checked.
  if (summary_list_ && !summary_list_->DifferentApplicants() && summary_list_->StatesType() == 1)
    CheckList(summary_list_, true);
  SendCheckedItems(current_list_);
  SetControlsEnabled();
}

void To3StatesPanelManager::Activate() {
  if (!panel_) return;
  const To3StatesPanel& p = *panel_;
  // The handler is bound only when both radio controls are named; both are sent with the event.
  if (!p.AllStatesControl().empty() && !p.FewStatesControl().empty())
    Bind(p.AllStatesControl(), "OnClick", &To3StatesPanelManager::AllStates_OnClick,
         "To3StatesPanelManager.AllStates_OnClick",
         {p.AllStatesControl() + ".Checked", p.FewStatesControl() + ".Checked"});
  if (!p.DistributionControl().empty() && !p.ListControl().empty()) {
    Bind(p.DistributionControl(), "OnClick", &To3StatesPanelManager::Distribution_OnClick,
         "To3StatesPanelManager.Distribution_OnClick", {p.DistributionControl() + ".Checked"});
    Bind(p.ListControl(), "OnChange", &To3StatesPanelManager::List_OnChange, "To3StatesPanelManager.List_OnChange",
         {p.ListControl() + ".Code"});
    // The related collection is hooked only when the distribution and list controls exist.
    HookRelated();
    user_.SetOutputStr(p.ListControl() + ".Code", IntToStr(current_id_));
  }
  UpdateSummaryFlags();
}

void To3StatesPanelManager::HookRelated() {
  // Not hooked twice: a second hook would overwrite saved_change_ with this manager's own event
  // and lose the earlier one.
  if (!related_ || hooks_.OwnsChangeEvent(*related_)) return;
  saved_change_ = related_->ChangeEvent();
  const To3ChangeEvent hook = hooks_.ChangeEvent([this](To3Object* o, uint8_t op) { RelatedChanged(o, op); });
  related_->SetOwnChangeEvent(hook);
  // The same hook goes on the templates and on the entity children so their changes also reach
  // RelatedChanged.
  for (int i = 0; i < related_->TemplateCount(); ++i)
    if (To3CustomTemplate* item = related_->GetTemplate(i)) item->SetOwnChangeEvent(hook);
  for (To3Object* child : related_->Children())
    if (dynamic_cast<To3Entity*>(child)) child->SetOwnChangeEvent(hook);
}

void To3StatesPanelManager::UnhookRelated() {
  if (!related_) return;
  const bool own = hooks_.OwnsChangeEvent(*related_);
  // Entities added later may have inherited the hook: clear it wherever it is.
  ForEachHookable(related_, [this](To3Object* object) { hooks_.DropChangeEvent(object); });
  // Restored only when the collection's event was still this owner's; an event set by someone else
  // since stays.
  if (own) related_->SetOwnChangeEvent(saved_change_);
  saved_change_ = nullptr;
}

void To3StatesPanelManager::Bind(const std::string& control, const std::string& event,
                                 void (To3StatesPanelManager::*method)(TServerUser&), const char* where,
                                 const std::vector<std::string>& values) {
  // E.g. panel "P", control "All" and event "OnClick" give the handler name "P.All_OnClick".
  const std::string name = panel_->Name() + "." + control + "_" + event;
  // An exception in a handler is logged under where and does not leave the session handler.
  hooks_.Register(name, [this, method, where] {
    try {
      (this->*method)(user_);
    } catch (...) {
      LogCurrentAppError(where);
    }
  });
  user_.SetOutputStr(control + "." + event, name);
  std::vector<Variant> function{Variant(name)};
  for (const std::string& value : values) function.emplace_back(value);
  // Tells the client the handler name followed by the input values it must send with the event.
  user_.SetOutput("Client._EventFunction", Variant::Array(std::move(function)));
}

// ---- lists -----------------------------------------------------------------------------------

std::vector<To3StatesList*> To3StatesPanelManager::ListsOfType() const {
  std::vector<To3StatesList*> all, lists;
  if (!states_ || !panel_) return lists;
  CollectOfClass(states_, all, 0);
  // Only lists under states_ whose type matches the panel's are returned.
  for (To3StatesList* list : all)
    if (list->StatesType() == panel_->StatesType()) lists.push_back(list);
  return lists;
}

To3StatesList* To3StatesPanelManager::FindList(int32_t id) const {
  for (To3StatesList* list : ListsOfType())
    if (list->StatesID() == id) return list;
  return nullptr;
}

To3StatesList* To3StatesPanelManager::FindOrCreateList() {
  if (To3StatesList* list = FindList(current_id_)) return list;
  if (!states_ || !panel_ || states_->TemplateCount() == 0) return nullptr;
  // A clone of the first template under states_; if it is not a To3StatesList the result is
  // nullptr.
  auto* list = dynamic_cast<To3StatesList*>(states_->GetStatesTemplate(0)->Clone(states_, nullptr));
  if (!list) return nullptr;
  list->SetStatesType(panel_->StatesType());
  list->SetStatesID(current_id_);
  list->SetAllStates(panel_->AllStates());
  return list;
}

void To3StatesPanelManager::LoadStatesList() {
  codes_.clear();
  codes_text_.clear();
  if (!panel_) return;
  // The list of the states date (today without one), read with the
  // dictionary's work date set to it; a list the cache already holds needs
  // no dictionary.
  TDateTime date = states_ ? states_->StatesDate() : 0;
  // A states date of zero means none, so today's list is read.
  if (date == 0) date = std::floor(Now());
  {
    TWorkDateScope scope(ManagerDictionary(user_), date);
    // The cache key holds the date, so each states date has its own list.
    if (const std::shared_ptr<const TStatesList> list = StatesListCash().GetStatesList(user_, panel_->DBCursor(), date))
      for (int i = 0; i < list->Count(); ++i) codes_.push_back({list->Names(i), list->ValueFromIndex(i)});
  }
  auto find = [this](std::string_view code) {
    for (size_t i = 0; i < codes_.size(); ++i)
      if (codes_[i].code == code) return static_cast<int>(i);
    return -1;
  };
  const int ch = find("CH"), li = find("LI");
  if (ch >= 0 && li >= 0) {
    // The joint entry takes CH's position with both names joined by "/", e.g. names A and B give
    // "A/B"; LI's entry is then removed.
    codes_[ch] = {std::string(kJointCode), codes_[ch].name + "/" + codes_[li].name};
    codes_.erase(codes_.begin() + li);
  }
  // Each code is followed by one space, the form MissingCodes splits as known codes.
  for (const TCode& c : codes_) codes_text_ += c.code + " ";
}

void To3StatesPanelManager::SyncStates(To3StatesList& list) {
  for (const TCode& c : codes_) {
    if (list.FindState(c.code)) continue;
    std::unique_ptr<To3Object> made = CreateObjectByClassName("To3State");
    auto* state = dynamic_cast<To3State*>(made.get());
    if (!state) continue;
    state->SetName("state");
    state->SetStateCode(c.code);
    state->SetContent(c.name);
    list.Adopt(std::move(made));
    // A list offering all states gets new states checked, and its checked count follows.
    if (list.AllStates()) {
      state->SetChecked(true);
      list.SetCheckedCount(list.CheckedCount() + 1);
    }
  }
  std::vector<To3State*> states;
  CollectOfClass(&list, states, 0);
  // States whose code is no longer listed are deleted after the additions.
  for (To3State* state : states) {
    bool listed = false;
    for (const TCode& c : codes_) listed = listed || c.code == state->StateCode();
    if (!listed) delete state;  // takes itself out of the list
  }
}

void To3StatesPanelManager::ShowStatesList() {
  if (!panel_) return;
  const std::string& control = panel_->StatesControl();
  std::string items;
  // Each item is the code and name with every "=" turned into a space, e.g. "DE=Name" becomes "DE
  // Name".
  for (const TCode& c : codes_) items += ReplaceAll(c.code + "=" + c.name, "=", " ") + "\r\n";
  user_.SetOutputStr(control + ".ItemsString", items);
  Bind(control, "OnClickCheck", &To3StatesPanelManager::States_OnClickCheck,
       "To3StatesPanelManager.States_OnClickCheck", {control + ".ItemIndex", control + ".CheckedItems"});
  const bool all = current_list_ && current_list_->AllStates();
  // A MaxChecked of zero is sent when the list offers all states.
  user_.SetOutput(control + ".MaxChecked", Variant(int32_t{all ? 0 : panel_->StatesMaxCount()}));
  const To3Object* bound = BoundObject(control);
  user_.SetOutput(control + ".ReadOnly", Variant(bound && bound->ReadOnly()));
  UpdateSummaryFlags();
}

void To3StatesPanelManager::SendCheckedItems(To3StatesList* list) {
  if (!panel_) return;
  std::string lines;
  for (const TCode& c : codes_) {
    const To3State* state = list ? list->FindState(c.code) : nullptr;
    // One line per code in codes_ order; a missing list or state sends "0".
    lines += state && state->Checked() ? "1\r\n" : "0\r\n";
  }
  user_.SetOutputStr(panel_->StatesControl() + ".CheckedItems", lines);
}

void To3StatesPanelManager::CheckList(To3StatesList* list, bool checked) {
  if (!list) return;
  // The codes are read before any change, so the summary count moves by what this list had
  // checked.
  const std::string codes = list->CheckedCodes();
  if (summary_list_) summary_list_->CheckAllStatesCounted(checked, codes);
  // An entity list is checked through itself; for the summary list only an uncheck acts, resetting
  // its count to zero.
  if (list->StatesID() != 0)
    list->CheckAllStates(checked, codes);
  else if (!checked && summary_list_)
    summary_list_->SetCheckedCount(0);
  SendCheckedItems(list);
}

bool To3StatesPanelManager::CollectEntities(std::vector<TEntity>& entities, int32_t& firstId) const {
  entities.clear();
  To3Object* collection = user_.Application->FindByName(panel_->RelatedCollection(), true);
  if (!collection) return false;
  std::vector<To3Entity*> found;
  CollectOfClass(collection, found, 0);
  for (To3Entity* entity : found) {
    if (!dynamic_cast<To3Collection*>(entity->Parent())) continue;
    // Ends as current_id_ when that entity is present, otherwise the first entity's ID; only
    // direct children of a collection count.
    if (entity->ID() == current_id_ || firstId == 0) firstId = entity->ID();
    entities.push_back({entity->ID(), entity->Content()});
  }
  return true;
}

// Mode 0 keeps entity lists and creates missing ones; mode 1 deletes every entity list and resets
// current_id_; any other mode deletes lists of vanished entities and creates only when at least
// MinItemsCount entity lists already exist, e.g. minimum 2 with one list sets current_id_ to 0.
void To3StatesPanelManager::BuildEntityList(int mode) {
  if (!panel_ || panel_->RelatedCollection().empty() || !user_.Application) return;
  int32_t firstId = 0;
  if (!CollectEntities(entities_, firstId)) return;
  const int minItems = panel_->MinItemsCount();
  int lists = 0;
  if (static_cast<int>(entities_.size()) >= minItems)
    for (To3StatesList* list : ListsOfType()) lists += list->StatesID() != 0 ? 1 : 0;
  for (To3StatesList* list : ListsOfType()) {
    // Lists with an ID below 1 are never deleted here.
    if (list->StatesID() < 1) continue;
    bool entity = false;
    for (const TEntity& e : entities_) entity = entity || e.id == list->StatesID();
    if (entity && mode != 1) continue;
    // Unchecking before deleting takes the list's checks out of the summary's counts.
    CheckList(list, false);
    delete list;  // takes itself out of States
  }
  if (mode == 1 || (mode != 0 && lists < minItems)) {
    current_id_ = 0;
    return;
  }
  for (TEntity& e : entities_) {
    if (!FindList(e.id) && summary_list_) {
      // A missing entity list is cloned from the summary list and gets the panel's default check.
      auto* list = dynamic_cast<To3StatesList*>(summary_list_->Clone(states_, nullptr));
      if (!list) continue;
      list->SetStatesID(e.id);
      list->SetAllStates(false);
      CheckList(list, panel_->DefaultChecked());
      if (panel_->DefaultChecked()) list->SetCheckedCount(list->ChildCount());
    }
    e.hasList = FindList(e.id) != nullptr;
  }
  current_id_ = firstId;
}

// ---- model notifications ---------------------------------------------------------------------

void To3StatesPanelManager::RelatedChanged(To3Object* sender, uint8_t operation) {
  // The collection's earlier change event runs first, so the hook does not hide it.
  if (saved_change_) saved_change_(sender, operation);
  // The before-add and before-remove notifications are skipped; the rebuild runs on the others.
  if (operation == kO3BeforeAddChild || operation == kO3BeforeRemoveChild || !panel_) return;
  const To3StatesPanel& p = *panel_;
  BuildEntityList(2);
  const int minItems = p.MinItemsCount();
  const bool few = static_cast<int>(entities_.size()) < minItems;
  const bool distribution = !p.DistributionControl().empty();
  if (distribution) {
    user_.SetOutput(p.DistributionControl() + ".Enabled", Variant(!few));
    if (few) user_.SetOutput(p.DistributionControl() + ".Checked", Variant(false));
  }
  int withList = 0;
  for (const TEntity& e : entities_) withList += e.hasList ? 1 : 0;
  // Distribution shows as on only with enough entities and at least MinItemsCount of them with
  // lists, e.g. minimum 2 and 3 entities, 2 with lists, gives true.
  const bool value = !few && withList >= minItems;
  if (distribution) {
    user_.SetOutput(p.DistributionControl() + ".Checked", Variant(value));
    SetBoundValue(p.DistributionControl(), value ? "true" : "false");
  }
  if (summary_list_) summary_list_->SetDifferentApplicants(value);
  if (!p.ListControl().empty()) {
    std::string items;
    // Each item is the entity ID, "<|>" and its content.
    for (const TEntity& e : entities_) items += IntToStr(e.id) + "<|>" + e.content + "\r\n";
    user_.SetOutput(p.ListControl() + ".Enabled", Variant(value));
    user_.SetOutputStr(p.ListControl() + ".ItemsString", items);
  }
  if (!value) current_id_ = 0;
  if (!p.ListControl().empty()) {
    const std::string code = value ? IntToStr(current_id_) : "";
    user_.SetOutputStr(p.ListControl() + ".Code", code);
    SetBoundValue(p.ListControl(), code);
  }
  if (!p.SummaryControl().empty()) user_.SetOutput(p.SummaryControl() + ".Visible", Variant(value));
  Watch(current_list_, FindOrCreateList());
}

void To3StatesPanelManager::StatesChanged(To3Object* /*sender*/, uint8_t operation) {
  // Only a data source change reloads.
  if (operation != kO3DataSourceChanged) return;
  // A copy: the reload may not change the list, but a handler could.
  const std::vector<std::shared_ptr<TCustomManager>> managers = user_.Managers();
  bool self = false;
  for (const std::shared_ptr<TCustomManager>& manager : managers)
    if (auto* states = dynamic_cast<To3StatesPanelManager*>(manager.get())) {
      self = self || states == this;
      // Every states panel manager of the session reloads, not only this one.
      states->ReloadStates();
    }
  // A manager outside the session's list (not yet attached) reloads itself.
  if (!self) ReloadStates();
}

void To3StatesPanelManager::ReloadStates() {
  if (!panel_ || !summary_list_) return;
  // A panel of states type 1 ends with all states checked.
  const bool all = panel_->StatesType() == 1;
  // With GUI updates the summary checks are set before the reload and again after its count is
  // reset, so the count matches the reloaded states.
  if (user_.GUIUpdates) CheckList(summary_list_, all);
  LoadStatesList();
  ShowStatesList();
  if (summary_list_) SyncStates(*summary_list_);
  if (user_.GUIUpdates && summary_list_) {
    user_.SetOutput(panel_->AllStatesControl() + ".Checked", Variant(all));
    summary_list_->SetCheckedCount(0);
    CheckList(summary_list_, all);
    if (!panel_->DistributionControl().empty()) {
      user_.SetOutput(panel_->DistributionControl() + ".Checked", Variant(false));
    } else {
      SetBoundValue(panel_->FewStatesControl(), "true");
      user_.SetOutput(panel_->FewStatesControl() + ".Checked", Variant(!all));
      summary_list_->SetAllStates(all);
    }
  }
  SetControlsEnabled();
}

// ---- client events -----------------------------------------------------------------------------

bool To3StatesPanelManager::ReadOnlySession() const {
  // The session is read-only with access rights "ro" or a read-only application.
  return user_.Options().AccessRights == "ro" || (user_.Application && user_.Application->ReadOnly());
}

bool To3StatesPanelManager::Importing() const { return user_.Application && user_.Application->Importing(); }

void To3StatesPanelManager::States_OnClickCheck(TServerUser& /*user*/) {
  if (ReadOnlySession() || !panel_ || !current_list_) return;
  const std::string& control = panel_->StatesControl();
  const std::optional<int32_t> index = TryStrToInt(Trim(user_.GetInputStr(control + ".ItemIndex")));
  const std::vector<std::string> lines = ClientLines(user_.GetInputStr(control + ".CheckedItems"));
  // A bad index, or fewer checked lines than codes, ignores the click.
  if (!index || *index < 0 || *index >= static_cast<int32_t>(codes_.size()) || lines.size() < codes_.size()) return;
  const std::string& code = codes_[*index].code;
  const bool checked = ClientBoolean(lines[*index]);
  To3State* state = current_list_->FindState(code);
  if (!state || state->Checked() == checked) return;
  // While an entity list is current, the summary list also records the change.
  if (current_id_ != 0 && summary_list_) summary_list_->CheckState(code, checked);
  current_list_->CheckState(code, checked);
  UpdateSummaryFlags();
  SetControlsEnabled();
}

void To3StatesPanelManager::AllStates_OnClick(TServerUser& /*user*/) {
  if (ReadOnlySession() || Importing() || !panel_ || !current_list_) return;
  // "Sender" names the clicked radio control, whose Checked value decides all or few.
  const bool all = ClientBoolean(user_.GetInputStr(user_.GetInputStr("Sender") + ".Checked"));
  if (all != current_list_->AllStates()) {
    CheckList(current_list_, all);
    current_list_->SetAllStates(all);
  }
  if (summary_list_) summary_list_->SetIsStatesListEmpty(summary_list_->CheckedCount() == 0);
  user_.SetOutput(panel_->StatesControl() + ".MaxChecked", Variant(int32_t{all ? 0 : panel_->StatesMaxCount()}));
  UpdateSummaryFlags();
  SetControlsEnabled();
}

void To3StatesPanelManager::Distribution_OnClick(TServerUser& /*user*/) {
  if (ReadOnlySession() || Importing() || !panel_ || !user_.Application) return;
  const To3StatesPanel& p = *panel_;
  bool on = ClientBoolean(user_.GetInputStr(p.DistributionControl() + ".Checked"));
  if (on) {
    // Below the least number of entities the distribution stays off.
    std::vector<TEntity> entities;
    int32_t firstId = 0;
    // The entity count is checked before anything changes; too few turns the client's box off
    // again and returns.
    if (p.RelatedCollection().empty() || !CollectEntities(entities, firstId) ||
        static_cast<int>(entities.size()) < p.MinItemsCount()) {
      user_.SetOutput(p.DistributionControl() + ".Checked", Variant(false));
      return;
    }
  }
  // The summary is unchecked, then entity lists are built (mode 0) or all deleted (mode 1).
  CheckList(summary_list_, false);
  BuildEntityList(on ? 0 : 1);
  user_.SetOutput(p.ListControl() + ".Enabled", Variant(on));
  user_.SetOutputStr(p.ListControl() + ".Code", on ? IntToStr(current_id_) : "");
  if (!p.SummaryControl().empty()) user_.SetOutput(p.SummaryControl() + ".Visible", Variant(on));
  Watch(current_list_, FindOrCreateList());
  if (p.DefaultChecked()) CheckList(current_list_, true);
  if (summary_list_) summary_list_->SetDifferentApplicants(on);
  user_.Application->SetCurrentObject(summary_list_);
  UpdateSummaryFlags();
  SetControlsEnabled();
}

void To3StatesPanelManager::List_OnChange(TServerUser& /*user*/) {
  if (ReadOnlySession() || Importing() || !panel_ || !user_.Application) return;
  const std::optional<int32_t> id = TryStrToInt(Trim(user_.GetInputStr(panel_->ListControl() + ".Code")));
  // Only an entity that has its list: any other code would clone a list for it.
  bool entity = false;
  for (const TEntity& e : entities_) entity = entity || (id && e.id == *id && e.hasList);
  // FindList is checked as well, since entities_ may be older than the lists.
  if (!entity || !FindList(*id)) return;
  current_id_ = *id;
  Watch(current_list_, FindOrCreateList());
  user_.Application->SetCurrentObject(summary_list_);
  SendCheckedItems(current_list_);
  const bool all = current_list_ && current_list_->AllStates();
  // The radio of the new current list's mode is set on.
  const std::string& control = all ? panel_->AllStatesControl() : panel_->FewStatesControl();
  SetBoundValue(control, "true");
  user_.SetOutput(control + ".Checked", Variant(true));
  SetControlsEnabled();
}

// ---- what the client shows ---------------------------------------------------------------------

void To3StatesPanelManager::ShowSelection(bool rebuild) {
  if (rebuild) RelatedChanged(nullptr, kO3PropertyChanged);
  if (!panel_) return;
  SendCheckedItems(current_list_);
  const bool all = current_list_ && current_list_->AllStates();
  const std::string& on = all ? panel_->AllStatesControl() : panel_->FewStatesControl();
  const std::string& off = all ? panel_->FewStatesControl() : panel_->AllStatesControl();
  user_.SetOutput(on + ".Checked", Variant(true));
  SetBoundValue(on, "true");
  SetBoundValue(off, "false");
  UpdateSummaryFlags();
  SetControlsEnabled();
}

void To3StatesPanelManager::SetControlsEnabled() {
  if (!panel_ || !current_list_) return;
  const bool all = current_list_->AllStates();
  user_.SetOutput(panel_->SelectedControl() + ".Visible", Variant(!all));
  user_.SetOutput(panel_->StatesControl() + ".Enabled", Variant(!all));
  if (!all) {
    // The dictionary word falls back to kSelectedText; the checked count replaces its first "%d".
    const std::string format = user_.DictionaryWord(kSelectedKey, kSelectedText);
    user_.SetOutputStr(panel_->SelectedControl() + ".Caption",
                       SubstituteOnce(format, "%d", IntToStr(current_list_->CheckedCount())));
  }
  // The summary caption is sent only when its format has "%s", with the checked codes joined by ",
  // ".
  if (summary_list_ && summary_format_.find("%s") != std::string::npos)
    user_.SetOutputStr(panel_->SummaryControl() + ".Caption",
                       SubstituteOnce(summary_format_, "%s", ReplaceAll(summary_list_->CheckedCodes(), "  ", ", ")));
}

void To3StatesPanelManager::UpdateSummaryFlags() {
  if (!summary_list_) return;
  To3StatesList& summary = *summary_list_;
  // The entities' lists by ID, found once.
  std::unordered_map<int32_t, To3StatesList*> byId;
  // emplace keeps the first list found for an ID.
  for (To3StatesList* list : ListsOfType()) byId.emplace(list->StatesID(), list);
  std::vector<To3StatesList*> entityLists;
  for (const TEntity& e : entities_)
    if (auto it = byId.find(e.id); e.hasList && it != byId.end()) entityLists.push_back(it->second);
  const bool perEntity = !entityLists.empty();
  // Empty when, without entity lists, the summary has nothing checked, or when any entity list has
  // nothing checked.
  bool empty = !perEntity && summary.CheckedCount() == 0;
  std::string missing = perEntity ? "" : MissingCodes(summary.CheckedCodes(), codes_text_);
  for (To3StatesList* list : entityLists) {
    empty = empty || list->CheckedCount() == 0;
    missing += MissingCodes(list->CheckedCodes(), codes_text_);
  }
  std::vector<To3State*> states;
  CollectOfClass(&summary, states, 0);
  // allChecked starts false for a summary with no states.
  bool overlaps = false, allChecked = !states.empty();
  for (const To3State* state : states) {
    // A state counted as checked more than once marks an overlap.
    overlaps = overlaps || state->CheckCount() > 1;
    allChecked = allChecked && state->Checked();
  }
  summary.SetIsStatesListEmpty(empty);
  summary.SetOverlaps(overlaps);
  summary.SetAllStatesChecked(allChecked);
  summary.SetIsNonExisitingState(missing);
}

To3Object* To3StatesPanelManager::BoundObject(const std::string& control) const {
  if (control.empty()) return nullptr;
  // The panel is searched first, then the whole application.
  if (panel_)
    if (To3Object* found = panel_->FindByControlName(control)) return found;
  return user_.Application ? user_.Application->FindByControlName(control) : nullptr;
}

void To3StatesPanelManager::SetBoundValue(const std::string& control, const std::string& value) {
  if (To3Object* bound = BoundObject(control)) bound->SetValue(value);
}

void RegisterStatesManagers() {
  // The factory makes a manager only for a To3StatesPanel; the start hook, in the first pass, runs
  // Activate and reports whether the manager was a states panel manager.
  RegisterManagerKind(
      TManagerKind::kStatesPanel,
      [](TUser& user, To3Object& object) -> std::shared_ptr<TCustomManager> {
        auto* panel = dynamic_cast<To3StatesPanel*>(&object);
        return panel ? std::make_shared<To3StatesPanelManager>(user, *panel) : nullptr;
      },
      TManagerStartPass::kFirst,
      [](TCustomManager& manager) {
        auto* states = dynamic_cast<To3StatesPanelManager*>(&manager);
        if (states) states->Activate();
        return states != nullptr;
      });
}

}  // namespace kuvo
