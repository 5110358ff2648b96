/*
 * Checks CheckRegistrationNumber method by method. Hand-worked tables of valid and invalid forms
 * run through ExpectCases, alongside the mapping from method names to numbers and the e-mail
 * syntax rule, which is tested both directly and as a method. A python3 script computes check
 * digits with formulas of its own and prints tab-separated lines of method, text and expected
 * result; the last test parses these lines and replays them. The script's first output line says
 * whether python-stdnum could be imported, and the test stops when it could not.
 */
#include "CheckDigits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestData.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// One table row: the text to check, the method number passed to CheckRegistrationNumber, and the
// expected verdict.
struct TNumberCase {
  const char* text;
  int method;
  bool valid;
};

// Runs each case through CheckRegistrationNumber; the trace names the text and the method, so a
// failing row among many can be found.
void ExpectCases(const TNumberCase* begin, const TNumberCase* end) {
  for (const TNumberCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string("\"") + c->text + "\" method " + std::to_string(c->method));
    EXPECT_EQ(CheckRegistrationNumber(c->text, c->method), c->valid);
  }
}

TEST(CheckDigitTest, WorkedExamples) {
  // The well-known Luhn example: 7992739871 takes check digit 3 after a '.', and both the wrong
  // digit and a '-' in place of the '.' are refused.
  EXPECT_TRUE(CheckMod10Digit("7992739871.3"));
  EXPECT_FALSE(CheckMod10Digit("7992739871.4"));
  EXPECT_FALSE(CheckMod10Digit("7992739871-3"));
  // The DNI letter must be a capital; a PBC must be exactly 11 digits, so 10, 12 and a trailing
  // letter fail; a CPF is refused with its usual punctuation and when all its digits are equal; an
  // integer may not carry a sign.
  static const TNumberCase kCases[] = {
      {"12345678-Z", kRnmESDNI, true},     {"12345678-z", kRnmESDNI, false},
      {"1234567890", kRnmESPBC, false},    {"123456789012", kRnmESPBC, false},
      {"1234567892a", kRnmESPBC, false},   {"123.456.789-09", kRnmBRCPF, false},
      {"12345678909", kRnmBRCPF, true},    {"11111111111", kRnmBRCPF, false},
      {"123", kRnmInteger, true},          {"-1", kRnmInteger, false},
  };
  ExpectCases(std::begin(kCases), std::end(kCases));
  // Names are matched without regard to letter case.
  EXPECT_EQ(RegistrationMethodFromName("RNMESDNI"), kRnmESDNI);
}

TEST(CheckDigitTest, MethodNames) {
  const char* const names[] = {"rnmNone",  "rnmCDS",    "rnmESAN",     "rnmESAC",
                               "rnmESDNI", "rnmESPBC",  "rnmUKAN",     "rnmSEAN",
                               "rnmBRCPF", "rnmBRCNPJ", "rnmBRDolvPI", "rnmBRDolvBR",
                               "rnmBRDolvGRU", "rnmEMAIL"};
  // The names' order is the order of the method numbers, 0 to 13, which is why the loop index is
  // compared with the result.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(RegistrationMethodFromName(names[i]), i) << names[i];
  EXPECT_EQ(RegistrationMethodFromName("rnmbrcnpj"), kRnmBRCNPJ);
  // Unknown names, the empty one and a name with a trailing blank all fall back to kRnmInteger.
  for (const char* other : {"", "rnm", "rnmNone ", "whatever"})
    EXPECT_EQ(RegistrationMethodFromName(other), kRnmInteger) << other;
}

// Forms, separators, "X" and the 20-character cut, with check digits worked
// out by hand.
TEST(CheckDigitTest, FormsAndCheckDigitsPerMethod) {
  // For kRnmNone the 20-character cut shows in 799273987100000000.3, exactly 20 characters and
  // valid, against 7992739871000000000.3, whose first 20 characters end at the '.' and so lack the
  // check digit. For ESAN the weights 10 down to 2 give 1·10+2·9+…+9·2 = 210, and 210 mod 11 = 1,
  // so the check value is 10, written X. For ESAC 0030 weighs 3·4 = 12, which again needs 10, X.
  static const TNumberCase kCases[] = {
      {"0.0", kRnmNone, true},
      {".0", kRnmNone, false},  // no digits before the "."
      {"7992739871.", kRnmNone, false},
      {"79927.39871.3", kRnmNone, false},  // first "." not second-to-last
      {"799273987100000000.3", kRnmNone, true},
      {"799273987100000000.3 and more", kRnmNone, true},  // examined up to 20 characters
      {"7992739871000000000.3", kRnmNone, false},
      {"123", kRnmCDS, true},
      {" 42", kRnmCDS, true},
      {"0", kRnmCDS, false},
      {"-5", kRnmCDS, false},
      {"2147483648", kRnmCDS, false},  // beyond a 32-bit integer
      {"7992739871.3", kRnmCDS, true},
      {"7992739871.4", kRnmCDS, false},
      {"123456789.X", kRnmESAN, true},  // sum 210, mod 11 = 1
      {"123456789.x", kRnmESAN, false},
      {"123456789.0", kRnmESAN, false},
      {"000000000.0", kRnmESAN, true},
      {"12345678.X", kRnmESAN, false},
      {"1234.4", kRnmESAC, true},  // 2+6+12+20 = 40
      {"0030.X", kRnmESAC, true},
      {"0030.0", kRnmESAC, false},
      {"1234-4", kRnmESAC, false},
      {"1-R", kRnmESDNI, true},
      {"0-T", kRnmESDNI, true},
      {"123456789-Z", kRnmESDNI, false},  // 11 characters
      {"12345678Z", kRnmESDNI, false},
      {"12345678-1", kRnmESDNI, false},
      {"12345678927", kRnmESPBC, true},
      {"98765432163", kRnmESPBC, true},
      {"98765432164", kRnmESPBC, false},
      {"12345678.2", kRnmUKAN, true},
      {"12345678.3", kRnmUKAN, false},
      {"1234567.82", kRnmUKAN, false},
      {"1234567-4", kRnmSEAN, true},
      {"1234567.4", kRnmSEAN, false},
      {"00123456797", kRnmBRCPF, true},
      {"123456797", kRnmBRCPF, true},  // the same CPF without its leading zeros
      {"12345601", kRnmBRCPF, true},
      {"1234567890", kRnmBRCPF, true},
      {"1234567891", kRnmBRCPF, false},
      {"1234560", kRnmBRCPF, false},  // 7 digits
      {"00000000000", kRnmBRCPF, false},
      {"11222333000181", kRnmBRCNPJ, true},
      {"11222333000182", kRnmBRCNPJ, false},
      {"11.222.333/0001-81", kRnmBRCNPJ, false},
      {"12345679", kRnmBRDolvPI, true},
      {"12345678", kRnmBRDolvPI, false},
      {"1234567890123", kRnmBRDolvBR, true},
      {"1234567890124", kRnmBRDolvBR, false},
      {"123456789010", kRnmBRDolvGRU, true},
      {"1234567890123452", kRnmBRDolvGRU, true},
      {"12345678901234565", kRnmBRDolvGRU, true},
      {"12345678901234566", kRnmBRDolvGRU, false},
      {"12345678901", kRnmBRDolvGRU, false},  // 11 digits
      {"0", kRnmInteger, true},
      {"abc", kRnmInteger, false},
      {"", kRnmInteger, false},
      {"123", -1, false},
      {"123", 15, false},
  };
  // Worked through the script's formulas: PBC 123456789 with weights 7,41,31,23,17,19,7,11,13 sums
  // to 727, giving check 27. UKAN 12345678 with weights 1,2,1,2,… and digit sums of the products
  // gives 38, so 2 makes 40. SEAN 1234567 with weights starting at 2 gives 26, so 4. BRDolvPI
  // 1234567 with weights 8 down to 2 gives 112, 112 mod 11 = 2, and 11 − 2 = 9.
  ExpectCases(std::begin(kCases), std::end(kCases));
  // IsAllDigits is true for an empty string, while kRnmInteger refuses the empty text, as its row
  // above shows.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("0123456789"));
  EXPECT_FALSE(IsAllDigits("12a"));
}

TEST(CheckDigitTest, EmailSyntax) {
  const std::string a249(249, 'a');  // with "@x.org": 255 characters
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"john@example.org", true},
      {"john.doe@example", true},  // a "." anywhere will do
      {"a-b@x-y.org", true},
      {"jo_hn@x_y.org", true},
      {"jos\xC3\xA9@x.org", true},  // é is allowed
      {"com@company.org", true},   // only the first "com" counts
      {"john@company.org", false},
      {"john-@example.org", false},
      {"john@-example.org", false},
      {"john_@example.org", false},
      {"john..doe@example.org", false},
      {".john@example.org", false},
      {"_john@example.org", false},
      {"-john@example.org", false},
      {"john@example.org.", false},
      {"john.@example.org", false},
      {"john@.example.org", false},
      {"john@ex@ample.org", false},
      {"@example.org", false},
      {"john.org@", false},
      {"johnexample.org", false},
      {"john@exampleorg", false},
      {"jo hn@example.org", false},
      {"jo!hn@example.org", false},
      {"jo{hn@example.org", false},
      {"jo/hn@example.org", false},
      {"jo\xC3\xA7o@example.org", false},  // ç in UTF-8
      {"jo\xE7o@example.org", false},      // ç as a Windows-1252 byte
      {"jo\xC2\xB0@example.org", false},   // °
      {a249 + "@x.org", true},
      {a249 + "@x.org!!", true},   // beyond the first 255 characters
      {std::string(254, 'a') + "@x.org", false},  // cut right after the "@"
  };
  // Each text is checked both by IsValidEmail and as the kRnmEMAIL method, and the two must agree.
  // Only the first 255 characters are examined: the 255-character address is valid, the "!!"
  // beyond it is ignored, and with 254 a's the cut falls right after the '@'.
  for (const auto& c : cases) {
    // Texts reach 260 characters, so the trace shows only the first 40 and the length.
    SCOPED_TRACE(std::string("\"").append(c.text, 0, 40) + "\" length " + std::to_string(c.text.size()));
    EXPECT_EQ(IsValidEmail(c.text), c.valid);
    EXPECT_EQ(CheckRegistrationNumber(c.text, kRnmEMAIL), c.valid);
  }
}

// Check digits worked out by python3 with formulas of its own (weights
// written out from the left, check values solved from the congruence over the
// whole number where the rule is one, the CPF on its zero-padded 11-digit
// form), asserted there against python-stdnum's validators (Luhn, DNI, CPF,
// CNPJ), which must be installed. Each line: method, text, 1 or 0.
constexpr const char* kIndependentCheckDigits = R"PY(
import random, sys
rnd = random.Random(4711)
try:
    from stdnum import luhn
    from stdnum.br import cpf, cnpj
    from stdnum.es import dni
except ImportError:
    luhn = cpf = cnpj = dni = None

def digit_sum(p): return sum(int(c) for c in str(p))

def luhn_ok(full):  # weights 1, 2, 1, ... from the rightmost (check) digit
    return sum(digit_sum(int(d) * (1 + i % 2)) for i, d in enumerate(reversed(full))) % 10 == 0

def solve(candidates, ok): return [c for c in candidates if ok(c)]

def brazil_ok(full, weights_from_left):  # the digit after the weighted ones
    s = sum(int(d) * w for d, w in zip(full, weights_from_left)) % 11
    return full[len(weights_from_left)] == str(0 if s < 2 else 11 - s)

def cnpj_weights(n): return [2 + (n - 1 - i) % 8 for i in range(n)]
def cpf_weights(n): return [n + 1 - i for i in range(n)]

def digits(n, lead_zeros=0):
    return '0' * lead_zeros + ''.join(rnd.choice('0123456789') for _ in range(n - lead_zeros))

out = []
def emit(method, good, wrong):
    out.append('%d\t%s\t1' % (method, good))
    for w in wrong: out.append('%d\t%s\t0' % (method, w))

for _ in range(40):
    n = digits(rnd.randint(1, 18))
    (c,) = solve('0123456789', lambda c: luhn_ok(n + c))
    if luhn: assert luhn.is_valid(n + c)
    emit(0, n + '.' + c, [n + '.' + x for x in '0123456789' if x != c])
    emit(1, n + '.' + c, [])
    for method, w, sep in ((2, range(10, 1, -1), '.'), (3, range(2, 6), '.')):
        n = digits(len(w))
        (c,) = solve(range(11), lambda c: (sum(int(d) * k for d, k in zip(n, w)) + c) % 11 == 0)
        c = 'X' if c == 10 else str(c)
        emit(method, n + sep + c, [n + sep + x for x in '0123456789X' if x != c])
    n = digits(rnd.randint(1, 8))
    c = 'TRWAGMYFPDXBNJZSQVHLCKE'[int(n) % 23]
    if dni: assert dni.is_valid(n.zfill(8) + c)
    emit(4, n + '-' + c, [n + '-' + x for x in 'TRWAGMYFPDXBNJZSQVHLCKE' if x != c][:5])
    n = digits(9)
    c = '%02d' % (sum(int(d) * k for d, k in zip(n, (7, 41, 31, 23, 17, 19, 7, 11, 13))) % 100)
    emit(5, n + c, [n + '%02d' % ((int(c) + k) % 100) for k in (1, 10, 50)])
    for method, length, sep, first in ((6, 8, '.', 1), (7, 7, '-', 2)):
        n = digits(length)
        w = [first if i % 2 == 0 else 3 - first for i in range(length)]
        total = sum(digit_sum(int(d) * k) for d, k in zip(n, w))
        (c,) = solve('0123456789', lambda c: (total + int(c)) % 10 == 0)
        emit(method, n + sep + c, [n + sep + x for x in '0123456789' if x != c])
    # CPF: the published 11-digit rule on a zero-padded number, then written
    # with its leading zeros left out as far as 8 digits remain.
    n = digits(9, rnd.randint(0, 3))
    if len(set(n)) == 1: n = '123456789'
    full = n + '00'
    for pos in (9, 10):
        (c,) = solve('0123456789', lambda c: brazil_ok(full[:pos] + c, cpf_weights(pos)))
        full = full[:pos] + c + full[pos + 1:]
    if cpf: assert cpf.is_valid(full)
    short = full.lstrip('0')
    wrong = [full[:9] + x + full[10] for x in '0123456789' if x != full[9]]
    wrong += [full[:10] + x for x in '0123456789' if x != full[10]]
    emit(8, full, wrong)
    if len(short) >= 8: emit(8, short, [w.lstrip('0') for w in wrong if len(w.lstrip('0')) >= 8])
    full = digits(12) + '00'
    for pos in (12, 13):
        (c,) = solve('0123456789', lambda c: brazil_ok(full[:pos] + c, cnpj_weights(pos)))
        full = full[:pos] + c + full[pos + 1:]
    if cnpj: assert cnpj.is_valid(full)
    emit(9, full, [full[:12] + x + full[13] for x in '0123456789' if x != full[12]] +
                  [full[:13] + x for x in '0123456789' if x != full[13]])
    for method, length in ((10, 8), (11, 13), (12, rnd.randint(12, 17))):
        n = digits(length - 1)
        (c,) = solve('0123456789', lambda c: brazil_ok(n + c, cnpj_weights(length - 1)))
        emit(method, n + c, [n + x for x in '0123456789' if x != c])
print('stdnum' if luhn else 'no-stdnum')
print('\n'.join(out))
)PY";

// Prefers the system's python3, which is where Debian installs python-stdnum.
using test::Python3;

TEST(CheckDigitTest, AgreesWithIndependentComputation) {
  test::TempDir dir;
  // The script runs with the temporary folder as its working folder, under a 60 s limit.
  const std::string script = dir.Write("digits.py", kIndependentCheckDigits);
  const std::string out = dir / "digits.out";
  const TProcessResult r = RunProcess({Python3(), script}, dir.path(), 60s, out);
  // The output file takes both of the script's streams, so on failure the python error output
  // becomes the failure message.
  ASSERT_TRUE(r.Succeeded()) << test::ReadFile(out);
  std::istringstream lines(test::ReadFile(out));
  std::string line;
  // The first line only reports whether python-stdnum was importable; the check lines follow it.
  std::getline(lines, line);
  // Without python-stdnum the script's formulas would only be checked against
  // themselves.
  ASSERT_EQ(line, "stdnum") << "python3-stdnum is missing (scripts/install-deps.sh installs it)";
  // Indexed by method number and by expected validity; the script emits lines for methods 0 to 12.
  int count[15][2] = {};
  while (std::getline(lines, line)) {
    const size_t t1 = line.find('\t');
    const size_t t2 = line.rfind('\t');
    // Each line needs two tabs; with only one, find and rfind return the same position.
    ASSERT_NE(t1, t2) << line;
    const int method = std::stoi(line.substr(0, t1));
    const std::string text = line.substr(t1 + 1, t2 - t1 - 1);
    // Anything other than "1" counts as invalid.
    const bool valid = line.substr(t2 + 1) == "1";
    EXPECT_EQ(CheckRegistrationNumber(text, method), valid) << "method " << method << " " << text;
    ++count[method][valid];
  }
  // Each of the 40 rounds emits at least one valid line per method (the CPF sometimes two), hence
  // the minimum of 40. kRnmCDS, method 1, gets an empty list of wrong texts from the script, so it
  // alone is excused from having invalid lines.
  for (int m = 0; m <= 12; ++m) {
    EXPECT_GE(count[m][1], 40) << "method " << m;
    if (m != kRnmCDS) {
      EXPECT_GT(count[m][0], 0) << "method " << m;
    }
  }
}

}  // namespace
}  // namespace kuvo
