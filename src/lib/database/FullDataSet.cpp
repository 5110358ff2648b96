/*
 * Keeps a query's result rows in memory and edits them there. Edit and Insert fill the edit_row_
 * buffer, and SetFieldValue keeps in old_values_ each field's value from before its first change.
 * Post hands the change to update_, stores the buffer into rows_, then calls update_.Refresh.
 * BindUpdateParams feeds the update statements from this state, binding parameters named
 * OLD_<field> to the earlier value and the rest to the new one. old_values_ lasts for one edit:
 * open, close, Edit, Insert, Post, Cancel and Delete all clear it. BuildTableSQL derives one
 * table's select, refresh, insert, delete and modify statements from its columns.
 */
#include "FullDataSet.h"

#include "Errors.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"
#include "StringList.h"

namespace kuvo {

TFullDataSet::TFullDataSet() : update_(this) {}

TFullDataSet::~TFullDataSet() { Close(); }

void TFullDataSet::SetSelectSQL(const std::string& text) {
  select_sql_ = text;
  SelectSQLChanged();
}

void TFullDataSet::SelectSQLChanged() {
  saved_params_.clear();
  // When search_state_ is nonzero and the dataset is open, the running query's text is left alone
  // and only select_sql_ changes.
  if (search_state_ == 0 || !Active()) SetSQLText(select_sql_);
}

void TFullDataSet::DoAfterOpen() {
  // Records each parameter's name and value as opened, so RestoreParams can put them back later.
  saved_params_.clear();
  for (int i = 0; i < Params().Count(); ++i)
    saved_params_.push_back({Params()[i].Name(), Params()[i].Value()});
  for (auto& f : fields_) f->SetRequired(false);
  old_values_.clear();
}

void TFullDataSet::DoBeforeClose() { old_values_.clear(); }

void TFullDataSet::RestoreParams() {
  // Walks from last to first, so when two saved entries share a name, the earlier one is set last
  // and wins. Names that no longer match a parameter are skipped.
  for (auto it = saved_params_.rbegin(); it != saved_params_.rend(); ++it)
    if (TParam* p = FindParam(it->name)) p->SetValue(it->value);
}

void TFullDataSet::CheckBrowseMode() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
}

void TFullDataSet::SetFieldValue(TField& field, TDbValue value) {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    auto i = static_cast<size_t>(field.Index());
    // The slots grow to one per field. An empty slot means the field is unchanged in this edit, so
    // only the value before the first change is kept: setting 5 to 6 and then to 7 leaves 5.
    if (old_values_.size() < fields_.size()) old_values_.resize(fields_.size());
    if (!old_values_[i]) old_values_[i] = CurrentValue(field.Index());
  }
  TCustomLocalQuery::SetFieldValue(field, std::move(value));
}

const TDbValue& TFullDataSet::OldValue(const TField& field) const {
  auto i = static_cast<size_t>(field.Index());
  // An untouched field falls back to its current value, so its OLD_ and plain parameters bind the
  // same value.
  if (i < old_values_.size() && old_values_[i]) return *old_values_[i];
  return field.Value();
}

void TFullDataSet::BindUpdateParams(TCustomLocalQuery& query, TUpdateBindings& cache) {
  TParams& params = query.Params();
  // The parameter-to-field map is rebuilt only when the fields changed (FieldsVersion) or the
  // parameter count differs. Otherwise the cached indices are reused.
  if (cache.fieldsVersion != FieldsVersion() ||
      cache.params.size() != static_cast<size_t>(params.Count())) {
    cache.params.assign(static_cast<size_t>(params.Count()), {});
    for (int i = 0; i < params.Count(); ++i) {
      std::string_view name = params[i].Name();
      auto& b = cache.params[static_cast<size_t>(i)];
      TField* f = nullptr;
      // OLD_ID binds the old value of field ID. When no field ID exists, the whole name is looked
      // up as an ordinary field. A bare "OLD_" never takes this branch.
      if (name.size() > 4 && SameText(name.substr(0, 4), "OLD_")) {
        f = FindField(name.substr(4));
        b.old = f != nullptr;
      }
      if (!f) f = FindField(name);
      b.field = f ? f->Index() : -1;
    }
    cache.fieldsVersion = FieldsVersion();
  }
  for (int i = 0; i < params.Count(); ++i) {
    const auto& b = cache.params[static_cast<size_t>(i)];
    // Parameters matching no field keep whatever value they had.
    if (b.field < 0) continue;
    const TField& f = Fields(b.field);
    params[i].SetValue(b.old ? OldValue(f) : NewValue(f));
  }
}

void TFullDataSet::Edit() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  if (!Active()) throw ELogicError("Cannot perform this operation on a closed dataset");
  // With no current row, Edit turns into Insert.
  if (rows_.empty() || cur_ < 0) {
    Insert();
    return;
  }
  const TDbValue* record = rows_[static_cast<size_t>(cur_)];
  edit_row_.assign(record, record + rows_.Width());
  old_values_.clear();
  state_ = TDataSetState::dsEdit;
}

void TFullDataSet::Insert() {
  CheckBrowseMode();
  if (!Active()) throw ELogicError("Cannot perform this operation on a closed dataset");
  // The new row goes before the current one, or at position 0 when there is none.
  insert_pos_ = cur_ < 0 ? 0 : static_cast<size_t>(cur_);
  edit_row_.assign(fields_.size(), TDbValue());
  old_values_.clear();
  state_ = TDataSetState::dsInsert;
}

void TFullDataSet::Append() {
  CheckBrowseMode();
  if (!Active()) throw ELogicError("Cannot perform this operation on a closed dataset");
  // All rows are fetched first so that rows_.size() is the real end. The position Insert chose is
  // then replaced by it.
  FetchAll();
  Insert();
  insert_pos_ = rows_.size();
}

void TFullDataSet::StorePostedRecord() {
  if (state_ == TDataSetState::dsEdit) {
    // An edit overwrites the current row. An insert places the buffer at insert_pos_ and makes it
    // current.
    rows_.Assign(static_cast<size_t>(cur_), edit_row_);
  } else {
    rows_.Insert(insert_pos_, edit_row_);
    cur_ = static_cast<int>(insert_pos_);
  }
  edit_row_.clear();
  state_ = TDataSetState::dsBrowse;
  eof_ = bof_ = false;
}

void TFullDataSet::StoreRefreshedRecord(TCustomLocalQuery& refresh) {
  TDbValue* row = rows_[static_cast<size_t>(cur_)];
  for (int i = 0; i < refresh.FieldCount(); ++i) {
    TField& source = refresh.Fields(i);
    if (TField* target = FindField(source.FieldName()))
      row[static_cast<size_t>(target->Index())] = target->Coerce(source.Value());
  }
}

void TFullDataSet::Post() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
    throw ELogicError("Dataset not in edit or insert mode");
  // The database is changed first. If Apply throws, the state and buffer stay as they were, so the
  // record can be posted again.
  update_.Apply(state_ == TDataSetState::dsEdit ? TUpdateKind::ukModify : TUpdateKind::ukInsert);
  StorePostedRecord();
  try {
    update_.Refresh();  // binds OLD_ parameters, so before the old values go
  } catch (...) {
    old_values_.clear();
    throw;
  }
  old_values_.clear();
}

void TFullDataSet::Cancel() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  old_values_.clear();
  edit_row_.clear();
  state_ = TDataSetState::dsBrowse;
  eof_ = rows_.empty();
}

void TFullDataSet::Delete() {
  // Deleting a record being inserted only drops it; an edit is discarded.
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  // Any pending edit is discarded before the current row is deleted.
  Cancel();
  if (!Active()) throw ELogicError("Cannot perform this operation on a closed dataset");
  if (rows_.empty() || cur_ < 0) throw ELogicError("Cannot perform this operation on an empty dataset");
  old_values_.clear();
  update_.Apply(TUpdateKind::ukDelete);
  rows_.Erase(static_cast<size_t>(cur_));
  // Deleting the last row moves the cursor to the new last one. Deleting the only row leaves cur_
  // at -1.
  if (static_cast<size_t>(cur_) >= rows_.size()) cur_ = static_cast<int>(rows_.size()) - 1;
  eof_ = bof_ = rows_.empty();
}

void TFullDataSet::GetFieldNames(TStringList* list) {
  if (!list) return;
  for (auto& f : fields_) list->Add(f->FieldName());
}

void TFullDataSet::BuildTableSQL(const std::string& table, const std::string& keyField,
                                 bool skipSelect, bool skipRefresh) {
  if (!Database()) throw ELogicError("Database not assigned");
  std::unique_ptr<TLocalQuery> probe = Database()->NewLocalQuery();
  // Only the probe's field list is used; its rows are never read.
  probe->SetSQLText("SELECT * FROM " + table + " WHERE " + keyField + " IS NULL");
  probe->Open();
  std::string columns, params, sets;
  for (int i = 0; i < probe->FieldCount(); ++i) {
    const std::string& name = probe->Fields(i).FieldName();
    const char* sep = i == 0 ? "" : ", ";
    columns += sep + name;
    params += sep + (":" + name);
    sets += sep + name + " = :" + name;
  }
  probe.reset();
  if (!skipSelect) SetSelectSQL("SELECT " + columns + " FROM " + table);
  if (!skipRefresh)
    SetRefreshSQL("SELECT " + columns + " FROM " + table + " WHERE " + keyField + " = :" +
                  keyField);
  SetInsertSQL("INSERT INTO " + table + "(" + columns + ") VALUES(" + params + ")");
  SetDeleteSQL("DELETE FROM " + table + " WHERE " + keyField + " = :" + keyField);
  // The key is matched through :OLD_<key>, which BindUpdateParams binds to the value before the
  // edit, so a row whose key was changed is still found.
  SetModifySQL("UPDATE " + table + " SET " + sets + " WHERE " + keyField + " = :OLD_" +
               keyField);
}

}  // namespace kuvo
