#pragma once
// The descriptor of one reference table of the data dictionary: what the
// catalogue says of it, its relations, and a full query built from the
// statements stored for it in the database.
//
// Ownership: owned by its TFQDataBase, which it points back to; it owns its
// query. Not thread-safe: it belongs to one session's dictionary.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FullQuery.h"
#include "StringList.h"

namespace kuvo {

class TFQDataBase;

class TFQTable {
 public:
  explicit TFQTable(TFQDataBase* owner) : owner_(owner) {}
  ~TFQTable();  // closes and frees the query; never throws
  TFQTable(const TFQTable&) = delete;
  TFQTable& operator=(const TFQTable&) = delete;

  TFQDataBase& Owner() const { return *owner_; }
  // nullptr until OpenTableQuery.
  TFullQuery* Query() const { return query_.get(); }
  // Set by the first successful open through the dictionary; never cleared.
  bool Opened() const { return opened_; }
  void MarkOpened() { opened_ = true; }

  // (Re)builds the query from the statements stored for the table (valid on
  // the dictionary's work date) and opens it; an empty select leaves it
  // closed. Raises "Can't find SQL statement for table ID = %d" without a
  // statement row, and the errors of opening.
  void OpenTableQuery();
  void CloseTableQuery();
  // Before every open of a query with a DateMaintenance parameter: sets each
  // such parameter (any letter case) to the work date.
  void SetDateMaintenance(TFullDataSet& query);

  // What the catalogue row says.
  int32_t ID_TABLENAME = 0;
  int32_t ID_LOCALIZE = 0;
  std::string TNNAME;     // the long name
  std::string TNPRGNAME;  // the program name
  std::string TNCODE;     // at most 8 characters
  char TNTYPE = '\0';     // 'R' for a relation
  char TNMAINTENANCE = '\0';
  int32_t ID_FQ = 0;
  int32_t ID_RELATNAME = 0;
  bool TNINTEGERCODE = false;
  bool TNMULTILANG = false;
  char TNEDIT = '\0';

  // The relations of the table (entry i of the three lists is the i-th), and
  // the ids of the last relation row read.
  int32_t LastRelatedTableID = 0;
  int32_t LastRelationTableID = 0;
  std::vector<int32_t> RelatedTableIDs;
  std::vector<int32_t> RelationTableIDs;
  TStringList RelationTableNames;

 private:
  TFQDataBase* owner_;  // owns this descriptor
  bool opened_ = false;
  std::unique_ptr<TFullQuery> query_;
};

}  // namespace kuvo
