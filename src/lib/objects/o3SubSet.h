#pragma once
// Subsets of a collection's instances. So far the class carries its ancestry.
//
// Thread safety: as To3Object (session lock).
#include "o3Object.h"

namespace kuvo {

class To3SubSet : public To3Object {
  KUVO_O3_CLASS(To3SubSet, To3Object)
};

}  // namespace kuvo
