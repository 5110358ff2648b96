// Designated states: state lists with the joint "CH/LI" entry, the summary
// lists' counts, and the states and country panels.
#include "o3States.h"

#include <libxml/tree.h>

#include <functional>
#include <vector>

#include "Errors.h"
#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {

using namespace o3xml;

namespace {

// The code a merged list gives its single state for the pair CH and LI: MergeStates renames CH to
// it and frees LI, and reading a states list from XML splits it back into two entries.
constexpr std::string_view kJoint = "CH/LI";

// Calls f for every field of text split at single spaces.
template <class F>
void ForEachField(std::string_view text, F&& f) {
  // Splits at every single space, so a run of spaces, a leading or a trailing space each yield an
  // empty field, and empty text yields one empty field. Example: " CH  DE " gives "", "CH", "",
  // "DE", "". Callers therefore skip empty fields or never match them.
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    f(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return;
    start = space + 1;
  }
}

// Removes the first " code " (whole code, ignoring case) from text.
void RemoveFramedCode(std::string& text, std::string_view code) {
  // Each space is tried as the left frame: the character code.size() + 1 further on must also be a
  // space, and the text between must equal code. Erasing code.size() + 2 characters takes both
  // frame spaces, so the other entries stay framed. Example: removing "FR" from " DE  FR " matches
  // at the space at 4, and erase(4, 4) leaves " DE ".
  for (size_t at = 0; (at = text.find(' ', at)) != std::string::npos; ++at) {
    if (at + code.size() + 1 < text.size() + 0 && text[at + code.size() + 1] == ' ' &&
        SameText(std::string_view(text).substr(at + 1, code.size()), code)) {
      text.erase(at, code.size() + 2);
      return;
    }
  }
}

// The states of list's subtree in search order: each child's subtree before
// the child.
void CollectStates(To3Object* object, std::vector<To3State*>& out, int depth) {
  // Depth past kMaxTreeDepth ends the walk, which bounds the recursion. Every descendant is
  // visited, nested lists included, so FindState returns a deeper state before a direct child with
  // the same code.
  if (depth > kMaxTreeDepth) return;
  for (To3Object* c : object->Children()) {
    CollectStates(c, out, depth + 1);
    if (auto* s = dynamic_cast<To3State*>(c)) out.push_back(s);
  }
}

// The states lists of the subtree, in the same order and with the same depth limit as
// CollectStates.
void CollectLists(To3Object* object, std::vector<To3StatesList*>& out, int depth) {
  if (depth > kMaxTreeDepth) return;
  for (To3Object* c : object->Children()) {
    CollectLists(c, out, depth + 1);
    if (auto* l = dynamic_cast<To3StatesList*>(c)) out.push_back(l);
  }
}

}  // namespace

// An empty code would match the empty fields ForEachField yields for leading or doubled spaces,
// hence the early false. Case is ignored; once a match is found, the remaining fields are still
// visited but no longer compared.
bool StateCodeListHolds(std::string_view codes, std::string_view code) {
  if (code.empty()) return false;
  bool found = false;
  ForEachField(codes, [&](std::string_view field) {
    if (!found && SameText(field, code)) found = true;
  });
  return found;
}

// ---- To3CountryPanel -----------------------------------------------------------------

const TO3PropertyTable& To3CountryPanel::StaticPropertyTable() {
  using C = To3CountryPanel;
  // Built on the first call and chained to the control panel's table, so these three text
  // properties come in addition to the inherited ones.
  static const TO3PropertyTable table(
      &To3ControlPanel::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::CountryControl, &C::SetCountryControl>("CountryControl"),
          O3TextProperty<C, &C::RegionControl, &C::SetRegionControl>("RegionControl"),
          O3TextProperty<C, &C::RegionCaptionControl, &C::SetRegionCaptionControl>("RegionCaptionControl"),
      });
  return table;
}

// Fields follow the base panel's in the order ReadFromStream reads them back; changing one side
// alone shifts every later field.
void To3CountryPanel::WriteToStream(To3TreeWriter& writer) {
  To3ControlPanel::WriteToStream(writer);
  WriteFilerString(writer.Writer(), country_control_);
  WriteFilerString(writer.Writer(), region_control_);
  WriteFilerString(writer.Writer(), region_caption_control_);
}

void To3CountryPanel::ReadFromStream(To3TreeReader& reader) {
  To3ControlPanel::ReadFromStream(reader);
  country_control_ = reader.Reader().ReadString();
  region_control_ = reader.Reader().ReadString();
  region_caption_control_ = reader.Reader().ReadString();
}

void To3CountryPanel::SaveToXML(_xmlNode* element, bool dataMode) {
  To3ControlPanel::SaveToXML(element, dataMode);
  AddAttribute(element, "countrycontrol", country_control_);
  AddAttribute(element, "regioncontrol", region_control_);
  AddAttribute(element, "regioncaptioncontrol", region_caption_control_);
}

void To3CountryPanel::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3ControlPanel::LoadFromXML(tag, dataMode);
  // In data mode only the base panel's data is loaded, and the control names keep their values.
  if (dataMode) return;
  country_control_ = Attribute(tag, "countrycontrol");
  region_control_ = Attribute(tag, "regioncontrol");
  region_caption_control_ = Attribute(tag, "regioncaptioncontrol");
}

// ---- To3StatesPanel --------------------------------------------------------------------

namespace {
// XML attribute names for controls_, position i naming controls_[i]; the stream writes controls_
// in the same index order, so an entry is added or moved in both places together.
constexpr const char* kPanelControls[] = {"statescontrol",       "selectedcontrol", "fewstatescontrol",
                                          "allstatescontrol",    "distributioncontrol",
                                          "summarycontrol",      "listcontrol"};
}  // namespace

const TO3PropertyTable& To3StatesPanel::StaticPropertyTable() {
  using C = To3StatesPanel;
  // Every property but DefaultChecked is listed without a setter.
  static const TO3PropertyTable table(
      &To3ControlPanel::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::DBCursor, nullptr>("DBCursor"),
          O3IntegerProperty<C, &C::StatesType, nullptr>("StatesType"),
          O3IntegerProperty<C, &C::StatesMaxCount, nullptr>("StatesMaxCount"),
          O3IntegerProperty<C, &C::MinItemsCount, nullptr>("MinItemsCount"),
          O3BooleanProperty<C, &C::AllStates, nullptr>("AllStates"),
          O3BooleanProperty<C, &C::DefaultChecked, &C::SetDefaultChecked>("DefaultChecked"),
          O3TextProperty<C, &C::RelatedCollection, nullptr>("RelatedCollection"),
          O3TextProperty<C, &C::StatesControl, nullptr>("StatesControl"),
          O3TextProperty<C, &C::SelectedControl, nullptr>("SelectedControl"),
          O3TextProperty<C, &C::FewStatesControl, nullptr>("FewStatesControl"),
          O3TextProperty<C, &C::AllStatesControl, nullptr>("AllStatesControl"),
          O3TextProperty<C, &C::DistributionControl, nullptr>("DistributionControl"),
          O3TextProperty<C, &C::SummaryControl, nullptr>("SummaryControl"),
          O3TextProperty<C, &C::ListControl, nullptr>("ListControl"),
      });
  return table;
}

void To3StatesPanel::SetDefaultChecked(bool value) {
  // Returning on an unchanged value keeps the rule property from hearing a value it already has.
  if (value == default_checked_) return;
  default_checked_ = value;
  NotifyRuleProperty("defaultchecked", value);
}

// The field order is the record layout ReadFromStream depends on: base panel, cursor, three
// integers, the AllStates flag, related collection, each control name in index order, then
// DefaultChecked last.
void To3StatesPanel::WriteToStream(To3TreeWriter& writer) {
  To3ControlPanel::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  WriteFilerString(out, db_cursor_);
  out.WriteInteger(states_type_);
  out.WriteInteger(states_max_count_);
  out.WriteInteger(min_items_count_);
  out.WriteBoolean(all_states_);
  WriteFilerString(out, related_collection_);
  for (const std::string& c : controls_) WriteFilerString(out, c);
  out.WriteBoolean(default_checked_);
}

void To3StatesPanel::ReadFromStream(To3TreeReader& reader) {
  To3ControlPanel::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  db_cursor_ = in.ReadString();
  states_type_ = in.ReadInteger();
  states_max_count_ = in.ReadInteger();
  min_items_count_ = in.ReadInteger();
  all_states_ = in.ReadBoolean();
  related_collection_ = in.ReadString();
  for (std::string& c : controls_) c = in.ReadString();
  default_checked_ = in.ReadBoolean();
}

void To3StatesPanel::SaveToXML(_xmlNode* element, bool dataMode) {
  To3ControlPanel::SaveToXML(element, dataMode);
  AddAttribute(element, "dbcursor", db_cursor_);
  // Numbers are saved as decimal text, which LoadFromXML reads back with StrToIntDef.
  AddAttribute(element, "statestype", std::to_string(states_type_));
  AddAttribute(element, "statesmaxcount", std::to_string(states_max_count_));
  AddAttribute(element, "minitemscount", std::to_string(min_items_count_));
  AddAttribute(element, "allstates", BooleanText(all_states_));
  AddAttribute(element, "relatedcollection", related_collection_);
  for (int i = 0; i < kControlCount; ++i) AddAttribute(element, kPanelControls[i], controls_[i]);
}

void To3StatesPanel::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3ControlPanel::LoadFromXML(tag, dataMode);
  db_cursor_ = Attribute(tag, "dbcursor");
  // A missing or non-numeric attribute gives 0, and an unreadable allstates gives false, so a
  // sparse element resets these fields instead of keeping them. Unlike the country panel, data
  // mode reads them too.
  states_type_ = StrToIntDef(Attribute(tag, "statestype"), 0);
  states_max_count_ = StrToIntDef(Attribute(tag, "statesmaxcount"), 0);
  min_items_count_ = StrToIntDef(Attribute(tag, "minitemscount"), 0);
  all_states_ = TextToBooleanDef(Attribute(tag, "allstates"), false);
  related_collection_ = Attribute(tag, "relatedcollection");
  for (int i = 0; i < kControlCount; ++i) controls_[i] = Attribute(tag, kPanelControls[i]);
}

// ---- To3State -----------------------------------------------------------------------------

const TO3PropertyTable& To3State::StaticPropertyTable() {
  using C = To3State;
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::StateCode, &C::SetStateCode>("StateCode"),
          O3BooleanProperty<C, &C::Checked, &C::SetChecked>("Checked"),
      });
  return table;
}

// The code precedes the flag, as ReadFromStream expects.
void To3State::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  WriteFilerString(writer.Writer(), state_code_);
  writer.Writer().WriteBoolean(checked_);
}

void To3State::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  state_code_ = reader.Reader().ReadString();
  checked_ = reader.Reader().ReadBoolean();
}

void To3State::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  AddAttribute(element, "statecode", state_code_);
  AddAttribute(element, "checked", BooleanText(checked_));
}

void To3State::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Object::LoadFromXML(tag, dataMode);
  state_code_ = Attribute(tag, "statecode");
  // The code is assigned directly, but the flag goes through SetChecked, so what SetChecked does
  // on a change also runs on load; a missing or unreadable checked attribute unchecks the state.
  SetChecked(TextToBooleanDef(Attribute(tag, "checked"), false));
}

// ---- To3StatesList -----------------------------------------------------------------------

const TO3PropertyTable& To3StatesList::StaticPropertyTable() {
  using C = To3StatesList;
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3IntegerProperty<C, &C::StatesID, &C::SetStatesID>("StatesID"),
          O3IntegerProperty<C, &C::StatesType, &C::SetStatesType>("StatesType"),
          O3BooleanProperty<C, &C::AllStates, &C::SetAllStates>("AllStates"),
          O3IntegerProperty<C, &C::CheckedCount, &C::SetCheckedCount>("CheckedCount"),
          O3BooleanProperty<C, &C::IsStatesListEmpty, &C::SetIsStatesListEmpty>("IsStatesListEmpty"),
          O3BooleanProperty<C, &C::Overlaps, &C::SetOverlaps>("Overlaps"),
          O3BooleanProperty<C, &C::DifferentApplicants, &C::SetDifferentApplicants>("DifferentApplicants"),
          O3BooleanProperty<C, &C::AllStatesChecked, &C::SetAllStatesChecked>("AllStatesChecked"),
          O3TextProperty<C, &C::IsNonExisitingState, &C::SetIsNonExisitingState>("IsNonExisitingState"),
      });
  return table;
}

// Each generated setter returns on an unchanged value, else stores it and notifies the rule
// property under the name given, which is not always the published property's name in lower case
// (SetOverlaps notifies "is_overlaps").
#define KUVO_STATES_SETTER(Method, field, rule, Type)   \
  void To3StatesList::Method(Type value) {              \
    if (value == field) return;                         \
    field = value;                                      \
    NotifyRuleProperty(rule, value);                    \
  }
KUVO_STATES_SETTER(SetStatesID, states_id_, "statesid", int32_t)
KUVO_STATES_SETTER(SetStatesType, states_type_, "states_type", int32_t)
KUVO_STATES_SETTER(SetAllStates, all_states_, "allstates", bool)
KUVO_STATES_SETTER(SetAllStatesChecked, all_states_checked_, "allstateschecked", bool)
KUVO_STATES_SETTER(SetIsStatesListEmpty, is_states_list_empty_, "is_states_list_empty", bool)
KUVO_STATES_SETTER(SetOverlaps, overlaps_, "is_overlaps", bool)
KUVO_STATES_SETTER(SetDifferentApplicants, different_applicants_, "different_applicants", bool)
#undef KUVO_STATES_SETTER

void To3StatesList::SetIsNonExisitingState(std::string_view value) {
  // The same pattern as the generated setters, for text: nothing is stored or notified when the
  // value is unchanged.
  if (value == is_non_existing_state_) return;
  is_non_existing_state_.assign(value);
  NotifyRuleProperty("is_non_existing_state", value);
}

To3State* To3StatesList::FindState(std::string_view code) {
  // An empty code finds nothing. Otherwise the whole subtree is searched in CollectStates order
  // with case ignored, and the first match wins.
  if (code.empty()) return nullptr;
  std::vector<To3State*> states;
  CollectStates(this, states, 0);
  for (To3State* s : states)
    if (SameText(s->StateCode(), code)) return s;
  return nullptr;
}

// Toggles one state by code and keeps three records in step: the state's CheckCount, the list's
// checked_count_, and checked_codes_, whose framed entries mark codes with a positive count.
// listed is read before any change. A summary list counts a code once however many times it is
// checked, and it unchecks the code only when that count falls to zero.
void To3StatesList::CheckState(std::string_view code, bool checked) {
  if (To3State* s = FindState(code)) {
    const bool listed = StateCodeListHolds(checked_codes_, code);
    // Example on a summary list with DE unlisted at count 0: checking makes the count 1, raises
    // checked_count_ and appends " DE "; checking again makes 2 and leaves checked_count_ alone;
    // the first uncheck leaves 1 with DE still checked; the second gives 0, lowers checked_count_,
    // unchecks DE and removes its entry.
    if (checked) {
      s->SetCheckCount(s->CheckCount() + 1);
      if (!IsSummary() || !listed) ++checked_count_;
      s->SetChecked(true);
    } else {
      if (s->CheckCount() > 0) s->SetCheckCount(s->CheckCount() - 1);
      // A non-summary list lowers checked_count_ and unchecks the state on every uncheck; a
      // summary list does so only once the count is zero.
      if (!IsSummary()) {
        --checked_count_;
        s->SetChecked(false);
      } else if (s->CheckCount() == 0) {
        --checked_count_;
        s->SetChecked(false);
      }
    }
    // Entries follow the count, not the Checked flag: an entry is dropped when the count reaches
    // zero, and added, framed by spaces, when the count first becomes positive.
    if (listed && s->CheckCount() == 0)
      RemoveFramedCode(checked_codes_, code);
    else if (!listed && s->CheckCount() > 0)
      checked_codes_ += " " + std::string(code) + " ";
  }
  // Sent even when no state has the code, in which case checked_count_ is unchanged.
  NotifyRuleProperty("checked_count", checked_count_);
}

// Applies checked to every state of the subtree and rebuilds checked_codes_ from scratch. With
// counted, each state moves checked_count_; without it, only a state whose Checked flag differs
// from checked does. Unchecking never takes the total below zero. codes names the states whose
// count is not raised when checking, and the only ones whose count drops when unchecking.
void To3StatesList::CheckAll(bool checked, std::string_view codes, bool counted) {
  checked_codes_.clear();
  std::vector<To3State*> states;
  CollectStates(this, states, 0);
  for (To3State* s : states) {
    if (checked) {
      if (counted || !s->Checked()) ++checked_count_;
    } else if ((counted || s->Checked()) && checked_count_ > 0) {
      --checked_count_;
    }
    const bool given = StateCodeListHolds(codes, s->StateCode());
    if (checked && !given) s->SetCheckCount(s->CheckCount() + 1);
    if (!checked && s->CheckCount() > 0 && given) s->SetCheckCount(s->CheckCount() - 1);
    // An uncounted call on a non-summary list sets Checked straight from checked; otherwise
    // Checked follows the count, so a state with a positive count stays checked.
    s->SetChecked(!counted && !IsSummary() ? checked : s->CheckCount() > 0);
    // Only states with a positive count get an entry, which keeps checked_codes_ in step with the
    // counts as CheckState does.
    if (s->CheckCount() > 0) checked_codes_ += " " + s->StateCode() + " ";
  }
  NotifyRuleProperty("checked_count", checked_count_);
}

void To3StatesList::CheckAllStates(bool checked, std::string_view codes) { CheckAll(checked, codes, false); }
void To3StatesList::CheckAllStatesCounted(bool checked, std::string_view codes) { CheckAll(checked, codes, true); }

// Records the direct child states after a load. Each code other than CH and LI joins state_codes_
// once, space-led (for example " DE FR"). Each checked state is counted into checked_codes_ and
// checked_count_, which add to their current values and are not reset. Then CH and LI are joined
// into one state.
void To3StatesList::MergeStates() {
  To3State* ch = nullptr;
  To3State* li = nullptr;
  const std::vector<To3Object*> children = children_;
  const auto count = [this](To3State* s) {
    checked_codes_ += " " + s->StateCode() + " ";
    // Only a non-summary list sets the count here; for summary lists, Recount sets the counts.
    if (!IsSummary()) s->SetCheckCount(1);
    ++checked_count_;
  };
  for (To3Object* c : children) {
    auto* s = dynamic_cast<To3State*>(c);
    if (!s) continue;
    if (s->StateCode() == "CH") {
      ch = s;
      continue;
    }
    if (s->StateCode() == "LI") {
      li = s;
      continue;
    }
    if (!StateCodeListHolds(state_codes_, s->StateCode())) state_codes_ += " " + s->StateCode();
    if (s->Checked()) count(s);
  }
  // With only one of the pair present nothing more happens, and that state is neither added to
  // state_codes_ nor counted.
  if (!ch || !li) return;
  ch->SetStateCode(kJoint);
  // LI's own checked flag goes with it; only CH's flag decides whether the joint state is counted.
  delete li;  // takes itself out of the list
  if (!StateCodeListHolds(state_codes_, kJoint)) state_codes_ += " " + std::string(kJoint);
  if (ch->Checked()) count(ch);
}

// The second argument is ignored, and the base clone receives nullptr for it.
To3Object* To3StatesList::Clone(To3Object* parent, To3Object*) {
  To3Object* copy = To3Object::Clone(parent, nullptr);
  BindRulePropertiesAfterClone(copy);
  return copy;
}

To3Object* To3StatesList::FindChildForXMLTag(const TXMLTag& tag) {
  // A state element (tag name compared in lower case) reuses the state with the same code. Failing
  // that, a new To3State named "state" is adopted, which is exactly the case MakesChildForXMLTag
  // reports as a made child.
  if (LowerCase(tag.Name()) != "state") return To3Object::FindChildForXMLTag(tag);
  if (To3State* s = FindState(Attribute(tag, "statecode"))) return s;
  std::unique_ptr<To3Object> made = CreateObjectByClassName("To3State");
  made->SetName("state");
  return Adopt(std::move(made));
}

bool To3StatesList::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  // Must agree with FindChildForXMLTag: true only for a state element whose code finds no state,
  // and with no template to copy, so source is nullptr.
  source = nullptr;
  return LowerCase(tag.Name()) == "state" && !FindState(Attribute(tag, "statecode"));
}

// Only these three fields are streamed; codes, counts and the joint state are rebuilt after
// reading by the deferred MergeStates, and by Recount when a To3States collection reads the list.
void To3StatesList::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  writer.Writer().WriteInteger(states_id_);
  writer.Writer().WriteInteger(states_type_);
  writer.Writer().WriteBoolean(all_states_);
}

void To3StatesList::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  states_id_ = reader.Reader().ReadInteger();
  states_type_ = reader.Reader().ReadInteger();
  all_states_ = reader.Reader().ReadBoolean();
  // The merge frees "LI": later records of the stream may still name it.
  reader.Defer([this] { MergeStates(); });
}

// After the base object has saved, each child state element whose code is exactly "CH/LI" (a
// case-sensitive match) is split: the element becomes CH, and a deep copy appended to the list
// element becomes LI with id child_counter_ + 1. The saved XML thus lists CH and LI separately,
// and LoadFromXML's MergeStates joins them again.
void To3StatesList::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  AddAttribute(element, "statesid", std::to_string(states_id_));
  AddAttribute(element, "statestype", std::to_string(states_type_));
  AddAttribute(element, "allstates", BooleanText(all_states_));
  std::vector<xmlNodePtr> joint;
  for (xmlNodePtr n = element->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || !xmlStrEqual(n->name, BAD_CAST "state")) continue;
    xmlChar* code = xmlGetProp(n, BAD_CAST "statecode");
    if (code && xmlStrEqual(code, BAD_CAST "CH/LI")) joint.push_back(n);
    xmlFree(code);
  }
  for (xmlNodePtr n : joint) {
    xmlNodePtr copy = xmlDocCopyNode(n, n->doc, 1);
    // xmlDocCopyNode returns null on failure, which is reported here as an allocation failure.
    if (!copy) throw std::bad_alloc();
    SetAttribute(n, "statecode", "CH");
    SetAttribute(copy, "statecode", "LI");
    SetAttribute(copy, "id", std::to_string(child_counter_ + 1));
    xmlAddChild(element, copy);
  }
}

void To3StatesList::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  if (dataMode) CheckAllStates(false, checked_codes_);
  To3Object::LoadFromXML(tag, dataMode);
  // The setters notify only on change; MergeStates then rebuilds codes and counts from the loaded
  // children, and checked_count_ is announced afterwards whether or not it changed.
  SetStatesID(StrToIntDef(Attribute(tag, "statesid"), 0));
  SetStatesType(StrToIntDef(Attribute(tag, "statestype"), 0));
  SetAllStates(TextToBooleanDef(Attribute(tag, "allstates"), false));
  MergeStates();
  NotifyRuleProperty("checked_count", checked_count_);
}

// As in To3StatesList::Clone, the second argument is ignored and the copy's rule properties are
// bound after cloning.
To3Object* To3StatesTemplate::Clone(To3Object* parent, To3Object*) {
  To3Object* copy = To3CustomTemplate::Clone(parent, nullptr);
  BindRulePropertiesAfterClone(copy);
  return copy;
}

// ---- To3States ----------------------------------------------------------------------------

const TO3PropertyTable& To3States::StaticPropertyTable() {
  using C = To3States;
  static const TO3PropertyTable table(&To3CustomCollection::StaticPropertyTable(),
                                      {O3DateTimeProperty<C, &C::StatesDate, &C::SetStatesDate>("StatesDate")});
  return table;
}

// On a change, the data source hears kO3DataSourceChanged before the rule property gets the date;
// an equal date triggers neither.
void To3States::SetStatesDate(TDateTime date) {
  if (date == states_date_) return;
  states_date_ = date;
  DoChange(this, kO3DataSourceChanged);
  NotifyRuleProperty("states_date", Variant::Date(date));
}

// Throws instead of returning nullptr: EListError for an index without a template, EConvertError
// for a template of another class.
To3StatesTemplate* To3States::GetStatesTemplate(int index) const {
  To3CustomTemplate* t = GetTemplate(index);
  if (!t) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  auto* states = dynamic_cast<To3StatesTemplate*>(t);
  if (!states) throw EConvertError("Invalid class typecast");
  return states;
}

// Recomputes the CheckCount of each state of every summary list in the subtree from how many lists
// check its code. Example: with summary codes " DE FR" and two direct lists of its StatesType
// whose checked codes are " DE  FR " and " DE ", the joined text counts DE 2 and FR 1. Only
// CheckCount is set; Checked and checked_count_ keep their values.
void To3States::Recount() {
  std::vector<To3StatesList*> lists;
  CollectLists(this, lists, 0);
  for (To3StatesList* m : lists) {
    if (!m->IsSummary()) continue;
    std::vector<std::pair<std::string, int>> table;
    // The leading space of state_codes_ adds an empty entry to the table, which the matching below
    // skips.
    ForEachField(m->StateCodes(), [&](std::string_view f) { table.emplace_back(std::string(f), 0); });
    std::string t;
    bool any = false;
    for (To3Object* c : children_) {
      auto* l = dynamic_cast<To3StatesList*>(c);
      // Only direct children of this collection take part, and only those of the summary's
      // StatesType with a positive StatesID.
      if (!l || l->StatesType() != m->StatesType() || l->StatesID() <= 0) continue;
      t += l->CheckedCodes();
      any = true;
    }
    // With no such list, the summary's own checked codes are counted instead.
    if (!any) t = m->CheckedCodes();
    ForEachField(t, [&](std::string_view f) {
      // Empty fields come from the doubled spaces between joined entries; a code missing from the
      // table is ignored.
      if (f.empty()) return;
      for (auto& e : table)
        if (SameText(e.first, f)) {
          ++e.second;
          return;
        }
    });
    for (To3Object* c : m->Children()) {
      auto* s = dynamic_cast<To3State*>(c);
      if (!s) continue;
      for (auto& e : table)
        if (!e.first.empty() && SameText(e.first, s->StateCode())) {
          s->SetCheckCount(e.second);
          break;
        }
    }
  }
}

// A states-list element makes a list (or two, with its joint state's
// second entry): counted as one entry cloned from the first template.
bool To3States::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  if (LowerCase(tag.Name()) != "stateslist") return false;
  // The first template is the source when there is one, else nullptr; the tag name is compared in
  // lower case.
  source = TemplateCount() > 0 ? GetTemplate(0) : nullptr;
  return true;
}

To3Object* To3States::FindChildForXMLTag(const TXMLTag& tag) {
  // A states-list element first goes to the summary list of the same StatesType, compared as
  // decimal text with the statestype attribute. Without one, a list is cloned from the first
  // template, and GetStatesTemplate throws when there is none.
  if (LowerCase(tag.Name()) != "stateslist") return To3CustomCollection::FindChildForXMLTag(tag);
  const std::string type = Attribute(tag, "statestype");
  To3StatesList* list = nullptr;
  std::vector<To3StatesList*> lists;
  CollectLists(this, lists, 0);
  for (To3StatesList* l : lists)
    if (l->IsSummary() && SameText(std::to_string(l->StatesType()), type)) {
      list = l;
      break;
    }
  if (!list) list = dynamic_cast<To3StatesList*>(GetStatesTemplate(0)->Clone(this, nullptr));
  if (!list) throw EReadError("The states template does not make state lists");
  // Any statesid text other than "0" makes the result a further clone of that list.
  if (Attribute(tag, "statesid") != "0") list = static_cast<To3StatesList*>(list->Clone(this, nullptr));
  // A joint state is split back into CH and an added LI clone, so the element's separate CH and LI
  // entries each find their state; the list's LoadFromXML joins them again through MergeStates.
  if (To3State* joint = list->FindState(kJoint)) {
    auto* li = static_cast<To3State*>(joint->Clone(list, nullptr));
    joint->SetStateCode("CH");
    li->SetStateCode("LI");
  }
  return list;
}

// The date precedes the collection's own record, matching ReadFromStream.
void To3States::WriteToStream(To3TreeWriter& writer) {
  writer.Writer().WriteDate(states_date_);
  To3CustomCollection::WriteToStream(writer);
}

void To3States::ReadFromStream(To3TreeReader& reader) {
  // SetStatesDate notifies only on a changed date; counts are recomputed only after the whole
  // collection has been read.
  SetStatesDate(reader.ReadDate());
  To3CustomCollection::ReadFromStream(reader);
  Recount();
}

void To3States::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  // Counts are recomputed once the whole collection has loaded, since each summary count depends
  // on every list.
  To3CustomCollection::LoadFromXML(tag, dataMode);
  Recount();
}

}  // namespace kuvo
