/*
 * Builds and opens the query of a table descriptor from the statement row that the owner's data
 * dictionary holds for ID_TABLENAME. OpenTableQuery reuses an existing query after closing it, or
 * asks the owner's database for a new one. It then clears the earlier statements and callback and
 * copies in the stored select, update, insert and delete statements. When the select has a
 * DateMaintenance parameter, a before-open callback sets that parameter to the owner's work date
 * on each open.
 */
#include "FQTable.h"

#include "DatabaseError.h"
#include "FQDataBase.h"
#include "LocalDataSet.h"
#include "StrUtils.h"

namespace kuvo {

TFQTable::~TFQTable() = default;

void TFQTable::CloseTableQuery() {
  if (query_) query_->Close();
}

void TFQTable::SetDateMaintenance(TFullDataSet& query) {
  TParams& params = query.Params();
  for (int i = 0; i < params.Count(); ++i)
    if (SameText(params[i].Name(), "DateMaintenance")) params[i].SetAsDateTime(owner_->WorkDate());
}

void TFQTable::OpenTableQuery() {
  if (query_) {
    query_->Close();
  } else {
    query_ = owner_->Database()->NewFullQuery();
    if (!query_) throw EDatabaseError("Cannot create the query of table " + TNPRGNAME);
  }
  // Cleared first, so a reused query keeps nothing from an earlier open when this call throws or
  // returns early.
  query_->SetBeforeOpen(nullptr);
  query_->SetSelectSQL("");
  query_->SetModifySQL("");
  query_->SetInsertSQL("");
  query_->SetDeleteSQL("");
  TFullQuery* statements = owner_->StatementQuery();
  if (!statements) throw EDatabaseError("The data dictionary is not loaded");
  statements->BeginSearch(true);
  statements->FieldByName("ID_TABLENAME").SetAsInteger(ID_TABLENAME);
  statements->ApplySearch();
  if (statements->IsEmpty()) {
    // The statement query is closed before throwing as well, so no path leaves it open.
    statements->Close();
    throw EDatabaseError("Can't find SQL statement for table ID = " + std::to_string(ID_TABLENAME));
  }
  std::string select = statements->FieldByName("FQSELECT").AsString();
  query_->SetModifySQL(statements->FieldByName("FQUPDATE").AsString());
  query_->SetInsertSQL(statements->FieldByName("FQINSERT").AsString());
  query_->SetDeleteSQL(statements->FieldByName("FQDELETE").AsString());
  statements->Close();
  // A blank select leaves the query closed, with only its modify, insert and delete statements
  // set.
  if (Trim(select).empty()) return;
  query_->SetSelectSQL(select);
  if (query_->FindParam("DateMaintenance"))
    query_->SetBeforeOpen([this](TFullDataSet& q) { SetDateMaintenance(q); });
  query_->Open();
}

}  // namespace kuvo
