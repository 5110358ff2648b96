#include "o3DbRelation.h"

#include <algorithm>

#include "o3Control.h"

namespace kuvo {

To3DBRelation::~To3DBRelation() {
  for (const TRelatedField& entry : related_)
    if (entry.second && entry.second->linked_relation_ == this) entry.second->linked_relation_ = nullptr;
}

void To3DBRelation::AddRelatedField(To3Field* field) { related_.emplace_back(name_, field); }

void To3DBRelation::RemoveRelatedField(const To3Field* field) {
  auto it = std::find_if(related_.begin(), related_.end(),
                         [field](const TRelatedField& e) { return e.second == field; });
  if (it != related_.end()) related_.erase(it);
}

}  // namespace kuvo
