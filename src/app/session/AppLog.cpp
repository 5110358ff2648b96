/*
 * Writes the application's error line through the application logger and swallows any exception
 * from building or writing it, so either function can run inside catch blocks without raising.
 */
#include "AppLog.h"

#include "ApplicationLogger.h"
#include "SessionGuard.h"

namespace kuvo {

void LogAppError(std::string_view where, std::string_view message) noexcept {
  try {
    ApplicationLogger().Log(kLogError, "An error occured in " + std::string(where) +
                                           ". Message: " + CapClientText(message));
  } catch (...) {
    // Logging never raises.
  }
}

void LogCurrentAppError(std::string_view where) noexcept {
  try {
    LogAppError(where, CurrentExceptionMessage());
  } catch (...) {
  }
}

}  // namespace kuvo
