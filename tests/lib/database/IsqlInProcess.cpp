// IsqlValues without isql-fb: the selects of a call run on an attachment of
// this process's own, straight through the Firebird client's interfaces (not
// through the database layer, which the tests check), and each value is
// printed as isql-fb prints it in list mode (SET LIST ON, the dialect of the
// database). Whatever this cannot print exactly - statements other than
// plain selects, warnings, errors, arrays, octets, temporary blob ids - makes
// the call fall back to isql-fb, so an answer never changes meaning.
//
// Not thread-safe per call state; each call owns its attachment, transaction,
// statements and status, and releases them before it returns.
#include <firebird/Interface.h>
#include <ibase.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DbTestSupport.h"

namespace kuvo::test {

namespace {

using Firebird::CheckStatusWrapper;
using Firebird::IStatus;

// Why a call goes back to isql-fb.
struct Fallback {
  std::string why;
};

// One reference of a Firebird interface, released unless a closing call
// (detach, commit, close, free) that succeeded took it over.
template <class T>
class Held {
 public:
  Held() = default;
  explicit Held(T* p) : p_(p) {}
  ~Held() { Reset(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Set(T* p) {
    Reset();
    p_ = p;
  }
  void Reset() {
    if (p_) p_->release();
    p_ = nullptr;
  }
  // Runs close(p, status); the interface is gone when it succeeded.
  template <class F>
  void Close(CheckStatusWrapper* status, F close) {
    if (!p_) return;
    status->init();
    close(p_, status);
    if (!(status->getState() & IStatus::STATE_ERRORS)) p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || n >= static_cast<int>(sizeof buffer)) throw Fallback{"number too long"};
  return std::string(buffer, n);
}

// The statements of sql, split at ";" outside quotes; nothing when it holds
// anything but selects (comments, other statements, a text after the last
// ";", a generator step) or a quote that does not end.
std::optional<std::vector<std::string>> SplitSelects(const std::string& sql) {
  TSqlScript script = SplitSqlScript(sql, false);
  if (script.comment || script.openQuote || script.rest.find_first_not_of(" \t\r\n") != std::string::npos)
    return std::nullopt;
  std::vector<std::string>& statements = script.statements;
  static const std::regex kSelect(R"(^\s*SELECT\s[\s\S]*$)", std::regex::icase);
  // GEN_ID(name, 0) reads a generator; any other step would change it.
  static const std::regex kReadGenerator(R"(GEN_ID\s*\(\s*[A-Za-z0-9_$]+\s*,\s*0\s*\))", std::regex::icase);
  static const std::regex kChanges(R"(GEN_ID|NEXT\s+VALUE|WITH\s+LOCK|\?)", std::regex::icase);
  for (const std::string& statement : statements) {
    if (!std::regex_match(statement, kSelect)) return std::nullopt;
    if (std::regex_search(std::regex_replace(statement, kReadGenerator, "0"), kChanges)) return std::nullopt;
  }
  if (statements.empty()) return std::nullopt;
  return statements;
}

// An exact integer with scale as isql-fb prints it ("12.34", "-0.05").
std::string ScaledInteger(int64_t value, int scale) {
  if (scale > 0 || value == INT64_MIN) throw Fallback{"integer scale"};
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (scale < 0) {
    const size_t places = static_cast<size_t>(-scale);
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    digits.insert(digits.size() - places, ".");
  }
  return value < 0 ? "-" + digits : digits;
}

const char* Special(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  return nullptr;
}

// A double: with a scale (dialect 1 NUMERIC and DECIMAL) fixed with -scale
// places, else 16 significant digits. isql-fb widens its column for long
// names or numbers; only the cases where that does not change the text are
// printed here.
std::string Double(double value, int scale) {
  if (const char* special = Special(value)) return special;
  if (scale == 0) return Format("%#.16g", value);
  if (scale > 0 || scale < -8) throw Fallback{"double scale"};
  if (value != 0 && std::ceil(std::fabs(std::log10(std::fabs(value)))) > 12) throw Fallback{"double range"};
  return Format("%.*f", -scale, value);
}

const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The text of a char or varchar: up to a zero byte, padded to width.
std::string Text(const char* data, unsigned length, unsigned width) {
  const void* zero = std::memchr(data, 0, length);
  std::string text(data, zero ? static_cast<const char*>(zero) - data : length);
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

class Reader {
 public:
  Reader()
      : master_(Firebird::fb_get_master_interface()), status_(master_->getStatus()), st_(status_) {}
  ~Reader() {
    statement_.Close(&st_, [](auto* p, CheckStatusWrapper* st) { p->free(st); });
    statement_.Reset();
    tra_.Close(&st_, [](auto* p, CheckStatusWrapper* st) { p->commit(st); });
    tra_.Reset();
    att_.Close(&st_, [](auto* p, CheckStatusWrapper* st) { p->detach(st); });
    att_.Reset();
    status_->dispose();
  }

  std::string Run(const std::string& database, const std::vector<std::string>& statements) {
    Attach(database);
    std::string out;
    for (const std::string& sql : statements) Select(sql, out);
    return out;
  }

 private:
  bool Failed() const { return (status_->getState() & IStatus::STATE_ERRORS) != 0; }

  // After each call: an error or a warning (which isql-fb would print) ends
  // the in-process answer.
  void Check(const char* what) {
    if (status_->getState() & (IStatus::STATE_ERRORS | IStatus::STATE_WARNINGS))
      throw Fallback{std::string(what) + (Failed() ? " failed" : " warned")};
  }
  CheckStatusWrapper* S() {
    st_.init();
    return &st_;
  }

  void Attach(const std::string& database) {
    Held<Firebird::IProvider> provider(master_->getDispatcher());
    // As isql-fb is called: SYSDBA, no character set (NONE).
    std::string dpb = {isc_dpb_version1};
    for (const auto& [tag, value] : {std::pair{isc_dpb_user_name, "SYSDBA"}, std::pair{isc_dpb_password, "masterkey"}}) {
      dpb += static_cast<char>(tag);
      dpb += static_cast<char>(std::strlen(value));
      dpb += value;
    }
    att_.Set(provider->attachDatabase(S(), database.c_str(), static_cast<unsigned>(dpb.size()),
                                      reinterpret_cast<const unsigned char*>(dpb.data())));
    Check("attach");
    const unsigned char items[] = {isc_info_db_sql_dialect, isc_info_end};
    unsigned char info[16] = {};
    att_->getInfo(S(), sizeof items, items, sizeof info, info);
    Check("dialect");
    if (info[0] != isc_info_db_sql_dialect || info[1] != 1 || info[2] != 0) throw Fallback{"dialect"};
    // isql-fb speaks the database's dialect; dialect 3 prints dates and
    // times otherwise, and the project's databases are all dialect 1.
    if (info[3] != 1) throw Fallback{"dialect"};
    // isql-fb reads in a snapshot: every statement of the call sees the
    // database as it was committed when the call began, and never waits.
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_read, isc_tpb_wait};
    tra_.Set(att_->startTransaction(S(), sizeof tpb, tpb));
    Check("transaction");
  }

  void Select(const std::string& sql, std::string& out) {
    statement_.Set(att_->prepare(S(), tra_.get(), 0, sql.c_str(), 1, Firebird::IStatement::PREPARE_PREFETCH_METADATA));
    Check("prepare");
    if (statement_->getType(S()) != isc_info_sql_stmt_select) throw Fallback{"not a select"};
    Held<Firebird::IMessageMetadata> in(statement_->getInputMetadata(S()));
    Check("parameters");
    if (in->getCount(S()) != 0) throw Fallback{"parameters"};
    Held<Firebird::IMessageMetadata> meta(statement_->getOutputMetadata(S()));
    Check("columns");
    const unsigned count = meta->getCount(S());
    std::vector<unsigned char> row(meta->getMessageLength(S()));
    Check("columns");
    Held<Firebird::IResultSet> cursor(statement_->openCursor(S(), tra_.get(), nullptr, nullptr, meta.get(), 0));
    Check("open");
    while (true) {
      const int result = cursor->fetchNext(S(), row.data());
      Check("fetch");
      if (result != IStatus::RESULT_OK) break;
      out += '\n';
      for (unsigned i = 0; i < count; ++i) Column(meta.get(), i, row.data(), out);
    }
    cursor.Close(&st_, [](auto* p, CheckStatusWrapper* st) { p->close(st); });
    Check("close");
    statement_.Close(&st_, [](auto* p, CheckStatusWrapper* st) { p->free(st); });
    Check("free");
  }

  // One "NAME  value" line (and a text blob's lines).
  void Column(Firebird::IMessageMetadata* meta, unsigned i, const unsigned char* row, std::string& out) {
    const std::string alias = meta->getAlias(S(), i);
    const std::string field = meta->getField(S(), i);
    const unsigned type = meta->getType(S(), i) & ~1u;
    const int scale = meta->getScale(S(), i);
    const unsigned length = meta->getLength(S(), i);
    const unsigned charSet = meta->getCharSet(S(), i);
    const int subType = meta->getSubType(S(), i);
    const unsigned char* data = row + meta->getOffset(S(), i);
    const bool isNull = *reinterpret_cast<const short*>(row + meta->getNullOffset(S(), i)) != 0;
    Check("column");
    // The name (empty for some expressions) is never read back, as long as
    // no blank inside it starts the value early.
    if (alias.find_first_of(" \t\r\n") != std::string::npos) throw Fallback{"column name"};
    if (field.compare(0, 6, "DB_KEY") == 0) throw Fallback{"db key"};
    out += Format("%-31s ", alias.c_str());
    if (isNull) {
      out += "<null>\n";
      return;
    }
    out += Value(type, scale, length, charSet, subType, data);
    out += '\n';
  }

  std::string Value(unsigned type, int scale, unsigned length, unsigned charSet, int subType, const unsigned char* data) {
    if ((type == SQL_TEXT || type == SQL_VARYING) && charSet == 1) throw Fallback{"octets"};
    switch (type) {
      case SQL_SHORT: return ScaledInteger(Load<int16_t>(data), scale);
      case SQL_LONG: return ScaledInteger(Load<int32_t>(data), scale);
      case SQL_INT64: return ScaledInteger(Load<int64_t>(data), scale);
      case SQL_FLOAT: {
        const double value = Load<float>(data);
        if (const char* special = Special(value)) return special;
        return Format("%.8g", value);
      }
      case SQL_DOUBLE: return Double(Load<double>(data), scale);
      case SQL_TEXT: return Text(reinterpret_cast<const char*>(data), length, length);
      case SQL_VARYING: {
        const uint16_t n = Load<uint16_t>(data);
        return Text(reinterpret_cast<const char*>(data) + 2, n, n);
      }
      case SQL_BOOLEAN: return *data ? "<true>" : "<false>";
      case SQL_TIMESTAMP: return Timestamp(Load<ISC_TIMESTAMP>(data));
      case SQL_BLOB: return Blob(Load<ISC_QUAD>(data), subType);
      default: throw Fallback{"type " + std::to_string(type)};
    }
  }

  template <class T>
  static T Load(const unsigned char* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
  }

  std::string Timestamp(const ISC_TIMESTAMP& ts) {
    // Dialect 1 shows the date alone.
    unsigned year, month, day;
    master_->getUtilInterface()->decodeDate(ts.timestamp_date, &year, &month, &day);
    if (month < 1 || month > 12) throw Fallback{"date"};
    return Format("%2.2u-%s-%4.4u", day, kMonths[month - 1], year);
  }

  // The blob id, then a text blob's content on the lines below it (other
  // subtypes: isql-fb's note instead). Temporary blobs (results of
  // expressions) are numbered per attachment, so their ids are isql-fb's own.
  std::string Blob(const ISC_QUAD& id, int subType) {
    if (id.gds_quad_high == 0) throw Fallback{"temporary blob"};
    std::string text = Format("%x:%x\n", static_cast<unsigned>(id.gds_quad_high), static_cast<unsigned>(id.gds_quad_low));
    if (subType != isc_blob_text) return text + Format("BLOB display set to subtype 1. This BLOB: subtype = %d", subType);
    Held<Firebird::IBlob> blob(att_->openBlob(S(), tra_.get(), const_cast<ISC_QUAD*>(&id), 0, nullptr));
    Check("blob");
    char buffer[4096];
    while (true) {
      unsigned n = 0;
      const int result = blob->getSegment(S(), sizeof buffer, buffer, &n);
      Check("blob");
      if (result != IStatus::RESULT_OK && result != IStatus::RESULT_SEGMENT) break;
      text.append(buffer, n);
    }
    blob.Close(&st_, [](auto* p, CheckStatusWrapper* st) { p->close(st); });
    Check("blob");
    // isql-fb prints each piece up to a zero byte.
    if (text.find('\0') != std::string::npos) throw Fallback{"zero byte in blob"};
    return text;
  }

  Firebird::IMaster* master_;
  IStatus* status_;
  CheckStatusWrapper st_;
  Held<Firebird::IAttachment> att_;
  Held<Firebird::ITransaction> tra_;
  Held<Firebird::IStatement> statement_;
};

}  // namespace

std::optional<std::string> IsqlListInProcess(const std::string& database, const std::string& sql,
                                             std::string* why) {
  InitFirebirdForTests();
  auto statements = SplitSelects(sql);
  if (!statements) {
    if (why) *why = "not a list of selects";
    return std::nullopt;
  }
  try {
    Reader reader;
    return reader.Run(database, *statements);
  } catch (const Fallback& fallback) {
    if (why) *why = fallback.why;
    return std::nullopt;
  }
}

}  // namespace kuvo::test
