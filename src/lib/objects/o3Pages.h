#pragma once
// Pages and forms, validation messages, internal notes, grid collections and
// combo boxes over a collection. So far these classes carry their ancestry
// and what the object base relies on (a validation's page name).
//
// Thread safety: as To3Object (session lock).
#include <string>

#include "o3Collection.h"

namespace kuvo {

class To3Page : public To3Control {
  KUVO_O3_CLASS(To3Page, To3Control)
};

class To3Pages : public To3Object {
  KUVO_O3_CLASS(To3Pages, To3Object)
};

class To3Form : public To3Control {
  KUVO_O3_CLASS(To3Form, To3Control)
};

class To3Forms : public To3Object {
  KUVO_O3_CLASS(To3Forms, To3Object)
};

class To3Validation : public To3Object {
  KUVO_O3_CLASS(To3Validation, To3Object)

 public:
  const std::string& PageName() const { return page_name_; }
  void SetPageName(std::string_view name) { page_name_.assign(name); }

 protected:
  std::string page_name_;
};

class To3Validations : public To3Object {
  KUVO_O3_CLASS(To3Validations, To3Object)
};

class To3Note : public To3Object {
  KUVO_O3_CLASS(To3Note, To3Object)
};

class To3Notes : public To3Object {
  KUVO_O3_CLASS(To3Notes, To3Object)
};

class To3GridColumn : public To3CustomTemplate {
  KUVO_O3_CLASS(To3GridColumn, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Field>(); }
};

class To3GridCollection : public To3CustomCollection {
  KUVO_O3_CLASS(To3GridCollection, To3CustomCollection)
};

class To3Row : public To3Object {
  KUVO_O3_CLASS(To3Row, To3Object)
};

class To3Combobox : public To3Field {
  KUVO_O3_CLASS(To3Combobox, To3Field)
};

}  // namespace kuvo
