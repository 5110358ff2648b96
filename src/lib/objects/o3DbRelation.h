#pragma once
// To3DBRelation: a relation between up to three codes in the database, whose
// values restrict the choices of the fields bound to it (a value in one combo
// box restricts the values offered by another). The rules set the three
// codes and the relation table; "nil" marks the code whose values are
// wanted. Every change event of the object queries the relation table by
// example over the known codes, keeps the values of the one open column in
// ValuesList, and tells the related fields (database relation changed), so
// that the session's combo box manager reloads them.
//
// The relation table is a table of the session's data dictionary whose
// query selects the expressions "RELATITEM.TICODE1", "RELATITEM.TICODE2"
// and "RELATITEM.TICODE3" (under any field names). The document model sees
// the session only through IDbRelationSession; TErtDbSession (rule engine
// library) provides it over the session's data dictionary and connection.
//
// Ownership: the fields are not owned. A field leaves the list when it is
// freed; a relation that is freed unlinks its fields. The session and its
// tables are not owned and outlive the relation (the session frees its
// tree first). Thread safety: as To3Object (session lock).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "o3Object.h"

namespace kuvo {

class To3Field;

// One relation table of the session's data dictionary, as the relation
// queries it. Errors of the database are thrown (EKuvoError kinds).
class IDbRelationTable {
 public:
  virtual ~IDbRelationTable() = default;
  // (Re)builds the table's query from the statements stored for it and
  // opens it.
  virtual void OpenTableQuery() = 0;
  virtual void CloseTableQuery() noexcept = 0;
  // Starts a case-sensitive or case-insensitive search by example.
  virtual void BeginSearch(bool caseSensitive) = 0;
  // The field names of the open query, in order.
  virtual std::vector<std::string> FieldNames() = 0;
  // The select-list expression of a field.
  virtual std::string FieldExpression(const std::string& field) = 0;
  // Assigns value, as text, to the search field.
  virtual void SetSearchValue(const std::string& field, const std::string& value) = 0;
  virtual void ApplySearch() = 0;
  // Appends the text of field in every row of the result, in order.
  virtual void CollectColumn(const std::string& field, std::vector<std::string>& values) = 0;
};

// What a relation needs of its session.
class IDbRelationSession {
 public:
  virtual ~IDbRelationSession() = default;
  // The relation table of that program name (any letter case), owned by the
  // session; nullptr when the data dictionary does not know it.
  virtual IDbRelationTable* FindRelationTable(const std::string& name) = 0;
  // The session's log: a line with caption and text.
  virtual void Log(int level, const std::string& caption, const std::string& text) = 0;
};

class To3DBRelation : public To3Object {
  KUVO_O3_CLASS(To3DBRelation, To3Object)
  KUVO_O3_PROPERTIES

 public:
  // The code that marks the column whose values are wanted.
  static constexpr std::string_view kOpenCode = "nil";

  To3DBRelation() = default;
  // A relation of session (the session's own constructor).
  explicit To3DBRelation(IDbRelationSession* session) : session_(session) {}
  ~To3DBRelation() override;

  // ---- published -------------------------------------------------------------
  const std::string& Code1() const { return codes_[0]; }
  const std::string& Code2() const { return codes_[1]; }
  const std::string& Code3() const { return codes_[2]; }
  void SetCode1(std::string_view code) { codes_[0].assign(code); }
  void SetCode2(std::string_view code) { codes_[1].assign(code); }
  void SetCode3(std::string_view code) { codes_[2].assign(code); }
  const std::string& Table() const { return table_; }
  // When the name differs (with letter case): stores it and looks the table
  // up in the session's data dictionary (none without a session).
  void SetTable(std::string_view name);

  // One entry per field: the relation's name, the field.
  using TRelatedField = std::pair<std::string, To3Field*>;
  const std::vector<TRelatedField>& RelatedCombobexes() const { return related_; }
  void AddRelatedField(To3Field* field);
  // Removes the entry that holds field (nothing when there is none).
  void RemoveRelatedField(const To3Field* field);

  // ---- internal ----------------------------------------------------------------
  IDbRelationSession* Session() const { return session_; }
  // Relations made by class name (structure XML, the tree stream) get their
  // session here; a table named before is looked up now.
  void SetSession(IDbRelationSession* session);
  IDbRelationTable* TableObject() const { return table_object_; }
  // The values found by the last refresh, in query order.
  const std::vector<std::string>& ValuesList() const { return values_; }

  // Every change event refreshes the values (see Refresh), then runs the
  // inherited event.
  void DoChange(To3Object* object, uint8_t operation) override;
  // Queries the table (when known) and notifies every related field.
  // Database errors reach the caller, with ValuesList holding the values
  // collected so far.
  void Refresh();
  void AssignProperties(const To3Object& source) override;

 private:
  bool Known(int column) const { return codes_[static_cast<size_t>(column)] != kOpenCode; }
  void QueryValues(IDbRelationTable& table);

  std::string codes_[3] = {std::string(kOpenCode), std::string(kOpenCode), std::string(kOpenCode)};
  std::string table_;
  std::vector<TRelatedField> related_;
  IDbRelationSession* session_ = nullptr;     // not owned
  IDbRelationTable* table_object_ = nullptr;  // owned by the session
  std::vector<std::string> values_;
};

// Gives every relation of the tree below root (root included) the session.
void BindDbRelations(To3Object* root, IDbRelationSession* session);

}  // namespace kuvo
