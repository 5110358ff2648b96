#pragma once
// Rule expressions: how a computed rule property gets its value. An operand
// (TErtSWExpression) is a constant, a reference to another rule property or
// an expression node; a node (TErtExpression) has an opcode 0..45, up to
// five operands A..E, and case branches (opcode 19) or an argument list
// (opcode 21). Expressions arrive compiled in the rule file: there is no
// expression text and no parser. The rule-file reader and writer fill and
// read the public fields below directly; every class names itself in
// kClassName.
//
// Evaluation never throws: a failure anywhere in a node (a missing operand,
// a text that is no number, a division by zero, a date out of range, a
// regular expression that does not compile or exceeds its limits, a failed
// lookup) makes that node's result Unassigned (Empty) and writes one line
// to the rule-engine log through the node's rule functions.
//
// Ownership: an operand owns its node; a node owns its operands, its default
// branch, its branches and its arguments; a branch owns its two operands.
// Reference (a rule property) and Functions (the session's rule functions)
// are plain pointers: the engine owns the properties and drops references
// to a property it frees (ForgetProperty); the rule functions outlive the
// expressions (both belong to the session's rule engine).
//
// Thread safety: an expression belongs to one session's rule engine and is
// used only under that session's lock. Evaluation changes the node
// (OperandsTested, the compiled regular expression it keeps).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "ertProperty.h"
#include "ertRegExpr.h"

namespace kuvo {

class TERTFunctions;
class TErtExpression;

// Kinds of an operand.
enum : uint8_t {
  kErtOperandNode = 0,
  kErtOperandReference = 1,
  kErtOperandConstant = 2,
};

// The opcodes of a node.
enum TErtOpcode : uint8_t {
  kOpValueIfPresent = 0,
  kOpValue = 1,
  kOpNot = 2,
  kOpLess = 3,
  kOpEqual = 4,
  kOpGreater = 5,
  kOpNotEqual = 6,
  kOpGreaterEqual = 7,
  kOpLessEqual = 8,
  kOpAnd = 9,
  kOpOr = 10,
  kOpIsSet = 11,
  kOpIsNotSet = 12,
  kOpAdd = 13,
  kOpSubtract = 14,
  kOpMultiply = 15,
  kOpDivide = 16,
  kOpNegate = 17,
  kOpNothing18 = 18,
  kOpCase = 19,
  kOpRegExpr = 20,
  kOpFormatResource = 21,
  kOpNothing22 = 22,
  kOpToText = 23,
  kOpFormatDate = 24,
  kOpSubText = 25,
  kOpTextToDate = 26,
  kOpTextToInteger = 27,
  kOpIsInLookupList = 28,
  kOpLength = 29,
  kOpAddToDate = 30,
  kOpEscapeMask = 31,
  kOpCheckMod10 = 32,
  kOpCheckRegistration = 33,
  kOpObjectExists = 34,
  kOpFileEntityExists = 35,
  kOpCountListItems = 36,
  kOpCheckPageRanges = 37,
  kOpPipeField = 38,
  kOpCountObjects = 39,
  kOpLowerCase = 40,
  kOpUpperCase = 41,
  kOpAnyObjectCompares = 42,
  kOpIsStateChecked = 43,
  kOpSumSubset = 44,
  kOpListsIntersect = 45,
};
inline constexpr int kErtOpcodeCount = 46;

// Units of opcode 30.
enum : uint8_t {
  kErtDateYears = 0,
  kErtDateMonths = 1,
  kErtDateDays = 2,
};

// How deep expressions may nest: the rule-file reader refuses deeper
// trees, and an evaluation that gets deeper gives Unassigned.
inline constexpr int kErtMaxExpressionDepth = 200;

// Positions of the operands A..E in TErtExpression::Operands.
enum : int { kErtA = 0, kErtB = 1, kErtC = 2, kErtD = 3, kErtE = 4, kErtOperandCount = 5 };

// An operand.
class TErtSWExpression : public IErtOperand {
 public:
  static constexpr std::string_view kClassName = "TErtSWExpression";

  TErtSWExpression() = default;
  ~TErtSWExpression() override;
  TErtSWExpression(const TErtSWExpression&) = delete;
  TErtSWExpression& operator=(const TErtSWExpression&) = delete;

  // Shorthands for the three kinds.
  static std::unique_ptr<TErtSWExpression> MakeConstant(Variant value, TERTFunctions* functions = nullptr);
  static std::unique_ptr<TErtSWExpression> MakeReference(TertProperty* property,
                                                         TERTFunctions* functions = nullptr,
                                                         std::string tableName = {});
  static std::unique_ptr<TErtSWExpression> MakeNode(std::unique_ptr<TErtExpression> node,
                                                    TERTFunctions* functions = nullptr);

  // ---- fields (the rule file's operand record) ------------------------------
  uint8_t OperandKind = kErtOperandConstant;
  // Translation table of a reference ("" = none; see TERTFunctions::TranslateValue).
  std::string TableName;
  Variant Constant;                               // kind 2
  std::unique_ptr<TErtExpression> SubExpression;  // kind 0; owned
  TertProperty* Reference = nullptr;              // kind 1; not owned
  TERTFunctions* Functions = nullptr;             // not owned

  // ---- evaluation ------------------------------------------------------------
  // Kind 0: the node's guarded value; kind 1: the property's value, through
  // TranslateValue when TableName is set; kind 2: Constant; else Unassigned.
  // Never throws.
  Variant Evaluate() override;
  // The same without the translation.
  Variant EvaluateRaw();

  // A deep copy: kind 0 copies the node, kind 1 points at the referenced
  // property's CurrentClone when it has one, kind 2 copies the constant.
  // The table name and the rule functions are kept.
  std::unique_ptr<TErtSWExpression> Clone() const;
  std::unique_ptr<IErtOperand> CloneOperand() const override { return Clone(); }

  std::optional<std::string> LookupValue(std::string_view table, std::string_view column,
                                         std::string_view key) override;
  void ForgetProperty(const TertProperty* property) override;
  bool ForEachReference(const std::function<void(TertProperty*)>& visit) const override;
  // Sets Functions here and in everything below.
  void SetFunctions(TERTFunctions* functions);
};

// A case branch of opcode 19.
class TErtCaseBranch {
 public:
  static constexpr std::string_view kClassName = "TErtCaseBranch";

  TErtCaseBranch() = default;
  TErtCaseBranch(std::unique_ptr<TErtSWExpression> value, std::unique_ptr<TErtSWExpression> result)
      : Value(std::move(value)), Result(std::move(result)) {}
  ~TErtCaseBranch();
  TErtCaseBranch(const TErtCaseBranch&) = delete;
  TErtCaseBranch& operator=(const TErtCaseBranch&) = delete;

  std::unique_ptr<TErtSWExpression> Value;   // owned; may be null
  std::unique_ptr<TErtSWExpression> Result;  // owned; may be null
  TERTFunctions* Functions = nullptr;

  std::unique_ptr<TErtCaseBranch> CloneBranch() const;
  void ForgetProperty(const TertProperty* property);
  void ForEachReference(const std::function<void(TertProperty*)>& visit) const;
  void SetFunctions(TERTFunctions* functions);
};

// A node.
class TErtExpression {
 public:
  static constexpr std::string_view kClassName = "TErtExpression";

  TErtExpression() = default;
  explicit TErtExpression(uint8_t opcode) : Opcode(opcode) {}
  ~TErtExpression();
  TErtExpression(const TErtExpression&) = delete;
  TErtExpression& operator=(const TErtExpression&) = delete;

  // ---- fields (the rule file's node record) ---------------------------------
  // Set once operands A..D were all found non-Empty; afterwards they are no
  // longer checked, and an Empty one goes into the operation unchanged.
  bool OperandsTested = false;
  uint8_t Opcode = kOpNothing18;
  uint8_t DateUnit = kErtDateYears;  // unit of opcode 30
  std::string ResourceText;          // format of opcode 21
  std::array<std::unique_ptr<TErtSWExpression>, kErtOperandCount> Operands;  // A..E; each may be null
  std::unique_ptr<TErtCaseBranch> DefaultBranch;                             // may be null
  // The cases of opcode 19 and the arguments of opcode 21; nullopt stands
  // for no list at all (the rule file tells the two apart).
  std::optional<std::vector<std::unique_ptr<TErtCaseBranch>>> Branches;
  std::optional<std::vector<std::unique_ptr<TErtSWExpression>>> Arguments;
  TERTFunctions* Functions = nullptr;

  TErtSWExpression* A() const { return Operands[kErtA].get(); }
  TErtSWExpression* B() const { return Operands[kErtB].get(); }
  TErtSWExpression* C() const { return Operands[kErtC].get(); }
  TErtSWExpression* D() const { return Operands[kErtD].get(); }
  TErtSWExpression* E() const { return Operands[kErtE].get(); }
  // Stores the operand at index (kErtA..kErtE) and returns the node, for
  // building trees in code.
  TErtExpression& Set(int index, std::unique_ptr<TErtSWExpression> operand);

  // ---- evaluation ------------------------------------------------------------
  // CheckOperands, then Evaluate; Unassigned when the check fails or
  // anything throws (logged). Never throws.
  Variant EvaluateGuarded();

  std::unique_ptr<TErtExpression> CloneExpression() const;
  void ForgetProperty(const TertProperty* property);
  void ForEachReference(const std::function<void(TertProperty*)>& visit) const;
  // Sets Functions here and in everything below.
  void SetFunctions(TERTFunctions* functions);

  // IsSet of opcode 11: a small integer, integer, single, double or byte
  // that is not 0, or a text that is not ''.
  static bool IsSet(const Variant& value);

 private:
  // The values of A..E, each evaluated at most once per evaluation.
  using TOperandValues = std::array<std::optional<Variant>, kErtOperandCount>;
  // Until OperandsTested: evaluates A..D when present into values; false
  // when one is Empty.
  bool CheckOperands(TOperandValues& values);
  Variant Evaluate(TOperandValues& values);
  Variant EvaluateCase(TOperandValues& values);
  Variant EvaluateRegExpr(const Variant& a, const Variant& b);
  Variant FormatResource();
  // The value of the operand at index, which the opcode needs (throws when
  // the node lacks it).
  const Variant& Need(TOperandValues& values, int index);
  // The tree name of the rule property that A references (throws otherwise).
  const std::string& NameOfA() const;
  TERTFunctions& Fn() const;
  void Log(int level, const std::string& text) const;

  std::unique_ptr<TErtRegExpr> regexp_;  // the pattern compiled last; not copied
};

}  // namespace kuvo
