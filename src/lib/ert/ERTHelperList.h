#pragma once
// The control mapping table: 150 rows that tie the rule engine's
// rule-property names, the published properties of the document-model
// classes and the properties of the client controls together, and fix the
// type in which the rule engine keeps each value. It is the compiled-in XML
// resource "plebl" (root "structure", one "item" element per row); the rule
// file refers to rows by position, so the order of the rows is part of the
// format, oddities included (repeated rows, classes that are not registered,
// property names in mixed case).
//
// Thread safety: the process-wide table is filled once (std::call_once in
// ControlMappingTable) and only read afterwards, by every session without a
// lock. A TERTHelperList of one's own is not synchronised.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ClassInfo.h"
#include "Variant.h"
#include "o3RuleBinding.h"

struct _xmlNode;

namespace kuvo {

class To3Object;

// Value types of the rule engine (the "o3type" names).
enum : uint8_t {
  kErtString = 0,    // varString
  kErtExtended = 1,  // varExtended
  kErtBoolean = 2,   // varBoolean
  kErtCustom = 3,    // varCustom
  kErtTable = 4,     // varTable
  kErtNone = 5,      // varNone, and any unknown name
  kErtRunTime = 6,   // varRunTime
  kErtInteger = 7,   // varInteger
  kErtDate = 8,      // varDate
};
// The code of an "o3type" name (letter case ignored); 5 for any other text.
uint8_t ERTTypeOfName(std::string_view name);

// One row of the table.
class TERTHelperItem {
 public:
  int Index = 0;                     // position in the table (0-based)
  std::string RuleName;              // "eblproperty"
  const TClassInfo* O3Class = nullptr;  // registered class of "o3class"; nullptr: never matches
  std::string O3ClassName;           // "o3class" as written
  std::string O3Property;            // "o3property"
  uint8_t ValueType = kErtNone;      // "o3type"
  std::string GUIClass;              // "g3class"; "*" for any control
  std::string GUIProperty;           // "g3property"; "" when not shown in the client
  std::string GUIEvent;              // "g3event"; kept, not evaluated
  bool ValueOfTextControl = false;   // the "value" row of a text control

  // Fills the row from an "item" element's attributes.
  void ReadFromElement(const _xmlNode* element);
  bool IsShownInClient() const { return !GUIProperty.empty(); }
  bool IsValueOfTextControl() const { return ValueOfTextControl; }
  // "" for strings, False for Booleans, 0 for every other type.
  Variant EmptyValue() const;
  // Booleans "true"/"false", dates "dd.mm.yyyy", others as the value's text.
  std::string ValueToText(const Variant& value) const;
  // The value in the row's type; EmptyValue() when it does not convert.
  Variant ConvertValue(const Variant& value) const;
  // 0 (not this row) to 4 (exact class and exact control class).
  int MatchScore(std::string_view ruleName, std::string_view guiProperty, const To3Object* object,
                 std::string_view o3Property) const;
};

class TERTHelperList : public IControlMapping {
 public:
  TERTHelperList() = default;
  TERTHelperList(const TERTHelperList&) = delete;
  TERTHelperList& operator=(const TERTHelperList&) = delete;

  // Reads the resource resourceName of the module moduleName (this program
  // when "") and sets the loaded flag. EEnvironmentError when there is no
  // such resource, EXmlError when it is not well-formed.
  void Load(const std::string& moduleName, std::string_view resourceName);
  // The same from XML text.
  void LoadFromText(std::string_view xml);
  bool Loaded() const { return loaded_; }

  int Count() const { return static_cast<int>(items_.size()); }
  // REQUIRES: 0 <= index < Count().
  const TERTHelperItem& Item(int index) const { return *items_[index]; }
  // The first row of score 4, else the first row of the highest score;
  // nullptr for no object or when every score is 0.
  const TERTHelperItem* FindBest(std::string_view ruleName, std::string_view guiProperty,
                                 const To3Object* object, std::string_view o3Property) const;
  int FindValueType(std::string_view ruleName, const To3Object& object) const override;
  bool FindBestProperties(std::string_view ruleName, const To3Object& object, std::string& o3Property,
                          std::string& guiProperty) const override;

 private:
  void ReadItems(const _xmlNode* root);

  std::vector<std::unique_ptr<TERTHelperItem>> items_;
  bool loaded_ = false;
};

// The process-wide table, loaded from the resource "plebl" on the first
// call; afterwards the document model sees it as loaded. Throws what Load
// throws (a later call tries again).
const TERTHelperList& ControlMappingTable();

}  // namespace kuvo
