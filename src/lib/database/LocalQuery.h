#pragma once
// The plain query of the layer: one-off statements and selects. Made by
// TLocalDataSet::NewLocalQuery; also the statement query of TFullUpdateSQL.
#include "CustomLocalQuery.h"

namespace kuvo {

class TLocalQuery : public TCustomLocalQuery {};

}  // namespace kuvo
