/*
 * Wraps one prepared Firebird statement: it prepares it, binds parameter values into an input
 * message, executes it or opens a cursor, and decodes fetched rows into records. Prepare fills
 * in_desc_ and described_ from the input metadata, and columns_ and out_buf_ from the output
 * metadata. Bind picks a slot type for each value, rebuilds the input metadata, offsets and buffer
 * only when the slots differ from the last bound ones, and then writes each value at its offset.
 * Server calls run under TWatchedCall or WatchedCall with the attachment. Free and Forget release
 * every client object, so the same object can be prepared again.
 */
#include "Statement_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "Errors.h"

namespace kuvo::fb {

using Firebird::FbException;
using Firebird::IStatus;

namespace {

constexpr unsigned kMaxVarying = 32765;  // longest VARCHAR of one-byte texts
// IBlob::getSegment returns nothing at all for a request above 65535 bytes.
constexpr unsigned kSegment = 65535;

constexpr unsigned kOctets = 1;  // the character set of binary texts

bool IsTextType(unsigned t) { return t == SQL_TEXT || t == SQL_VARYING; }

template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Texts bound to non-text parameters get a buffer of a few size classes, so
// that changing lengths do not rebuild the message layout every time.
unsigned CapacityFor(size_t n) {
  unsigned cap = 32;
  while (cap < n && cap < kMaxVarying) cap = std::min(cap * 2, kMaxVarying);
  return cap;
}

TColumnInfo Describe(Firebird::ThrowStatusWrapper* st, Firebird::IMessageMetadata* m,
                     unsigned i) {
  TColumnInfo c;
  c.name = m->getAlias(st, i);
  c.relation = m->getRelation(st, i);
  c.field = m->getField(st, i);
  // The lowest bit of a type marks it as nullable, so it is cleared here. Nullability is read into
  // its own field.
  c.type = m->getType(st, i) & ~1u;
  c.nullable = m->isNullable(st, i);
  c.subType = m->getSubType(st, i);
  c.length = m->getLength(st, i);
  c.scale = m->getScale(st, i);
  c.charSet = m->getCharSet(st, i);
  c.offset = m->getOffset(st, i);
  c.nullOffset = m->getNullOffset(st, i);
  return c;
}

}  // namespace

TFbStatement::~TFbStatement() { Free(); }

void TFbStatement::Free() {
  CloseCursor();
  if (stmt_) {
    // If free fails, the object is released instead, so the client's reference is dropped either
    // way.
    try {
      TWatchedCall watch(attachment_);
      stmt_->free(status_());
    } catch (...) {
      stmt_->release();  // the connection is gone; drop the client's object
    }
    stmt_ = nullptr;
  }
  // stmt_ is already null here, so Forget releases only the cursor and metadata and clears the
  // descriptions.
  Forget();
}

void TFbStatement::Forget() {
  // Releases the client objects without calling the server, then clears every description and the
  // attachment.
  if (cursor_) cursor_->release();
  cursor_ = nullptr;
  cursor_tra_ = nullptr;
  if (stmt_) stmt_->release();
  stmt_ = nullptr;
  if (in_meta_) in_meta_->release();
  if (out_meta_) out_meta_->release();
  if (in_desc_meta_) in_desc_meta_->release();
  in_meta_ = out_meta_ = in_desc_meta_ = nullptr;
  in_desc_.clear();
  described_.clear();
  bound_.clear();
  columns_.clear();
  attachment_ = nullptr;
}

void TFbStatement::Prepare(Firebird::IAttachment* attachment, Firebird::ITransaction* tra,
                           const std::string& sql) {
  // Free first, so a statement prepared again drops its earlier cursor, metadata and descriptions.
  Free();
  attachment_ = attachment;
  std::optional<EDatabaseError> failed;
  try {
    RefuseDatabaseWorkWithoutMemory();
    TWatchedCall watch(attachment);
    try {
      stmt_ = attachment->prepare(status_(), tra, 0, sql.c_str(), 1,
                                  Firebird::IStatement::PREPARE_PREFETCH_METADATA);
      type_ = stmt_->getType(status_());
      DescribeInput();
      DescribeOutput();
    } catch (const FbException& e) {
      // A server error is kept and rethrown after Free, so a failed Prepare leaves no
      // half-described statement behind.
      failed = WatchedError(watch, e);
    }
  } catch (const EDatabaseError& e) {  // refused before it started
    failed = e;
  }
  if (failed) {
    Free();
    throw *failed;
  }
}

void TFbStatement::DescribeInput() {
  // in_desc_meta_ is kept after describing, so BuildInputMetadata can hand it out again when the
  // slots equal described_.
  in_desc_meta_ = stmt_->getInputMetadata(status_());
  unsigned n = in_desc_meta_->getCount(status_());
  for (unsigned i = 0; i < n; ++i) {
    in_desc_.push_back(Describe(status_(), in_desc_meta_, i));
    const TColumnInfo& d = in_desc_.back();
    described_.push_back({d.type, d.length, d.scale, d.subType, d.charSet});
  }
}

void TFbStatement::DescribeOutput() {
  Firebird::IMessageMetadata* m = stmt_->getOutputMetadata(status_());
  try {
    unsigned n = m->getCount(status_());
    for (unsigned i = 0; i < n; ++i) columns_.push_back(Describe(status_(), m, i));
    // The output buffer is sized only when there are columns. A statement without output keeps no
    // output metadata.
    if (n > 0) out_buf_.assign(m->getMessageLength(status_()), 0);
  } catch (...) {
    m->release();
    throw;
  }
  if (columns_.empty()) {
    m->release();
  } else {
    out_meta_ = m;
  }
}

bool TFbStatement::IsSelect() const {
  return type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd;
}

bool TFbStatement::IsUpdateOrDelete() const {
  return type_ == isc_info_sql_stmt_update || type_ == isc_info_sql_stmt_delete;
}

TFbStatement::TSlot TFbStatement::SlotFor(unsigned index, const TDbValue& v) const {
  const TColumnInfo& d = in_desc_[index];
  TSlot described{d.type, d.length, d.scale, d.subType, d.charSet};
  if (v.kind == TDbValue::Kind::Null)
    return index < bound_.size() ? bound_[index] : described;  // only the null flag counts
  // A blob parameter always takes an 8-byte blob id, whatever the value kind. WriteSlot creates
  // the blob itself.
  if (d.type == SQL_BLOB) return {SQL_BLOB, 8, 0, d.subType, d.charSet};
  // A value that the described type holds as it is goes in that type, so the
  // statement's own metadata serves and nothing is converted.
  switch (v.kind) {
    case TDbValue::Kind::Integer:
      // Example: 70000 at scale 0 for a SQL_LONG column of scale 0 goes in SQL_LONG. For a
      // SQL_SHORT column it is out of range, so it goes as SQL_INT64 with the value's own scale.
      if (v.scale == d.scale && ((d.type == SQL_INT64) ||
                                 (d.type == SQL_LONG && v.i >= INT32_MIN && v.i <= INT32_MAX) ||
                                 (d.type == SQL_SHORT && v.i >= INT16_MIN && v.i <= INT16_MAX)))
        return described;
      return {SQL_INT64, 8, v.scale, 0, 0};
    case TDbValue::Kind::Float:
      if (d.type == SQL_DOUBLE || d.type == SQL_D_FLOAT || d.type == SQL_FLOAT) return described;
      return {SQL_DOUBLE, 8, 0, 0, 0};
    case TDbValue::Kind::Date:
      if (d.type == SQL_TIMESTAMP || d.type == SQL_TYPE_DATE || d.type == SQL_TYPE_TIME)
        return described;
      return {SQL_TIMESTAMP, 8, 0, 0, 0};
    default: break;
  }
  // Texts and any other kinds reach this point, and their byte count is checked against the
  // longest VARCHAR.
  size_t n = v.s.size();
  if (n > kMaxVarying)
    throw EDatabaseError("Parameter value too long (" + std::to_string(n) + " bytes)");
  if (IsTextType(d.type)) {
    // CHAR(n) is padded with blanks here, except for binary texts (OCTETS,
    // padded with zeros by the server).
    if (n <= d.length && (d.type == SQL_VARYING || d.charSet != kOctets)) return described;
    // A text longer than the column is passed as it is, so that the server
    // reports the truncation instead of the layer cutting it silently.
    unsigned length = n <= d.length ? d.length : static_cast<unsigned>(n);
    return {SQL_VARYING, length, 0, 0, d.charSet};
  }
  // A text for a non-text parameter goes as a VARCHAR with no character set, and the server
  // converts it.
  return {SQL_VARYING, CapacityFor(n), 0, 0, 0};
}

Firebird::IMessageMetadata* TFbStatement::BuildInputMetadata(const std::vector<TSlot>& slots) {
  // When every slot matches the description, the statement's own metadata is shared with one more
  // reference instead of building new metadata.
  if (slots == described_) {
    in_desc_meta_->addRef();
    return in_desc_meta_;
  }
  auto n = static_cast<unsigned>(slots.size());
  Firebird::IMetadataBuilder* b = Master()->getMetadataBuilder(status_(), n);
  try {
    for (unsigned i = 0; i < n; ++i) {
      const TSlot& s = slots[i];
      // Setting the low bit makes every built slot nullable, so each one has a null flag.
      b->setType(status_(), i, s.type | 1u);
      b->setSubType(status_(), i, s.subType);
      b->setLength(status_(), i, s.length);
      b->setScale(status_(), i, s.scale);
      b->setCharSet(status_(), i, s.charSet);
    }
    Firebird::IMessageMetadata* m = b->getMetadata(status_());
    b->release();
    return m;
  } catch (...) {
    b->release();
    throw;
  }
}

void TFbStatement::RebuildInputMetadata(const std::vector<TSlot>& slots) {
  auto n = static_cast<unsigned>(slots.size());
  // in_meta_ and bound_ change only at the end, so a failure before that releases just the new
  // metadata.
  Firebird::IMessageMetadata* m = BuildInputMetadata(slots);
  try {
    in_offsets_.resize(n);
    in_null_offsets_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      in_offsets_[i] = m->getOffset(status_(), i);
      in_null_offsets_[i] = m->getNullOffset(status_(), i);
    }
    in_buf_.assign(m->getMessageLength(status_()), 0);
  } catch (...) {
    m->release();
    throw;
  }
  if (in_meta_) in_meta_->release();
  in_meta_ = m;
  bound_ = slots;
}

void TFbStatement::Bind(Firebird::ITransaction* tra, const std::vector<const TDbValue*>& values) {
  if (values.size() != in_desc_.size())
    throw ELogicError("Statement expects " + std::to_string(in_desc_.size()) +
                      " parameters, got " + std::to_string(values.size()));
  if (values.empty()) return;
  slots_.resize(values.size());
  for (unsigned i = 0; i < values.size(); ++i) slots_[i] = SlotFor(i, *values[i]);
  // Nothing is rebuilt when no metadata exists yet is false and every slot is unchanged; with the
  // same types on each execution, the offsets and buffer are reused.
  if (!in_meta_ || slots_ != bound_) RebuildInputMetadata(slots_);
  for (unsigned i = 0; i < values.size(); ++i) WriteSlot(tra, i, *values[i]);
}

void TFbStatement::WriteSlot(Firebird::ITransaction* tra, unsigned index, const TDbValue& v) {
  // Every slot gets its null flag first: -1 for null, 0 otherwise. A null writes nothing else.
  Store<int16_t>(&in_buf_[in_null_offsets_[index]], v.IsNull() ? -1 : 0);
  if (v.IsNull()) return;
  unsigned char* data = &in_buf_[in_offsets_[index]];
  const TSlot& s = bound_[index];
  switch (s.type) {
    case SQL_INT64: Store<int64_t>(data, v.i); break;
    case SQL_LONG: Store<int32_t>(data, static_cast<int32_t>(v.i)); break;
    case SQL_SHORT: Store<int16_t>(data, static_cast<int16_t>(v.i)); break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: Store<double>(data, v.f); break;
    case SQL_FLOAT: Store<float>(data, static_cast<float>(v.f)); break;
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: {
      ISC_TIMESTAMP ts;
      // Dates and times share one conversion. DATE keeps only the day part of the timestamp and
      // TIME only the time part.
      DateTimeToTimestamp(v.f, ts.timestamp_date, ts.timestamp_time);
      if (s.type == SQL_TIMESTAMP) Store(data, ts);
      else if (s.type == SQL_TYPE_DATE) Store(data, ts.timestamp_date);
      else Store(data, ts.timestamp_time);
      break;
    }
    case SQL_TEXT:
      // SQL_TEXT is bound only when the text fits the column, so the blank padding count never
      // goes negative.
      std::memcpy(data, v.s.data(), v.s.size());
      std::memset(data + v.s.size(), ' ', s.length - v.s.size());
      break;
    case SQL_VARYING:
      // A VARCHAR is a 2-byte length followed by the bytes. The slot length is at least the text's
      // length on every path through SlotFor.
      Store<uint16_t>(data, static_cast<uint16_t>(v.s.size()));
      std::memcpy(data + 2, v.s.data(), v.s.size());
      break;
    case SQL_BLOB:
      // A non-text value is stored in the blob as its text form.
      Store(data, WriteBlob(tra, v.kind == TDbValue::Kind::Text ? v.s : v.AsString(), s.subType));
      break;
    default: throw ELogicError("Unexpected parameter type " + std::to_string(s.type));
  }
}

ISC_QUAD TFbStatement::WriteBlob(Firebird::ITransaction* tra, const std::string& bytes,
                                 int subType) {
  // A stream blob: a segmented blob refuses writes of more than 64 KB.
  const unsigned char type = static_cast<unsigned char>(subType);
  // The blob parameter buffer asks for a stream blob and sets both source and target subtype to
  // the parameter's subtype.
  const unsigned char bpb[] = {isc_bpb_version1,   isc_bpb_type,        1, isc_bpb_type_stream,
                               isc_bpb_source_type, 1, type, isc_bpb_target_type, 1, type};
  ISC_QUAD id{};
  Firebird::IBlob* blob = attachment_->createBlob(status_(), tra, &id, sizeof bpb, bpb);
  try {
    // Bytes go in pieces of at most kSegment. An empty string writes no segment and leaves an
    // empty blob.
    for (size_t pos = 0; pos < bytes.size(); pos += kSegment) {
      auto chunk = static_cast<unsigned>(std::min<size_t>(kSegment, bytes.size() - pos));
      blob->putSegment(status_(), chunk, bytes.data() + pos);
    }
    blob->close(status_());
  } catch (...) {
    // If cancel fails too, the object is only released.
    try {
      blob->cancel(status_());
    } catch (const FbException&) {
      blob->release();
    }
    throw;
  }
  return id;
}

std::string TFbStatement::ReadBlob(Firebird::ITransaction* tra, ISC_QUAD id) {
  Firebird::IBlob* blob = attachment_->openBlob(status_(), tra, &id, 0, nullptr);
  std::string out;
  try {
    for (;;) {
      size_t old = out.size();
      // Each read grows out by a full segment and then shrinks it to the bytes that arrived. Any
      // result other than RESULT_NO_DATA, including a partial segment, keeps reading.
      out.resize(old + kSegment);
      unsigned got = 0;
      int r = blob->getSegment(status_(), kSegment, out.data() + old, &got);
      out.resize(old + got);
      if (r == IStatus::RESULT_NO_DATA) break;
    }
    blob->close(status_());
  } catch (...) {
    blob->release();
    throw;
  }
  return out;
}

void TFbStatement::DecodeRow(Firebird::ITransaction* tra, TRowIterator row) {
  const unsigned char* buf = out_buf_.data();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TColumnInfo& c = columns_[i];
    TDbValue& v = row[i];
    v.scale = 0;
    // The null flag is checked first, so a null column's data bytes are never read.
    if (Load<int16_t>(buf + c.nullOffset) != 0) {
      v.kind = TDbValue::Kind::Null;
    } else if (c.type == SQL_BLOB) {
      // A blob is read at once in the cursor's transaction, so every blob column arrives as text.
      std::string bytes = ReadBlob(tra, Load<ISC_QUAD>(buf + c.offset));
      v.kind = TDbValue::Kind::Text;
      v.s = std::move(bytes);
    } else {
      DecodeValue(c, buf + c.offset, v);
    }
  }
}

// Overwrites v in place, so that a reused record keeps its text buffers.
void TFbStatement::DecodeValue(const TColumnInfo& c, const unsigned char* p, TDbValue& v) {
  auto text = [&v](const unsigned char* s, size_t n) {
    v.kind = TDbValue::Kind::Text;
    v.s.assign(reinterpret_cast<const char*>(s), n);
  };
  auto integer = [&v](int64_t x, int scale) {
    v.kind = TDbValue::Kind::Integer;
    v.i = x;
    v.scale = static_cast<int8_t>(scale);
  };
  auto real = [&v](TDbValue::Kind kind, double x) {
    v.kind = kind;
    v.f = x;
  };
  switch (c.type) {
    // A CHAR value is taken at its full c.length bytes, keeping its trailing padding.
    case SQL_TEXT: text(p, c.length); break;
    case SQL_VARYING: text(p + 2, Load<uint16_t>(p)); break;
    case SQL_SHORT: integer(Load<int16_t>(p), c.scale); break;
    case SQL_LONG: integer(Load<int32_t>(p), c.scale); break;
    case SQL_INT64: integer(Load<int64_t>(p), c.scale); break;
    // A boolean becomes the integer 1 or 0 at scale 0.
    case SQL_BOOLEAN: integer(*p ? 1 : 0, 0); break;
    case SQL_FLOAT: real(TDbValue::Kind::Float, Load<float>(p)); break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: real(TDbValue::Kind::Float, Load<double>(p)); break;
    case SQL_TIMESTAMP: {
      auto ts = Load<ISC_TIMESTAMP>(p);
      real(TDbValue::Kind::Date, TimestampToDateTime(ts.timestamp_date, ts.timestamp_time));
      break;
    }
    case SQL_TYPE_DATE: real(TDbValue::Kind::Date, TimestampToDateTime(Load<ISC_DATE>(p), 0)); break;
    case SQL_TYPE_TIME:
      // A time alone becomes a fraction of a day with no date part.
      real(TDbValue::Kind::Date, static_cast<double>(Load<ISC_TIME>(p)) / kIscTimeUnitsPerDay);
      break;
    default: v.kind = TDbValue::Kind::Null; break;  // arrays: not supported
  }
}

void TFbStatement::Execute(Firebird::ITransaction* tra,
                           const std::vector<const TDbValue*>& values) {
  RefuseDatabaseWorkWithoutMemory();
  // A select run through Execute opens a cursor and closes it again, fetching no rows.
  if (IsSelect()) {
    OpenCursor(tra, values);
    CloseCursor();
    return;
  }
  WatchedCall(attachment_, [&] {
    Bind(tra, values);
    // A buffer is passed only when its message has fields. An empty input buffer means the
    // statement has no parameters.
    stmt_->execute(status_(), tra, in_meta_, in_buf_.empty() ? nullptr : in_buf_.data(),
                   out_meta_, out_meta_ ? out_buf_.data() : nullptr);
  });
}

void TFbStatement::OpenCursor(Firebird::ITransaction* tra,
                              const std::vector<const TDbValue*>& values) {
  // Any open cursor is closed first, so a statement has at most one cursor.
  CloseCursor();
  RefuseDatabaseWorkWithoutMemory();
  WatchedCall(attachment_, [&] {
    Bind(tra, values);
    cursor_ = stmt_->openCursor(status_(), tra, in_meta_,
                                in_buf_.empty() ? nullptr : in_buf_.data(), out_meta_, 0);
    // The transaction is kept so that Fetch reads blobs in the cursor's own transaction.
    cursor_tra_ = tra;
  });
}

bool TFbStatement::Fetch(TRowIterator row) {
  if (!cursor_) return false;
  return WatchedCall(attachment_, [&] {
    // At the end of the result the cursor is closed, so every later Fetch returns false at once.
    if (cursor_->fetchNext(status_(), out_buf_.data()) == IStatus::RESULT_NO_DATA) {
      CloseCursor();
      return false;
    }
    DecodeRow(cursor_tra_, row);
    return true;
  });
}

void TFbStatement::CloseCursor() {
  if (!cursor_) return;
  try {
    TWatchedCall watch(attachment_);
    cursor_->close(status_());
  } catch (...) {
    cursor_->release();
  }
  cursor_ = nullptr;
  cursor_tra_ = nullptr;
}

int64_t TFbStatement::RowsAffected() {
  // -1 when no statement is prepared.
  if (!stmt_) return -1;
  return WatchedCall(attachment_, [&] { return static_cast<int64_t>(stmt_->getAffectedRecords(status_())); });
}

}  // namespace kuvo::fb
