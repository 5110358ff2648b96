#pragma once
// Fees: one fee, the fee list, its templates and its panel. So far these
// classes carry their ancestry and what the object base relies on.
//
// Thread safety: as To3Object (session lock).
#include "o3Collection.h"

namespace kuvo {

class To3Fee : public To3Object {
  KUVO_O3_CLASS(To3Fee, To3Object)
};

class To3Fees : public To3CustomCollection {
  KUVO_O3_CLASS(To3Fees, To3CustomCollection)
};

class To3FeeTemplate : public To3CustomTemplate {
  KUVO_O3_CLASS(To3FeeTemplate, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Fee>(); }
};

class To3FeesCollection : public To3ControlPanel {
  KUVO_O3_CLASS(To3FeesCollection, To3ControlPanel)
};

}  // namespace kuvo
