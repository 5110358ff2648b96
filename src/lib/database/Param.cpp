/*
 * Looks up a query's parameters by scanning the list with SameText, so the first match wins.
 * Rebuild replaces the list from names.
 */
#include "Param.h"

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

int TParams::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i].Name(), name)) return static_cast<int>(i);
  return -1;
}

TParam* TParams::FindParam(std::string_view name) {
  int i = IndexOf(name);
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

TParam& TParams::ParamByName(std::string_view name) {
  TParam* p = FindParam(name);
  if (!p) throw ELogicError("Parameter '" + std::string(name) + "' not found");
  return *p;
}

void TParams::Rebuild(const std::vector<std::string>& names) {
  items_.clear();
  // A name already present in any letter case is skipped: {"id","ID","x"} gives id and x.
  for (const std::string& n : names)
    if (IndexOf(n) < 0) items_.emplace_back(n);
}

}  // namespace kuvo
