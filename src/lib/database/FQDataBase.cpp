/*
 * Builds one connection's data dictionary and opens reference tables by program name. The
 * constructor connects, and LoadDictionary prepares five queries with the work date bound and
 * reads the catalogue's program names once. FindTable turns a name into a descriptor by searching
 * the catalogue query, and remembers each result in tables_ or unknown_ so that a name is searched
 * at most once. OpenTable opens a descriptor's query once, then fills its relation lists through
 * ReadRelations, which searches the relation query and then the catalogue query again. Every
 * search of these shared queries is closed by a TCloseQuery when its scope ends, also when it
 * throws.
 */
#include "FQDataBase.h"

#include "ApplicationLogger.h"
#include "DatabaseError.h"
#include "LocalDataSet.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// The dictionary's statements, used exactly as written (blanks included).
const char* const kCatalogueSQL =
    " SELECT tn.id_tablename, tn.id_localize, qs.tnlargename as tnname,   tn.tnsmallname as tnprgname, "
    "tn.tnsmallname as tncode,   tn.tntype, qs.tnmaintenance, qs.tnintegercode, qs.tnmultilang, qs.tnedit, "
    "qs.id_fq,   tn.id_relatname, tn.tnsmallname, qs.tnlargename, qs.tnviewdata, qs.dateb, qs.datee  FROM "
    "tablename3 tn  JOIN querystatement qs ON qs.id_tablename = tn.id_tablename  WHERE (qs.dateb <= :workdate "
    "AND qs.datee > :work_date) AND tn.id_tablename <> -1  ORDER BY tn.id_tablename";
const char* const kRelationSQL =
    " SELECT tn.id_tablename as id_relatname, tn.id_tablename1,  tn.id_tablename2, /*0 as rn_count, */ "
    "tn.dateb, tn.datee  FROM tablename3 tn  WHERE tn.tntype = 'R' AND tn.dateb <= :workdate AND tn.datee > "
    ":workdate  ORDER BY id_tablename";
const char* const kStatementSQL =
    "SELECT q.id_fq, q.id_tablename, q.fqselect,  q.fqupdate, q.fqinsert, q.fqdelete, q.dateb, q.datee  FROM "
    "querystatement q  WHERE q.dateb <= :workdate AND q.datee > :workdate AND q.id_fq <> -1  ORDER BY "
    "q.id_tablename ";
// This statement has no date parameter, so none is bound for it.
const char* const kFullQueryStrSQL =
    "SELECT ID_FQ, FQSKIND, ID_FQSTR, FQSTRING FROM FULLQUERYSTR\r\nORDER BY ID_FQ, FQSKIND, ID_FQSTR\r\n";
const char* const kColumnSQL =
    "SELECT id_tablename, id_column, tcname, tcrealtable, tcrealcolumn, tcsmalllabel, tcsmallwidth, "
    "tclargelabel, tclargewidth, tcvisible, tcreadonly, tctypecontrol, tcsqldatatype, tcprimkey, tclargetop, "
    "tclargeleft, tclargeheight, tcreferfield, tcreferindex , id_tablename2, tcname2, tcnamekey, tcunique, "
    "tcmultilang FROM tablecolumn  WHERE dateb <= :workdate AND datee > :workdate ";

// Closes a query when the scope ends, also after an error.
struct TCloseQuery {
  // The query must not be null; the destructor calls Close unconditionally.
  TFullQuery* query;
  ~TCloseQuery() { query->Close(); }
};

}  // namespace

// Orders names by CompareText; is_transparent lets the map and set take string_view keys.
bool TFQDataBase::TNameLess::operator()(std::string_view a, std::string_view b) const {
  return CompareText(a, b) < 0;
}

TFQDataBase::TFQDataBase(TLocalDataSet* database, TDateTime workDate)
    : database_(database), work_date_(workDate) {
  LoadDictionary();
}

TFQDataBase::~TFQDataBase() {
  catalogue_names_.Clear();
  // tables_ is declared first, so it would otherwise be destroyed last, after the dictionary's own
  // queries. Clearing it here destroys the descriptors first.
  tables_.clear();  // the descriptors close their queries
}

std::unique_ptr<TFullQuery> TFQDataBase::NewQuery(const std::string& text) {
  std::unique_ptr<TFullQuery> query = database_->NewFullQuery();
  if (!query) throw EDatabaseError("Cannot create a query of the data dictionary");
  query->SetSelectSQL(text);
  return query;
}

void TFQDataBase::LoadDictionary() {
  // The connection is checked and opened on every call, also once descriptors are cached.
  if (!database_) throw ELogicError("The data dictionary has no connection");
  if (!database_->Connect())
    throw EDatabaseError("Cannot open the database \"" + database_->DatabasePath() + "\"");
  // Once any descriptor exists, the queries and the name list are kept as they are.
  if (!tables_.empty()) return;
  catalogue_ = NewQuery(kCatalogueSQL);
  catalogue_->ParamByName("workdate").SetAsDateTime(work_date_);
  // The catalogue statement names the date twice, as :workdate and :work_date, so both get the
  // same value.
  catalogue_->ParamByName("work_date").SetAsDateTime(work_date_);
  {
    TCloseQuery closer{catalogue_.get()};
    catalogue_->Open();
    catalogue_names_.Clear();
    TField& name = catalogue_->FieldByName("TNPRGNAME");
    for (; !catalogue_->Eof(); catalogue_->Next())
      if (!name.IsNull() && !name.AsString().empty()) catalogue_names_.Add(name.AsString());
  }
  relation_ = NewQuery(kRelationSQL);
  relation_->ParamByName("workdate").SetAsDateTime(work_date_);
  statement_ = NewQuery(kStatementSQL);
  statement_->ParamByName("workdate").SetAsDateTime(work_date_);
  fullquerystr_ = NewQuery(kFullQueryStrSQL);
  column_ = NewQuery(kColumnSQL);
  column_->ParamByName("workdate").SetAsDateTime(work_date_);
}

// Order: cached descriptor, known-unknown name, then a name from catalogue_names_. The catalogue
// is searched with the spelling stored in that list, so tables_ and unknown_ are keyed by that
// spelling.
TFQTable* TFQDataBase::FindTable(const std::string& name) {
  if (auto it = tables_.find(name); it != tables_.end()) return it->second.get();
  if (unknown_.count(name)) return nullptr;
  int index = catalogue_names_.IndexOf(name);
  if (index < 0 || !catalogue_) return nullptr;
  const std::string spelling = catalogue_names_.Strings(index);
  TCloseQuery closer{catalogue_.get()};
  catalogue_->BeginSearch(true);
  catalogue_->FieldByName("TNPRGNAME").SetAsString(spelling);
  catalogue_->ApplySearch();
  if (catalogue_->IsEmpty()) {
    // A listed name without a valid row is remembered, so later calls return nullptr without
    // searching.
    unknown_.insert(spelling);
    return nullptr;
  }
  // A descriptor that cannot be built is remembered as none.
  std::unique_ptr<TFQTable>& slot = tables_[spelling];
  // The map slot exists before NewTableDesc runs. When it returns nullptr, that null stays cached
  // and later calls return it from find without a new search.
  slot = NewTableDesc(*catalogue_);
  return slot.get();
}

std::unique_ptr<TFQTable> TFQDataBase::NewTableDesc(TFullQuery& c) {
  try {
    auto t = std::make_unique<TFQTable>(this);
    auto text = [&c](const char* field) { return c.FieldByName(field).AsString(); };
    // Takes the first character; an empty field leaves out unchanged.
    auto first = [&text](const char* field, char& out) {
      std::string s = text(field);
      if (!s.empty()) out = s[0];
    };
    t->ID_TABLENAME = c.FieldByName("ID_TABLENAME").AsInteger();
    t->ID_LOCALIZE = c.FieldByName("ID_LOCALIZE").AsInteger();
    t->TNNAME = text("TNNAME");
    t->TNPRGNAME = text("TNPRGNAME");
    // TNCODE keeps at most its first 8 characters.
    t->TNCODE = text("TNCODE").substr(0, 8);
    first("TNTYPE", t->TNTYPE);
    first("TNMAINTENANCE", t->TNMAINTENANCE);
    t->ID_FQ = c.FieldByName("ID_FQ").AsInteger();
    t->ID_RELATNAME = c.FieldByName("ID_RELATNAME").AsInteger();
    // The flag is true only when the text is exactly "1".
    t->TNINTEGERCODE = text("TNINTEGERCODE") == "1";
    t->TNMULTILANG = text("TNMULTILANG") == "1";
    first("TNEDIT", t->TNEDIT);
    return t;
  } catch (const std::exception&) {
    return nullptr;
  }
}

TFQTable* TFQDataBase::OpenTable(const std::string& name) {
  if (Trim(name).empty()) throw ELogicError("Table name is empty");
  TFQTable* t = FindTable(name);
  if (!t) throw EEnvironmentError("Table " + name + " not found");
  // An already open table is not reopened and its relations are not reread. A query with non-blank
  // select text only has its search cleared.
  if (t->Opened()) {
    TFullQuery* q = t->Query();
    if (q && !Trim(q->SelectSQL()).empty()) q->ClearSearch();
    return t;
  }
  try {
    t->OpenTableQuery();
    // Marked opened only after the open succeeded, so a table whose open failed is tried again on
    // the next call.
    t->MarkOpened();
  } catch (const std::exception& e) {
    ApplicationLogger().Log(kLogError,
                            std::string("An error occured in TFQDataBase.OpenTable. Message: ") + e.what());
    throw;
  }
  ReadRelations(*t);
  return t;
}

// Each relation row whose ID_TABLENAME1 is this table adds one entry at the same index to the
// three lists. The entry holds ID_TABLENAME2, then the ID_TABLENAME and TNNAME of the catalogue
// row whose ID_RELATNAME matches; without such a row it holds 0 and "error". The Last fields end
// with the last row's values.
void TFQDataBase::ReadRelations(TFQTable& t) {
  TCloseQuery closeRelations{relation_.get()};
  TCloseQuery closeCatalogue{catalogue_.get()};
  relation_->BeginSearch(true);
  relation_->FieldByName("ID_TABLENAME1").SetAsInteger(t.ID_TABLENAME);
  relation_->ApplySearch();
  t.RelatedTableIDs.clear();
  t.RelationTableIDs.clear();
  t.RelationTableNames.Clear();
  // With no relation rows the loop never runs, so LastRelatedTableID is set to 0 here.
  if (relation_->IsEmpty()) t.LastRelatedTableID = 0;
  for (relation_->First(); !relation_->Eof(); relation_->Next()) {
    t.LastRelatedTableID = relation_->FieldByName("ID_TABLENAME2").AsInteger();
    const int32_t relation = relation_->FieldByName("ID_RELATNAME").AsInteger();
    catalogue_->BeginSearch(true);
    catalogue_->FieldByName("ID_RELATNAME").SetAsInteger(relation);
    catalogue_->ApplySearch();
    std::string name = "error";
    t.LastRelationTableID = 0;
    if (!catalogue_->IsEmpty()) {
      t.LastRelationTableID = catalogue_->FieldByName("ID_TABLENAME").AsInteger();
      name = catalogue_->FieldByName("TNNAME").AsString();
    }
    t.RelatedTableIDs.push_back(t.LastRelatedTableID);
    t.RelationTableIDs.push_back(t.LastRelationTableID);
    t.RelationTableNames.Add(name);
  }
}

}  // namespace kuvo
