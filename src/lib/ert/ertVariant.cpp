/*
 * Implements the rule engine's Variant arithmetic, logic and comparison operators. Most binary
 * operators first refuse arrays and unknown values, then let Null win and keep Empty op Empty as
 * Empty. They then convert both operands through ToNumber into a TNumber that records whether the
 * value was an integer, a currency, a date or a floating number. Arithmetic tries exact 64-bit
 * integer math first, then exact scaled currency math, and falls back to doubles, raising
 * EErtMathError for a result that is not finite. Logic treats Boolean-like operands as truth
 * values and anything else as 64-bit integers combined bitwise.
 */
#include "ertVariant.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "StrUtils.h"

namespace kuvo {

namespace {

// Currency is held as an integer count of ten-thousandths: 1.5 is 15000.
constexpr int64_t kCurrencyScale = 10000;

// Being [[noreturn]] lets ToNumber and ErtTextToNumber end with this call and no return statement.
[[noreturn]] void CastError(const Variant& v, const char* into) {
  throw EConvertError("Could not convert variant of type (" + VarTypeName(v.VarType()) + ") into type (" +
                      into + ")");
}

void RefuseOdd(const Variant& a, const Variant& b) {
  // Arrays and unknown values take part in no operation, whatever the other operand is.
  auto odd = [](const Variant& v) { return v.IsArray() || v.VarType() == TVarType::varUnknown; };
  if (odd(a) || odd(b))
    throw EConvertError("Invalid variant operation: " + VarTypeName(a.VarType()) + " and " +
                        VarTypeName(b.VarType()));
}

bool TextOrEmpty(const Variant& v) { return v.IsText() || v.IsEmpty(); }

// An operand of an arithmetic operation, after the conversions of the file
// comment.
struct TNumber {
  enum Kind { kInt, kCurrency, kDate, kDouble } kind = kInt;
  int64_t i = 0;  // kInt; kCurrency scaled by 10,000
  double d = 0;   // kDate, kDouble

  double AsDouble() const {
    switch (kind) {
      case kInt: return static_cast<double>(i);
      case kCurrency: return static_cast<double>(i) / kCurrencyScale;
      default: return d;
    }
  }
};

TNumber ToNumber(const Variant& v) {
  TNumber n;
  // Empty counts as the integer 0.
  if (v.IsEmpty()) return n;
  if (v.IsInteger()) {
    n.i = v.IntegerValue();
    return n;
  }
  switch (v.VarType()) {
    case TVarType::varBoolean:
      // True is -1, so True + 1 gives 0.
      n.i = v.BooleanValue() ? -1 : 0;
      return n;
    case TVarType::varCurrency:
      n.kind = TNumber::kCurrency;
      n.i = v.CurrencyScaled();
      return n;
    case TVarType::varDate:
      n.kind = TNumber::kDate;
      n.d = v.FloatValue();
      return n;
    case TVarType::varSingle:
    case TVarType::varDouble:
      n.kind = TNumber::kDouble;
      n.d = v.FloatValue();
      return n;
    default:
      break;
  }
  // A text is parsed by ErtTextToNumber and its result converted again; a text that is no number
  // raises there.
  if (v.IsText()) return ToNumber(ErtTextToNumber(v));
  CastError(v, "Double");
}

// A result that fits 32 bits becomes a 32-bit Variant, a larger one a 64-bit Variant.
Variant IntegerResult(int64_t v) {
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
    return Variant(static_cast<int32_t>(v));
  return Variant(v);
}

double Finite(double v) {
  if (!std::isfinite(v)) throw EErtMathError("Floating point overflow");
  return v;
}

// The 64-bit integer of a number (doubles rounded half to even).
int64_t ToInt64(const TNumber& n) {
  if (n.kind == TNumber::kInt) return n.i;
  // 2.5 rounds to 2 and 3.5 to 4. The bounds are ±2^63, so a value outside int64 raises.
  const double r = std::nearbyint(n.AsDouble());
  if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) throw EErtMathError("Integer overflow");
  return static_cast<int64_t>(r);
}

enum class TOp { kAdd, kSubtract, kMultiply };

// Exact currency arithmetic on the scaled values (x or y currency, the other
// currency or an integer); nullopt when the result leaves the range.
std::optional<int64_t> CurrencyArithmetic(const TNumber& x, const TNumber& y, TOp op) {
  int64_t r = 0;
  if (op == TOp::kMultiply) {
    // Currency times integer: the scaled value times the integer is already at the right scale.
    if (x.kind == TNumber::kInt || y.kind == TNumber::kInt) {
      if (__builtin_mul_overflow(x.i, y.i, &r)) return std::nullopt;
      return r;
    }
    // Currency times currency: the 128-bit product carries the scale twice and is divided by
    // 10,000, rounding half to even. 0.0001 * 0.5 gives 5000 / 10000, which rounds to 0; 0.0003 *
    // 0.5 gives 15000 / 10000, which rounds to 2.
    const __int128 p = static_cast<__int128>(x.i) * y.i;
    __int128 q = p / kCurrencyScale;
    const __int128 rem = p % kCurrencyScale, half = kCurrencyScale / 2;
    if (rem > half || (rem == half && (q & 1))) ++q;
    if (rem < -half || (rem == -half && (q & 1))) --q;
    if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(q);
  }
  // For addition and subtraction, an integer operand is scaled first: 1 + 0.5 is 10000 + 5000 =
  // 15000.
  int64_t xs = x.i, ys = y.i;
  if (x.kind == TNumber::kInt && __builtin_mul_overflow(x.i, kCurrencyScale, &xs)) return std::nullopt;
  if (y.kind == TNumber::kInt && __builtin_mul_overflow(y.i, kCurrencyScale, &ys)) return std::nullopt;
  const bool overflow = op == TOp::kAdd ? __builtin_add_overflow(xs, ys, &r) : __builtin_sub_overflow(xs, ys, &r);
  if (overflow) return std::nullopt;
  return r;
}

Variant Arithmetic(const Variant& a, const Variant& b, TOp op) {
  RefuseOdd(a, b);
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  if (a.IsEmpty() && b.IsEmpty()) return Variant();
  // Two texts, or a text and Empty, are concatenated by +: "1" + "2" gives "12". A text combined
  // with a number is converted and added.
  if (op == TOp::kAdd && TextOrEmpty(a) && TextOrEmpty(b)) return Variant(a.ToText() + b.ToText());
  const TNumber x = ToNumber(a), y = ToNumber(b);
  if (x.kind == TNumber::kInt && y.kind == TNumber::kInt) {
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case TOp::kAdd: overflow = __builtin_add_overflow(x.i, y.i, &r); break;
      case TOp::kSubtract: overflow = __builtin_sub_overflow(x.i, y.i, &r); break;
      case TOp::kMultiply: overflow = __builtin_mul_overflow(x.i, y.i, &r); break;
    }
    // On integer overflow, the operands fall through to the double path below.
    if (!overflow) return IntegerResult(r);
  }
  // The currency path is used only when neither side is a double or a date. If the exact result
  // overflows, a finite double result is returned instead.
  const bool currency = (x.kind == TNumber::kCurrency || y.kind == TNumber::kCurrency) &&
                        x.kind != TNumber::kDouble && y.kind != TNumber::kDouble &&
                        x.kind != TNumber::kDate && y.kind != TNumber::kDate;
  if (currency) {
    if (auto r = CurrencyArithmetic(x, y, op)) return Variant::Currency(*r);
    return Variant(Finite(op == TOp::kAdd        ? x.AsDouble() + y.AsDouble()
                          : op == TOp::kSubtract ? x.AsDouble() - y.AsDouble()
                                                 : x.AsDouble() * y.AsDouble()));
  }
  const double xd = x.AsDouble(), yd = y.AsDouble();
  const bool xDate = x.kind == TNumber::kDate, yDate = y.kind == TNumber::kDate;
  switch (op) {
    case TOp::kAdd:
      // A date plus a number stays a date; two dates, or two numbers, give a plain double.
      if (xDate != yDate) return Variant::Date(Finite(xd + yd));
      return Variant(Finite(xd + yd));
    case TOp::kSubtract:
      // A date minus a number is a date; a date minus a date gives the difference in days as a
      // double.
      if (xDate && !yDate) return Variant::Date(Finite(xd - yd));
      return Variant(Finite(xd - yd));
    case TOp::kMultiply:
      break;
  }
  return Variant(Finite(xd * yd));
}

// A Boolean, or a text that reads "true" or "false".
bool Boolish(const Variant& v) {
  if (v.VarType() == TVarType::varBoolean) return true;
  if (!v.IsText()) return false;
  const std::string t = Trim(v.TextValue());
  return SameText(t, "true") || SameText(t, "false");
}

bool BooleanOf(const Variant& v) {
  // Empty reads as False; a text is True only when it trims to "true" in any letter case.
  if (v.IsEmpty()) return false;
  if (v.VarType() == TVarType::varBoolean) return v.BooleanValue();
  return SameText(Trim(v.TextValue()), "true");
}

Variant Logic(const Variant& a, const Variant& b, bool isAnd) {
  RefuseOdd(a, b);
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  if (a.IsEmpty() && b.IsEmpty()) return Variant();
  // Boolean logic applies when at least one side is a Boolean and each side is a Boolean, a
  // "true"/"false" text or Empty. True And "false" gives False, but True And 6 is bitwise: -1 & 6
  // = 6.
  const bool logical = (a.VarType() == TVarType::varBoolean || b.VarType() == TVarType::varBoolean) &&
                       (Boolish(a) || a.IsEmpty()) && (Boolish(b) || b.IsEmpty());
  if (logical) {
    const bool x = BooleanOf(a), y = BooleanOf(b);
    return Variant(isAnd ? (x && y) : (x || y));
  }
  const int64_t x = ToInt64(ToNumber(a)), y = ToInt64(ToNumber(b));
  return IntegerResult(isAnd ? (x & y) : (x | y));
}

}  // namespace

Variant ErtTextToNumber(const Variant& text) {
  // An integer is tried first on the text as given; then a trimmed float, which is refused when
  // infinite or NaN.
  const std::string& t = text.TextValue();
  if (auto i = TryStrToInt64(t)) return IntegerResult(*i);
  if (!Trim(t).empty()) {
    if (auto d = TryTextToFloat(Trim(t))) {
      if (std::isfinite(*d)) return Variant(*d);
    }
  }
  CastError(text, "Double");
}

Variant ErtVarAdd(const Variant& a, const Variant& b) { return Arithmetic(a, b, TOp::kAdd); }
Variant ErtVarSubtract(const Variant& a, const Variant& b) { return Arithmetic(a, b, TOp::kSubtract); }
Variant ErtVarMultiply(const Variant& a, const Variant& b) { return Arithmetic(a, b, TOp::kMultiply); }

Variant ErtVarDivide(const Variant& a, const Variant& b) {
  RefuseOdd(a, b);
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  if (a.IsEmpty() && b.IsEmpty()) return Variant();
  // Division is always done in doubles, so 7 / 2 gives 3.5. b is converted before a, and both are
  // converted before the zero check.
  const double y = ToNumber(b).AsDouble();
  const double x = ToNumber(a).AsDouble();
  if (y == 0) throw EErtMathError("Division by zero");
  return Variant(Finite(x / y));
}

Variant ErtVarNegate(const Variant& a) {
  RefuseOdd(a, a);
  if (a.IsNull()) return Variant::Null();
  if (a.IsEmpty()) return Variant();
  const TNumber n = ToNumber(a);
  switch (n.kind) {
    case TNumber::kInt:
      // The lowest int64 has no positive counterpart, so its negation becomes a double.
      if (n.i == std::numeric_limits<int64_t>::min()) return Variant(-static_cast<double>(n.i));
      return IntegerResult(-n.i);
    case TNumber::kCurrency:
      if (n.i == std::numeric_limits<int64_t>::min()) return Variant(-n.AsDouble());
      return Variant::Currency(-n.i);
    case TNumber::kDate:
      // A date negates to a date.
      return Variant::Date(-n.d);
    case TNumber::kDouble:
      break;
  }
  return Variant(-n.d);
}

Variant ErtVarAnd(const Variant& a, const Variant& b) { return Logic(a, b, true); }
Variant ErtVarOr(const Variant& a, const Variant& b) { return Logic(a, b, false); }

Variant ErtVarNot(const Variant& a) {
  RefuseOdd(a, a);
  if (a.IsNull()) return Variant::Null();
  // Only values that TryToBoolean converts are negated; the rest raise EConvertError.
  auto b = a.TryToBoolean();
  if (!b) CastError(a, "Boolean");
  return Variant(!*b);
}

Variant ErtVarCompare(const Variant& a, const Variant& b, TErtCompare op) {
  // Ordering is left to VarCompare. A result other than less, equal or greater makes every
  // operator false except NotEqual, which gives true.
  const TVarCompareResult r = VarCompare(a, b);
  using R = TVarCompareResult;
  switch (op) {
    case TErtCompare::kLess: return Variant(r == R::vrLessThan);
    case TErtCompare::kEqual: return Variant(r == R::vrEqual);
    case TErtCompare::kGreater: return Variant(r == R::vrGreaterThan);
    case TErtCompare::kNotEqual: return Variant(r != R::vrEqual);
    case TErtCompare::kGreaterEqual: return Variant(r == R::vrGreaterThan || r == R::vrEqual);
    case TErtCompare::kLessEqual: return Variant(r == R::vrLessThan || r == R::vrEqual);
  }
  // Reached only for a TErtCompare value outside the six listed.
  return Variant(false);
}

}  // namespace kuvo
