/*
 * Holds one field or parameter value as a tagged union and converts it between numbers, dates,
 * texts and Booleans. Exact numerics keep an integer with a negative power-of-ten scale, so text
 * output stays exact while numeric reads go through double. Conversions that cannot be made throw
 * EConvertError through NotA.
 */
#include "DbValue.h"

#include <cmath>
#include <limits>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

// A zero or negative n gives 1; 3 gives 1000.
int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

namespace {

// 1250 with scale -2: digits "1250", two places, giving "12.50". 5 with scale -3: "5" is padded to
// "0005", giving "0.005", so a zero always precedes the point.
std::string ScaledToText(int64_t value, int scale) {
  if (scale >= 0) return IntToStr(value);
  bool negative = value < 0;
  // The magnitude as unsigned so that INT64_MIN survives.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  size_t places = static_cast<size_t>(-scale);
  if (digits.size() <= places) digits.insert(digits.begin(), places - digits.size() + 1, '0');
  std::string out;
  if (negative) out += '-';
  out.append(digits, 0, digits.size() - places);
  out += '.';
  out.append(digits, digits.size() - places, places);
  return out;
}

// Seconds only; milliseconds of the value are dropped.
std::string TimeText(TDateTime value) {
  TDateParts p = DecodeDateTime(value);
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return buf;
}

// Marked noreturn so callers need no return after it.
[[noreturn]] void NotA(const std::string& text, const char* what) {
  throw EConvertError("'" + text + "' is not a valid " + what);
}

}  // namespace

// The scale is stored in eight bits.
TDbValue TDbValue::Integer(int64_t value, int scale) {
  TDbValue v;
  v.kind = Kind::Integer;
  v.i = value;
  v.scale = static_cast<int8_t>(scale);
  return v;
}

TDbValue TDbValue::Float(double value) {
  TDbValue v;
  v.kind = Kind::Float;
  v.f = value;
  return v;
}

TDbValue TDbValue::Date(TDateTime value) {
  TDbValue v;
  v.kind = Kind::Date;
  v.f = value;
  return v;
}

TDbValue TDbValue::Text(std::string value) {
  TDbValue v;
  v.kind = Kind::Text;
  v.s = std::move(value);
  return v;
}

std::string TDbValue::AsString() const {
  switch (kind) {
    case Kind::Null: return "";
    case Kind::Integer: return ScaledToText(i, scale);
    case Kind::Float: return FloatToDotText(f);
    // The time of day is appended only when the value has a fractional part, so midnight prints as
    // the date alone.
    case Kind::Date: {
      std::string text = DateToDotText(f);
      if (f != std::trunc(f)) {
        text += ' ';
        text += TimeText(f);
      }
      return text;
    }
    case Kind::Text: return s;
  }
  return "";
}

int64_t TDbValue::AsInt64() const {
  switch (kind) {
    case Kind::Null: return 0;
    case Kind::Integer:
      // A scaled value is rounded through AsFloat with llrint, which rounds halves to even in the
      // default rounding mode: 1250 with scale -2 is 12.5 and gives 12.
      return scale == 0 ? i : static_cast<int64_t>(std::llrint(AsFloat()));
    case Kind::Float:
    case Kind::Date:
      // 9.2e18 lies just below 2^63, so llrint cannot overflow; NaN fails the comparison and
      // throws too.
      if (!(std::fabs(f) < 9.2e18)) throw EConvertError("Value out of range");
      return std::llrint(f);
    case Kind::Text: {
      auto v = TryStrToInt64(s);
      if (!v) NotA(s, "integer value");
      return *v;
    }
  }
  return 0;
}

int32_t TDbValue::AsInteger() const {
  int64_t v = AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError(IntToStr(v) + " is not a valid integer value");
  return static_cast<int32_t>(v);
}

double TDbValue::AsFloat() const {
  switch (kind) {
    case Kind::Null: return 0;
    // 1250 with scale -2 is 1250 / 100 = 12.5.
    case Kind::Integer: return static_cast<double>(i) / static_cast<double>(Pow10(-scale));
    case Kind::Float:
    case Kind::Date: return f;
    case Kind::Text: {
      auto v = TryTextToFloat(s);
      if (!v) NotA(s, "floating point value");
      return *v;
    }
  }
  return 0;
}

// Non-texts read as their number; a blank text gives 0. Texts are accepted by length only: 10
// characters dotted, 8 as year-month-day, 17 as year-month-day followed by a time.
TDateTime TDbValue::AsDateTime() const {
  if (kind != Kind::Text) return AsFloat();
  std::string t = Trim(s);
  if (t.empty()) return 0;
  if (t.size() == 10 && IsDotDateValid(t)) return DotTextToDate(t);
  if (t.size() == 8 && IsYMDDateValid(t)) return YMDTextToDate(t);
  if (t.size() == 17 && IsYMDDateValid(t.substr(0, 8))) return YMDTextToDateTime(t);
  NotA(s, "date and time");
}

bool TDbValue::AsBoolean() const {
  switch (kind) {
    case Kind::Null: return false;
    case Kind::Integer: return i != 0;
    case Kind::Float:
    case Kind::Date: return f != 0;
    case Kind::Text: {
      // Only the first character decides, so "yes", "True" and "1" read as true; an empty text
      // becomes ' ' and throws.
      char c = s.empty() ? ' ' : s[0];
      if (c == 'Y' || c == 'y' || c == 'T' || c == 't' || c == '1') return true;
      if (c == 'N' || c == 'n' || c == 'F' || c == 'f' || c == '0') return false;
      NotA(s, "Boolean value");
    }
  }
  return false;
}

// Kinds must match, and so must scales: 125 with scale -1 differs from 1250 with scale -2.
bool operator==(const TDbValue& a, const TDbValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TDbValue::Kind::Null: return true;
    case TDbValue::Kind::Integer: return a.i == b.i && a.scale == b.scale;
    case TDbValue::Kind::Float:
    case TDbValue::Kind::Date: return a.f == b.f;
    case TDbValue::Kind::Text: return a.s == b.s;
  }
  return false;
}

}  // namespace kuvo
