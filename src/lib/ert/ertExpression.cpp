// Operands, case branches and nodes: their structure, deep copies and the
// guarded evaluation. The opcodes themselves are in ertOpcodes.cpp.
#include "ertExpression.h"

#include "Errors.h"
#include "ertFunctions.h"
#include "ertLog.h"
#include "ertRegExpr.h"

namespace kuvo {

// ---- TErtSWExpression ----------------------------------------------------------------

TErtSWExpression::~TErtSWExpression() = default;

// Each factory sets only the field of its kind; the others keep their defaults.
std::unique_ptr<TErtSWExpression> TErtSWExpression::MakeConstant(Variant value, TERTFunctions* functions) {
  auto op = std::make_unique<TErtSWExpression>();
  op->OperandKind = kErtOperandConstant;
  op->Constant = std::move(value);
  op->Functions = functions;
  return op;
}

std::unique_ptr<TErtSWExpression> TErtSWExpression::MakeReference(TertProperty* property, TERTFunctions* functions,
                                                                  std::string tableName) {
  auto op = std::make_unique<TErtSWExpression>();
  op->OperandKind = kErtOperandReference;
  op->Reference = property;
  op->TableName = std::move(tableName);
  op->Functions = functions;
  return op;
}

std::unique_ptr<TErtSWExpression> TErtSWExpression::MakeNode(std::unique_ptr<TErtExpression> node,
                                                             TERTFunctions* functions) {
  auto op = std::make_unique<TErtSWExpression>();
  op->OperandKind = kErtOperandNode;
  op->SubExpression = std::move(node);
  op->Functions = functions;
  return op;
}

Variant TErtSWExpression::Evaluate() {
  // Only a reference that has a table name and a property is translated; every other case is the
  // raw value.
  if (OperandKind != kErtOperandReference || TableName.empty() || !Reference) return EvaluateRaw();
  try {
    if (Functions) return Functions->TranslateValue(TableName, Reference->Value);
    // Without rule functions, a TERTFunctions built from two nulls does the translation.
    TERTFunctions none(nullptr, nullptr);
    return none.TranslateValue(TableName, Reference->Value);
  } catch (const std::exception& e) {
    const std::string text = "Translation of " + Reference->Name + " through " + TableName + " failed: " + e.what();
    if (Functions)
      Functions->Log(2, text);
    else
      ERTLog(2, text);
    // A failed translation is logged at level 2 and gives Unassigned instead of the raw value.
    return Variant();
  }
}

Variant TErtSWExpression::EvaluateRaw() {
  switch (OperandKind) {
    case kErtOperandNode:
      // A node operand without a node is Unassigned.
      return SubExpression ? SubExpression->EvaluateGuarded() : Variant();
    case kErtOperandReference:
      return Reference ? Reference->Value : Variant();
    case kErtOperandConstant:
      return Constant;
    default:
      return Variant();
  }
}

std::unique_ptr<TErtSWExpression> TErtSWExpression::Clone() const {
  auto copy = std::make_unique<TErtSWExpression>();
  copy->OperandKind = OperandKind;
  copy->TableName = TableName;
  copy->Functions = Functions;
  switch (OperandKind) {
    case kErtOperandNode:
      if (SubExpression) copy->SubExpression = SubExpression->CloneExpression();
      break;
    case kErtOperandReference:
      // When the referenced property has a CurrentClone, as while a set of properties is being
      // cloned, the copy points at the clone, so copied expressions refer to the copied
      // properties.
      copy->Reference = Reference && Reference->CurrentClone ? Reference->CurrentClone : Reference;
      break;
    case kErtOperandConstant:
      copy->Constant = Constant;
      break;
    default:
      break;
  }
  return copy;
}

std::optional<std::string> TErtSWExpression::LookupValue(std::string_view table, std::string_view column,
                                                         std::string_view key) {
  // Without rule functions or a session, there is nothing to look in and the result is nullopt.
  if (!Functions || !Functions->Session()) return std::nullopt;
  try {
    // TERTFunctions::LookupValue takes the key first, then the table and the column.
    return Functions->LookupValue(std::string(key), std::string(table), std::string(column));
  } catch (const std::exception& e) {
    Functions->Log(2, std::string("Lookup in ") + std::string(table) + " failed: " + e.what());
    return std::nullopt;
  }
}

void TErtSWExpression::ForgetProperty(const TertProperty* property) {
  // After this, the operand evaluates as Unassigned instead of reading the freed property.
  if (Reference == property) Reference = nullptr;
  if (SubExpression) SubExpression->ForgetProperty(property);
}

bool TErtSWExpression::ForEachReference(const std::function<void(TertProperty*)>& visit) const {
  if (Reference) visit(Reference);
  if (SubExpression) SubExpression->ForEachReference(visit);
  // Always returns true.
  return true;
}

void TErtSWExpression::SetFunctions(TERTFunctions* functions) {
  Functions = functions;
  if (SubExpression) SubExpression->SetFunctions(functions);
}

// ---- TErtCaseBranch --------------------------------------------------------------------

TErtCaseBranch::~TErtCaseBranch() = default;

std::unique_ptr<TErtCaseBranch> TErtCaseBranch::CloneBranch() const {
  auto copy = std::make_unique<TErtCaseBranch>();
  // An absent Value or Result stays absent in the copy.
  if (Value) copy->Value = Value->Clone();
  if (Result) copy->Result = Result->Clone();
  copy->Functions = Functions;
  return copy;
}

void TErtCaseBranch::ForgetProperty(const TertProperty* property) {
  if (Value) Value->ForgetProperty(property);
  if (Result) Result->ForgetProperty(property);
}

void TErtCaseBranch::ForEachReference(const std::function<void(TertProperty*)>& visit) const {
  if (Value) Value->ForEachReference(visit);
  if (Result) Result->ForEachReference(visit);
}

void TErtCaseBranch::SetFunctions(TERTFunctions* functions) {
  Functions = functions;
  if (Value) Value->SetFunctions(functions);
  if (Result) Result->SetFunctions(functions);
}

// ---- TErtExpression --------------------------------------------------------------------

TErtExpression::~TErtExpression() = default;

TErtExpression& TErtExpression::Set(int index, std::unique_ptr<TErtSWExpression> operand) {
  // Example: index 5 (kErtOperandCount) throws EListError, and so does -1.
  if (index < 0 || index >= kErtOperandCount) throw EListError("Operand index " + std::to_string(index) + " out of bounds");
  Operands[static_cast<size_t>(index)] = std::move(operand);
  return *this;
}

std::unique_ptr<TErtExpression> TErtExpression::CloneExpression() const {
  // regexp_ is not copied; the copy compiles its pattern again when it needs it.
  auto copy = std::make_unique<TErtExpression>(Opcode);
  // OperandsTested is copied too, so a copy of a tested node also skips the operand check.
  copy->OperandsTested = OperandsTested;
  copy->DateUnit = DateUnit;
  copy->ResourceText = ResourceText;
  copy->Functions = Functions;
  for (size_t i = 0; i < Operands.size(); ++i)
    if (Operands[i]) copy->Operands[i] = Operands[i]->Clone();
  if (DefaultBranch) copy->DefaultBranch = DefaultBranch->CloneBranch();
  if (Branches) {
    copy->Branches.emplace();
    // Null branches stay as null entries, keeping their positions; emplace keeps an empty list
    // distinct from nullopt.
    for (const auto& b : *Branches) copy->Branches->push_back(b ? b->CloneBranch() : nullptr);
  }
  if (Arguments) {
    copy->Arguments.emplace();
    for (const auto& a : *Arguments) copy->Arguments->push_back(a ? a->Clone() : nullptr);
  }
  return copy;
}

void TErtExpression::ForgetProperty(const TertProperty* property) {
  for (auto& op : Operands)
    if (op) op->ForgetProperty(property);
  if (DefaultBranch) DefaultBranch->ForgetProperty(property);
  if (Branches)
    for (auto& b : *Branches)
      if (b) b->ForgetProperty(property);
  if (Arguments)
    for (auto& a : *Arguments)
      if (a) a->ForgetProperty(property);
}

void TErtExpression::ForEachReference(const std::function<void(TertProperty*)>& visit) const {
  for (const auto& op : Operands)
    if (op) op->ForEachReference(visit);
  if (DefaultBranch) DefaultBranch->ForEachReference(visit);
  if (Branches)
    for (const auto& b : *Branches)
      if (b) b->ForEachReference(visit);
  if (Arguments)
    for (const auto& a : *Arguments)
      if (a) a->ForEachReference(visit);
}

void TErtExpression::SetFunctions(TERTFunctions* functions) {
  Functions = functions;
  for (auto& op : Operands)
    if (op) op->SetFunctions(functions);
  if (DefaultBranch) DefaultBranch->SetFunctions(functions);
  if (Branches)
    for (auto& b : *Branches)
      if (b) b->SetFunctions(functions);
  if (Arguments)
    for (auto& a : *Arguments)
      if (a) a->SetFunctions(functions);
}

namespace {
// Counts nested evaluations on this thread, so the limit also applies across different trees
// evaluated within one another.
thread_local int t_depth = 0;  // nesting of EvaluateGuarded on this thread
}  // namespace

Variant TErtExpression::EvaluateGuarded() {
  // The counter goes down in the destructor, so every return and every exception leaves the depth
  // as it was.
  struct TDepth {
    TDepth() { ++t_depth; }
    ~TDepth() { --t_depth; }
  } depth;
  try {
    // The count is taken after the increment: with a limit of 200, the 201st nested evaluation
    // throws, and the catch below turns that into Unassigned with a log line.
    if (t_depth > kErtMaxExpressionDepth)
      throw ELogicError("Expressions nested deeper than " + std::to_string(kErtMaxExpressionDepth));
    TOperandValues values;
    // An Empty operand gives Unassigned without a log line.
    if (!CheckOperands(values)) return Variant();
    return Evaluate(values);
  } catch (const std::exception& e) {
    // Only std::exception is caught; the log line names the opcode and the error text.
    Log(2, "Expression of opcode " + std::to_string(Opcode) + " has no value: " + e.what());
    return Variant();
  }
}

bool TErtExpression::CheckOperands(TOperandValues& values) {
  // Once tested, no operand is evaluated here; values stay empty, and Need evaluates an operand
  // only when the opcode asks for it.
  if (OperandsTested) return true;
  // E is never checked here.
  for (int i = kErtA; i <= kErtD; ++i) {
    if (!Operands[static_cast<size_t>(i)]) continue;
    values[static_cast<size_t>(i)] = Operands[static_cast<size_t>(i)]->Evaluate();
    // An Empty operand stops the loop with OperandsTested still false, so the next evaluation
    // checks all operands again.
    if (values[static_cast<size_t>(i)]->IsEmpty()) return false;
  }
  OperandsTested = true;
  return true;
}

const Variant& TErtExpression::Need(TOperandValues& values, int index) {
  const auto i = static_cast<size_t>(index);
  // The operand's letter is picked from "ABCDE" by position; for example, index 2 gives 'C'.
  if (!Operands[i])
    throw ELogicError(std::string("Operand ") + "ABCDE"[i] + " missing for opcode " + std::to_string(Opcode));
  // The value is cached in values, so a repeated Need for one operand evaluates it only once.
  if (!values[i]) values[i] = Operands[i]->Evaluate();
  return *values[i];
}

const std::string& TErtExpression::NameOfA() const {
  const TErtSWExpression* a = A();
  if (!a || a->OperandKind != kErtOperandReference || !a->Reference)
    throw ELogicError("Operand A of opcode " + std::to_string(Opcode) + " is no rule property");
  // The reference returned is to the property's own TreeName_, valid while the property lives.
  return a->Reference->TreeName_;
}

TERTFunctions& TErtExpression::Fn() const {
  if (!Functions) throw ELogicError("Opcode " + std::to_string(Opcode) + " has no rule functions");
  return *Functions;
}

void TErtExpression::Log(int level, const std::string& text) const {
  if (Functions)
    Functions->Log(level, text);
  else
    ERTLog(level, text);
}

bool TErtExpression::IsSet(const Variant& value) {
  switch (value.VarType()) {
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varByte:
      return value.IntegerValue() != 0;
    case TVarType::varSingle:
    case TVarType::varDouble:
      // Any float other than exactly 0 counts as set; all types not listed, Empty included, are
      // not set.
      return value.FloatValue() != 0;
    case TVarType::varString:
    case TVarType::varOleStr:
      return !value.TextValue().empty();
    default:
      return false;
  }
}

}  // namespace kuvo
