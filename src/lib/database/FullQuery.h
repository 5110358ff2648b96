#pragma once
// The full query that TLocalDataSet::NewFullQuery makes.
#include "FullDataSet.h"

namespace kuvo {

class TFullQuery : public TFullDataSet {};

}  // namespace kuvo
