#pragma once
// The rule functions of one session: what expressions may look at beyond
// the rule values, namely the session's o3 tree (every search starts at the
// application root) and the session's lookup lists. They read no files and
// take no path: the tree functions search objects by name, and the lookup
// functions go through the session's data dictionary by table and column
// name only.
//
// Ownership: the session and the application root are not owned; both
// outlive the functions (the rule engine is freed with its session, after
// or together with its tree). Thread safety: used only under the session's
// lock, like the rule engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "ertProperty.h"

namespace kuvo {

class To3Object;
class TERTHelperList;

// What the rule functions need of the session. The database-backed one is
// TErtDbSession (ertDbSession.h); tests use their own.
class IErtSession {
 public:
  virtual ~IErtSession() = default;
  // The values of column of lookup table, in list order (translated into
  // the session's language unless the column is "Code"); the values found
  // so far after an error, which the session logs.
  virtual std::vector<std::string> LookupValues(const std::string& table, const std::string& column) = 0;
  // The value of column in the row of table whose code is code; "" when
  // there is none or after an error.
  virtual std::string LookupValueByCode(const std::string& table, const std::string& column,
                                        const std::string& code) = 0;
  // The session's log.
  virtual void Log(int level, const std::string& caption, const std::string& text) = 0;
};

class TERTFunctions {
 public:
  TERTFunctions(IErtSession* session, To3Object* application) : session_(session), application_(application) {}
  TERTFunctions(const TERTFunctions&) = delete;
  TERTFunctions& operator=(const TERTFunctions&) = delete;

  IErtSession* Session() const { return session_; }
  To3Object* Application() const { return application_; }
  // The control mapping table of AnyObjectCompares; the process-wide one
  // (loaded on first use) unless set.
  void SetMapping(const TERTHelperList* mapping) { mapping_ = mapping; }
  const TERTHelperList& Mapping() const;
  // Where the expressions' lines go; the process-wide "ERT.log" unless set.
  void SetLog(TErtLogSink sink) { log_ = std::move(sink); }
  void Log(int level, const std::string& text) const;

  // ---- tree functions -------------------------------------------------------
  // An object whose published property "name" equals name and whose
  // published property prop equals value, both as texts ignoring case (an
  // empty prop tests the name only).
  bool ObjectExists(std::string_view name, std::string_view prop, const Variant& value);
  int32_t CountObjects(std::string_view name, std::string_view prop, const Variant& value);
  // An object of that name exists, and a file entity of that name (ignoring
  // case) exists.
  bool FileEntityExists(std::string_view name);
  // For the objects of that name in tree order: prop read as text and
  // converted by the mapping row for rule name prop and the object, then
  // compared with value by op (">", "<", "<=", ">=", "=", ignoring case;
  // the object's value on the left). nullopt when an object has no mapping
  // row (the node then gives Unassigned).
  std::optional<bool> AnyObjectCompares(std::string_view name, std::string_view prop, const Variant& value,
                                        std::string_view op);
  // Among the children of subset's first element, the first state whose
  // StateCode equals code (exactly) gives its Checked; false when there is
  // none (also for no subset or an empty one).
  bool IsStateChecked(To3Object* subset, std::string_view code);
  // The sum of prop over the elements of the subset of that name, as a
  // double, also stored as an integer in the subset's Sum; the text "0" for
  // an element that is no object. Throws when there is no such subset.
  Variant SumSubset(std::string_view name, std::string_view prop);
  // Appends the value of every object of that name.
  void GetValuesOfName(std::string_view name, std::vector<std::string>& list);
  // At least two values of that name, and one of them (upper case) in the
  // upper-cased lookup list at a position above 0.
  bool ListsIntersect(std::string_view name, const std::string& table, const std::string& column);

  // ---- lookup functions -----------------------------------------------------
  // value with every "||" removed is in the lookup list (ignoring case).
  bool IsInLookupList(std::string_view value, const std::string& table, const std::string& column);
  // The values of the lookup list; empty without a session.
  std::vector<std::string> GetLookupList(const std::string& table, const std::string& column);
  // The text of code value in table and column ("Name" when ""); "" without
  // a session.
  std::string LookupValue(const std::string& value, const std::string& table, const std::string& column);
  // Table "t_language": '' stays '', any other value is looked up in lower
  // case as a code of "fmCommonLangs", column "Name" ("TYPIFIED_ERROR"
  // without a session). Any other table copies source.
  Variant TranslateValue(std::string_view tableName, const Variant& source);

 private:
  IErtSession* session_;
  To3Object* application_;
  const TERTHelperList* mapping_ = nullptr;
  TErtLogSink log_;
};

}  // namespace kuvo
