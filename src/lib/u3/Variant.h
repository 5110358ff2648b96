#pragma once
// The tagged value of the session lists (INPUT, OUTPUT, Cache), of rule values
// and of the component stream: empty, null, an integer of 8 to 64 bits (its
// width is kept), a 32- or 64-bit float, currency (int64 scaled by 10,000),
// date (TDateTime), Boolean, 8-bit or wide text, or a one-dimensional array of
// Variants with its own bounds. Both text kinds hold UTF-8 inside; the kind only
// says how the value travels (the stream writes a wide text as UTF-16).
//
// A Variant is a value: copying copies texts and arrays. Not synchronised; a
// Variant shared between threads must be guarded by its owner.
//
// Conversions follow the class library's variant rules: Empty converts to 0,
// "" and False; Null refuses every conversion but to text; a Boolean True is -1
// as a number; texts convert to numbers when they read as one ("," or "." as
// decimal separator). A refused conversion throws EConvertError.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DateUtils.h"

namespace kuvo {

// The class library's VarType codes.
enum class TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,  // int16
  varInteger = 0x0003,   // int32
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,  // wide text
  varBoolean = 0x000B,
  varUnknown = 0x000D,  // no value; the rule engine's marker of an unknown result
  varShortInt = 0x0010,  // int8
  varByte = 0x0011,      // uint8
  varWord = 0x0012,      // uint16
  varLongWord = 0x0013,  // uint32
  varInt64 = 0x0014,
  varString = 0x0100,  // 8-bit text
  varArray = 0x200C,   // one-dimensional array of Variants
};

enum class TVarCompareResult { vrLessThan, vrEqual, vrGreaterThan, vrNotEqual };

class Variant {
 public:
  Variant();  // Empty ("Unassigned")
  Variant(bool b);
  Variant(int8_t v);
  Variant(uint8_t v);
  Variant(int16_t v);
  Variant(uint16_t v);
  Variant(int32_t v);
  Variant(uint32_t v);
  Variant(int64_t v);
  Variant(long long v) : Variant(static_cast<int64_t>(v)) {}
  Variant(float v);
  Variant(double v);
  Variant(const char* text);  // 8-bit text
  Variant(std::string text);
  Variant(std::string_view text);

  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  static Variant Null();
  static Variant Unknown();
  static Variant Currency(int64_t scaledBy10000);
  // Rounds to 4 decimals; throws EConvertError outside the currency range.
  static Variant CurrencyFromDouble(double value);
  static Variant Date(TDateTime value);
  static Variant WideText(std::string utf8);
  static Variant Array(std::vector<Variant> elements, int lowBound = 0);

  TVarType VarType() const { return type_; }
  bool IsEmpty() const { return type_ == TVarType::varEmpty; }
  bool IsNull() const { return type_ == TVarType::varNull; }
  bool IsArray() const { return type_ == TVarType::varArray; }
  bool IsInteger() const;  // any of the integer kinds
  bool IsFloat() const;    // single or double
  bool IsNumeric() const;  // integer, float, currency or date
  bool IsText() const { return type_ == TVarType::varString || type_ == TVarType::varOleStr; }

  // Direct access to the payload, for code that switches on VarType (the
  // stream writer). REQUIRES: the matching kind; otherwise ELogicError.
  int64_t IntegerValue() const;     // integer kinds
  double FloatValue() const;        // single, double, date
  int64_t CurrencyScaled() const;   // currency
  bool BooleanValue() const;        // Boolean
  const std::string& TextValue() const;  // text kinds (UTF-8)
  int ArrayLowBound() const;
  int ArrayHighBound() const;  // low bound - 1 for an empty array
  const std::vector<Variant>& ArrayElements() const;
  const Variant& Element(int index) const;  // index within the bounds; EListError otherwise

  // Conversions (see the file comment). Integer conversions check the range.
  std::string ToText() const;  // Booleans "True"/"False"; Empty and Null ""
  int32_t ToInteger() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  bool ToBoolean() const;
  std::optional<int32_t> TryToInteger() const;
  std::optional<double> TryToDouble() const;
  std::optional<bool> TryToBoolean() const;

  // Same kind and same value (arrays: same bounds, elements identical). This is
  // identity for containers and tests; use VarEquals for the class library's `=`.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct ArrayData;
  explicit Variant(TVarType type);
  void CheckKind(bool ok, const char* what) const;

  TVarType type_ = TVarType::varEmpty;
  union {
    int64_t i_;
    double d_;
    bool b_;
  } v_{};
  std::string s_;          // text kinds
  std::unique_ptr<ArrayData> a_;  // array kind only
};

// The class library's comparison: numbers numerically, texts case-sensitively
// by bytes, a text against a number as a number, Empty as the other side's zero
// or "", Booleans as 0 and -1. Null equals only Null (vrNotEqual otherwise).
// Throws EConvertError when a text must be a number and is not, and for arrays
// and Unknown values.
TVarCompareResult VarCompare(const Variant& a, const Variant& b);
// The class library's `=`; false (never an exception) when not comparable.
bool VarEquals(const Variant& a, const Variant& b);

// The class library's variant-to-text conversion: Booleans "True"/"False",
// Empty and Null "".
std::string VarToStr(const Variant& v);
// The foundation's text of a value: Booleans "true"/"false", else VarToStr.
std::string VarToText(const Variant& v);
// For logs and test output: the kind and the text, as Integer(5), String("x").
std::ostream& operator<<(std::ostream& os, const Variant& v);
// "Empty", "Null", "Integer", ... for messages: "Could not convert variant of
// type (Null) into type (Integer)".
std::string VarTypeName(TVarType type);

}  // namespace kuvo
