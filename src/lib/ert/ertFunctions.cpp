/*
 * The rule functions, answered from a session's application tree and its lookup tables. The tree
 * functions search application_ and give false, zero or nothing without one. The lookup functions
 * ask session_ and give empty results without one. Value conversions for comparisons come from the
 * mapping table given to the functions, or else from the shared control mapping table. Log text
 * goes to the log callback when one is set, or else to the rule-engine log.
 */
#include "ertFunctions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ERTHelperList.h"
#include "Errors.h"
#include "StrUtils.h"
#include "ertLog.h"
#include "ertVariant.h"
#include "o3Documents.h"
#include "o3Object.h"
#include "o3States.h"
#include "o3SubSet.h"

namespace kuvo {

namespace {

// Every search matches this base class, so results are filtered by name and property alone.
const TClassInfo& AnyObject() { return To3Object::StaticClassInfo(); }

}  // namespace

const TERTHelperList& TERTFunctions::Mapping() const { return mapping_ ? *mapping_ : ControlMappingTable(); }

void TERTFunctions::Log(int level, const std::string& text) const {
  if (log_)
    log_(level, text);
  else
    ERTLog(level, text);
}

// ---- tree functions ---------------------------------------------------------------------

bool TERTFunctions::ObjectExists(std::string_view name, std::string_view prop, const Variant& value) {
  if (!application_) return false;
  const std::string_view names[] = {"name", prop};
  const Variant values[] = {Variant(name), value};
  return application_->FindByProperties(AnyObject(), names, values) != nullptr;
}

// Each later search resumes after the previous match. For example, three objects named "a" whose
// prop equals value give 3.
int32_t TERTFunctions::CountObjects(std::string_view name, std::string_view prop, const Variant& value) {
  if (!application_) return 0;
  const std::string_view names[] = {"name", prop};
  const Variant values[] = {Variant(name), value};
  int32_t count = 0;
  for (To3Object* found = application_->FindByProperties(AnyObject(), names, values); found;
       found = To3Object::FindByPropertiesAfter(application_, found, AnyObject(), names, values))
    ++count;
  return count;
}

// True only when some object has that name and a file entity with that name also exists.
bool TERTFunctions::FileEntityExists(std::string_view name) {
  if (!application_ || !application_->FindByName(name, true)) return false;
  const std::string_view names[] = {"name"};
  const Variant values[] = {Variant(name)};
  return application_->FindByProperties(To3FileEntity::StaticClassInfo(), names, values) != nullptr;
}

// Gives nullopt as soon as an object's property has no mapping row, since no conversion is known.
// An object is skipped when its converted text is empty or when op is none of the five operators.
// The first object that satisfies the comparison gives true.
std::optional<bool> TERTFunctions::AnyObjectCompares(std::string_view name, std::string_view prop,
                                                     const Variant& value, std::string_view op) {
  if (!application_) return false;
  std::vector<To3Object*> objects;
  application_->FindAllByName(name, true, &objects);
  for (To3Object* object : objects) {
    std::string text;
    object->GetPropertyText(prop, text);
    const TERTHelperItem* row = Mapping().FindBest(prop, "", object, "");
    if (!row) return std::nullopt;
    const Variant converted = row->ConvertValue(Variant(text));
    if (converted.IsEmpty()) continue;
    TErtCompare how;
    if (op == ">") how = TErtCompare::kGreater;
    else if (op == "<") how = TErtCompare::kLess;
    else if (op == "<=") how = TErtCompare::kLessEqual;
    else if (op == ">=") how = TErtCompare::kGreaterEqual;
    else if (op == "=") how = TErtCompare::kEqual;
    else continue;  // any other operator never holds
    if (ErtVarCompare(converted, value, how).BooleanValue()) return true;
  }
  return false;
}

// Only the first element's object is searched. The result is the Checked flag of its first child
// state whose code matches.
bool TERTFunctions::IsStateChecked(To3Object* subset, std::string_view code) {
  auto* s = dynamic_cast<To3SubSet*>(subset);
  if (!s || s->ElementList().empty() || !s->ElementList().front().second) return false;
  for (To3Object* child : s->ElementList().front().second->Children())
    if (auto* state = dynamic_cast<To3State*>(child); state && state->StateCode() == code) return state->Checked();
  return false;
}

// Sums the property over the subset's elements and also stores the sum on the subset, rounded and
// clamped to int32. An element without an object ends the call with "0". An element whose property
// cannot be read resets the running sum to 0, so only values after it count. An addition that
// raises is logged and that value is left out.
Variant TERTFunctions::SumSubset(std::string_view name, std::string_view prop) {
  auto* subset = dynamic_cast<To3SubSet*>(application_ ? application_->FindByName(name, true) : nullptr);
  if (!subset) throw ELogicError("No subset named " + std::string(name));
  double sum = 0;
  for (const auto& element : subset->ElementList()) {
    if (!element.second) return Variant("0");
    Variant v;
    bool read = false;
    try {
      read = element.second->GetPropertyVariant(prop, v);
    } catch (const EKuvoError&) {
      read = false;
    }
    if (!read) {
      sum = 0;
      continue;
    }
    if (v.IsEmpty()) continue;
    try {
      sum = ErtVarAdd(Variant(sum), v).ToDouble();
    } catch (const EKuvoError& e) {
      const std::string text = "Error in Sum function for subset " + subset->Name() + ": " + e.what();
      if (session_)
        session_->Log(1, text, text);
      else
        Log(1, text);
    }
  }
  // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. A sum of 3e10 is stored as
  // 2147483647.
  const double whole = std::nearbyint(sum);
  subset->SetSum(static_cast<int32_t>(std::clamp(whole, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                                 static_cast<double>(std::numeric_limits<int32_t>::max()))));
  return Variant(sum);
}

void TERTFunctions::GetValuesOfName(std::string_view name, std::vector<std::string>& list) {
  if (!application_) return;
  std::vector<To3Object*> objects;
  application_->FindAllByName(name, true, &objects);
  for (To3Object* object : objects) list.push_back(object->GetValue());
}

// Needs at least two objects of that name. Then it is true when any of their values matches,
// case-insensitively by upper case, a lookup entry other than the first.
bool TERTFunctions::ListsIntersect(std::string_view name, const std::string& table, const std::string& column) {
  std::vector<std::string> values;
  GetValuesOfName(name, values);
  if (values.size() < 2) return false;
  std::vector<std::string> lookup = GetLookupList(table, column);
  for (std::string& item : lookup) item = UpperCase(item);
  for (const std::string& value : values) {
    auto at = std::find(lookup.begin(), lookup.end(), UpperCase(value));
    if (at != lookup.end() && at != lookup.begin()) return true;
  }
  return false;
}

// ---- lookup functions -------------------------------------------------------------------

bool TERTFunctions::IsInLookupList(std::string_view value, const std::string& table, const std::string& column) {
  // Every "||" is removed first, so "a||b" matches an entry "AB" under SameText.
  const std::string key = ReplaceAll(value, "||", "");
  for (const std::string& item : GetLookupList(table, column))
    if (SameText(item, key)) return true;
  return false;
}

std::vector<std::string> TERTFunctions::GetLookupList(const std::string& table, const std::string& column) {
  if (!session_) return {};
  return session_->LookupValues(table, column);
}

std::string TERTFunctions::LookupValue(const std::string& value, const std::string& table, const std::string& column) {
  if (!session_) return {};
  // An empty column name means the "Name" column.
  return session_->LookupValueByCode(table, column.empty() ? std::string("Name") : column, value);
}

Variant TERTFunctions::TranslateValue(std::string_view tableName, const Variant& source) {
  // Only "t_language" is translated: the lower-cased text is looked up as a code in
  // "fmCommonLangs". Other tables and empty text return the source unchanged. Without a session
  // the result is the text "TYPIFIED_ERROR".
  if (tableName != "t_language") return source;
  const std::string text = VarToStr(source);
  if (text.empty()) return source;
  if (!session_) return Variant("TYPIFIED_ERROR");
  return Variant(session_->LookupValueByCode("fmCommonLangs", "Name", LowerCase(text)));
}

}  // namespace kuvo
