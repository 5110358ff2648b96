// Pages and forms, validation messages, notes, grid columns and combo boxes.
#include "o3Pages.h"

#include <libxml/tree.h>

#include <algorithm>

#include "Errors.h"
#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {

using namespace o3xml;

// Any other text gives false, so "2" is false here, while TextToBooleanDef would give true.
bool TextToBool(std::string_view text) { return SameText(text, "TRUE") || text == "1"; }

To3Object* FindChildByName(const To3Object* parent, std::string_view name) {
  // A null parent gives nullptr; when several children share a name ignoring case, the first in
  // child order wins.
  if (!parent) return nullptr;
  for (To3Object* c : parent->Children())
    if (SameText(c->Name(), name)) return c;
  return nullptr;
}

// ---- To3Page ---------------------------------------------------------------------

const TO3PropertyTable& To3Page::StaticPropertyTable() {
  using C = To3Page;
  // Built once on first call and chained to the To3Control table; writes to PageIndex by name go
  // through SetPageIndex, so they re-sort too.
  static const TO3PropertyTable table(&To3Control::StaticPropertyTable(),
                                      {O3IntegerProperty<C, &C::PageIndex, &C::SetPageIndex>("PageIndex")});
  return table;
}

void To3Page::SetPageIndex(int32_t value) {
  // An unchanged index returns early, which avoids a needless sort of the parent's children.
  if (value == page_index_) return;
  page_index_ = value;
  // With no parent, only the stored index changes; nothing is sorted until the next real change.
  if (!parent_) return;
  auto& list = ChildList(*parent_);
  // The whole child list is sorted, not only this page: pages by index, then every non-page child.
  // Stable sorting keeps equal-index pages and the non-page children in their current order, e.g.
  // [Edit, P2, P0] becomes [P0, P2, Edit].
  std::stable_sort(list.begin(), list.end(), [](To3Object* a, To3Object* b) {
    auto* pa = dynamic_cast<To3Page*>(a);
    auto* pb = dynamic_cast<To3Page*>(b);
    if (pa && pb) return pa->page_index_ < pb->page_index_;
    return pa != nullptr && pb == nullptr;  // pages before other children
  });
}

void To3Page::SetName(std::string_view name) {
  To3Control::SetName(name);
  // Copies name_ as the base SetName left it, not the argument, so the resource name follows any
  // change the base makes.
  resource_name_ = name_;
}

void To3Page::WriteToStream(To3TreeWriter& writer) {
  To3Control::WriteToStream(writer);
  // ReadFromStream reads the base fields, then the index, then the resource name, so this write
  // order must stay the same.
  writer.Writer().WriteInteger(page_index_);
  WriteFilerString(writer.Writer(), resource_name_);
}

void To3Page::ReadFromStream(To3TreeReader& reader) {
  To3Control::ReadFromStream(reader);
  page_index_ = reader.Reader().ReadInteger();
  resource_name_ = reader.Reader().ReadString();
}

void To3Page::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Control::SaveToXML(element, dataMode);
  AddAttribute(element, "pageindex", std::to_string(page_index_));
  AddAttribute(element, "resourcename", resource_name_);
}

void To3Page::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Control::LoadFromXML(tag, dataMode);
  // In data mode only the base fields load; the page index and resource name keep their current
  // values, although SaveToXML writes them in both modes.
  if (dataMode) return;
  // A missing or non-numeric attribute gives 0, not the member default of -1.
  page_index_ = StrToIntDef(Attribute(tag, "pageindex"), 0);
  resource_name_ = Attribute(tag, "resourcename");
}

int To3Pages::GetVisiblePageCount() const {
  int n = 0;
  for (const To3Object* c : children_)
    if (&c->ClassInfo() == &To3Page::StaticClassInfo() && c->Visible()) ++n;
  return n;
}

// ---- To3Form ---------------------------------------------------------------------

void To3Form::SetName(std::string_view name) {
  To3Control::SetName(name);
  resource_name_ = name_;
}

void To3Form::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Control::SaveToXML(element, dataMode);
  AddAttribute(element, "resourcename", resource_name_);
}

void To3Form::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Control::LoadFromXML(tag, dataMode);
  // Unlike To3Page, the resource name loads in data mode as well.
  resource_name_ = Attribute(tag, "resourcename");
}

// ---- To3Validation ---------------------------------------------------------------

namespace {
// The order must match TValidationLevel's ordinals; the Level property uses this same array for
// its value names.
constexpr std::string_view kLevelNames[] = {"vlGreen", "vlYellow", "vlRed"};
}  // namespace

std::string_view ValidationLevelName(TValidationLevel level) {
  // An out-of-range ordinal is clamped to the last name, e.g. a level holding 7 gives "vlRed".
  return kLevelNames[std::min<size_t>(static_cast<size_t>(level), 2)];
}

TValidationLevel ValidationLevelFromText(std::string_view text) {
  // Names match ignoring case; after that an ordinal 0..2 is accepted. "1" gives vlYellow, while
  // "5" or "red" fall through to vlGreen.
  for (size_t i = 0; i < std::size(kLevelNames); ++i)
    if (SameText(kLevelNames[i], text)) return static_cast<TValidationLevel>(i);
  if (auto n = TryStrToInt(text); n && *n >= 0 && *n <= 2) return static_cast<TValidationLevel>(*n);
  return TValidationLevel::vlGreen;
}

const TO3PropertyTable& To3Validation::StaticPropertyTable() {
  using C = To3Validation;
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::Message, &C::SetMessage>("Message"),
          O3EnumProperty<C, &C::Level, &C::SetLevel, kLevelNames>("Level"),
          O3TextProperty<C, &C::PageName, &C::SetPageName>("PageName"),
          O3TextProperty<C, &C::ValidationId, &C::SetValidationId>("ValidationId"),
          O3BooleanProperty<C, &C::GUIValidation, &C::SetGUIValidation>("GUIValidation"),
      });
  return table;
}

To3Object* To3Validation::FindContainer() const {
  // While the tree is being torn down, no container is searched for.
  if (TreeBeingDestroyed()) return nullptr;
  // The walk goes up to the root, and FindByClass then searches from there, so a container
  // anywhere in the tree can be found.
  To3Object* top = const_cast<To3Validation*>(this);
  while (top->Parent()) top = top->Parent();
  To3Object* container = top->FindByClass(To3Validations::StaticClassInfo());
  return container == this ? nullptr : container;
}

void To3Validation::BeforeFree() {
  // Runs once: freed with an ancestor, BeforeFree is called before the chain is cut and again from
  // the destructor. The flag keeps the container found while the chain was whole.
  if (container_known_) return;
  container_known_ = true;
  container_ = FindContainer();
  // Watching makes the container's own destruction call WatchedObjectGone, which clears
  // container_, so the destructor never reaches a freed container.
  if (container_) container_->AddWatcher(this);
}

void To3Validation::WatchedObjectGone(To3Object& object) {
  if (&object == container_) container_ = nullptr;
}

To3Validation::~To3Validation() {
  BeforeFree();  // deleted itself: the chain is still whole
  // The base destruction below takes this object out of its parent first.
  change_event_ = nullptr;
  FreeChildren();
  TellWatchers();
  ReleaseRuleProperties();
  if (parent_) parent_->RemoveChild(this);
  if (To3Object* container = container_) {
    // container_ is copied and cleared first, and the watch is removed, so the container keeps no
    // pointer to this object before DoChange runs.
    container_ = nullptr;
    container->RemoveWatcher(this);
    container->DoChange(container, kO3PropertyChanged);
  }
}

void To3Validation::SetMessage(std::string_view text) {
  // Equal text returns early, so no rule-property notification is sent for an unchanged message.
  if (text == message_) return;
  message_.assign(text);
  NotifyRuleProperty("message", text);
}

void To3Validation::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  WriteFilerString(out, message_);
  // The level is stored by name, not ordinal; reading it back through ValidationLevelFromText
  // turns an unknown name into vlGreen.
  WriteFilerString(out, ValidationLevelName(level_));
  WriteFilerString(out, page_name_);
  WriteFilerString(out, validation_id_);
  out.WriteBoolean(gui_validation_);
}

void To3Validation::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  message_ = in.ReadString();
  level_ = ValidationLevelFromText(in.ReadString());
  page_name_ = in.ReadString();
  validation_id_ = in.ReadString();
  gui_validation_ = in.ReadBoolean();
}

void To3Validation::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  AddAttribute(element, "message", message_);
  AddAttribute(element, "level", std::string(ValidationLevelName(level_)));
  AddAttribute(element, "pagename", page_name_);
  AddAttribute(element, "validationid", validation_id_);
  AddAttribute(element, "gui-validation", BooleanText(gui_validation_));
}

void To3Validation::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Object::LoadFromXML(tag, dataMode);
  // Only the message goes through its setter and so notifies; the other fields are assigned
  // directly.
  SetMessage(Attribute(tag, "message"));
  level_ = ValidationLevelFromText(Attribute(tag, "level"));
  page_name_ = Attribute(tag, "pagename");
  validation_id_ = Attribute(tag, "validationid");
  // A missing or unrecognised value gives false; "1" and "0" are also accepted.
  gui_validation_ = TextToBooleanDef(Attribute(tag, "gui-validation"), false);
}

// ---- To3Note ---------------------------------------------------------------------

const TO3PropertyTable& To3Note::StaticPropertyTable() {
  using C = To3Note;
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::Author, &C::SetAuthor>("Author"),
          O3TextProperty<C, &C::Subject, &C::SetSubject>("Subject"),
          O3TextProperty<C, &C::NoteText, &C::SetNoteText>("NoteText"),
          O3DateTimeProperty<C, &C::NoteDate, &C::SetNoteDate>("NoteDate"),
      });
  return table;
}

void To3Note::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  // This order (subject, author, text, date) differs from the property table but must match
  // ReadFromStream.
  WriteFilerString(out, subject_);
  WriteFilerString(out, author_);
  WriteFilerString(out, note_text_);
  out.WriteDate(note_date_);
}

void To3Note::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  subject_ = in.ReadString();
  author_ = in.ReadString();
  note_text_ = in.ReadString();
  note_date_ = reader.ReadDate();
}

void To3Note::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  AddAttribute(element, "subject", subject_);
  AddAttribute(element, "author", author_);
  AddAttribute(element, "notetext", note_text_);
  // A zero date is written as the fixed text "18991230", not through DateToYMDText.
  AddAttribute(element, "notedate", note_date_ == 0 ? std::string("18991230") : DateToYMDText(note_date_));
}

void To3Note::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Object::LoadFromXML(tag, dataMode);
  subject_ = Attribute(tag, "subject");
  author_ = Attribute(tag, "author");
  note_text_ = Attribute(tag, "notetext");
  const std::string date = Attribute(tag, "notedate");
  // A missing or empty "notedate" leaves the current date unchanged.
  if (date.empty()) return;
  const auto part = [&date](size_t from, size_t count) -> int {
    // Each part's start is clamped to the text length, and a part that is not a number throws,
    // e.g. "12345x78" gives "5x" for the month.
    const std::string_view text = std::string_view(date).substr(std::min(from, date.size()), count);
    auto n = TryStrToInt(text);
    if (!n) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    return *n;
  };
  note_date_ = EncodeDate(part(0, 4), part(4, 2), part(6, 2));
}

To3Object* To3Notes::FindChildForXMLTag(const TXMLTag& tag) {
  // Tag names are lowered before comparing, so "NOTE" and "Note" also make a new note; other tags
  // use the base lookup.
  if (LowerCase(tag.Name()) != "note") return To3Object::FindChildForXMLTag(tag);
  // Each "note" tag makes a fresh note named "note", so repeated tags never merge into one child;
  // Adopt takes ownership and returns the raw pointer.
  std::unique_ptr<To3Object> note = CreateObjectByClassName("To3Note");
  note->SetName("note");
  return Adopt(std::move(note));
}

bool To3Notes::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  // No existing object serves as a source; the result only tells whether this tag makes a child.
  source = nullptr;
  return LowerCase(tag.Name()) == "note";
}

// ---- To3GridColumn ------------------------------------------------------------------

void To3GridColumn::SetName(std::string_view name) {
  To3CustomTemplate::SetName(name);
  // The base name is set first; the control name is then always cleared.
  SetControlName("");
}

// ---- To3Combobox ---------------------------------------------------------------------

const TO3PropertyTable& To3Combobox::StaticPropertyTable() {
  using C = To3Combobox;
  static const TO3PropertyTable table(
      &To3Field::StaticPropertyTable(),
      {O3TextProperty<C, &C::CollectionName, &C::SetCollectionName>("CollectionName")});
  return table;
}

// Leaving the listener list here keeps the collection from calling back into a destroyed combo
// box.
To3Combobox::~To3Combobox() { Unregister(); }

void To3Combobox::Unregister() {
  // There is nothing to do when the combo box was never registered or CollectionGone already
  // cleared the pointer.
  if (!registered_collection_) return;
  auto& list = registered_collection_->Listeners();
  const std::string key = name_ + listener_suffix_;
  // Matching both the key and this pointer removes only this combo box's own entry, and only the
  // first such entry.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key && e.second == this; });
  if (it != list.end()) list.erase(it);
  registered_collection_ = nullptr;
}

void To3Combobox::CollectionGone(To3Collection* collection) {
  // Both pointers are checked, since they usually refer to the same collection.
  if (registered_collection_ == collection) registered_collection_ = nullptr;
  if (source_collection_ == collection) source_collection_ = nullptr;
}

void To3Combobox::SetCollectionName(std::string_view name) {
  // Unregistering first keeps re-registration from leaving a second entry in any collection's
  // list.
  Unregister();
  collection_name_.assign(name);
  if (root_ && !collection_name_.empty()) {
    if (auto* found = dynamic_cast<To3Collection*>(root_->FindByName(collection_name_, true)))
      source_collection_ = found;
  }
  // With no source collection, the combo box stays unregistered and its items are left as they
  // were.
  if (!source_collection_) return;
  auto& list = source_collection_->Listeners();
  const auto taken = [&list](const std::string& key) {
    return std::any_of(list.begin(), list.end(), [&key](const auto& e) { return e.first == key; });
  };
  // The lowest free number is taken: with "cb0" and "cb1" already listening, a combo box named
  // "cb" registers as "cb2".
  for (int i = 0;; ++i) {
    listener_suffix_ = std::to_string(i);
    if (!taken(name_ + listener_suffix_)) break;
  }
  list.emplace_back(name_ + listener_suffix_, this);
  registered_collection_ = source_collection_;
  // The database cursor is cleared and the items are rebuilt from the new source.
  SetDBCursor("");
  RefreshItems(this, false);
}

namespace {

void CollectContents(const To3Object* collection, std::vector<std::string>& items, int depth) {
  // The depth limit stops recursion through very deep or cyclic nesting. Nested collections are
  // expanded in child order at their position; children that are neither collections nor entities
  // are skipped.
  if (depth > kMaxTreeDepth) return;
  for (const To3Object* c : collection->Children()) {
    if (c->InheritsFrom(To3Collection::StaticClassInfo()))
      CollectContents(c, items, depth + 1);
    else if (c->InheritsFrom(To3Entity::StaticClassInfo()))
      items.push_back(c->Content());
  }
}

}  // namespace

void To3Combobox::RefreshItems(To3Object*, bool) {
  // Both arguments are ignored; the list is rebuilt from scratch, and the change is signalled even
  // when no source is set.
  items_.clear();
  if (source_collection_) CollectContents(source_collection_, items_, 0);
  DoChange(this, kO3AfterAddChild);
}

void To3Combobox::WriteToStream(To3TreeWriter& writer) {
  To3Field::WriteToStream(writer);
  // ReadFromStream reads the suffix and then the name, so this order must match.
  WriteFilerString(writer.Writer(), listener_suffix_);
  WriteFilerString(writer.Writer(), collection_name_);
}

void To3Combobox::ReadFromStream(To3TreeReader& reader) {
  To3Field::ReadFromStream(reader);
  listener_suffix_ = reader.Reader().ReadString();
  collection_name_ = reader.Reader().ReadString();
}

void To3Combobox::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Field::SaveToXML(element, dataMode);
  AddAttribute(element, "collectionname", collection_name_);
}

void To3Combobox::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Field::LoadFromXML(tag, dataMode);
  // Loading goes through SetCollectionName, so loading from XML also registers the combo box and
  // fills its items.
  SetCollectionName(Attribute(tag, "collectionname"));
}

}  // namespace kuvo
