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
  explicit EDatabaseError(const std::string& message, long gdsCode = 0,
                          bool connectionLost = false, bool notSent = false)
      : EEnvironmentError(message), gds_code_(gdsCode), connection_lost_(connectionLost), not_sent_(notSent) {}
  // The first Firebird error code of the status vector (isc_... in
  // iberror.h); 0 for errors raised by the layer itself.
  long GdsCode() const { return gds_code_; }
  // True when the status vector says that the attachment itself is gone (a
  // network error, the server or the connection shut down): no later call on
  // it can succeed, and the connection must be opened anew.
  bool ConnectionLost() const { return connection_lost_; }
  // True when the connection was lost before the request left: the client
  // could not send it ("Error writing data to the connection"), so the
  // server never carried it out. A request sent and then left without an
  // answer ("Error reading data ...", a call the watchdog ended) is not.
  bool NotSent() const { return not_sent_; }

 private:
  long gds_code_;
  bool connection_lost_;
  bool not_sent_;
};

}  // namespace kuvo
