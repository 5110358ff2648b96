/*
 * Splits button lists into fields and formats box texts with its own interpreter of the class
 * library's specifiers. Formatter walks the format once, copying plain characters and turning "%%"
 * into "%". For each specifier it parses it, converts the arguments by type and pads the text to
 * the width, counted in UTF-8 code points. One cursor hands out the arguments in order, and an
 * index prefix resets it. snprintf only ever gets fixed patterns.
 */
#include "MessageBox.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "Errors.h"

namespace kuvo {

int CountFields(std::string_view text, std::string_view separator) {
  if (separator.empty()) return 1;
  int count = 1;
  // The search resumes after each match, so "a,,b" with "," gives 3 fields.
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + separator.size()))
    ++count;
  return count;
}

std::string GetField(std::string_view text, int index, std::string_view separator) {
  if (index < 0) return "";
  size_t begin = 0;
  for (int i = 0; i < index; ++i) {
    if (separator.empty()) return "";
    size_t at = text.find(separator, begin);
    if (at == std::string_view::npos) return "";
    begin = at + separator.size();
  }
  size_t end = separator.empty() ? std::string_view::npos : text.find(separator, begin);
  // For example, GetField("Yes,No,Cancel", 1, ",") starts after the comma at 3 and stops at the
  // comma at 6, giving "No".
  return std::string(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

namespace {

constexpr int kMaxWidth = 4096;

struct Spec {
  bool left = false;
  int width = -1;
  int precision = -1;
  char type = 0;  // lower case
};

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), which is one per code point
  // in valid UTF-8.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string FirstCodePoints(std::string_view s, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Cuts before the lead byte of code point count+1. For example, count 2 on "äbc" stops at "c"
    // and keeps "äb".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == count) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::string Printf(const char* pattern, int precision, double value) {
  char buf[4200];
  int n = std::snprintf(buf, sizeof buf, pattern, precision, value);
  // snprintf returns the length it wanted, so the min limits the copy to what the buffer holds.
  return (n < 0) ? std::string() : std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// The class library's exponent: a sign and at least three digits ("E+003").
std::string ScientificText(double value, int precision) {
  // %E counts the digits after the point, so one less gives precision significant digits. For
  // example, 1234.5 with precision 3 prints "1.23E+03", which is then padded to "1.23E+003".
  std::string text = Printf("%.*E", std::max(precision, 1) - 1, value);
  size_t e = text.find('E');
  if (e == std::string::npos) return text;
  std::string digits = text.substr(e + 2);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return text.substr(0, e + 2) + digits;
}

// General format: the shortest form, exponent without "+" and leading zeros.
std::string GeneralText(double value, int precision) {
  std::string text = Printf("%.*G", precision < 0 ? 15 : std::max(precision, 1), value);
  size_t e = text.find('E');
  if (e == std::string::npos) return text;
  std::string sign = text[e + 1] == '-' ? "-" : "";
  size_t d = e + 2;
  while (d + 1 < text.size() && text[d] == '0') ++d;
  return text.substr(0, e + 1) + sign + text.substr(d);
}

class Formatter {
 public:
  Formatter(std::string_view format, const std::vector<Variant>& args) : format_(format), args_(args) {}

  std::string Run() {
    std::string out;
    while (pos_ < format_.size()) {
      char c = format_[pos_++];
      if (c != '%') {
        out += c;
      } else if (pos_ < format_.size() && format_[pos_] == '%') {
        out += '%';
        ++pos_;
      } else {
        out += Specifier();
      }
    }
    return out;
  }

 private:
  [[noreturn]] void Invalid() const {
    throw EConvertError("Format '" + std::string(format_) + "' invalid or incompatible with argument");
  }

  const Variant& NextArg() {
    // This check keeps every read inside args, also after an index prefix has moved the cursor.
    if (next_ >= args_.size()) throw EConvertError("No argument for format '" + std::string(format_) + "'");
    return args_[next_++];
  }

  int64_t IntegerArg() {
    const Variant& v = NextArg();
    if (!v.IsInteger()) Invalid();
    return v.IntegerValue();
  }

  // Digits or "*"; nullopt when neither is there.
  std::optional<int> Number() {
    if (pos_ < format_.size() && format_[pos_] == '*') {
      ++pos_;
      int64_t v = IntegerArg();
      if (v > kMaxWidth) Invalid();
      return static_cast<int>(v);
    }
    if (pos_ >= format_.size() || !std::isdigit(static_cast<unsigned char>(format_[pos_]))) return std::nullopt;
    int64_t v = 0;
    while (pos_ < format_.size() && std::isdigit(static_cast<unsigned char>(format_[pos_]))) {
      v = v * 10 + (format_[pos_++] - '0');
      if (v > kMaxWidth) Invalid();
    }
    return static_cast<int>(v);
  }

  Spec Parse() {
    Spec spec;
    std::optional<int> number = Number();
    // A number followed by ":" is an argument index, so "%1:s" takes args[1], and later specifiers
    // continue from there.
    if (number && pos_ < format_.size() && format_[pos_] == ':') {
      ++pos_;
      next_ = static_cast<size_t>(*number);
      number = Number();
    }
    // The flag is read only where no number precedes it: right after "%", or after an index, as in
    // "%0:-8s".
    if (!number && pos_ < format_.size() && format_[pos_] == '-') {
      spec.left = true;
      ++pos_;
      number = Number();
    }
    // A negative "*" value ends up as -1, which means no width.
    if (number) spec.width = std::max(*number, -1);
    if (pos_ < format_.size() && format_[pos_] == '.') {
      ++pos_;
      spec.precision = Number().value_or(0);
    }
    if (pos_ >= format_.size()) Invalid();
    spec.type = static_cast<char>(std::tolower(static_cast<unsigned char>(format_[pos_++])));
    return spec;
  }

  std::string Specifier() {
    Spec spec = Parse();
    std::string text = Convert(spec);
    size_t length = CodePoints(text);
    // Width only pads with spaces and never truncates; "%5s" on "ab" gives three spaces followed
    // by "ab".
    if (spec.width > 0 && length < static_cast<size_t>(spec.width)) {
      std::string pad(static_cast<size_t>(spec.width) - length, ' ');
      text = spec.left ? text + pad : pad + text;
    }
    return text;
  }

  std::string Convert(const Spec& spec) {
    switch (spec.type) {
      case 'd': return WithMinDigits(std::to_string(IntegerArg()), spec.precision);
      case 'u': {
        int64_t v = IntegerArg();
        // Negatives in the 32-bit range print as their 32-bit unsigned form, so -1 becomes
        // 4294967295; lower values wrap to 64 bits.
        uint64_t u = (v < 0 && v >= INT32_MIN) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
        return WithMinDigits(std::to_string(u), spec.precision);
      }
      case 'x': {
        int64_t v = IntegerArg();
        uint64_t u = (v < 0 && v >= INT32_MIN) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
        char buf[24];
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(u));
        return WithMinDigits(buf, spec.precision);
      }
      case 'e': return ScientificText(FloatArg(), spec.precision < 0 ? 15 : spec.precision);
      case 'f': case 'n': case 'm':
        // Fixed point defaults to 2 decimals and is capped at 18; n and m print the same as f.
        return Printf("%.*f", spec.precision < 0 ? 2 : std::min(spec.precision, 18), FloatArg());
      case 'g': return GeneralText(FloatArg(), spec.precision);
      case 's': {
        const Variant& v = NextArg();
        if (!v.IsText()) Invalid();
        return spec.precision < 0 ? v.TextValue() : FirstCodePoints(v.TextValue(), static_cast<size_t>(spec.precision));
      }
      default: Invalid();
    }
  }

  double FloatArg() {
    const Variant& v = NextArg();
    if (!v.IsNumeric()) Invalid();
    return v.ToDouble();
  }

  static std::string WithMinDigits(std::string digits, int precision) {
    bool negative = !digits.empty() && digits[0] == '-';
    size_t have = digits.size() - (negative ? 1 : 0);
    if (precision > 0 && have < static_cast<size_t>(precision))
      digits.insert(negative ? 1 : 0, static_cast<size_t>(precision) - have, '0');
    return digits;
  }

  std::string_view format_;
  const std::vector<Variant>& args_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

}  // namespace

std::string FormatWithArgs(std::string_view format, const std::vector<Variant>& args) {
  return Formatter(format, args).Run();
}

}  // namespace kuvo
