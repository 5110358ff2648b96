// The lookup lists of TFQDataBase, through the process-wide caches.
#include "ApplicationLogger.h"
#include "FQDataBase.h"
#include "LanguageTable.h"
#include "LocalDataSet.h"
#include "ServerUser.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

void LogLookupError(const char* operation, const std::exception& e) {
  // Rule functions look up tables that a configuration may lack, so these
  // go to the detailed level rather than the error level.
  ApplicationLogger().Log(kLogRules, std::string("An error occured in ") + operation + ". Message: " + e.what());
}

// Items are joined with kLookupSeparator, without a separator before the first item or after the
// last. An empty list gives "". SplitLookupValue in ReadList splits the text back into items.
std::string JoinItems(const TStringList& list) {
  std::string value;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) value += kLookupSeparator;
    value += list.Strings(i);
  }
  return value;
}

}  // namespace

std::string_view TFQDataBase::DatabaseIdentity() const {
  // Without a connection the identity is empty.
  return database_ ? std::string_view(database_->DatabasePath()) : std::string_view();
}

std::string TFQDataBase::ListKey(TServerUser& user, const std::string& tableName,
                                 const std::string& fieldName) const {
  // The caches serve every dictionary of the process: sessions on another
  // database (a demo one) must not get this one's lists.
  // The database comes last: the keys of one database share it, and a
  // look-up's comparisons then part at the table or field, not after it.
  return LookupKey({tableName, fieldName, DateToDotText(work_date_), LanguageCode(user.SourceLanguageId()),
                    LanguageCode(user.LanguageId()), DatabaseIdentity()});
}

TFQTable* TFQDataBase::OpenForLookup(const std::string& tableName, bool& wasOpen) {
  TFQTable* known = FindTable(tableName);
  // wasOpen is taken before OpenTable marks the table opened, so the caller closes only a table
  // that this look-up opened. When FindTable returns nullptr, OpenTable then throws "not found".
  wasOpen = known && known->Opened();
  return OpenTable(tableName);
}

void TFQDataBase::ReadList(TServerUser& user, TLookupKind kind, const std::string& tableName,
                           const std::string& fieldName, bool translate, TStringList& result) {
  const std::string key = ListKey(user, tableName, fieldName);
  TLookupCache& cache = LookupCache(kind);
  std::string cached;
  if (cache.Find(key, cached)) {
    // A cache hit adds the stored items without touching the table.
    for (std::string& item : SplitLookupValue(cached)) result.Add(item);
    return;
  }
  bool wasOpen = false;
  TFQTable* table = OpenForLookup(tableName, wasOpen);
  TFullQuery* q = table->Query();
  TField* value = q ? q->FindField(fieldName) : nullptr;
  TField* code = q ? q->FindField("Code") : nullptr;
  // Values needs only the value column; the other kinds also need a Code column. When a needed
  // column is missing, nothing is added, so the list stays empty and is not stored.
  if (value && (code || kind == TLookupKind::Values)) {
    // For the column Code (compared with SameText), Values adds the codes untranslated.
    const bool isCode = SameText(fieldName, "Code");
    for (q->First(); !q->Eof(); q->Next()) {
      std::string text = value->AsString();
      switch (kind) {
        case TLookupKind::Values: result.Add(isCode ? text : user.DBDictionaryWord(tableName, text)); break;
        case TLookupKind::CodeValues:
          // Code K1 with value kilo gives "K1<|>" plus the translation of kilo.
          result.Add(code->AsString() + "<|>" + user.DBDictionaryWord(tableName, text));
          break;
        default:
          // The same row gives "K1=kilo" when translate is false.
          result.Add(code->AsString() + "=" + (translate ? user.DBDictionaryWord(tableName, text) : text));
          break;
      }
    }
  }
  if (!wasOpen) table->CloseTableQuery();
  // An empty list is not stored, so it is read again on the next call.
  if (result.Count() > 0) cache.Store(key, JoinItems(result));
}

std::unique_ptr<TStringList> TFQDataBase::LookupValues(TServerUser& user, const std::string& tableName,
                                                       const std::string& fieldName) {
  auto result = std::make_unique<TStringList>();
  try {
    // An exception from ReadList is logged, and the items added before it stay in the returned
    // list.
    ReadList(user, TLookupKind::Values, tableName, fieldName, true, *result);
  } catch (const std::exception& e) {
    LogLookupError("TFQDataBase.LookupValues", e);
  }
  return result;
}

std::unique_ptr<TStringList> TFQDataBase::LookupCodeValues(TServerUser& user, const std::string& tableName,
                                                           const std::string& fieldName) {
  auto result = std::make_unique<TStringList>();
  try {
    ReadList(user, TLookupKind::CodeValues, tableName, fieldName, true, *result);
  } catch (const std::exception& e) {
    LogLookupError("TFQDataBase.LookupCodeValues", e);
    // Unlike the other two lists, an error here discards the partial list.
    return nullptr;
  }
  return result;
}

std::unique_ptr<TStringList> TFQDataBase::LookupCodeValueMap(TServerUser& user, const std::string& tableName,
                                                             const std::string& fieldName, bool translate) {
  auto result = std::make_unique<TStringList>();
  try {
    ReadList(user, TLookupKind::CodeValueMap, tableName, fieldName, translate, *result);
  } catch (const std::exception& e) {
    LogLookupError("TFQDataBase.LookupCodeValueMap", e);
  }
  return result;
}

void TFQDataBase::LookupValueByCode(TServerUser& user, const std::string& tableName, const std::string& fieldName,
                                   const std::string& code, std::string& value) {
  try {
    // value is cleared on entry, so a row not found leaves "".
    value.clear();
    // The code sits between field and date, so these keys have one more part than ListKey's.
    const std::string key = LookupKey({tableName, fieldName, code, DateToDotText(work_date_),
                                       LanguageCode(user.SourceLanguageId()), LanguageCode(user.LanguageId()),
                                       DatabaseIdentity()});
    TLookupCache& cache = LookupCache(TLookupKind::ValueByCode);
    if (cache.Find(key, value)) return;
    bool wasOpen = false;
    TFQTable* table = OpenForLookup(tableName, wasOpen);
    TFullQuery* q = table->Query();
    if (q && q->FindField(fieldName) && q->FindField("Code")) {
      q->BeginSearch(true);
      q->FieldByName("Code").SetAsString(code);
      q->ApplySearch();
      // Searches the table's query by Code and translates the column of the first matching row.
      if (!q->IsEmpty()) value = user.DBDictionaryWord(tableName, q->FieldByName(fieldName).AsString());
    }
    if (!wasOpen) table->CloseTableQuery();
    // An empty value is not stored, so the same code is looked up in the table again next time.
    if (!value.empty()) cache.Store(key, value);
  } catch (const std::exception& e) {
    LogLookupError("TFQDataBase.LookupValueByCode", e);
  }
}

}  // namespace kuvo
