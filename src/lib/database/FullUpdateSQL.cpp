/*
 * Runs the modify, insert and delete statement lists and the refresh statement of a TFullDataSet
 * against its database and transaction. Each list's text is split into statements on the first
 * Apply, and each statement keeps its own query and parameter bindings until SetSQL changes the
 * text. Every run first calls OnExternalParams, then binds from the fields, executes, and checks
 * for a lost update.
 */
#include "FullUpdateSQL.h"

#include "DatabaseError.h"
#include "FullDataSet.h"
#include "SqlScanner.h"
#include "StrUtils.h"

namespace kuvo {

// Dropping the split statements, queries and bindings makes the next Apply split the new text and
// build fresh queries, so no query keeps the old statement.
void TFullUpdateSQL::SetSQL(TUpdateKind kind, const std::string& text) {
  TKind& k = Kind(kind);
  k.text = text;
  k.split = false;
  k.statements.clear();
  k.skip.clear();
  k.queries.clear();
  k.bindings.clear();
}

void TFullUpdateSQL::SetRefreshSQL(const std::string& text) {
  refresh_sql_ = text;
  // With only blanks, Refresh returns at once.
  has_refresh_ = !Trim(text).empty();
  refresh_query_.reset();
  refresh_bindings_ = {};
}

std::vector<std::string> TFullUpdateSQL::SplitStatements(const std::string& text) {
  // Positions are 1-based, as FindStatementEnd counts them.
  std::vector<std::string> statements;
  size_t start = 1;
  while (start <= text.size()) {
    size_t end = FindStatementEnd(text, start);
    // A zero end means no further ";" was found: the rest of the text is the last statement.
    if (end == 0) {
      statements.push_back(text.substr(start - 1));
      break;
    }
    statements.push_back(text.substr(start - 1, end - start + 1));
    start = end + 1;
  }
  return statements;
}

TLocalQuery& TFullUpdateSQL::StatementQuery(std::unique_ptr<TLocalQuery>& slot,
                                            const std::string& sql) {
  if (!slot) {
    slot = std::make_unique<TLocalQuery>();
    slot->SetDatabase(dataset_->Database());
    // The text is set only when the query is made; SetSQL and SetRefreshSQL empty the slot when
    // the text changes.
    slot->SetSQLText(sql);
  } else if (slot->Database() != dataset_->Database()) {
    slot->SetDatabase(dataset_->Database());
  }
  // The statement runs in the dataset's transaction; the transaction rule
  // then moves it into a running edit.
  slot->SetTransaction(dataset_->Transaction());
  return *slot;
}

void TFullUpdateSQL::Apply(TUpdateKind kind) {
  TKind& k = Kind(kind);
  if (!k.split) {
    std::string text = Trim(k.text);
    // Empty text gives no statements, so Apply runs nothing.
    k.statements = text.empty() ? std::vector<std::string>() : SplitStatements(text);
    k.skip.clear();
    for (const std::string& st : k.statements) k.skip.push_back(Trim(st) == ";");
    k.queries.clear();
    k.queries.resize(k.statements.size());
    // Fresh bindings keep the all-ones fieldsVersion, so BindUpdateParams works them out on first
    // use.
    k.bindings.assign(k.statements.size(), {});
    k.split = true;
  }
  for (size_t i = 0; i < k.statements.size(); ++i) {
    if (k.skip[i]) continue;
    TLocalQuery& query = StatementQuery(k.queries[i], k.statements[i]);
    // The handler runs before binding, so field parameters overwrite its values and the others
    // keep them.
    if (dataset_->OnExternalParams()) dataset_->OnExternalParams()(*dataset_, query);
    dataset_->BindUpdateParams(query, k.bindings[i]);
    query.ExecSQL();
    // An insert has no earlier row that could be missing.
    if (kind != TUpdateKind::ukInsert) CheckRowFound(kind, query, k.bindings[i]);
  }
}

void TFullUpdateSQL::CheckRowFound(TUpdateKind kind, TLocalQuery& query,
                                   const TUpdateBindings& bindings) {
  bool bindsOld = false;
  for (const auto& b : bindings.params) bindsOld = bindsOld || b.old;
  // An UPDATE or DELETE that binds no ":OLD_" value may change no row without failing.
  if (!bindsOld || !query.IsUpdateOrDelete() || query.RowsAffected() != 0) return;
  std::string table = UpdatedTable(query.SQLText());
  throw EDatabaseError(std::string(kind == TUpdateKind::ukModify ? "Update" : "Delete") +
                       " failed: the record of table " + (table.empty() ? "?" : table) +
                       " was changed or deleted by another user");
}

std::string TFullUpdateSQL::UpdatedTable(const std::string& sql) {
  TSqlScanner scanner(sql);
  const TSqlToken* t = &scanner.Next(TSqlSection::None);
  if (t->kind != TSqlTokenKind::Word) return "";
  if (SameText(scanner.Text(*t), "DELETE")) {
    t = &scanner.Next(TSqlSection::None);
    if (t->kind != TSqlTokenKind::Word || !SameText(scanner.Text(*t), "FROM")) return "";
  } else if (!SameText(scanner.Text(*t), "UPDATE")) {
    return "";
  }
  t = &scanner.Next(TSqlSection::None);
  return t->kind == TSqlTokenKind::Word ? std::string(scanner.Text(*t)) : "";
}

void TFullUpdateSQL::Refresh() {
  if (!has_refresh_) return;
  TLocalQuery& query = StatementQuery(refresh_query_, refresh_sql_);
  dataset_->BindUpdateParams(query, refresh_bindings_);
  query.Open();
  // With no row found, the record stays as it is.
  if (!query.Eof()) dataset_->StoreRefreshedRecord(query);
  query.Close();
}

}  // namespace kuvo
