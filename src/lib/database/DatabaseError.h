#pragma once
// The error of the database layer: a failure reported by the Firebird client
// (connection refused or lost, SQL error, constraint violation), wrapped at the
// layer's edge. Bugs of the caller (an unknown field or parameter, a dataset in
// the wrong state) are ELogicError instead.
#include <string>

#include "Errors.h"

namespace kuvo {

class EDatabaseError : public EEnvironmentError {
 public:
  explicit EDatabaseError(const std::string& message, long gdsCode = 0)
      : EEnvironmentError(message), gds_code_(gdsCode) {}
  // The first Firebird error code of the status vector (isc_... in
  // iberror.h); 0 for errors raised by the layer itself.
  long GdsCode() const { return gds_code_; }

 private:
  long gds_code_;
};

}  // namespace kuvo
