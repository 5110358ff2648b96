#pragma once
// Subsets: the objects of a repeated group for which a rule condition
// currently holds. Rules read the subset's "count" and "sum" rule properties
// and its "attribute_property" rule properties, which mirror rule properties
// of the first element. Membership is decided by the rule properties of the
// elements (they add and remove their bound object); an element that is
// deleted leaves the subset through its condition property.
//
// Ownership: the element list and Collection are plain references (the
// tree owns the objects), watched: an element freed in any way leaves the
// subset (RemoveElement while the tree lives, silently while the whole tree
// goes), a freed Collection reads nullptr. The rule properties that decide
// membership or read the subset register here (RegisterReferrer); when the
// subset is freed first it tells each of them (WatchedObjectGone), and a
// property that is freed first unregisters itself (RulePropertyGone).
//
// Thread safety: as To3Object (session lock).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "o3Object.h"

namespace kuvo {

class To3SubSet : public To3Object {
  KUVO_O3_CLASS(To3SubSet, To3Object)
  KUVO_O3_PROPERTIES

 public:
  To3SubSet() = default;
  ~To3SubSet() override;

  using TElementList = std::vector<std::pair<std::string, To3Object*>>;
  const TElementList& ElementList() const { return element_list_; }
  // Rule-property names whose mapping rows are attached to the element as
  // attributes.
  std::vector<std::string>& ElementSeterPropNamesList() { return element_seter_prop_names_; }
  int32_t Count() const { return count_; }
  int32_t Sum() const { return sum_; }
  void SetSum(int32_t value) { sum_ = value; }
  const std::string& CollectionName() const { return collection_name_; }
  void SetCollectionName(std::string_view name);
  const std::string& ElementName() const { return element_name_; }
  void SetElementName(std::string_view name);
  To3Object* Collection() const { return collection_; }
  void SetCollection(To3Object* collection);

  void AddElement(To3Object* object);
  void RemoveElement(To3Object* object);
  void WireAttributeProperties();

  void RegisterReferrer(TertPropertyBase* property);
  // The rule properties that name this subset and are still alive.
  size_t ReferrerCount() const { return referrers_.size(); }
  void UnregisterReferrer(const TertPropertyBase* property);
  void RulePropertyGone(const TertPropertyBase* property) override { UnregisterReferrer(property); }
  // An element or the collection is freed.
  void WatchedObjectGone(To3Object& object) override;

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;

 private:
  // The subset's "attribute_property" rule properties, in list order.
  std::vector<TertPropertyBase*> AttributeProperties() const;
  void DirtySumDependents();

  std::string collection_name_;
  std::string element_name_;
  To3Object* collection_ = nullptr;  // watched
  TElementList element_list_;  // each element watched once
  std::vector<std::string> element_seter_prop_names_;
  int32_t count_ = 0;
  int32_t sum_ = 0;
  std::vector<TertPropertyBase*> referrers_;  // not owned
};

}  // namespace kuvo
