// Conversions between database values and Variants, kept apart so that code
// that never uses Variants does not link them.
#include "DbValue.h"

#include <limits>

#include "Errors.h"

namespace kuvo {

// Booleans become the integers 1 and 0. Currency becomes its scaled integer with scale -4, so
// 1.2345 held as 12345 gives Integer(12345, -4). Any other integer variant goes through the
// default branch, and every remaining type raises EConvertError with the type's name.
TDbValue TDbValue::FromVariant(const Variant& v) {
  switch (v.VarType()) {
    case TVarType::varEmpty:
    case TVarType::varNull: return Null();
    case TVarType::varBoolean: return Integer(v.BooleanValue() ? 1 : 0);
    case TVarType::varSingle:
    case TVarType::varDouble: return Float(v.FloatValue());
    case TVarType::varCurrency: return Integer(v.CurrencyScaled(), -4);
    case TVarType::varDate: return Date(v.FloatValue());
    case TVarType::varString:
    case TVarType::varOleStr: return Text(v.TextValue());
    default:
      if (v.IsInteger()) return Integer(v.IntegerValue());
      throw EConvertError("Could not convert variant of type (" + VarTypeName(v.VarType()) +
                          ") into a database value");
  }
}

Variant TDbValue::AsVariant() const {
  switch (kind) {
    case Kind::Null: return Variant::Null();
    case Kind::Integer:
      if (scale == 0) {
        // Values that fit in 32 bits give a 32-bit variant; wider ones keep 64 bits.
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
          return Variant(static_cast<int32_t>(i));
        return Variant(i);
      }
      // Any scale from -4 up is rescaled to currency's four places. For i = 125 and scale -2
      // (1.25), factor = 10^2 = 100, which gives the currency 12500, that is 1.2500.
      if (scale >= -4) {
        int64_t factor = 1;  // 10^(4 + scale): currency holds four places
        for (int n = 0; n < 4 + scale; ++n) factor *= 10;
        return Variant::Currency(i * factor);
      }
      // A scale below -4 has more places than currency keeps, so the value goes through a float.
      return Variant(AsFloat());
    case Kind::Float: return Variant(f);
    case Kind::Date: return Variant::Date(f);
    case Kind::Text: return Variant(s);
  }
  // Reached only for a kind outside the cases above; it returns an empty variant.
  return Variant();
}

}  // namespace kuvo
