/*
 * Keeps a combo box field's item list and shown value on the client in step with whichever source
 * the field names: a dictionary table, a relation found in the model tree, or a collection combo
 * box's own items. The constructor records the table and installs Combobox_OnChange as the field's
 * change event. Each source change there records the new source, clears the field's other sources
 * with notifications muted through clearing_, and calls FillItems. FillItems asks ItemsOf for the
 * list of the one source in force and writes ItemsString and the value. Watching the field nulls
 * field_ when the field is freed first.
 */
#include "ComboBoxManager.h"

#include <vector>

#include "DataBaseClass.h"
#include "FQDataBase.h"
#include "StrUtils.h"
#include "StringList.h"
#include "User.h"
#include "o3Application.h"
#include "o3DbRelation.h"
#include "o3Pages.h"
#include "o3States.h"

namespace kuvo {

namespace {

constexpr std::string_view kCodeComboBox = "TE3_CCOMBOBOX";
constexpr std::string_view kPlainComboBox = "TE3_COMBOBOX";
constexpr std::string_view kCodeSeparator = "<|>";

// The first To3DBRelation of the subtree whose Name is name (any case).
To3DBRelation* FindRelation(To3Object* object, std::string_view name, int depth = 0) {
  // The depth limit stops the search in an over-deep tree. The object itself is tested before its
  // children, so the first match in pre-order wins.
  if (!object || depth > kMaxTreeDepth) return nullptr;
  if (auto* relation = dynamic_cast<To3DBRelation*>(object); relation && SameText(relation->Name(), name))
    return relation;
  for (To3Object* child : object->Children())
    if (To3DBRelation* found = FindRelation(child, name, depth + 1)) return found;
  return nullptr;
}

// Whether value is a line of items or the code of one (the text before "<|>").
bool IsItemOrCode(const TStringList& items, const std::string& value) {
  for (int i = 0; i < items.Count(); ++i) {
    const std::string line = items.Strings(i);
    // The line "01<|>Madrid" matches the value "01<|>Madrid" as a whole line, or "01" as its code;
    // "Madrid" alone does not match it.
    if (line == value) return true;
    const size_t at = line.find(kCodeSeparator);
    if (at != std::string::npos && line.compare(0, at, value) == 0) return true;
  }
  return false;
}

}  // namespace

TFQDataBase* ManagerDictionary(TUser& user) {
  if (user.DataBaseClass && user.DataBaseClass->DataBase()) return user.DataBaseClass->DataBase();
  return user.Connection() ? user.DataBase() : nullptr;
}

// Example: " TRUE " trims to a match and gives true, "2" gives true, and "0" and "yes" give false.
bool ClientBoolean(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (SameText(trimmed, "true")) return true;
  if (SameText(trimmed, "false")) return false;
  const std::optional<int32_t> number = TryStrToInt(trimmed);
  return number && *number != 0;
}

To3ComboBoxManager::To3ComboBoxManager(TUser& user, To3Field& field) : user_(user), hooks_(user, this) {
  // The table is recorded before FillItems so that ItemsOf sees the table as the source. Setting
  // the collection name to itself makes a collection combo box rebuild its items.
  db_cursor_ = field.DBCursor();
  if (auto* combo = dynamic_cast<To3Combobox*>(&field)) combo->SetCollectionName(combo->CollectionName());
  FillItems(field);
  field.SetOwnChangeEvent(hooks_.ChangeEvent([this](To3Object* o, uint8_t op) { Combobox_OnChange(o, op); }));
  field_ = &field;
  field.AddWatcher(this);
}

To3ComboBoxManager::~To3ComboBoxManager() {
  // Releasing the handlers first stops any further change event from reaching this manager during
  // destruction. The field's event and watcher are dropped only while the field still lives.
  hooks_.Release();
  if (!field_) return;
  hooks_.DropChangeEvent(field_);
  field_->RemoveWatcher(this);
}

void To3ComboBoxManager::WatchedObjectGone(To3Object& object) {
  if (&object == field_) field_ = nullptr;
}

void To3ComboBoxManager::Run() {
  auto* combo = dynamic_cast<To3Combobox*>(field_);
  if (combo && !combo->CollectionName().empty()) combo->SetCollectionName(combo->CollectionName());
}

void To3ComboBoxManager::ClearSenderSources(To3Field& field, bool cursor, bool relation, bool collection) {
  // The old flag is restored rather than cleared, so a nested call leaves the outer one still
  // muted. While the flag is set, Combobox_OnChange ignores the notifications that clearing the
  // sources fires.
  const bool was = clearing_;
  clearing_ = true;
  const std::string keptCursor = field.DBCursor();
  if (relation && !field.DBRelation().empty()) field.SetDBRelation("");
  if (auto* combo = dynamic_cast<To3Combobox*>(&field); collection && combo && !combo->CollectionName().empty())
    combo->SetCollectionName("");
  // Leaving a relation or a collection clears the table too: keep it when it
  // stays the source.
  if (cursor)
    field.SetDBCursor("");
  else if (field.DBCursor() != keptCursor)
    field.SetDBCursor(keptCursor);
  clearing_ = was;
}

void To3ComboBoxManager::Combobox_OnChange(To3Object* sender, uint8_t operation) {
  if (clearing_ || !sender) return;
  auto* field = dynamic_cast<To3Field*>(sender);
  if (operation == kO3DataSourceChanged) {
    if (!field) return;
    db_cursor_ = field->DBCursor();
    collection_name_.clear();
    db_relation_.clear();
    ClearSenderSources(*field, false, true, true);
    FillItems(*field);
  } else if (operation == kO3RelationChanged) {
    // A field whose relation really changed adopts the new relation. Otherwise a relation object
    // that reports refreshed values refills the watched field, but only while the manager's source
    // is a relation.
    if (field && field->DBRelation() != db_relation_) {
      db_relation_ = field->DBRelation();
      db_cursor_.clear();
      collection_name_.clear();
      ClearSenderSources(*field, false, false, true);
      FillItems(*field);
    } else if (dynamic_cast<To3DBRelation*>(sender) && !db_relation_.empty() && field_) {
      FillItems(*field_);
    }
  } else if (operation == kO3AfterAddChild) {
    if (auto* combo = dynamic_cast<To3Combobox*>(sender)) {
      collection_name_ = combo->CollectionName();
      db_cursor_.clear();
      db_relation_.clear();
      ClearSenderSources(*combo, true, true, false);
      FillItems(*combo);
      return;
    }
    // A sender that is not a combo box refreshes its country panel only when it is that panel's
    // country field.
    auto* panel = dynamic_cast<To3CountryPanel*>(sender->Parent());
    if (panel && panel->Manager() && panel->CountryControl() == sender->ControlName())
      panel->Manager()->Refresh(sender);
  }
}

std::unique_ptr<TStringList> To3ComboBoxManager::ItemsOf(To3Field& field) {
  const std::string type = UpperCase(field.ControlType());
  // Only one source is used, in the order table, relation, collection; the constructor and the
  // change handler keep the other two empty.
  if (!db_cursor_.empty()) {
    TFQDataBase* dictionary = ManagerDictionary(user_);
    // A table the dictionary does not know gives no list.
    if (!dictionary || !dictionary->FindTable(field.DBCursor())) return nullptr;
    if (type == kCodeComboBox) return dictionary->LookupCodeValues(user_, field.DBCursor(), "Name");
    if (type == kPlainComboBox) return dictionary->LookupValues(user_, field.DBCursor(), "Name");
    return nullptr;
  }
  if (!db_relation_.empty()) {
    To3DBRelation* relation = FindRelation(field.Root(), db_relation_);
    if (!relation) return nullptr;
    auto items = std::make_unique<TStringList>();
    for (const std::string& value : relation->ValuesList())
      items->Add(type == kCodeComboBox ? value + std::string(kCodeSeparator) + value : value);
    return items;
  }
  if (!collection_name_.empty()) {
    auto* combo = dynamic_cast<To3Combobox*>(&field);
    if (!combo) return nullptr;
    auto items = std::make_unique<TStringList>();
    for (const std::string& item : combo->GetItems()) items->Add(item);
    return items;
  }
  return nullptr;
}

void To3ComboBoxManager::FillItems(To3Field& field) {
  const std::unique_ptr<TStringList> items = ItemsOf(field);
  if (!items) return;
  const bool codes = SameText(field.ControlType(), kCodeComboBox);
  // Only plain lists from a table or a relation are sorted; code lists and a combo box's own items
  // keep their order.
  if (!codes && !dynamic_cast<To3Combobox*>(&field) && items->Count() > 0) items->Sort();
  const std::string& control = field.ControlName();
  user_.SetOutputStr(control + ".ItemsString", items->Text());
  const std::string value = field.GetValue();
  // A value that is neither a line nor a code clears the shown text, so a stale value is not left
  // on the client.
  if (!value.empty() && items->Count() > 0 && IsItemOrCode(*items, value))
    user_.SetOutputStr(control + (codes ? ".Code" : ".Text"), value);
  else
    user_.SetOutputStr(control + ".Text", "");
}

}  // namespace kuvo
