#pragma once
// The value of one field or parameter, and the field types of the layer.
#include <cstdint>
#include <string>
#include <string_view>

#include "DateUtils.h"
#include "Variant.h"

namespace kuvo {

// 10 to the power n (n >= 0), for scaled NUMERIC and DECIMAL values.
int64_t Pow10(int n);

// The class library's field types, in its order (the order matters:
// FieldTypeToSQLType treats every type after ftTypedBinary alike).
enum class TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency,
  ftBCD, ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo,
  ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar,
  ftWideString, ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob,
  ftVariant, ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd
};

// A database value: null, an integer scaled by a power of ten (exact numerics,
// Booleans as 0 and 1), a double, a date-time (TDateTime) or bytes (texts and
// blobs; texts pass unchanged, no character-set translation).
//
// Conversions follow the class library's field rules: null reads as 0, "" and
// false; a text that is not a number refuses numeric reads with
// EConvertError. Not synchronised.
struct TDbValue {
  enum class Kind : uint8_t { Null, Integer, Float, Date, Text };

  Kind kind = Kind::Null;
  int8_t scale = 0;  // Integer: the value is i * 10^scale (scale <= 0)
  union {
    int64_t i = 0;  // Integer
    double f;       // Float and Date
  };
  std::string s;  // Text

  static TDbValue Null() { return {}; }
  static TDbValue Integer(int64_t value, int scale = 0);
  static TDbValue Float(double value);
  static TDbValue Date(TDateTime value);
  static TDbValue Text(std::string value);
  // Empty and Null become null; a Boolean 1 or 0; currency scale -4; texts
  // bytes; arrays and Unknown throw EConvertError.
  static TDbValue FromVariant(const Variant& v);

  bool IsNull() const { return kind == Kind::Null; }
  void Clear() { *this = TDbValue(); }

  // Integers with a scale as exact decimals ("12.50" for 1250 with scale -2);
  // floats by FloatToDotText; dates "dd.mm.yyyy", with " hh:nn:ss" when the
  // value has a time of day.
  std::string AsString() const;
  int64_t AsInt64() const;
  int32_t AsInteger() const;  // EConvertError outside 32 bits
  double AsFloat() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  // Null as Null; integers as int32 when they fit (else int64) or currency
  // when scaled; floats as double; dates as Date; texts as 8-bit text.
  Variant AsVariant() const;

  friend bool operator==(const TDbValue& a, const TDbValue& b);
};

}  // namespace kuvo
