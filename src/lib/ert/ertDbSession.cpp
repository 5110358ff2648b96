/*
 * Adapts a session user and its data dictionary to the rule-function and relation-table
 * interfaces. Lookups pass straight to the dictionary together with the user, and the string lists
 * they return are copied into vectors. Log lines go to the user's log. FindRelationTable wraps
 * each dictionary table once, keyed by its address, so repeated requests for one table return the
 * same wrapper for as long as the session object lives. A wrapper reaches the table's query on
 * every call and throws EDatabaseError while it is not open, so OpenTableQuery must precede the
 * search and collection calls.
 */
#include "ertDbSession.h"

#include "DatabaseError.h"
#include "FQDataBase.h"
#include "FQTable.h"
#include "ServerUser.h"
#include "StringList.h"

namespace kuvo {

// A reference table of the dictionary as a relation table.
class TErtDbSession::TRelationTable : public IDbRelationTable {
 public:
  explicit TRelationTable(TFQTable& table) : table_(table) {}

  void OpenTableQuery() override { table_.OpenTableQuery(); }
  // Declared noexcept: an exception leaving it would terminate the program, so every exception
  // from the table is caught here.
  void CloseTableQuery() noexcept override {
    try {
      table_.CloseTableQuery();
    } catch (...) {
      // Closing a query whose connection failed has nothing left to undo.
    }
  }
  void BeginSearch(bool caseSensitive) override { Query().BeginSearch(caseSensitive); }
  std::vector<std::string> FieldNames() override {
    TStringList list;
    Query().GetFieldNames(&list);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(list.Count()));
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
    return names;
  }
  std::string FieldExpression(const std::string& field) override { return Query().FieldExpression(field); }
  void SetSearchValue(const std::string& field, const std::string& value) override {
    Query().FieldByName(field).SetAsString(value);
  }
  void ApplySearch() override { Query().ApplySearch(); }
  // Appends to values without clearing them, and leaves the query's cursor at Eof.
  void CollectColumn(const std::string& field, std::vector<std::string>& values) override {
    TFullQuery& q = Query();
    for (q.First(); !q.Eof(); q.Next()) values.push_back(q.FieldByName(field).AsString());
  }

 private:
  // The query is looked up on every call rather than held, so a query opened or reopened after the
  // wrapper was made is the one used.
  TFullQuery& Query() {
    if (!table_.Query()) throw EDatabaseError("The query of table " + table_.TNPRGNAME + " is not open");
    return *table_.Query();
  }
  TFQTable& table_;
};

TErtDbSession::TErtDbSession(TServerUser& user, TFQDataBase& dictionary) : user_(user), dictionary_(dictionary) {}

TErtDbSession::~TErtDbSession() = default;

std::vector<std::string> TErtDbSession::LookupValues(const std::string& table, const std::string& column) {
  std::vector<std::string> values;
  // A null list from the dictionary yields an empty vector.
  if (auto list = dictionary_.LookupValues(user_, table, column)) {
    values.reserve(static_cast<size_t>(list->Count()));
    for (int i = 0; i < list->Count(); ++i) values.push_back(list->Strings(i));
  }
  return values;
}

std::string TErtDbSession::LookupValueByCode(const std::string& table, const std::string& column,
                                             const std::string& code) {
  std::string value;
  // value starts empty and is returned as the dictionary leaves it.
  dictionary_.LookupValueByCode(user_, table, column, code, value);
  return value;
}

void TErtDbSession::Log(int level, const std::string& caption, const std::string& text) {
  user_.Log(level, caption, text);
}

IDbRelationTable* TErtDbSession::FindRelationTable(const std::string& name) {
  TFQTable* table = dictionary_.FindTable(name);
  if (!table) return nullptr;
  // operator[] inserts a null entry for a table seen for the first time; the next line fills it.
  auto& wrapper = tables_[table];
  if (!wrapper) wrapper = std::make_unique<TRelationTable>(*table);
  return wrapper.get();
}

}  // namespace kuvo
