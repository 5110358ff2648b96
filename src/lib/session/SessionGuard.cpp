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
    // Callers cut the client texts they quote; a line still longer is cut
    // here, its length noted.
    constexpr size_t kLineMax = 4 * kLogTextMax;
    if (line.size() > kLineMax) {
      ApplicationLogger().Log(kLogError, CapClientText(line, kLineMax));
      return;
    }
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
