// The opcodes of a rule expression node. Every failure throws; the node's
// EvaluateGuarded turns it into Unassigned and one log line.
#include <string>

#include "CheckDigits.h"
#include "Errors.h"
#include "StrUtils.h"
#include "ertExpression.h"
#include "ertFunctions.h"
#include "ertRegExpr.h"
#include "ertText.h"
#include "ertVariant.h"

namespace kuvo {

namespace {

std::string Text(const Variant& v) { return VarToStr(v); }

// True as soon as any '%' is followed by 's' or 'S', with no escape handling: "%%s" counts,
// because the second '%' and the 's' form a pair.
bool ContainsPercentS(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '%' && (text[i + 1] == 's' || text[i + 1] == 'S')) return true;
  return false;
}

// Every parse failure of FormatOne ends here, with the whole format text quoted in the
// EConvertError message.
[[noreturn]] void FormatError(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// The class library's Format with a single text argument: "%%" gives "%",
// each "%[index:][-][width][.precision]s" an argument; a specifier without
// index takes the argument after the one taken last. Anything that asks for
// an argument other than the first, and any type but "s", fails.
std::string FormatOne(std::string_view format, const std::string& arg) {
  std::string out;
  // An "n:" index overwrites next. The test before each substitution then accepts only index 0, so
  // "%0:s" works and "%1:s" throws.
  int64_t next = 0;  // the argument the next specifier without index takes
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // A format that ends in a lone '%' fails rather than copying the '%'.
    if (++i >= format.size()) FormatError(format);
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    // Reads a run of digits starting at at and advances at past them. The value is capped at
    // 100000, so a huge width cannot overflow; the result is -1 when there is no digit.
    auto number = [&](size_t& at) {
      size_t n = 0;
      bool any = false;
      while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
        n = std::min<size_t>(n * 10 + static_cast<size_t>(format[at] - '0'), 100000);
        ++at, any = true;
      }
      return any ? static_cast<int64_t>(n) : int64_t{-1};
    };
    size_t at = i;
    int64_t first = number(at);
    // A leading number followed by ':' is the argument index, not the width. The width is then
    // read again after an optional '-', so in "%0:-5s" the 0 is the index and the 5 is the width.
    if (at < format.size() && format[at] == ':') {
      next = first;
      ++at;
      first = -1;
    }
    bool left = false;
    if (at < format.size() && format[at] == '-') left = true, ++at;
    int64_t width = first >= 0 ? first : number(at);
    int64_t precision = -1;
    if (at < format.size() && format[at] == '.') {
      ++at;
      precision = number(at);
    }
    if (at >= format.size() || (format[at] != 's' && format[at] != 'S')) FormatError(format);
    // After one specifier without an index, next is 1, so "%s and %s" fails on the second
    // specifier.
    if (next != 0) FormatError(format);  // asks for an argument after the first
    ++next;
    // The precision keeps only the first characters, through ERTSubText counted from 1. For
    // example, "%.2s" with "abcd" gives "ab"; "%.0s" gives "".
    std::string piece = precision >= 0 ? ERTSubText(arg, 1, precision) : arg;
    const int64_t length = ERTTextLength(piece);
    // Padding uses spaces up to width characters as ERTTextLength counts them. For example, "%5s"
    // with "ab" gives "   ab" and "%-5s" gives "ab   ".
    if (width > length) {
      const std::string pad(static_cast<size_t>(width - length), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
    // Leaves i on the type letter, so the loop's ++i resumes after the specifier.
    i = at;
  }
  return out;
}

}  // namespace

// Maps each opcode to one operation on the values of operands A to E, taken through Need. A result
// of Unassigned means "no value", which the property treats as an unknown result.
Variant TErtExpression::Evaluate(TOperandValues& v) {
  switch (Opcode) {
    // Without A this gives Unassigned instead of asking Need for an operand that is absent.
    case kOpValueIfPresent: return A() ? Need(v, kErtA) : Variant();
    case kOpValue: return Need(v, kErtA);
    case kOpNot: return ErtVarNot(Need(v, kErtA));
    case kOpLess: return ErtVarCompare(Need(v, kErtA), Need(v, kErtB), TErtCompare::kLess);
    case kOpEqual: return ErtVarCompare(Need(v, kErtA), Need(v, kErtB), TErtCompare::kEqual);
    case kOpGreater: return ErtVarCompare(Need(v, kErtA), Need(v, kErtB), TErtCompare::kGreater);
    case kOpNotEqual: return ErtVarCompare(Need(v, kErtA), Need(v, kErtB), TErtCompare::kNotEqual);
    case kOpGreaterEqual: return ErtVarCompare(Need(v, kErtA), Need(v, kErtB), TErtCompare::kGreaterEqual);
    case kOpLessEqual: return ErtVarCompare(Need(v, kErtA), Need(v, kErtB), TErtCompare::kLessEqual);
    case kOpAnd: return ErtVarAnd(Need(v, kErtA), Need(v, kErtB));
    case kOpOr: return ErtVarOr(Need(v, kErtA), Need(v, kErtB));
    case kOpIsSet: return Variant(IsSet(Need(v, kErtA)));
    case kOpIsNotSet: return Variant(!IsSet(Need(v, kErtA)));
    case kOpAdd: return ErtVarAdd(Need(v, kErtA), Need(v, kErtB));
    case kOpSubtract: return ErtVarSubtract(Need(v, kErtA), Need(v, kErtB));
    case kOpMultiply: return ErtVarMultiply(Need(v, kErtA), Need(v, kErtB));
    case kOpDivide: return ErtVarDivide(Need(v, kErtA), Need(v, kErtB));
    case kOpNegate: return ErtVarNegate(Need(v, kErtA));
    case kOpCase: return EvaluateCase(v);
    case kOpRegExpr: return EvaluateRegExpr(Need(v, kErtA), Need(v, kErtB));
    case kOpFormatResource: return FormatResource();
    case kOpToText: return Variant(Text(Need(v, kErtA)));
    case kOpFormatDate: {
      const TDateTime date = ERTDateOf(Need(v, kErtA));
      if (B()) return Variant(ERTFormatDateTime(Text(Need(v, kErtB)), date));
      return Variant(ERTShortDateText(date));
    }
    case kOpSubText: {
      const std::string text = Text(Need(v, kErtA));
      return Variant(ERTSubText(text, Need(v, kErtB).ToInteger(), Need(v, kErtC).ToInteger()));
    }
    case kOpTextToDate: return Variant(static_cast<double>(ERTTextToDate(Text(Need(v, kErtA)))));
    case kOpTextToInteger: {
      const std::string text = Text(Need(v, kErtA));
      const int32_t def = Need(v, kErtB).ToInteger();
      return Variant(StrToIntDef(text, def));
    }
    case kOpIsInLookupList: {
      if (!A()) Need(v, kErtA);  // throws: A is missing
      // The raw value of A is used here, not the evaluated value in v, so the "||" removal in
      // IsInLookupList sees the text as stored.
      const std::string raw = Text(A()->EvaluateRaw());
      return Variant(Fn().IsInLookupList(raw, Text(Need(v, kErtB)), Text(Need(v, kErtC))));
    }
    case kOpLength: return Variant(static_cast<int32_t>(ERTTextLength(Text(Need(v, kErtA)))));
    case kOpAddToDate: {
      const TDateTime date = ERTDateOf(Need(v, kErtA));
      const int32_t count = Need(v, kErtB).ToInteger();
      // A and B are read before the unit is checked, so their failures still throw; a unit above
      // days then gives Unassigned.
      if (DateUnit > kErtDateDays) return Variant();
      return Variant::Date(ERTAddToDate(date, count, DateUnit));
    }
    case kOpEscapeMask: return Variant(ERTEscapeMask(Text(Need(v, kErtA))));
    case kOpCheckMod10: return Variant(CheckMod10Digit(Trim(Text(Need(v, kErtA)))));
    case kOpCheckRegistration:
      return Variant(CheckRegistrationNumber(Trim(Text(Need(v, kErtA))),
                                             RegistrationMethodFromName(Text(Need(v, kErtB)))));
    case kOpObjectExists:
      return Variant(Fn().ObjectExists(NameOfA(), Text(Need(v, kErtB)), Need(v, kErtC)));
    case kOpFileEntityExists: return Variant(Fn().FileEntityExists(NameOfA()));
    case kOpCountListItems: return Variant(static_cast<int32_t>(CountListItems(Text(Need(v, kErtA)), ',')));
    case kOpCheckPageRanges:
      return Variant(static_cast<int32_t>(TriStateToInt(CheckPageRanges(Text(Need(v, kErtA))))));
    case kOpPipeField: return Variant(ERTPipeField(Text(Need(v, kErtA)), Need(v, kErtB).ToInteger()));
    case kOpCountObjects:
      return Variant(Fn().CountObjects(NameOfA(), Text(Need(v, kErtB)), Need(v, kErtC)));
    case kOpLowerCase: return Variant(LocaleLowerCase(Text(Need(v, kErtA)), "EN"));
    case kOpUpperCase: return Variant(LocaleUpperCase(Text(Need(v, kErtA)), "EN"));
    case kOpAnyObjectCompares: {
      const std::string& name = NameOfA();
      // The argument order differs from the operand letters: D is the compared value and C is the
      // operator text.
      auto r = Fn().AnyObjectCompares(name, Text(Need(v, kErtB)), Need(v, kErtD), Text(Need(v, kErtC)));
      return r ? Variant(*r) : Variant();
    }
    case kOpIsStateChecked: {
      NameOfA();  // throws unless A references a rule property
      return Variant(Fn().IsStateChecked(A()->Reference->Subset(), Text(Need(v, kErtB))));
    }
    case kOpSumSubset: return Fn().SumSubset(NameOfA(), Text(Need(v, kErtB)));
    case kOpListsIntersect:
      return Variant(Fn().ListsIntersect(NameOfA(), Text(Need(v, kErtB)), Text(Need(v, kErtC))));
    default:
      return Variant();  // 18, 22 and opcodes above 45
  }
}

// The branches are tried in list order and the first whose value equals the selector decides. A
// branch without a value is skipped, and a matching branch without a result gives Unassigned
// without trying the default. Branch values are evaluated again on every call.
Variant TErtExpression::EvaluateCase(TOperandValues& v) {
  const Variant selector = Need(v, kErtE);
  if (Branches) {
    for (const auto& branch : *Branches) {
      if (!branch || !branch->Value) continue;
      if (VarEquals(branch->Value->Evaluate(), selector))
        return branch->Result ? branch->Result->Evaluate() : Variant();
    }
  }
  if (DefaultBranch && DefaultBranch->Result) return DefaultBranch->Result->Evaluate();
  return Variant();
}

Variant TErtExpression::EvaluateRegExpr(const Variant& a, const Variant& b) {
  const std::string subject = Text(a);
  // An empty subject or pattern gives false before any regular expression is built.
  if (subject.empty()) return Variant(false);
  const std::string pattern = Text(b);
  if (pattern.empty()) return Variant(false);
  // The compiled expression is cached on the node and rebuilt only when the pattern text changes,
  // so a constant pattern is compiled once.
  if (!regexp_ || regexp_->Pattern() != pattern) {
    regexp_.reset();
    regexp_ = std::make_unique<TErtRegExpr>(pattern);
  }
  return Variant(regexp_->Exec(subject));
}

// Each argument in turn fills the text produced so far, and a missing argument counts as "". With
// text "a %s b" and arguments "x" and "y", the first gives "a x b". The second finds no "%s", so
// it is logged and the text stays the same. A text holding two "%s" makes FormatOne throw on the
// first argument.
Variant TErtExpression::FormatResource() {
  std::string text = ResourceText;
  if (!Arguments) return Variant(text);
  for (const auto& argument : *Arguments) {
    const std::string value = argument ? Text(argument->Evaluate()) : std::string();
    if (ContainsPercentS(text))
      text = FormatOne(text, value);
    else
      Log(2, "String resource \"" + text + "\" must include \"%s\" symbols");
  }
  return Variant(text);
}

}  // namespace kuvo
