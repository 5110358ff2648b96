#pragma once
// The modify, insert and delete statements of one TFullDataSet, and the
// statement that re-reads a posted row. A statement list may hold several
// statements, each ended by ";" (a ";" inside a quoted literal does not end
// one); they run one after the other in the dataset's transaction.
//
// Ownership: owned by its dataset; its statement queries are its own.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "LocalQuery.h"

namespace kuvo {

class TFullDataSet;

// Where each parameter of an update statement takes its value from, worked
// out once per statement and fields of the dataset.
struct TUpdateBindings {
  struct TBinding {
    int field = -1;  // -1: no field of that name; the parameter keeps its value
    bool old = false;
  };
  uint64_t fieldsVersion = ~uint64_t{0};
  std::vector<TBinding> params;
};

enum class TUpdateKind { ukModify = 0, ukInsert = 1, ukDelete = 2 };

class TFullUpdateSQL {
 public:
  explicit TFullUpdateSQL(TFullDataSet* dataset) : dataset_(dataset) {}

  const std::string& SQL(TUpdateKind kind) const { return Kind(kind).text; }
  void SetSQL(TUpdateKind kind, const std::string& text);
  const std::string& RefreshSQL() const { return refresh_sql_; }
  void SetRefreshSQL(const std::string& text);

  // Runs the statements of kind, binding each statement's parameters from the
  // dataset (OnExternalParams first). The first failing statement ends the
  // run with its error; the statements before it have run in the same
  // transaction.
  //
  // Lost updates: a modify or delete statement (UPDATE or DELETE) that binds
  // ":OLD_" values from fields and changes no row found its record changed
  // or deleted by another session; it fails with EDatabaseError naming the
  // table, so that the dataset keeps the user's values. Statements without
  // ":OLD_" values (log lines, dependent rows) may change no row.
  void Apply(TUpdateKind kind);
  // Re-reads the current record with RefreshSQL (when it is set) and stores
  // the columns it gives into the record. A refresh that finds no row leaves
  // the record as it is.
  void Refresh();

  // The statements of a list as they run (FindStatementEnd splitting).
  static std::vector<std::string> SplitStatements(const std::string& text);
  // The table after "UPDATE" or "DELETE FROM" at the start of sql; "" for
  // other statements.
  static std::string UpdatedTable(const std::string& sql);

 private:
  struct TKind {
    std::string text;
    bool split = false;
    std::vector<std::string> statements;
    std::vector<bool> skip;  // statements that are only ";"
    std::vector<std::unique_ptr<TLocalQuery>> queries;  // one per statement, made on use
    std::vector<TUpdateBindings> bindings;              // one per statement
  };
  TKind& Kind(TUpdateKind kind) { return kinds_[static_cast<size_t>(kind)]; }
  const TKind& Kind(TUpdateKind kind) const { return kinds_[static_cast<size_t>(kind)]; }
  TLocalQuery& StatementQuery(std::unique_ptr<TLocalQuery>& slot, const std::string& sql);
  // The lost-update check of one executed statement (see Apply).
  static void CheckRowFound(TUpdateKind kind, TLocalQuery& query,
                            const TUpdateBindings& bindings);

  TFullDataSet* dataset_;  // owns this object
  std::array<TKind, 3> kinds_;
  std::string refresh_sql_;
  bool has_refresh_ = false;  // refresh_sql_ holds more than blanks
  std::unique_ptr<TLocalQuery> refresh_query_;
  TUpdateBindings refresh_bindings_;
};

}  // namespace kuvo
