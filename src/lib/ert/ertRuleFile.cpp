// Writing and reading the records of a rule file below its header.
#include "ertRuleFile.h"

#include <string>
#include <unordered_set>

#include "o3SubSet.h"

namespace kuvo {

namespace {

// Writer and reader share this so that both stop at the same depth; the flag picks the exception
// type of the calling side.
[[noreturn]] void TooDeep(bool reading) {
  const std::string message =
      "Rule expressions nested deeper than " + std::to_string(kMaxExpressionDepth) + " levels";
  if (reading) throw EReadError(message);
  throw EWriteError(message);
}

}  // namespace

// ---- writing ----------------------------------------------------------------------------

int32_t TErtRuleFileWriter::NumberOf(const TertProperty* property) const {
  // A null pointer is written as -1, which the reader's Property turns back into null.
  if (!property) return -1;
  const int32_t n = property->Number_;
  // A property's position in the engine's list is what references use, so Number_ must index this
  // very property; otherwise the reader would resolve it to another one. For example, Number_ 3
  // passes only if GetItem(3) returns this property itself.
  if (n < 0 || n >= engine_.Count() || engine_.All().GetItem(n) != property)
    throw EWriteError("The rule property " + property->Name + " is not in the rule engine's list");
  return n;
}

// An object outside the stream (never in the tree, or left since) is written
// as none: its stale id would name another object.
int32_t TErtRuleFileWriter::IdOf(const To3Object* object) const {
  return object ? tree_.WrittenId(*object) : -1;
}

void TErtRuleFileWriter::WriteProperty(const TertProperty& p) {
  // Record tag; ReadProperty rejects any record that does not start with '2'.
  out_.WriteChar('2');
  out_.WriteInteger(NumberOf(&p));
  out_.WriteInteger(p.AuxNumber);
  out_.WriteInteger(p.Kind);
  // Object references are ids from the tree's own write, or -1 for none, and the reader resolves
  // them through Object.
  out_.WriteInteger(IdOf(p.BoundObject()));
  out_.WriteInteger(IdOf(p.OwnerObject()));
  out_.WriteInteger(IdOf(p.Subset()));
  out_.WriteInteger(NumberOf(p.CurrentClone));
  out_.WriteInteger(NumberOf(p.Linked));
  out_.WriteInteger(NumberOf(p.Origin));
  // ReadProperty reads these seven strings in the same order, so the two lists must change
  // together.
  for (const std::string* text : {&p.Name, &p.ObjectName, &p.Selector, &p.TreeName_, &p.PropertyName_,
                                  &p.ControlName, &p.ControlProperty})
    WriteFilerString(out_, *text);
  WriteFilerVariant(out_, p.Value);
  // A presence flag comes before each optional part so that the reader knows whether a payload
  // follows.
  out_.WriteBoolean(p.Operand != nullptr);
  if (p.Operand) WriteOperand(*p.Operand, 0);
  // Mapping rows travel as their index; the reader checks that index against the mapping it has
  // loaded.
  out_.WriteInteger(p.MappingRow ? p.MappingRow->Index : -1);
  out_.WriteBoolean(p.TypePair != nullptr);
  if (p.TypePair) {
    out_.WriteInteger(NumberOf(p.TypePair->Table));
    out_.WriteInteger(NumberOf(p.TypePair->Column));
  }
  // Inputs, then Dependents, each bracketed as a list so that the reader loops until the end of
  // the list.
  for (const TertProperties* list : {&p.Inputs, &p.Dependents}) {
    out_.WriteListBegin();
    for (const TertProperty* q : list->Items()) out_.WriteInteger(NumberOf(q));
    out_.WriteListEnd();
  }
  // Instances is a plain container rather than a TertProperties list, so it gets its own loop; the
  // reader drops duplicate entries.
  out_.WriteListBegin();
  for (const TertProperty* q : p.Instances) out_.WriteInteger(NumberOf(q));
  out_.WriteListEnd();
}

void TErtRuleFileWriter::WriteOperand(const IErtOperand& operand, int depth) {
  // Only TErtSWExpression has a stored form; any other IErtOperand implementation aborts the
  // write.
  const auto* e = dynamic_cast<const TErtSWExpression*>(&operand);
  if (!e) throw EWriteError("An operand of the rule engine is no rule expression");
  // Depth grows by one per nested node only, while the operands, branches and arguments of one
  // node share it; a tree that is too deep fails with a write error before recursion goes further.
  if (depth >= kMaxExpressionDepth) TooDeep(false);
  out_.WriteInteger(e->OperandKind);
  // Kind and table name are written for every operand; what follows depends on the kind.
  WriteFilerString(out_, e->TableName);
  switch (e->OperandKind) {
    case kErtOperandNode:
      out_.WriteBoolean(e->SubExpression != nullptr);
      if (e->SubExpression) WriteNode(*e->SubExpression, depth + 1);
      break;
    case kErtOperandReference:
      out_.WriteInteger(NumberOf(e->Reference));
      break;
    case kErtOperandConstant:
      // An unknown variant is written as a false flag with no value, and the reader then leaves
      // Constant untouched.
      if (e->Constant.VarType() == TVarType::varUnknown) {
        out_.WriteBoolean(false);
      } else {
        out_.WriteBoolean(true);
        WriteFilerVariant(out_, e->Constant);
      }
      break;
    // Other kinds carry nothing beyond kind and table name; the reader's switch skips them in the
    // same way.
    default:
      break;
  }
}

void TErtRuleFileWriter::WriteOptionalOperand(const TErtSWExpression* operand, int depth) {
  out_.WriteBoolean(operand != nullptr);
  if (operand) WriteOperand(*operand, depth);
}

void TErtRuleFileWriter::WriteNode(const TErtExpression& node, int depth) {
  // The field order here is the read order of ReadNode and must stay in step with it.
  out_.WriteBoolean(node.OperandsTested);
  out_.WriteInteger(node.Opcode);
  out_.WriteInteger(node.DateUnit);
  WriteFilerString(out_, node.ResourceText);
  // Every slot of Operands is written, an empty one as a false flag, so ReadNode reads exactly one
  // flag per slot of its own Operands.
  for (const auto& operand : node.Operands) WriteOptionalOperand(operand.get(), depth);
  out_.WriteBoolean(node.DefaultBranch != nullptr);
  if (node.DefaultBranch) WriteBranch(*node.DefaultBranch, depth);
  // An absent list and an empty list differ, so the flag records whether Branches holds a value at
  // all.
  out_.WriteBoolean(node.Branches.has_value());
  if (node.Branches) {
    out_.WriteListBegin();
    for (const auto& branch : *node.Branches) {
      // List items carry no presence flag, so a null branch inside the list cannot be encoded.
      if (!branch) throw EWriteError("A case branch of a rule expression is missing");
      WriteBranch(*branch, depth);
    }
    out_.WriteListEnd();
  }
  out_.WriteBoolean(node.Arguments.has_value());
  if (node.Arguments) {
    out_.WriteListBegin();
    for (const auto& argument : *node.Arguments) {
      if (!argument) throw EWriteError("An argument of a rule expression is missing");
      WriteOperand(*argument, depth);
    }
    out_.WriteListEnd();
  }
}

void TErtRuleFileWriter::WriteBranch(const TErtCaseBranch& branch, int depth) {
  WriteOptionalOperand(branch.Value.get(), depth);
  WriteOptionalOperand(branch.Result.get(), depth);
}

// ---- reading ----------------------------------------------------------------------------

To3Object* TErtRuleFileReader::Object(int32_t id) const {
  // -1 is the "none" marker that IdOf writes.
  if (id == -1) return nullptr;
  const auto& objects = tree_.Objects();
  // Any other negative or too-large id is refused instead of indexing past the tree's objects.
  if (id < 0 || static_cast<size_t>(id) >= objects.size())
    throw EReadError("Object " + std::to_string(id) + " is not in the tree");
  return objects[static_cast<size_t>(id)];
}

TertProperty* TErtRuleFileReader::Property(int32_t number) const {
  if (number == -1) return nullptr;
  if (number < 0 || number >= engine_.Count())
    throw EReadError("Rule property " + std::to_string(number) + " out of bounds");
  return engine_.All().GetItem(number);
}

const TERTHelperItem* TErtRuleFileReader::MappingRow(int32_t index) const {
  if (index == -1) return nullptr;
  // Without a loaded mapping, every index except -1 is an error.
  if (!mapping_ || index < 0 || index >= mapping_->Count())
    throw EReadError("Mapping row " + std::to_string(index) + " out of bounds");
  return &mapping_->Item(index);
}

// Byte-sized fields travel as integers; a value outside 0..255 would wrap on the cast, so it is
// refused.
uint8_t TErtRuleFileReader::Byte(int32_t value, const char* what) const {
  if (value < 0 || value > 255) throw EReadError(std::string("Invalid ") + what + " " + std::to_string(value));
  return static_cast<uint8_t>(value);
}

// A list names properties only: -1 is out of bounds there.
TertProperty* TErtRuleFileReader::ListedProperty() {
  const int32_t number = in_.ReadInteger();
  TertProperty* p = Property(number);
  if (!p) throw EReadError("Rule property " + std::to_string(number) + " out of bounds");
  return p;
}

// Appends to whatever the list already holds; nothing is cleared first.
void TErtRuleFileReader::ReadNumberList(TertProperties& list) {
  in_.ReadListBegin();
  while (!in_.EndOfList()) list.Add(ListedProperty());
  in_.ReadListEnd();
}

void TErtRuleFileReader::ReadProperty(TertProperty& p, int32_t number) {
  // Any other character means the reader has lost step with the written records.
  if (in_.ReadChar() != '2') throw EReadError("Stream read error");
  in_.ReadInteger();  // the Number: the record's position is what references use
  p.Number_ = number;
  p.AuxNumber = in_.ReadInteger();
  p.Kind = Byte(in_.ReadInteger(), "rule property kind");
  // Through the setters: the property watches both objects, so an object
  // deleted after the load leaves no reference behind.
  p.SetBoundObject(Object(in_.ReadInteger()));
  p.SetOwnerObject(Object(in_.ReadInteger()));
  // Only a subset tells the properties naming it that it goes; any other
  // object could leave the reference pointing at freed memory.
  const int32_t subsetId = in_.ReadInteger();
  To3Object* subset = Object(subsetId);
  if (subset && !dynamic_cast<To3SubSet*>(subset))
    throw EReadError("Object " + std::to_string(subsetId) + " is not a subset");
  // These references resolve by position in the engine's list, so a record not yet read still
  // yields its property object; the engine must hold every property before reading starts.
  p.CurrentClone = Property(in_.ReadInteger());
  p.Linked = Property(in_.ReadInteger());
  p.Origin = Property(in_.ReadInteger());
  for (std::string* text : {&p.Name, &p.ObjectName, &p.Selector, &p.TreeName_, &p.PropertyName_,
                            &p.ControlName, &p.ControlProperty})
    *text = in_.ReadString();
  p.Value = in_.ReadVariant();
  // The operand tree starts at depth 0, as on the writing side.
  if (in_.ReadBoolean()) p.Operand = ReadOperand(0);
  p.MappingRow = MappingRow(in_.ReadInteger());
  if (in_.ReadBoolean()) {
    auto pair = std::make_unique<TertType>();
    pair->Table = Property(in_.ReadInteger());
    pair->Column = Property(in_.ReadInteger());
    p.TypePair = std::move(pair);
  }
  ReadNumberList(p.Inputs);
  ReadNumberList(p.Dependents);
  // A clone is listed once among its origin's instances (freeing it drops
  // one entry).
  in_.ReadListBegin();
  // Duplicates are dropped while the order of first appearance is kept.
  std::unordered_set<const TertProperty*> seen;
  while (!in_.EndOfList()) {
    TertProperty* instance = ListedProperty();
    if (seen.insert(instance).second) p.Instances.push_back(instance);
  }
  in_.ReadListEnd();
  // The subset is attached only after every read of this record that can throw has succeeded.
  p.SetSubset(subset);
  // A property is marked valid only once its whole record has loaded.
  p.SetState(kErtValid);
}

std::unique_ptr<TErtSWExpression> TErtRuleFileReader::ReadOperand(int depth) {
  // The same limit as in WriteOperand, so a file nested deeper than the writer allows is refused
  // before the recursion deepens.
  if (depth >= kMaxExpressionDepth) TooDeep(true);
  auto e = std::make_unique<TErtSWExpression>();
  // Unknown kinds are accepted and read no payload, matching the writer, which wrote none for
  // them.
  e->OperandKind = Byte(in_.ReadInteger(), "operand kind");
  e->TableName = in_.ReadString();
  switch (e->OperandKind) {
    case kErtOperandNode:
      if (in_.ReadBoolean()) e->SubExpression = ReadNode(depth + 1);
      break;
    case kErtOperandReference:
      e->Reference = Property(in_.ReadInteger());
      break;
    case kErtOperandConstant:
      if (in_.ReadBoolean()) e->Constant = in_.ReadVariant();
      break;
    default:
      break;
  }
  return e;
}

std::unique_ptr<TErtSWExpression> TErtRuleFileReader::ReadOptionalOperand(int depth) {
  return in_.ReadBoolean() ? ReadOperand(depth) : nullptr;
}

std::unique_ptr<TErtExpression> TErtRuleFileReader::ReadNode(int depth) {
  auto node = std::make_unique<TErtExpression>();
  node->OperandsTested = in_.ReadBoolean();
  node->Opcode = Byte(in_.ReadInteger(), "opcode");
  node->DateUnit = Byte(in_.ReadInteger(), "date unit");
  node->ResourceText = in_.ReadString();
  // One presence flag per slot, matching WriteNode.
  for (auto& operand : node->Operands) operand = ReadOptionalOperand(depth);
  if (in_.ReadBoolean()) node->DefaultBranch = ReadBranch(depth);
  if (in_.ReadBoolean()) {
    // emplace makes the optional hold a list even when it stays empty, so an empty list stays
    // distinct from none.
    auto& branches = node->Branches.emplace();
    in_.ReadListBegin();
    while (!in_.EndOfList()) branches.push_back(ReadBranch(depth));
    in_.ReadListEnd();
  }
  if (in_.ReadBoolean()) {
    auto& arguments = node->Arguments.emplace();
    in_.ReadListBegin();
    while (!in_.EndOfList()) arguments.push_back(ReadOperand(depth));
    in_.ReadListEnd();
  }
  return node;
}

std::unique_ptr<TErtCaseBranch> TErtRuleFileReader::ReadBranch(int depth) {
  auto branch = std::make_unique<TErtCaseBranch>();
  // Value before Result, in the order WriteBranch wrote them.
  branch->Value = ReadOptionalOperand(depth);
  branch->Result = ReadOptionalOperand(depth);
  return branch;
}

}  // namespace kuvo
