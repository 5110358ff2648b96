#pragma once
// Syntax and check-digit tests of registration and identity numbers of
// several national numbering systems, plus an e-mail syntax test under the
// same scheme, for the rule engine. Every test answers true or false and
// never throws for a malformed number. Pure functions, thread-safe.
#include <string>
#include <string_view>

namespace kuvo {

// Numbering methods by index. The names ("rnmNone" ... "rnmEMAIL") are the
// ones forms and rules use; any other name selects kRnmInteger.
enum TRegistrationMethod : int {
  kRnmNone = 0,       // digits "." Luhn digit
  kRnmCDS = 1,        // positive integer, or the form of kRnmNone
  kRnmESAN = 2,       // 9 digits "." mod-11 digit or "X"
  kRnmESAC = 3,       // 4 digits "." mod-11 digit or "X"
  kRnmESDNI = 4,      // up to 8 digits "-" DNI letter
  kRnmESPBC = 5,      // 9 digits + 2 check digits (mod 100)
  kRnmUKAN = 6,       // 8 digits "." digit
  kRnmSEAN = 7,       // 7 digits "-" digit
  kRnmBRCPF = 8,      // CPF, 8 to 11 digits (leading zeros may be left out)
  kRnmBRCNPJ = 9,     // CNPJ, 14 digits
  kRnmBRDolvPI = 10,  // 8 digits
  kRnmBRDolvBR = 11,  // 13 digits
  kRnmBRDolvGRU = 12, // 12 to 17 digits
  kRnmEMAIL = 13,     // e-mail syntax
  kRnmInteger = 14,   // a non-negative integer (every other name)
};

// The index of name among the fourteen method names, ignoring letter case;
// kRnmInteger for any other name.
int RegistrationMethodFromName(std::string_view name);

// True when text is valid for method 0 to 14; false for any other method.
bool CheckRegistrationNumber(std::string_view text, int method);

// The test of kRnmNone: digits, ".", one Luhn check digit.
bool CheckMod10Digit(std::string_view text);

// True when every character is "0" to "9" (true for the empty text).
bool IsAllDigits(std::string_view text);

// The e-mail syntax test of kRnmEMAIL (the empty text is valid). Text is
// UTF-8; a byte that is not part of valid UTF-8 counts as the eight-bit
// character of that code (so Windows-1252 text is judged the same way).
bool IsValidEmail(std::string_view text);

}  // namespace kuvo
