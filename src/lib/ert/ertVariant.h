#pragma once
// Arithmetic, logic and comparison of rule values. The rule engine hands
// both operands of an opcode to these operations and relies on their
// conversions; a refused conversion throws, and the node that asked gives
// Unassigned. The rules chosen, after the class library's Variant rules:
//
// Kinds. Null in any operand of an arithmetic or logical operation gives
// Null. Unknown values and arrays take part in nothing (EConvertError).
// Unassigned (Empty) counts as 0, '' or False against the other operand;
// Empty op Empty gives Empty, and -Empty gives Empty.
//
// Texts and numbers. "+" of two texts (or of a text and Empty) joins them;
// every other operation with a text reads the text as a number: a whole
// number by the StrToInt rules becomes an integer, otherwise a decimal
// number with "," or "." as the separator becomes a double; a text that is
// neither throws EConvertError ("Could not convert variant of type (String)
// into type (Double)").
//
// Booleans. True is -1 and False 0 in arithmetic. "and" and "or" of two
// Booleans (or of a Boolean and a text "true"/"false" in any letter case)
// are logical and give a Boolean; with any other kind they are bitwise on
// 64-bit integers (doubles rounded half to even). "not" takes its operand
// as a Boolean: Empty is False, a number is True when it is not 0, a text
// must read "true" or "false" (any letter case) or as a number.
//
// Result kinds. Integer op integer stays an integer: a 32-bit integer while
// the result fits, else 64-bit; beyond 64 bits a double. Currency with
// currency or an integer stays currency for "+", "-" and "*" (rounded to 4
// decimals); a date plus or minus a number stays a date, date minus date is
// a double; everything else is a double. "/" always gives a double; a
// divisor of 0 throws EErtMathError ("Division by zero"), and so does a
// result that is not finite.
//
// Comparisons follow VarCompare (Variant.h): numbers numerically, texts by
// bytes with letter case, a text against a number as a number, a text
// against a Boolean as a Boolean, Empty as the other side's zero or ''.
// Null equals only Null; every ordering with Null is false and "<>" true.
//
// All functions are pure and thread-safe.
#include "Errors.h"
#include "Variant.h"

namespace kuvo {

// A division by zero or a result outside the numbers.
class EErtMathError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

enum class TErtCompare { kLess, kEqual, kGreater, kNotEqual, kGreaterEqual, kLessEqual };

Variant ErtVarAdd(const Variant& a, const Variant& b);
Variant ErtVarSubtract(const Variant& a, const Variant& b);
Variant ErtVarMultiply(const Variant& a, const Variant& b);
Variant ErtVarDivide(const Variant& a, const Variant& b);
Variant ErtVarNegate(const Variant& a);
Variant ErtVarAnd(const Variant& a, const Variant& b);
Variant ErtVarOr(const Variant& a, const Variant& b);
// Not of a as a Boolean.
Variant ErtVarNot(const Variant& a);
// The comparison as a Boolean Variant.
Variant ErtVarCompare(const Variant& a, const Variant& b, TErtCompare op);

// The number a text holds: an integer Variant for a whole number, a double
// otherwise; EConvertError for any other text.
Variant ErtTextToNumber(const Variant& text);

}  // namespace kuvo
