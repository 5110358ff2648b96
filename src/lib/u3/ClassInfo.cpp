/*
 * Walks the parent chain of class information records, matching the target by record address in
 * InheritsFrom and by exact name text in InheritsFromName; the root record's null parent ends each
 * walk.
 */
#include "ClassInfo.h"

namespace kuvo {

bool TClassInfo::InheritsFrom(const TClassInfo& cls) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->parent)
    if (c == &cls) return true;
  return false;
}

const TClassInfo& TKuvoObject::StaticClassInfo() {
  static const TClassInfo info{"TKuvoObject", nullptr};
  return info;
}

bool InheritsFromName(const TClassInfo* cls, std::string_view className) {
  for (const TClassInfo* c = cls; c != nullptr; c = c->parent)
    if (className == c->name) return true;
  return false;
}

bool InheritsFromName(const TKuvoObject* object, std::string_view className) {
  // A null object counts as no class, so the answer is false rather than a dereference.
  return object != nullptr && InheritsFromName(&object->ClassInfo(), className);
}

}  // namespace kuvo
