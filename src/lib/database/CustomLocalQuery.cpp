/*
 * Runs SQL on a TLocalDataSet connection: it keeps the text and its parameters, prepares lazily in
 * the transaction SyncTransaction picks, and fetches rows on demand into rows_ for walking back
 * and forth. Activate connects, starts the transaction and prepares, and both Open and ExecSQL go
 * through it inside RunOnceMoreAfterLoss, which retries once when the connection was found lost.
 * Database errors pass through NoteError so the connection learns of a loss; ConnectionLost then
 * drops only the statement and cursor, keeping fields and rows.
 */
#include "CustomLocalQuery.h"

#include "Errors.h"
#include "LocalDataSet.h"
#include "StrUtils.h"
#include "Transaction.h"

namespace kuvo {

namespace {

// Has static lifetime, so CurrentValue can return it by reference when there is no value to read.
const TDbValue kNullValue{};

// How a column is stored: the field type, its Size (string length or BCD decimals), the bytes a
// value takes, and whether it is fixed-length CHAR.
struct TFieldShape {
  TFieldType type = TFieldType::ftUnknown;
  int size = 0;
  int dataSize = 0;
  bool fixedChar = false;
};

// Exact numerics: up to four decimals as ftBCD (a currency), more as ftFloat.
TFieldShape NumericShape(int scale, TFieldType integerType, int integerSize) {
  if (scale == 0) return {integerType, 0, integerSize, false};
  if (scale >= -4) return {TFieldType::ftBCD, -scale, 8, false};
  return {TFieldType::ftFloat, 0, 8, false};
}

// Example: SQL_TEXT of length 10 gives ftString, size 10, 11 data bytes, fixedChar. An unhandled
// type gives ftUnknown with zero sizes.
TFieldShape ShapeOf(const fb::TColumnInfo& c) {
  auto length = static_cast<int>(c.length);
  switch (c.type) {
    case SQL_TEXT: return {TFieldType::ftString, length, length + 1, true};
    case SQL_VARYING: return {TFieldType::ftString, length, length + 1, false};
    case SQL_SHORT: return NumericShape(c.scale, TFieldType::ftSmallint, 2);
    case SQL_LONG: return NumericShape(c.scale, TFieldType::ftInteger, 4);
    case SQL_INT64: return NumericShape(c.scale, TFieldType::ftLargeint, 8);
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return {TFieldType::ftFloat, 0, 8, false};
    case SQL_TIMESTAMP: return {TFieldType::ftDateTime, 0, 8, false};
    case SQL_TYPE_DATE: return {TFieldType::ftDate, 0, 8, false};
    case SQL_TYPE_TIME: return {TFieldType::ftTime, 0, 8, false};
    case SQL_BLOB:
      // Sub-type 1 is a text blob (memo); any other sub-type is binary.
      return {c.subType == 1 ? TFieldType::ftMemo : TFieldType::ftBlob, 0, 8, false};
    case SQL_BOOLEAN: return {TFieldType::ftBoolean, 0, 2, false};
    default: return {};
  }
}

}  // namespace

TCustomLocalQuery::TCustomLocalQuery() = default;

// Close runs first, while the cursor's transaction is still known, so the query unregisters there
// before it leaves its transaction and connection.
TCustomLocalQuery::~TCustomLocalQuery() {
  Close();
  if (transaction_) transaction_->RemoveUser(this);
  if (database_) database_->RemoveQuery(this);
}

// The statement is freed because it was prepared on the old attachment. The transaction is cleared
// before registering, so SyncTransaction picks the new connection's Default or Edit; a non-null
// foreign transaction would otherwise be kept.
void TCustomLocalQuery::SetDatabase(TLocalDataSet* database) {
  if (database == database_) return;
  Close();
  statement_.Free();
  if (database_) database_->RemoveQuery(this);
  database_ = database;
  SetTransaction(nullptr);
  if (database_) database_->AddQuery(this);
  SyncTransaction();
}

// Closing before the switch ends any cursor in the old transaction.
void TCustomLocalQuery::SetTransaction(TTransaction* transaction) {
  if (transaction == transaction_) return;
  Close();
  if (transaction_) transaction_->RemoveUser(this);
  transaction_ = transaction;
  if (transaction_) transaction_->AddUser(this);
}

void TCustomLocalQuery::TransactionFreed() {
  Close();
  transaction_ = nullptr;
}

// Only a null, Default or Edit transaction is moved. For example, while InEdit() is true a query
// on Default moves to Edit, and SetTransaction closes it.
void TCustomLocalQuery::SyncTransaction() {
  if (!database_) return;
  TTransaction* def = &database_->DefaultTransaction();
  TTransaction* edit = &database_->EditTransaction();
  if (transaction_ && transaction_ != def && transaction_ != edit) return;
  TTransaction* target = database_->InEdit() ? edit : def;
  if (target != transaction_) SetTransaction(target);
}

// The old parameters are copied before Rebuild so values carry over by name: old :ID=5 with new
// :ID and :NAME leaves ID at 5 and NAME fresh. A name used twice maps both slots to one index.
void TCustomLocalQuery::SetSQLText(const std::string& text) {
  Close();
  executed_ = false;
  SyncTransaction();
  statement_.Free();
  ClearFields();
  sql_ = text;
  parsed_ = ParseSQLParams(text);
  TParams old = params_;
  params_.Rebuild(parsed_.names);
  for (int i = 0; i < params_.Count(); ++i) {
    TParam* before = old.FindParam(params_[i].Name());
    if (before) params_[i].SetValue(before->Value());
  }
  slot_params_.clear();
  for (const std::string& name : parsed_.names) slot_params_.push_back(params_.IndexOf(name));
}

// Order matters: attach (which may reconnect), begin again, check, then start, and only then
// prepare on the live handles. parsed_.sql, not sql_, is what gets prepared.
TTransaction& TCustomLocalQuery::Activate() {
  SyncTransaction();
  if (!database_) throw EDatabaseError("Database not connected");
  database_->EnsureAttached();
  if (!database_->Attachment()) throw EDatabaseError("Database not connected");
  if (!transaction_) throw ELogicError("Transaction not assigned");
  transaction_->BeginAgain();
  transaction_->CheckNotBroken();
  if (!transaction_->InTransaction()) transaction_->StartTransaction();
  if (!statement_.Prepared()) {
    if (Trim(sql_).empty()) throw ELogicError("Empty query");
    try {
      statement_.Prepare(database_->Attachment(), transaction_->Handle(), parsed_.sql);
    } catch (const EDatabaseError& e) {
      NoteError(e);
      throw;
    }
    // Fields still present belong to the same text, prepared before a lost
    // connection; keeping them keeps the caller's references valid.
    if (!FieldsMatchColumns()) CreateFields();
  }
  return *transaction_;
}

// Empty fields never match, so a first prepare always creates them.
bool TCustomLocalQuery::FieldsMatchColumns() const {
  const auto& columns = statement_.Columns();
  if (fields_.empty() || fields_.size() != columns.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    TFieldShape s = ShapeOf(columns[i]);
    const TField& f = *fields_[i];
    if (f.DataType() != s.type || f.Size() != s.size || f.Scale() != columns[i].scale ||
        f.FixedChar() != s.fixedChar)
      return false;
  }
  return true;
}

void TCustomLocalQuery::NoteError(const EDatabaseError& e) {
  if (e.ConnectionLost() && database_) database_->ConnectionLost(e);
}

void TCustomLocalQuery::ConnectionLost() {
  statement_.Forget();
  if (cursor_transaction_) cursor_transaction_->RemoveQuery(this);
  cursor_transaction_ = nullptr;
  fetched_all_ = true;
}

// Both mayRunAgain and the call mark are taken before step, because step itself may lose the
// connection. Only an EDatabaseError after which the connection reports a loss since the mark is
// retried; a second failure propagates.
template <typename Step>
void TCustomLocalQuery::RunOnceMoreAfterLoss(Step step) {
  SyncTransaction();
  const bool mayRunAgain = database_ && (!transaction_ || transaction_->MayBeginAgain());
  const TLocalDataSet::TCallMark mark = database_ ? database_->MarkCall() : TLocalDataSet::TCallMark{};
  try {
    step();
  } catch (const EDatabaseError&) {
    if (!mayRunAgain || !database_ || !database_->FoundLostBy(mark)) throw;
    step();
  }
}

// Retries activation, so a Prepare that meets a lost connection is tried once more on a new one.
void TCustomLocalQuery::Prepare() {
  RunOnceMoreAfterLoss([this] { Activate(); });
}

void TCustomLocalQuery::ClearFields() {
  fields_.clear();
  ++fields_version_;
}

// Repeated names get a counter: three columns named ID become ID, ID1, ID2. An empty alias falls
// back to the column's field name.
void TCustomLocalQuery::CreateFields() {
  ClearFields();
  const auto& columns = statement_.Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    const fb::TColumnInfo& c = columns[i];
    std::string name = c.name.empty() ? c.field : c.name;
    if (FindField(name)) {
      std::string base = name;
      for (int n = 1; FindField(name); ++n) name = base + std::to_string(n);
    }
    TFieldShape s = ShapeOf(c);
    fields_.push_back(std::make_unique<TField>(this, static_cast<int>(i), name, s.type, s.size,
                                               s.dataSize, c.scale, s.fixedChar));
    if (!c.relation.empty()) fields_.back()->SetOrigin(c.relation + "." + c.field);
  }
}

// Rebuilt on each call so the pointers follow params_ as it is now; they stay valid only until
// params_ changes.
const std::vector<const TDbValue*>& TCustomLocalQuery::BoundValues() {
  bound_.resize(slot_params_.size());
  for (size_t i = 0; i < slot_params_.size(); ++i) bound_[i] = &params_[slot_params_[i]].Value();
  return bound_;
}

// The hooks run outside the retry, so each runs once per Open; an active query runs none.
void TCustomLocalQuery::Open() {
  if (Active()) return;
  DoBeforeOpen();
  RunOnceMoreAfterLoss([this] { OpenCursorAndFirstRow(); });
  DoAfterOpen();
}

// Registers with the transaction only after the cursor opens. If the first fetch throws, Close
// undoes the open; an empty result gives cur_ -1 and eof_.
void TCustomLocalQuery::OpenCursorAndFirstRow() {
  TTransaction& tra = Activate();
  if (!statement_.IsSelect()) throw ELogicError("The statement gives no rows: " + sql_);
  try {
    statement_.OpenCursor(tra.Handle(), BoundValues());
  } catch (const EDatabaseError& e) {
    NoteError(e);
    throw;
  }
  cursor_transaction_ = &tra;
  tra.AddQuery(this);
  fetched_all_ = false;
  rows_.Reset(statement_.Columns().size());
  state_ = TDataSetState::dsBrowse;
  bof_ = true;
  try {
    cur_ = FetchOne() ? 0 : -1;
  } catch (...) {
    Close();
    throw;
  }
  eof_ = rows_.empty();
  tra.StatementRan();
}

// Setting fetched_all_ makes FetchOne stop asking the statement.
void TCustomLocalQuery::StopCursor() {
  statement_.CloseCursor();
  if (cursor_transaction_) cursor_transaction_->RemoveQuery(this);
  cursor_transaction_ = nullptr;
  fetched_all_ = true;
}

// Keeps the prepared statement and fields; rows_ is emptied but keeps its width.
void TCustomLocalQuery::Close() {
  if (!Active()) return;
  try {
    DoBeforeClose();
  } catch (const std::exception&) {
    // Closing must not fail; what a subclass does here is bookkeeping only.
  }
  StopCursor();
  rows_.Reset(rows_.Width());
  edit_row_.clear();
  cur_ = -1;
  eof_ = bof_ = true;
  state_ = TDataSetState::dsInactive;
}

// Closing first ends any open cursor before the statement is executed.
void TCustomLocalQuery::ExecSQL() {
  Close();
  RunOnceMoreAfterLoss([this] { Execute(); });
}

// executed_ is cleared first, so a failed run or a select leaves RowsAffected at -1.
void TCustomLocalQuery::Execute() {
  TTransaction& tra = Activate();
  executed_ = false;
  try {
    statement_.Execute(tra.Handle(), BoundValues());
  } catch (const EDatabaseError& e) {
    NoteError(e);
    throw;
  }
  executed_ = !statement_.IsSelect();
  tra.StatementRan();
}

// Returns -1 when nothing counted rows or the statement was freed or forgotten.
int64_t TCustomLocalQuery::RowsAffected() {
  if (!executed_ || !statement_.Prepared()) return -1;
  try {
    return statement_.RowsAffected();
  } catch (const EDatabaseError& e) {
    NoteError(e);
    throw;
  }
}

bool TCustomLocalQuery::IsUpdateOrDelete() const {
  return statement_.Prepared() && statement_.IsUpdateOrDelete();
}

// Does not call RemoveQuery: the closing connection is the one dropping the query.
void TCustomLocalQuery::DatabaseClosing() {
  Close();
  statement_.Free();
  ClearFields();
  database_ = nullptr;
  SetTransaction(nullptr);
}

// A row slot is appended for Fetch to fill, then popped on failure or at the end, so rows_ holds
// only fetched rows; the end also stops the cursor.
bool TCustomLocalQuery::FetchOne() {
  if (fetched_all_) return false;
  TDbValue* row = rows_.AppendRow();
  bool fetched = false;
  try {
    fetched = statement_.Fetch(row);
  } catch (const EDatabaseError& e) {
    rows_.PopBack();
    NoteError(e);
    throw;
  } catch (...) {
    rows_.PopBack();
    throw;
  }
  if (!fetched) {
    rows_.PopBack();
    StopCursor();
  }
  return fetched;
}

void TCustomLocalQuery::FetchAll() {
  while (FetchOne()) {
  }
}

void TCustomLocalQuery::First() {
  CheckBrowseMode();
  cur_ = rows_.empty() ? -1 : 0;
  bof_ = true;
  eof_ = rows_.empty();
}

// Uses a held row or fetches one. In one-way mode the rows before it are erased: cur_ 0 goes to 1,
// row 0 is erased, and cur_ is 0 again.
void TCustomLocalQuery::Next() {
  CheckBrowseMode();
  if (eof_) return;
  if (static_cast<size_t>(cur_ + 1) < rows_.size() || FetchOne()) {
    ++cur_;
    bof_ = false;
    for (; uni_directional_ && cur_ > 0; --cur_) rows_.Erase(0);
  } else {
    eof_ = true;
  }
}

// At the first row only bof_ is set; cur_ stays.
void TCustomLocalQuery::Prior() {
  CheckBrowseMode();
  if (cur_ > 0) {
    --cur_;
    eof_ = false;
  } else {
    bof_ = true;
  }
}

// For an empty result this leaves cur_ at -1 and both bof_ and eof_ true.
void TCustomLocalQuery::Last() {
  CheckBrowseMode();
  FetchAll();
  cur_ = static_cast<int>(rows_.size()) - 1;
  eof_ = true;
  bof_ = rows_.empty();
}

TField* TCustomLocalQuery::FindField(std::string_view name) {
  for (auto& f : fields_)
    if (SameText(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField& TCustomLocalQuery::FieldByName(std::string_view name) {
  TField* f = FindField(name);
  if (!f) throw ELogicError("Field '" + std::string(name) + "' not found");
  return *f;
}

// While editing or inserting, values come from edit_row_; any out-of-range index gives the null
// value.
const TDbValue& TCustomLocalQuery::CurrentValue(int index) const {
  auto i = static_cast<size_t>(index);
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
    return i < edit_row_.size() ? edit_row_[i] : kNullValue;
  if (cur_ < 0 || static_cast<size_t>(cur_) >= rows_.size() || i >= rows_.Width())
    return kNullValue;
  return rows_[static_cast<size_t>(cur_)][i];
}

// at() throws std::out_of_range when the field's index is beyond edit_row_.
void TCustomLocalQuery::SetFieldValue(TField& field, TDbValue value) {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
    throw ELogicError("Dataset not in edit or insert mode");
  edit_row_.at(static_cast<size_t>(field.Index())) = std::move(value);
}

}  // namespace kuvo
