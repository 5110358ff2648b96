#include "DatabaseMemory.h"

#include <ibase.h>

#include "DatabaseError.h"
#include "ProcessUtils.h"

namespace kuvo {

void RefuseDatabaseWorkWithoutMemory() {
  if (AddressSpaceLeft() < kDatabaseAddressSpace) throw EDatabaseError(kDatabaseMemoryMessage, isc_virmemexh);
}

}  // namespace kuvo
