#pragma once
// Designated states and the country panel. So far these classes carry their
// ancestry and what the object base relies on.
//
// Thread safety: as To3Object (session lock).
#include "o3Collection.h"

namespace kuvo {

class To3CountryPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3CountryPanel, To3ControlPanel)
};

class To3StatesPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3StatesPanel, To3ControlPanel)
};

class To3States : public To3CustomCollection {
  KUVO_O3_CLASS(To3States, To3CustomCollection)
};

class To3StatesList : public To3Object {
  KUVO_O3_CLASS(To3StatesList, To3Object)
};

class To3StatesTemplate : public To3CustomTemplate {
  KUVO_O3_CLASS(To3StatesTemplate, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3StatesList>(); }
};

class To3State : public To3Object {
  KUVO_O3_CLASS(To3State, To3Object)
};

}  // namespace kuvo
