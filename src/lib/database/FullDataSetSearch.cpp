// Query by example and the row count of TFullDataSet.
#include <algorithm>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FullDataSet.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "SqlParams.h"
#include "SqlScanner.h"

namespace kuvo {

namespace {

// Every field but binary blobs takes part in a search; text blobs (memos) do.
bool TakesPartInSearch(const TField& f) {
  switch (f.DataType()) {
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
    case TFieldType::ftOraClob: return false;
    default: return true;
  }
}

void CopyParams(TParams& from, TParams& to) {
  for (int i = 0; i < from.Count(); ++i)
    if (TParam* p = to.FindParam(from[i].Name())) p->SetValue(from[i].Value());
}

// Rows of an opened one-way query, fetched one at a time.
int32_t CountByFetching(TLocalQuery& q) {
  q.SetUniDirectional(true);
  q.Open();
  int32_t n = 0;
  for (; !q.Eof(); q.Next()) ++n;
  return n;
}

}  // namespace

void TFullDataSet::DoBeforeOpen() {
  if (before_open_) before_open_(*this);
}

void TFullDataSet::BeginSearch(bool caseSensitive) {
  // The blank record of an earlier search is dropped, never posted: posting
  // it would insert an empty row into the table.
  if (search_state_ == 1) CancelQuietly();
  case_sensitive_search_ = caseSensitive;
  search_state_ = 1;
  preset_fields_.clear();
  search_values_.clear();
  Open();
  Insert();
  for (const auto& f : fields_)
    if (TakesPartInSearch(*f) && !(f->Value() == OldValue(*f))) preset_fields_.push_back(f->FieldName());
}

void TFullDataSet::CollectSearchValues() {
  for (const auto& f : fields_) {
    const std::string& name = f->FieldName();
    if (!TakesPartInSearch(*f) || f->Value() == OldValue(*f)) continue;
    if (std::find(preset_fields_.begin(), preset_fields_.end(), name) != preset_fields_.end()) continue;
    // The name becomes part of a parameter name in the statement text.
    if (!IsSafeIdentifier(name)) throw ELogicError("The field " + name + " cannot take part in a search");
    search_values_.push_back({name, {"F_" + name, f->Value()}});
  }
}

std::string TFullDataSet::SearchCondition() {
  std::string condition;
  for (const TSearchValue& sv : search_values_) {
    std::string expr = FieldExpression(sv.fieldName);
    const TField* f = FindField(sv.fieldName);
    bool upper = !case_sensitive_search_ && f && f->DataType() == TFieldType::ftString;
    std::string part = upper ? " UPPER(" + expr + ") = :" + sv.param.name : expr + " = :" + sv.param.name;
    condition += (condition.empty() ? "" : " AND ") + part;
  }
  return condition;
}

void TFullDataSet::ApplySearch() {
  if (search_values_.empty()) CollectSearchValues();
  const std::string condition = SearchCondition();
  if (condition.empty()) {
    CancelQuietly();
    ClearSearch();
    return;
  }
  std::string text;
  try {
    text = InsertCondition(SelectSQL(), "(" + condition + ")");
  } catch (...) {
    CancelQuietly();
    try {
      ClearSearch();
    } catch (const std::exception&) {
      // The refusal is the error the caller needs to see.
    }
    throw;
  }
  CancelQuietly();
  Close();
  SetSQLText(text);
  RestoreParams();
  for (const TSearchValue& sv : search_values_)
    if (TParam* p = FindParam(sv.param.name)) p->SetValue(sv.param.value);
  Open();
  search_state_ = 2;
}

void TFullDataSet::ClearSearch() {
  preset_fields_.clear();
  search_values_.clear();
  Close();
  if (SQLText() != select_sql_) SetSQLText(select_sql_);
  search_state_ = 0;
  RestoreParams();
  Open();
}

std::string TFullDataSet::FieldExpression(const std::string& name) const {
  return SelectListExpression(SQLText(), name);
}

std::string TFullDataSet::InsertCondition(const std::string& sql, const std::string& condition) const {
  try {
    return InsertSqlCondition(sql, condition);
  } catch (const std::exception& e) {
    ApplicationLogger().Log(kLogError, std::string("An error occured in TFullDataSet.InsertCondition. Message: ") +
                                           e.what());
    throw;
  }
}

int32_t TFullDataSet::CountRecords() {
  if (!Database()) throw ELogicError("Database not assigned");
  const std::string text = SQLText();
  bool rewritten = false;
  const std::string count = CountStatement(text, rewritten);
  std::unique_ptr<TLocalQuery> q = Database()->NewLocalQuery();
  if (rewritten) {
    try {
      q->SetSQLText(count);
      CopyParams(Params(), q->Params());
      q->Open();
      return q->Eof() ? 0 : q->Fields(0).AsInteger();
    } catch (const std::exception&) {
      // The count statement was refused: count the rows of the select itself.
      q->Close();
    }
  }
  q->SetSQLText(text);
  CopyParams(Params(), q->Params());
  return CountByFetching(*q);
}

}  // namespace kuvo
