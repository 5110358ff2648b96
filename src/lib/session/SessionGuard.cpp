#include "SessionGuard.h"

#include "ApplicationLogger.h"

namespace kuvo {

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

void LogExtendedError(const std::string& line) {
  try {
    ApplicationLogger().Log(kLogError, line);
  } catch (...) {
    // Logging never raises at the session boundary.
  }
}

void LogSessionError(std::string_view operation, std::string_view message) {
  try {
    LogExtendedError("Error in " + std::string(operation) + " : " + std::string(message));
  } catch (...) {
  }
}

}  // namespace kuvo
