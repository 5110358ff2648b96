/*
 * TField reads its value from the owning dataset's current record by index. It writes through the
 * dataset after Coerce has converted the given value to the field's type; ScaledFrom does that
 * conversion for ftBCD.
 */
#include "Field.h"

#include <cmath>

#include "CustomLocalQuery.h"

namespace kuvo {

namespace {

// v as an integer scaled by 10^scale, rounded half away from zero.
int64_t ScaledFrom(const TDbValue& v, int scale) {
  if (v.kind == TDbValue::Kind::Integer) {
    if (v.scale == scale) return v.i;
    // v has fewer decimal places than asked: for example, i 15 at scale -1 becomes 150 at scale
    // -2.
    if (v.scale > scale) return v.i * Pow10(v.scale - scale);
    int64_t d = Pow10(scale - v.scale);
    int64_t q = v.i / d, r = v.i % d;
    // For example, i 12350 at scale -4 to scale -2 gives q 123 and r 50, and 2*50 >= 100 makes it
    // 124; -12350 gives -124.
    if (2 * (r < 0 ? -r : r) >= d) q += v.i < 0 ? -1 : 1;
    return q;
  }
  // Float and other values go through double; llround also rounds halves away from zero.
  return std::llround(v.AsFloat() * static_cast<double>(Pow10(-scale)));
}

}  // namespace

TField::TField(TCustomLocalQuery* dataset, int index, std::string name, TFieldType type,
               int size, int dataSize, int scale, bool fixedChar)
    : dataset_(dataset),
      index_(index),
      name_(std::move(name)),
      type_(type),
      size_(size),
      data_size_(dataSize),
      scale_(scale),
      fixed_char_(fixedChar) {}

const TDbValue& TField::Value() const { return dataset_->CurrentValue(index_); }

void TField::SetValue(const TDbValue& value) { dataset_->SetFieldValue(*this, Coerce(value)); }

TDbValue TField::Coerce(const TDbValue& v) const {
  // Null passes through for every type, so Clear stores null whatever the field type.
  if (v.IsNull()) return v;
  switch (type_) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint: return TDbValue::Integer(v.AsInt64());
    case TFieldType::ftBoolean: return TDbValue::Integer(v.AsBoolean() ? 1 : 0);
    case TFieldType::ftBCD: return TDbValue::Integer(ScaledFrom(v, scale_), scale_);
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return TDbValue::Float(v.AsFloat());
    case TFieldType::ftDate: return TDbValue::Date(std::trunc(v.AsDateTime()));
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return TDbValue::Date(v.AsDateTime());
    case TFieldType::ftUnknown: return v;
    default:
      // Text, memo, blob and the rest keep a text value as it is and turn any other value into its
      // string form.
      return v.kind == TDbValue::Kind::Text ? v : TDbValue::Text(v.AsString());
  }
}

}  // namespace kuvo
