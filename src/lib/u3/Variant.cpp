/*
 * Implements the tagged Variant value: a type code, a union slot holding every integer width as
 * int64, floats and dates as double, and Booleans, plus one string for both text kinds and an
 * owned array block. Constructors and static factories fix the kind. The direct accessors check
 * the kind and throw ELogicError on a mismatch. The To and TryTo conversions apply the class
 * library's variant rules and report refusals through CastError as EConvertError. VarCompare walks
 * a fixed sequence of kind pairs before falling back to numbers, and VarEquals, the stream
 * operator and the text helpers build on it and on ToText.
 */
#include "Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

// Bounds of an array Variant: the element at index k sits in items[k - low], so the valid indices
// run from low to low + size - 1.
struct Variant::ArrayData {
  int low = 0;
  std::vector<Variant> items;
};

namespace {

// Currency keeps four decimal places as an integer count of ten-thousandths, so 1.5 is stored as
// 15000.
constexpr int64_t kCurrencyScale = 10000;

// Every refused conversion goes through here, so each one throws EConvertError with the same
// message shape, naming the source kind and the target.
[[noreturn]] void CastError(TVarType from, const char* to) {
  throw EConvertError("Could not convert variant of type (" + VarTypeName(from) +
                      ") into type (" + to + ")");
}

// Round half to even, as the class library rounds floats to integers.
std::optional<int64_t> RoundToInt64(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double r = std::nearbyint(x);  // default rounding mode: to nearest, ties to even
  // The bounds are -2^63 and 2^63. The upper one is excluded because 2^63 does not fit in int64.
  // Examples: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Formats ten-thousandths as a decimal and drops trailing fraction zeros: 12345 gives 1.2345,
// 15000 gives 1.5, 20000 gives 2 and -50 gives -0.005.
std::string CurrencyText(int64_t scaled) {
  bool negative = scaled < 0;
  // The magnitude is taken in unsigned arithmetic, so even the most negative int64 gets a
  // magnitude instead of overflowing on negation.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string out = negative ? "-" : "";
  out += std::to_string(u / kCurrencyScale);
  uint64_t frac = u % kCurrencyScale;
  if (frac != 0) {
    char buf[8];
    // The fraction is below 10000, so it always takes four digits with leading zeros kept (50
    // becomes 0050). Because frac is non-zero, the stripping loop stops before the string is
    // empty.
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Single values print with the 7 significant digits they carry.
std::string SingleText(float f) {
  if (!std::isfinite(f)) return FloatToDotText(f);
  char buf[32];
  // Scientific notation with precision 6 gives one digit before the point and six after, which is
  // seven significant digits. Parsing that text back as a double drops the extra digits a float
  // gains when widened, so 0.1f is formatted as the double 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, 6);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return FloatToDotText(d);
}

std::string DateText(TDateTime dt) {
  std::string out = DateToDotText(dt);
  TDateParts p = DecodeDateTime(dt);
  // The time of day is appended only when it is not exactly midnight, so a pure date prints as the
  // date text alone.
  if (p.hour != 0 || p.minute != 0 || p.second != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", p.hour, p.minute, p.second);
    out += buf;
  }
  return out;
}

// A text as a number: an integer text first (StrToInt rules), then a float.
std::optional<double> TextToNumber(std::string_view s) {
  // Integer rules are tried first, and only a text they reject reaches the float parser. An
  // integer above 2^53 loses precision in the double.
  if (auto i = TryStrToInt64(s)) return static_cast<double>(*i);
  return TryTextToFloat(s);
}

}  // namespace

// ---- construction ------------------------------------------------------------

Variant::Variant() = default;
// Leaves the payload zeroed. Used for the kinds without a value (Null, Unknown) and by the
// factories, which fill the payload afterwards.
Variant::Variant(TVarType type) : type_(type) {}
Variant::Variant(bool b) : type_(TVarType::varBoolean) { v_.b_ = b; }
// Every integer width is widened into the one int64 slot and only the type code remembers the
// width, so unsigned 32-bit values stay positive.
Variant::Variant(int8_t v) : type_(TVarType::varShortInt) { v_.i_ = v; }
Variant::Variant(uint8_t v) : type_(TVarType::varByte) { v_.i_ = v; }
Variant::Variant(int16_t v) : type_(TVarType::varSmallint) { v_.i_ = v; }
Variant::Variant(uint16_t v) : type_(TVarType::varWord) { v_.i_ = v; }
Variant::Variant(int32_t v) : type_(TVarType::varInteger) { v_.i_ = v; }
Variant::Variant(uint32_t v) : type_(TVarType::varLongWord) { v_.i_ = v; }
Variant::Variant(int64_t v) : type_(TVarType::varInt64) { v_.i_ = v; }
// A float is kept widened to double; ToText narrows it back to float before printing.
Variant::Variant(float v) : type_(TVarType::varSingle) { v_.d_ = v; }
Variant::Variant(double v) : type_(TVarType::varDouble) { v_.d_ = v; }
// A null pointer becomes an empty text.
Variant::Variant(const char* text) : type_(TVarType::varString), s_(text ? text : "") {}
Variant::Variant(std::string text) : type_(TVarType::varString), s_(std::move(text)) {}
Variant::Variant(std::string_view text) : type_(TVarType::varString), s_(text) {}

// The array block is deep-copied, element by element through this constructor, so the copy shares
// nothing with the source.
Variant::Variant(const Variant& other) : type_(other.type_), v_(other.v_), s_(other.s_) {
  if (other.a_) a_ = std::make_unique<ArrayData>(*other.a_);
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // Copying first and then moving in leaves this object unchanged if the copy throws.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The moved-from Variant is left as Empty, with its text and array moved out.
Variant::Variant(Variant&& other) noexcept
    : type_(other.type_), v_(other.v_), s_(std::move(other.s_)), a_(std::move(other.a_)) {
  other.type_ = TVarType::varEmpty;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    type_ = other.type_;
    v_ = other.v_;
    s_ = std::move(other.s_);
    a_ = std::move(other.a_);
    other.type_ = TVarType::varEmpty;
  }
  return *this;
}

Variant::~Variant() = default;

Variant Variant::Null() { return Variant(TVarType::varNull); }
Variant Variant::Unknown() { return Variant(TVarType::varUnknown); }

Variant Variant::Currency(int64_t scaledBy10000) {
  Variant v(TVarType::varCurrency);
  v.v_.i_ = scaledBy10000;
  return v;
}

// Scales before rounding, so 1.23456 becomes 12345.6 and then 12346. A scaled value that is not
// finite or does not fit int64 is reported as a Double that could not become Currency.
Variant Variant::CurrencyFromDouble(double value) {
  auto scaled = RoundToInt64(value * kCurrencyScale);
  if (!scaled) CastError(TVarType::varDouble, "Currency");
  return Currency(*scaled);
}

Variant Variant::Date(TDateTime value) {
  Variant v(TVarType::varDate);
  v.v_.d_ = value;
  return v;
}

Variant Variant::WideText(std::string utf8) {
  Variant v(TVarType::varOleStr);
  v.s_ = std::move(utf8);
  return v;
}

// The elements are taken by value and moved in. lowBound may be any int, and an empty vector gives
// a high bound of lowBound - 1.
Variant Variant::Array(std::vector<Variant> elements, int lowBound) {
  Variant v(TVarType::varArray);
  v.a_ = std::make_unique<ArrayData>();
  v.a_->low = lowBound;
  v.a_->items = std::move(elements);
  return v;
}

// ---- kinds and payload ---------------------------------------------------------

bool Variant::IsInteger() const {
  switch (type_) {
    case TVarType::varShortInt:
    case TVarType::varByte:
    case TVarType::varSmallint:
    case TVarType::varWord:
    case TVarType::varInteger:
    case TVarType::varLongWord:
    case TVarType::varInt64:
      return true;
    default:
      return false;
  }
}

bool Variant::IsFloat() const {
  return type_ == TVarType::varSingle || type_ == TVarType::varDouble;
}

bool Variant::IsNumeric() const {
  return IsInteger() || IsFloat() || type_ == TVarType::varCurrency || type_ == TVarType::varDate;
}

// Kind mismatches on the direct accessors throw ELogicError, which keeps them apart from the
// EConvertError of the conversions.
void Variant::CheckKind(bool ok, const char* what) const {
  if (!ok) throw ELogicError("Variant of type " + VarTypeName(type_) + " holds no " + what);
}

int64_t Variant::IntegerValue() const {
  CheckKind(IsInteger(), "integer");
  return v_.i_;
}

double Variant::FloatValue() const {
  // Dates share the double slot, so FloatValue reads them too.
  CheckKind(IsFloat() || type_ == TVarType::varDate, "float");
  return v_.d_;
}

int64_t Variant::CurrencyScaled() const {
  CheckKind(type_ == TVarType::varCurrency, "currency");
  return v_.i_;
}

bool Variant::BooleanValue() const {
  CheckKind(type_ == TVarType::varBoolean, "Boolean");
  return v_.b_;
}

const std::string& Variant::TextValue() const {
  CheckKind(IsText(), "text");
  return s_;
}

int Variant::ArrayLowBound() const {
  CheckKind(IsArray(), "array");
  return a_->low;
}

int Variant::ArrayHighBound() const {
  CheckKind(IsArray(), "array");
  // Example: low 1 with three elements gives 3; with no elements it gives 0.
  return a_->low + static_cast<int>(a_->items.size()) - 1;
}

const std::vector<Variant>& Variant::ArrayElements() const {
  CheckKind(IsArray(), "array");
  return a_->items;
}

const Variant& Variant::Element(int index) const {
  CheckKind(IsArray(), "array");
  // The offset is computed in 64 bits, so an index far from the low bound cannot overflow int.
  // With low 1 and three items, indices 1 to 3 are valid and 0 or 4 throw.
  int64_t i = static_cast<int64_t>(index) - a_->low;
  if (i < 0 || i >= static_cast<int64_t>(a_->items.size()))
    throw EListError("Variant array index out of bounds (" + std::to_string(index) + ")");
  return a_->items[static_cast<size_t>(i)];
}

// ---- conversions ----------------------------------------------------------------

std::string Variant::ToText() const {
  switch (type_) {
    case TVarType::varEmpty:
    case TVarType::varNull:
      return "";
    case TVarType::varBoolean:
      return v_.b_ ? "True" : "False";
    case TVarType::varSingle:
      // The stored double is narrowed back to float first, so the seven-digit formatting sees the
      // original Single value.
      return SingleText(static_cast<float>(v_.d_));
    case TVarType::varDouble:
      return FloatToDotText(v_.d_);
    case TVarType::varCurrency:
      return CurrencyText(v_.i_);
    case TVarType::varDate:
      return DateText(v_.d_);
    case TVarType::varString:
    case TVarType::varOleStr:
      return s_;
    default:
      // Unknown and arrays also reach this branch; they are not integers and end in CastError,
      // which never returns.
      if (IsInteger()) return std::to_string(v_.i_);
      CastError(type_, "String");
  }
}

// Null, Unknown and arrays fall to the default branch and give no number. A text that reads as
// neither an integer nor a float gives none either.
std::optional<double> Variant::TryToDouble() const {
  switch (type_) {
    case TVarType::varEmpty:
      return 0.0;
    case TVarType::varBoolean:
      return v_.b_ ? -1.0 : 0.0;
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varDate:
      return v_.d_;
    case TVarType::varCurrency:
      // Example: scaled 15000 gives 1.5.
      return static_cast<double>(v_.i_) / kCurrencyScale;
    case TVarType::varString:
    case TVarType::varOleStr:
      return TextToNumber(s_);
    default:
      if (IsInteger()) return static_cast<double>(v_.i_);
      return std::nullopt;
  }
}

double Variant::ToDouble() const {
  if (auto d = TryToDouble()) return *d;
  CastError(type_, "Double");
}

int64_t Variant::ToInt64() const {
  // Integers and integer texts are returned without passing through double, so values above 2^53
  // stay exact.
  if (IsInteger()) return v_.i_;
  if (IsText()) {
    if (auto i = TryStrToInt64(s_)) return *i;
  }
  std::optional<double> d = TryToDouble();
  if (!d) CastError(type_, "Int64");
  // TryToDouble above only decided whether the kind converts; for currency the result comes from
  // the scaled integer.
  if (type_ == TVarType::varCurrency) {
    // Exact: round the scaled value half to even without going through double.
    int64_t q = v_.i_ / kCurrencyScale, r = v_.i_ % kCurrencyScale;
    int64_t half = kCurrencyScale / 2;
    if (r > half || (r == half && (q & 1))) ++q;
    if (r < -half || (r == -half && (q & 1))) --q;
    return q;
  }
  // Floats, dates, Booleans, Empty and float texts round half to even here, so the text 2.5 gives
  // 2 and True gives -1.
  auto i = RoundToInt64(*d);
  if (!i) CastError(type_, "Int64");
  return *i;
}

std::optional<int32_t> Variant::TryToInteger() const {
  if (IsText()) {
    // StrToInt rules first, so "$FFFFFFFF" reads as -1.
    if (auto i = TryStrToInt(s_)) return *i;
  }
  // Anything ToInt64 refuses gives no value instead of an exception. So does any 64-bit result
  // outside the int32 range, such as 3000000000.
  try {
    int64_t v = ToInt64();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

int32_t Variant::ToInteger() const {
  if (auto i = TryToInteger()) return *i;
  CastError(type_, "Integer");
}

std::optional<bool> Variant::TryToBoolean() const {
  switch (type_) {
    case TVarType::varEmpty:
      return false;
    case TVarType::varBoolean:
      return v_.b_;
    case TVarType::varString:
    case TVarType::varOleStr: {
      // The text is trimmed, and true and false are matched case-insensitively. Any other text is
      // true when it reads as a non-zero number, so "0" is false and "2.5" is true.
      std::string t = Trim(s_);
      if (SameText(t, "true")) return true;
      if (SameText(t, "false")) return false;
      if (auto d = TextToNumber(t)) return *d != 0;
      return std::nullopt;
    }
    default:
      // Every numeric kind yields a double, so the dereference always holds. NaN is unequal to 0
      // and so counts as true. Null, Unknown and arrays give no Boolean.
      if (IsNumeric()) return *TryToDouble() != 0;
      return std::nullopt;
  }
}

bool Variant::ToBoolean() const {
  if (auto b = TryToBoolean()) return *b;
  CastError(type_, "Boolean");
}

bool operator==(const Variant& a, const Variant& b) {
  // Kinds must match exactly, so Integer 5 and Int64 5 differ here even though VarCompare calls
  // them equal.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case TVarType::varEmpty:
    case TVarType::varNull:
    case TVarType::varUnknown:
      return true;
    case TVarType::varBoolean:
      return a.v_.b_ == b.v_.b_;
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varDate:
      // Unlike VarCompare, this counts two NaNs as identical, so containers and tests can find a
      // NaN value.
      return a.v_.d_ == b.v_.d_ || (std::isnan(a.v_.d_) && std::isnan(b.v_.d_));
    case TVarType::varString:
    case TVarType::varOleStr:
      return a.s_ == b.s_;
    case TVarType::varArray:
      // Arrays compare their bounds, then their elements through this same operator, recursively.
      return a.a_->low == b.a_->low && a.a_->items == b.a_->items;
    default:
      return a.v_.i_ == b.v_.i_;  // integers and currency
  }
}

// ---- comparison ------------------------------------------------------------------

namespace {

template <typename T>
TVarCompareResult Order(T x, T y) {
  // NaN fails all three tests and ends as vrNotEqual. For bool, false is less than true.
  if (x < y) return TVarCompareResult::vrLessThan;
  if (y < x) return TVarCompareResult::vrGreaterThan;
  if (x == y) return TVarCompareResult::vrEqual;
  return TVarCompareResult::vrNotEqual;  // NaN
}

double NumberOf(const Variant& v) {
  if (v.IsText()) {
    if (auto d = TextToNumber(v.TextValue())) return *d;
    throw EConvertError("Could not convert variant of type (" + VarTypeName(v.VarType()) +
                        ") into type (Double)");
  }
  return v.ToDouble();
}

}  // namespace

TVarCompareResult VarCompare(const Variant& a, const Variant& b) {
  auto refuse = [](const Variant& v) {
    return v.IsArray() || v.VarType() == TVarType::varUnknown;
  };
  if (refuse(a) || refuse(b)) {
    throw EConvertError("Invalid variant operation: cannot compare " + VarTypeName(a.VarType()) +
                        " and " + VarTypeName(b.VarType()));
  }
  // Null is checked before Empty, so Null against Empty is vrNotEqual.
  if (a.IsNull() || b.IsNull())
    return a.IsNull() && b.IsNull() ? TVarCompareResult::vrEqual : TVarCompareResult::vrNotEqual;
  if (a.IsEmpty() && b.IsEmpty()) return TVarCompareResult::vrEqual;
  // A text meeting a text or Empty is compared byte by byte, with Empty as "". So "a" is less than
  // "b", and "B" is less than "a".
  if ((a.IsText() || a.IsEmpty()) && (b.IsText() || b.IsEmpty())) {
    int c = a.ToText().compare(b.ToText());
    return c < 0 ? TVarCompareResult::vrLessThan
                 : (c > 0 ? TVarCompareResult::vrGreaterThan : TVarCompareResult::vrEqual);
  }
  // Integers of any widths compare exactly in int64 rather than through double.
  if (a.IsInteger() && b.IsInteger()) return Order(a.IntegerValue(), b.IntegerValue());
  if (a.VarType() == TVarType::varCurrency && b.VarType() == TVarType::varCurrency)
    return Order(a.CurrencyScaled(), b.CurrencyScaled());
  if (a.VarType() == TVarType::varBoolean && b.VarType() == TVarType::varBoolean)
    return Order(a.BooleanValue(), b.BooleanValue());  // False < True
  // A Boolean against a text converts the text by the Boolean rules. So "true" equals True, and a
  // text that is neither a Boolean word nor a number throws EConvertError.
  if (a.VarType() == TVarType::varBoolean && b.IsText())
    return Order(a.BooleanValue(), b.ToBoolean());
  if (a.IsText() && b.VarType() == TVarType::varBoolean)
    return Order(a.ToBoolean(), b.BooleanValue());
  // Every other pair compares as numbers: Integer 9 against the text "10" is vrLessThan, Empty
  // against Integer 0 is vrEqual, and Boolean True against Integer -1 is vrEqual.
  return Order(NumberOf(a), NumberOf(b));
}

bool VarEquals(const Variant& a, const Variant& b) {
  // Arrays equal only arrays with the same low bound and pairwise equal elements, so VarCompare,
  // which refuses arrays, is never reached with one.
  if (a.IsArray() || b.IsArray()) {
    if (!a.IsArray() || !b.IsArray()) return false;
    const auto& x = a.ArrayElements();
    const auto& y = b.ArrayElements();
    if (a.ArrayLowBound() != b.ArrayLowBound() || x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!VarEquals(x[i], y[i])) return false;
    return true;
  }
  try {
    return VarCompare(a, b) == TVarCompareResult::vrEqual;
  } catch (const EConvertError&) {
    return false;
  }
}

std::string VarToStr(const Variant& v) { return v.ToText(); }

std::ostream& operator<<(std::ostream& os, const Variant& v) {
  os << VarTypeName(v.VarType());
  if (v.IsArray()) {
    os << "[" << v.ArrayLowBound() << ":";
    for (const Variant& e : v.ArrayElements()) os << " " << e;
    return os << "]";
  }
  // Example output: Integer(5), String("x"), Empty, and Array Variant[0: Integer(1) Integer(2)]
  // for a two-element array.
  if (v.IsText()) return os << "(\"" << v.TextValue() << "\")";
  if (v.IsEmpty() || v.IsNull() || v.VarType() == TVarType::varUnknown) return os;
  return os << "(" << v.ToText() << ")";
}

std::string VarToText(const Variant& v) {
  // Only the Boolean spelling differs from VarToStr.
  if (v.VarType() == TVarType::varBoolean) return v.BooleanValue() ? "true" : "false";
  return v.ToText();
}

std::string VarTypeName(TVarType type) {
  switch (type) {
    case TVarType::varEmpty: return "Empty";
    case TVarType::varNull: return "Null";
    case TVarType::varSmallint: return "SmallInt";
    case TVarType::varInteger: return "Integer";
    case TVarType::varSingle: return "Single";
    case TVarType::varDouble: return "Double";
    case TVarType::varCurrency: return "Currency";
    case TVarType::varDate: return "Date";
    case TVarType::varOleStr: return "OleStr";
    case TVarType::varBoolean: return "Boolean";
    case TVarType::varUnknown: return "Unknown";
    case TVarType::varShortInt: return "ShortInt";
    case TVarType::varByte: return "Byte";
    case TVarType::varWord: return "Word";
    case TVarType::varLongWord: return "LongWord";
    case TVarType::varInt64: return "Int64";
    case TVarType::varString: return "String";
    case TVarType::varArray: return "Array Variant";
  }
  // Reached only for codes outside the listed kinds, since an enum class can hold any uint16
  // value.
  return "Unknown";
}

}  // namespace kuvo
