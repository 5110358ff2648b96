/*
 * Implements To3DBRelation: it looks up the values of one column of a relation table, filtered by
 * up to two codes, and keeps the list of fields that show them. SetTable and SetSession resolve
 * the table object through the session. Every DoChange outside tree destruction queries again and
 * tells each related field with kO3RelationChanged. BindDbRelations gives one session to every
 * relation of a tree, templates included.
 */
#include "o3DbRelation.h"

#include <algorithm>

#include "StrUtils.h"
#include "o3Collection.h"
#include "o3Control.h"

namespace kuvo {

namespace {

// The relation columns' select-list expressions.
constexpr std::string_view kColumnExpressions[3] = {"RELATITEM.TICODE1", "RELATITEM.TICODE2",
                                                    "RELATITEM.TICODE3"};

// Which column to collect and which to search by (0-based); collect -1 for
// no search.
struct TSearchPlan {
  // Indices of the columns searched by; -1 marks an unused slot.
  int set[2] = {-1, -1};
  int collect = -1;
};

}  // namespace

const TO3PropertyTable& To3DBRelation::StaticPropertyTable() {
  using C = To3DBRelation;
  static const TO3PropertyTable table(&To3Object::StaticPropertyTable(),
                                      {
                                          O3TextProperty<C, &C::Code1, &C::SetCode1>("Code1"),
                                          O3TextProperty<C, &C::Code2, &C::SetCode2>("Code2"),
                                          O3TextProperty<C, &C::Code3, &C::SetCode3>("Code3"),
                                          O3TextProperty<C, &C::Table, &C::SetTable>("Table"),
                                      });
  return table;
}

To3DBRelation::~To3DBRelation() {
  // Clears only the back-links that still point here, since a field may meanwhile have linked to
  // another relation.
  for (const TRelatedField& entry : related_)
    if (entry.second && entry.second->linked_relation_ == this) entry.second->linked_relation_ = nullptr;
}

// Entries are paired with the relation's current name; adding the same field twice gives two
// entries.
void To3DBRelation::AddRelatedField(To3Field* field) { related_.emplace_back(name_, field); }

void To3DBRelation::RemoveRelatedField(const To3Field* field) {
  auto it = std::find_if(related_.begin(), related_.end(),
                         [field](const TRelatedField& e) { return e.second == field; });
  if (it != related_.end()) related_.erase(it);
}

void To3DBRelation::SetTable(std::string_view name) {
  if (name == table_) return;
  table_.assign(name);
  table_object_ = nullptr;  // stays so when the look-up fails
  if (session_) table_object_ = session_->FindRelationTable(table_);
}

void To3DBRelation::SetSession(IDbRelationSession* session) {
  // The table is looked up again for the new session; a null session or an empty table name leaves
  // no table object.
  session_ = session;
  table_object_ = nullptr;
  if (session_ && !table_.empty()) table_object_ = session_->FindRelationTable(table_);
}

void To3DBRelation::AssignProperties(const To3Object& source) {
  // The session first, so that the copied table name finds its table.
  if (auto* relation = dynamic_cast<const To3DBRelation*>(&source); relation && !session_)
    session_ = relation->session_;
  To3Object::AssignProperties(source);
}

void To3DBRelation::DoChange(To3Object* object, uint8_t operation) {
  // A tree going as a whole queries nothing (its session may be gone).
  if (!TreeBeingDestroyed()) Refresh();
  To3Object::DoChange(object, operation);
}

void To3DBRelation::Refresh() {
  // Without a table object values_ keeps its old contents, but the fields are still notified.
  if (table_object_) QueryValues(*table_object_);
  // A field's handler may change the list; notify the fields listed now.
  const std::vector<TRelatedField> fields = related_;
  for (const TRelatedField& entry : fields)
    if (entry.second) entry.second->DoChange(this, kO3RelationChanged);
}

void To3DBRelation::QueryValues(IDbRelationTable& table) {
  values_.clear();
  table.OpenTableQuery();
  struct TCloser {
    IDbRelationTable& table;
    ~TCloser() { table.CloseTableQuery(); }
  } closer{table};
  table.BeginSearch(true);
  std::string fields[3];  // "" for a missing column
  for (const std::string& name : table.FieldNames()) {
    // Each table field is matched to a relation column by its trimmed select expression, ignoring
    // case.
    const std::string expression = Trim(table.FieldExpression(name));
    for (int k = 0; k < 3; ++k)
      if (SameText(expression, kColumnExpressions[k])) fields[k] = name;  // a later field replaces
  }
  const bool present[3] = {!fields[0].empty(), !fields[1].empty(), !fields[2].empty()};
  TSearchPlan plan;
  auto choose = [&plan](int a, int b, int collect) {
    plan.set[0] = a, plan.set[1] = b, plan.collect = collect;
  };
  // Example: only TICODE2 and TICODE3 present and Known(1) false gives choose(2, -1, 1), a search
  // of TICODE3 by codes_[2] that collects TICODE2. When no branch matches, collect stays -1 and
  // values_ stays empty.
  if (present[0] && present[1] && present[2]) {
    if (Known(0) && Known(1)) choose(0, 1, 2);
    else if (Known(0) && Known(2)) choose(0, 2, 1);
    else if (Known(2) && Known(1)) choose(2, 1, 0);
  } else if (!present[0] && !Known(1)) choose(2, -1, 1);
  else if (!present[0] && !Known(2)) choose(1, -1, 2);
  else if (!present[1] && !Known(2)) choose(0, -1, 2);
  else if (!present[1] && !Known(0)) choose(2, -1, 0);
  else if (!present[2] && !Known(0)) choose(1, -1, 0);
  else if (!present[2] && !Known(1)) choose(0, -1, 1);
  const int count = present[0] + present[1] + present[2];
  if (count < 2 && session_) {
    const std::string text = "Not enough columns for DBRelation " + name_;
    session_->Log(1, text, text);
  }
  if (plan.collect < 0 || !present[plan.collect]) return;
  for (int k : plan.set) {
    if (k < 0) continue;
    // Returning here skips ApplySearch, so values_ stays empty.
    if (!present[k]) return;  // a column to search by is missing as well
    table.SetSearchValue(fields[k], codes_[k]);
  }
  table.ApplySearch();
  table.CollectColumn(fields[plan.collect], values_);
}

void BindDbRelations(To3Object* root, IDbRelationSession* session) {
  if (!root) return;
  // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack.
  std::vector<To3Object*> stack{root};
  while (!stack.empty()) {
    To3Object* object = stack.back();
    stack.pop_back();
    if (auto* relation = dynamic_cast<To3DBRelation*>(object)) relation->SetSession(session);
    for (To3Object* child : object->Children()) stack.push_back(child);
    // A collection's templates stand outside the child list; their
    // instances take the session from them.
    if (auto* collection = dynamic_cast<To3CustomCollection*>(object))
      for (int i = 0; i < collection->TemplateCount(); ++i) stack.push_back(collection->GetTemplate(i));
  }
}

}  // namespace kuvo
