/*
 * Implements the property tables, setters, tree-stream and XML input/output of the control
 * objects. Each field setter stores its value and passes it to the rule property of a fixed key;
 * data-source and relation changes also raise DoChange. A field and a To3DBRelation keep a two-way
 * link: SetDBRelation moves the field between relations' field lists, and the destructors of both
 * sides clear the link. XML has a structure form and a data form, chosen by dataMode, and only the
 * data form writes values, dates, sequences and ids.
 */
#include "o3Control.h"

#include <libxml/tree.h>

#include "DateUtils.h"
#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3DbRelation.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {

using namespace o3xml;

const TO3PropertyTable& To3Control::StaticPropertyTable() {
  using C = To3Control;
  // Built once on first call and chained to the To3Object table as its parent, so a control lists
  // the base properties together with ControlName and ControlType.
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::ControlName, &C::SetControlName>("ControlName"),
          O3TextProperty<C, &C::ControlType, &C::SetControlType>("ControlType"),
      });
  return table;
}

// ---- To3Field --------------------------------------------------------------------

const TO3PropertyTable& To3Field::StaticPropertyTable() {
  using C = To3Field;
  // Same pattern one level down: the To3Control table is the parent, so a field also carries
  // ControlName and ControlType.
  static const TO3PropertyTable table(
      &To3Control::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::DBCursor, &C::SetDBCursor>("DBCursor"),
          O3TextProperty<C, &C::DBField, &C::SetDBField>("DBField"),
          O3TextProperty<C, &C::DBRelation, &C::SetDBRelation>("DBRelation"),
          O3BooleanProperty<C, &C::RefreshOnChangeItem, &C::SetRefreshOnChangeItem>("RefreshOnChangeItem"),
          O3BooleanProperty<C, &C::AllEvents, &C::SetAllEvents>("AllEvents"),
          O3TextProperty<C, &C::InputMode, &C::SetInputMode>("InputMode"),
          O3BooleanProperty<C, &C::Mandatory, &C::SetMandatory>("Mandatory"),
          O3IntegerProperty<C, &C::MaxLength, &C::SetMaxLength>("MaxLength"),
          O3TextProperty<C, &C::Mask, &C::SetMask>("Mask"),
      });
  return table;
}

// Without this the relation's field list would keep a pointer to the freed field.
To3Field::~To3Field() { UnlinkRelation(); }

void To3Field::UnlinkRelation() {
  // RemoveRelatedField erases only the first entry holding this field.
  if (linked_relation_) linked_relation_->RemoveRelatedField(this);
  linked_relation_ = nullptr;
}

void To3Field::SetDBCursor(std::string_view name) {
  // An unchanged name returns here, so neither the rule property nor the change listeners hear of
  // it.
  if (name == db_cursor_) return;
  db_cursor_.assign(name);
  NotifyRuleProperty("table", name);
  DoChange(this, kO3DataSourceChanged);
}

void To3Field::SetDBField(std::string_view name) {
  if (name == db_field_) return;
  db_field_.assign(name);
  NotifyRuleProperty("field", name);
  DoChange(this, kO3DataSourceChanged);
}

namespace {

// Searches the tree under root for a To3DBRelation whose Name property equals name; a null root,
// or no match, gives null.
To3DBRelation* FindRelation(To3Object* root, std::string_view name) {
  if (!root) return nullptr;
  const std::string_view names[] = {"Name"};
  const Variant values[] = {Variant(name)};
  return static_cast<To3DBRelation*>(root->FindByProperties(To3DBRelation::StaticClassInfo(), names, values));
}

}  // namespace

void To3Field::SetDBRelation(std::string_view name) {
  if (name == db_relation_) return;
  // Copied because name may view text that the clear and assignments below change.
  const std::string newName(name);
  // The cursor is cleared whenever the relation name actually changes, even when no relation of
  // the new name exists.
  db_cursor_.clear();
  // Removal by the stored name, then by the stored pointer, so the field leaves both the relation
  // that now has the old name and the one linked last.
  if (To3DBRelation* old = FindRelation(root_, db_relation_)) old->RemoveRelatedField(this);
  // The relation linked last may have been renamed meanwhile.
  UnlinkRelation();
  db_relation_ = newName;
  // With no relation of the new name, db_relation_ still keeps the name but the field stays
  // unlinked.
  if (To3DBRelation* relation = FindRelation(root_, newName)) {
    relation->AddRelatedField(this);
    linked_relation_ = relation;
  }
  NotifyRuleProperty("relation", std::string_view(newName));
  DoChange(this, kO3RelationChanged);
}

void To3Field::SetAllEvents(bool value) {
  // Unlike the three data-source setters, this one and those below notify on every call, even with
  // an unchanged value.
  all_events_ = value;
  NotifyRuleProperty("all_events", value);
}

void To3Field::SetInputMode(std::string_view mode) {
  input_mode_.assign(mode);
  NotifyRuleProperty("inputmode", mode);
}

void To3Field::SetMandatory(bool value) {
  mandatory_ = value;
  NotifyRuleProperty("mandatory", value);
}

void To3Field::SetMaxLength(int32_t length) {
  max_length_ = length;
  NotifyRuleProperty("maxlength", length);
}

void To3Field::SetMask(std::string_view mask) {
  mask_.assign(mask);
  NotifyRuleProperty("mask", mask);
}

void To3Field::SetContent(std::string_view text) { To3Control::SetContent(text); }
void To3Field::SetControlType(std::string_view type) { To3Control::SetControlType(type); }

// Order: base record, five strings, three booleans, one integer; ReadFromStream must read them in
// exactly this order.
void To3Field::WriteToStream(To3TreeWriter& writer) {
  To3Control::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  WriteFilerString(out, db_cursor_);
  WriteFilerString(out, db_field_);
  WriteFilerString(out, db_relation_);
  WriteFilerString(out, input_mode_);
  WriteFilerString(out, mask_);
  out.WriteBoolean(refresh_on_change_item_);
  out.WriteBoolean(all_events_);
  out.WriteBoolean(mandatory_);
  out.WriteInteger(max_length_);
}

void To3Field::ReadFromStream(To3TreeReader& reader) {
  To3Control::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  // Reading through the setters notifies the rule properties; refresh_on_change_item_ is assigned
  // directly and notifies nothing.
  SetDBCursor(in.ReadString());
  SetDBField(in.ReadString());
  SetDBRelation(in.ReadString());
  SetInputMode(in.ReadString());
  SetMask(in.ReadString());
  refresh_on_change_item_ = in.ReadBoolean();
  SetAllEvents(in.ReadBoolean());
  SetMandatory(in.ReadBoolean());
  SetMaxLength(in.ReadInteger());
}

bool To3Field::IsDateEdit(bool ignoreCase) const {
  return ignoreCase ? SameText(control_type_, "Te3_DateEdit") : control_type_ == "Te3_DateEdit";
}

void To3Field::SaveToXML(_xmlNode* element, bool dataMode) {
  if (!dataMode) {
    To3Control::SaveToXML(element, false);
    AddAttribute(element, "dbcursor", db_cursor_);
    // Upper-cased so the control-type match ignores case; refreshonchangeitem is written only for
    // the two combo-box types.
    const std::string type = UpperCase(control_type_);
    if (type == "TE3_CCOMBOBOX" || type == "TE3_COMBOBOX")
      AddAttribute(element, "refreshonchangeitem", BooleanText(refresh_on_change_item_));
    return;
  }
  if (!IsDateEdit(true)) {
    To3Control::SaveToXML(element, true);
  } else if (const std::string value = GetValue(); !value.empty()) {
    AddText(element, DateToYMDText(DotTextToDate(value)));
  }
  if (SameText(control_type_, "Te3_CComboBox") || SameText(control_type_, "Te3_Label"))
    AddAttribute(element, "content", content_);
}

// A date edit's element holds the date as YYYYMMDD; a line end alone (the
// simple model gives a lone LF as CR LF) clears it; anything else is the
// zero date.
void To3Field::LoadDateFromXML(const TXMLTag& tag) {
  const std::string text = tag.GetValue();
  if (text == "\n" || text == "\r\n") {
    SetValue("");
  } else if (IsYMDDateValid(text)) {
    SetValue(DateToDotText(YMDTextToDate(text)));
  } else {
    SetValue(DateToDotText(0));
  }
}

void To3Field::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  if (!dataMode) {
    To3Control::LoadFromXML(tag, false);
    SetDBCursor(Attribute(tag, "dbcursor"));
    // A missing attribute reads as "false", so a structure load always resets this flag.
    refresh_on_change_item_ = TextToBooleanDef(Attribute(tag, "refreshonchangeitem", "false"), false);
    return;
  }
  if (!IsDateEdit(false)) {
    To3Control::LoadFromXML(tag, true);
  } else {
    TDepthGuard guard(true, tag.Name());
    LoadDateFromXML(tag);
  }
  // An empty or missing content attribute leaves the current content untouched.
  if (const std::string content = Attribute(tag, "content"); !content.empty()) SetContent(content);
}

// ---- To3RadioButton ---------------------------------------------------------------

void To3RadioButton::SetValue(std::string_view text) {
  To3Field::SetValue(text);
  // Only the exact text "true" clears the siblings; the siblings get "false", so their own
  // SetValue returns here without recursing.
  if (!parent_ || GetValue() != "true") return;
  // A copy of the child list, so the loop keeps working if a sibling's SetValue changes the
  // parent's children.
  const std::vector<To3Object*> siblings = parent_->Children();
  for (To3Object* s : siblings) {
    if (s == this || !s->InheritsFrom(To3RadioButton::StaticClassInfo())) continue;
    if (s->GetValue() == "true") s->SetValue("false");
  }
}

// ---- To3Entity ----------------------------------------------------------------------

void To3Entity::SaveToXML(_xmlNode* element, bool dataMode) {
  if (dataMode) {
    // The 1-based position among entity siblings, counting up to and including this one: with
    // children [field, entity A, entity B], B gets sequence 2; an entity without a parent gets 1.
    int sequence = 1;
    if (parent_) {
      sequence = 0;
      for (To3Object* c : parent_->Children()) {
        if (c->InheritsFrom(To3Entity::StaticClassInfo())) ++sequence;
        if (c == this) break;
      }
    }
    AddAttribute(element, "sequence", std::to_string(sequence));
    AddAttribute(element, "id", std::to_string(id_));
  }
  To3Control::SaveToXML(element, dataMode);
}

void To3Entity::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Control::LoadFromXML(tag, dataMode);
  if (!dataMode) return;
  // A missing or non-numeric id leaves id_ unchanged.
  if (auto id = TryStrToInt(Attribute(tag, "id"))) id_ = *id;
}

void To3Entity::SaveToXMLFile(To3Object& object, const std::string& fileName) {
  SaveObjectXmlDoc(object, object.Name(), true).SaveToFile(fileName);
}

void To3Entity::LoadFromXMLFile(To3Object& object, const std::string& fileName) {
  // Returns silently unless the object is an instance inside a collection.
  if (!object.Parent() || !object.Parent()->InheritsFrom(To3Collection::StaticClassInfo())) return;
  std::unique_ptr<TXMLSimpleDocument> doc = LoadSimpleXML(fileName);
  if (!doc->Root()) return;
  // The depth check runs on the whole document before any of it is applied to the object.
  CheckXmlDepth(*doc->Root());
  object.LoadFromXML(*doc->Root(), true);
}

}  // namespace kuvo
