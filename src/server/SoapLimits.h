#pragma once
// Limits of the SOAP endpoint, read from the settings file when the endpoint
// starts. A request that breaks one is answered with a fault and changes
// nothing.
#include <cstdint>
#include <string>

#include "Errors.h"

namespace kuvo {

// A request that breaks a limit of the endpoint (body, part, header size,
// number of sessions). Answered with a fault; nothing is changed.
class ESoapLimitError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

struct TSoapLimits {
  // Bytes of one request body (Content-Length or the sum of its chunks).
  int64_t maxRequestBytes = int64_t{64} << 20;
  // Bytes of one MIME part (the envelope part or one attachment).
  int64_t maxMimePartBytes = int64_t{64} << 20;
  // SOAP sessions open at the same time.
  int maxSessions = 10000;
  // Embedded messages (message/rfc822) inside one another.
  int maxMimeDepth = 4;

  // Section General: "SOAPMaxRequestSize", "SOAPMaxPartSize" (bytes) and
  // "SOAPMaxSessions"; a missing, non-numeric or non-positive value keeps the
  // default.
  static TSoapLimits FromSettings(const std::string& confFile);
};

}  // namespace kuvo
