#include "CheckDigits.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr size_t kMaxFormLength = 20;

// A number split into the part the check is computed over and the check
// characters.
struct TParts {
  std::string_view number;
  std::string_view check;
};

int DigitAt(std::string_view s, size_t i) { return s[i] - '0'; }

// The first separator must stand directly before the last character.
std::optional<TParts> SplitAtSeparator(std::string_view s, char separator) {
  const size_t p = s.find(separator);
  if (p == std::string_view::npos || s.size() < 2 || p != s.size() - 2) return std::nullopt;
  return TParts{s.substr(0, p), s.substr(p + 1)};
}

// A separator-split number whose number part is one or more digits.
std::optional<TParts> SplitDigits(std::string_view s, char separator) {
  auto parts = SplitAtSeparator(s.substr(0, kMaxFormLength), separator);
  if (!parts || parts->number.empty() || !IsAllDigits(parts->number)) return std::nullopt;
  return parts;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A weighted product above 9 counts as the sum of its two digits.
int FoldProduct(int product) { return product > 9 ? product - 9 : product; }

// Luhn: weights 2, 1, 2, ... from the rightmost digit.
int LuhnDigit(std::string_view number) {
  int sum = 0;
  int weight = 2;
  for (size_t i = number.size(); i-- > 0;) {
    sum += FoldProduct(DigitAt(number, i) * weight);
    weight = 3 - weight;
  }
  return (10 - sum % 10) % 10;
}

// Weights alternating from the leftmost digit, starting with firstWeight.
int AlternatingDigit(std::string_view number, int firstWeight) {
  int sum = 0;
  int weight = firstWeight;
  for (size_t i = 0; i < number.size(); ++i) {
    sum += FoldProduct(DigitAt(number, i) * weight);
    weight = 3 - weight;
  }
  return (10 - sum % 10) % 10;
}

// Mod 11 with the given weights from the left; 10 is written "X".
int Mod11Value(std::string_view number, const int* weights) {
  int sum = 0;
  for (size_t i = 0; i < number.size(); ++i) sum += DigitAt(number, i) * weights[i];
  return sum % 11 == 0 ? 0 : 11 - sum % 11;
}

bool MatchesMod11(std::string_view number, std::string_view check, const int* weights) {
  const int expected = Mod11Value(number, weights);
  if (check == "X") return expected == 10;
  return IsDigit(check[0]) && expected == DigitAt(check, 0);
}

// The Brazilian CPF/CNPJ digit: weights 2, 3, 4, ... from the right (wrapping
// back to 2 after 9 for the CNPJ rule); 0 when sum mod 11 is below 2.
int BrazilDigit(std::string_view digits, bool wrapAfterNine) {
  int sum = 0;
  int weight = 2;
  for (size_t i = digits.size(); i-- > 0;) {
    sum += DigitAt(digits, i) * weight;
    weight = (wrapAfterNine && weight == 9) ? 2 : weight + 1;
  }
  const int r = sum % 11;
  return r < 2 ? 0 : 11 - r;
}

// The last `count` digits are Brazilian check digits, each computed over all
// the digits before it.
bool MatchesBrazilDigits(std::string_view digits, size_t count, bool wrapAfterNine) {
  if (digits.size() <= count) return false;
  for (size_t i = digits.size() - count; i < digits.size(); ++i)
    if (BrazilDigit(digits.substr(0, i), wrapAfterNine) != DigitAt(digits, i)) return false;
  return true;
}

// An all-digit text of a length within [minLength, maxLength], after the cut.
std::optional<std::string_view> DigitsOfLength(std::string_view text, size_t minLength,
                                               size_t maxLength) {
  const std::string_view s = text.substr(0, kMaxFormLength);
  if (s.size() < minLength || s.size() > maxLength || !IsAllDigits(s)) return std::nullopt;
  return s;
}

bool CheckMod11Form(std::string_view text, size_t length, const int* weights) {
  const std::string_view s = text.substr(0, kMaxFormLength);
  if (s.size() != length) return false;
  auto parts = SplitDigits(s, '.');
  return parts && MatchesMod11(parts->number, parts->check, weights);
}

bool CheckESAN(std::string_view text) {
  static constexpr int kWeights[] = {10, 9, 8, 7, 6, 5, 4, 3, 2};
  return CheckMod11Form(text, 11, kWeights);
}

bool CheckESAC(std::string_view text) {
  static constexpr int kWeights[] = {2, 3, 4, 5};
  return CheckMod11Form(text, 6, kWeights);
}

bool CheckESDNI(std::string_view text) {
  static constexpr std::string_view kLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
  const std::string_view s = text.substr(0, kMaxFormLength);
  if (s.size() < 3 || s.size() > 10) return false;
  auto parts = SplitDigits(s, '-');
  if (!parts) return false;
  int remainder = 0;
  for (char c : parts->number) remainder = (remainder * 10 + (c - '0')) % 23;
  return parts->check[0] == kLetters[static_cast<size_t>(remainder)];
}

bool CheckESPBC(std::string_view text) {
  static constexpr int kWeights[] = {7, 41, 31, 23, 17, 19, 7, 11, 13};
  auto s = DigitsOfLength(text, 11, 11);
  if (!s) return false;
  int sum = 0;
  for (size_t i = 0; i < 9; ++i) sum += DigitAt(*s, i) * kWeights[i];
  return sum % 100 == DigitAt(*s, 9) * 10 + DigitAt(*s, 10);
}

bool CheckAlternating(std::string_view text, size_t length, char separator, int firstWeight) {
  const std::string_view s = text.substr(0, kMaxFormLength);
  if (s.size() != length) return false;
  auto parts = SplitDigits(s, separator);
  return parts && IsDigit(parts->check[0]) &&
         AlternatingDigit(parts->number, firstWeight) == DigitAt(parts->check, 0);
}

// The CPF's two check digits are the last two digits of the text, each over
// all digits before it, so a number written without its leading zeros
// checks the same as the full eleven digits.
bool CheckBRCPF(std::string_view text) {
  auto s = DigitsOfLength(text, 8, 11);
  if (!s) return false;
  if (std::all_of(s->begin(), s->end(), [&](char c) { return c == s->front(); })) return false;
  return MatchesBrazilDigits(*s, 2, false);
}

bool CheckBrazilCnpjRule(std::string_view text, size_t minLength, size_t maxLength,
                         size_t checkCount) {
  auto s = DigitsOfLength(text, minLength, maxLength);
  return s && MatchesBrazilDigits(*s, checkCount, true);
}

bool CheckIntegerAtLeast(std::string_view text, int32_t minimum) {
  const auto value = TryStrToInt(text);
  return value && *value >= minimum;
}

bool CheckCDS(std::string_view text) {
  if (text.find('.') != std::string_view::npos) return CheckMod10Digit(text);
  return CheckIntegerAtLeast(text, 1);
}

// ---- e-mail syntax -----------------------------------------------------------

constexpr size_t kMaxEmailLength = 255;  // characters examined

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot
// start one.
size_t Utf8SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x06) return 2;
  if ((b >> 4) == 0x0E) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 0;
}

// The code point of a well-formed, shortest-form sequence at s[i], or
// nothing. Overlong forms are refused so that no ASCII character can hide in
// a longer sequence.
std::optional<char32_t> DecodeSequence(std::string_view s, size_t i, size_t len) {
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (len == 0 || i + len > s.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < kMinimum[len] || cp > 0x10FFFF) return std::nullopt;
  return cp;
}

// Decodes UTF-8 into code points, at most maxCount of them; a byte that does
// not start a valid sequence stands for itself.
std::u32string DecodeLoose(std::string_view s, size_t maxCount) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size() && out.size() < maxCount) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = Utf8SequenceLength(b);
    const auto cp = DecodeSequence(s, i, len);
    out.push_back(cp ? *cp : b);
    i += cp ? len : 1;
  }
  return out;
}

// The 25 ASCII punctuation characters and 14 eight-bit characters
// (Windows-1252 A8 A7 AC A2 B9 B2 B3 A3 B4 E7 C7 BA AA B0) never allowed.
bool IsForbiddenEmailChar(char32_t c) {
  static constexpr std::u32string_view kForbidden =
      U"!#$%&*()+=`,;:<>~^?/|[]{}"
      U"\u00A8\u00A7\u00AC\u00A2\u00B9\u00B2\u00B3\u00A3\u00B4\u00E7\u00C7\u00BA\u00AA\u00B0";
  return kForbidden.find(c) != std::u32string_view::npos;
}

// True when the first occurrences of a and b (both present) are neighbours.
bool AreNeighbours(size_t a, size_t b) {
  return a != std::u32string::npos && b != std::u32string::npos && (a + 1 == b || b + 1 == a);
}

bool HasBasicEmailShape(const std::u32string& s) {
  const size_t at = s.find(U'@');
  const size_t dot = s.find(U'.');
  if (at == std::u32string::npos || dot == std::u32string::npos) return false;
  if (at == 0 || at == s.size() - 1 || dot == 0 || dot == s.size() - 1) return false;
  return s.find(U' ') == std::u32string::npos && !AreNeighbours(at, dot);
}

}  // namespace

bool IsAllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsDigit);
}

bool CheckMod10Digit(std::string_view text) {
  auto parts = SplitDigits(text, '.');
  return parts && IsDigit(parts->check[0]) && LuhnDigit(parts->number) == DigitAt(parts->check, 0);
}

int RegistrationMethodFromName(std::string_view name) {
  static const std::vector<std::string_view> kNames = {
      "rnmNone",   "rnmCDS",      "rnmESAN",     "rnmESAC",      "rnmESDNI",
      "rnmESPBC",  "rnmUKAN",     "rnmSEAN",     "rnmBRCPF",     "rnmBRCNPJ",
      "rnmBRDolvPI", "rnmBRDolvBR", "rnmBRDolvGRU", "rnmEMAIL"};
  const int index = IndexOfString(name, kNames, false);
  return index < 0 ? kRnmInteger : index;
}

bool CheckRegistrationNumber(std::string_view text, int method) {
  switch (method) {
    case kRnmNone: return CheckMod10Digit(text);
    case kRnmCDS: return CheckCDS(text);
    case kRnmESAN: return CheckESAN(text);
    case kRnmESAC: return CheckESAC(text);
    case kRnmESDNI: return CheckESDNI(text);
    case kRnmESPBC: return CheckESPBC(text);
    case kRnmUKAN: return CheckAlternating(text, 10, '.', 1);
    case kRnmSEAN: return CheckAlternating(text, 9, '-', 2);
    case kRnmBRCPF: return CheckBRCPF(text);
    case kRnmBRCNPJ: return CheckBrazilCnpjRule(text, 14, 14, 2);
    case kRnmBRDolvPI: return CheckBrazilCnpjRule(text, 8, 8, 1);
    case kRnmBRDolvBR: return CheckBrazilCnpjRule(text, 13, 13, 1);
    case kRnmBRDolvGRU: return CheckBrazilCnpjRule(text, 12, 17, 1);
    case kRnmEMAIL: return IsValidEmail(text);
    case kRnmInteger: return CheckIntegerAtLeast(text, 0);
    default: return false;
  }
}

bool IsValidEmail(std::string_view text) {
  if (text.empty()) return true;
  const std::u32string s = DecodeLoose(text, kMaxEmailLength);
  if (!HasBasicEmailShape(s)) return false;
  if (std::any_of(s.begin(), s.end(), IsForbiddenEmailChar)) return false;
  if (s.find(U"..") != std::u32string::npos) return false;
  if (std::count(s.begin(), s.end(), U'@') > 1) return false;
  if (s.back() == U'.' || s.front() == U'.' || s.front() == U'_' || s.front() == U'-') return false;
  const size_t at = s.find(U'@');
  const size_t com = s.find(U"com");
  if (com != std::u32string::npos && com == at + 1) return false;
  return !AreNeighbours(s.find(U'-'), at) && !AreNeighbours(s.find(U'_'), at);
}

}  // namespace kuvo
