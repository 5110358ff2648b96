/*
 * Implements collections that own a list of templates besides their children and create instances
 * by cloning those templates. Rule properties keyed by a 1-based instance index are bound to the
 * matching instance, and are unbound and bound again whenever removing an instance renumbers the
 * ones after it. To3Collection adds a selected instance, watched so that its loss clears the
 * selection, and searches look in it. Templates and indexed keys are saved to tree streams in a
 * fixed list order that reading mirrors, and template definitions are also saved to XML. Notices
 * go to a replaceable log function or, when none is set, to the application logger.
 */
#include "o3Collection.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "ApplicationLogger.h"
#include "XMLSimple.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {

namespace {

// Atomic so SetO3NoticeLog may run while other threads send notices; null means the application
// logger receives them.
std::atomic<To3NoticeLog> gNoticeLog{nullptr};

// Index keys are 1-based instance positions; anything else is refused.
inline constexpr int kMaxIndexKey = 1'000'000;

// The whole key must parse as a number from 1 to kMaxIndexKey: "3" gives 3, while "0", "-2", "+3",
// "3a", "" and out-of-range values all give -1.
int KeyIndex(std::string_view key) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || ptr != key.data() + key.size() || value < 1 || value > kMaxIndexKey) return -1;
  return value;
}

}  // namespace

void SetO3NoticeLog(To3NoticeLog log) { gNoticeLog.store(log); }

void O3Notice(int level, const std::string& text) {
  if (To3NoticeLog log = gNoticeLog.load())
    log(level, text);
  else
    ApplicationLogger().Log(level, text);
}

// ---- To3CustomTemplate ------------------------------------------------------------------

To3CustomTemplate::~To3CustomTemplate() {
  // The list is moved out first, so any callback that removes entries from code_rule_properties_
  // during the loop works on an empty member rather than the vector being iterated.
  TCodeRuleProperties entries;
  entries.swap(code_rule_properties_);
  for (auto& [code, p] : entries) p->WatchedObjectGone(*this);
}

void To3CustomTemplate::AddCodeRuleProperty(std::string code, TertPropertyBase* property) {
  if (!property) return;
  // No duplicate check: the same code and property can be listed more than once.
  code_rule_properties_.emplace_back(std::move(code), property);
  // Registers this template with the property, so the template is treated as a key holder for it.
  property->AddKeyHolder(*this);  // shared by the lines or documents of that code
}

bool To3CustomTemplate::HoldsCodeRuleProperty(const TertPropertyBase* property) const {
  return std::any_of(code_rule_properties_.begin(), code_rule_properties_.end(),
                     [property](const auto& e) { return e.second == property; });
}

void To3CustomTemplate::RulePropertyGone(const TertPropertyBase* property) {
  // Removes every entry holding that property, whatever its code.
  std::erase_if(code_rule_properties_, [property](const auto& e) { return e.second == property; });
}

void To3CustomTemplate::WriteCodeRuleProperties(To3TreeWriter& writer) const {
  TQorWriter& out = writer.Writer();
  out.WriteListBegin();
  // Each entry is written as its code followed by the property's number; ReadCodeRuleProperties
  // reads the pairs in this order and resolves the numbers back to properties.
  for (const auto& [code, property] : code_rule_properties_) {
    WriteFilerString(out, code);
    out.WriteInteger(property->Number());
  }
  out.WriteListEnd();
}

void To3CustomTemplate::ReadCodeRuleProperties(To3TreeReader& reader) {
  TQorReader& in = reader.Reader();
  in.ReadListBegin();
  while (!in.EndOfList()) {
    std::string code = in.ReadString();
    // A number the reader cannot resolve gives null, which AddCodeRuleProperty ignores.
    AddCodeRuleProperty(std::move(code), reader.RuleProperty(in.ReadInteger()));
  }
  in.ReadListEnd();
}

// ---- To3CustomCollection ------------------------------------------------------------

To3CustomCollection::~To3CustomCollection() {
  // The index-keyed properties (still alive: a property freed first removes
  // its entries) no longer refer to this collection or its instances.
  std::vector<std::pair<std::string, TertPropertyBase*>> indexed;
  // The vector is moved out before the callbacks, for the same reason as in the template
  // destructor.
  indexed.swap(indexed_);
  for (auto& [key, p] : indexed) {
    // Clears the binding before the collection or its instances go, so the property keeps no
    // pointer to them.
    p->SetBoundObject(nullptr);
    p->WatchedObjectGone(*this);
  }
  std::vector<std::pair<std::string, To3CustomTemplate*>> templates;
  templates.swap(templates_);
  // Templates are owned through this list and deleted last-added first.
  for (auto it = templates.rbegin(); it != templates.rend(); ++it) delete it->second;
}

To3CustomTemplate* To3CustomCollection::GetTemplate(int index) const {
  // Out-of-range indices, negative ones included, give null.
  if (index < 0 || index >= TemplateCount()) return nullptr;
  return templates_[static_cast<size_t>(index)].second;
}

std::vector<std::string> To3CustomCollection::GetTemplateNames() const {
  std::vector<std::string> names;
  for (const auto& t : templates_) names.push_back(t.second->Name());
  return names;
}

void To3CustomCollection::AddIndexedRuleProperty(std::string_view key, TertPropertyBase* property) {
  if (!property) return;
  // Keys that KeyIndex refuses are logged (with the key cut to 64 characters) and dropped, so
  // every stored key is a valid index.
  if (KeyIndex(key) < 0) {
    O3Notice(kLogError, "Collection " + Name() + ": instance index \"" + CapClientText(key, 64) +
                            "\" out of range; rule property ignored");
    return;
  }
  indexed_.emplace_back(std::string(key), property);
  property->AddKeyHolder(*this);
  // Until an instance of that index binds it, the property is bound to the collection itself;
  // UnbindIndexedFrom leaves such a binding alone.
  property->SetBoundObject(this);
}

void To3CustomCollection::ForgetIndexedRuleProperty(const TertPropertyBase* property) {
  std::erase_if(indexed_, [property](const auto& e) { return e.second == property; });
}

void To3CustomCollection::BindIndexedRuleProperties(To3Object* item, int index) {
  if (!item || indexed_.empty()) return;
  // An index of zero or below means the item's own Index is used, as in the single-argument call
  // from To3CollectionItem::Clone.
  const std::string key = std::to_string(index > 0 ? index : item->Index());
  auto it = std::find_if(indexed_.begin(), indexed_.end(), [&key](const auto& e) { return e.first == key; });
  // A value passed on may free objects and properties: work on a copy.
  std::vector<TertPropertyBase*> properties;
  // Collects the run of entries with this key that starts at the first match.
  for (; it != indexed_.end() && it->first == key; ++it) properties.push_back(it->second);
  for (TertPropertyBase* p : properties) {
    // The list is searched again for each property, because passing a value to an earlier one may
    // already have removed this one.
    if (std::find_if(indexed_.begin(), indexed_.end(), [p](const auto& e) { return e.second == p; }) ==
        indexed_.end())
      continue;  // freed meanwhile
    // A property whose tree name is the collection's name binds to the instance itself; otherwise
    // to the object of that name found anywhere inside the instance.
    To3Object* target = SameText(p->TreeName(), Name()) ? item : item->FindByName(p->TreeName(), true);
    if (!target) continue;
    // Linking the target's own rule property of the same name makes the target's values reach p.
    if (TertPropertyBase* own = target->FindRuleProperty(p->PropertyName()); own && own != p) own->SetLinked(p);
    p->SetBoundObject(target);
    Variant value;
    const std::string property = p->MappedO3Property();
    // Hands p the target's current value at once, but only when a mapped o3 property exists and
    // the target can read it.
    if (!property.empty() && target->GetPropertyVariant(property, value)) p->ObjectValueChanged(value);
  }
}

// The target's own property passed its values to p under the old index;
// without the unlinking an instance whose new index has no key of its own
// would go on feeding the property of its former index.
void To3CustomCollection::UnbindIndexedFrom(int index) {
  // Example: removing instance 2 of 4 unbinds the keys 2, 3 and 4; RemoveChild then binds them
  // again at the new positions.
  for (auto& [key, p] : indexed_) {
    if (KeyIndex(key) < index) continue;
    // The link is cleared only where it still points to p, so a link set by another property
    // stays.
    if (To3Object* target = p->GetBoundObject(); target && target != this) {
      TertPropertyBase* own = target->FindRuleProperty(p->PropertyName());
      if (own && own->GetLinked() == p) own->SetLinked(nullptr);
    }
    p->SetBoundObject(nullptr);
  }
}

// The base has no selection to search; To3Collection overrides this.
To3Object* To3CustomCollection::FindInSelected(std::string_view, bool) { return nullptr; }

void To3CustomCollection::AddChild(To3Object* child) {
  if (!child) return;
  // Children that are not templates go to the ordinary child list.
  auto* tmpl = dynamic_cast<To3CustomTemplate*>(child);
  if (!tmpl) {
    To3Object::AddChild(child);
    return;
  }
  // A template listed as a child here moves to the template list; one
  // listed by another object leaves that list (one owner).
  if (std::find(children_.begin(), children_.end(), child) != children_.end())
    To3Object::RemoveChild(child);
  else if (child->Parent() && child->Parent() != this)
    child->Parent()->RemoveChild(child);
  // A template already in the list is not added twice; its name is recorded as it is at this
  // point.
  const bool known = std::any_of(templates_.begin(), templates_.end(),
                                 [tmpl](const auto& e) { return e.second == tmpl; });
  if (!known) templates_.emplace_back(tmpl->Name(), tmpl);
  // The template is kept out of the children list, so the parent is set directly and the root is
  // passed on.
  tmpl->SetParentRaw(this);
  tmpl->SetRoot(root_);
}

void To3CustomCollection::RemoveChild(To3Object* child) {
  if (!child) return;
  auto t = std::find_if(templates_.begin(), templates_.end(), [child](const auto& e) { return e.second == child; });
  if (t != templates_.end()) {
    // A removed template is only unlisted, not deleted; the caller owns it from then on.
    templates_.erase(t);
    child->SetParentRaw(nullptr);
    NotifyRuleProperty("count", ChildCount());
    return;
  }
  // Index appears 1-based here (keys and renumbering count from 1); an index below 1, or a child
  // of another parent, takes the plain removal with no renumbering.
  const int index = child->Parent() == this ? child->Index() : -1;
  if (index < 1) {
    To3Object::RemoveChild(child);
    return;
  }
  // While the whole tree is being destroyed, rebinding and notifying instances that are about to
  // go is skipped.
  const bool renumber = !TreeBeingDestroyed();
  if (renumber) UnbindIndexedFrom(index);
  To3Object::RemoveChild(child);
  if (renumber) {
    // The instances after it move up by one. A value passed on may free or
    // move instances: each is looked for where it should be (the usual case,
    // so the whole renumbering is linear) and only then in the whole list.
    const size_t first = static_cast<size_t>(std::min<ptrdiff_t>(index - 1, ChildCount()));
    // A copy of the instances, because binding may change children_ while they are walked.
    const std::vector<To3Object*> following(children_.begin() + static_cast<ptrdiff_t>(first), children_.end());
    for (size_t i = 0; i < following.size(); ++i) {
      To3Object* c = following[i];
      size_t at = first + i;
      if (at >= children_.size() || children_[at] != c) {
        auto found = std::find(children_.begin(), children_.end(), c);
        // An instance freed meanwhile is skipped.
        if (found == children_.end()) continue;
        at = static_cast<size_t>(found - children_.begin());
      }
      BindIndexedRuleProperties(c, static_cast<int>(at) + 1);
      // Bound properties may have moved it again.
      if (at >= children_.size() || children_[at] != c) {
        if (std::find(children_.begin(), children_.end(), c) == children_.end()) continue;
        // Moved by its bound properties: the index sent is wherever it now stands.
        c->NotifyRuleProperty("index", static_cast<int32_t>(c->Index()));
      } else {
        c->NotifyRuleProperty("index", static_cast<int32_t>(at) + 1);
      }
    }
  }
  // Sent after both template and ordinary removals, once the list is final.
  NotifyRuleProperty("count", ChildCount());
}

To3Object* To3CustomCollection::FindByName(std::string_view name, bool recursive) {
  if (recursive) {
    // Templates are searched only in a recursive search, before the selected instance and then the
    // ordinary children.
    for (const auto& t : templates_)
      if (To3Object* found = t.second->FindByName(name, recursive)) return found;
  }
  if (To3Object* found = FindInSelected(name, recursive)) return found;
  return To3Object::FindByName(name, recursive);
}

void To3CustomCollection::FindAllByName(std::string_view name, bool recursive, std::vector<To3Object*>* list) {
  if (recursive)
    for (const auto& t : templates_) t.second->FindAllByName(name, recursive, list);
  To3Object::FindAllByName(name, recursive, list);
}

void To3CustomCollection::ResetStreamIds() {
  // Templates are not in the children list, so they get their own reset before the base covers the
  // children.
  for (const auto& t : templates_) t.second->ResetStreamIds();
  To3Object::ResetStreamIds();
}

void To3CustomCollection::WriteToStream(To3TreeWriter& writer) {
  TQorWriter& out = writer.Writer();
  out.WriteListBegin();
  // Write order is template list, base panel data, then indexed keys; ReadFromStream must read in
  // the same order.
  for (const auto& t : templates_) WriteObjectRef(t.second, writer);
  out.WriteListEnd();
  To3ControlPanel::WriteToStream(writer);
  out.WriteListBegin();
  for (const auto& [key, p] : indexed_) {
    // Each indexed entry is written as its key followed by the property's number.
    WriteFilerString(out, key);
    out.WriteInteger(p->Number());
  }
  out.WriteListEnd();
}

// A template is read with the collection as its parent and owned by the
// template list; one that another object owns already, or an object that is
// no template, fails the read.
void To3CustomCollection::ReadFromStream(To3TreeReader& reader) {
  TQorReader& in = reader.Reader();
  in.ReadListBegin();
  while (!in.EndOfList()) {
    To3Object* object = ReadObjectRef(reader, this);
    // A null reference is skipped without being added.
    if (!object) continue;
    auto* tmpl = dynamic_cast<To3CustomTemplate*>(object);
    if (!tmpl) reader.Fail("An object of class " + std::string(object->ClassName()) + " stands in a template list");
    // The reader gives up ownership here; a null result means another object owns the template
    // already.
    std::unique_ptr<To3Object> owned = reader.TakeObject(object);
    if (!owned) reader.Fail("Template " + CapClientText(object->Name(), 64) + " belongs to another object already");
    // The stored name is left empty; GetTemplateNames reads the names from the templates, not from
    // this field.
    templates_.emplace_back(std::string(), tmpl);
    owned.release();  // the template list owns it now
    tmpl->SetRoot(root_);
  }
  in.ReadListEnd();
  To3ControlPanel::ReadFromStream(reader);
  in.ReadListBegin();
  while (!in.EndOfList()) {
    const std::string key = in.ReadString();
    // Keys that KeyIndex refuses are logged and dropped by AddIndexedRuleProperty, as when built
    // in code.
    AddIndexedRuleProperty(key, reader.RuleProperty(in.ReadInteger()));
  }
  in.ReadListEnd();
}

void To3CustomCollection::SaveToXML(_xmlNode* element, bool dataMode) {
  // Template definitions are saved only outside data mode; data mode writes just the instances and
  // values through the base.
  if (!dataMode) {
    o3xml::TDepthGuard guard(false, name_);
    for (const auto& t : templates_)
      if (_xmlNode* child = o3xml::AddElement(element, o3xml::ElementNameOfClass(*t.second)))
        t.second->SaveToXML(child, false);
  }
  To3ControlPanel::SaveToXML(element, dataMode);
}

// ---- To3Collection ----------------------------------------------------------------------

To3Collection::~To3Collection() {
  std::vector<std::pair<std::string, IO3CollectionListener*>> listeners;
  // Listeners are moved out before being told, so one that unregisters during the callback does
  // not change the list being walked.
  listeners.swap(listeners_);
  for (auto& entry : listeners) entry.second->CollectionGone(this);
  // Unregisters as a watcher of the selected item, so that item cannot call back into a destroyed
  // collection.
  Select(nullptr);
}

void To3Collection::Select(To3Object* item) {
  // Watcher registration moves with the selection, so only the selected item is watched.
  if (selected_item_) selected_item_->RemoveWatcher(this);
  selected_item_ = item;
  if (item) item->AddWatcher(this);
}

void To3Collection::WatchedObjectGone(To3Object& object) {
  // A parent collection that selected the same object watches it too.
  if (&object == selected_item_) selected_item_ = nullptr;
}

void To3Collection::SetSelectedItem(To3Object* item) {
  if (item == selected_item_) return;
  // Keeps nested collections in step: if the parent collection selected the same item as this one,
  // it follows the new selection; for example, outer and inner both on X, and inner set to Y,
  // moves outer to Y as well.
  if (auto* parent = dynamic_cast<To3Collection*>(parent_); parent && parent->selected_item_ == selected_item_)
    parent->SetSelectedItem(item);
  Select(item);
}

To3CollectionItem* To3Collection::GetCollectionItem(int index) const {
  // Null both when the index is out of range and when that template is no To3CollectionItem.
  return dynamic_cast<To3CollectionItem*>(GetTemplate(index));
}

int To3Collection::FreeEntities() {
  int freed = 0;
  // Walks backwards and checks the count again on each step, because deleting one child may remove
  // others from the list.
  for (int i = ChildCount() - 1; i >= 0; --i) {
    if (i >= ChildCount()) continue;
    To3Object* c = children_[static_cast<size_t>(i)];
    if (!c->InheritsFrom(To3Entity::StaticClassInfo())) continue;
    // The selection is cleared before the delete, so no pointer to the freed object remains.
    if (c == selected_item_) Select(nullptr);
    delete c;
    ++freed;
  }
  return freed;
}

void To3Collection::SetVisible(bool value) {
  To3CustomCollection::SetVisible(value);
  // Hiding a non-empty collection frees its entity instances and clears the selection; the notice
  // is logged even when no instance was freed.
  if (!Visible() && ChildCount() > 0) {
    const int freed = FreeEntities();
    SetSelectedItem(nullptr);
    O3Notice(kLogRules, "Collection " + Name() + " hidden: " + std::to_string(freed) + " instances freed");
  }
}

To3Object* To3Collection::FindChildForXMLTag(const TXMLTag& tag) {
  if (!templates_.empty()) {
    const std::string_view tagName = tag.Name();
    for (const auto& t : templates_) {
      const std::string& name = t.second->Name();
      // A tag named after a template, or after it with "_entity" added (for example "Owner" or
      // "Owner_entity"), gets a fresh instance cloned from that template into this collection.
      if (name == tagName || name + "_entity" == tagName) return t.second->Clone(this, nullptr);
    }
  }
  return To3CustomCollection::FindChildForXMLTag(tag);
}

// Same name matching as FindChildForXMLTag, but nothing is created: the matching template is only
// reported through source.
bool To3Collection::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  const std::string_view tagName = tag.Name();
  for (const auto& t : templates_) {
    const std::string& name = t.second->Name();
    if (name == tagName || name + "_entity" == tagName) {
      source = t.second;
      return true;
    }
  }
  return false;
}

void To3Collection::RemoveChild(To3Object* child) {
  // Clearing the selection first, parent collections included, means the selection never points to
  // a removed child.
  if (child && child == selected_item_) SetSelectedItem(nullptr);
  To3CustomCollection::RemoveChild(child);
}

To3Object* To3Collection::FindInSelected(std::string_view name, bool recursive) {
  return selected_item_ ? selected_item_->FindByName(name, recursive) : nullptr;
}

To3Object* To3Collection::FindByControlName(std::string_view controlName) {
  // The selected instance is searched before the collection's own tree.
  if (selected_item_)
    if (To3Object* found = selected_item_->FindByControlName(controlName)) return found;
  return To3CustomCollection::FindByControlName(controlName);
}

// ---- To3CollectionItem ---------------------------------------------------------------------

const TO3PropertyTable& To3CollectionItem::StaticPropertyTable() {
  using C = To3CollectionItem;
  // Extends the template's table with three published properties, which the by-name helpers and
  // the XML attributes use.
  static const TO3PropertyTable table(
      &To3CustomTemplate::StaticPropertyTable(),
      {
          O3BooleanProperty<C, &C::Multiple, &C::SetMultiple>("Multiple"),
          O3TextProperty<C, &C::ImageName, &C::SetImageName>("ImageName"),
          O3TextProperty<C, &C::ShortCut, &C::SetShortCut>("ShortCut"),
      });
  return table;
}

// A template of a collection makes a complete instance: clone links are
// cleared first and the instance's rule properties are bound here. A
// template outside a collection clones as any object (its caller binds).
To3Object* To3CollectionItem::Clone(To3Object* parent, To3Object* /*instanceRoot*/) {
  // The template's owner, not the parent the copy is given, decides whether the copy becomes a
  // bound instance.
  auto* collection = dynamic_cast<To3CustomCollection*>(parent_);
  if (collection) ResetRulePropertyCloneLinks();
  To3Object* copy = To3CustomTemplate::Clone(parent, nullptr);
  if (collection) {
    // Binds index-keyed properties using the copy's own Index, since no index is passed.
    collection->BindIndexedRuleProperties(copy);
    BindRulePropertiesAfterClone(copy);
  }
  copy->DoChange(copy, kO3PropertyChanged);
  // Notified after binding, so properties already bound to the copy see the new count and index.
  if (parent) parent->NotifyRuleProperty("count", static_cast<int32_t>(parent->ChildCount()));
  copy->NotifyRuleProperty("index", static_cast<int32_t>(copy->Index()));
  return copy;
}

int To3CollectionItem::FreeInstances() {
  To3Object* parent = parent_;
  if (!parent) return 0;
  auto* collection = dynamic_cast<To3Collection*>(parent);
  const TO3ClassRef item = GetItemClass();
  int freed = 0;
  // Walks the owner's children backwards, checking the count again, because a delete may remove
  // further children.
  for (int i = parent->ChildCount() - 1; i >= 0; --i) {
    if (i >= parent->ChildCount()) continue;
    To3Object* c = parent->GetChild(i);
    // With no item class every child is a candidate; otherwise it must derive from that class and
    // be named as the template or with "_entity" added.
    if (item.info && !c->InheritsFrom(*item.info)) continue;
    if (c->Name() != Name() && c->Name() != Name() + "_entity") continue;
    if (collection && collection->SelectedItem() == c) collection->SetSelectedItem(nullptr);
    delete c;
    ++freed;
  }
  return freed;
}

void To3CollectionItem::SetVisible(bool value) {
  To3CustomTemplate::SetVisible(value);
  if (!Visible() && ChildCount() > 0 && parent_) {
    const int freed = FreeInstances();
    // The notice is logged only when something was freed.
    if (freed > 0)
      O3Notice(kLogRules, "Collection " + parent_->Name() + " template " + Name() +
                              " hidden: " + std::to_string(freed) + " instances freed");
  }
}

void To3CollectionItem::WriteToStream(To3TreeWriter& writer) {
  To3CustomTemplate::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  // These three fields follow the base data in this order; ReadFromStream reads them back in the
  // same order.
  out.WriteBoolean(multiple_);
  WriteFilerString(out, image_name_);
  WriteFilerString(out, short_cut_);
}

void To3CollectionItem::ReadFromStream(To3TreeReader& reader) {
  To3CustomTemplate::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  multiple_ = in.ReadBoolean();
  image_name_ = in.ReadString();
  short_cut_ = in.ReadString();
}

void To3CollectionItem::SaveToXML(_xmlNode* element, bool dataMode) {
  To3CustomTemplate::SaveToXML(element, dataMode);
  o3xml::AddAttribute(element, "multiple", BooleanText(multiple_));
  o3xml::AddAttribute(element, "imagename", image_name_);
  o3xml::AddAttribute(element, "ShortCut", short_cut_);
}

void To3CollectionItem::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3CustomTemplate::LoadFromXML(tag, dataMode);
  // A missing or unreadable attribute leaves multiple off.
  multiple_ = TextToBooleanDef(o3xml::Attribute(tag, "multiple", "false"), false);
  image_name_ = o3xml::Attribute(tag, "imagename");
  short_cut_ = o3xml::Attribute(tag, "ShortCut");
}

bool To3CollectionItem::CanCreateInstance() const {
  // Self and every ancestor must be enabled.
  for (const To3Object* o = this; o; o = o->Parent())
    if (!o->Enabled()) return false;
  // A template with multiple set, or one without a parent, may always make an instance.
  if (multiple_ || !parent_) return true;
  for (const To3Object* c : parent_->Children())
    if (c->InheritsFrom(To3Entity::StaticClassInfo()) && c->Name() == Name()) return false;
  return true;
}

}  // namespace kuvo
