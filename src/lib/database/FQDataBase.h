#pragma once
// The data dictionary of one session's connection for one work date: the
// catalogue of reference tables (tablename3 with the statements of
// querystatement) valid on that date, a descriptor with a ready query per
// program name, and the lookup lists (one column of a reference table,
// translated into the session's language) through the process-wide caches of
// LookupCache.h.
//
// A row of the catalogue is valid on day D when dateb <= D and datee > D.
// The catalogue is read once, when the dictionary is made; a later work date
// reaches the tables' DateMaintenance parameters and the cache keys.
//
// Ownership: the connection is the session's and outlives the dictionary; the
// dictionary owns its descriptors and queries. Thread safety: a dictionary
// belongs to one session and is used under that session's lock; only the
// lookup caches are shared (see LookupCache.h for their lock).
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "DateUtils.h"
#include "FQTable.h"
#include "FullQuery.h"
#include "LookupCache.h"
#include "StringList.h"

namespace kuvo {

class TLocalDataSet;
class TServerUser;

class TFQDataBase {
 public:
  // Opens the connection and reads the catalogue valid on workDate. Throws
  // EDatabaseError when the connection cannot be opened (a dictionary that
  // silently knew no table would hide the failure), and the errors of
  // reading the catalogue.
  TFQDataBase(TLocalDataSet* database, TDateTime workDate);
  ~TFQDataBase();  // never throws
  TFQDataBase(const TFQDataBase&) = delete;
  TFQDataBase& operator=(const TFQDataBase&) = delete;

  TLocalDataSet* Database() const { return database_; }
  TDateTime WorkDate() const { return work_date_; }
  void SetWorkDate(TDateTime date) { work_date_ = date; }
  // The program names of the valid catalogue, in catalogue order.
  const TStringList& CatalogueNames() const { return catalogue_names_; }

  // Prepares the five queries and reads the catalogue names, once (nothing
  // happens while descriptors are cached). Throws EDatabaseError when the
  // connection cannot be opened.
  void LoadDictionary();
  // The descriptor of a program name (without letter case), or nullptr. A
  // name of the catalogue that no longer has a valid row is remembered as
  // unknown.
  TFQTable* FindTable(const std::string& name);
  // A new descriptor from the catalogue query's current row; nullptr when
  // reading it fails.
  std::unique_ptr<TFQTable> NewTableDesc(TFullQuery& catalogue);
  // The descriptor with its query open (re-queried on its base text when it
  // was opened before) and its relations read. Raises "Table name is empty",
  // "Table %s not found" and the errors of building the query (logged).
  TFQTable* OpenTable(const std::string& name);

  // Lookup lists, through the process-wide caches. They never raise: an
  // error ends the operation as described for each.
  // The values of the column, translated unless the column is "Code"; the
  // items collected so far after an error.
  std::unique_ptr<TStringList> LookupValues(TServerUser& user, const std::string& tableName,
                                            const std::string& fieldName);
  // Items Code + "<|>" + translated value; nullptr after an error.
  std::unique_ptr<TStringList> LookupCodeValues(TServerUser& user, const std::string& tableName,
                                                const std::string& fieldName);
  // Items Code + "=" + value, translated when translate (which is not part of
  // the cache key); the items collected so far after an error.
  std::unique_ptr<TStringList> LookupCodeValueMap(TServerUser& user, const std::string& tableName,
                                                  const std::string& fieldName, bool translate);
  // The translated value of the column in the row whose Code is code; "" when
  // there is none. value keeps what it had after an error.
  void LookupValueByCode(TServerUser& user, const std::string& tableName, const std::string& fieldName,
                         const std::string& code, std::string& value);

  // The dictionary's own queries (nullptr before LoadDictionary).
  TFullQuery* CatalogueQuery() const { return catalogue_.get(); }
  TFullQuery* RelationQuery() const { return relation_.get(); }
  TFullQuery* StatementQuery() const { return statement_.get(); }
  TFullQuery* FullQueryStrQuery() const { return fullquerystr_.get(); }
  TFullQuery* ColumnQuery() const { return column_.get(); }

 private:
  struct TNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  std::unique_ptr<TFullQuery> NewQuery(const std::string& text);
  void ReadRelations(TFQTable& table);
  // Opens the table for a lookup; was-open tells whether it had been opened.
  TFQTable* OpenForLookup(const std::string& tableName, bool& wasOpen);
  // The database the dictionary reads (the connection's path): the last
  // part of every lookup cache key.
  std::string_view DatabaseIdentity() const;
  // The cache key of a list: table, field, work date, the two language
  // codes, database.
  std::string ListKey(TServerUser& user, const std::string& tableName, const std::string& fieldName) const;
  // The body of the three list look-ups: from the cache, or read from the
  // table and stored. Errors reach the caller with result holding the items
  // collected so far.
  void ReadList(TServerUser& user, TLookupKind kind, const std::string& tableName,
                const std::string& fieldName, bool translate, TStringList& result);

  std::map<std::string, std::unique_ptr<TFQTable>, TNameLess> tables_;  // by program name
  TLocalDataSet* database_;                                               // not owned
  std::set<std::string, TNameLess> unknown_;  // names known not to exist
  std::unique_ptr<TFullQuery> catalogue_;
  std::unique_ptr<TFullQuery> relation_;
  std::unique_ptr<TFullQuery> statement_;
  std::unique_ptr<TFullQuery> fullquerystr_;
  std::unique_ptr<TFullQuery> column_;
  TStringList catalogue_names_;
  TDateTime work_date_;
};

}  // namespace kuvo
