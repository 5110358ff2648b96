#pragma once
// The records of a rule file below its header (see ertFactory.h for the
// whole layout): rule properties, their operands, expression nodes and case
// branches, all in filer values.
//
// Property record: the character "2"; Integers Number, AuxNumber, Kind;
// Integers: the stream ids of BoundObject, OwnerObject and Subset; Integers:
// the Numbers of CurrentClone, Linked and Origin (each -1 for none); texts
// Name, ObjectName, Selector, TreeName, PropertyName, ControlName,
// ControlProperty; Variant Value; Boolean and the operand record; Integer
// index of the mapping row (-1 for none); Boolean and, for a type pair, the
// Numbers of its table and column properties; lists of Integers: the
// Numbers of Inputs, Dependents and Instances.
//
// Operand record: Integer kind; text table name; kind 0: Boolean and the
// node record; kind 1: the referenced property's Number (-1 for none); kind
// 2: Boolean and the constant (False for an Unknown constant); other kinds
// nothing more.
// Node record: Boolean OperandsTested; Integers Opcode and DateUnit; text
// ResourceText; for each of the operands A..E a Boolean and the operand
// record; Boolean and the default branch record; Boolean and a list of
// branch records; Boolean and a list of operand records (the arguments).
// Branch record: Boolean and the value operand; Boolean and the result
// operand.
//
// Reading resolves objects through the tree reader's object list, property
// Numbers through the engine's list and mapping rows through the control
// mapping table; any reference outside them, a byte-sized field out of
// range, or operands nested deeper than kMaxExpressionDepth raise
// EReadError. The position of a record in the file is its Number.
//
// Neither class is synchronised; one serves one stream.
#include <memory>
#include <unordered_map>

#include "ERTHelperList.h"
#include "Filer.h"
#include "ertExpression.h"
#include "ertRegExpr.h"  // the nodes keep a compiled pattern
#include "ertProperty.h"
#include "o3Stream.h"

namespace kuvo {

// How deep operands may nest inside each other (node inside operand inside
// node ...): deeper rule files are refused, deeper trees are not written.
inline constexpr int kMaxExpressionDepth = 200;

class TErtRuleFileWriter {
 public:
  // REQUIRES: the engine's properties are numbered by position (Renumber)
  // and tree has written the application's record.
  TErtRuleFileWriter(TQorWriter& out, const TertEngine& engine, const To3TreeWriter& tree)
      : out_(out), engine_(engine), tree_(tree) {}

  void WriteProperty(const TertProperty& property);
  // EWriteError for an operand that is no rule expression.
  void WriteOperand(const IErtOperand& operand, int depth);
  void WriteNode(const TErtExpression& node, int depth);
  void WriteBranch(const TErtCaseBranch& branch, int depth);

 private:
  // The Number of a property of the engine's list; -1 for nullptr.
  // EWriteError for a property that is not in the list.
  int32_t NumberOf(const TertProperty* property) const;
  int32_t IdOf(const To3Object* object) const;
  void WriteOptionalOperand(const TErtSWExpression* operand, int depth);

  TQorWriter& out_;
  const TertEngine& engine_;
  const To3TreeWriter& tree_;
};

class TErtRuleFileReader {
 public:
  // mapping: the table that row indexes refer to; nullptr: every index but
  // -1 is out of range.
  TErtRuleFileReader(TQorReader& in, TertEngine& engine, const To3TreeReader& tree,
                     const TERTHelperList* mapping)
      : in_(in), engine_(engine), tree_(tree), mapping_(mapping) {}

  // Reads the record of the property at position number.
  void ReadProperty(TertProperty& property, int32_t number);
  std::unique_ptr<TErtSWExpression> ReadOperand(int depth);
  std::unique_ptr<TErtExpression> ReadNode(int depth);
  std::unique_ptr<TErtCaseBranch> ReadBranch(int depth);

 private:
  To3Object* Object(int32_t id) const;
  TertProperty* Property(int32_t number) const;
  const TERTHelperItem* MappingRow(int32_t index) const;
  uint8_t Byte(int32_t value, const char* what) const;
  std::unique_ptr<TErtSWExpression> ReadOptionalOperand(int depth);
  TertProperty* ListedProperty();
  void ReadNumberList(TertProperties& list);

  TQorReader& in_;
  TertEngine& engine_;
  const To3TreeReader& tree_;
  const TERTHelperList* mapping_;
};

}  // namespace kuvo
