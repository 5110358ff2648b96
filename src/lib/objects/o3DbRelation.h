#pragma once
// To3DBRelation: a relation between up to three codes in the database, whose
// values restrict the choices of the fields bound to it. So far the class
// keeps the list of those fields, which the fields maintain themselves.
//
// Ownership: the fields are not owned. A field leaves the list when it is
// freed; a relation that is freed unlinks its fields.
// Thread safety: as To3Object (session lock).
#include <string>
#include <utility>
#include <vector>

#include "o3Object.h"

namespace kuvo {

class To3Field;

class To3DBRelation : public To3Object {
  KUVO_O3_CLASS(To3DBRelation, To3Object)

 public:
  ~To3DBRelation() override;

  // One entry per field: the relation's name, the field.
  using TRelatedField = std::pair<std::string, To3Field*>;
  const std::vector<TRelatedField>& RelatedCombobexes() const { return related_; }
  void AddRelatedField(To3Field* field);
  // Removes the entry that holds field (nothing when there is none).
  void RemoveRelatedField(const To3Field* field);

 private:
  std::vector<TRelatedField> related_;
};

}  // namespace kuvo
