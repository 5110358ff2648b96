#pragma once
// A query that carries its own statement set and can be edited like a table:
// posting an edited or inserted record runs ModifySQL or InsertSQL, deleting
// runs DeleteSQL, and a posted record is read again with RefreshSQL.
//
// Update statements bind their parameters by name: ":OLD_<field>" (any letter
// case) takes the field's value from before its first change in the current
// edit; ":<field>" takes the field's current value; other parameters keep what
// the OnExternalParams handler gave them.
//
// Not thread-safe: a dataset belongs to one session. Field references are
// valid while the statement stays prepared (until the text changes).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CustomLocalQuery.h"
#include "FullUpdateSQL.h"

namespace kuvo {

class TStringList;

// A saved parameter, or a search value.
struct TParamValue {
  std::string name;
  TDbValue value;
};

class TFullDataSet;
// Fired once before each single update statement runs.
using TExternalParamNotify = std::function<void(TFullDataSet& dataset, TCustomLocalQuery& query)>;
// Fired before the dataset opens (also when it reopens for a search).
using TDataSetNotify = std::function<void(TFullDataSet& dataset)>;

// A field assigned while filling a search record, with its "F_" parameter.
struct TSearchValue {
  std::string fieldName;
  TParamValue param;
};

class TFullDataSet : public TCustomLocalQuery {
 public:
  TFullDataSet();
  ~TFullDataSet() override;

  const std::string& SelectSQL() const { return select_sql_; }
  // Drops the saved parameters; the query text follows unless a search is
  // applied on the open dataset.
  void SetSelectSQL(const std::string& text);
  const std::string& ModifySQL() const { return update_.SQL(TUpdateKind::ukModify); }
  void SetModifySQL(const std::string& text) { update_.SetSQL(TUpdateKind::ukModify, text); }
  const std::string& InsertSQL() const { return update_.SQL(TUpdateKind::ukInsert); }
  void SetInsertSQL(const std::string& text) { update_.SetSQL(TUpdateKind::ukInsert, text); }
  const std::string& DeleteSQL() const { return update_.SQL(TUpdateKind::ukDelete); }
  void SetDeleteSQL(const std::string& text) { update_.SetSQL(TUpdateKind::ukDelete, text); }
  const std::string& RefreshSQL() const { return update_.RefreshSQL(); }
  void SetRefreshSQL(const std::string& text) { update_.SetRefreshSQL(text); }
  const TExternalParamNotify& OnExternalParams() const { return on_external_params_; }
  void SetOnExternalParams(TExternalParamNotify handler) {
    on_external_params_ = std::move(handler);
  }

  // Editing. Edit on an empty dataset inserts. Post and Delete raise the
  // statement's error and leave the dataset as it was.
  void Edit();
  void Insert();  // before the current record
  void Append();  // after the last record
  void Post();
  void Cancel();
  void Delete();
  bool CanModify() const { return true; }

  // Appends the field names in field order; nothing without a list.
  void GetFieldNames(TStringList* list);
  // Fills the statement set of a table with a one-column key from the
  // table's columns. Errors reach the caller.
  void BuildTableSQL(const std::string& table, const std::string& keyField, bool skipSelect,
                     bool skipRefresh);
  // Gives every saved parameter (last to first) back to the parameter of its
  // name.
  void RestoreParams();
  const std::vector<TParamValue>& SavedParams() const { return saved_params_; }

  // The value a field had before its first change in the current edit or
  // insert, else its current value.
  const TDbValue& OldValue(const TField& field) const;
  const TDbValue& NewValue(const TField& field) const { return field.Value(); }
  // Binds an update statement's parameters from the fields (see above),
  // with the bindings kept in cache between runs of the statement.
  void BindUpdateParams(TCustomLocalQuery& query, TUpdateBindings& cache);

  void SetFieldValue(TField& field, TDbValue value) override;

  const TDataSetNotify& BeforeOpen() const { return before_open_; }
  void SetBeforeOpen(TDataSetNotify handler) { before_open_ = std::move(handler); }

  // ---- query by example -------------------------------------------------------------
  // Opens the dataset when closed and inserts a blank search record; the
  // caller assigns the fields to match, then calls ApplySearch. A blank search
  // record of an earlier BeginSearch is dropped, never posted.
  void BeginSearch(bool caseSensitive);
  // Reopens on SelectSQL with a condition on every field assigned since
  // BeginSearch (the values bound as parameters "F_" + field name); with
  // nothing assigned the same as ClearSearch. A select the condition cannot be
  // added to (a UNION) is refused: logged, the search cleared, the error
  // raised.
  void ApplySearch();
  // Drops the search and reopens on SelectSQL.
  void ClearSearch();
  // The select-list expression of the column name in the active text; name
  // itself when none is found.
  std::string FieldExpression(const std::string& name) const;
  // sql with condition added to the WHERE clause of its main select. Throws
  // ELogicError (after a log line) for a UNION.
  std::string InsertCondition(const std::string& sql, const std::string& condition) const;
  void CancelQuietly() { Cancel(); }
  // The number of rows of the active text with the current parameters: by a
  // count statement where the select allows one, else by fetching every row.
  // The dataset itself does not move.
  int32_t CountRecords();
  // 0 none, 1 search record being filled, 2 search applied.
  int SearchState() const { return search_state_; }
  bool CaseSensitiveSearch() const { return case_sensitive_search_; }
  const std::vector<TSearchValue>& SearchValues() const { return search_values_; }

 protected:
  void DoBeforeOpen() override;
  void DoAfterOpen() override;
  void DoBeforeClose() override;
  void CheckBrowseMode() override;
  void SelectSQLChanged();
  // The fields assigned since BeginSearch become the search values.
  void CollectSearchValues();
  // The search values as one condition ("" without values).
  std::string SearchCondition();
  // Stores the posted edit buffer as the current record.
  void StorePostedRecord();
  // Copies the columns of a refresh query's row into the current record.
  void StoreRefreshedRecord(TCustomLocalQuery& refresh);

  int search_state_ = 0;
  bool case_sensitive_search_ = false;
  std::vector<TSearchValue> search_values_;
  std::vector<std::string> preset_fields_;  // filled by the blank insert itself

 private:
  friend class TFullUpdateSQL;
  TFullUpdateSQL update_;
  std::string select_sql_;
  std::vector<TParamValue> saved_params_;
  std::vector<std::optional<TDbValue>> old_values_;  // by field index
  TExternalParamNotify on_external_params_;
  TDataSetNotify before_open_;
  size_t insert_pos_ = 0;
};

}  // namespace kuvo
