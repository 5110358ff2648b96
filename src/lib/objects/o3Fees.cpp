// Fee lines, the fee list and the fee grid panel.
#include "o3Fees.h"

#include <libxml/tree.h>

#include <cmath>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Pages.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {

using namespace o3xml;

double RoundReduction(double value) {
  // nearbyint rounds in the current mode, which is to nearest, ties to even.
  return std::nearbyint(value / 0.0001) * 0.0001;
}

namespace {

// These are every numeric fee attribute that CheckNumbers reads before a line is loaded. One bad
// value refuses the whole line.
constexpr const char* kFeeNumberAttributes[] = {"reduction", "quantity", "factor", "feeschedule", "amount"};

// "" reads as 0; a text that is not a number raises EConvertError.
double NumberAttribute(const TXMLTag& tag, const char* name) {
  // A missing or empty attribute counts as 0. Any other text must parse to a finite number, so
  // "inf" or "nan" text is refused as well. The error message quotes at most 64 characters of the
  // client's text.
  const std::string text = Attribute(tag, name);
  if (text.empty()) return 0;
  if (auto v = TryTextToFloat(text); v && std::isfinite(*v)) return *v;
  throw EConvertError("Fee attribute \"" + std::string(name) + "\": '" + CapClientText(text, 64) +
                      "' is not a valid floating point value");
}

bool BoolAttribute(const TXMLTag& tag, const char* name, bool def) {
  return TextToBooleanDef(Attribute(tag, name), def);
}

std::string NumberText(double value) { return FloatToDotText(value); }

}  // namespace

// ---- To3Fee ------------------------------------------------------------------------

const TO3PropertyTable& To3Fee::StaticPropertyTable() {
  using C = To3Fee;
  // Built once, on first use, and chained to To3Object's table. ValidAmount has no setter, so it
  // is read-only.
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3BooleanProperty<C, &C::Checked, &C::SetChecked>("Checked"),
          O3TextProperty<C, &C::Code, &C::SetCode>("Code"),
          O3TextProperty<C, &C::Description, &C::SetDescription>("Description"),
          O3FloatProperty<C, &C::Reduction, &C::SetReduction>("Reduction"),
          O3BooleanProperty<C, &C::FixedReduction, &C::SetFixedReduction>("FixedReduction"),
          O3FloatProperty<C, &C::Quantity, &C::SetQuantity>("Quantity"),
          O3FloatProperty<C, &C::FeeSchedule, &C::SetFeeSchedule>("FeeSchedule"),
          O3FloatProperty<C, &C::Amount, &C::SetAmount>("Amount"),
          O3BooleanProperty<C, &C::FeeReadOnly, &C::SetFeeReadOnly>("ReadOnly"),
          O3BooleanProperty<C, &C::CheckEditable, &C::SetCheckEditable>("CheckEditable"),
          O3BooleanProperty<C, &C::AmountEditable, &C::SetAmountEditable>("AmountEditable"),
          O3BooleanProperty<C, &C::Initial, &C::SetInitial>("Initial"),
          O3BooleanProperty<C, &C::Excluded, &C::SetExcluded>("Excluded"),
          O3BooleanProperty<C, &C::ValidAmount, nullptr>("ValidAmount"),
      });
  return table;
}

// Three cases. An unchecked line costs 0. With a fixed reduction, the reduction is an absolute
// amount per unit: schedule 100, reduction 20, quantity 2 gives 160. Otherwise the reduction is a
// fraction, and -1 counts as 0: 100 × 2 × (1 - 0.25) gives 150. Afterwards amount_ always takes
// the computed value.
void To3Fee::RecalculateAmount() {
  if (!checked_) {
    computed_amount_ = 0;
  } else if (fixed_reduction_) {
    computed_amount_ = (fee_schedule_ - reduction_) * quantity_;
  } else {
    const double r = reduction_ == -1 ? 0 : reduction_;
    computed_amount_ = fee_schedule_ * quantity_ * (1 - r);
  }
  amount_ = computed_amount_;
  SetModified(true);
}

// Like the other setters, an unchanged value returns early, with no recalculation and no rule
// notification.
void To3Fee::SetChecked(bool value) {
  if (value == checked_) return;
  checked_ = value;
  RecalculateAmount();
  NotifyRuleProperty("checked", value);
}

// Rule properties are keyed by a code padded to three characters: "7" becomes "007" and "42"
// becomes "042". Longer codes stay as they are. Nothing is bound while the line has no source
// template.
void To3Fee::SetCode(std::string_view code) {
  if (code == code_) return;
  code_.assign(code);
  if (!source_template_) return;
  std::string key = code_;
  if (key.size() == 1) key = "00" + key;
  else if (key.size() == 2) key = "0" + key;
  // A setter run below may free properties of the list (or the template):
  // work on a copy and skip what is gone meanwhile.
  const To3CustomTemplate::TCodeRuleProperties entries = source_template_->CodeRuleProperties();
  for (const auto& [entryCode, property] : entries) {
    // source_template_ is checked again on each pass, because a setter run in an earlier pass may
    // have freed the template. WatchedObjectGone then sets the pointer to nullptr.
    if (entryCode != key || !source_template_ || !source_template_->HoldsCodeRuleProperty(property)) continue;
    if (TertPropertyBase* existing = FindRuleProperty(property->PropertyName()))
      existing->SetLinked(property);
    else
      AddRuleProperty(property->PropertyName(), property);
    // The property now reports to this line. An existing property of the same name is linked to it
    // instead of being added a second time.
    property->SetBoundObject(this);
    // The line takes the rule's current value through its setter; a value
    // not known yet, or one the property cannot take, leaves the line's own.
    const std::string o3Property = property->MappedO3Property();
    const std::string text = property->ValueText();
    if (!o3Property.empty() && !text.empty()) {
      try {
        SetPropertyText(o3Property, text);
      } catch (const EConvertError&) {
      }
    }
    // The state becomes 1 even when the value was empty or was refused.
    property->SetState(1);
  }
}

// Unregisters from the old template before registering with the new one. This keeps exactly one
// watch, which WatchedObjectGone depends on to clear the pointer.
void To3Fee::SetSourceTemplate(To3FeeTemplate* tmpl) {
  if (source_template_) source_template_->RemoveWatcher(this);
  source_template_ = tmpl;
  if (tmpl) tmpl->AddWatcher(this);
}

void To3Fee::WatchedObjectGone(To3Object& object) {
  if (&object == source_template_) source_template_ = nullptr;
}

// Reduction goes back to 0 whenever the mode flips, because RecalculateAmount reads it as an
// absolute amount in one mode and as a fraction in the other.
void To3Fee::SetFixedReduction(bool value) {
  if (value == fixed_reduction_) return;
  reduction_ = 0;
  fixed_reduction_ = value;
  RecalculateAmount();
  NotifyRuleProperty("fixedreduction", value);
}

// reduction_assigned_ is set even when the value does not change, because FixQuantityForReduction
// tests it. The equality test compares the raw value, not the rounded one.
void To3Fee::SetReduction(double value) {
  reduction_assigned_ = true;
  if (value == reduction_) return;
  reduction_ = RoundReduction(value);
  RecalculateAmount();
  NotifyRuleProperty("reduction", Variant(reduction_));
}

// quantity_assigned_ is set even on an unchanged value. Once set, it stops FixQuantityForReduction
// from rescaling the quantity.
void To3Fee::SetQuantity(double value) {
  quantity_assigned_ = true;
  if (value == quantity_) return;
  quantity_ = value;
  RecalculateAmount();
  NotifyRuleProperty("quantity", Variant(quantity_));
}

void To3Fee::SetFeeSchedule(double value) {
  if (value == fee_schedule_) return;
  fee_schedule_ = value;
  RecalculateAmount();
  NotifyRuleProperty("feeschedule", Variant(fee_schedule_));
}

void To3Fee::SetAmount(double value) {
  if (value == amount_) return;
  amount_ = value;
  RecalculateAmount();
  NotifyRuleProperty("amount", Variant(amount_));
}

// Turning editing on replaces a reduction of -1 with 0 directly, without a recalculation or a rule
// notification.
void To3Fee::SetAmountEditable(bool value) {
  if (value == amount_editable_) return;
  amount_editable_ = value;
  if (value && reduction_ == -1) reduction_ = 0;
  NotifyRuleProperty("amounteditable", value);
}

void To3Fee::SetFeeReadOnly(bool value) {
  if (value == fee_read_only_) return;
  fee_read_only_ = value;
  NotifyRuleProperty("readonly", value);
}

void To3Fee::SetCheckEditable(bool value) {
  if (value == check_editable_) return;
  check_editable_ = value;
  NotifyRuleProperty("checkeditable", value);
}

void To3Fee::SetExcluded(bool value) {
  if (value == excluded_) return;
  excluded_ = value;
  NotifyRuleProperty("excluded", value);
}

// An unchecked line is always valid. A checked line is valid when its amount is within 0.0001 of
// the computed one. ReadFromStream assigns amount_ without recalculating, so the two can differ
// after a stream read.
bool To3Fee::ValidAmount() const { return !checked_ || std::fabs(computed_amount_ - amount_) <= 0.0001; }

// With a fixed reduction, a reduction of 0 gives the quantity, and otherwise the negated total
// reduction: 20 × 2 gives -40. As a fraction, quantity 2 with reduction 0.25 gives 1.5, and a
// negative reduction counts as 0, giving 2.
double To3Fee::Factor() const {
  if (fixed_reduction_) return reduction_ == 0 ? quantity_ : -(reduction_ * quantity_);
  return quantity_ - std::max(0.0, reduction_) * quantity_;
}

// Runs only for a line whose reduction was assigned but whose quantity was not. q / (1 - r) × r +
// q equals q / (1 - r), so q = 0.75 with r = 0.25 becomes 1. A reduction of exactly 1 leaves the
// quantity unchanged, but the amount is still recalculated.
void To3Fee::FixQuantityForReduction() {
  if (!reduction_assigned_ || quantity_assigned_) return;
  if (reduction_ != 1) quantity_ = quantity_ / (1 - reduction_) * reduction_ + quantity_;
  RecalculateAmount();
}

// ReadFromStream must read the fields in exactly this order.
void To3Fee::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  out.WriteBoolean(checked_);
  WriteFilerString(out, code_);
  WriteFilerString(out, description_);
  out.WriteBoolean(fixed_reduction_);
  out.WriteFloat(reduction_);
  out.WriteFloat(quantity_);
  out.WriteFloat(fee_schedule_);
  out.WriteFloat(amount_);
  out.WriteBoolean(fee_read_only_);
  out.WriteBoolean(check_editable_);
  out.WriteBoolean(amount_editable_);
  out.WriteBoolean(initial_);
  out.WriteBoolean(excluded_);
}

// Assigns the fields directly. No setter runs, so there is no recalculation, no rule notification
// and no rule binding for the code.
void To3Fee::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  checked_ = in.ReadBoolean();
  code_ = in.ReadString();
  description_ = in.ReadString();
  fixed_reduction_ = in.ReadBoolean();
  reduction_ = in.ReadFloat();
  quantity_ = in.ReadFloat();
  fee_schedule_ = in.ReadFloat();
  amount_ = in.ReadFloat();
  fee_read_only_ = in.ReadBoolean();
  check_editable_ = in.ReadBoolean();
  amount_editable_ = in.ReadBoolean();
  initial_ = in.ReadBoolean();
  excluded_ = in.ReadBoolean();
}

// "factor" is derived from reduction and quantity and is written only for data-mode loads.
// Excluded is not written.
void To3Fee::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  AddAttribute(element, "checked", BooleanText(checked_));
  AddAttribute(element, "code", code_);
  AddAttribute(element, "description", description_);
  AddAttribute(element, "fixedreduction", BooleanText(fixed_reduction_));
  AddAttribute(element, "reduction", NumberText(reduction_));
  AddAttribute(element, "quantity", NumberText(quantity_));
  AddAttribute(element, "factor", NumberText(Factor()));
  AddAttribute(element, "feeschedule", NumberText(fee_schedule_));
  AddAttribute(element, "amount", NumberText(amount_));
  // The structure form of the base wrote the object's own "readonly": the
  // line's flag takes its place, as an element holds a name once.
  SetAttribute(element, "readonly", BooleanText(fee_read_only_));
  AddAttribute(element, "checkeditable", BooleanText(check_editable_));
  AddAttribute(element, "amounteditable", BooleanText(amount_editable_));
  AddAttribute(element, "initial", BooleanText(initial_));
}

// Parses each numeric attribute only to raise EConvertError on the first one that is bad; the
// values are discarded.
void To3Fee::CheckNumbers(const TXMLTag& tag) {
  for (const char* name : kFeeNumberAttributes) NumberAttribute(tag, name);
}

// Code is set first so the line's rule properties are bound before the later setters send their
// notifications. Checked is always applied. The other values are applied when the fee list unlocks
// amounts, when there is no root, or when the load is not an import. A locked import only
// recalculates, and only when the root asks for that.
void To3Fee::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  CheckNumbers(tag);  // nothing changes for a line that cannot be read
  SetCode(Attribute(tag, "code"));
  if (!dataMode) To3Object::LoadFromXML(tag, false);
  SetChecked(BoolAttribute(tag, "checked", false));
  // The parent may not be a fee list. In that case only the root decides whether the values are
  // loaded.
  const auto* fees = dynamic_cast<const To3Fees*>(parent_);
  const bool recalculate = root_ && root_->RecalculateFeesOnLoad();
  if ((fees && fees->FeeAmountUnlocked()) || !root_ ||
      root_->LoadMode() != To3Application::TLoadMode::lmImport) {
    SetFixedReduction(BoolAttribute(tag, "fixedreduction", false));
    if (dataMode) {
      // A data-mode load takes the derived "factor" as the quantity. Only the reduction mode, the
      // schedule and the amount come with it.
      SetQuantity(NumberAttribute(tag, "factor"));
    } else {
      SetInitial(BoolAttribute(tag, "initial", false));
      description_ = Attribute(tag, "description");
      SetReduction(NumberAttribute(tag, "reduction"));
      SetFeeReadOnly(BoolAttribute(tag, "readonly", false));
      SetCheckEditable(BoolAttribute(tag, "checkeditable", true));
      SetAmountEditable(BoolAttribute(tag, "amounteditable", false));
      SetQuantity(NumberAttribute(tag, "quantity"));
    }
    // A negative factor becomes a fixed reduction: -40 becomes reduction 40 with quantity 1.
    if (quantity_ < 0) {
      SetFixedReduction(true);
      SetReduction(-quantity_);
      SetQuantity(1);
    }
    SetFeeSchedule(NumberAttribute(tag, "feeschedule"));
    // When the root recalculates fees on load, the stored "amount" is ignored and the formula
    // decides the amount.
    if (recalculate)
      RecalculateAmount();
    else
      SetAmount(NumberAttribute(tag, "amount"));
  } else if (recalculate) {
    RecalculateAmount();
  }
}

// ---- To3FeeTemplate --------------------------------------------------------------

const TO3PropertyTable& To3FeeTemplate::StaticPropertyTable() {
  using C = To3FeeTemplate;
  // Adds only Checked to the custom template's table.
  static const TO3PropertyTable table(&To3CustomTemplate::StaticPropertyTable(),
                                      {O3BooleanProperty<C, &C::Checked, &C::SetChecked>("Checked")});
  return table;
}

// The code rule properties follow the base data. ReadFromStream reads them back in the same order.
void To3FeeTemplate::WriteToStream(To3TreeWriter& writer) {
  To3CustomTemplate::WriteToStream(writer);
  WriteCodeRuleProperties(writer);
}

void To3FeeTemplate::ReadFromStream(To3TreeReader& reader) {
  To3CustomTemplate::ReadFromStream(reader);
  ReadCodeRuleProperties(reader);
  // The template is always visible after a stream read, whatever the base stored.
  visible_ = true;
}

// instanceRoot is ignored. A fee copy gets this template as its source before its rule properties
// are bound, so a later SetCode on the copy can find this template's code rule properties.
To3Object* To3FeeTemplate::Clone(To3Object* parent, To3Object*) {
  To3Object* copy = To3CustomTemplate::Clone(parent, nullptr);
  if (auto* fee = dynamic_cast<To3Fee*>(copy)) fee->SetSourceTemplate(this);
  BindRulePropertiesAfterClone(copy);
  return copy;
}

// ---- To3Fees ---------------------------------------------------------------------------

const TO3PropertyTable& To3Fees::StaticPropertyTable() {
  using C = To3Fees;
  static const TO3PropertyTable table(
      &To3CustomCollection::StaticPropertyTable(),
      {
          O3DateTimeProperty<C, &C::Date, &C::SetDate>("Date"),
          O3TextProperty<C, &C::Currency, &C::SetCurrency>("Currency"),
          O3FloatProperty<C, &C::AmountTotal, &C::SetAmountTotal>("AmountTotal"),
          O3BooleanProperty<C, &C::AmountEditable, &C::SetAmountEditable>("AmountEditable"),
          O3BooleanProperty<C, &C::UnChecked, &C::SetUnChecked>("UnChecked"),
          O3BooleanProperty<C, &C::Refresh, &C::SetRefresh>("Refresh"),
          O3BooleanProperty<C, &C::RefreshChanged, nullptr>("RefreshChanged"),
          O3BooleanProperty<C, &C::FeeAmountUnlocked, &C::SetFeeAmountUnlocked>("FeeAmountUnlocked"),
          O3FloatProperty<C, &C::RealAmountTotal, nullptr>("RealAmountTotal"),
      });
  return table;
}

// A zero date stands for today, with std::floor dropping the time of day. A fee manager, when
// present, reloads after each change.
void To3Fees::SetDate(TDateTime date) {
  if (date == 0) date = std::floor(Now());
  if (date == date_) return;
  date_ = date;
  if (manager_) manager_->Reload();
  NotifyRuleProperty("date", Variant(date_));
}

void To3Fees::SetCurrency(std::string_view currency) {
  if (currency == currency_) return;
  currency_.assign(currency);
  if (manager_) manager_->Reload();
  NotifyRuleProperty("currency", currency);
}

// Fires the property change before the rule notification.
void To3Fees::SetAmountTotal(double value) {
  if (value == amount_total_) return;
  amount_total_ = value;
  DoChange(this, kO3PropertyChanged);
  NotifyRuleProperty("amounttotal", Variant(value));
}

// Each fee line takes the same flag through its own setter, so each line sends its own
// notification.
void To3Fees::SetAmountEditable(bool value) {
  if (value == amount_editable_) return;
  amount_editable_ = value;
  for (To3Object* c : children_)
    if (auto* fee = dynamic_cast<To3Fee*>(c)) fee->SetAmountEditable(value);
  NotifyRuleProperty("amounteditable", value);
}

// Only turning the flag on acts. It unchecks every line, last first, over a copy of the child
// list, so changes the setters make to the children do not disturb the loop. Turning it off checks
// nothing back.
void To3Fees::SetUnChecked(bool value) {
  if (value == unchecked_) return;
  unchecked_ = value;
  if (value) {
    const std::vector<To3Object*> list = children_;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (auto* fee = dynamic_cast<To3Fee*>(*it)) fee->SetChecked(false);
  }
  NotifyRuleProperty("unchecked", value);
}

// RefreshChanged reads true only while the reload runs. If the reload throws, the flag is cleared
// and the error passes on, while refresh_ keeps the new value and no notification is sent. Only
// turning the flag on reloads.
void To3Fees::SetRefresh(bool value) {
  if (value == refresh_) return;
  refresh_ = value;
  refresh_changed_ = true;
  try {
    if (value && manager_) manager_->Reload();
  } catch (...) {
    refresh_changed_ = false;
    throw;
  }
  refresh_changed_ = false;
  NotifyRuleProperty("refresh", value);
}

// Sums Amount over the checked fee lines only. An empty list gives 0.
double To3Fees::RealAmountTotal() const {
  double total = 0;
  for (const To3Object* c : children_)
    if (const auto* fee = dynamic_cast<const To3Fee*>(c); fee && fee->Checked()) total += fee->Amount();
  return total;
}

// EListError when no template has this index. EConvertError when the template there is not a fee
// template.
To3FeeTemplate* To3Fees::GetFeeTemplate(int index) const {
  To3CustomTemplate* t = GetTemplate(index);
  if (!t) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  auto* fee = dynamic_cast<To3FeeTemplate*>(t);
  if (!fee) throw EConvertError("Invalid class typecast");
  return fee;
}

void To3Fees::SetAmountsAssigned(bool value) {
  for (To3Object* c : children_)
    if (auto* fee = dynamic_cast<To3Fee*>(c)) fee->SetAmountsAssigned(value);
}

// Rescales each line's quantity first, so the new total is taken from the amounts just
// recalculated.
void To3Fees::RecalculateAmounts() {
  for (To3Object* c : children_)
    if (auto* fee = dynamic_cast<To3Fee*>(c)) fee->FixQuantityForReduction();
  SetAmountTotal(RealAmountTotal());
}

// Needs template 0 and throws without one. Every validation child of the template is cloned into
// each fee line, working over copies of both child lists.
void To3Fees::CreateFeeValidations() {
  To3FeeTemplate* tmpl = GetFeeTemplate(0);
  const std::vector<To3Object*> fees = children_;
  for (To3Object* c : fees) {
    if (!dynamic_cast<To3Fee*>(c)) continue;
    const std::vector<To3Object*> sources = tmpl->Children();
    for (To3Object* v : sources)
      if (v->InheritsFrom(To3Validation::StaticClassInfo())) v->Clone(c, nullptr);
  }
}

// Drops the selection before the child goes, so selected_fee_ never points at a removed line.
void To3Fees::RemoveChild(To3Object* child) {
  if (child == selected_fee_) selected_fee_ = nullptr;
  To3CustomCollection::RemoveChild(child);
}

To3Object* To3Fees::FindInSelected(std::string_view name, bool recursive) {
  return selected_fee_ ? selected_fee_->FindByName(name, recursive) : nullptr;
}

// A "fee" tag, in any letter case, reuses the line with the same Code. An empty code matches a
// line whose Code is empty. With no such line, template 0 is cloned, and GetFeeTemplate throws
// when there is none.
To3Object* To3Fees::FindChildForXMLTag(const TXMLTag& tag) {
  if (LowerCase(tag.Name()) != "fee") return To3CustomCollection::FindChildForXMLTag(tag);
  const std::string_view names[] = {"Code"};
  const Variant values[] = {Variant(Attribute(tag, "code"))};
  if (To3Object* found = FindByProperties(To3Fee::StaticClassInfo(), names, values)) return found;
  return GetFeeTemplate(0)->Clone(this, nullptr);
}

// Unlike FindChildForXMLTag, this does not throw when there is no template: it returns true with a
// null source.
bool To3Fees::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  if (LowerCase(tag.Name()) != "fee") return false;
  const std::string_view names[] = {"Code"};
  const Variant values[] = {Variant(Attribute(tag, "code"))};
  if (FindByProperties(To3Fee::StaticClassInfo(), names, values)) return false;
  source = TemplateCount() > 0 ? GetTemplate(0) : nullptr;
  return true;
}

// The selected line is searched first, so its controls win over same-named ones elsewhere in the
// list.
To3Object* To3Fees::FindByControlName(std::string_view controlName) {
  if (selected_fee_)
    if (To3Object* found = selected_fee_->FindByControlName(controlName)) return found;
  return To3CustomCollection::FindByControlName(controlName);
}

// Writes the live total of the checked lines, not amount_total_. ReadFromStream stores that value
// into amount_total_.
void To3Fees::WriteToStream(To3TreeWriter& writer) {
  To3CustomCollection::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  out.WriteDate(date_);
  WriteFilerString(out, currency_);
  out.WriteFloat(RealAmountTotal());
  out.WriteBoolean(amount_editable_);
  out.WriteBoolean(refresh_);
}

void To3Fees::ReadFromStream(To3TreeReader& reader) {
  To3CustomCollection::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  date_ = reader.ReadDate();
  currency_ = in.ReadString();
  amount_total_ = in.ReadFloat();
  amount_editable_ = in.ReadBoolean();
  refresh_ = in.ReadBoolean();
}

// A zero date is written as an empty attribute. On load that reads as invalid, which SetDate turns
// into today.
void To3Fees::SaveToXML(_xmlNode* element, bool dataMode) {
  To3CustomCollection::SaveToXML(element, dataMode);
  AddAttribute(element, "date", date_ == 0 ? std::string() : DateToDotText(date_));
  AddAttribute(element, "currency", currency_);
  AddAttribute(element, "amounttotal", NumberText(RealAmountTotal()));
  AddAttribute(element, "amounteditable", BooleanText(amount_editable_));
}

// The date is skipped when fees are recalculated on load. The unlock flag is set before the base
// load, so each fee's LoadFromXML sees it through FeeAmountUnlocked. An unreadable total becomes
// 0.
void To3Fees::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  // Every line is checked before any is read: a list that cannot be read
  // leaves the fee list as it was.
  for (int i = 0; i < tag.GetChildCount(); ++i) {
    const TXMLBaseTag* node = tag.GetChild(i);
    if (node->Kind() != TXMLNodeKind::Tag) continue;
    const auto& child = static_cast<const TXMLTag&>(*node);
    if (SameText(child.Name(), "fee")) To3Fee::CheckNumbers(child);
  }
  if (!(root_ && root_->RecalculateFeesOnLoad())) {
    const std::string date = Attribute(tag, "date");
    SetDate(IsDotDateValid(date) ? DotTextToDate(date) : 0);
  }
  fee_amount_unlocked_ = BoolAttribute(tag, "fee-amounts-unlocked", false);
  To3CustomCollection::LoadFromXML(tag, dataMode);
  SetCurrency(Attribute(tag, "currency"));
  const auto total = TryTextToFloat(Attribute(tag, "amounttotal"));
  SetAmountTotal(total && std::isfinite(*total) ? *total : 0);
  SetAmountEditable(BoolAttribute(tag, "amounteditable", false));
}

// ---- To3FeesCollection --------------------------------------------------------------

namespace {
// These names are in enum ordinal order. Streams and XML store the names, and EnumOrFirst maps
// them back to values.
constexpr std::string_view kFilterNames[] = {"ffAll", "ffInitial", "ffSelected"};
constexpr std::string_view kSearchNames[] = {"fstCode", "fstDescription", "fstNone"};
// Index i names the attribute for controls_[i], both when saving and when loading.
constexpr const char* kControlAttributes[] = {"collectioncontrol", "filtercontrol",       "datecontrol",
                                              "searchcombocontrol", "searcheditcontrol", "searchbuttoncontrol",
                                              "totalcontrol"};

// A name or an ordinal; the first value when neither matches.
template <class E, size_t N>
E EnumOrFirst(const std::string_view (&names)[N], std::string_view text) {
  // Matches a name in any letter case first, then an ordinal: "2" gives the third value. Empty,
  // unknown or out-of-range text such as "5" gives the first value.
  for (size_t i = 0; i < N; ++i)
    if (SameText(names[i], text)) return static_cast<E>(i);
  if (auto n = TryStrToInt(text); n && *n >= 0 && static_cast<size_t>(*n) < N) return static_cast<E>(*n);
  return static_cast<E>(0);
}
}  // namespace

// The two enums are published through their name tables. All the other properties have no setter,
// so they are read-only.
const TO3PropertyTable& To3FeesCollection::StaticPropertyTable() {
  using C = To3FeesCollection;
  static const TO3PropertyTable table(
      &To3ControlPanel::StaticPropertyTable(),
      {
          O3EnumProperty<C, &C::FeesFilter, &C::SetFeesFilter, kFilterNames>("FeesFilter"),
          O3EnumProperty<C, &C::FeeSearchType, &C::SetFeeSearchType, kSearchNames>("FeeSearchType"),
          O3TextProperty<C, &C::DBCursor, nullptr>("DBCursor"),
          O3TextProperty<C, &C::Currency, nullptr>("Currency"),
          O3TextProperty<C, &C::CollectionControl, nullptr>("CollectionControl"),
          O3TextProperty<C, &C::FilterControl, nullptr>("FilterControl"),
          O3TextProperty<C, &C::DateControl, nullptr>("DateControl"),
          O3TextProperty<C, &C::SearchComboControl, nullptr>("SearchComboControl"),
          O3TextProperty<C, &C::SearchEditControl, nullptr>("SearchEditControl"),
          O3TextProperty<C, &C::SearchButtonControl, nullptr>("SearchButtonControl"),
          O3TextProperty<C, &C::TotalControl, nullptr>("TotalControl"),
      });
  return table;
}

// The enums are written as names, so a stream read through EnumOrFirst turns an unknown name into
// the first value.
void To3FeesCollection::WriteToStream(To3TreeWriter& writer) {
  To3ControlPanel::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  for (const std::string& c : controls_) WriteFilerString(out, c);
  WriteFilerString(out, kFilterNames[static_cast<size_t>(fees_filter_)]);
  WriteFilerString(out, kSearchNames[static_cast<size_t>(fee_search_type_)]);
  WriteFilerString(out, db_cursor_);
  WriteFilerString(out, currency_);
}

void To3FeesCollection::ReadFromStream(To3TreeReader& reader) {
  To3ControlPanel::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  for (std::string& c : controls_) c = in.ReadString();
  fees_filter_ = EnumOrFirst<TFeeFilter>(kFilterNames, in.ReadString());
  fee_search_type_ = EnumOrFirst<TFeeSearchType>(kSearchNames, in.ReadString());
  db_cursor_ = in.ReadString();
  currency_ = in.ReadString();
}

void To3FeesCollection::SaveToXML(_xmlNode* element, bool dataMode) {
  To3ControlPanel::SaveToXML(element, dataMode);
  for (int i = 0; i < kControlCount; ++i) AddAttribute(element, kControlAttributes[i], controls_[i]);
  AddAttribute(element, "feesfilter", std::string(kFilterNames[static_cast<size_t>(fees_filter_)]));
  AddAttribute(element, "feesearchtype", std::string(kSearchNames[static_cast<size_t>(fee_search_type_)]));
  AddAttribute(element, "dbcursor", db_cursor_);
  AddAttribute(element, "currency", currency_);
}

// A data-mode load leaves the panel's settings as they were after the base load. A missing
// currency falls back to "EUR".
void To3FeesCollection::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3ControlPanel::LoadFromXML(tag, dataMode);
  if (dataMode) return;
  for (int i = 0; i < kControlCount; ++i) controls_[i] = Attribute(tag, kControlAttributes[i]);
  fees_filter_ = EnumOrFirst<TFeeFilter>(kFilterNames, Attribute(tag, "feesfilter"));
  fee_search_type_ = EnumOrFirst<TFeeSearchType>(kSearchNames, Attribute(tag, "feesearchtype"));
  db_cursor_ = Attribute(tag, "dbcursor");
  currency_ = Attribute(tag, "currency", "EUR");
}

}  // namespace kuvo
