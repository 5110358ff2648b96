// The application root: construction, header properties, references into
// the tree, path expressions and the root's tree-stream record.
#include "o3Application.h"

#include <array>

#include "StrUtils.h"
#include "o3Classes.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3Stream.h"

namespace kuvo {

namespace {

// In the same order as the enumerators of TLoadMode.
constexpr std::array<std::string_view, 4> kLoadModeNames = {"lmImport", "lmNew", "lmTemplate", "lmDraft"};

}  // namespace

const TO3PropertyTable& To3Application::StaticPropertyTable() {
  using C = To3Application;
  // A function-local static, built on the first call and chained to the base class's table;
  // DestroyTree has no setter, so that property is read-only.
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::WorkDir, &C::SetWorkDir>("WorkDir"),
          O3BooleanProperty<C, &C::DemoVersion, &C::SetDemoVersion>("DemoVersion"),
          O3TextProperty<C, &C::FormType, &C::SetFormType>("FormType"),
          O3TextProperty<C, &C::Localize, &C::SetLocalize>("Localize"),
          O3TextProperty<C, &C::FormBuild, &C::SetFormBuild>("FormBuild"),
          O3TextProperty<C, &C::FormTypeInt, &C::SetFormTypeInt>("FormTypeInt"),
          O3TextProperty<C, &C::FormCode, &C::SetFormCode>("FormCode"),
          O3TextProperty<C, &C::FormVersion, &C::SetFormVersion>("FormVersion"),
          O3TextProperty<C, &C::SoftwareName, &C::SetSoftwareName>("SoftwareName"),
          O3TextProperty<C, &C::SoftwareVersion, &C::SetSoftwareVersion>("SoftwareVersion"),
          O3TextProperty<C, &C::ReferenceNumber, &C::SetReferenceNumber>("ReferenceNumber"),
          O3TextProperty<C, &C::Language, &C::SetLanguage>("Language"),
          O3TextProperty<C, &C::ProceedingsLanguage, &C::SetProceedingsLanguage>("ProceedingsLanguage"),
          O3TextProperty<C, &C::CountryOfInstallation, &C::SetCountryOfInstallation>("CountryOfInstallation"),
          O3DateTimeProperty<C, &C::DateProduced, &C::SetDateProduced>("DateProduced"),
          O3TextProperty<C, &C::FirstApplicant, &C::SetFirstApplicant>("FirstApplicant"),
          O3TextProperty<C, &C::DTDFileName, &C::SetDTDFileName>("DTDFileName"),
          O3TextProperty<C, &C::CustomerId, &C::SetCustomerId>("CustomerId"),
          O3EnumProperty<C, &C::LoadMode, &C::SetLoadMode, kLoadModeNames>("LoadMode"),
          O3BooleanProperty<C, &C::DestroyTree, nullptr>("DestroyTree"),
      });
  return table;
}

To3Application::To3Application() : date_produced_(Now()) {
  root_ = this;
  BecomeTreeRoot(this);
}

To3Application::~To3Application() {
  // Set before FreeChildren so ObjectFreed returns at once for each child that is freed, instead
  // of clearing references one by one.
  destroy_tree_ = true;
  FreeChildren();
  // Left to the rule engine, and the base must not ask this object about
  // DestroyTree once this part of it is gone.
  rule_properties_.clear();
  root_ = nullptr;
}

std::unique_ptr<To3Application> To3Application::Create() {
  auto app = std::make_unique<To3Application>();
  // A new form starts as lmImport; a bare root keeps the field's default, lmNew.
  app->load_mode_ = TLoadMode::lmImport;
  auto tmpl = std::make_unique<To3DocumentTemplate>();
  // The raw pointer is taken before the move, because tmpl is empty once Adopt has it.
  To3DocumentTemplate* t = tmpl.get();
  app->Adopt(std::move(tmpl));
  app->document_template_ = t;
  return app;
}

void To3Application::SetFirstApplicant(std::string_view v) {
  // Assigning the same text does not notify the rules.
  if (first_applicant_ == v) return;
  first_applicant_.assign(v);
  NotifyRuleProperty("first_applicant", std::string_view(first_applicant_));
}

int32_t To3Application::DocumentCount(std::string_view code) const {
  auto it = document_counts_.find(code);
  return it == document_counts_.end() ? 0 : it->second;
}

void To3Application::CountDocument(const std::string& code, int delta) {
  // try_emplace adds a 0 entry for a code not yet listed. Any count that falls to 0 or below is
  // erased, so the map only ever holds positive counts; for example, -1 on an unlisted code
  // inserts 0, gives -1 and erases it.
  auto it = document_counts_.try_emplace(code, 0).first;
  it->second += delta;
  if (it->second <= 0) document_counts_.erase(it);
}

void To3Application::ObjectFreed(const To3Object* object) {
  // While the whole tree is freed, and for the application itself, no reference is cleared.
  if (destroy_tree_ || object == this) return;
  if (active_page_ == object) active_page_ = nullptr;
  if (current_object_ == object) current_object_ = nullptr;
  if (pages_ == object) pages_ = nullptr;
  if (fees_ == object) fees_ = nullptr;
  if (subsets_ == object) subsets_ = nullptr;
  if (document_template_ == object) document_template_ = nullptr;
}

void To3Application::DoChange(To3Object* object, uint8_t operation) {
  To3Object::DoChange(object, operation);
  // Only a child that is about to be removed is handled: Fees, Pages and DocumentTemplate stop
  // pointing at it as soon as it leaves. The other references are cleared only by ObjectFreed.
  if (operation != kO3BeforeRemoveChild || !object) return;
  if (object == fees_) fees_ = nullptr;
  if (object == pages_) pages_ = nullptr;
  if (object == document_template_) document_template_ = nullptr;
}

int To3Application::GetVisiblePageCount() const { return pages_ ? pages_->GetVisiblePageCount() : 0; }

bool To3Application::GetPropertyAsVariant(const To3Object* object, std::string_view propName, Variant& value) {
  // Reset first, so a false result always leaves Empty in value.
  value = Variant();
  std::string text;
  if (!object || !object->GetPropertyText(propName, text)) return false;
  value = Variant(std::move(text));
  return true;
}

bool To3Application::SetPropertyByName(To3Object* object, std::string_view propName, std::string_view value) {
  return object && object->SetPropertyText(propName, value);
}

std::vector<To3Object*> To3Application::GetPageValidations(std::string_view pageName) {
  std::vector<To3Object*> list;
  CollectPageValidations(this, pageName, list);
  return list;
}

void To3Application::FindTreeParts() {
  // The context object starts again at the root.
  current_object_ = this;
  pages_ = static_cast<To3Pages*>(FindByClass(To3Pages::StaticClassInfo()));
  fees_ = static_cast<To3Fees*>(FindByClass(To3Fees::StaticClassInfo()));
  subsets_ = FindByName("subsets_list", true);
  // A page is activated only when none is active and the first child of Pages is a To3Page.
  if (pages_ && pages_->ChildCount() > 0 && !active_page_) {
    if (auto* first = dynamic_cast<To3Page*>(pages_->GetChild(0))) SetActivePage(first);
  }
}

// ---- path expressions -------------------------------------------------------------------

namespace {

bool IsPathSeparator(char c) {
  return c == '(' || c == ')' || c == '.' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The first object below from that matches, checking all children of an
// object before descending into them (iterative: no recursion over the
// tree's depth).
template <class Match>
To3Object* FindBelowLevelFirst(To3Object* from, Match match) {
  // Each popped object tests all its children before any of their children are visited. The
  // children are pushed in reverse, so the first child is popped next. Example: the root has A and
  // B, A has A1 and B has B1; the order of tests is A, B, A1, B1.
  std::vector<To3Object*> stack{from};
  while (!stack.empty()) {
    To3Object* o = stack.back();
    stack.pop_back();
    for (To3Object* c : o->Children())
      if (match(c)) return c;
    for (auto it = o->Children().rbegin(); it != o->Children().rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

enum class TCodeMode { kNone, kDocument, kFee };

// The object a "{name=value;...}" segment selects.
To3Object* FindByPairs(To3Object* current, To3Object* start, std::string_view pairs) {
  // The first condition is the name of current (the object the "{" segment named), so the search
  // wants an object of that name that also has the given properties.
  std::vector<std::string> nameStore{"name"};
  std::vector<Variant> values{Variant(current->Name())};
  for (const std::string& pair : SplitFields(pairs, ";")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    nameStore.push_back(pair.substr(0, eq));
    // A pair without "=" is a property name with an empty value.
    values.emplace_back(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
  }
  // A segment made only of empty pairs selects nothing.
  if (nameStore.size() == 1) return nullptr;  // no pairs
  // The views point into nameStore, which lives until this function returns.
  std::vector<std::string_view> names(nameStore.begin(), nameStore.end());
  const TClassInfo& any = To3Object::StaticClassInfo();
  if (To3Object* found = current->FindByProperties(any, names, values)) return found;
  // Searched first below current, then from the start object of the path.
  return start->FindByProperties(any, names, values);
}

// The object a segment ended by ")" selects.
To3Object* FindByParenthesis(To3Object* current, std::string_view segment, TCodeMode mode) {
  // After "DocumentCodes(" the segment is a document code, looked for at any depth below current.
  if (mode == TCodeMode::kDocument) {
    return FindBelowLevelFirst(current, [segment](To3Object* o) {
      auto* d = dynamic_cast<To3Document*>(o);
      return d && d->DocumentCode() == segment;
    });
  }
  // Otherwise a whole number selects a direct child by ID; this holds in fee mode too, so a
  // numeric fee code is read as an ID.
  if (auto id = TryStrToInt(segment)) {
    for (To3Object* c : current->Children())
      if (c->ID() == *id) return c;
    return nullptr;
  }
  if (mode == TCodeMode::kFee) {
    return FindBelowLevelFirst(current, [segment](To3Object* o) {
      auto* f = dynamic_cast<To3Fee*>(o);
      return f && f->Code() == segment;
    });
  }
  return nullptr;
}

}  // namespace

// Example: "Pages.Main[2]" finds "Pages" by name, then "Main" below it, then Main's second child.
// "Fees(F1)" finds "Fees" by name and then the fee with code F1 below it. "DocumentCodes(ABC)"
// finds the document with code ABC below start.
To3Object* To3Application::ResolvePath(To3Object* start, std::string_view path, bool recursive) {
  if (!start || path.empty()) return nullptr;
  To3Object* current = start;
  TCodeMode mode = TCodeMode::kNone;
  size_t begin = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const char sep = path[i];
    if (!IsPathSeparator(sep)) continue;
    const std::string_view segment = path.substr(begin, i - begin);
    begin = i + 1;
    // Empty segments are skipped, as between ")" and "." in "Fees(F1).x".
    if (segment.empty()) continue;
    switch (sep) {
      case '(':
        if (SameText(segment, "DocumentCodes")) {
          mode = TCodeMode::kDocument;
          // continue also skips the null check below, since current is unchanged.
          continue;  // the current object stands for itself
        }
        if (SameText(segment, "Fees")) mode = TCodeMode::kFee;
        current = current->FindByName(segment, recursive);
        break;
      case '.':
      case '[':
      case '{':
        current = current->FindByName(segment, recursive);
        break;
      case ')':
        current = FindByParenthesis(current, segment, mode);
        // Code mode lasts only until the next ")".
        mode = TCodeMode::kNone;
        break;
      case ']': {
        const auto n = TryStrToInt(segment);
        // The index counts from 1; a value that is not a number, or is out of range, ends the walk
        // with nullptr.
        current = n && *n >= 1 && *n <= current->ChildCount() ? current->GetChild(*n - 1) : nullptr;
        break;
      }
      default:  // '}'
        current = FindByPairs(current, start, segment);
        break;
    }
    if (!current) return nullptr;
  }
  const std::string_view rest = path.substr(begin);
  // Text after the last separator is a name looked up below current.
  if (!rest.empty()) current = current->FindByName(rest, recursive);
  return current;
}

To3Object* To3Application::FindByPath(To3Object* start, std::string_view path, bool recursive) {
  To3Object* found = ResolvePath(start, path, recursive);
  // Each fallback is tried only when its starting object differs from the one just used.
  if (!found && start != current_object_) found = ResolvePath(current_object_, path, recursive);
  if (!found && current_object_ != this) found = ResolvePath(this, path, recursive);
  return found;
}

// ---- the root's tree-stream record -------------------------------------------------------

void To3Application::WriteToStream(To3TreeWriter& writer) {
  // While the base record is written the counter is 1; afterwards the writer's counter is stored
  // and written at the head of the root's fields.
  stream_counter_ = 1;
  To3Object::WriteToStream(writer);
  stream_counter_ = writer.StreamCounter();
  TQorWriter& out = writer.Writer();
  out.WriteInteger(stream_counter_);
  WriteFilerString(out, reference_number_);
  WriteFilerString(out, LowerCase(proceedings_language_));
  WriteFilerString(out, country_of_installation_);
  out.WriteBoolean(demo_version_);
  // The order of these fields must match the reads in ReadFromStream exactly.
  for (const std::string* text : {&form_type_, &localize_, &form_build_, &form_type_int_, &form_code_,
                                  &form_version_, &software_name_, &software_version_})
    WriteFilerString(out, *text);
  WriteFilerString(out, DateTimeToYMDText(date_produced_));
  WriteFilerString(out, first_applicant_);
  WriteFilerString(out, dtd_file_name_);
  WriteFilerString(out, customer_id_);
}

void To3Application::ReadFromStream(To3TreeReader& reader) {
  // The application's record is the stream's first; one named inside the
  // tree would make a second root.
  if (reader.Objects().empty() || reader.Objects().front() != this)
    reader.Fail("An application stands only at the start of the tree");
  // The template that Create() made, remembered before the base record rebuilds the children.
  To3Object* made = document_template_;
  To3Object::ReadFromStream(reader);
  // The stream brings the tree's own template.
  if (made && made->Parent() == this) {
    // Only deleted when it is still a child of this application; the stream brings the tree's own
    // template.
    RemoveChild(made);
    delete made;
  }
  // Found again by class at the end, once the whole tree has been read.
  document_template_ = nullptr;
  TQorReader& in = reader.Reader();
  stream_counter_ = in.ReadInteger();
  reference_number_ = in.ReadString();
  proceedings_language_ = in.ReadString();
  country_of_installation_ = in.ReadString();
  demo_version_ = in.ReadBoolean();
  for (std::string* text : {&form_type_, &localize_, &form_build_, &form_type_int_, &form_code_, &form_version_,
                            &software_name_, &software_version_})
    *text = in.ReadString();
  date_produced_ = YMDTextToDateTime(in.ReadString());
  first_applicant_ = in.ReadString();
  dtd_file_name_ = in.ReadString();
  std::string customer = in.ReadString();
  // As in LoadFromXML, an empty customer id keeps the one already set.
  if (!customer.empty()) customer_id_ = std::move(customer);
  FindTreeParts();
  document_template_ = FindByClass(To3DocumentTemplate::StaticClassInfo());
}

}  // namespace kuvo
