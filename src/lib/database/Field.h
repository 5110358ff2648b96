#pragma once
// One column of an open query. The value lives in the query's current record
// (or its edit buffer); the field only knows its place and type.
//
// Firebird column types (SQL dialect 1) map to field types as follows; "data
// size" is the field's size in the record buffer, and the native form is what
// the field record (WriteField) writes for non-text fields:
//
//   column type                     field type    data size  native form
//   CHAR(n)                         ftString *    n + 1      (text)
//   VARCHAR(n)                      ftString      n + 1      (text)
//   SMALLINT                        ftSmallint    2          int16
//   INTEGER                         ftInteger     4          int32
//   BIGINT (dialect 3 only)         ftLargeint    8          int64
//   NUMERIC/DECIMAL, scale 1..4     ftBCD         8          currency: int64 * 10^4
//   NUMERIC/DECIMAL, scale above 4  ftFloat       8          double
//   FLOAT, DOUBLE PRECISION         ftFloat       8          double
//   DATE (dialect 1: date and time) ftDateTime    8          double (TDateTime)
//   TIMESTAMP                       ftDateTime    8          double (TDateTime)
//   DATE (dialect 3), TIME          ftDate, ftTime 8         double (TDateTime)
//   BLOB SUB_TYPE TEXT (1)          ftMemo        8          (text)
//   BLOB of any other sub-type      ftBlob        8          (bytes)
//   BOOLEAN                         ftBoolean     2          int16: -1 true, 0 false
//   ARRAY and unknown types         ftUnknown     0          (read as null)
//   * with FixedChar() set: the value keeps its trailing blanks.
// In dialect 1, NUMERIC/DECIMAL above 9 digits are stored as DOUBLE PRECISION
// and read as ftFloat.
#include <cstdint>
#include <string>

#include "DbValue.h"

namespace kuvo {

class TCustomLocalQuery;

class TField {
 public:
  TField(TCustomLocalQuery* dataset, int index, std::string name, TFieldType type, int size,
         int dataSize, int scale, bool fixedChar);
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TCustomLocalQuery& DataSet() const { return *dataset_; }
  int Index() const { return index_; }
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  // Bytes of a text column; decimal places of ftBCD; 0 otherwise.
  int Size() const { return size_; }
  int DataSize() const { return data_size_; }
  int Scale() const { return scale_; }
  bool FixedChar() const { return fixed_char_; }
  bool Required() const { return required_; }
  void SetRequired(bool required) { required_ = required; }
  // The table and column of a plain column ("" for expressions).
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }

  const TDbValue& Value() const;
  bool IsNull() const { return Value().IsNull(); }
  std::string AsString() const { return Value().AsString(); }
  int32_t AsInteger() const { return Value().AsInteger(); }
  int64_t AsInt64() const { return Value().AsInt64(); }
  double AsFloat() const { return Value().AsFloat(); }
  TDateTime AsDateTime() const { return Value().AsDateTime(); }
  bool AsBoolean() const { return Value().AsBoolean(); }
  Variant AsVariant() const { return Value().AsVariant(); }

  // The setters convert to the field's type (EConvertError when they cannot)
  // and need the dataset in edit or insert state (ELogicError otherwise).
  void SetValue(const TDbValue& value);
  void Clear() { SetValue(TDbValue::Null()); }
  void SetAsString(const std::string& v) { SetValue(TDbValue::Text(v)); }
  void SetAsInteger(int32_t v) { SetValue(TDbValue::Integer(v)); }
  void SetAsInt64(int64_t v) { SetValue(TDbValue::Integer(v)); }
  void SetAsFloat(double v) { SetValue(TDbValue::Float(v)); }
  void SetAsDateTime(TDateTime v) { SetValue(TDbValue::Date(v)); }
  void SetAsBoolean(bool v) { SetValue(TDbValue::Integer(v ? 1 : 0)); }
  void SetAsVariant(const Variant& v) { SetValue(TDbValue::FromVariant(v)); }

  // value converted to what this field stores.
  TDbValue Coerce(const TDbValue& value) const;

 private:
  TCustomLocalQuery* dataset_;  // owns the field
  int index_;
  std::string name_;
  TFieldType type_;
  int size_;
  int data_size_;
  int scale_;
  bool fixed_char_;
  bool required_ = false;
  std::string origin_;
};

}  // namespace kuvo
