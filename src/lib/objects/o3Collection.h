#pragma once
// Collections and templates: a collection is a repeating group of a filing
// form; each instance the user adds is a deep clone of one of its templates.
// So far these classes carry their ancestry and what the object base relies
// on: a template names the class of its clones.
//
// Thread safety: as To3Object (session lock).
#include "o3Control.h"

namespace kuvo {

class To3CustomTemplate : public To3ControlPanel {
  KUVO_O3_CLASS(To3CustomTemplate, To3ControlPanel)

 public:
  // The class of the objects cloned from the template; none here.
  virtual TO3ClassRef GetItemClass() const { return {}; }

 protected:
  std::unique_ptr<To3Object> NewCopy() const override {
    const TO3ClassRef item = GetItemClass();
    return item.create ? item.create() : NewInstance();
  }
};

class To3CollectionItem : public To3CustomTemplate {
  KUVO_O3_CLASS(To3CollectionItem, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Entity>(); }
};

class To3CustomCollection : public To3ControlPanel {
  KUVO_O3_CLASS(To3CustomCollection, To3ControlPanel)
};

class To3Collection : public To3CustomCollection {
  KUVO_O3_CLASS(To3Collection, To3CustomCollection)
};

class To3CollectionPanel : public To3Collection {
  KUVO_O3_CLASS(To3CollectionPanel, To3Collection)
};

}  // namespace kuvo
